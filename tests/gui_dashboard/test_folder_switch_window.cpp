// The dashboard's watch-folder switch in the main window as start-up builds it, over a
// queue of many tasks: switching a folder off takes every unstarted task of that folder
// out of the queue and out of the upload page's table, in one removal, and leaves the
// other folder's tasks and a running task of its own where they are.

#include <QApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "gui/tabs/download/download_tab.h"
#include "app/app_controller.h"
#include "app/settings_keys_app.h"
#include "app/watch/watch_service.h"
#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "core/storage/database.h"
#include "engine/tasks/queue_manager.h"
#include "gui/main_window.h"
#include "gui/tabs/dashboard/dashboard_tab.h"
#include "gui/tabs/queue/queue_tab.h"
#include "gui/tray_icon.h"
#include "gui/widgets/queue_table.h"
#include "gui/widgets/toggle_switch.h"
#include "gui/window_factory.h"
#include "i18n/translator.h"
#include "support/process_until.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;

namespace corvan {
namespace {

std::vector<fs::path> files_in(const fs::path& folder, int count) {
    fs::create_directories(folder);
    std::vector<fs::path> paths;
    paths.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        paths.push_back(folder / ("f" + std::to_string(i)));
        std::ofstream(paths.back()) << "x";
    }
    return paths;
}

TEST(FolderSwitchWindow, SwitchingAFolderOffRemovesAllItsQueuedTasksInOneStep) {
    TrayIcon::set_available_override(false);
    testing::ScratchDir dir{"corvan-folder-switch"};
    const fs::path a = dir.path() / "watch-a";
    const fs::path b = dir.path() / "watch-b";
    const auto in_a = files_in(a, 20000);
    const auto in_b = files_in(b, 50);
    ConfigManager config(dir.path() / "data");
    settings::set(config, settings::WATCH_FOLDERS, settings::TextList{a.string(), b.string()});
    Database db(dir.path() / "data");
    Translator tr(fs::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", "en");
    {
        AppController controller(fs::path(CORVAN_SOURCE_DIR), dir.path() / "data", &config, &db, nullptr, &tr);
        std::unique_ptr<QWidget> widget = create_main_window(controller);
        auto* window = qobject_cast<MainWindow*>(widget.get());
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(corvan::testing::process_until([&] { return window->download_tab()->restore_done(); })) << "the download queue was never read";
        widget->show();

        // Queued as the watch service queues what a folder reports.
        const auto ids_a = controller.add_paths(in_a, std::nullopt, a);
        const auto ids_b = controller.add_paths(in_b, std::nullopt, b);
        ASSERT_EQ(ids_a.size(), in_a.size());
        ASSERT_EQ(ids_b.size(), in_b.size());
        // One task of the folder runs: it is not taken away.
        controller.queue().set_status(ids_a[7], TaskStatus::UPLOADING);
        QueueTable* table = window->queue_tab()->table();
        ASSERT_TRUE(testing::process_until([&] { return table->rowCount() == 20050; }));

        window->dashboard_tab()->refresh_watch_folders();
        const auto switches = window->dashboard_tab()->folder_switches();
        ASSERT_EQ(switches.size(), 2u);
        QSignalSpy single(&controller.queue(), &QueueManager::task_removed);
        QSignalSpy batch(&controller.queue(), &QueueManager::tasks_removed);
        switches[0]->setChecked(false);

        EXPECT_EQ(settings::get(config, settings::WATCH_FOLDERS_DISABLED), settings::TextList{a.string()});
        EXPECT_EQ(single.count(), 0);
        ASSERT_EQ(batch.count(), 1);
        EXPECT_EQ(batch.at(0).at(0).value<QList<qint64>>().size(), 19999);
        std::vector<std::int64_t> left;
        for (const auto& t : controller.queue().get_all_tasks()) left.push_back(t->id);
        std::vector<std::int64_t> expected{ids_a[7]};
        expected.insert(expected.end(), ids_b.begin(), ids_b.end());
        EXPECT_EQ(left, expected);
        // The upload page shows what is left, in order.
        EXPECT_EQ(table->task_ids(), expected);
        controller.stop();
    }
    TrayIcon::set_available_override(std::nullopt);
}

}  // namespace
}  // namespace corvan
