// A background feed batch of 100 real-size NZBs (about 220 KB each) handed to the real
// download page through the remote input page, as the main window does it, with an NZB
// folder set (the page keeps copies of its own). Measures the longest turn of the
// interface thread's event loop while the batch is taken, the time until every entry is
// in the queue, and how often the download queue file was written. Runs on the offscreen
// platform; prints its figures.
//
//   build/bench/bench_gui_feed_handoff [entries]

#include <sys/inotify.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/download/download_queue_file.h"
#include "app/feeds/feed_poll.h"
#include "core/settings/config_manager.h"
#include "core/settings/provider.h"
#include "core/storage/database.h"
#include "core/system/queued_handover.h"
#include "gui/tab_context.h"
#include "gui/tabs/download/download_tab.h"
#include "gui/tabs/remote/remote_input_tab.h"
#include "i18n/translator.h"
#include "timed_app.h"

namespace fs = std::filesystem;
using namespace corvan;
using bench::TimedApp;

namespace {

// An NZB of `segments` segments (about 120 bytes each).
std::string nzb_text(int n, int segments) {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                      "<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n";
    const int files = 4;
    for (int f = 0; f < files; ++f) {
        out += "<file poster=\"bench@example\" date=\"1700000000\" subject=\"&quot;release" + std::to_string(n) +
               ".part" + std::to_string(f + 1) + ".rar&quot; yEnc (1/" + std::to_string(segments / files) + ")\">\n"
               "<groups><group>alt.binaries.test</group></groups>\n<segments>\n";
        for (int s = 1; s <= segments / files; ++s) {
            out += "<segment bytes=\"768000\" number=\"" + std::to_string(s) + "\">part" + std::to_string(f) + "seg" +
                   std::to_string(s) + "of" + std::to_string(n) + "-0123456789abcdef@bench.example</segment>\n";
        }
        out += "</segments>\n</file>\n";
    }
    return out + "</nzb>\n";
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const int entries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    TimedApp app(argc, argv);

    char tmpl[] = "/tmp/corvan-bench-handoff-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    setenv("HOME", tmpl, 1);  // nothing of the page lands in the real home folder
    const fs::path data = dir / "data";
    fs::create_directories(data / "nzb_cache");
    ConfigManager config(dir / "cfg");
    Database db(dir / "db");
    Translator tr(fs::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", "en");
    config.update(Json{{"data_dir", data.string()},
                       {"download_dir", (dir / "downloads").string()},
                       {"dl_nzb_dir", (dir / "nzb_folder").string()},
                       {"dl_disk_guard_enabled", false}});
    ProviderRecord provider;
    provider.name = "Bench";
    provider.host = "news.bench.example";
    provider.port = 563;
    provider.ssl = true;
    write_providers(config, {provider});

    std::vector<feeds::PollEntry> batch;
    std::size_t bytes = 0;
    for (int i = 0; i < entries; ++i) {
        const fs::path nzb = data / "nzb_cache" / ("Bench.Release." + std::to_string(i) + ".nzb");
        const std::string text = nzb_text(i, 2400);
        bytes += text.size();
        std::ofstream(nzb, std::ios::binary) << text;
        batch.push_back(feeds::PollEntry{nzb, {}, "Bench.Release." + std::to_string(i), "1.4 GB",
                                         "bench-guid-" + std::to_string(i), feeds::FeedKind::Newznab, {}, false});
    }

    TabContext ctx;
    ctx.config = &config;
    ctx.database = &db;
    ctx.data_dir = data;
    ctx.tr = &tr;
    DownloadTab page(ctx);
    RemoteInputTab remote(ctx);
    remote.set_download_page(&page);
    QApplication::processEvents();

    // Writes of the queue file: each save replaces it by a rename into its folder.
    const fs::path queue_file = download_queue_file(data);
    fs::create_directories(queue_file.parent_path());
    const int watch = inotify_init1(IN_NONBLOCK);
    inotify_add_watch(watch, queue_file.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);

    QElapsedTimer clock;
    app.reset();
    clock.start();
    handover::post_to(&remote, [&remote, &batch, data] { remote.take_background_batch(batch, data); });
    while (page.dl_queue().size() < static_cast<std::size_t>(entries) && clock.elapsed() < 120'000) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    const qint64 total_ms = clock.elapsed();
    const double longest_ms = app.longest_ms;
    const QString longest_what = app.longest_what;

    int writes = 0;
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            if (ev->len && queue_file.filename() == ev->name && (ev->mask & IN_MOVED_TO)) ++writes;
            p += sizeof(inotify_event) + ev->len;
        }
    }
    ::close(watch);

    std::printf("entries handed over:      %d (%.0f KB per NZB)\n", entries, bytes / 1024.0 / entries);
    std::printf("queued:                   %zu\n", page.dl_queue().size());
    std::printf("longest GUI turn:         %.1f ms (%s)\n", longest_ms, qPrintable(longest_what));
    std::printf("until all were queued:    %lld ms\n", static_cast<long long>(total_ms));
    std::printf("queue file writes:        %d\n", writes);
    remote.shutdown();
    page.shutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return page.dl_queue().size() == static_cast<std::size_t>(entries) ? 0 : 1;
}
