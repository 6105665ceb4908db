// The dispatcher: which records get an event and with which fields, the test send, masking,
// the bounded pool under load from several threads, and shutdown. Also the legacy manager.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "app/notify/event_data.h"
#include "app/notify/webhook_manager.h"
#include "core/settings/config_manager.h"
#include "notify/notify_rig.h"
#include "support/log_capture.h"

using namespace corvan;
using namespace corvan::testing;

namespace {

struct DispatchRig : NotifyRig {
    std::unique_ptr<ConfigManager> config;
    DispatchRig() {
        std::filesystem::create_directories(dir / "data");
        config = std::make_unique<ConfigManager>(dir / "data");
    }
    Json custom(const std::string& id, const std::string& path, Json events, Json fields) const {
        return Json{{"id", id},           {"name", "hook " + id},      {"provider", "Custom"},
                    {"enabled", true},    {"events", std::move(events)}, {"data_fields", std::move(fields)},
                    {"url", server.url(path)}};
    }
};

// Counts outcomes reported by the dispatcher's hook; waits for a number of them.
struct Outcomes {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, WebhookDispatcher::SendResult>> seen;
    void attach(WebhookDispatcher& d) {
        d.set_sent_hook([this](const Json& wh, const std::string&, const WebhookDispatcher::SendResult& r) {
            std::lock_guard lock(mu);
            seen.emplace_back(wh.value("id", std::string("?")), r);
            cv.notify_all();
        });
    }
    bool wait(std::size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(120), [&] { return seen.size() >= n; });
    }
};

}  // namespace

TEST(WebhookDispatcher, PicksSubscribedRecordsAndCutsFields) {
    DispatchRig rig;
    rig.server.set("/a", Route{200, ""});
    rig.server.set("/b", Route{200, ""});
    Json disabled = rig.custom("c", "/c", Json::array({"upload_done"}), Json::array());
    disabled["enabled"] = false;
    Json list = Json::array({rig.custom("a", "/a", Json::array({"upload_done"}), Json::array({"speed", "filename"})),
                             rig.custom("b", "/b", Json::array({"upload_done", "x"}), Json::array()),
                             disabled,
                             rig.custom("d", "/d", Json::array({"upload_failed"}), Json::array({"filename"}))});
    rig.config->set("webhooks", list);
    WebhookDispatcher d(rig.config.get(), rig.endpoints());
    Outcomes out;
    out.attach(d);
    Json data = Json::object();
    data["filename"] = "f.bin";
    data["filesize"] = "1 KB";
    data["speed"] = "1 MB/s";
    d.fire_event("upload_done", data);
    ASSERT_TRUE(out.wait(2));
    ASSERT_TRUE(rig.server.wait_for_requests(2));
    d.stop(std::chrono::seconds(5));
    std::map<std::string, std::string> by_path;
    const auto heads = rig.server.heads();
    const auto bodies = rig.server.bodies();
    for (std::size_t i = 0; i < heads.size(); ++i) by_path[request_line(heads[i])] = bodies[i];
    ASSERT_EQ(by_path.size(), 2u);
    // The data's order (filename before speed), not the record's, then "event".
    EXPECT_NE(by_path["POST /a HTTP/1.1"].find(R"("data": {"filename": "f.bin", "speed": "1 MB/s", "event": "upload_done"})"),
              std::string::npos);
    EXPECT_NE(by_path["POST /b HTTP/1.1"].find(R"("data": {"event": "upload_done"})"), std::string::npos);
}

TEST(WebhookDispatcher, UnknownProviderTestSendAndMasking) {
    DispatchRig rig;
    WebhookDispatcher d(nullptr, rig.endpoints());
    EXPECT_EQ(d._send_sync(Json{{"provider", "discord"}}, "test", Json::object()),
              (WebhookDispatcher::SendResult{false, "Provider 'discord' noch nicht implementiert."}));
    EXPECT_EQ(d._send_sync(Json::object(), "test", Json::object()).second, "Provider '' noch nicht implementiert.");

    // The test send ignores enabled/events/fields and carries the whole sample.
    rig.server.set("/t", Route{200, ""});
    Json wh{{"provider", "Custom"}, {"enabled", false}, {"url", rig.server.url("/t")}};
    EXPECT_TRUE(d.send_test(wh).first);
    ASSERT_TRUE(rig.server.wait_for_requests(1));
    const std::string body = rig.server.bodies()[0];
    EXPECT_NE(body.find(R"("data": {"event": "test", "filename": "test_file.mkv", "filesize": "1.5 GB", )"
                        R"("status": "\u2705 Erfolgreich", "timestamp": )"),
              std::string::npos);

    // A failing Telegram send never shows the token.
    Json tg{{"provider", "Telegram"}, {"token", "987654:SECRETTOKEN"}, {"chat_id", "1"}};
    rig.server.set("/tg/bot987654:SECRETTOKEN/sendMessage", Route{200, "not json"});
    const auto r = d.send_test(tg);
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second.find("SECRETTOKEN"), std::string::npos);
    EXPECT_EQ(WebhookDispatcher::_mask_secrets(tg, "x 987654:SECRETTOKEN y"), "x 9" + std::string(16, '*') + "N y");
}

TEST(WebhookDispatcher, ThousandEventsFromSeveralThreadsAllDelivered) {
    DispatchRig rig;
    rig.server.set("/many", Route{200, ""});
    rig.config->set("webhooks", Json::array({rig.custom("m", "/many", Json::array({"upload_done"}), Json::array())}));
    WebhookDispatcher d(rig.config.get(), rig.endpoints());
    Outcomes out;
    out.attach(d);
    constexpr int THREADS = 4, EACH = 250;
    std::vector<std::thread> raisers;
    for (int t = 0; t < THREADS; ++t) {
        raisers.emplace_back([&d] {
            for (int i = 0; i < EACH; ++i) d.fire_event("upload_done", Json::object());
        });
    }
    for (auto& t : raisers) t.join();
    ASSERT_TRUE(out.wait(THREADS * EACH));
    EXPECT_TRUE(d.stop(std::chrono::seconds(10)));
    int ok = 0;
    for (const auto& [id, r] : out.seen) ok += r.first ? 1 : 0;
    EXPECT_EQ(ok, THREADS * EACH);
    EXPECT_EQ(rig.server.requests().size(), static_cast<std::size_t>(THREADS * EACH));

    // Nothing starts after shutdown.
    d.fire_event("upload_done", Json::object());
    EXPECT_EQ(d.pending(), 0u);
    EXPECT_EQ(rig.server.requests().size(), static_cast<std::size_t>(THREADS * EACH));
}

TEST(WebhookDispatcher, StopDrainsWithinItsBoundAndCancelsAHangingSend) {
    DispatchRig rig;
    Route silent{200, "body held back"};
    silent.hold_after = 0;  // the status line goes out, the body waits for release()
    rig.server.set("/hang", silent);
    rig.config->set("webhooks", Json::array({rig.custom("h", "/hang", Json::array({"upload_done"}), Json::array())}));
    WebhookDispatcher d(rig.config.get(), rig.endpoints());
    Outcomes out;
    out.attach(d);
    const int fired = WebhookDispatcher::WORKERS + 3;
    for (int i = 0; i < fired; ++i) d.fire_event("upload_done", Json::object());
    ASSERT_TRUE(rig.server.wait_for_requests(1));  // the first send hangs in the server
    const auto t0 = std::chrono::steady_clock::now();
    d.stop(std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(d.pending(), 0u);
    std::size_t ended = 0;
    {
        std::lock_guard lock(out.mu);
        ended = out.seen.size();
        for (const auto& [id, r] : out.seen) EXPECT_FALSE(r.first);  // cancelled, not sent
    }
    // Only the sends that had started ended (cancelled); the queued ones never started.
    EXPECT_LE(ended, static_cast<std::size_t>(WebhookDispatcher::WORKERS));
    rig.server.release();
}

// A single notice fired behind a full lane of announcements to a webhook that never
// answers is sent at once by senders of its own; the announcements beyond the lane's
// bound are counted as dropped.
TEST(WebhookDispatcher, ASingleNoticeIsSentAtOnceBehindAFullLaneOfAnnouncements) {
    DispatchRig rig;
    // A server that takes every connection at once: the hanging sends and the notice.
    HttpServer::Options options = HttpServer::options_with(HttpServer::Tls::Yes);
    options.concurrent = true;
    HttpServer server(options);
    const std::string ca = (rig.dir / "concurrent-ca.pem").string();
    server.write_ca(ca);
    Route silent{200, "body held back"};
    silent.hold_after = 0;  // every announcement hangs in the server until release()
    server.set("/slow", silent);
    server.set("/vpn", Route{200, "ok"});
    auto record = [&](const std::string& id, const std::string& path, const char* event) {
        Json r = rig.custom(id, path, Json::array({event}), Json::array());
        r["url"] = server.url(path);
        return r;
    };
    rig.config->set("webhooks", Json::array({record("a", "/slow", "watchdog_new"), record("v", "/vpn", "vpn_lost")}));
    webhook::Endpoints endpoints = rig.endpoints(std::chrono::seconds(600));
    endpoints.ca_file = ca;
    WebhookDispatcher d(rig.config.get(), endpoints);
    std::mutex mu;
    std::condition_variable cv;
    std::optional<WebhookDispatcher::SendResult> vpn;
    d.set_sent_hook([&](const Json&, const std::string& event, const WebhookDispatcher::SendResult& r) {
        if (event != "vpn_lost") return;
        std::lock_guard lock(mu);
        vpn = r;
        cv.notify_all();
    });
    const std::size_t fired = WebhookDispatcher::MAX_PENDING + 50;
    for (std::size_t i = 0; i < fired; ++i) d.fire_event("watchdog_new", Json{{"filename", std::to_string(i)}});
    ASSERT_TRUE(server.wait_for_requests(WebhookDispatcher::WORKERS));  // the lane's senders all hang
    d.fire_event("vpn_lost", Json::object());
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return vpn.has_value(); }));
        EXPECT_TRUE(vpn->first) << vpn->second;
    }
    EXPECT_GE(d.dropped_announcements(), fired - WebhookDispatcher::MAX_PENDING - WebhookDispatcher::WORKERS);
    EXPECT_LE(d.dropped_announcements(), fired - WebhookDispatcher::MAX_PENDING);
    server.release();
    d.stop(std::chrono::milliseconds(500));
}

TEST(WebhookDispatcher, LazyDataIsBuiltOnlyForSubscribers) {
    DispatchRig rig;
    std::atomic<int> built{0};
    WebhookDispatcher d(rig.config.get(), rig.endpoints());
    d.fire_event("watchdog_new", [&built](std::stop_token) -> std::optional<Json> {
        ++built;
        return Json::object();
    });
    d.stop(std::chrono::seconds(5));
    EXPECT_EQ(built.load(), 0);
}

TEST(WebhookDispatcher, StopReachesADataBuilderAndNothingIsSent) {
    DispatchRig rig;
    rig.server.set("/a", Route{200, ""});
    rig.config->set("webhooks", Json::array({rig.custom("a", "/a", Json::array({"watchdog_new"}),
                                                        Json::array({"filename"}))}));
    WebhookDispatcher d(rig.config.get(), rig.endpoints());
    Outcomes out;
    out.attach(d);
    // A builder as slow as a huge folder: it ends only when its stop token asks it to.
    std::promise<void> started;
    std::atomic<bool> saw_stop{false};
    d.fire_event("watchdog_new", [&](std::stop_token stop) -> std::optional<Json> {
        started.set_value();
        std::mutex mu;
        std::unique_lock lock(mu);
        std::condition_variable_any cv;
        saw_stop = cv.wait(lock, stop, [] { return false; }) || stop.stop_requested();
        return Json{{"filename", "big"}};
    });
    started.get_future().wait();
    d.stop(std::chrono::milliseconds(50));
    EXPECT_TRUE(saw_stop.load());
    ASSERT_EQ(out.seen.size(), 1u);  // the hook ran before stop() returned
    EXPECT_FALSE(out.seen[0].second.first);
    EXPECT_TRUE(rig.server.requests().empty());

    // A builder with nothing to announce sends nothing to anyone.
    WebhookDispatcher quiet(rig.config.get(), rig.endpoints());
    Outcomes none;
    none.attach(quiet);
    quiet.fire_event("watchdog_new", [](std::stop_token) -> std::optional<Json> { return std::nullopt; });
    quiet.stop(std::chrono::seconds(10));
    EXPECT_TRUE(none.seen.empty());
    EXPECT_TRUE(rig.server.requests().empty());
}

TEST(WebhookEvents, EveryLocaleHoldsEveryTextTheEventsCarry) {
    const std::filesystem::path dir = std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".json") continue;
        ++files;
        const Json locale = Json::parse(std::ifstream(entry.path()));
        for (const char* key : webhook::EVENT_TEXT_KEYS) {
            const auto it = locale.find(key);
            EXPECT_TRUE(it != locale.end() && it->is_string() && !it->get<std::string>().empty())
                << entry.path().filename().string() << " lacks " << key;
        }
    }
    EXPECT_GT(files, 0);
}

// ----------------------------------------------------------------------- legacy manager

TEST(WebhookManager, IdsEnabledAndRecordsItCannotTake) {
    NotifyRig rig;
    WebhookManager m(rig.endpoints());
    EXPECT_EQ(m.add(Json{{"name", "a"}, {"type", "custom"}, {"url", rig.server.url("/a")}}), 1);
    EXPECT_EQ(m.add(Json{{"name", "b"}, {"type", "discord"}, {"url", rig.server.url("/b")}, {"enabled", false}}), 2);
    EXPECT_EQ(m.add(Json{{"name", "c"}, {"type", "telegram"}, {"token", "77:tok"}, {"chat_id", "5"}}), 3);
    m.remove(2);
    EXPECT_THROW(m.add(Json{{"id", "x"}, {"provider", "Discord"}}), std::invalid_argument);
    EXPECT_EQ(m.add(Json{{"name", "d"}, {"type", "custom"}, {"url", ""}}), 5);  // id 4 was used up
    rig.server.set("/a", Route{500, ""});  // status not examined
    rig.server.set("/tg/bot77:tok/sendMessage", Route{200, "{}"});
    LogCapture logs;
    m.notify_all("hello", Json{{"message", "override"}, {"k", 1}});
    ASSERT_TRUE(rig.server.wait_for_requests(2));
    EXPECT_EQ(rig.server.bodies()[0], R"({"message": "override", "k": 1})");
    EXPECT_EQ(rig.server.bodies()[1], R"({"chat_id": "5", "text": "hello"})");
    EXPECT_FALSE(logs.from(WebhookManager::LOGGER_NAME, "Webhook sent: a (custom)").empty());
    EXPECT_FALSE(logs.from(WebhookManager::LOGGER_NAME, "Webhook failed (d)").empty());
}

TEST(WebhookManager, ProcessorNoticeWithPageRecordsSendsNothing) {
    NotifyRig rig;
    auto notifier = legacy_webhook_notifier(rig.endpoints());
    Json hooks = Json::array({Json{{"id", "abc"}, {"provider", "Custom"}, {"url", rig.server.url("/x")}}});
    EXPECT_THROW(notifier(hooks, "\u2713 Upload complete: x"), std::invalid_argument);
    EXPECT_TRUE(rig.server.requests().empty());
}
