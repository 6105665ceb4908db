// NZBGetAPI: the exact JSON-RPC requests and the reply table against a loopback stand-in,
// then round trips against the real NZBGet daemon of scripts/clients-setup.sh, fed with a
// password-protected release this project posted to INN.

#include <gtest/gtest.h>

#include <map>

#include "app/api/nzbget_api.h"
#include "client_test_support.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "support/inn_fetch.h"
#include "support/inn_release.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::Route;
using testing::HttpRequest;

// Checks NZBGetAPI in two settings: against a loopback server with canned replies, where request
// text, return values and log lines are compared exactly, and against a running NZBGet daemon. In
// the first, answer() or a handler of the test's own sets the reply before the client is called,
// and the server's record is read afterwards. In the second, a protected release is posted to INN,
// handed to the daemon by send_nzb and followed through the history until its files can be
// compared with the originals. Those tests are skipped or fail at once when a server they need is
// not running.
constexpr const char* LOGGER = "src.api.nzbget_api";

struct NzbgetStandin : ::testing::Test {
    HttpServer server;
    testing::ScratchDir dir{"corvan-nzbget"};
    testing::LogCapture logs;
    std::filesystem::path nzb = dir.write("Show.nzb", "<nzb>ab</nzb>");
    NZBGetAPI client(std::string user = "nzbget", std::string password = {}) {
        // The doubled slash at the end of the base address is there to be trimmed: requests must
        // arrive at /rpc/jsonrpc.
        NZBGetAPI api(server.url("/rpc//"), std::move(user), std::move(password));
        api.set_net({{}, {}, 1s});
        return api;
    }
    void answer(int status, std::string body) {
        // The handler outlives this call, so status and body are captured by copy; references
        // would dangle once answer() returns.
        server.set_handler([=](const HttpRequest&) { return Route{status, body}; });
    }
};

TEST_F(NzbgetStandin, EachCallIsOnePostWithBasicAuthAndMethodAndParamsOnly) {
    // The reply has a "version" member beside "result" so that the log line shows which one is
    // used: it must read v21.0, not v1.1.
    answer(200, R"({"version": "1.1", "result": "21.0"})");
    EXPECT_TRUE(client().test_connection());
    EXPECT_TRUE(client("user", "p:w").get_status().has_value());
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/rpc/jsonrpc");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    // An empty password still leaves the colon after the user name in the encoded credentials.
    EXPECT_EQ(reqs[0].header("Authorization"), "Basic " + remote::base64("nzbget:"));
    EXPECT_EQ(reqs[0].body, R"({"method":"version","params":[]})");
    // A colon inside the password is kept: the text encoded is user:p:w.
    EXPECT_EQ(reqs[1].header("Authorization"), "Basic dXNlcjpwOnc=");
    EXPECT_EQ(reqs[1].body, R"({"method":"status","params":[]})");
    EXPECT_EQ(logs.from(LOGGER, "NZBGet: Connected (v21.0)").size(), 1u);
}

TEST_F(NzbgetStandin, AppendCarriesTheFileAndHandsThePasswordToTheJob) {
    answer(200, R"({"result": 17})");
    EXPECT_EQ(client().send_nzb(nzb, "corvan", "se cret", 50), 17);
    EXPECT_EQ(client().send_nzb(nzb), 17);
    const auto reqs = server.requests();
    const Json with_pw = Json::parse(reqs.at(0).body);
    EXPECT_EQ(with_pw["method"], "append");
    // The parameters are positional, so each must keep its place: file name, content in base64,
    // category, priority, and so on to the tenth, the list that holds the unpack password.
    // Comparing parsed JSON leaves spacing out of it.
    EXPECT_EQ(with_pw["params"], Json::parse(R"(["Show.nzb", "PG56Yj5hYjwvbnpiPg==", "corvan", 50, false, false, "", 0,
        "SCORE", [{"*Unpack:Password": "se cret"}]])"));
    // Without a password the tenth parameter is still sent, as an empty list, so the number of
    // arguments stays the same.
    EXPECT_EQ(Json::parse(reqs.at(1).body)["params"][9], Json::array());
    EXPECT_EQ(logs.from(LOGGER, "NZBGet: NZB sent → ID 17").size(), 2u);

    // A refused NZB (result 0 or below) gives nothing, silently.
    for (const char* body : {R"({"result": 0})", R"({"result": -1})", R"({"error": {"code": 1}})"}) {
        testing::LogCapture local;
        answer(200, body);
        EXPECT_FALSE(client().send_nzb(nzb).has_value()) << body;
        EXPECT_TRUE(local.from(LOGGER).empty()) << body;
    }
}

TEST_F(NzbgetStandin, HistoryIsCutToTheLimitWithOneRequestForAnyLimit) {
    Json items = Json::array();
    for (int i = 0; i < 30; ++i) items.push_back({{"NZBID", i}});
    answer(200, Json{{"result", items}}.dump());
    // No argument means a limit of 20, so 30 entries come back as 20.
    EXPECT_EQ(client().get_history().size(), 20u);
    // The cut keeps the front of the list: a limit of 5 leaves the entries 0 to 4.
    EXPECT_EQ(client().get_history(5).front()["NZBID"], 0);
    EXPECT_EQ(client().get_history(5).size(), 5u);
    EXPECT_TRUE(client().get_history(0).empty());
    // The limit is applied to the reply and does not show in the request, so even a limit of 0
    // sends the same body.
    for (const auto& r : server.requests()) EXPECT_EQ(r.body, R"({"method":"history","params":[false]})");
    // The queue has no such limit: the same 30 entries come back whole.
    EXPECT_EQ(client().get_queue().size(), 30u);
}

TEST_F(NzbgetStandin, FailuresNeverReachTheCaller) {
    struct Row {
        const char* name;
        Route reply;
        bool logged;  // one "NZBGet RPC error (<method>)" line per call
    };
    // HTTP errors and an RPC "error" member are silent, while a reply of the wrong shape or none
    // in time is logged. In both cases the caller gets false, an empty list or nullopt, not an
    // exception.
    const std::vector<Row> rows{
        {"wrong password", {401, "Unauthorized"}, false},
        {"server error", {500, "boom"}, false},
        {"error member", {200, R"({"error": {"code": -32601, "message": "Method not found"}})"}, false},
        {"malformed body", {200, "{\"result\": "}, true},
        {"not an object", {200, "[1, 2]"}, true},
        {"time-out", {200, "", {}, true}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::LogCapture local;
        server.set_handler([reply = row.reply](const HttpRequest&) { return reply; });
        auto api = client("nzbget", "Very-Secret");
        EXPECT_FALSE(api.test_connection());
        EXPECT_FALSE(api.send_nzb(nzb, "", "pw").has_value());
        EXPECT_TRUE(api.get_queue().empty());
        EXPECT_TRUE(api.get_history().empty());
        EXPECT_FALSE(api.get_status().has_value());
        const auto lines = local.from(LOGGER, "NZBGet RPC error (");
        // Five calls, five lines. They come in call order, so lines[1] belongs to send_nzb, the
        // second call, whose RPC method is append.
        EXPECT_EQ(lines.size(), row.logged ? 5u : 0u);
        if (row.logged) {
            EXPECT_EQ(lines[1].message.rfind("NZBGet RPC error (append): ", 0), 0u);
        }
        // Counts the records of every logger, so a line written under another name would also show
        // up here.
        EXPECT_EQ(local.records().size(), lines.size());
        EXPECT_TRUE(local.never_contains("Very-Secret"));
    }
}

// The client's bound is the whole request's: an answer that comes, but too slowly to end
// within it (one byte every half second, never a silence long enough for the stall check),
// ends at the bound; since the NZB had gone out whole, the line says it may have reached
// NZBGet, so nobody sends it twice blindly.
TEST_F(NzbgetStandin, AnAnswerTooSlowForTheBoundEndsAtItAndSaysTheNzbMayHaveArrived) {
    // The blanks keep the reply valid JSON but stretch it to 73 bytes, about 36 seconds at one
    // byte every half second. Waited for to its end, it would give the id 7, so nullopt shows that
    // the client's bound cut it off.
    Route slow{200, R"({"result": 7})" + std::string(60, ' ')};
    slow.trickle = 500ms;
    server.set_handler([slow](const HttpRequest&) { return slow; });
    NZBGetAPI api(server.url("/rpc"), "nzbget", "");  // the program's own bound, no test limit
    EXPECT_FALSE(api.send_nzb(nzb).has_value()) << "the answer was waited for past the bound";
    const auto lines = logs.from(LOGGER, "NZBGet RPC error (append): ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find("the NZB may have reached NZBGet: check its queue before sending it again"),
              std::string::npos)
        << lines[0].message;
}

TEST_F(NzbgetStandin, AMissingFileIsLoggedAndSendsNothing) {
    EXPECT_FALSE(client().send_nzb(dir / "missing.nzb").has_value());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(logs.from(LOGGER, "NZBGet: Send NZB error: ").size(), 1u);
}

// --- the real daemon -----------------------------------------------------------------

NZBGetAPI real_client(const std::string& password = testing::CLIENTS_PASSWORD) {
    // Each call builds a new client. That works because the credentials go with each request and
    // there is no login to keep.
    return NZBGetAPI("http://127.0.0.1:" + std::to_string(testing::NZBGET_PORT) + "/", testing::CLIENTS_USER, password);
}

TEST(NzbgetReal, VersionStatusAndARefusedLogin) {
    // The macro returns from the function it stands in when it skips or fails, so it has to be in
    // the test body itself, ahead of the first call to the daemon.
    CORVAN_REQUIRE_CLIENT_SERVER(testing::NZBGET_PORT, "NZBGet");
    testing::LogCapture logs;
    EXPECT_TRUE(real_client().test_connection());
    EXPECT_EQ(logs.from(LOGGER, "NZBGet: Connected (v21").size(), 1u);
    const auto status = real_client().get_status();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->contains("DownloadRate"));
    EXPECT_FALSE(real_client("wrong").test_connection());
    EXPECT_TRUE(real_client("wrong").get_queue().empty());
    // A refused login counts as an answer, not as an RPC error, so the two calls with the wrong
    // password leave no error line.
    EXPECT_EQ(logs.from(LOGGER, "error").size(), 0u);
}

// The release is packed with a password; the job can only unpack when the password
// reached it with the NZB.
TEST(NzbgetReal, AnInjectedReleaseDownloadsFromInnAndUnpacksWithItsPassword) {
    CORVAN_REQUIRE_INN();
    CORVAN_REQUIRE_CLIENT_SERVER(testing::NZBGET_PORT, "NZBGet");
    testing::ScratchDir work("corvan-nzbget-real");
    const std::string password = "Nzbget pw!";
    const auto release = test::post_protected_release(work.path(), password, 29);
    // The process id in the file name keeps jobs of different runs apart in the daemon.
    const auto nzb = work.write("corvan-nzbget-" + std::to_string(::getpid()) + ".nzb", testing::read_file(release.nzb));

    const auto api = real_client();
    const auto id = api.send_nzb(nzb, "", password);
    ASSERT_TRUE(id.has_value());
    // The -1 stands for an entry without an id and cannot match, since send_nzb returns only ids
    // above 0. The entry is returned as a copy because the list passed in is a temporary that is
    // gone after the call.
    auto find = [&](const std::vector<Json>& list) -> std::optional<Json> {
        for (const auto& e : list) {
            if (e.value("NZBID", -1) == *id) return e;
        }
        return std::nullopt;
    };
    std::optional<Json> done;
    ASSERT_TRUE(testing::eventually(
        [&] {
            // The default limit of 20 could cut the job off when the daemon holds a longer
            // history, hence the 1000.
            done = find(api.get_history(1000));
            return done.has_value();
        },
        120s))
        << "the job never reached the history";
    // Only the start is compared, because the status may carry a suffix after SUCCESS.
    EXPECT_EQ(done->value("Status", "").rfind("SUCCESS", 0), 0u) << done->dump();
    EXPECT_EQ(done->value("UnpackStatus", ""), "SUCCESS") << done->dump();
    // The payload is in the job's destination, byte for byte.
    const std::filesystem::path dest = done->value("DestDir", "");
    const auto original = test::tree_contents(release.content);
    // With no files to compare, the loop below would pass without checking anything.
    ASSERT_FALSE(original.empty());
    for (const auto& [rel, bytes] : original) {
        bool found = false;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dest)) {
            // Files are matched by name alone, wherever they lie under the destination. If one of
            // that name has other bytes, the search goes on, so a second file of the same name can
            // still match.
            if (entry.is_regular_file() && entry.path().filename() == std::filesystem::path(rel).filename()) {
                found = testing::read_file(entry.path()) == bytes;
                if (found) break;
            }
        }
        EXPECT_TRUE(found) << rel << " not in " << dest;
    }
    // The daemon's folders and history do not grow with every run.
    std::error_code ec;
    // The error_code overload reports a failed removal in `ec` instead of throwing, so it does not
    // end the test before the history entry is deleted.
    std::filesystem::remove_all(dest, ec);
    EXPECT_TRUE(api._rpc("editqueue", Json::array({"HistoryFinalDelete", "", Json::array({*id})})).has_value());
}

}  // namespace
}  // namespace corvan
