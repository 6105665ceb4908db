// The real program on an X server of its own (Xvfb, xcb): the user opens the VPN page,
// adds a WireGuard profile through the add-profile dialog by keyboard, and the profile
// lands in the encrypted settings with its data copied into the flat VPN keys. A picture
// of the page is left in the build folder (vpn_page_x11.png; the screen size comes from
// CORVAN_X11_SCREEN, default 1600x1000x24).
//
// As root, in a network namespace of its own (VpnLab: a WireGuard peer and a news server
// reachable only through the tunnel, the address service on the namespace's loopback),
// the user connects from the page, the external address arrives, an upload posts through
// the tunnel, and deleting the tunnel's interface from outside trips the kill switch: the
// queue pauses and nothing more reaches the server (vpn_connected_x11.png).
//
// Keyboard routes (sidebar to the page's buttons, the dialog's fields) are counted on the
// same widgets built offscreen in this test program, as the dashboard's X test does.
// Every wait is on an event the program leaves behind (a log line, the settings file);
// the bounds only guard a hung program.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QStackedWidget>
#include <QTest>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "core/settings/config_manager.h"
#include "core/settings/fernet.h"
#include "core/system/text.h"
#include "gui/main_window.h"
#include "gui/tabs/vpn/add_profile_dialog.h"
#include "gui_pages/page_fixture.h"
#include "gui_vpn/vpn_page_fixture.h"
#include "support/env_override.h"
#include "support/http_standin.h"
#include "support/vpn_namespaces.h"
#include "support/eventually.h"
#include "support/virtual_display.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::xdotool;

constexpr const char* TITLE = "Corvan Uploader";
constexpr int VPN_PAGE = 5;

bool log_shows(const fs::path& log, const std::string& needle) {
    return testing::eventually([&] { return testing::read_file(log).find(needle) != std::string::npos; }, 90s);
}

// Tab presses (forwards) from `from` until the widget named `name` has the focus.
std::optional<int> tabs_to(QWidget* from, const char* name) {
    from->setFocus(Qt::OtherFocusReason);
    for (int presses = 1; presses <= 80; ++presses) {
        QWidget* focus = QApplication::focusWidget();
        if (!focus) return std::nullopt;
        QTest::keyClick(focus, Qt::Key_Tab);
        if (QApplication::focusWidget() && QApplication::focusWidget()->objectName() == name) return presses;
    }
    return std::nullopt;
}

struct Routes {
    int downs_to_page = 0;  // Down presses from the sidebar's first row
    int sidebar_to_add = 0;
    int sidebar_to_connect = 0;
    int name_to_protocol = 0;
    int protocol_to_path = 0;
};

std::optional<Routes> count_routes() {
    testing::ScratchDir home("corvan-vpn-x11-count");
    const testing::EnvOverride home_env("HOME", home.path().string());
    testing::PageRig rig;
    MainWindow window(testing::build_dir(), rig.dir / "data", nullptr, rig.config, &rig.db, &rig.tr);
    window.set_controller(rig.controller.get());
    window.show();
    window.activateWindow();
    if (!QTest::qWaitForWindowActive(&window)) return std::nullopt;
    Routes r;
    window.nav_list()->setCurrentRow(0);
    window.nav_list()->setFocus(Qt::OtherFocusReason);
    while (window.pages()->currentIndex() != VPN_PAGE && r.downs_to_page < 20) {
        QTest::keyClick(window.nav_list(), Qt::Key_Down);
        ++r.downs_to_page;
    }
    if (window.pages()->currentIndex() != VPN_PAGE) return std::nullopt;
    const auto add = tabs_to(window.nav_list(), "vpnAddProfileBtn");
    const auto connect = tabs_to(window.nav_list(), "vpnConnectBtn");
    AddProfileDialog dialog;
    dialog.show();
    dialog.activateWindow();
    if (!add || !connect || !QTest::qWaitForWindowActive(&dialog)) return std::nullopt;
    const auto protocol = tabs_to(dialog.name_edit, "vpnProfileProtocol");
    dialog.proto_combo->setCurrentIndex(1);  // the WireGuard form hides the credential rows
    const auto path = tabs_to(dialog.proto_combo, "vpnProfilePath");
    if (!protocol || !path) return std::nullopt;
    r.sidebar_to_add = *add;
    r.sidebar_to_connect = *connect;
    r.name_to_protocol = *protocol;
    r.protocol_to_path = *path;
    return r;
}

// The settings document of the running program, read without a ConfigManager (which would
// tidy the folder the program writes into); null while it cannot be read.
Json settings_of(const fs::path& data) {
    try {
        Fernet fernet(trim(testing::read_file(data / ConfigManager::KEY_FILENAME)));
        return Json::parse(fernet.decrypt(trim(testing::read_file(data / ConfigManager::CONFIG_FILENAME))));
    } catch (const std::exception&) {
        return nullptr;
    }
}

void screenshot(const std::string& display, const fs::path& file) {
    run_process([&] {
        ProcessOptions o;
        o.argv = {"import", "-window", "root", file.string()};
        o.env_set = {{"DISPLAY", display}};
        o.timeout = 30s;
        return o;
    }());
}

bool keys(const std::string& display, const char* key, int times) {
    for (int i = 0; i < times; ++i) {
        if (!xdotool(display, {"key", key}).ok()) return false;
    }
    return true;
}

// Opens the VPN page from the sidebar (the focus ends in the sidebar).
::testing::AssertionResult open_vpn_page(const std::string& display, const Routes& routes, const fs::path& log,
                                         int times_shown) {
    if (!xdotool(display, {"mousemove", "--sync", "100", "140", "click", "1"}).ok() ||
        !keys(display, "Down", routes.downs_to_page)) {
        return ::testing::AssertionFailure() << "xdotool failed";
    }
    const bool shown = testing::eventually([&] {
        const std::string text = testing::read_file(log);
        int n = 0;
        for (auto at = text.find("Page shown: 5"); at != std::string::npos; at = text.find("Page shown: 5", at + 1)) ++n;
        return n >= times_shown;
    }, 90s);
    return shown ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "the VPN page was not shown";
}

// Add profile from the sidebar: name, protocol WireGuard, the file's path, OK.
::testing::AssertionResult add_wireguard_profile(const std::string& display, const Routes& routes,
                                                 const std::string& name, const fs::path& conf) {
    const bool ok =
        keys(display, "Tab", routes.sidebar_to_add) && xdotool(display, {"key", "space"}).ok() &&
        // Without a window manager a new window does not take the keyboard by itself.
        xdotool(display, {"search", "--sync", "--onlyvisible", "--name", "Add VPN profile", "windowfocus", "--sync", "%1"})
            .ok() &&
        xdotool(display, {"type", "--delay", "5", name}).ok() && keys(display, "Tab", routes.name_to_protocol) &&
        xdotool(display, {"key", "Down"}).ok() && keys(display, "Tab", routes.protocol_to_path) &&
        xdotool(display, {"type", "--delay", "5", conf.string()}).ok() && xdotool(display, {"key", "Return"}).ok();
    return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "xdotool failed";
}

void close_program(const std::string& display, Process& app) {
    const ProcessResult closed = run_process([&] {
        ProcessOptions o;
        o.argv = {testing::helper_program("x_window"), "close", TITLE};
        o.env_set = {{"DISPLAY", display}};
        o.timeout = 30s;
        return o;
    }());
    ASSERT_TRUE(closed.ok()) << closed.describe();
    const auto result = app.wait_for(60s);
    ASSERT_TRUE(result.has_value()) << "the program did not end";
    EXPECT_EQ(result->status_code(), 0) << result->tail(30);
}

TEST(VpnProgramOnX11, UserAddsAWireGuardProfileThroughTheDialog) {
    for (const char* tool : {"Xvfb", "xdotool", "import"}) {
        if (find_executable(tool).empty()) GTEST_SKIP() << tool << " is missing (scripts/setup.sh installs it)";
    }
    const fs::path program = testing::build_dir() / "corvan";
    ASSERT_TRUE(fs::exists(program)) << "build the program first: " << program;
    const std::optional<Routes> routes = count_routes();
    ASSERT_TRUE(routes) << "the keyboard never reaches the VPN page's buttons";

    testing::ScratchDir home("corvan-vpn-x11");
    const fs::path conf = home.write("vpn/office.conf", testing::wireguard_text());
    const fs::path data = home / ".corvan-uploader";
    const fs::path log = data / "logs" / "corvan.log";
    const char* screen = std::getenv("CORVAN_X11_SCREEN");
    testing::VirtualDisplay x(screen && *screen ? screen : "1600x1000x24");
    const auto display = x.name();
    ASSERT_TRUE(display.has_value()) << "Xvfb did not start";
    const fs::path runtime = home / "run";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ProcessOptions opts;
    opts.argv = {program.string()};
    opts.env_set = {{"DISPLAY", *display},
                    {"HOME", home.path().string()},
                    {"XDG_RUNTIME_DIR", runtime.string()},
                    {"QT_QPA_PLATFORM", "xcb"}};
    opts.env_unset = {"WAYLAND_DISPLAY"};
    opts.keep_lines = 200;
    Process app(opts);
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(log_shows(log, "GUI launched")) << app.last_output(40);
    ASSERT_TRUE(xdotool(*display, {"search", "--sync", "--name", TITLE}).ok());

    ASSERT_TRUE(open_vpn_page(*display, *routes, log, 1)) << app.last_output(40);
    ASSERT_TRUE(add_wireguard_profile(*display, *routes, "Office", conf));
    Json saved;
    ASSERT_TRUE(testing::eventually([&] {
        saved = settings_of(data);
        return saved.is_object() && saved.value("vpn_profiles", Json::array()).size() == 1;
    }, 60s)) << app.last_output(40);
    const Json profile = saved["vpn_profiles"][0];
    EXPECT_EQ(profile["name"], "Office");
    EXPECT_EQ(profile["protocol"], "wireguard");
    EXPECT_EQ(profile["config_path"], conf.string());
    EXPECT_EQ(saved["vpn_type"], "wireguard");
    EXPECT_EQ(saved["vpn_config_path"], conf.string());
    EXPECT_EQ(saved["vpn_active_profile_id"], profile["id"]);
    std::this_thread::sleep_for(1000ms);  // picture only, nothing is asserted on it
    screenshot(*display, testing::build_dir() / "vpn_page_x11.png");

    close_program(*display, app);
}

TEST(VpnProgramOnX11, UserConnectsSeesTheAddressAndTheKillSwitchStopsTheUpload) {
    if (auto why = testing::VpnLab::missing(); !why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {"Xvfb", "xdotool", "import", "7zz"}) {
        if (find_executable(tool).empty()) GTEST_SKIP() << tool << " is missing (scripts/setup.sh installs it)";
    }
    const fs::path program = testing::build_dir() / "corvan";
    ASSERT_TRUE(fs::exists(program)) << "build the program first: " << program;
    const std::optional<Routes> routes = count_routes();
    ASSERT_TRUE(routes) << "the keyboard never reaches the VPN page's buttons";
    // The X server first: the program reaches it through its socket file, from any namespace.
    testing::VirtualDisplay x;
    const auto display = x.name();
    ASSERT_TRUE(display.has_value()) << "Xvfb did not start";

    testing::ScratchDir home("corvan-vpn-x11-lab");
    testing::VpnLab lab(home);  // this thread, and the program started from it, in the lab's namespace
    auto nntp = lab.start_nntp();
    // A slow server: the upload is still posting when the tunnel dies.
    nntp->set_handler([](int, const std::string& line) -> std::optional<test::FakeNntpAction> {
        if (line == "<article>") std::this_thread::sleep_for(100ms);
        return std::nullopt;
    });
    testing::HttpStandin address_service;  // on the lab's loopback
    address_service.set_handler([](const testing::StandinRequest& r) {
        if (r.path() == "/json/") return testing::StandinReply(200, R"({"query":"10.77.0.2","country":"Labland"})");
        return testing::StandinReply(200, "10.77.0.2");
    });
    const fs::path watched = home / "watched";
    home.write("watched/holiday.bin", std::string(3'000'000, 'h'));
    const fs::path data = home / ".corvan-uploader";
    {
        ConfigManager cfg(data);
        cfg.update(Json{{"providers", Json::array({Json{{"name", "tunnel"},
                                                        {"host", testing::VpnLab::PEER_TUNNEL_ADDRESS},
                                                        {"port", nntp->port()},
                                                        {"ssl", false},
                                                        {"connections", 2},
                                                        {"usage", "upload"},
                                                        {"enabled", true}}})},
                        {"newsgroups", Json::array({"alt.binaries.corvan.vpnpage"})},
                        {"io_protection_enabled", false},
                        {"ram_mode_enabled", false},
                        {"disk_guard_enabled", false},
                        {"article_size", 50000},
                        {"nzb_output_dir", (home / "nzb").string()},
                        {"watch_folders", Json::array({watched.string()})},
                        {"vpn_ip_geo_url", address_service.url()},
                        {"vpn_ip_echo_url", address_service.url("/echo")}});
    }
    const fs::path log = data / "logs" / "corvan.log";
    const fs::path runtime = home / "run";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ProcessOptions opts;
    opts.argv = {program.string()};
    opts.env_set = {{"DISPLAY", *display},
                    {"HOME", home.path().string()},
                    {"XDG_RUNTIME_DIR", runtime.string()},
                    {"QT_QPA_PLATFORM", "xcb"}};
    opts.env_unset = {"WAYLAND_DISPLAY"};
    opts.keep_lines = 200;
    Process app(opts);
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(log_shows(log, "GUI launched")) << app.last_output(40);
    ASSERT_TRUE(xdotool(*display, {"search", "--sync", "--name", TITLE}).ok());

    // The user adds the lab's WireGuard configuration as a profile and connects from the page.
    ASSERT_TRUE(open_vpn_page(*display, *routes, log, 1)) << app.last_output(40);
    ASSERT_TRUE(add_wireguard_profile(*display, *routes, "Lab", lab.client_config()));
    ASSERT_TRUE(testing::eventually([&] {
        const Json saved = settings_of(data);
        return saved.is_object() && saved.value("vpn_config_path", std::string()) == lab.client_config().string();
    }, 60s)) << app.last_output(40);
    ASSERT_TRUE(open_vpn_page(*display, *routes, log, 2)) << app.last_output(40);
    ASSERT_TRUE(keys(*display, "Tab", routes->sidebar_to_connect));
    ASSERT_TRUE(xdotool(*display, {"key", "space"}).ok());
    ASSERT_TRUE(log_shows(log, "VPN connect initiated: wireguard with " + lab.client_config().filename().string()))
        << app.last_output(40);
    // The up record carries the address the check found; the page shows it (picture).
    ASSERT_TRUE(log_shows(log, "VPN external IP: 10.77.0.2 (Labland)")) << app.last_output(40);
    std::this_thread::sleep_for(1000ms);  // picture only, nothing is asserted on it
    screenshot(*display, testing::build_dir() / "vpn_connected_x11.png");

    // The upload queue page's start button (fixed points of the 1600x1000 window, as the watch test).
    ASSERT_TRUE(log_shows(log, "Watchdog detected: " + (watched / "holiday.bin").string())) << app.last_output(40);
    ASSERT_TRUE(xdotool(*display, {"mousemove", "--sync", "83", "176", "click", "1"}).ok());
    ASSERT_TRUE(log_shows(log, "Page shown: 1"));
    ASSERT_TRUE(xdotool(*display, {"mousemove", "--sync", "327", "567", "click", "1"}).ok());
    ASSERT_TRUE(log_shows(log, "Queue: GLOBAL RESUME")) << app.last_output(40);
    ASSERT_TRUE(testing::eventually([&] { return nntp->articles().size() >= 3; }, 120s)) << app.last_output(40);

    // The tunnel dies: its interface is deleted from outside.
    testing::VpnLab::run({"ip", "link", "del", "dev", IFACE_NAME});
    ASSERT_TRUE(log_shows(log, "VPN KILL-SWITCH: VPN disconnected")) << app.last_output(40);
    ASSERT_TRUE(log_shows(log, "Queue: GLOBAL PAUSE")) << app.last_output(40);
    // Nothing more reaches the server once the kill switch has cut the connections.
    ASSERT_TRUE(log_shows(log, "All uploads cut: every upload connection is closed.")) << app.last_output(40);
    const int accepted = nntp->connections_accepted();
    const int received = nntp->articles_received();
    std::this_thread::sleep_for(1500ms);  // a short look: the queue is paused, nothing may post
    EXPECT_EQ(nntp->connections_accepted(), accepted);
    EXPECT_EQ(nntp->articles_received(), received);
    EXPECT_LT(received, 60);  // the upload did not finish

    close_program(*display, app);
}

}  // namespace
}  // namespace corvan
