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
// Every wait is on an event the program leaves behind (a log line, the settings file, a
// reply the fake server holds); the bounds only guard a hung program.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QStackedWidget>
#include <QTest>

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
#include "support/http_server.h"
#include "support/vpn_namespaces.h"
#include "support/eventually.h"
#include "support/program_on_x11.h"
#include "support/reply_gate.h"
#include "support/virtual_display.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int VPN_PAGE = 5;

// Tab presses (forwards) from `from` until the widget named `name` has the focus.
std::optional<int> tabs_to(QWidget* from, const char* name) {
    from->setFocus(Qt::OtherFocusReason);
    return testing::presses_to(name);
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

// Opens the VPN page from the sidebar, its `times_shown`-th showing (the focus ends in the sidebar).
::testing::AssertionResult open_vpn_page(testing::ProgramOnX11& app, const Routes& routes, std::size_t times_shown) {
    if (!app.click_sidebar() || !app.key("Down", routes.downs_to_page)) {
        return ::testing::AssertionFailure() << "xdotool failed";
    }
    if (!app.log_shows("Page shown: " + std::to_string(VPN_PAGE), times_shown)) {
        return ::testing::AssertionFailure() << "the VPN page was not shown\n" << app.output();
    }
    return ::testing::AssertionSuccess();
}

// Add profile from the sidebar: name, protocol WireGuard, the file's path, OK.
::testing::AssertionResult add_wireguard_profile(const testing::ProgramOnX11& app, const Routes& routes,
                                                 const std::string& name, const fs::path& conf) {
    const bool ok = app.key("Tab", routes.sidebar_to_add) && app.key("space") && app.focus("Add VPN profile") &&
                    app.type(name) && app.key("Tab", routes.name_to_protocol) && app.key("Down") &&
                    app.key("Tab", routes.protocol_to_path) && app.type(conf.string()) && app.key("Return");
    return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "xdotool failed";
}

TEST(VpnProgramOnX11, UserAddsAWireGuardProfileThroughTheDialog) {
    if (auto why = testing::program_test_missing({"import"}); !why.empty()) GTEST_SKIP() << why;
    const std::optional<Routes> routes = count_routes();
    ASSERT_TRUE(routes) << "the keyboard never reaches the VPN page's buttons";

    testing::ScratchDir home("corvan-vpn-x11");
    const fs::path conf = home.write("vpn/office.conf", testing::wireguard_text());
    const char* screen = std::getenv("CORVAN_X11_SCREEN");
    testing::VirtualDisplay x(screen && *screen ? screen : "1600x1000x24");
    testing::ProgramOnX11 app(home, x.name().value_or(""));
    ASSERT_TRUE(app.start()) << app.output();

    ASSERT_TRUE(open_vpn_page(app, *routes, 1));
    ASSERT_TRUE(add_wireguard_profile(app, *routes, "Office", conf));
    Json saved;
    ASSERT_TRUE(testing::eventually([&] {
        saved = settings_of(app.data());
        return saved.is_object() && saved.value("vpn_profiles", Json::array()).size() == 1;
    }, 60s)) << app.output();
    const Json profile = saved["vpn_profiles"][0];
    EXPECT_EQ(profile["name"], "Office");
    EXPECT_EQ(profile["protocol"], "wireguard");
    EXPECT_EQ(profile["config_path"], conf.string());
    EXPECT_EQ(saved["vpn_type"], "wireguard");
    EXPECT_EQ(saved["vpn_config_path"], conf.string());
    EXPECT_EQ(saved["vpn_active_profile_id"], profile["id"]);
    // The page as the saved profile left it (the settings file is written after the page
    // took the profile). A picture only: nothing is compared with it.
    app.screenshot("vpn_page_x11.png");

    ASSERT_TRUE(app.close()) << app.output();
}

TEST(VpnProgramOnX11, UserConnectsSeesTheAddressAndTheKillSwitchStopsTheUpload) {
    if (auto why = testing::VpnLab::missing(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = testing::program_test_missing({"import", "7zz"}); !why.empty()) GTEST_SKIP() << why;
    const std::optional<Routes> routes = count_routes();
    ASSERT_TRUE(routes) << "the keyboard never reaches the VPN page's buttons";
    // The X server first: the program reaches it through its socket file, from any namespace.
    testing::VirtualDisplay x;

    testing::ScratchDir home("corvan-vpn-x11-lab");
    testing::VpnLab lab(home);  // this thread, and the program started from it, in the lab's namespace
    auto nntp = lab.start_nntp();
    // The server holds every article's reply until the gate opens: the upload is provably
    // still posting when the tunnel dies (its first article arrived and waits for its 240).
    // The opener is declared after the server, so it opens the gate before the server stops.
    auto gate = std::make_shared<test::ReplyGate>();
    nntp->set_handler([gate](int, const std::string& line) -> std::optional<test::FakeNntpAction> {
        if (line == "<article>") gate->wait();
        return std::nullopt;
    });
    test::GateOpener opener(gate);
    testing::HttpServer address_service;  // on the lab's loopback
    address_service.set_handler([](const testing::HttpRequest& r) {
        if (r.path() == "/json/") return testing::Route(200, R"({"query":"10.77.0.2","country":"Labland"})");
        return testing::Route(200, "10.77.0.2");
    });
    const fs::path watched = home / "watched";
    home.write("watched/holiday.bin", std::string(3'000'000, 'h'));
    testing::ProgramOnX11 app(home, x.name().value_or(""));
    {
        ConfigManager cfg(app.data());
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
    ASSERT_TRUE(app.start()) << app.output();

    // The user adds the lab's WireGuard configuration as a profile and connects from the page.
    ASSERT_TRUE(open_vpn_page(app, *routes, 1));
    ASSERT_TRUE(add_wireguard_profile(app, *routes, "Lab", lab.client_config()));
    ASSERT_TRUE(testing::eventually([&] {
        const Json saved = settings_of(app.data());
        return saved.is_object() && saved.value("vpn_config_path", std::string()) == lab.client_config().string();
    }, 60s)) << app.output();
    ASSERT_TRUE(open_vpn_page(app, *routes, 2));
    ASSERT_TRUE(app.key("Tab", routes->sidebar_to_connect));
    ASSERT_TRUE(app.key("space"));
    ASSERT_TRUE(app.log_shows("VPN connect initiated: wireguard with " + lab.client_config().filename().string()))
        << app.output();
    // The up record carries the address the check found; the page shows it. A picture only,
    // taken once the program logged the address: nothing is compared with it.
    ASSERT_TRUE(app.log_shows("VPN external IP: 10.77.0.2 (Labland)")) << app.output();
    app.screenshot("vpn_connected_x11.png");

    // The upload queue page's start button (fixed points of the 1600x1000 window, as the watch test).
    ASSERT_TRUE(app.log_shows("Watchdog detected: " + (watched / "holiday.bin").string())) << app.output();
    ASSERT_TRUE(app.click(83, 176));
    ASSERT_TRUE(app.log_shows("Page shown: 1"));
    ASSERT_TRUE(app.click(327, 567));
    ASSERT_TRUE(app.log_shows("Queue: GLOBAL RESUME")) << app.output();
    // The upload is under way: an article arrived and the server holds it unanswered.
    ASSERT_TRUE(gate->wait_until_holding(1)) << app.output();

    // The tunnel dies: the program's interface is deleted from outside.
    testing::VpnLab::run({"ip", "link", "del", "dev", IFACE_NAME});
    ASSERT_TRUE(app.log_shows("VPN KILL-SWITCH: VPN disconnected")) << app.output();
    ASSERT_TRUE(app.log_shows("Queue: GLOBAL PAUSE")) << app.output();
    ASSERT_TRUE(app.log_shows("All uploads cut: every upload connection is closed.")) << app.output();
    // The run was parked by the cut: its upload returned, every posting connection ended.
    // The parked upload is one a quit drops (the queue is not kept), so the close asks
    // about it and waits for the answer.
    ASSERT_TRUE(app.log_shows("parked; it runs again once resumed.")) << app.output();
    const int accepted = nntp->connections_accepted();
    const int received = nntp->articles_received();
    // The held replies go out now; nothing of the program may answer them or post again,
    // up to its end (which joins every thread that could).
    opener.open();
    ASSERT_TRUE(app.ask_to_close()) << app.output();
    ASSERT_TRUE(app.focus("Uploads waiting")) << "no question before the quit\n" << app.output();
    ASSERT_TRUE(app.key("y"));
    ASSERT_TRUE(app.ended()) << app.output();
    EXPECT_TRUE(app.log_shows("Quit: 1 upload(s) dropped from the upload queue:")) << app.output();
    EXPECT_EQ(nntp->connections_accepted(), accepted);
    EXPECT_EQ(nntp->articles_received(), received);
    EXPECT_TRUE(nntp->articles().size() < 60u) << "the upload did not finish";
}

}  // namespace
}  // namespace corvan
