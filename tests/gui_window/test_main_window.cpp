// The main window: page registry, switching behind the admin lock, lock marks and button,
// forwarded requests, status bar wiring, closing with and without a tray, page timers.

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QListWidget>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTextEdit>
#include <QTimer>

#include <map>

#include "app/download/download_queue_file.h"
#include "engine/tasks/queue_manager.h"
#include "gui/tabs/autopost/auto_post_tab.h"
#include "gui/tabs/dashboard/dashboard_tab.h"
#include "gui/tabs/download/download_tab.h"
#include "gui/tabs/remote/rss_feed_page.h"
#include "gui/tabs/settings/settings_container.h"
#include "gui/title_bar.h"
#include "gui/tray_icon.h"
#include "i18n/translator.h"
#include "constants/constants.h"
#include "support/env_override.h"
#include "support/log_capture.h"
#include "window_fixture.h"

using namespace corvan;
using corvan::testing::WindowFixture;

namespace {

const QString MARK = QString::fromUtf8(MainWindow::LOCK_MARK);

int marks_in(const QString& text) { return static_cast<int>(text.count(MARK)); }

}  // namespace

using MainWindowTest = WindowFixture;

TEST_F(MainWindowTest, PageRegistryAndSidebar) {
    MainWindow& w = make_window();
    EXPECT_EQ(w.nav_list()->count(), 15);
    const std::map<int, int> expected{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {6, 5},
                                      {7, 6}, {9, 8}, {11, 9}, {13, 7}, {14, 11}};
    EXPECT_EQ(w.nav_to_page(), expected);
    EXPECT_EQ(w.pages()->count(), 12);
    EXPECT_EQ(w.nav_list()->currentRow(), 0);
    EXPECT_EQ(w.pages()->currentIndex(), 0);
    EXPECT_EQ(w.nav_list()->item(0)->text(), QString::fromUtf8("\U0001F4CA  nav.dashboard"));
    for (int row : {5, 8, 10, 12}) {
        EXPECT_EQ(w.nav_list()->item(row)->flags(), Qt::NoItemFlags) << row;
        EXPECT_EQ(w.nav_list()->item(row)->sizeHint(), QSize(0, 8)) << row;
    }
    // Separators are never made current; position 10 is never shown.
    w.nav_list()->setCurrentRow(5);
    EXPECT_EQ(w.pages()->currentIndex(), 0);
    EXPECT_TRUE(w.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_LE(w.minimumWidth(), 1366);
    EXPECT_LE(w.minimumHeight(), 768 - 40);  // a panel on a 768-pixel screen
    EXPECT_EQ(w.findChild<QWidget*>("sidebar")->width(), 220);
    EXPECT_EQ(w.status_labels().size(), 7);
    EXPECT_EQ(w.status_labels()[0]->text(), "status.queue");
}

TEST_F(MainWindowTest, LockedPageCancelThenUnlockSavesSettingsOnceWhenLeft) {
    lock_pages({1, 7});
    MainWindow& w = make_window();
    QSignalSpy saved(w.settings_container(), &SettingsContainer::saved);
    QSignalSpy loaded(w.settings_container(), &SettingsContainer::watch_folders_loaded);

    w.nav_list()->setCurrentRow(*w.row_of_page(SETTINGS));
    UnlockDialog* dialog = unlock_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(w.nav_list()->currentRow(), 0);  // the page still shown stays highlighted
    EXPECT_EQ(w.pages()->currentIndex(), DASHBOARD);
    dialog->cancel_button()->click();
    EXPECT_EQ(w.open_dialog(), nullptr);
    EXPECT_EQ(w.pages()->currentIndex(), DASHBOARD);
    EXPECT_EQ(saved.count(), 0);

    w.nav_list()->setCurrentRow(*w.row_of_page(SETTINGS));
    dialog = unlock_dialog();
    ASSERT_NE(dialog, nullptr);
    type_and_return(dialog->password_field(), "  s3cret ");
    EXPECT_EQ(w.pages()->currentIndex(), SETTINGS);
    EXPECT_EQ(w.nav_list()->currentRow(), *w.row_of_page(SETTINGS));
    EXPECT_EQ(loaded.count(), 1);
    for (int row = 0; row < w.nav_list()->count(); ++row) EXPECT_EQ(marks_in(w.nav_list()->item(row)->text()), 0);

    // Leaving the settings page saves once, before the next page is shown.
    int shown_while_saving = -1;
    QObject::connect(w.settings_container(), &SettingsContainer::saved,
                     [&] { shown_while_saving = w.pages()->currentIndex(); });
    w.nav_list()->setCurrentRow(*w.row_of_page(UPLOAD));  // locked before, open now: no dialog
    EXPECT_EQ(w.open_dialog(), nullptr);
    EXPECT_EQ(w.pages()->currentIndex(), UPLOAD);
    EXPECT_EQ(saved.count(), 1);
    EXPECT_EQ(shown_while_saving, SETTINGS);
    w.nav_list()->setCurrentRow(*w.row_of_page(STATS));
    EXPECT_EQ(saved.count(), 1);
}

// A real mouse click on a locked row: the list selects the clicked row after it told the
// window, so the row of the page still shown must be highlighted again afterwards.
TEST_F(MainWindowTest, AMouseClickOnALockedRowLeavesThePageShownHighlighted) {
    lock_pages({1});
    MainWindow& w = make_window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QListWidget* list = w.nav_list();
    const QRect locked = list->visualItemRect(list->item(*w.row_of_page(UPLOAD)));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, locked.center());
    QCoreApplication::processEvents();
    ASSERT_NE(unlock_dialog(), nullptr);
    EXPECT_EQ(w.pages()->currentIndex(), DASHBOARD);
    EXPECT_EQ(list->currentRow(), *w.row_of_page(DASHBOARD));
    const auto selected = list->selectedItems();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(list->row(selected.front()), *w.row_of_page(DASHBOARD));
}

TEST_F(MainWindowTest, LockMarksAndButtonFollowTheLock) {
    lock_pages({1, 3, 7});
    MainWindow& w = make_window();
    w._apply_lock_state();  // a second pass adds no second mark
    for (const auto& [row, page] : w.nav_to_page()) {
        const QListWidgetItem* item = w.nav_list()->item(row);
        const bool locked = page == 1 || page == 3 || page == 7;
        EXPECT_EQ(marks_in(item->text()), locked ? 1 : 0) << page;
        EXPECT_EQ(item->foreground().color(), QColor(locked ? "#555566" : "#8888aa")) << page;
    }
    EXPECT_EQ(w.nav_list()->item(5)->text(), "");
    EXPECT_EQ(w.lock_button()->text(), "sidebar.locked");
    EXPECT_TRUE(w.lock_button()->styleSheet().contains("#ff5252"));

    // The button while locked opens the unlock dialog, never the admin dialog.
    w.lock_button()->click();
    UnlockDialog* dialog = unlock_dialog();
    ASSERT_NE(dialog, nullptr);
    type_and_return(dialog->password_field(), "s3cret");
    EXPECT_EQ(w.open_dialog(), nullptr);
    EXPECT_EQ(w.lock_button()->text(), "sidebar.admin");
    EXPECT_TRUE(w.lock_button()->styleSheet().contains("#00e676"));
    for (const auto& [row, page] : w.nav_to_page()) EXPECT_EQ(marks_in(w.nav_list()->item(row)->text()), 0);

    w.lock_button()->click();
    EXPECT_NE(qobject_cast<AdminDialog*>(w.open_dialog()), nullptr);
}

TEST_F(MainWindowTest, NoPasswordMeansNoMarksWhateverTheList) {
    AdminLock(*config).set_locked_tabs({1, 7});
    MainWindow& w = make_window();
    for (const auto& [row, page] : w.nav_to_page()) EXPECT_EQ(marks_in(w.nav_list()->item(row)->text()), 0);
    EXPECT_TRUE(w.lock_button()->styleSheet().contains("transparent"));
    w.nav_list()->setCurrentRow(*w.row_of_page(SETTINGS));
    EXPECT_EQ(w.open_dialog(), nullptr);
    EXPECT_EQ(w.pages()->currentIndex(), SETTINGS);
}

TEST_F(MainWindowTest, PageLockedWhileShownIsLeftForTheDashboard) {
    AdminLock lock(*config);
    lock.set_password("s3cret");
    lock.set_locked_tabs({7});
    MainWindow& w = make_window();
    w.nav_list()->setCurrentRow(*w.row_of_page(SETTINGS));
    ASSERT_EQ(w.pages()->currentIndex(), SETTINGS);
    QSignalSpy saved(w.settings_container(), &SettingsContainer::saved);
    QSignalSpy refreshed(w.dashboard_tab(), &DashboardTab::watch_folders_refreshed);

    w.admin_lock().lock();  // as "Save & Lock" does
    w._apply_lock_state();
    EXPECT_EQ(w.pages()->currentIndex(), DASHBOARD);
    EXPECT_EQ(w.nav_list()->currentRow(), 0);
    EXPECT_EQ(saved.count(), 1);
    EXPECT_EQ(refreshed.count(), 1);
    EXPECT_EQ(w.open_dialog(), nullptr);
}

TEST_F(MainWindowTest, AlwaysOpenPagesNeverAsk) {
    lock_pages({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11});
    MainWindow& w = make_window();
    for (int page : {DOWNLOAD, STATS, SUPPORT, DASHBOARD}) {
        w.nav_list()->setCurrentRow(*w.row_of_page(page));
        EXPECT_EQ(w.open_dialog(), nullptr) << page;
        EXPECT_EQ(w.pages()->currentIndex(), page);
    }
}

// How many lines of the download page's log contain `needle`.
static int page_log_count(MainWindow& w, const QString& needle) {
    return static_cast<int>(w.download_tab()->log_output()->toPlainText().split('\n').filter(needle).size());
}

TEST_F(MainWindowTest, ForwardedRequestsMoveTheSelectionWithThePage) {
    MainWindow& w = make_window();
    w.open_nzb_files({});
    EXPECT_EQ(w.pages()->currentIndex(), DASHBOARD);
    EXPECT_FALSE(w.isVisible());

    w.nav_list()->setCurrentRow(*w.row_of_page(SETTINGS));
    QSignalSpy saved(w.settings_container(), &SettingsContainer::saved);
    w.open_nzb_files({"/tmp/a.nzb", "/tmp/b.nzb", "/tmp/c.nzb"});
    EXPECT_EQ(w.pages()->currentIndex(), DOWNLOAD);
    EXPECT_EQ(w.nav_list()->currentRow(), *w.row_of_page(DOWNLOAD));
    EXPECT_EQ(page_log_count(w, "dl.nzb_not_found"), 3);  // each path reached the page's intake
    EXPECT_EQ(saved.count(), 1);  // leaving the settings page keeps what was typed there
    EXPECT_TRUE(w.isVisible());

    corvan::testing::LogCapture logs;
    w.nav_list()->setCurrentRow(*w.row_of_page(STATS));
    w.hide();
    // The link search asks loopback stand-ins of the public services (nothing listens there).
    w.download_tab()->set_nzb_net(std::nullopt, {"http://127.0.0.1:9", "http://127.0.0.1:9"});
    w.handle_nzblnk({{"header", "abc"}, {"password", "pw"}});
    w.handle_nzblnk({{"title", ""}});
    EXPECT_EQ(w.pages()->currentIndex(), DOWNLOAD);
    EXPECT_EQ(w.nav_list()->currentRow(), *w.row_of_page(DOWNLOAD));
    EXPECT_EQ(page_log_count(w, "dl.nzblnk_received"), 1);
    EXPECT_EQ(page_log_count(w, "dl.nzblnk_no_header"), 1);
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(logs.from("src.gui.main_window", "NZBLNK handled: ?").size(), 1u);
    EXPECT_EQ(logs.from("src.gui.main_window", "NZBLNK handled: ").size(), 2u);
}

TEST_F(MainWindowTest, ControllerWiringFeedsTheStatusBar) {
    MainWindow& w = make_window();
    AppController& ctrl = make_controller();
    corvan::testing::LogCapture logs;
    w.set_controller(&ctrl);
    EXPECT_EQ(logs.from("src.gui.main_window", "Controller connected to MainWindow.").size(), 1u);
    EXPECT_NE(w.download_tab()->connection_budget(), nullptr);
    EXPECT_NE(w.download_tab()->sevenz_mutex(), nullptr);

    emit ctrl.queue_stats_updated({{"pending", 1}, {"completed", 2}, {"total_speed_bps", 500.0}, {"eta_seconds", 61.0}});
    EXPECT_EQ(w.status_labels()[0]->text(), "status.queue_states");
    emit w.download_tab()->dl_stats_updated({{"completed", 4}, {"speed_bps", 3000.0}});
    EXPECT_EQ(w.status_labels()[6]->text(), QString::fromUtf8("\u2B07 3 KB/s"));

    emit ctrl.forum_post_queued({{"title", "x"}}, {{"name", "forum"}});
    EXPECT_EQ(w.auto_post_tab()->poster_tab()->queue().size(), 1u);

    const bool paused = ctrl.queue().is_globally_paused();
    w.tray()->pause_action()->trigger();
    EXPECT_NE(ctrl.queue().is_globally_paused(), paused);
    w.tray()->pause_action()->trigger();
    EXPECT_EQ(ctrl.queue().is_globally_paused(), paused);
    EXPECT_EQ(w.tray()->pause_action()->text(), "Pause All");
}

// The window carries the program icon in every size (a window icon replaces the
// application's for that window), and its tray menu is in the window's language.
TEST_F(MainWindowTest, WindowIconInEverySizeAndTrayMenuInTheWindowsLanguage) {
    MainWindow& w = make_window();
    QList<int> widths;
    for (const QSize& s : w.windowIcon().availableSizes()) widths << s.width();
    EXPECT_EQ(widths, (QList<int>{16, 24, 32, 48, 64, 128, 256}));

    const std::filesystem::path locales = std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales";
    struct Case {
        const char* lang;
        const char* show;
        const char* pause;
        const char* quit;
    };
    for (const Case& c : {Case{"en", "Show Corvan", "Pause All", "Quit"},
                          Case{"de", "Corvan anzeigen", "Alle pausieren", "Beenden"}}) {
        SCOPED_TRACE(c.lang);
        Translator tr(locales, c.lang);
        MainWindow translated(CORVAN_SOURCE_DIR, dir.path(), nullptr, *config, db.get(), &tr);
        ASSERT_NE(translated.tray(), nullptr);
        QStringList texts;
        for (const QAction* a : translated.tray()->contextMenu()->actions()) {
            if (!a->isSeparator()) texts << a->text();
        }
        EXPECT_EQ(texts, (QStringList{QString::fromUtf8(c.show), QString::fromUtf8(c.pause), QString::fromUtf8(c.quit)}));
    }
}

// Buttons of every page (every button the pages hold, not a chosen few) that say the
// same thing write it the same way: "Delete selected" on one page and "Delete Selected"
// on another is a fault.
TEST_F(MainWindowTest, EqualButtonTextsOnAllPagesAreWrittenAlike) {
    const std::filesystem::path locales = std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales";
    Translator tr(locales, "en");
    MainWindow w(CORVAN_SOURCE_DIR, dir.path(), nullptr, *config, db.get(), &tr);
    // The text as read: without a leading symbol and without '&' marks.
    auto words_of = [](QString text) {
        text.remove(QLatin1Char('&'));
        qsizetype i = 0;
        while (i < text.size() && !text.at(i).isLetterOrNumber()) ++i;
        return text.mid(i).trimmed();
    };
    std::map<QString, std::map<QString, QStringList>> by_lower;  // lower case -> written form -> where
    int buttons = 0;
    for (int page = 0; page < w.pages()->count(); ++page) {
        QWidget* root = w.pages()->widget(page);
        for (const QAbstractButton* b : root->findChildren<QAbstractButton*>()) {
            const QString text = words_of(b->text());
            // A file name pattern (".url", ".nfo") is no wording.
            if (text.isEmpty() || b->text().trimmed().startsWith(QLatin1Char('.'))) continue;
            ++buttons;
            by_lower[text.toLower()][text] << QStringLiteral("page %1 %2 \"%3\"")
                                                  .arg(page)
                                                  .arg(QString::fromLatin1(b->metaObject()->className()), b->text());
        }
    }
    ASSERT_GT(buttons, 50) << "the pages hold too few buttons; were they built?";
    for (const auto& [lower, forms] : by_lower) {
        if (forms.size() < 2) continue;
        std::string shown;
        for (const auto& [form, where] : forms) shown += "\n  \"" + form.toStdString() + "\" on " + where.join(", ").toStdString();
        ADD_FAILURE() << "one button text, written in " << forms.size() << " ways:" << shown;
    }
}

// A download the last run left unfinished (a quit while it ran) is back in the queue at the
// next start and waits there for Start, as the quit question says; the status bar counts it
// from the start instead of showing "Downloads: 0".
TEST_F(MainWindowTest, ARestoredDownloadWaitsForStartAndIsCountedInTheStatusBar) {
    DownloadTask task;
    task.nzb = dir.write("nzb/Movie.nzb", "<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\"></nzb>");
    task.name = "Movie";
    task.output_dir = dir.path() / "out";
    save_download_queue(download_queue_file(dir.path()), {task}, config.get());

    MainWindow& w = make_window();
    AppController& ctrl = make_controller();
    w.set_controller(&ctrl);
    ASSERT_EQ(w.download_tab()->dl_queue().size(), 1u);
    EXPECT_FALSE(w.download_tab()->dl_active_id().has_value());  // not started
    EXPECT_EQ(w.status_labels()[5]->text(), QString::fromUtf8("\u2B07 status.pending"));

    // The quit question promises what happens: the download waits for the queue's start.
    Translator tr(std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", "en");
    for (const char* key : {"fx.transfers_running_msg", "fx.all_running_msg"}) {
        const std::string text = tr.t(key);
        EXPECT_EQ(text.find("on the next start"), std::string::npos) << key;
        EXPECT_NE(text.find("when you start the queue"), std::string::npos) << key;
    }
}

// The feature request mail: where no mail program can be started, the window names the
// address in a message that does not block (as the folder buttons name a folder); where one
// starts, nothing is shown.
TEST_F(MainWindowTest, ARequestMailThatCannotBeOpenedNamesTheAddress) {
    Translator tr(std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", "en");
    MainWindow w(CORVAN_SOURCE_DIR, dir.path(), nullptr, *config, db.get(), &tr);
    w.show();
    for (const bool opener_present : {false, true}) {
        const std::filesystem::path bin = dir.path() / (opener_present ? "with-opener" : "no-opener");
        std::filesystem::create_directories(bin);
        if (opener_present) {
            const auto script = dir.write(std::filesystem::relative(bin / "xdg-open", dir.path()), "#!/bin/sh\nexit 0\n");
            std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        }
        corvan::testing::EnvOverride path("PATH", bin.string());
        w._open_request_mail();
        auto* box = w.findChild<QMessageBox*>("folderLocationBox");
        if (opener_present) {
            EXPECT_EQ(box, nullptr);
            continue;
        }
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->isVisible());
        EXPECT_FALSE(box->isModal() && box->windowModality() == Qt::ApplicationModal);
        EXPECT_TRUE(box->text().contains(QString::fromUtf8(SUPPORT_EMAIL))) << box->text().toStdString();
        EXPECT_EQ(box->windowTitle(), "Request a feature");
        delete box;
    }
}

// ---- closing ---------------------------------------------------------------------------

struct CloseCase {
    TaskStatus status;
    bool asks;
};

inline void PrintTo(const CloseCase& c, std::ostream* os) { *os << to_text(c.status); }

class CloseQuestion : public WindowFixture, public ::testing::WithParamInterface<CloseCase> {};

// A final close asks while uploads are processed and also while they only wait (pending,
// paused): the queue is not kept, so the close would drop them. Finished ones ask nothing.
TEST_P(CloseQuestion, AskedWhileUploadsAreProcessedOrWait) {
    MainWindow& w = make_window();
    AppController& ctrl = make_controller();
    w.set_controller(&ctrl);
    const auto id = ctrl.queue().add_task(dir.write("src/file.bin", "data"), 4);
    ctrl.queue().set_status(id, GetParam().status);
    w.show();
    QSignalSpy saved(w.settings_container(), &SettingsContainer::saved);

    const bool closed = w.close();
    auto* box = qobject_cast<QMessageBox*>(w.open_dialog());
    EXPECT_EQ(box != nullptr, GetParam().asks);
    if (!GetParam().asks) {
        EXPECT_TRUE(closed);
        return;
    }
    EXPECT_FALSE(closed);
    EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
    answer(box, QMessageBox::No);
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(saved.count(), 0);

    w.close();
    answer(qobject_cast<QMessageBox*>(w.open_dialog()), QMessageBox::Yes);
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(saved.count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Statuses, CloseQuestion,
                         ::testing::Values(CloseCase{TaskStatus::WAITING, true}, CloseCase{TaskStatus::PACKING, true},
                                           CloseCase{TaskStatus::GENERATING_PAR2, true},
                                           CloseCase{TaskStatus::UPLOADING, true},
                                           CloseCase{TaskStatus::PENDING, true}, CloseCase{TaskStatus::PAUSED, true},
                                           CloseCase{TaskStatus::COMPLETED, false},
                                           CloseCase{TaskStatus::FAILED, false}),
                         [](const auto& info) { return std::string(to_text(info.param.status)); });

struct TrayCase {
    bool tray_available;
    bool minimize_to_tray;
    bool hides;  // true: hidden in the tray, false: closed for good
};

std::string tray_case_name(const TrayCase& c) {
    return std::string(c.tray_available ? "tray" : "no_tray") + (c.minimize_to_tray ? "_minimize" : "_close");
}
inline void PrintTo(const TrayCase& c, std::ostream* os) { *os << tray_case_name(c); }

class CloseToTray : public WindowFixture, public ::testing::WithParamInterface<TrayCase> {};

TEST_P(CloseToTray, HidesOnlyIntoATrayThatExists) {
    TrayIcon::set_available_override(GetParam().tray_available);
    settings::set(*config, settings::MINIMIZE_TO_TRAY, GetParam().minimize_to_tray);
    MainWindow& w = make_window();
    auto* timer = new QTimer(w.dashboard_tab());
    timer->setObjectName("_refresh_timer");
    auto* other = new QTimer(w.dashboard_tab());
    other->setObjectName("_poll");
    timer->start(60000);
    other->start(60000);
    // A sub-page's timer: the remote input page's RSS preview.
    auto* rss = w.findChild<RssFeedPage*>();
    ASSERT_TRUE(rss && rss->auto_timer() && rss->start_timer());
    EXPECT_TRUE(rss->auto_timer()->isActive());
    w.show();

    const bool closed = w.close();
    EXPECT_EQ(closed, !GetParam().hides);
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(w.tray()->isVisible(), GetParam().hides);
    EXPECT_EQ(timer->isActive(), GetParam().hides);  // timers stop only at the final close
    EXPECT_TRUE(other->isActive());                  // not a page timer by name
    EXPECT_EQ(rss->auto_timer()->isActive(), GetParam().hides);
    EXPECT_EQ(rss->start_timer()->isActive(), GetParam().hides);

    if (GetParam().hides) {
        // The tray's Quit ends the program: no second hide into the tray.
        w.tray()->show_action()->trigger();
        EXPECT_TRUE(w.isVisible());
        w.tray()->quit_action()->trigger();
        EXPECT_FALSE(w.isVisible());
        EXPECT_FALSE(w.tray()->isVisible());
        EXPECT_FALSE(timer->isActive());
        EXPECT_FALSE(rss->auto_timer()->isActive());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CloseToTray,
                         ::testing::Values(TrayCase{true, true, true}, TrayCase{false, true, false},
                                           TrayCase{true, false, false}, TrayCase{false, false, false}),
                         [](const auto& info) { return tray_case_name(info.param); });

TEST_F(MainWindowTest, StartMinimizedWithoutTrayShowsTheWindow) {
    MainWindow& w = make_window();
    w.show_at_start(true);
    EXPECT_TRUE(w.isVisible());
    w.hide();
    TrayIcon::set_available_override(true);
    w.show_at_start(true);
    EXPECT_FALSE(w.isVisible());
    w.show_at_start(false);
    EXPECT_TRUE(w.isVisible());
}

// ---- title bar ---------------------------------------------------------------------------

TEST_F(MainWindowTest, TitleBarButtonsAndDrag) {
    MainWindow& w = make_window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    TitleBar* bar = w.title_bar();
    EXPECT_EQ(bar->height(), 36);
    EXPECT_EQ(bar->title_label()->text(), "Corvan Uploader v1.1.0");

    // The offscreen platform has no system move, so the bar moves the window itself.
    const QPoint start = w.pos();
    QTest::mousePress(bar, Qt::RightButton, {}, QPoint(200, 10));
    EXPECT_FALSE(bar->drag_offset().has_value());
    QTest::mouseRelease(bar, Qt::RightButton, {}, QPoint(200, 10));
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(200, 10));
    EXPECT_FALSE(bar->drag_offset().has_value());  // a press alone moves nothing (double clicks stay possible)
    QMouseEvent move(QEvent::MouseMove, QPointF(230, 25), bar->mapToGlobal(QPointF(230, 25)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(bar, &move);
    ASSERT_TRUE(bar->drag_offset().has_value());
    EXPECT_EQ(w.pos(), start + QPoint(30, 15));
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(230, 25));
    EXPECT_FALSE(bar->drag_offset().has_value());

    bar->findChild<QPushButton*>("titleMaxBtn")->click();
    EXPECT_TRUE(w.isMaximized());
    QTest::mouseDClick(bar, Qt::RightButton, {}, QPoint(200, 10));
    EXPECT_FALSE(w.isMaximized());
    bar->findChild<QPushButton*>("titleCloseBtn")->click();
    EXPECT_FALSE(w.isVisible());
}
