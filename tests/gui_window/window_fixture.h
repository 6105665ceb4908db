#pragma once

// A main window over a fresh data folder (settings store, database), built without a
// translator so that every text is its key. The controller is made on request.

#include <memory>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "gui/tabs/download/download_tab.h"
#include "support/process_until.h"
#include "app/app_controller.h"
#include "core/settings/admin_lock.h"
#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "core/storage/database.h"
#include "gui/dialogs/admin_dialog.h"
#include "gui/dialogs/unlock_dialog.h"
#include "gui/main_window.h"
#include "gui/tray_icon.h"
#include "support/scratch_dir.h"

namespace corvan::testing {

class WindowFixture : public ::testing::Test {
protected:
    void SetUp() override {
        TrayIcon::set_available_override(false);
        config = std::make_unique<ConfigManager>(dir.path());
        db = std::make_unique<Database>(dir.path());
    }
    void TearDown() override {
        window.reset();
        controller.reset();
        TrayIcon::set_available_override(std::nullopt);
    }

    MainWindow& make_window() {
        window = std::make_unique<MainWindow>(CORVAN_SOURCE_DIR, dir.path(), nullptr, *config, db.get(), nullptr);
        EXPECT_TRUE(corvan::testing::process_until([&] { return window->download_tab()->restore_done(); })) << "the download queue was never read";
        return *window;
    }

    AppController& make_controller() {
        controller = std::make_unique<AppController>(CORVAN_SOURCE_DIR, dir.path(), config.get(), db.get(), nullptr);
        return *controller;
    }

    // A password, the locked pages and the lock switched on, as a user left them.
    void lock_pages(const std::vector<int>& pages, const std::string& pw = "s3cret") {
        AdminLock lock(*config);
        lock.set_password(pw);
        lock.set_locked_tabs(pages);
        lock.lock();
    }

    // The unlock dialog the window has open (fails the test when there is none).
    UnlockDialog* unlock_dialog() {
        auto* d = qobject_cast<UnlockDialog*>(window->open_dialog());
        EXPECT_NE(d, nullptr);
        return d;
    }

    // In an unlock dialog, also lets the attempt's check (on the dialog's worker) come back.
    static void type_and_return(QLineEdit* field, const QString& text) {
        field->setText(text);
        const QPointer<UnlockDialog> unlock = qobject_cast<UnlockDialog*>(field->window());
        QTest::keyClick(field, Qt::Key_Return);
        if (unlock) ASSERT_TRUE(QTest::qWaitFor([&] { return !unlock || !unlock->checking(); }, 20000));
    }

    // Clicks the given standard button of an open message box.
    static void answer(QMessageBox* box, QMessageBox::StandardButton button) {
        ASSERT_NE(box, nullptr);
        box->button(button)->click();
    }

    ScratchDir dir{"corvan-window"};
    std::unique_ptr<ConfigManager> config;
    std::unique_ptr<Database> db;
    std::unique_ptr<AppController> controller;
    std::unique_ptr<MainWindow> window;
};

}  // namespace corvan::testing
