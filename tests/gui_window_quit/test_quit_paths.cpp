// Every way the program ends writes what the user changed and stops the pages' jobs: the
// window closed within the backup page's save delay, and a quit of the application while
// the window is hidden in the tray (the quit closes only visible windows, so no close
// event comes). Its own test program, since it runs and ends the application's loop.

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/app_controller.h"
#include "app/settings_keys_app.h"
#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "core/storage/database.h"
#include "engine/tasks/queue_manager.h"
#include "gui/main_window.h"
#include "gui/tabs/backup/cloud_backup_tab.h"
#include "gui/tabs/download/download_tab.h"
#include "gui/tabs/settings/settings_container.h"
#include "gui/tray_icon.h"
#include "gui/window_factory.h"
#include "i18n/translator.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

using namespace corvan;

namespace {

struct QuitRig {
    corvan::testing::ScratchDir dir{"corvan-quit"};
    Translator tr{std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", "en"};
    std::unique_ptr<ConfigManager> config;
    std::unique_ptr<Database> db;
    std::unique_ptr<AppController> controller;
    std::unique_ptr<MainWindow> window;

    explicit QuitRig(bool tray) {
        TrayIcon::set_available_override(tray);
        config = std::make_unique<ConfigManager>(dir.path());
        settings::set(*config, settings::MINIMIZE_TO_TRAY, tray);
        settings::set(*config, settings::BACKUP_PASSWORD, std::string("remembered"));
        db = std::make_unique<Database>(dir.path());
        controller = std::make_unique<AppController>(CORVAN_SOURCE_DIR, dir.path(), config.get(), db.get(), nullptr);
        window = std::make_unique<MainWindow>(CORVAN_SOURCE_DIR, dir.path(), nullptr, *config, db.get(), &tr);
        window->set_controller(controller.get());
    }
    ~QuitRig() {
        window.reset();
        controller.reset();
        TrayIcon::set_available_override(std::nullopt);
    }
    // Unticks "save password": the page writes that after its save delay.
    void untick_save_password() {
        auto* box = window->backup_tab()->findChild<QCheckBox*>("bkSavePw");
        ASSERT_NE(box, nullptr);
        ASSERT_TRUE(box->isChecked());
        box->setChecked(false);
    }
    std::string stored_password() { return settings::get(*config, settings::BACKUP_PASSWORD); }
    // An upload in progress: closing the window asks first.
    std::int64_t add_running_upload() {
        const auto id = controller->queue().add_task(dir.write("src/file.bin", "data"), 4);
        controller->queue().set_status(id, TaskStatus::UPLOADING);
        return id;
    }
    // An upload that waits in the queue (the queue starts paused).
    std::int64_t add_waiting_upload(const std::string& name) {
        return controller->queue().add_task(dir.write("src/" + name, "data"), 4);
    }
    TaskStatus status(std::int64_t id) {
        const auto task = controller->queue().get_task(id);
        return task ? task->status.load() : TaskStatus::CANCELLED;
    }
    // The text of the open question; empty when none is open.
    QString question() {
        auto* box = qobject_cast<QMessageBox*>(window->open_dialog());
        return box ? box->text() : QString();
    }
    // Answers the question about running work; false when none is open.
    bool answer(QMessageBox::StandardButton button) {
        auto* box = qobject_cast<QMessageBox*>(window->open_dialog());
        if (!box || !box->button(button)) return false;
        box->button(button)->click();
        return true;
    }
};

}  // namespace

// Closed for good before the save delay has passed: the change is stored all the same.
TEST(QuitPaths, WindowClosedWithinTheSaveDelayStoresTheChange) {
    QuitRig rig(false);
    rig.window->show();
    rig.untick_save_password();
    EXPECT_EQ(rig.stored_password(), "remembered");  // still waiting for its delay
    EXPECT_TRUE(rig.window->close());
    EXPECT_EQ(rig.stored_password(), "");
}

// Hidden in the tray, then the application quits (as the restart after an update or a
// language change does): the settings pages are saved, the backup change is stored and
// the download page is shut down before the loop ends.
TEST(QuitPaths, QuitWhileHiddenInTheTrayRunsTheFinalClose) {
    QuitRig rig(true);
    rig.window->show();
    EXPECT_FALSE(rig.window->close());  // into the tray
    ASSERT_FALSE(rig.window->isVisible());
    QSignalSpy saved(rig.window->settings_container(), &SettingsContainer::saved);
    rig.untick_save_password();
    ASSERT_FALSE(rig.window->download_tab()->stopped());

    bool download_stopped_before_loop_end = false;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, rig.window.get(), [&] {
        download_stopped_before_loop_end = rig.window->download_tab()->stopped();
    });
    QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
    QApplication::exec();

    EXPECT_EQ(saved.count(), 1);
    EXPECT_EQ(rig.stored_password(), "");
    EXPECT_TRUE(rig.window->download_tab()->stopped());
    EXPECT_TRUE(download_stopped_before_loop_end);  // before the shutdown hook's turn
    EXPECT_FALSE(rig.window->tray()->isVisible());
}

// A restart (a new language, an installed update) asks the application to quit. While an
// upload runs the window asks first; answered No, the program runs on and the restart is
// forgotten, so that the next ordinary quit ends the program without starting it again.
// Answered Yes, the program starts again for its reason.
struct RestartCase {
    const char* name;
    bool yes_to_the_restart;
    startup::Relaunch expected;
};
inline void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class RestartQuestion : public ::testing::TestWithParam<RestartCase> {};

TEST_P(RestartQuestion, OnlyAQuitThatGoesThroughStartsTheProgramAgain) {
    QuitRig rig(false);
    rig.add_running_upload();
    rig.window->show();
    RestartOnQuit restart(*rig.window);
    bool asked = false;
    bool runs_on_after_no = false;
    QTimer::singleShot(0, qApp, [&] {
        emit rig.window->restart_requested();  // the settings page, after a new language
        asked = rig.answer(GetParam().yes_to_the_restart ? QMessageBox::Yes : QMessageBox::No);
        if (!asked) return QCoreApplication::exit(1);
        if (GetParam().yes_to_the_restart) return;  // the loop ends
        runs_on_after_no = rig.window->isVisible();
        // Later the user quits the ordinary way and lets the upload be stopped.
        QCoreApplication::quit();
        if (!rig.answer(QMessageBox::Yes)) QCoreApplication::exit(1);
    });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(asked);
    if (!GetParam().yes_to_the_restart) {
        EXPECT_TRUE(runs_on_after_no);
    }
    EXPECT_FALSE(rig.window->isVisible());
    EXPECT_EQ(restart.reason(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Answers, RestartQuestion,
                         ::testing::Values(RestartCase{"no_then_quit", false, startup::Relaunch::none},
                                           RestartCase{"yes", true, startup::Relaunch::language_change}),
                         [](const auto& info) { return std::string(info.param.name); });

// A restart while the window is hidden in the tray (an installed update) goes through the
// window's one close path, as the tray's Quit does: with an upload running, the question
// shows the window, and No keeps the upload and the program running; the restart is
// forgotten. The quit of the application alone would close no hidden window and stop the
// upload without a word.
TEST(QuitPaths, ARestartFromTheTrayAsksAndNoKeepsTheUploadRunning) {
    QuitRig rig(true);
    const auto id = rig.add_running_upload();
    rig.window->show();
    EXPECT_FALSE(rig.window->close());  // into the tray
    ASSERT_FALSE(rig.window->isVisible());
    RestartOnQuit restart(*rig.window);
    QSignalSpy declined(rig.window.get(), &MainWindow::quit_declined);
    bool shown = false;
    bool asked = false;
    bool uploading_after_no = false;
    QTimer::singleShot(0, qApp, [&] {
        restart.request(startup::Relaunch::after_update);
        shown = rig.window->isVisible();
        asked = rig.answer(QMessageBox::No);
        uploading_after_no = rig.status(id) == TaskStatus::UPLOADING && !rig.window->download_tab()->stopped();
        // The program runs on; this ends the test's loop.
        QCoreApplication::exit(asked ? 0 : 1);
    });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(asked);
    EXPECT_TRUE(uploading_after_no);
    EXPECT_EQ(declined.count(), 1);
    EXPECT_EQ(restart.reason(), startup::Relaunch::none);
}

// With an upload running, the question names the running work and then how many waiting
// or interrupted uploads go as well: only those, not the running one again.
TEST(QuitPaths, TheUploadsDroppedAsWellAreTheWaitingAndPausedOnes) {
    QuitRig rig(false);
    rig.add_running_upload();
    rig.add_waiting_upload("one.bin");
    rig.add_waiting_upload("two.bin");
    rig.controller->queue().set_status(rig.add_waiting_upload("paused.bin"), TaskStatus::PAUSED);
    rig.window->show();
    QString text;
    QTimer::singleShot(0, qApp, [&] {
        EXPECT_FALSE(rig.window->close());
        text = rig.question();
        QCoreApplication::exit(rig.answer(QMessageBox::No) ? 0 : 1);
    });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(text.contains(QStringLiteral("3 waiting or interrupted uploads will be dropped as well")))
        << text.toStdString();
}

// Uploads that only wait are dropped by a final close too (the queue lives in memory): a
// close with two of them asks and says 2; No keeps them. From the tray the quit asks the
// same. Answered Yes, the log names what was dropped.
TEST(QuitPaths, AQuitThatDropsWaitingUploadsSaysHowManyAndNoKeepsThem) {
    for (const bool from_tray : {false, true}) {
        SCOPED_TRACE(from_tray ? "tray quit" : "window close");
        QuitRig rig(from_tray);
        const auto one = rig.add_waiting_upload("one.bin");
        const auto two = rig.add_waiting_upload("two.bin");
        rig.window->show();
        if (from_tray) {
            EXPECT_FALSE(rig.window->close());  // into the tray: nothing dropped, nothing asked
            EXPECT_TRUE(rig.question().isEmpty());
            ASSERT_FALSE(rig.window->isVisible());
        }
        QString text;
        bool kept = false;
        corvan::testing::LogCapture logs;
        QTimer::singleShot(0, qApp, [&] {
            if (from_tray) {
                rig.window->quit_from_tray();
            } else {
                EXPECT_FALSE(rig.window->close());
            }
            text = rig.question();
            if (!rig.answer(QMessageBox::No)) return QCoreApplication::exit(1);
            kept = rig.status(one) == TaskStatus::PENDING && rig.status(two) == TaskStatus::PENDING &&
                   rig.window->isVisible();
            EXPECT_TRUE(logs.never_contains("dropped from the upload queue"));
            // Now the user lets them go.
            rig.window->quit_from_tray();
            if (!rig.answer(QMessageBox::Yes)) QCoreApplication::exit(1);
        });
        EXPECT_EQ(QApplication::exec(), 0);
        EXPECT_TRUE(text.contains(QStringLiteral("2 uploads"))) << text.toStdString();
        EXPECT_TRUE(kept);
        EXPECT_EQ(logs.from("src.gui.main_window", "Quit: 2 upload(s) dropped from the upload queue: #1 one.bin, #2 two.bin")
                      .size(),
                  1u);
        EXPECT_FALSE(rig.window->isVisible());
    }
}
