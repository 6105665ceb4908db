// The long lists of the pages other than the queues, at the sizes users reach, each timed
// as bench_gui_queue_actions times its actions (the call, the time until the loop is idle
// again, the longest GUI turn, the turns above 50 ms):
//   backup history, 2,000 entries: the page's build (the history restored), a unit's end,
//     mute, remove (the question answered), the retention days changed, and the settings
//     write of the whole history alone (part of a unit's end, a mute and a remove);
//   RSS preview, 5,000 rows: a poll shown, select all, "Remove selected" (every other
//     row), the rows dropped after "Download selected", the page's build (the preview
//     restored from its file);
//   FTP/SFTP listing, 100,000 entries: a listing shown, and its refresh.
// (The dashboard's cache clean-up over 20,000 queued downloads is a row of
// bench_gui_queue_actions: it needs the whole window.)
//
//   bench_gui_lists [history=2000] [preview=5000] [listing=100000]
//
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QTableWidget>
#include <QAbstractItemModel>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "app/backup/backup_records.h"
#include "app/remote/remote_session.h"
#include "core/settings/config_manager.h"
#include "core/storage/database.h"
#include "core/system/json.h"
#include "core/system/logging.h"
#include "gui/tab_context.h"
#include "gui/tabs/backup/cloud_backup_tab.h"
#include "gui/tabs/remote/ftp_remote_browser.h"
#include "gui/tabs/remote/rss_feed_page.h"
#include "gui/tray_icon.h"
#include "i18n/translator.h"
#include "timed_app.h"

namespace fs = std::filesystem;
using namespace corvan;

namespace {

using bench::TimedApp;

void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

void measure(TimedApp& app, const char* what, int rows, const std::function<void()>& action,
             const std::function<bool()>& done = [] { return true; }) {
    settle();
    app.reset();
    QElapsedTimer timer;
    timer.start();
    action();
    const double call_ms = timer.nsecsElapsed() / 1e6;
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    settle();
    const double all_ms = timer.nsecsElapsed() / 1e6;
    const bool call_longest = call_ms >= app.longest_ms;
    std::printf("%-44s %6d rows: call %8.1f ms, all %8.1f ms, longest GUI turn %7.1f ms (%s), %ld turns above 50 ms,"
                " longest turn after the call %7.1f ms\n",
                what, rows, call_ms, all_ms, std::max(call_ms, app.longest_ms),
                call_longest ? "the call itself" : qPrintable(app.longest_what), app.over_50 + (call_ms > 50 ? 1 : 0),
                app.longest_ms);
    std::fflush(stdout);
}

struct Store {
    ConfigManager config;
    Database db;
    Translator tr{fs::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", "en"};
    fs::path data;
    explicit Store(const fs::path& dir) : config(dir / "cfg"), db(dir / "db"), data(dir / "data") {
        fs::create_directories(data);
        config.update(Json{{"data_dir", data.string()}});
    }
    TabContext context() {
        TabContext ctx;
        ctx.config = &config;
        ctx.database = &db;
        ctx.data_dir = data;
        ctx.tr = &tr;
        return ctx;
    }
};

void backup_history(TimedApp& app, const fs::path& dir, int rows) {
    Store store(dir / "backup");
    const fs::path nzbs = dir / "backup-nzb";
    fs::create_directories(nzbs);
    // Entries of a per-folder source over a year, each with its NZB on disk.
    Json history = Json::object();
    const QDateTime start(QDate(2026, 1, 1), QTime(3, 0));
    for (int i = 0; i < rows; ++i) {
        const fs::path nzb = nzbs / ("unit-" + std::to_string(i) + ".nzb");
        std::ofstream(nzb) << std::string(static_cast<std::size_t>(1024 + i), 'x');
        history["unit-" + std::to_string(i)] = Json{{"name", "Folder " + std::to_string(i)},
                                                    {"date", backup::format_backup_time(start.addSecs(i * 4099))},
                                                    {"nzb", nzb.string()},
                                                    {"source", "/home/user/Photos"}};
    }
    store.config.set("backup_history", history);
    std::unique_ptr<CloudBackupTab> page;
    measure(app, "backup page: build (history restored)", rows, [&] {
        page = std::make_unique<CloudBackupTab>(store.context());
        page->resize(1400, 1000);
        page->show();
    }, [&] { return !page->history_sizes_pending(); });

    const fs::path nzb = nzbs / "new.nzb";
    std::ofstream(nzb) << "new";
    measure(app, "backup page: a unit finished", rows + 1, [&] {
        page->_on_backup_ok("unit-new", "Folder new", "/home/user/Photos", QString::fromStdString(nzb.string()), {});
    }, [&] { return !page->history_sizes_pending(); });
    measure(app, "backup page: mute an entry", rows + 1, [&] { page->_toggle_mute("unit-7"); },
            [&] { return !page->history_sizes_pending(); });
    page->_remove_history_entry("unit-9");
    settle();
    measure(app, "backup page: remove an entry (answered)", rows, [&] {
        page->open_question()->button(QMessageBox::Yes)->click();
    }, [&] { return !page->history_sizes_pending() && !page->open_question(); });
    measure(app, "backup page: retention days changed", rows, [&] {
        page->_bk_retention_days->setValue(page->_bk_retention_days->value() - 1);
    }, [&] { return !page->history_sizes_pending(); });
    // What of those is the settings store's write of the whole history (both writes).
    measure(app, "backup page: the settings write alone", rows, [&] { page->_save_config(); });
    page->shutdown();
    page.reset();
}

std::vector<feeds::NewznabItem> feed_items(int count, const std::string& prefix) {
    std::vector<feeds::NewznabItem> items;
    items.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        feeds::NewznabItem item;
        item.title = "Show.S01E" + std::to_string(i) + ".1080p." + prefix;
        item.guid = prefix + "-" + std::to_string(i);
        item.nzb_url = "http://127.0.0.1:9/nzb/" + item.guid;
        item.size = (700LL << 20) + i;
        items.push_back(std::move(item));
    }
    return items;
}

int preview_rows(RssFeedPage& page) { return page.preview_table()->model()->rowCount(); }

void rss_preview(TimedApp& app, const fs::path& dir, int rows) {
    Store store(dir / "rss");
    {
        auto page = std::make_unique<RssFeedPage>(store.context());
        page->resize(1400, 900);
        page->show();
        settle();
        page->load();
        const auto items = feed_items(rows, "a");
        measure(app, "rss preview: show a poll", rows, [&] { page->show_preview(rows, rows, items, "feed-a"); },
                [&] { return preview_rows(*page) == rows; });
        measure(app, "rss preview: select all", rows, [&] { page->select_all_preview(); });
        page->select_all_preview();  // none ticked
        for (int r = 0; r < rows; r += 2) page->set_preview_checked(r, true);
        measure(app, "rss preview: remove selected (every other)", rows / 2, [&] { page->remove_selected_preview(); },
                [&] { return preview_rows(*page) == rows - rows / 2; });
        const auto more = feed_items(rows, "b");
        page->show_preview(rows, rows, more, "feed-a");
        while (preview_rows(*page) < rows - rows / 2 + rows) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        settle();
        // The rows the download queue took (every other of the second poll) leave the preview.
        std::set<std::string> gone;
        for (int i = 0; i < rows; i += 2) gone.insert(more[static_cast<std::size_t>(i)].guid);
        const int left = preview_rows(*page) - static_cast<int>(gone.size());
        measure(app, "rss preview: drop after download selected", static_cast<int>(gone.size()),
                [&] { page->_drop_preview_items(gone); }, [&] { return preview_rows(*page) == left; });
        page->shutdown();
    }
    // The next start restores the preview from its file.
    int expected = 0;
    {
        std::ifstream in(store.data / "rss_preview.json");
        expected = static_cast<int>(Json::parse(in).size());
    }
    std::unique_ptr<RssFeedPage> page;
    measure(app, "rss preview: build (preview restored)", expected, [&] {
        page = std::make_unique<RssFeedPage>(store.context());
        page->resize(1400, 900);
        page->show();
    }, [&] { return preview_rows(*page) == expected; });
    page->shutdown();
}

void ftp_listing(TimedApp& app, int rows) {
    auto entries = std::make_shared<std::vector<remote::FtpListingEntry>>();
    entries->reserve(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) {
        remote::FtpListingEntry e;
        e.name = "entry-" + std::to_string(i) + ".bin";
        e.is_dir = i % 50 == 0;
        e.size = 1000 + i;
        e.mtime = 1'700'000'000 + i;
        entries->push_back(std::move(e));
    }
    TabContext ctx;
    FtpRemoteBrowser page(ctx);
    page.resize(1400, 900);
    page.show();
    settle();
    remote::RemoteLogin login;
    login.host = "127.0.0.1";
    login.port = 9;
    page._ftp_conn = std::make_shared<remote::RemoteSession>(login);  // never opened: the listing is given
    const auto shown = [&] { return page._ftp_file_table->model()->rowCount() == rows; };
    measure(app, "ftp browser: show a listing", rows, [&] { page._ftp_populate_table(1, "/many", entries); }, shown);
    measure(app, "ftp browser: refresh the listing", rows, [&] { page._ftp_populate_table(2, "/many", entries); }, shown);
    page._ftp_conn.reset();
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    TimedApp app(argc, argv);
    TrayIcon::set_available_override(false);
    const int history = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int preview = argc > 2 ? std::atoi(argv[2]) : 5000;
    const int listing = argc > 3 ? std::atoi(argv[3]) : 100000;
    char tmpl[] = "/tmp/corvan-bench-lists-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    logging::setup_logging(dir / "log");
    backup_history(app, dir, history);
    rss_preview(app, dir, preview);
    ftp_listing(app, listing);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
