// SABnzbdAPI against a loopback stand-in that follows SABnzbd's HTTP API (version, queue,
// history, addfile with a multipart NZB) and records every request.

#include <gtest/gtest.h>

#include <map>

#include "app/api/sabnzbd_api.h"
#include "client_test_support.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::pairs_of;
using testing::Route;
using testing::HttpRequest;

constexpr const char* KEY = "k3y/Secret+1";
constexpr const char* LOGGER = "src.api.sabnzbd_api";

// SABnzbd as its API describes it: JSON answers with output=json, the key checked for
// everything but the version, a job id per added NZB.
Route sabnzbd(const HttpRequest& r) {
    if (r.path() != "/sab/api") return {404, "not found"};
    std::map<std::string, std::string> q;
    for (const auto& [k, v] : pairs_of(r.query())) q[k] = v;
    if (q["mode"] == "version") return {200, R"({"version": "4.2.1"})"};
    if (q["apikey"] != KEY) return {200, R"({"status": false, "error": "API Key Incorrect"})"};
    if (q["mode"] == "queue") {
        return {200, R"({"queue": {"status": "Idle", "slots": [{"nzo_id": "SABnzbd_nzo_a", "filename": "One"}]}})"};
    }
    if (q["mode"] == "history") {
        const int limit = std::stoi(q["limit"]);
        Json slots = Json::array();
        for (int i = 0; i < std::min(limit, 30); ++i) slots.push_back({{"nzo_id", "h" + std::to_string(i)}});
        return {200, Json{{"history", {{"slots", slots}}}}.dump()};
    }
    if (q["mode"] == "addfile" && r.method == "POST" && r.body.find("name=\"nzbfile\"") != std::string::npos) {
        return {200, R"({"status": true, "nzo_ids": ["SABnzbd_nzo_x1", "SABnzbd_nzo_x2"]})"};
    }
    return {200, R"({"status": false, "error": "not implemented"})"};
}

struct Sab : ::testing::Test {
    HttpServer server;
    testing::ScratchDir dir{"corvan-sab"};
    testing::LogCapture logs;
    std::filesystem::path nzb = dir.write("Show {{pw}}.nzb", "<nzb>content</nzb>");
    Sab() { server.set_handler(sabnzbd); }
    SABnzbdAPI client(const std::string& key = KEY) {
        SABnzbdAPI api(server.url("/sab///"), key);
        api.set_net({{}, {}, 1s});
        return api;
    }
};

TEST_F(Sab, EachOperationSendsItsExactRequest) {
    auto api = client();
    EXPECT_TRUE(api.test_connection());
    EXPECT_EQ(api.get_queue().size(), 1u);
    EXPECT_EQ(api.get_history().size(), 20u);
    EXPECT_EQ(api.get_history(5).size(), 5u);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 4u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.path(), "/sab/api");
    }
    using P = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(pairs_of(reqs[0].query()), (P{{"mode", "version"}, {"apikey", KEY}, {"output", "json"}}));
    EXPECT_EQ(pairs_of(reqs[1].query()), (P{{"mode", "queue"}, {"apikey", KEY}, {"output", "json"}}));
    EXPECT_EQ(pairs_of(reqs[2].query()), (P{{"mode", "history"}, {"apikey", KEY}, {"output", "json"}, {"limit", "20"}}));
    EXPECT_EQ(pairs_of(reqs[3].query()).back(), (std::pair<std::string, std::string>{"limit", "5"}));
    EXPECT_EQ(logs.from(LOGGER, "SABnzbd: Connected (v4.2.1)").size(), 1u);
}

TEST_F(Sab, SendNzbPutsThePasswordInTheBodyNeverInTheUrl) {
    auto api = client();
    EXPECT_EQ(api.send_nzb(nzb, "corvan", "pw"), "SABnzbd_nzo_x1");
    const auto r = server.requests().at(0);
    EXPECT_EQ(r.method, "POST");
    using P = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(pairs_of(r.query()), (P{{"mode", "addfile"}, {"apikey", KEY}, {"output", "json"}, {"cat", "corvan"}}));
    EXPECT_EQ(r.target.find("pw"), std::string::npos);
    const std::string type = r.header("Content-Type").value_or("");
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
    const std::string boundary = type.substr(type.find('=') + 1);
    EXPECT_EQ(r.body, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\npw\r\n--" + boundary +
                          "\r\nContent-Disposition: form-data; name=\"nzbfile\"; filename=\"Show {{pw}}.nzb\"\r\n\r\n"
                          "<nzb>content</nzb>\r\n--" + boundary + "--\r\n");
    EXPECT_EQ(logs.from(LOGGER, "SABnzbd: NZB sent → SABnzbd_nzo_x1").size(), 1u);

    // Without category and password: neither parameter nor field.
    server.clear();
    EXPECT_TRUE(api.send_nzb(nzb).has_value());
    const auto plain = server.requests().at(0);
    EXPECT_EQ(pairs_of(plain.query()).size(), 3u);
    EXPECT_EQ(plain.body.find("name=\"password\""), std::string::npos);
}

TEST_F(Sab, EmptyKeyIsStillSentAndAWrongKeyGivesEmptyResults) {
    auto api = client("");
    EXPECT_TRUE(api.get_queue().empty());
    EXPECT_FALSE(api.send_nzb(nzb).has_value());
    EXPECT_EQ(pairs_of(server.requests().at(0).query())[1], (std::pair<std::string, std::string>{"apikey", ""}));
    EXPECT_TRUE(logs.from(LOGGER).empty());
}

// One row per answer the server can give; every operation ends with its empty result.
TEST_F(Sab, FailuresNeverReachTheCaller) {
    struct Row {
        const char* name;
        Route reply;
        bool logged;  // test_connection and send_nzb write their error line
    };
    const std::vector<Row> rows{
        {"server error", {500, "boom"}, false},
        {"forbidden", {403, R"({"nzo_ids": ["x"]})"}, false},
        {"malformed body", {200, "<html>not json"}, true},
        {"time-out", {200, "", {}, true}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::LogCapture local;
        server.set_handler([reply = row.reply](const HttpRequest&) { return reply; });
        auto api = client();
        EXPECT_FALSE(api.test_connection());
        EXPECT_FALSE(api.send_nzb(nzb, "c", "pw").has_value());
        EXPECT_TRUE(api.get_queue().empty());
        EXPECT_TRUE(api.get_history().empty());
        EXPECT_EQ(local.from(LOGGER, "SABnzbd: Connection error: ").size(), row.logged ? 1u : 0u);
        EXPECT_EQ(local.from(LOGGER, "SABnzbd: Send NZB error: ").size(), row.logged ? 1u : 0u);
        EXPECT_EQ(local.records().size(), row.logged ? 2u : 0u);
    }
    // A 200 answer without the members the client reads.
    server.set_handler([](const HttpRequest&) { return Route{200, "{}"}; });
    auto api = client();
    EXPECT_TRUE(api.test_connection());
    EXPECT_EQ(logs.from(LOGGER, "SABnzbd: Connected (vunknown)").size(), 1u);
    EXPECT_FALSE(api.send_nzb(nzb).has_value());
    EXPECT_TRUE(api.get_queue().empty());
    EXPECT_TRUE(api.get_history().empty());
    EXPECT_TRUE(logs.never_contains(KEY));
}

TEST_F(Sab, AMissingFileSendsNothingAndItsLineHoldsNoSecret) {
    auto api = client();
    EXPECT_FALSE(api.send_nzb(dir / "Gone {{pw-Secret}}.nzb", "", "pw-Secret").has_value());
    EXPECT_FALSE(api.send_nzb(dir.path(), "", "").has_value());  // a folder
    EXPECT_TRUE(server.requests().empty());
    ASSERT_EQ(logs.from(LOGGER, "SABnzbd: Send NZB error: ").size(), 2u);
    EXPECT_TRUE(logs.never_contains("pw-Secret"));
    EXPECT_NE(logs.from(LOGGER, "Send NZB error")[0].message.find("Gone {{***}}.nzb"), std::string::npos);
}

TEST_F(Sab, ARefusedConnectionIsOneLineWithoutKey) {
    std::string url;
    {
        HttpServer gone;
        url = gone.url("/");
    }
    SABnzbdAPI api(url, KEY);
    EXPECT_FALSE(api.test_connection());
    EXPECT_TRUE(api.get_queue().empty());
    EXPECT_EQ(logs.from(LOGGER, "SABnzbd: Connection error: ").size(), 1u);
    EXPECT_TRUE(logs.never_contains(KEY));
    EXPECT_TRUE(logs.never_contains("k3y%2FSecret"));
}

}  // namespace
}  // namespace corvan
