// The real program on an X server of its own (Xvfb, xcb) against INN: the user opens the
// settings page, adds a watch folder through the page's folder chooser, starts the upload
// queue; a folder dropped into the watched folder is posted and an e-mail notification
// arrives at a loopback SMTP server (aiosmtpd).
//
// The window opens at the same place and size on the 1600x1000 screen of VirtualDisplay,
// so the clicks use fixed points: sidebar rows, the settings tab, the page buttons. Every
// wait is on an event the program leaves behind (a log line, a queued task, the delivered
// mail); the bounds only guard a hung program.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/settings/config_manager.h"
#include "notify/smtp_rig.h"
#include "support/eventually.h"
#include "support/inn.h"
#include "support/inn_fetch.h"
#include "support/packing_paths.h"
#include "support/virtual_display.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::xdotool;

constexpr const char* TITLE = "Corvan Uploader";

bool log_shows(const fs::path& log, const std::string& needle, std::chrono::seconds bound = 90s) {
    return testing::eventually([&] { return testing::read_file(log).find(needle) != std::string::npos; }, bound);
}

bool click(const std::string& display, int x, int y) {
    return xdotool(display, {"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}).ok();
}

// Clicks until the log shows `needle`: the first click after the folder chooser closed
// may only end the chooser's completer popup, which still holds the pointer.
bool click_until(const std::string& display, int x, int y, const fs::path& log, const std::string& needle) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!click(display, x, y)) return false;
        if (testing::eventually([&] { return testing::read_file(log).find(needle) != std::string::npos; }, 10s)) {
            return true;
        }
    }
    return false;
}

TEST(WatchProgramOnX11, UserAddsAWatchFolderAndADroppedFolderIsPostedAndAnnounced) {
    CORVAN_REQUIRE_INN();
    for (const char* tool : {"Xvfb", "xdotool", "7zz"}) {
        if (find_executable(tool).empty()) GTEST_SKIP() << tool << " is missing (scripts/setup.sh installs it)";
    }
    const fs::path program = testing::build_dir() / "corvan";
    ASSERT_TRUE(fs::exists(program)) << "build the program first: " << program;
    testing::SmtpRig smtp;

    testing::ScratchDir home("corvan-watch-x11");
    const fs::path watched = home / "watched";
    fs::create_directories(watched);
    const fs::path data = home / ".corvan-uploader";
    {
        ConfigManager cfg(data);
        cfg.update(Json{{"providers", Json::array({Json{{"name", "inn"},
                                                        {"host", test::INN_HOST},
                                                        {"port", test::INN_PLAIN_PORT},
                                                        {"ssl", false},
                                                        {"connections", 2},
                                                        {"usage", "upload"},
                                                        {"enabled", true}}})},
                        {"newsgroups", Json::array({test::INN_GROUP})},
                        {"io_protection_enabled", false},
                        {"article_size", 100000},
                        {"nzb_output_dir", (home / "nzb").string()},
                        {"webhooks", Json::array({Json{{"id", "x11mail1"},
                                                       {"name", "mail"},
                                                       {"provider", "E-Mail"},
                                                       {"enabled", true},
                                                       {"events", Json::array({"upload_done"})},
                                                       {"data_fields", Json::array({"filename", "status"})},
                                                       {"smtp_host", "127.0.0.1"},
                                                       {"smtp_port", smtp.plain_port},
                                                       {"smtp_tls", false},
                                                       {"email_to", "user@example.test"}}})}});
    }
    const fs::path log = data / "logs" / "corvan.log";

    testing::VirtualDisplay x;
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

    // Settings page, watch-folder tab, add button; the chooser takes the typed path.
    ASSERT_TRUE(click(*display, 63, 497));
    ASSERT_TRUE(log_shows(log, "Page shown: 7"));
    ASSERT_TRUE(click(*display, 620, 136));
    ASSERT_TRUE(click(*display, 325, 832));
    ASSERT_TRUE(testing::enter_in_dialog(*display, "Choose a folder to watch", watched.string(), [&] {
        return log_shows(log, "Watchdog: Monitoring 1 folder(s).", 30s);
    })) << app.last_output(40);

    // Upload queue page: start the queue.
    ASSERT_TRUE(click_until(*display, 83, 176, log, "Page shown: 1"));
    ASSERT_TRUE(click(*display, 327, 567));
    ASSERT_TRUE(log_shows(log, "Queue: GLOBAL RESUME"));

    // A folder dropped in (made elsewhere, moved in whole).
    home.write("staging/Dropped Release/data.bin", test::random_bytes(250000, 5));
    fs::rename(home / "staging" / "Dropped Release", watched / "Dropped Release");
    ASSERT_TRUE(log_shows(log, "Watchdog detected: " + (watched / "Dropped Release").string()));

    // The upload completes and the notification arrives at the SMTP server.
    ASSERT_TRUE(testing::eventually([&] { return !smtp.mail(1).is_null(); }, 240s)) << app.last_output(60);
    const Json mail = smtp.mail(1);
    EXPECT_EQ(mail["subject"], "Corvan: Upload abgeschlossen");
    EXPECT_EQ(mail["rcpt_tos"], Json::array({"user@example.test"}));
    bool named = false;
    for (const auto& p : mail["parts"]) {
        if (p["type"] == "text/plain") named = p["text"].get<std::string>().find("Datei: Dropped Release") != std::string::npos;
    }
    EXPECT_TRUE(named) << mail.dump();

    run_process([&] {
        ProcessOptions o;
        o.argv = {"import", "-window", "root", (testing::build_dir() / "watch_program_x11.png").string()};
        o.env_set = {{"DISPLAY", *display}};
        o.timeout = 30s;
        return o;
    }());
    const ProcessResult closed = run_process([&] {
        ProcessOptions o;
        o.argv = {testing::helper_program("x_window"), "close", TITLE};
        o.env_set = {{"DISPLAY", *display}};
        o.timeout = 30s;
        return o;
    }());
    EXPECT_TRUE(closed.ok()) << closed.describe();
    const auto result = app.wait_for(60s);
    ASSERT_TRUE(result.has_value()) << "the program did not end";
    EXPECT_EQ(result->status_code(), 0) << result->tail(30);
}

}  // namespace
}  // namespace corvan
