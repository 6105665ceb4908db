// VPN guard: availability reasons, the status records of each path, the kill switch
// (read at every loss, tripped once per tunnel, never by the user's own disconnect),
// generations (late reports of a replaced or finished tunnel are dropped) and the
// external address check against loopback services.

#include <gtest/gtest.h>

#include <future>

#include <QThread>

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/vpn/vpn_guard.h"
#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "support/engine_text.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "support/log_capture.h"

#include <spdlog/details/os.h>
#include "support/scratch_dir.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::eventually_with_events;
using testing::HttpServer;
using testing::Route;
using testing::HttpRequest;

// A tunnel driven by the test: it reports what the test tells it to; disconnect() reports
// `disconnected` through the event loop, as the real wrappers do.
class FakeTunnel : public TunnelWrapper {
public:
    ~FakeTunnel() override {
        if (on_destroy) on_destroy();
    }
    bool is_connected() const override { return up; }
    void do_disconnect() override { disconnect(); }
    void disconnect() override {
        if (on_disconnect) on_disconnect();  // a teardown that takes its time
        ++disconnects;
        up = false;
        QMetaObject::invokeMethod(this, [this] { emit disconnected(); }, Qt::QueuedConnection);
    }
    void report_up() {
        up = true;
        emit connected();
    }
    void report_down() {
        up = false;
        emit disconnected();
    }
    void report_error(const std::string& text) { emit error(QString::fromStdString(text)); }

    std::atomic<bool> up{false};
    std::atomic<bool> started{false};
    std::atomic<int> disconnects{0};
    std::function<void()> on_disconnect;
    std::function<void()> on_destroy;
};

// Status record as a short text, for readable expectations.
std::string show(const QVariantMap& m) {
    std::string s = m.value("connected").toBool() ? "up" : "off";
    if (m.value("connecting").toBool()) s = "connecting";
    s += "|" + m.value("type").toString().toStdString();
    s += "|" + m.value("ip").toString().toStdString();
    s += "|" + m.value("error").toString().toStdString();
    return s;
}

struct GuardRig {
    testing::ScratchDir dir{"corvan-vpnguard"};
    std::unique_ptr<ConfigManager> config;
    fs::path tools = dir / "tools";
    // Kept here too: a replaced tunnel lives on (as behind a teardown) and may still report.
    std::vector<std::shared_ptr<FakeTunnel>> tunnels;
    std::vector<TunnelRequest> requests;
    std::vector<std::string> records;
    int cuts = 0;
    int lost_events = 0;
    std::unique_ptr<HttpServer> geo = std::make_unique<HttpServer>();
    std::unique_ptr<VpnGuard> guard;

    explicit GuardRig(const std::string& type = "openvpn") {
        fs::create_directories(dir / "cfg");
        fs::create_directories(tools);
        config = std::make_unique<ConfigManager>(dir / "cfg");
        const fs::path conf = dir.write("client.conf", "client\n");
        config->update(Json{{"vpn_type", type},
                            {"vpn_config_path", conf.string()},
                            {"vpn_auth_user", "alice"},
                            {"vpn_auth_pass", "s3cret-pass"},
                            {"vpn_ip_geo_url", geo->url()},
                            {"vpn_ip_echo_url", geo->url("/echo")}});
        geo->set_handler([](const HttpRequest&) {
            return Route(200, R"({"query":"203.0.113.7","country":"Germany","countryCode":"DE"})");
        });
        VpnGuard::KillSwitch kill;
        kill.cut_uploads = [this] { ++cuts; };
        kill.send_lost = [this] { ++lost_events; };
        VpnGuard::Options options;
        options.runtime_dir = dir / "run";
        options.address_timeout = std::chrono::seconds(5);
        options.factory = [this](const TunnelRequest& r) {
            requests.push_back(r);
            if (r.type == "broken") throw std::runtime_error("OpenVPN binary not found: /nowhere/openvpn");
            auto t = std::make_shared<FakeTunnel>();
            tunnels.push_back(t);
            return TunnelHandle{t, [raw = t.get()] { raw->started = true; }};
        };
        guard = std::make_unique<VpnGuard>(*config, tools, std::move(kill), std::move(options));
        QObject::connect(guard.get(), &VpnGuard::status_changed, guard.get(),
                         [this](const QVariantMap& m) { records.push_back(show(m)); });
    }
    ~GuardRig() {
        guard.reset();
        tunnels.clear();
    }

    FakeTunnel& last() { return *tunnels.back(); }
    // Connects and brings the tunnel up until its up record arrived.
    void connect_up() {
        guard->vpn_connect();
        last().report_up();
        const auto want = records.size() + 1;
        ASSERT_TRUE(eventually_with_events([&] { return records.size() >= want; }));
    }
    // Lets queued reports arrive.
    void settle() {
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }
};

TEST(VpnGuard, AvailabilityReasonsInTheirOrder) {
    struct Case {
        const char* name;
        std::string type;
        std::string path;  // "" / "folder" / "missing" / "file"
        std::vector<std::string> tool_files;
        std::string reason;  // "" = available
    };
    const std::vector<Case> cases = {
        {"no path", "openvpn", "", {}, "No VPN config file set. Choose one on the VPN page."},
        {"folder", "openvpn", "folder", {}, "Config file not found: @"},
        {"nothing there", "wireguard", "missing", {}, "Config file not found: @"},
        {"wireguard without program", "wireguard", "file", {}, "wireguard-go binary not found in resources."},
        {"only an .exe", "wireguard", "file", {"wireguard.exe"}, "wireguard-go binary not found in resources."},
        {"wireguard ready", "wireguard", "file", {"wireguard"}, ""},
        {"openvpn tool is not checked here", "openvpn", "file", {}, ""},
    };
    for (const auto& c : cases) {
        GuardRig rig(c.type);
        for (const auto& f : c.tool_files) rig.dir.write("tools/" + f, "x");
        std::string path;
        if (c.path == "folder") path = (rig.dir / "cfg").string();
        if (c.path == "missing") path = (rig.dir / "gone.conf").string();
        if (c.path == "file") path = rig.dir.write("wg.conf", "[Interface]\n").string();
        rig.config->set("vpn_config_path", path);
        const VpnAvailability can = rig.guard->vpn_can_connect();
        std::string want = c.reason;
        if (const auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, path);
        EXPECT_EQ(can.available, want.empty()) << c.name;
        // The reason is a message the window shows in the user's language.
        EXPECT_EQ(testing::shown_en(can.reason), want) << c.name;
        EXPECT_EQ(is_tr_message(can.reason), !want.empty()) << c.name;

        // A refusal is the one record of vpn_connect; nothing is built.
        rig.guard->vpn_connect();
        if (!want.empty()) {
            EXPECT_EQ(rig.records, (std::vector<std::string>{"off|||" + can.reason})) << c.name;
            EXPECT_TRUE(rig.requests.empty()) << c.name;
            EXPECT_EQ(rig.guard->wrapper(), nullptr) << c.name;
        } else {
            EXPECT_EQ(rig.records, (std::vector<std::string>{"connecting|" + c.type + "||"})) << c.name;
        }
    }
}

TEST(VpnGuard, StatusRecordsOfEachPath) {
    struct Case {
        const char* name;
        std::string type;
        std::function<void(GuardRig&)> act;
        std::vector<std::string> records;
    };
    const std::vector<Case> cases = {
        {"up after the address check", "openvpn",
         [](GuardRig& r) {
             r.guard->vpn_connect();
             r.last().report_up();
             ASSERT_TRUE(eventually_with_events([&] { return r.records.size() == 2; }));
         },
         {"connecting|openvpn||", "up|openvpn|203.0.113.7 (Germany)|"}},
        {"error at start", "wireguard",
         [](GuardRig& r) {
             r.dir.write("tools/wireguard", "x");
             r.guard->vpn_connect();
             r.last().report_error("Invalid config: no PrivateKey found.");
         },
         {"connecting|wireguard||", "off|wireguard||Invalid config: no PrivateKey found."}},
        {"building fails", "broken", [](GuardRig& r) { r.guard->vpn_connect(); },
         {"off|broken||OpenVPN binary not found: /nowhere/openvpn"}},
        {"disconnect without a tunnel", "openvpn", [](GuardRig& r) { r.guard->vpn_disconnect(); }, {"off|||"}},
        {"user's disconnect: down when the tunnel reports it", "openvpn",
         [](GuardRig& r) {
             r.connect_up();
             r.guard->vpn_disconnect();
             EXPECT_EQ(r.records.size(), 2u);  // nothing at once
             ASSERT_TRUE(eventually_with_events([&] { return r.records.size() == 3; }));
         },
         {"connecting|openvpn||", "up|openvpn|203.0.113.7 (Germany)|", "off|openvpn||"}},
        {"an unknown type runs OpenVPN without credentials", "custom",
         [](GuardRig& r) {
             r.guard->vpn_connect();
             ASSERT_EQ(r.requests.size(), 1u);
             EXPECT_EQ(r.requests[0].auth_user, "");
             EXPECT_EQ(r.requests[0].auth_pass, "");
         },
         {"connecting|custom||"}},
    };
    for (const auto& c : cases) {
        GuardRig rig(c.type);
        c.act(rig);
        rig.settle();
        EXPECT_EQ(rig.records, c.records) << c.name;
        EXPECT_EQ(rig.cuts, 0) << c.name;
        EXPECT_EQ(rig.lost_events, 0) << c.name;
    }
    // OpenVPN gets the credentials of the settings.
    GuardRig rig("openvpn");
    rig.guard->vpn_connect();
    ASSERT_EQ(rig.requests.size(), 1u);
    EXPECT_EQ(rig.requests[0].auth_user, "alice");
    EXPECT_EQ(rig.requests[0].auth_pass, "s3cret-pass");
    EXPECT_EQ(rig.requests[0].tool_dir, rig.tools);
}

TEST(VpnGuard, KillSwitchTripsOnceOnALossNotAskedForAndReadsTheSettingAtEachLoss) {
    struct Case {
        const char* name;
        std::optional<bool> kill_switch;  // none: the setting is absent
        std::function<void(GuardRig&)> lose;
        int trips;
    };
    const auto down = [](GuardRig& r) { r.last().report_down(); };
    const auto error_then_down = [](GuardRig& r) {
        r.last().report_error("WireGuard tunnel lost: interface gone");
        r.last().report_down();
    };
    const auto users = [](GuardRig& r) {
        r.guard->vpn_disconnect();
        // The teardown runs off the GUI thread; its end reaches the guard as a queued report.
        ASSERT_TRUE(eventually_with_events([&] {
            return r.last().disconnects == 1 && r.records.back().rfind("off|", 0) == 0;
        }));
    };
    const std::vector<Case> cases = {
        {"loss, setting absent", std::nullopt, down, 1},
        {"loss, switch on", true, down, 1},
        {"loss, switch off", false, down, 0},
        {"loss reported as an error first (WireGuard)", true, error_then_down, 1},
        {"the user's disconnect", true, users, 0},
    };
    for (const auto& c : cases) {
        GuardRig rig;
        if (c.kill_switch) rig.config->set("vpn_kill_switch", *c.kill_switch);
        rig.connect_up();
        c.lose(rig);
        rig.settle();
        EXPECT_EQ(rig.cuts, c.trips) << c.name;
        EXPECT_EQ(rig.lost_events, c.trips) << c.name;
        EXPECT_EQ(rig.guard->kill_switch_trips(), c.trips) << c.name;
        EXPECT_FALSE(rig.guard->vpn_connected()) << c.name;
        EXPECT_EQ(rig.records.back().rfind("off|openvpn|", 0), 0u) << c.name << ": " << rig.records.back();
    }
    {
        // A loss reported with its reason keeps the reason shown after the tunnel's end.
        GuardRig rig;
        rig.connect_up();
        error_then_down(rig);
        rig.settle();
        EXPECT_EQ(rig.records.back(), "off|openvpn||WireGuard tunnel lost: interface gone");
        EXPECT_EQ(rig.guard->last_status().value("error").toString().toStdString(),
                  "WireGuard tunnel lost: interface gone");
    }

    // An error before the tunnel was ever up, then its end: no loss.
    GuardRig early;
    early.guard->vpn_connect();
    early.last().report_error("Authentication failed");
    early.last().report_down();
    EXPECT_EQ(early.cuts, 0);
    // The error, with the tunnel's own reason, stays the last record: its end hides nothing.
    EXPECT_EQ(early.records, (std::vector<std::string>{"connecting|openvpn||", "off|openvpn||Authentication failed"}));

    // The setting is read at each loss: switched off between two tunnels, on again later.
    GuardRig rig;
    rig.connect_up();
    rig.config->set("vpn_kill_switch", false);
    rig.last().report_down();
    EXPECT_EQ(rig.cuts, 0);
    rig.connect_up();
    rig.config->set("vpn_kill_switch", true);
    rig.last().report_down();
    EXPECT_EQ(rig.cuts, 1);
    EXPECT_EQ(rig.lost_events, 1);
}

// A tunnel's teardown can take long (root commands behind an authentication dialog):
// replacing it never waits on it on the GUI thread, neither for its teardown nor for its
// deletion, and the new tunnel starts only once the old one is gone.
TEST(VpnGuard, ReplacingATunnelNeverBlocksTheGuiThread) {
    GuardRig rig;
    rig.connect_up();
    const QThread* gui = QThread::currentThread();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    struct LetGo {  // the blocked teardown is let go on every way out of the test
        std::promise<void>& p;
        bool done = false;
        void now() {
            if (!done) p.set_value();
            done = true;
        }
        ~LetGo() { now(); }
    } let_go{release};
    std::atomic<bool> teardown_on_gui{false}, teardown_entered{false};
    std::atomic<bool> deleted{false}, deleted_on_gui{false};
    FakeTunnel& old = rig.last();
    old.on_disconnect = [&] {
        if (QThread::currentThread() == gui) {
            teardown_on_gui = true;  // the real one would hold the window here
            return;
        }
        teardown_entered = true;
        released.wait();  // blocked until the test lets it go
    };
    old.on_destroy = [&] {
        deleted_on_gui = QThread::currentThread() == gui;
        deleted = true;
    };
    rig.tunnels.clear();  // the guard holds the only reference now

    rig.guard->vpn_connect();  // returns while the old teardown is blocked
    EXPECT_FALSE(teardown_on_gui.load());
    ASSERT_TRUE(eventually_with_events([&] { return teardown_entered.load(); }));
    ASSERT_EQ(rig.tunnels.size(), 1u);
    rig.settle();
    EXPECT_FALSE(rig.last().started.load()) << "the new tunnel started while the old one was still up";
    EXPECT_EQ(rig.records.back(), "connecting|openvpn||");

    let_go.now();
    ASSERT_TRUE(eventually_with_events([&] { return deleted.load() && rig.last().started.load(); }));
    EXPECT_FALSE(deleted_on_gui.load());
    rig.last().report_up();
    ASSERT_TRUE(eventually_with_events([&] { return rig.records.back() == "up|openvpn|203.0.113.7 (Germany)|"; }));
    EXPECT_EQ(rig.cuts, 0);  // a replacement is no loss
}

TEST(VpnGuard, LateReportsOfAnOldTunnelAreDropped) {
    struct Case {
        const char* name;
        std::function<void(FakeTunnel& old_tunnel)> late;
    };
    const std::vector<Case> cases = {
        {"late up", [](FakeTunnel& t) { t.report_up(); }},
        {"late down", [](FakeTunnel& t) { t.report_down(); }},
        {"late error", [](FakeTunnel& t) { t.report_error("TLS Error: old"); }},
    };
    for (const auto& c : cases) {
        // A connect still under way is replaced by a second connect.
        {
            GuardRig rig;
            rig.guard->vpn_connect();
            FakeTunnel& old_tunnel = rig.last();
            rig.guard->vpn_connect();
            EXPECT_EQ(old_tunnel.disconnects, 0) << c.name << ": a starting tunnel is replaced, not closed";
            c.late(old_tunnel);
            rig.settle();
            EXPECT_EQ(rig.records, (std::vector<std::string>{"connecting|openvpn||", "connecting|openvpn||"}))
                << c.name;
            EXPECT_FALSE(rig.guard->vpn_connected()) << c.name;
        }
        // A tunnel that is up is closed by a reconnect; what it says afterwards is dropped,
        // and the new tunnel's loss still trips the kill switch.
        {
            GuardRig rig;
            rig.connect_up();
            FakeTunnel& old_tunnel = rig.last();
            rig.guard->vpn_connect();
            EXPECT_TRUE(eventually_with_events([&] { return old_tunnel.disconnects == 1; })) << c.name;
            rig.last().report_up();
            ASSERT_TRUE(eventually_with_events([&] { return rig.records.size() == 4; })) << c.name;
            c.late(old_tunnel);
            rig.settle();
            EXPECT_EQ(rig.records.size(), 4u) << c.name;
            EXPECT_EQ(rig.cuts, 0) << c.name;
            EXPECT_TRUE(rig.guard->vpn_connected()) << c.name;
            rig.last().report_down();
            EXPECT_EQ(rig.cuts, 1) << c.name;
        }
    }
}

TEST(VpnGuard, AnAddressArrivingAfterTheTunnelWentDownIsNotPublished) {
    GuardRig rig;
    // The geolocation service answers only once the tunnel is gone.
    std::atomic<bool> release{false};
    rig.geo->set_handler([&release](const HttpRequest&) {
        testing::eventually([&] { return release.load(); });
        return Route(200, R"({"query":"203.0.113.7"})");
    });
    rig.guard->vpn_connect();
    rig.last().report_up();
    rig.last().report_down();
    release = true;
    ASSERT_TRUE(eventually_with_events([&] { return rig.geo->requests().size() == 1; }));
    rig.guard->stop(std::chrono::seconds(10));  // joins the lookup
    rig.settle();
    EXPECT_EQ(rig.records, (std::vector<std::string>{"connecting|openvpn||", "off|openvpn||"}));
}

// Rows: the OpenVPN program is still in the tool folder, or it is gone (an update removed
// it) while the tunnel it started runs on: the record alone says what to stop, and the
// record and socket are not purged while it runs.
TEST(VpnGuard, StartEndsAStaleTunnelAndEmptiesTheRuntimeFolderStopTakesAnUpTunnelDown) {
    for (const bool with_binary : {true, false}) {
        SCOPED_TRACE(with_binary ? "OpenVPN program present" : "OpenVPN program gone");
        GuardRig rig;
        const fs::path stale = rig.dir.write("run/auth-left-over.txt", "alice\nsecret\n");
        fs::permissions(rig.dir / "run", fs::perms::owner_all);
        // An OpenVPN left by a crashed run (a stand-in child) and its PID record.
        if (with_binary) rig.dir.write("tools/openvpn", "#!/bin/sh\n");
        Process left(ProcessOptions{.argv = {"sleep", "60"}});
        ASSERT_TRUE(left.start());
        std::ifstream stat("/proc/" + std::to_string(left.pid()) + "/stat");
        std::string line;
        std::getline(stat, line);
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        std::string field;
        for (int i = 3; i <= 22; ++i) rest >> field;
        rig.dir.write("run/openvpn.pid", std::to_string(left.pid()) + " " + field + "\n");
        fs::permissions(rig.dir / "run/openvpn.pid", fs::perms::owner_read | fs::perms::owner_write);
        testing::LogCapture logs;
        rig.guard->start();
        EXPECT_TRUE(testing::eventually([&] { return !left.running(); })) << "the recorded process was stopped";
        EXPECT_TRUE(testing::eventually(
            [&] { return !fs::exists(stale) && !fs::exists(rig.dir / "run/openvpn.pid"); }));
        // Ending a root OpenVPN may mean an authentication dialog and calls of many seconds:
        // never on the GUI thread, which called start().
        const auto found = logs.from("src.wrappers.openvpn_wrapper", "Found stale process");
        ASSERT_EQ(found.size(), 1u);
        EXPECT_NE(found.front().thread_id, spdlog::details::os::thread_id())
            << "the stale clean-up ran on the GUI thread";
        rig.connect_up();
        EXPECT_TRUE(rig.guard->stop(std::chrono::seconds(10)));
        EXPECT_EQ(rig.last().disconnects, 1);
        rig.settle();
        EXPECT_EQ(rig.cuts, 0) << "a stop is asked for, never a loss";
    }
}

TEST(VpnAddressCheck, AnswersOfTheTwoServices) {
    struct Case {
        const char* name;
        Route geo;
        std::optional<Route> echo;  // none: nothing listens
        std::string address;
        bool echo_asked;
    };
    const std::vector<Case> cases = {
        {"country form", {200, R"({"query":"203.0.113.7","country":"Germany","countryCode":"DE"})"},
         Route(200, "x"), "203.0.113.7 (Germany)", false},
        {"empty country", {200, R"({"query":"203.0.113.7","country":""})"}, Route(200, "x"), "203.0.113.7",
         false},
        {"no query", {200, R"({"country":"Germany"})"}, Route(200, "x"), "Unknown (Germany)", false},
        {"a JSON list", {200, R"(["203.0.113.7"])"}, Route(200, "203.0.113.7\n"), "203.0.113.7", true},
        {"not JSON", {200, "<html>"}, Route(200, " 198.51.100.4 \r\n"), "198.51.100.4", true},
        {"error status", {503, "{}"}, Route(200, "198.51.100.4"), "198.51.100.4", true},
        {"empty echo", {500, ""}, Route(200, ""), "", true},
        {"both fail", {500, ""}, std::nullopt, "Unavailable", true},
        {"outside text stays as it is (shown as plain text)",
         {200, R"({"query":"<b>1.2.3.4</b>","country":"<img src=x onerror=alert(1)>"})"}, Route(200, "x"),
         "<b>1.2.3.4</b> (<img src=x onerror=alert(1)>)", false},
    };
    for (const auto& c : cases) {
        HttpServer geo;
        geo.set_handler([&c](const HttpRequest&) { return c.geo; });
        std::unique_ptr<HttpServer> echo;
        std::string echo_url = "http://127.0.0.1:1/";  // nothing listens on port 1
        if (c.echo) {
            echo = std::make_unique<HttpServer>();
            echo->set_handler([&c](const HttpRequest&) { return *c.echo; });
            echo_url = echo->url("/ip");
        }
        AddressServices services{geo.url(), echo_url, std::chrono::seconds(5), std::nullopt, {}};
        std::string note;
        EXPECT_EQ(lookup_external_address(services, &note), c.address) << c.name;
        ASSERT_EQ(geo.requests().size(), 1u) << c.name;
        EXPECT_EQ(geo.requests()[0].method, "GET");
        EXPECT_EQ(geo.requests()[0].target, "/json/?fields=query,country,countryCode") << c.name;
        EXPECT_EQ(!note.empty(), c.echo_asked) << c.name;
        if (echo) {
            EXPECT_EQ(echo->requests().size(), c.echo_asked ? 1u : 0u) << c.name;
            if (c.echo_asked) EXPECT_EQ(echo->requests()[0].target, "/ip");
        }
    }
}

// A tunnel whose teardown runs until the test releases it; it counts its callers.
class SlowTeardownTunnel : public TunnelWrapper {
public:
    bool is_connected() const override { return false; }
    void do_disconnect() override { disconnect(); }
    void disconnect() override {
        std::unique_lock lock(mu);
        ++calls;
        max_inside = std::max(max_inside, ++inside);
        cv.notify_all();
        cv.wait(lock, [this] { return released; });
        --inside;
    }
    void release() {
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }
    bool entered() {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(60), [this] { return calls > 0; });
    }
    int count() {
        std::lock_guard lock(mu);
        return calls;
    }

    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    int inside = 0;
    int max_inside = 0;
    bool released = false;
};

// "Disconnect" clicked again while the tunnel is still being torn down starts no second
// teardown of it: the wrappers' disconnect() is not made for two callers at once. A new
// tunnel made meanwhile is torn down on its own.
TEST(VpnGuard, DisconnectAgainDuringATeardownStartsNoSecondTeardownOfThatTunnel) {
    GuardRig rig;
    std::vector<std::shared_ptr<SlowTeardownTunnel>> made;
    rig.guard->set_tunnel_factory([&made](const TunnelRequest&) {
        made.push_back(std::make_shared<SlowTeardownTunnel>());
        return TunnelHandle{made.back(), {}};
    });
    rig.guard->vpn_connect();
    ASSERT_EQ(made.size(), 1u);
    rig.guard->vpn_disconnect();
    ASSERT_TRUE(made[0]->entered());
    rig.guard->vpn_disconnect();

    rig.guard->vpn_connect();
    ASSERT_EQ(made.size(), 2u);
    made[1]->release();
    rig.guard->vpn_disconnect();
    ASSERT_TRUE(made[1]->entered());

    made[0]->release();
    EXPECT_TRUE(rig.guard->stop(std::chrono::seconds(60)));  // joins every teardown
    EXPECT_EQ(made[0]->count(), 1);
    EXPECT_EQ(made[0]->max_inside, 1);
    EXPECT_EQ(made[1]->count(), 1);
}

}  // namespace
}  // namespace corvan
