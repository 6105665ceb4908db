// The forgotten-password factory reset from the main window, with a started controller and
// an open database (the program folder of the build tree, with its tool folder): the controller and every writer stop first, the settings store writes
// nothing any more, the database is closed, the user data goes, and the window then closes
// without question or tray. Its own test program, since the reset marks the whole process.

#include <QInputDialog>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>

#include <gtest/gtest.h>

#include "app/app_controller.h"
#include "core/settings/admin_lock.h"
#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "core/settings/factory_reset.h"
#include "core/storage/database.h"
#include "engine/tasks/queue_manager.h"
#include "gui/dialogs/unlock_dialog.h"
#include "gui/main_window.h"
#include "gui/tabs/download/download_tab.h"
#include "gui/tray_icon.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

using namespace corvan;
namespace fs = std::filesystem;

namespace {

std::size_t index_of(const std::vector<corvan::testing::CapturedRecord>& records, const std::string& needle) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].message.find(needle) != std::string::npos) return i;
    }
    return records.size();
}

}  // namespace

TEST(FactoryResetFromWindow, StopsEverythingDeletesAndClosesUnconditionally) {
    corvan::testing::ScratchDir dir("corvan-reset");
    TrayIcon::set_available_override(true);
    ConfigManager config(dir.path());
    settings::set(config, settings::MINIMIZE_TO_TRAY, true);
    Database db(dir.path());
    for (const char* name : {"dl_queue.json", "rss_history.json", "dl_temp/part.bin", "logs/keep.log"}) {
        dir.write(name, "x");
    }
    {
        AdminLock lock(config);
        lock.set_password("forgotten");
        lock.set_locked_tabs({7});
        lock.lock();
    }

    auto controller = std::make_unique<AppController>(CORVAN_TEST_BIN_DIR_DEFAULT, dir.path(), &config, &db, nullptr);
    MainWindow window(CORVAN_SOURCE_DIR, dir.path(), nullptr, config, &db, nullptr);
    window.set_controller(controller.get());
    controller->start();
    const auto task = controller->queue().add_task(dir.write("src/data.bin", "payload"), 7);
    controller->queue().set_status(task, TaskStatus::UPLOADING);  // would normally make closing ask
    window.show();

    corvan::testing::LogCapture logs;
    window.nav_list()->setCurrentRow(*window.row_of_page(SETTINGS));
    auto* unlock = qobject_cast<UnlockDialog*>(window.open_dialog());
    ASSERT_NE(unlock, nullptr);
    unlock->forgot_button()->click();
    qobject_cast<QMessageBox*>(unlock->reset_step())->button(QMessageBox::Yes)->click();
    auto* prompt = qobject_cast<QInputDialog*>(unlock->reset_step());
    ASSERT_NE(prompt, nullptr);
    prompt->setTextValue(unlock->confirmation_word());
    prompt->accept();

    // Everything stopped before anything was deleted.
    EXPECT_TRUE(controller->is_stopped());
    EXPECT_TRUE(window.download_tab()->stopped());
    EXPECT_TRUE(factory_reset_done());
    const auto records = logs.records();
    EXPECT_LT(index_of(records, "All systems stopped"), index_of(records, "FACTORY RESET initiated!"));
    EXPECT_THROW(db.is_duplicate("hash", "name"), std::exception);  // closed

    for (const char* gone : {"config.json", "corvan.db", "dl_queue.json", "rss_history.json", "dl_temp"}) {
        EXPECT_FALSE(fs::exists(dir / gone)) << gone;
    }
    EXPECT_TRUE(fs::exists(dir / ".config_key"));
    EXPECT_TRUE(fs::exists(dir / "logs/keep.log"));

    // No question about the running upload, no hide into the tray: the window closes.
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(window.tray()->isVisible());
    auto* done = qobject_cast<QMessageBox*>(unlock->reset_step());
    ASSERT_NE(done, nullptr);
    done->button(QMessageBox::Ok)->click();
    EXPECT_EQ(window.pages()->currentIndex(), DASHBOARD);

    // What the shutdown would still write never brings the settings back.
    config.set("language", "de");
    config.save();
    EXPECT_FALSE(fs::exists(dir / "config.json"));
    EXPECT_TRUE(logs.from("src.gui.main_window", "Failed to save settings on close").empty());
    TrayIcon::set_available_override(std::nullopt);
}
