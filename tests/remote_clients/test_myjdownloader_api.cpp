// MyJDownloaderAPI against an HTTPS loopback stand-in of the service's plain request form
// (login, device list, link and package queries, logout), which records each request.

#include <gtest/gtest.h>

#include "app/api/myjdownloader_api.h"
#include "client_test_support.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::Route;
using testing::HttpRequest;

// Runs MyJDownloaderAPI through login, queries and logout against a local HTTPS server, checking
// what it returns, what it logs and the exact requests the server recorded. The fixture saves the
// server's CA file, installs a handler that answers by path, and builds clients that trust that
// CA. A session starts with the login, whose reply carries the token that later requests repeat in
// their query string. Tests of failures swap the handler for a fixed reply while the same client
// goes on running.
constexpr const char* LOGGER = "src.api.myjdownloader_api";
// The '/' and '+' make encoding matter: the token has to travel as tok%2Fen%2B1. Sent raw, the '+'
// would be read back as a blank by pairs_of, and the token check in service() would answer 403.
constexpr const char* TOKEN = "tok/en+1";

// Login is matched ahead of the token check because it is the one request that has no token yet.
// Every other path needs a query of exactly that one pair, so a missing, altered or additional
// parameter gives 403 before the path is looked at.
Route service(const HttpRequest& r) {
    if (r.path() == "/my/connect") {
        // With exceptions off, a malformed body becomes a discarded value that equals nothing, so
        // it falls through to the 403 instead of throwing inside the handler.
        const Json body = Json::parse(r.body, nullptr, false);
        if (body == Json{{"email", "me@example.org"}, {"password", "pw 1"}}) return {200, Json{{"sessiontoken", TOKEN}}.dump()};
        return {403, R"({"type": "AUTH_FAILED"})"};
    }
    if (testing::pairs_of(r.query()) != std::vector<std::pair<std::string, std::string>>{{"sessiontoken", TOKEN}}) {
        return {403, R"({"type": "TOKEN_INVALID"})"};
    }
    if (r.path() == "/my/disconnect") return {200, "{}"};
    if (r.path() == "/my/listdevices") return {200, R"({"list": [{"id": "dev 1", "name": "JD", "type": "jd"}]})"};
    // The path is compared still encoded: the id "dev 1" from the device list must arrive as
    // dev%201, or the request ends in the 404 below.
    if (r.path() == "/device/dev%201/downloadsV2/queryLinks") return {200, R"({"data": [{"name": "a.rar", "finished": true}]})"};
    if (r.path() == "/device/dev%201/downloadsV2/queryPackages") return {200, R"({"data": [{"name": "Pkg"}, {"name": "Q"}]})"};
    return {404, "{}"};
}

struct MyJ : ::testing::Test {
    HttpServer server{HttpServer::Tls::Yes};
    testing::ScratchDir dir{"corvan-myj"};
    testing::LogCapture logs;
    MyJ() {
        server.write_ca((dir / "ca.pem").string());
        server.set_handler(service);
    }
    std::unique_ptr<MyJDownloaderAPI> make(std::string password = "pw 1") {
        auto api = std::make_unique<MyJDownloaderAPI>("me@example.org", std::move(password), server.url("/"));
        // The CA file lets the client verify the loopback certificate, and the one-second limit
        // keeps the time-out rows short.
        api->set_net({dir / "ca.pem", {}, 1s});
        return api;
    }
};

TEST_F(MyJ, SessionRoundTripWithExactRequests) {
    auto holder = make();
    auto& api = *holder;
    EXPECT_TRUE(api.get_devices().empty());  // no session: nothing is sent
    EXPECT_TRUE(server.requests().empty());
    ASSERT_TRUE(api.connect());
    EXPECT_TRUE(api.is_connected());
    const auto devices = api.get_devices();
    ASSERT_EQ(devices.size(), 1u);
    const std::string id = devices[0]["id"];
    EXPECT_EQ(api.get_completed_links(id).size(), 1u);
    EXPECT_EQ(api.get_packages(id).size(), 2u);
    api.disconnect();
    EXPECT_FALSE(api.is_connected());
    EXPECT_TRUE(api.get_packages(id).empty());

    const auto reqs = server.requests();
    // Login, device list, links, packages, logout. The query before the login and the one after
    // the logout add nothing to the count.
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/my/connect");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    // Bodies are compared as text, so the order of the members and the lack of blanks are part of
    // what is checked.
    EXPECT_EQ(reqs[0].body, R"({"email":"me@example.org","password":"pw 1"})");
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].target, "/my/listdevices?sessiontoken=tok%2Fen%2B1");
    EXPECT_EQ(reqs[2].method, "POST");
    EXPECT_EQ(reqs[2].path(), "/device/dev%201/downloadsV2/queryLinks");
    EXPECT_EQ(reqs[2].body, R"({"finished":true,"running":false,"bytesTotal":true,"saveTo":true})");
    EXPECT_EQ(reqs[3].path(), "/device/dev%201/downloadsV2/queryPackages");
    EXPECT_EQ(reqs[3].body, R"({"finished":true,"saveTo":true,"bytesTotal":true})");
    EXPECT_EQ(reqs[4].method, "POST");
    EXPECT_EQ(reqs[4].target, "/my/disconnect?sessiontoken=tok%2Fen%2B1");
    EXPECT_EQ(reqs[4].body, "");
    EXPECT_EQ(logs.from(LOGGER, "MyJDownloader: Connected.").size(), 1u);
}

TEST_F(MyJ, LoginAnswers) {
    // `ok` is what connect() returns and `holds_token` what is_connected() says afterwards. They
    // differ in the empty-token row alone, where the login fails although a token was stored.
    struct Row {
        const char* name;
        Route reply;
        bool ok;
        bool holds_token;
        const char* line;
    };
    const std::vector<Row> rows{
        {"no token member", {200, R"({"other": 1})"}, false, false, "MyJDownloader: Login failed (200)"},
        {"null token", {200, R"({"sessiontoken": null})"}, false, false, "MyJDownloader: Login failed (200)"},
        {"empty token", {200, R"({"sessiontoken": ""})"}, false, true, "MyJDownloader: Login failed (200)"},
        {"refused", {401, "{}"}, false, false, "MyJDownloader: Login failed (401)"},
        {"malformed body", {200, "<html>"}, false, false, "MyJDownloader: Connection error: "},
        {"time-out", {200, "", {}, true}, false, false, "MyJDownloader: Connection error: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::LogCapture local;
        // By value: the stand-in may still be answering the timed-out request after the table is gone.
        server.set_handler([reply = row.reply](const HttpRequest&) { return reply; });
        auto holder = make();
        auto& api = *holder;
        EXPECT_EQ(api.connect(), row.ok);
        EXPECT_EQ(api.is_connected(), row.holds_token);
        ASSERT_EQ(local.from(LOGGER).size(), 1u);
        // rfind(x, 0) == 0 means "starts with x". The connection errors go on with details that
        // vary, so only the start of the line is fixed.
        EXPECT_EQ(local.from(LOGGER)[0].message.rfind(row.line, 0), 0u) << local.from(LOGGER)[0].message;
        // An empty token is held but no session: nothing is sent for it.
        server.clear();
        EXPECT_TRUE(api.get_devices().empty());
        api.disconnect();
        // The login's own request was removed by clear(), so an empty record covers both the
        // device query and the logout.
        EXPECT_TRUE(server.requests().empty());
        EXPECT_FALSE(api.is_connected());
    }
}

TEST_F(MyJ, ARefusedLaterLoginKeepsTheEarlierSession) {
    auto holder = make();
    auto& api = *holder;
    ASSERT_TRUE(api.connect());
    // Only the login is refused; the other paths still go to service(), which checks the token.
    // The one device found below therefore shows that the first token is still being sent.
    server.set_handler([](const HttpRequest& r) {
        return r.path() == "/my/connect" ? Route{401, "{}"} : service(r);
    });
    EXPECT_FALSE(api.connect());
    EXPECT_TRUE(api.is_connected());
    EXPECT_EQ(api.get_devices().size(), 1u);
}

TEST_F(MyJ, QueryFailuresGiveEmptyListsAndMaskTheSecrets) {
    auto holder = make();
    auto& api = *holder;
    ASSERT_TRUE(api.connect());
    struct Row {
        const char* name;
        Route reply;
        bool logged;
    };
    // A refusal or a missing member gives an empty list without a log line, while a body that
    // cannot be parsed or a time-out gives one line for each of the three queries.
    const std::vector<Row> rows{
        {"refused", {403, "{}"}, false},
        {"no member", {200, R"({"other": []})"}, false},
        {"malformed body", {200, "not json"}, true},
        {"time-out", {200, "", {}, true}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::LogCapture local;
        server.set_handler([reply = row.reply](const HttpRequest&) { return reply; });
        EXPECT_TRUE(api.get_devices().empty());
        EXPECT_TRUE(api.get_completed_links("d").empty());
        EXPECT_TRUE(api.get_packages("d").empty());
        EXPECT_EQ(local.from(LOGGER, "MyJDownloader: Devices error: ").size(), row.logged ? 1u : 0u);
        EXPECT_EQ(local.from(LOGGER, "MyJDownloader: Links error: ").size(), row.logged ? 1u : 0u);
        EXPECT_EQ(local.from(LOGGER, "MyJDownloader: Packages error: ").size(), row.logged ? 1u : 0u);
    }
    // A logout that times out still ends the session, without a line.
    testing::LogCapture quiet;
    // The handler of the last row is still installed, so this logout runs into the time limit.
    api.disconnect();
    EXPECT_FALSE(api.is_connected());
    EXPECT_TRUE(quiet.from(LOGGER).empty());
    EXPECT_TRUE(logs.never_contains(TOKEN));
    // The token stands in URLs in its encoded form, which the search for the raw text above would
    // not find.
    EXPECT_TRUE(logs.never_contains("tok%2Fen"));
    EXPECT_TRUE(logs.never_contains("pw 1"));
}

// This server is built without TLS, and its handler would accept the login. The empty request
// record shows that connect() gives up before anything is sent, and it reports that as a
// connection error.
TEST_F(MyJ, ThePasswordNeverGoesOverPlainHttp) {
    HttpServer plain;
    plain.set_handler(service);
    MyJDownloaderAPI api("me@example.org", "pw 1", plain.url());
    EXPECT_FALSE(api.connect());
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_EQ(logs.from(LOGGER, "MyJDownloader: Connection error: ").size(), 1u);
}

}  // namespace
}  // namespace corvan
