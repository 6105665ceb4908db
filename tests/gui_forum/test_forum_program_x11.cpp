// The real program on an X server of its own (Xvfb, xcb) against INN and the stand-in
// board: on the auto-post page the user adds a template and a forum profile with the
// mouse and keyboard, tests the login, then adds a file on the upload page and starts the
// queue; the finished upload posts exactly one thread to the board.
//
// Where to click is measured on the same main window built offscreen in this test
// program at the program's window size (the program's frameless window sits at the
// screen's top-left corner), so a changed layout moves both alike. Every wait is on a log
// line the program writes or on the board's record; the bounds only guard a hung program.

#include <gtest/gtest.h>

#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>


#include "app/forum/forum_store.h"
#include "gui/main_window.h"
#include "gui/tabs/autopost/auto_post_tab.h"
#include "gui/tabs/queue/queue_tab.h"
#include "gui_pages/page_fixture.h"
#include "support/eventually.h"
#include "support/forum_board.h"
#include "support/inn.h"
#include "support/inn_fetch.h"
#include "support/program_on_x11.h"
#include "support/virtual_display.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* CHOOSER_TITLE = "Select files to upload";

struct Spots {
    QPoint templates_tab, poster_tab, template_add, template_editor, template_save, profile_add;
    QPoint upload_add, upload_toggle;
};

QPoint centre(QWidget* w, QWidget* window) { return w->mapTo(window, w->rect().center()); }

// The click targets, measured on the window built offscreen at the program's size.
Spots measure() {
    testing::ScratchDir home("corvan-forum-x11-measure");
    testing::PageRig rig;
    MainWindow window(testing::build_dir(), rig.dir / "data", nullptr, rig.config, &rig.db, &rig.tr);
    window.set_controller(rig.controller.get());
    window.resize(1400, 900);
    window.show();
    Spots s;
    window.nav_list()->setCurrentRow(*window.row_of_page(AUTOPOST));
    AutoPostTab* page = window.auto_post_tab();
    QCoreApplication::processEvents();
    QTabBar* bar = page->tabs()->tabBar();
    s.templates_tab = bar->mapTo(&window, bar->tabRect(1).center());
    s.poster_tab = bar->mapTo(&window, bar->tabRect(0).center());
    s.profile_add = centre(page->poster_tab()->findChild<QPushButton*>("addProfileButton"), &window);
    page->tabs()->setCurrentIndex(1);
    QCoreApplication::processEvents();
    s.template_add = centre(page->template_tab()->_add_btn, &window);
    s.template_editor = centre(page->template_tab()->_editor, &window);
    s.template_save = centre(page->template_tab()->_save_btn, &window);
    window.nav_list()->setCurrentRow(*window.row_of_page(UPLOAD));
    QCoreApplication::processEvents();
    s.upload_add = centre(window.queue_tab()->add_button(), &window);
    s.upload_toggle = centre(window.queue_tab()->toggle_button(), &window);
    return s;
}

TEST(ForumProgramOnX11, UserAddsTemplateAndProfileTestsTheLoginAndAnUploadPostsItsThread) {
    CORVAN_REQUIRE_INN();
    if (auto why = testing::program_test_missing({"7zz", "par2"}); !why.empty()) GTEST_SKIP() << why;
    const Spots at = measure();
    testing::ForumBoard board;

    testing::ScratchDir home("corvan-forum-x11");
    const fs::path data = home / ".corvan-uploader";
    const fs::path file = home.write("src/Urlaub am Meer.bin", test::random_bytes(200000, 5));
    test::age_tree(file);
    {
        ConfigManager cfg(data);
        cfg.update(Json{{"newsgroups", Json::array({test::INN_GROUP})},
                        {"article_size", 200000},
                        {"nzb_output_dir", (home / "nzb").string()},
                        {"providers", Json::array({Json{{"name", "INN"},
                                                        {"host", test::INN_HOST},
                                                        {"port", test::INN_PLAIN_PORT},
                                                        {"ssl", false},
                                                        {"connections", 2},
                                                        {"usage", "upload"},
                                                        {"enabled", true}}})}});
    }
    testing::VirtualDisplay x;
    testing::ProgramOnX11 app(home, x.name().value_or(""));
    ASSERT_TRUE(app.start()) << app.output();
    auto log_shows = [&](const std::string& needle, std::size_t times = 1) { return app.log_shows(needle, times, 120s); };
    auto click = [&](QPoint p) { ASSERT_TRUE(app.click(p.x(), p.y())); };
    auto keys = [&](std::vector<std::string> k) { ASSERT_TRUE(app.keys(std::move(k))); };
    auto type = [&](const std::string& text) { ASSERT_TRUE(app.type(text, 20)); };

    // Sidebar to the auto-post page (the order of the window test).
    click(QPoint(testing::SIDEBAR_X, testing::SIDEBAR_Y));
    for (int page : {1, 2, 3, 4, 5, 6, 8}) {
        keys({"Down"});
        ASSERT_TRUE(log_shows("Page shown: " + std::to_string(page))) << "page " << page;
    }

    // A template of the user's own.
    click(at.templates_tab);
    click(at.template_add);
    ASSERT_TRUE(log_shows("Template 'Template 2' created."));
    click(at.template_editor);
    keys({"ctrl+a", "Delete"});
    type("Neu: {title} ({filesize}) nzblnk:?t={title}&h={header}&p={password}");
    click(at.template_save);
    ASSERT_TRUE(log_shows("Template 'Template 2' saved."));

    // A profile: the dialog opens with the name field focused; Tab walks its fields in order.
    click(at.poster_tab);
    click(at.profile_add);
    ASSERT_TRUE(testing::window_geometry(app.display(), "New forum profile")) << "the profile dialog did not open";
    type("X11 Board");
    keys({"Tab", "Tab"});
    type(board.forum_url("21"));
    keys({"Tab"});
    type("anna");
    keys({"Tab"});
    type("geheim");
    keys({"Tab", "Down", "Down"});  // template: the user's own (after the default entry and "vBulletin 3")
    keys({"Tab", "Tab", "Tab", "Tab"});  // subject, mode (auto), gap, to the test button
    keys({"space"});
    ASSERT_TRUE(log_shows("vBulletin login OK: " + board.base_url()));
    // Without a window manager the keyboard is handed to each window by name.
    auto focus = [&](const std::string& title) { ASSERT_TRUE(app.focus(title)) << title; };
    focus("Login works");
    keys({"Return"});
    focus("New forum profile");
    keys({"Tab", "Tab", "space"});  // from the test button: cancel, save
    ASSERT_TRUE(log_shows("Forum profile 'X11 Board' (vBulletin) added."));

    // The upload: add the file through the upload page's chooser and start the queue.
    focus("Corvan Uploader");
    click(QPoint(testing::SIDEBAR_X, testing::SIDEBAR_Y));
    ASSERT_TRUE(log_shows("Page shown: 0", 2));
    keys({"Down"});
    ASSERT_TRUE(log_shows("Page shown: 1", 2));
    click(at.upload_add);
    keys({"Down", "Return"});
    // The chooser (Qt's own dialog on a bare X server) has its file name field focused.
    focus(CHOOSER_TITLE);
    type(file.string());
    keys({"Return"});
    bool added = log_shows("added: Urlaub am Meer.bin");
    if (!added) {
        // A name that lost a character in a slowed window leaves the chooser open behind Qt's
        // "not found" box: the box is closed and the name typed again until the page adds it.
        keys({"Return"});
        added = testing::enter_in_dialog(app.display(), CHOOSER_TITLE, file.string(),
                                         [&] { return log_shows("added: Urlaub am Meer.bin"); });
    }
    ASSERT_TRUE(added) << "the chooser did not add the file";
    focus("Corvan Uploader");
    // The first click after the chooser closed may only end its completer popup, which still
    // holds the pointer: the start button is clicked until the queue reports the start.
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        click(at.upload_toggle);
        started = app.log_shows("Queue: GLOBAL RESUME", 1, 30s);
    }
    ASSERT_TRUE(started) << "the upload queue did not start";
    ASSERT_TRUE(log_shows("Auto-Post 'X11 Board': ✅ Thread posted")) << app.output();

    const auto threads = board.threads();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0].forum, "21");
    EXPECT_EQ(threads[0].subject, "Urlaub am Meer.bin");
    EXPECT_EQ(threads[0].message.rfind("Neu: Urlaub am Meer.bin (", 0), 0u) << threads[0].message;
    EXPECT_NE(threads[0].message.find("nzblnk:?t=Urlaub%20am%20Meer.bin&h="), std::string::npos);

    click(QPoint(1376, 18));
    EXPECT_TRUE(app.ended(60s));
}

}  // namespace
}  // namespace corvan
