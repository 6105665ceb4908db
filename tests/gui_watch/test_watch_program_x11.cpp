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

#include "core/settings/config_manager.h"
#include "notify/smtp_rig.h"
#include "support/eventually.h"
#include "support/inn.h"
#include "support/inn_fetch.h"
#include "support/packing_paths.h"
#include "support/program_on_x11.h"
#include "support/virtual_display.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WatchProgramOnX11, UserAddsAWatchFolderAndADroppedFolderIsPostedAndAnnounced) {
    CORVAN_REQUIRE_INN();
    if (auto why = testing::program_test_missing({"7zz"}); !why.empty()) GTEST_SKIP() << why;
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
    testing::VirtualDisplay x;
    testing::ProgramOnX11 app(home, x.name().value_or(""));
    ASSERT_TRUE(app.start()) << app.output();

    // Settings page, watch-folder tab, add button; the chooser takes the typed path.
    ASSERT_TRUE(app.click(63, 497));
    ASSERT_TRUE(app.log_shows("Page shown: 7"));
    ASSERT_TRUE(app.click(620, 136));
    ASSERT_TRUE(app.click(325, 832));
    ASSERT_TRUE(testing::enter_in_dialog(app.display(), "Choose a folder to watch", watched.string(), [&] {
        return app.log_shows("Watchdog: Monitoring 1 folder(s).", 1, 30s);
    })) << app.output();

    // Upload queue page: start the queue.
    ASSERT_TRUE(app.click_until(83, 176, "Page shown: 1"));
    ASSERT_TRUE(app.click(327, 567));
    ASSERT_TRUE(app.log_shows("Queue: GLOBAL RESUME"));

    // A folder dropped in (made elsewhere, moved in whole).
    home.write("staging/Dropped Release/data.bin", test::random_bytes(250000, 5));
    fs::rename(home / "staging" / "Dropped Release", watched / "Dropped Release");
    ASSERT_TRUE(app.log_shows("Watchdog detected: " + (watched / "Dropped Release").string()));

    // The upload completes and the notification arrives at the SMTP server.
    ASSERT_TRUE(testing::eventually([&] { return !smtp.mail(1).is_null(); }, 240s)) << app.output();
    const Json mail = smtp.mail(1);
    EXPECT_EQ(mail["subject"], "Corvan: Upload finished");  // the program runs in English
    EXPECT_EQ(mail["rcpt_tos"], Json::array({"user@example.test"}));
    bool named = false;
    for (const auto& p : mail["parts"]) {
        if (p["type"] == "text/plain") named = p["text"].get<std::string>().find("File: Dropped Release") != std::string::npos;
    }
    EXPECT_TRUE(named) << mail.dump();

    // The upload run's own end, its last log line, comes before the close.
    ASSERT_TRUE(app.log_shows(" completed: Dropped Release \u2192 ")) << app.output();
    app.screenshot("watch_program_x11.png");
    ASSERT_TRUE(app.close()) << app.output();
}

// A watch folder that is missing when the program starts (an unplugged disk): the program
// says so, the watch page lists it as not watched, and once the folder is made it is
// watched and what is moved in is queued. Looked at on both screen sizes.
TEST(WatchProgramOnX11, AFolderMissingAtTheStartIsWatchedOnceItIsMade) {
    for (const char* screen : {"1600x1000x24", "1366x768x24"}) {
        SCOPED_TRACE(screen);
        testing::ScratchDir home("corvan-watch-missing-x11");
        const fs::path watched = home / "usb" / "incoming";
        const fs::path data = home / ".corvan-uploader";
        {
            ConfigManager cfg(data);
            cfg.update(Json{{"watch_folders", Json::array({watched.string()})}, {"io_protection_enabled", false}});
        }
        testing::VirtualDisplay x(screen);
        testing::ProgramOnX11 app(home, x.name().value_or(""));
        ASSERT_TRUE(app.start()) << app.output();
        ASSERT_TRUE(app.log_shows("folder is missing: " + watched.string())) << app.output();

        // Settings page, watch-folder tab: the folder is listed as not watched.
        ASSERT_TRUE(app.click_until(63, 497, "Page shown: 7"));
        ASSERT_TRUE(app.click(620, 136));
        app.screenshot(std::string("watch_missing_") + (screen[1] == '6' ? "1600" : "1366") + ".png");

        fs::create_directories(watched);
        ASSERT_TRUE(app.log_shows("folder is back and watched again: " + watched.string())) << app.output();
        home.write("staging/Late Release/data.bin", test::random_bytes(5000, 7));
        fs::rename(home / "staging" / "Late Release", watched / "Late Release");
        ASSERT_TRUE(app.log_shows("Watchdog detected: " + (watched / "Late Release").string())) << app.output();
        ASSERT_TRUE(app.close()) << app.output();
    }
}

}  // namespace
}  // namespace corvan
