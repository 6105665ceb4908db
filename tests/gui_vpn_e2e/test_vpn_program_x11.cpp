// The real program on an X server of its own (Xvfb, xcb): the user opens the VPN page,
// adds a WireGuard profile through the add-profile dialog by keyboard, and the profile
// lands in the encrypted settings with its data copied into the flat VPN keys. A picture
// of the page is left in the build folder (vpn_page_x11.png; the screen size comes from
// CORVAN_X11_SCREEN, default 1600x1000x24).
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

    // The VPN page: the sidebar's first row, then down to the page.
    ASSERT_TRUE(xdotool(*display, {"mousemove", "--sync", "100", "140", "click", "1"}).ok());
    ASSERT_TRUE(keys(*display, "Down", routes->downs_to_page));
    ASSERT_TRUE(log_shows(log, "Page shown: 5")) << app.last_output(40);

    // Add profile: name, protocol WireGuard, the file's path, OK.
    ASSERT_TRUE(keys(*display, "Tab", routes->sidebar_to_add));
    ASSERT_TRUE(xdotool(*display, {"key", "space"}).ok());
    // Without a window manager a new window does not take the keyboard by itself.
    ASSERT_TRUE(xdotool(*display, {"search", "--sync", "--onlyvisible", "--name", "Add VPN profile", "windowfocus",
                                   "--sync", "%1"})
                    .ok());
    ASSERT_TRUE(xdotool(*display, {"type", "--delay", "5", "Office"}).ok());
    ASSERT_TRUE(keys(*display, "Tab", routes->name_to_protocol));
    ASSERT_TRUE(xdotool(*display, {"key", "Down"}).ok());
    ASSERT_TRUE(keys(*display, "Tab", routes->protocol_to_path));
    ASSERT_TRUE(xdotool(*display, {"type", "--delay", "5", conf.string()}).ok());
    ASSERT_TRUE(xdotool(*display, {"key", "Return"}).ok());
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

    const ProcessResult closed = run_process([&] {
        ProcessOptions o;
        o.argv = {testing::helper_program("x_window"), "close", TITLE};
        o.env_set = {{"DISPLAY", *display}};
        o.timeout = 30s;
        return o;
    }());
    ASSERT_TRUE(closed.ok()) << closed.describe();
    const auto result = app.wait_for(60s);
    ASSERT_TRUE(result.has_value()) << "the program did not end";
    EXPECT_EQ(result->status_code(), 0) << result->tail(30);
}

}  // namespace
}  // namespace corvan
