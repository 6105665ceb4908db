// The real program on an X server of its own (Xvfb, xcb) against the loopback sshd: the
// user opens the remote-input page from the sidebar, connects with the stored SFTP
// settings, opens a folder with a double-click, selects all its files and downloads them.
//
// Where to click is read from the same window built offscreen in this test program at the
// size of the real one (sidebar row, connect button, first table row, download button), so
// a changed layout moves both alike. Every wait is on an event the program leaves behind
// (its log lines, the delivered files); the bounds only guard a hung program.

#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QListWidget>
#include <QPushButton>
#include <QTableView>
#include <QTableWidget>

#include <chrono>

#include "app/settings_keys_app.h"
#include "gui/app_look.h"
#include "gui/main_window.h"
#include "gui/tabs/remote/ftp_remote_browser.h"
#include "gui_pages/page_fixture.h"
#include "support/eventually.h"
#include "support/ftp_servers.h"
#include "support/program_on_x11.h"
#include "support/virtual_display.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void store_ftp_settings(ConfigManager& cfg, const testing::FtpTestUser& u, const std::string& path,
                        const fs::path& local) {
    settings::set(cfg, settings::REMOTE_FTP_HOST, std::string("127.0.0.1"));
    settings::set(cfg, settings::REMOTE_FTP_PORT, testing::SFTP_TEST_PORT);
    settings::set(cfg, settings::REMOTE_FTP_USER, u.user);
    settings::set(cfg, settings::REMOTE_FTP_PASS, u.password);
    settings::set(cfg, settings::REMOTE_FTP_SFTP, true);
    settings::set(cfg, settings::REMOTE_FTP_PATH, path);
    settings::set(cfg, settings::REMOTE_FTP_LOCAL_DIR, local.string());
}

struct Spots {
    QPoint nav_row, subpage, connect, first_row, download;
    bool has_subpage = false;
};

QPoint centre_in(const QWidget* w, const QWidget* window) { return w->mapTo(window, w->rect().center()); }

// Where the widgets sit in a window of `size`, read from the window built offscreen.
std::optional<Spots> spots_for(QSize size, const testing::FtpTestUser& u, const std::string& path, const fs::path& local) {
    // The program's own fonts and style sheet, so every widget has the size it has there.
    install_application_look(*qApp, testing::build_dir());
    testing::PageRig rig;
    store_ftp_settings(rig.config, u, path, local);
    MainWindow window(testing::build_dir(), rig.dir / "data", nullptr, rig.config, &rig.db, &rig.tr);
    window.set_controller(rig.controller.get());
    window.resize(size);
    window.show();
    QListWidget* nav = window.nav_list();
    QListWidgetItem* remote_item = nullptr;
    for (int i = 0; i < nav->count(); ++i)
        if (nav->item(i)->text().contains("Remote")) remote_item = nav->item(i);
    if (!remote_item) return std::nullopt;
    Spots s;
    s.nav_row = nav->viewport()->mapTo(&window, nav->visualItemRect(remote_item).center());
    nav->setCurrentItem(remote_item);
    QApplication::processEvents();
    if (auto* sub = window.findChild<QWidget*>("remote_subpage_ftp")) {
        s.has_subpage = true;
        s.subpage = centre_in(sub, &window);
        QMetaObject::invokeMethod(sub, "click");
        QApplication::processEvents();
    }
    auto* page = window.findChild<FtpRemoteBrowser*>("remote_ftp_browser");
    if (!page || !page->isVisible()) return std::nullopt;
    s.connect = centre_in(page->_ftp_connect_btn, &window);
    s.download = centre_in(page->_ftp_dl_btn, &window);
    QTableView* t = page->_ftp_file_table;
    s.first_row = t->viewport()->mapTo(
        &window, QPoint(t->columnViewportPosition(1) + 40, t->verticalHeader()->defaultSectionSize() / 2));
    return s;
}

TEST(FtpProgramOnX11, ConnectBrowseAndDownloadAFolderOverSftp) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    if (auto why = testing::program_test_missing(); !why.empty()) GTEST_SKIP() << why;

    testing::RemoteFolder folder(user);
    const std::string a(700000, 'a');
    folder.add_file("release/part1.bin", a);
    folder.add_file("release/part2.bin", "second");
    folder.add_file("release/notes.txt", "notes");
    testing::ScratchDir home("corvan-ftp-x11");
    const fs::path data = home / ".corvan-uploader";
    const fs::path downloads = home / "from-server";
    {
        ConfigManager cfg(data);
        store_ftp_settings(cfg, user, folder.path().string(), downloads);
    }
    ASSERT_TRUE(testing::write_test_known_hosts(data / "known_hosts"));
    testing::VirtualDisplay x;
    testing::ProgramOnX11 app(home, x.name().value_or(""));
    ASSERT_TRUE(app.start()) << app.output();
    const auto window = app.window();
    ASSERT_TRUE(window) << "the window's geometry was not read";
    const QSize size(window->width, window->height);
    const auto spots = spots_for(size, user, folder.path().string(), downloads);
    ASSERT_TRUE(spots) << "the FTP page was not found in the window";

    auto shoot = [&](const char* name) { app.screenshot(name); };
    auto click = [&](QPoint p, int times = 1) { return app.click_in(window->id, p.x(), p.y(), times); };
    ASSERT_TRUE(click(spots->nav_row));
    ASSERT_TRUE(app.log_shows("Page shown: 6"));
    if (spots->has_subpage) {
        ASSERT_TRUE(click(spots->subpage));
    }

    ASSERT_TRUE(click(spots->connect));
    if (!app.log_shows("FTP listing shown: " + folder.path().string() + " (1 entries)")) {
        shoot("ftp_page_x11_failed.png");  // what the user would see
        FAIL() << "no listing after the connect click; picture: ftp_page_x11_failed.png";
    }
    ASSERT_TRUE(click(spots->first_row, 2));
    ASSERT_TRUE(app.log_shows("FTP listing shown: " + folder.path().string() + "/release (3 entries)"))
        << app.output();
    ASSERT_TRUE(click(spots->first_row));
    ASSERT_TRUE(app.key("ctrl+a"));
    ASSERT_TRUE(click(spots->download));
    ASSERT_TRUE(app.log_shows("FTP download finished: 3 ok, 0 failed")) << app.output();
    EXPECT_EQ(testing::read_file(downloads / "part1.bin"), a);
    EXPECT_EQ(testing::read_file(downloads / "part2.bin"), "second");
    EXPECT_EQ(testing::read_file(downloads / "notes.txt"), "notes");

    shoot("ftp_page_x11.png");  // a picture of the page for the lead (not compared)
    ASSERT_TRUE(app.close()) << app.output();
}

// On a screen of 1366 x 768 and one of 1600 x 1000 the user reaches the whole page without
// scrolling: connect, select the listed files and click the download button where the page
// shows it; a picture of each screen is kept for people to look at.
TEST(FtpProgramOnX11, DownloadButtonIsReachedOnSmallAndLargeScreens) {
    CORVAN_REQUIRE_FTP_SERVERS(user);
    if (auto why = testing::program_test_missing(); !why.empty()) GTEST_SKIP() << why;
    for (const std::string screen : {"1366x768", "1600x1000"}) {
        SCOPED_TRACE(screen);
        testing::RemoteFolder folder(user);
        folder.add_file("first.bin", std::string(200000, 'f'));
        folder.add_file("second.txt", "second");
        testing::ScratchDir home("corvan-ftp-x11");
        const fs::path data = home / ".corvan-uploader";
        const fs::path downloads = home / "from-server";
        {
            ConfigManager cfg(data);
            store_ftp_settings(cfg, user, folder.path().string(), downloads);
        }
        ASSERT_TRUE(testing::write_test_known_hosts(data / "known_hosts"));
        testing::VirtualDisplay x(screen + "x24");
        testing::ProgramOnX11 app(home, x.name().value_or(""));
        ASSERT_TRUE(app.start()) << app.output();
        const auto window = app.window();
        ASSERT_TRUE(window) << "the window's geometry was not read";
        const QSize size(window->width, window->height);
        const auto spots = spots_for(size, user, folder.path().string(), downloads);
        ASSERT_TRUE(spots) << "the FTP page was not found in the window";
        EXPECT_LT(spots->download.y(), size.height()) << "the download button is below the window";
        auto click = [&](QPoint p, int times = 1) { return app.click_in(window->id, p.x(), p.y(), times); };
        ASSERT_TRUE(click(spots->nav_row));
        ASSERT_TRUE(app.log_shows("Page shown: 6"));
        if (spots->has_subpage) ASSERT_TRUE(click(spots->subpage));
        ASSERT_TRUE(click(spots->connect));
        ASSERT_TRUE(app.log_shows("FTP listing shown: " + folder.path().string() + " (2 entries)")) << app.output();
        ASSERT_TRUE(click(spots->first_row));
        ASSERT_TRUE(app.key("ctrl+a"));
        ASSERT_TRUE(click(spots->download));
        ASSERT_TRUE(app.log_shows("FTP download finished: 2 ok, 0 failed")) << app.output();
        EXPECT_EQ(testing::read_file(downloads / "second.txt"), "second");
        app.screenshot("ftp_page_" + screen + ".png");  // for the lead to look at (not compared)
        ASSERT_TRUE(app.close()) << app.output();
    }
}

}  // namespace
}  // namespace corvan
