// 100 real-size feed NZBs (about 220 KB each) handed to the real download page through the
// remote input page, as the main window wires it, with an NZB folder set (the page keeps
// copies of its own), along two paths:
//   background  a background poll's batch (RemoteInputTab::take_background_batch);
//   manual      the RSS page's "download selected" of every preview item, the NZBs fetched
//               from a loopback HTTP indexer.
// Measures the longest turn of the interface thread's event loop from the hand-off (the
// click) until every entry is in the queue and the feed page has said so, that time, and
// how often the download queue file was written. Runs on the offscreen platform; prints
// its figures.
//
//   build/bench/bench_gui_feed_handoff [entries] [background|manual]   (default: both paths)

#include <sys/inotify.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTableView>
#include <QTableWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/download/download_queue_file.h"
#include "app/feeds/feed_poll.h"
#include "feeds/feed_server.h"
#include "core/settings/config_manager.h"
#include "core/settings/provider.h"
#include "core/storage/database.h"
#include "core/system/queued_handover.h"
#include "gui/tab_context.h"
#include "gui/tabs/download/download_tab.h"
#include "gui/tabs/remote/remote_input_tab.h"
#include "gui/tabs/remote/rss_feed_page.h"
#include "gui/tabs/remote/rss_preview_model.h"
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

// Writes of the queue file since `watch` started: each save replaces it by a rename into
// its folder.
int queue_file_writes(int watch, const fs::path& queue_file) {
    int writes = 0;
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            if (ev->len && queue_file.filename() == ev->name && (ev->mask & IN_MOVED_TO)) ++writes;
            p += sizeof(inotify_event) + ev->len;
        }
    }
    return writes;
}

// One hand-off of `entries` NZBs along `path` in a folder of its own; false when not all
// were queued.
bool run(TimedApp& app, const std::string& path, int entries) {
    char tmpl[] = "/tmp/corvan-bench-handoff-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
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

    const bool manual = path == "manual";
    std::vector<feeds::PollEntry> batch;
    std::vector<feeds::test::FeedItemSpec> items;
    std::size_t bytes = 0;
    corvan::testing::HttpServer indexer;
    for (int i = 0; i < entries; ++i) {
        const std::string title = "Bench.Release." + std::to_string(i);
        const std::string text = nzb_text(i, 2400);
        bytes += text.size();
        if (manual) {
            items.push_back({title, "bench-guid-" + std::to_string(i), "/nzb/" + std::to_string(i), 1'500'000'000});
            indexer.set(items.back().nzb_path, corvan::testing::Route(200, text));
        } else {
            const fs::path nzb = data / "nzb_cache" / (title + ".nzb");
            std::ofstream(nzb, std::ios::binary) << text;
            batch.push_back(feeds::PollEntry{nzb, {}, title, "1.4 GB", "bench-guid-" + std::to_string(i),
                                             feeds::FeedKind::Newznab, {}, false});
        }
    }
    if (manual) {
        indexer.set("/rss", corvan::testing::Route(200, feeds::test::rss_body(items, indexer.url(""))));
        config.set("remote_rss_feeds", Json::array({Json{{"name", "Bench"}, {"url", indexer.url("/rss")},
                                                         {"enabled", true}, {"auto_dl", false},
                                                         {"limit", entries}}}));
    }

    TabContext ctx;
    ctx.config = &config;
    ctx.database = &db;
    ctx.data_dir = data;
    ctx.tr = &tr;
    DownloadTab page(ctx);
    RemoteInputTab remote(ctx);
    remote.set_download_page(&page);
    RssFeedPage* rss = remote.rss_page();
    QElapsedTimer clock;
    clock.start();
    if (manual) {
        // The preview first (not measured): every item ticked, as a user would.
        rss->auto_poll_preview();
        while (rss->preview_model()->rowCount() < entries && clock.elapsed() < 120'000) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        rss->select_all_preview();
    }
    QApplication::processEvents();

    const fs::path queue_file = download_queue_file(data);
    fs::create_directories(queue_file.parent_path());
    const int watch = inotify_init1(IN_NONBLOCK);
    inotify_add_watch(watch, queue_file.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);

    app.reset();
    clock.restart();
    if (manual) {
        handover::post_to(rss, [rss] { rss->download_selected(); });
    } else {
        handover::post_to(&remote, [&remote, &batch, data] { remote.take_background_batch(batch, data); });
    }
    // Done when every entry is queued and the hand-off has been answered (the manual path:
    // its items left the preview; the background one: no batch pending).
    const auto done = [&] {
        if (page.dl_queue().size() < static_cast<std::size_t>(entries)) return false;
        return manual ? rss->preview_model()->rowCount() == 0 : remote.pending_batches() == 0;
    };
    while (!done() && clock.elapsed() < 120'000) QApplication::processEvents(QEventLoop::AllEvents, 5);
    const qint64 total_ms = clock.elapsed();
    const double longest_ms = app.longest_ms;
    const QString longest_what = app.longest_what;
    const int writes = queue_file_writes(watch, queue_file);
    ::close(watch);

    std::printf("path:                     %s%s\n", path.c_str(),
                manual ? " (\"download selected\", NZBs fetched from a loopback indexer)" : " (a poll's batch)");
    std::printf("entries handed over:      %d (%.0f KB per NZB)\n", entries, bytes / 1024.0 / entries);
    std::printf("queued:                   %zu\n", page.dl_queue().size());
    std::printf("longest GUI turn:         %.1f ms (%s)\n", longest_ms, qPrintable(longest_what));
    std::printf("until all were queued:    %lld ms\n", static_cast<long long>(total_ms));
    std::printf("queue file writes:        %d\n\n", writes);
    const bool all = page.dl_queue().size() == static_cast<std::size_t>(entries);
    remote.shutdown();
    page.shutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const int entries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    const std::string only = argc > 2 ? argv[2] : "";
    TimedApp app(argc, argv);
    bool ok = true;
    for (const char* path : {"background", "manual"}) {
        if (only.empty() || only == path) ok = run(app, path, entries) && ok;
    }
    return ok ? 0 : 1;
}
