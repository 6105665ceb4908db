// QBittorrentAPI: exact requests, the session cookie and the reply table against a
// loopback stand-in; then login, list, file names and save path against the real
// qbittorrent-nox of scripts/clients-setup.sh, with a torrent the test adds, pauses and
// deletes through the Web API itself.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <unistd.h>

#include "app/api/qbittorrent_api.h"
#include "client_test_support.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::Route;
using testing::HttpRequest;

// Checks QBittorrentAPI against a loopback server with canned replies and then against a running
// qbittorrent-nox. web_ui() plays a server that hands out a session cookie at login and refuses
// each other call without it, so results depend on connect() having come first; other tests
// install one fixed reply for every path. For the real server, make_torrent() builds a torrent by
// hand and WebSession adds and deletes it through a login of its own, while the client under test
// only logs in, reads and logs out.
constexpr const char* LOGGER = "src.api.qbittorrent_api";

struct QbtStandin : ::testing::Test {
    HttpServer server;
    testing::LogCapture logs;
    // The blank in the default password shows the form encoding: web_ui() accepts it only as
    // pass+word. The base address ends in a slash that must not be doubled in the request paths.
    std::unique_ptr<QBittorrentAPI> make(std::string password = "pass word") {
        auto api = std::make_unique<QBittorrentAPI>(server.url("/qb/"), "admin", std::move(password));
        api->set_net({{}, {}, 1s});
        return api;
    }
};

// A web interface that sets a session cookie at login and wants it on every call.
Route web_ui(const HttpRequest& r) {
    if (r.path() == "/qb/api/v2/auth/login") {
        // A wrong password is answered with status 200 as well, so the client has to read the body
        // to tell the two apart.
        if (r.body != "username=admin&password=pass+word") return {200, "Fails."};
        // The attributes after the first ';' are for the client alone. It must send back just
        // SID=s3cr3t-sid, which is compared as a whole below.
        return {200, "Ok.", {{"Set-Cookie", "SID=s3cr3t-sid; HttpOnly; SameSite=Strict; path=/"}}};
    }
    if (r.header("Cookie") != "SID=s3cr3t-sid") return {403, "Forbidden"};
    if (r.path() == "/qb/api/v2/auth/logout") return {200, ""};
    // The info queries with a known filter or hash must stay above the general info line further
    // down, which answers an empty list to whatever is left, such as hashes=unknown.
    if (r.path() == "/qb/api/v2/torrents/info" && r.query() == "filter=completed") {
        return {200, R"([{"hash": "h1", "name": "One"}, {"hash": "h2", "name": "Two"}])"};
    }
    if (r.path() == "/qb/api/v2/torrents/info" && r.query() == "hashes=h1") {
        return {200, R"([{"hash": "h1", "save_path": "/data/done/"}])"};
    }
    if (r.path() == "/qb/api/v2/torrents/info" && r.query() == "hashes=nopath") return {200, R"([{"hash": "x"}])"};
    if (r.path() == "/qb/api/v2/torrents/info" && r.query() == "hashes=climb") {
        return {200, R"([{"save_path": "/data/../../etc"}])"};
    }
    if (r.path() == "/qb/api/v2/torrents/info") return {200, "[]"};
    // Six names, of which two are usable. The other four are an absolute path, one that climbs
    // with "..", one that climbs with a backslash and one with a drive letter.
    if (r.path() == "/qb/api/v2/torrents/files" && r.query() == "hash=h1") {
        return {200, R"([{"name": "One/b.mkv"}, {"name": "One/a.nfo"}, {"name": "/etc/passwd"},
                         {"name": "One/../../x"}, {"name": "..\\evil"}, {"name": "C:\\win"}])"};
    }
    return {404, "Not Found"};
}

TEST_F(QbtStandin, LoginKeepsTheSessionCookieAndSendsItWithEveryCall) {
    server.set_handler(web_ui);
    auto holder = make();
    auto& api = *holder;
    EXPECT_TRUE(api.get_completed().empty());  // refused before the login, silently
    EXPECT_TRUE(api.connect());
    EXPECT_TRUE(api.is_connected());
    const auto done = api.get_completed();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[1]["hash"], "h2");
    // The accepted names keep the server's order; they are not sorted.
    EXPECT_EQ(api.get_content_paths("h1"), (std::vector<std::string>{"One/b.mkv", "One/a.nfo"}));
    EXPECT_EQ(api.get_save_path("h1"), "/data/done/");
    EXPECT_EQ(api.get_save_path("unknown"), std::nullopt);
    // Three outcomes to keep apart: a torrent without a save_path member gives an empty string,
    // while an unknown hash and a path that climbs with ".." both give nullopt.
    EXPECT_EQ(api.get_save_path("nopath"), "");
    EXPECT_EQ(api.get_save_path("climb"), std::nullopt);
    api.disconnect();
    EXPECT_FALSE(api.is_connected());

    const auto reqs = server.requests();
    // The refused list, the login, the list, the files, four save-path queries and the logout. The
    // refused first call is sent too, which is why the login is at index 1.
    ASSERT_EQ(reqs.size(), 9u);
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].target, "/qb/api/v2/auth/login");
    EXPECT_EQ(reqs[1].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(reqs[1].header("Referer").has_value());
    EXPECT_EQ(reqs[2].method, "GET");
    EXPECT_EQ(reqs[2].target, "/qb/api/v2/torrents/info?filter=completed");
    EXPECT_EQ(reqs[3].target, "/qb/api/v2/torrents/files?hash=h1");
    EXPECT_EQ(reqs[4].target, "/qb/api/v2/torrents/info?hashes=h1");
    EXPECT_EQ(reqs[8].method, "POST");
    EXPECT_EQ(reqs[8].target, "/qb/api/v2/auth/logout");
    EXPECT_EQ(reqs[8].body, "");
    // Searching for "pass" finds the password in a URL however its blank was encoded.
    for (const auto& r : reqs) EXPECT_EQ(r.target.find("pass"), std::string::npos);

    EXPECT_EQ(logs.from(LOGGER, "qBittorrent: Connected.").size(), 1u);
    // The refused names were dropped with a warning each; the session never reached the log.
    EXPECT_EQ(logs.from(LOGGER, "refused a file name").size(), 4u);
    EXPECT_EQ(logs.from(LOGGER, "refused a save path").size(), 1u);
    EXPECT_TRUE(logs.never_contains("s3cr3t-sid"));
    EXPECT_TRUE(logs.never_contains("pass word"));
}

TEST_F(QbtStandin, TheCookieBelongsToItsClient) {
    server.set_handler(web_ui);
    auto first_holder = make();
    auto& first = *first_holder;
    auto second_holder = make();
    auto& second = *second_holder;
    ASSERT_TRUE(first.connect());
    EXPECT_EQ(first.get_completed().size(), 2u);
    // Both clients talk to the same server from one process. A cookie store shared between them
    // would make this call succeed although `second` never logged in.
    EXPECT_TRUE(second.get_completed().empty());
}

TEST_F(QbtStandin, LoginOutcomes) {
    struct Row {
        const char* name;
        Route reply;
        bool ok;
        const char* line;
    };
    // Only status 200 with a body of exactly "Ok." is a login. A line break, a blank or a small
    // letter makes it a failure, and the log line then gives the status, even when that is 200.
    const std::vector<Row> rows{
        {"accepted", {200, "Ok."}, true, "qBittorrent: Connected."},
        {"wrong password", {200, "Fails."}, false, "qBittorrent: Login failed (200)"},
        {"banned", {403, "Your IP address has been banned"}, false, "qBittorrent: Login failed (403)"},
        {"trailing line break", {200, "Ok.\n"}, false, "qBittorrent: Login failed (200)"},
        {"trailing blank", {200, "Ok. "}, false, "qBittorrent: Login failed (200)"},
        {"lower case", {200, "ok."}, false, "qBittorrent: Login failed (200)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::LogCapture local;
        // The reply is copied into the handler, which stays installed after `row` has moved on.
        server.set_handler([reply = row.reply](const HttpRequest&) { return reply; });
        auto holder = make();
    auto& api = *holder;
        EXPECT_EQ(api.connect(), row.ok);
        EXPECT_EQ(api.is_connected(), row.ok);
        ASSERT_EQ(local.from(LOGGER).size(), 1u);
        EXPECT_EQ(local.from(LOGGER)[0].message, row.line);
    }
}

TEST_F(QbtStandin, FailuresNeverReachTheCaller) {
    // This reply sets no cookie, and the login still counts: the body alone decides.
    server.set_handler([](const HttpRequest&) { return Route{200, "Ok."}; });
    auto holder = make();
    auto& api = *holder;
    ASSERT_TRUE(api.connect());
    struct Row {
        const char* name;
        Route reply;
        bool logged;
    };
    const std::vector<Row> rows{
        {"server error", {500, "boom"}, false},
        {"malformed body", {200, "[{\"name\": "}, true},
        {"not a list", {200, R"({"name": "x"})"}, true},
        {"time-out", {200, "", {}, true}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::LogCapture local;
        server.set_handler([reply = row.reply](const HttpRequest&) { return reply; });
        EXPECT_TRUE(api.get_completed().empty());
        EXPECT_TRUE(api.get_content_paths("h").empty());
        EXPECT_FALSE(api.get_save_path("h").has_value());
        EXPECT_EQ(local.from(LOGGER, "qBittorrent: Error fetching torrents: ").size(), row.logged ? 1u : 0u);
        EXPECT_EQ(local.from(LOGGER, "qBittorrent: Error fetching content: ").size(), row.logged ? 1u : 0u);
        // Three calls but two lines: a failed get_save_path() returns nullopt without logging,
        // unlike the other two.
        EXPECT_EQ(local.records().size(), row.logged ? 2u : 0u);
    }
    // A failed exchange during a later login keeps the earlier outcome.
    server.set_handler([](const HttpRequest&) { return Route{200, "", {}, true}; });
    EXPECT_FALSE(api.connect());
    EXPECT_TRUE(api.is_connected());
    EXPECT_EQ(logs.from(LOGGER, "qBittorrent: Connection error: ").size(), 1u);
    // Logging out of a server that does not answer still ends the session, silently.
    testing::LogCapture quiet;
    api.disconnect();
    EXPECT_FALSE(api.is_connected());
    EXPECT_TRUE(quiet.from(LOGGER).empty());
}

TEST(QbtNames, ContentNamesAndSavePathsFromTheServer) {
    // Two dots are refused only as a whole path segment, so "..x" and "name..with..dots" pass
    // while "a/.." does not.
    for (const char* ok : {"a.mkv", "Show/S01/e1.mkv", "name..with..dots", ".hidden", "..x"}) {
        EXPECT_TRUE(QBittorrentAPI::safe_content_name(ok)) << ok;
    }
    // A backslash counts as a separator on every platform, so "a\..\b" is split and refused like
    // "a/../b". The empty name is refused as well.
    for (const char* bad : {"", "/abs", "\\abs", "C:\\x", "a/../b", "..", "../x", "a\\..\\b", "a/.."}) {
        EXPECT_FALSE(QBittorrentAPI::safe_content_name(bad)) << bad;
    }
    EXPECT_TRUE(QBittorrentAPI::safe_save_path("/downloads/done/"));
    // A drive letter is accepted here but refused in content names: a save path is meant to be
    // absolute, a content name is relative to it.
    EXPECT_TRUE(QBittorrentAPI::safe_save_path("D:\\Torrents"));
    EXPECT_FALSE(QBittorrentAPI::safe_save_path("/downloads/../etc"));
    // The length of 4 is needed to get the NUL and the 'b' into the string; built from the literal
    // alone it would end after "/a".
    EXPECT_FALSE(QBittorrentAPI::safe_save_path(std::string("/a\0b", 4)));
}

// --- the real qbittorrent-nox --------------------------------------------------------

std::string base_url() { return "http://127.0.0.1:" + std::to_string(testing::QBITTORRENT_PORT); }

// Returns the 20 raw bytes of the digest, not hex. Building the string with a length keeps zero
// bytes inside it.
std::string sha1(std::string_view data) {
    unsigned char out[20];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

// A bencoded string is its length in bytes, a colon and the bytes: "a.txt" becomes 5:a.txt.
std::string bstr(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// A multi-file torrent of `files` (name, content) under the folder `name`; its info hash.
std::pair<std::string, std::string> make_torrent(const std::string& name,
                                                 const std::vector<std::pair<std::string, std::string>>& files) {
    // Pieces are cut from all files joined together, not per file. The 40000 and 5 bytes used
    // below make 40005, hence pieces of 16384, 16384 and 7237 bytes and 60 bytes of digests. The
    // last piece spans both files, so the list and the joined data must follow the same order.
    constexpr std::size_t PIECE = 16384;
    std::string all;
    std::string list = "l";
    for (const auto& [file, content] : files) {
        all += content;
        // For b.bin this gives d6:lengthi40000e4:pathl5:b.binee. The path is a list of segments,
        // here with a single one.
        list += "d6:lengthi" + std::to_string(content.size()) + "e4:pathl" + bstr(file) + "ee";
    }
    list += "e";
    std::string pieces;
    for (std::size_t at = 0; at < all.size(); at += PIECE) pieces += sha1(std::string_view(all).substr(at, PIECE));
    // Bencoded dictionaries need their keys in sorted order: files, name, piece length, pieces,
    // private. A new key has to be put in its sorted place. The private flag keeps the torrent
    // from looking for peers through DHT or peer exchange.
    const std::string info = "d5:files" + list + "4:name" + bstr(name) + "12:piece lengthi" + std::to_string(PIECE) +
                             "e6:pieces" + bstr(pieces) + "7:privatei1ee";
    std::string hex;
    // The unsigned type matters: as a signed char, a byte of 0x80 or more would give a negative
    // index after the shift. A byte 0xAB becomes 'a' (0xAB >> 4 is 10) and then 'b' (0xAB & 15 is
    // 11).
    for (unsigned char c : sha1(info)) {
        static const char* H = "0123456789abcdef";
        hex += H[c >> 4];
        hex += H[c & 15];
    }
    // The info hash is the SHA-1 of exactly the bytes of the info dictionary, so `info` goes into
    // the torrent unchanged after being hashed.
    return {"d4:info" + info + "e", hex};
}

// The test's own session on the Web API, for what the client does not do (add, pause, delete).
struct WebSession {
    std::string cookie;
    WebSession() {
        auto r = remote::make_request("POST", base_url() + "/api/v2/auth/login", 10s, {});
        r.body = remote::form_encode({{"username", testing::CLIENTS_USER}, {"password", testing::CLIENTS_PASSWORD}});
        r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        const auto answer = net::HttpClient::fetch(r);
        const auto set = answer.header("Set-Cookie").value_or("");
        // Keeps the name=value part before the attributes. Without a ';' find() gives npos and the
        // whole text is kept; without the header the cookie is empty, which the test checks before
        // using the session.
        cookie = set.substr(0, set.find(';'));
    }
    net::HttpResponse post(const std::string& path, const std::string& body, const std::string& type) const {
        auto r = remote::make_request("POST", base_url() + path, 10s, {});
        r.body = body;
        // The assignment replaces the whole header list, so the content type and the cookie are
        // given together.
        r.headers = {{"Content-Type", type}, {"Cookie", cookie}};
        return net::HttpClient::fetch(r);
    }
};

TEST(QbtReal, LoginListNamesSavePathAndLogout) {
    CORVAN_REQUIRE_CLIENT_SERVER(testing::QBITTORRENT_PORT, "qBittorrent");
    testing::LogCapture logs;
    {
        QBittorrentAPI wrong(base_url(), testing::CLIENTS_USER, "wrong");
        EXPECT_FALSE(wrong.connect());
        EXPECT_EQ(logs.from(LOGGER, "qBittorrent: Login failed (200)").size(), 1u);
        EXPECT_TRUE(wrong.get_completed().empty());  // refused with 403: no line
    }

    // A finished torrent: its data is already in the save path, checking is skipped.
    testing::ScratchDir dir("corvan-qbt");
    // The folder name is part of the info dictionary, so the process id also gives each process a
    // torrent hash of its own.
    const std::string folder = "Corvan Test " + std::to_string(::getpid());
    // b.bin comes before a.txt on purpose: the names must come back in the torrent's order, and a
    // sorted result would fail the check below.
    const std::vector<std::pair<std::string, std::string>> files{{"b.bin", std::string(40000, 'b')},
                                                                 {"a.txt", "hello"}};
    // The data has to be on disk before the torrent is added, since skip_checking makes the server
    // take it as complete without reading it.
    for (const auto& [name, content] : files) dir.write(std::filesystem::path(folder) / name, content);
    const auto [torrent, hash] = make_torrent(folder, files);
    const WebSession web;
    ASSERT_FALSE(web.cookie.empty());
    const auto form = remote::multipart_body({{"savepath", dir.path().string()}, {"skip_checking", "true"}, {"paused", "true"}},
                                             "torrents", "t.torrent", torrent);
    const auto added = web.post("/api/v2/torrents/add", form.body, form.content_type);
    ASSERT_EQ(added.status, 200) << added.body;

    // The slashes at the end of the address must be trimmed here as well, or the paths would start
    // with more than one.
    QBittorrentAPI api(base_url() + "//", testing::CLIENTS_USER, testing::CLIENTS_PASSWORD);
    ASSERT_TRUE(api.connect());
    EXPECT_TRUE(api.is_connected());
    // Adding returns before the torrent is sure to be listed, so the list is polled until the hash
    // turns up.
    ASSERT_TRUE(testing::eventually([&] {
        for (const auto& t : api.get_completed()) {
            if (t.value("hash", "") == hash) return true;
        }
        return false;
    }))
        << "the torrent never showed as completed";
    EXPECT_EQ(api.get_content_paths(hash), (std::vector<std::string>{folder + "/b.bin", folder + "/a.txt"}));
    const auto save = api.get_save_path(hash);
    ASSERT_TRUE(save.has_value());
    // Appending an empty element gives both paths a trailing slash, so /tmp/x and /tmp/x/ compare
    // equal whether or not the server adds one.
    EXPECT_EQ(std::filesystem::path(*save).lexically_normal() / "", dir.path().lexically_normal() / "");
    EXPECT_EQ(api.get_save_path("0000000000000000000000000000000000000000"), std::nullopt);

    // Clean up through the Web API, then log out: the session is gone on the server too.
    const auto removed = web.post("/api/v2/torrents/delete", "hashes=" + hash + "&deleteFiles=false",
                                  "application/x-www-form-urlencoded");
    EXPECT_EQ(removed.status, 200);
    api.disconnect();
    EXPECT_FALSE(api.is_connected());
    // The logout sends the server an end to the client's session; a further list query must then
    // come back empty.
    EXPECT_TRUE(api.get_completed().empty());
    EXPECT_TRUE(logs.never_contains(testing::CLIENTS_PASSWORD));
    // Only the part after '=' is searched for, so the session value would be found even if it were
    // logged without the cookie's name.
    EXPECT_TRUE(logs.never_contains(web.cookie.substr(web.cookie.find('=') + 1)));
}

}  // namespace
}  // namespace corvan
