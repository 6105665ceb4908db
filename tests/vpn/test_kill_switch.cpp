// The kill switch for real (root, network namespaces): an upload runs through a WireGuard
// tunnel to a news server reachable only through it; the tunnel's interface is deleted
// from outside. The upload's connections are cut at once, the queue is paused, `vpn_lost`
// is sent, and nothing more reaches the server, although a route around the tunnel
// would carry it. With the kill switch off the same loss leaves the upload running over
// that route: the leak the switch exists for.
//
// Figures printed: tunnel up time, loss -> kill switch, loss -> every upload connection
// closed (no upload byte can be sent after that; asserted against a generous bound).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "../app/controller_rig.h"
#include "app/notify/webhook_dispatcher.h"
#include "app/vpn/vpn_guard.h"
#include "engine/tasks/processor.h"
#include "engine/tasks/queue_manager.h"
#include "support/http_server.h"
#include "support/packing_paths.h"
#include "support/process_until.h"
#include "support/reply_gate.h"
#include "support/vpn_namespaces.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::process_until;

// Loss to every upload connection closed, as a loaded two-core machine manages it.
constexpr long long CUT_BOUND_MS = 5000;

long long ms_between(Clock::time_point a, Clock::time_point b) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

TEST(KillSwitchNamespaces, TunnelLossCutsTheRunningUploadOrLeaksWhenSwitchedOff) {
    if (auto why = testing::VpnLab::missing(); !why.empty()) GTEST_SKIP() << why;
    for (const bool kill_switch : {true, false}) {
        SCOPED_TRACE(kill_switch ? "kill switch on (default)" : "kill switch off");
        testing::ScratchDir work{"corvan-kill"};
        testing::VpnLab lab(work);
        auto nntp = lab.start_nntp();
        // The server holds every article's reply until the gate opens, so the upload is
        // provably in the middle of posting when the tunnel dies. The opener stands after
        // the server: whatever ends the test, the held threads go before the server stops.
        auto gate = std::make_shared<test::ReplyGate>();
        nntp->set_handler([gate](int, const std::string& line) -> std::optional<test::FakeNntpAction> {
            if (line == "<article>") gate->wait();
            return std::nullopt;
        });
        test::GateOpener opener(gate);
        lab.add_route_around_tunnel();

        // The address check and the webhook on this namespace's loopback.
        testing::HttpServer local;
        local.set_handler([](const testing::HttpRequest& r) {
            if (r.path() == "/json/") return testing::Route(200, R"({"query":"10.77.0.2","country":"Labland"})");
            return testing::Route(200, "ok");
        });
        Json settings{
            {"providers", Json::array({Json{{"name", "tunnel"},
                                            {"host", testing::VpnLab::PEER_TUNNEL_ADDRESS},
                                            {"port", nntp->port()},
                                            {"ssl", false},
                                            {"connections", 2},
                                            {"usage", "upload"},
                                            {"enabled", true}}})},
            {"newsgroups", Json::array({"alt.binaries.corvan.killswitch"})},
            {"io_protection_enabled", false},
            {"ram_mode_enabled", false},
            {"disk_guard_enabled", false},
            {"article_size", 50000},
            {"vpn_type", "wireguard"},
            {"vpn_config_path", lab.client_config().string()},
            {"vpn_ip_geo_url", local.url()},
            {"vpn_ip_echo_url", local.url("/echo")},
            {"webhooks", Json::array({Json{{"id", "lost0001"},
                                           {"name", "lost"},
                                           {"provider", "Custom"},
                                           {"enabled", true},
                                           {"events", Json::array({"vpn_lost"})},
                                           {"data_fields", Json::array({"status", "timestamp"})},
                                           {"url", local.url("/lost")}}})},
        };
        if (!kill_switch) settings["vpn_kill_switch"] = false;  // on by default: absent above
        testing::ControllerRig rig(settings, testing::build_dir());
        AppController& ctl = *rig.controller;
        ctl.vpn_guard()->set_tunnel_factory(lab.tunnel_factory());
        // A connection whose tunnel is gone hears nothing more: without the kill switch it
        // is given up after this, not after the production time-out of two minutes.
        Processor::Hooks hooks;
        hooks.adjust_upload = [](UploadParams& p) {
            p.connect_options.io_timeout = std::chrono::seconds(3);
            p.backoff_base = std::chrono::milliseconds(200);
        };
        ctl.processor()->set_hooks(hooks);
        std::vector<QVariantMap> statuses;
        QObject::connect(&ctl, &AppController::vpn_status_changed, &ctl,
                         [&](const QVariantMap& m) { statuses.push_back(m); });
        std::mutex mu;
        std::vector<std::string> events_sent;
        ctl.webhooks()->set_sent_hook([&](const Json&, const std::string& e, const WebhookDispatcher::SendResult&) {
            std::lock_guard lock(mu);
            events_sent.push_back(e);
        });
        auto sent = [&](const std::string& e) {
            std::lock_guard lock(mu);
            return std::count(events_sent.begin(), events_sent.end(), e);
        };

        // Tunnel up; the up record carries the address the check found.
        ctl.start();
        const auto asked = Clock::now();
        ctl.vpn_connect();
        ASSERT_TRUE(process_until([&] { return ctl.vpn_connected(); }, std::chrono::seconds(60)))
            << (statuses.empty() ? "" : statuses.back().value("error").toString().toStdString());
        const auto up = Clock::now();
        ASSERT_TRUE(process_until([&] { return statuses.back().value("connected").toBool(); }));
        EXPECT_EQ(statuses.back().value("ip").toString(), "10.77.0.2 (Labland)");
        if (kill_switch) std::printf("[figure] WireGuard tunnel up after %lld ms\n", ms_between(asked, up));

        // An upload posting through the tunnel.
        std::atomic<bool> cut{false};
        Clock::time_point cut_at;
        ctl.processor()->set_upload_cut_observer([&](std::int64_t) {
            cut_at = Clock::now();
            cut = true;
        });
        const fs::path source = work.write("src/holiday.bin", std::string(3'000'000, 'h'));
        const auto ids = ctl.add_files({QString::fromStdString(source.string())});
        ASSERT_EQ(ids.size(), 1u);
        ctl.resume_all();
        // Under way: both connections have sent an article and wait, unanswered, for the
        // gate, so nothing more can arrive before the loss. The server's counts are taken
        // at the moment the tunnel is killed.
        ASSERT_TRUE(process_until([&] { return gate->waiting() >= 2; }, std::chrono::seconds(120)));
        const int accepted = nntp->connections_accepted();
        const int received = nntp->articles_received();
        const auto lost = Clock::now();
        lab.kill_tunnel();
        if (kill_switch) {
            ASSERT_TRUE(process_until([&] { return cut.load() && sent("vpn_lost") == 1; }, std::chrono::seconds(30)));
            const auto tripped = Clock::now();
            const long long cut_ms = ms_between(lost, cut_at);
            std::printf("[figure] tunnel loss -> every upload connection closed: %lld ms\n", cut_ms);
            std::printf("[figure] tunnel loss -> kill switch done (seen here): %lld ms\n", ms_between(lost, tripped));
            // A bound a loaded two-core machine meets; the figure itself is far below it.
            EXPECT_LE(cut_ms, CUT_BOUND_MS);
            EXPECT_TRUE(ctl.queue().is_globally_paused());
            EXPECT_EQ(ctl.vpn_guard()->kill_switch_trips(), 1);
            ASSERT_TRUE(process_until([&] {
                auto task = ctl.queue().get_task(ids[0]);
                return task && task->status == TaskStatus::PAUSED;
            }));
            ASSERT_TRUE(process_until([&] { return !local.requests().empty() && local.requests().back().path() == "/lost"; }));
            const std::string body = local.requests().back().body;
            EXPECT_NE(body.find("timestamp"), std::string::npos) << body;
            EXPECT_NE(body.find("vpn_lost"), std::string::npos) << body;

            // The cut came while the first replies were still held: no article was taken.
            EXPECT_TRUE(nntp->articles().empty());

            // Nothing reached the server after the loss, though the route around the tunnel
            // is there: no connection and no article since the moment of the kill, and
            // none once the held replies go out, up to the end of the controller (stop
            // joins every thread that could still post).
            EXPECT_EQ(nntp->connections_accepted(), accepted);
            EXPECT_EQ(nntp->articles_received(), received);
            opener.open();
            ctl.stop();
            EXPECT_EQ(nntp->connections_accepted(), accepted);
            EXPECT_EQ(nntp->articles_received(), received);
        } else {
            // Switched off: no cut, no event; the upload finds the way around the tunnel and
            // goes on posting outside it after the loss (the replies flow again: the
            // connections through the dead tunnel hear nothing and are given up).
            opener.open();
            ASSERT_TRUE(process_until([&] { return nntp->articles_received() > received; }, std::chrono::seconds(120)))
                << "task status " << static_cast<int>(ctl.queue().get_task(ids[0])->status.load());
            EXPECT_GT(nntp->connections_accepted(), accepted) << "a new connection, around the tunnel";
            EXPECT_FALSE(cut.load());
            EXPECT_EQ(sent("vpn_lost"), 0);
            EXPECT_EQ(ctl.vpn_guard()->kill_switch_trips(), 0);
            EXPECT_FALSE(ctl.queue().is_globally_paused());
        }
        // The loss was published as the down record after the up record.
        bool down_after_up = false;
        for (std::size_t i = 1; i < statuses.size(); ++i) {
            if (statuses[i - 1].value("connected").toBool() && !statuses[i].value("connected").toBool()) {
                down_after_up = true;
            }
        }
        EXPECT_TRUE(down_after_up);
        EXPECT_FALSE(lab.tunnel_present());
        ctl.stop();
        nntp->stop();
    }
}

}  // namespace
}  // namespace corvan
