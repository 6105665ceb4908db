// The dashboard and the statistics page under load, and the speed test's client:
//  1. statistics refresh over 100,000 upload and 100,000 download history rows and three
//     years of daily rows: the query (worker thread) and the apply + paint (GUI thread);
//  2. one dashboard tick (disk card request + upload list) with 5,000 queued tasks;
//  3. the speed test's download streams against a loopback server in a child process,
//     next to `curl` on the same server: throughput and CPU seconds per GB.
// Runs on the offscreen platform; prints milliseconds and MB/s.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QImage>
#include <QSignalSpy>

#include "app/app_controller.h"
#include "app/speedtest/speed_test.h"
#include "app/stats/stats_model.h"
#include "core/settings/config_manager.h"
#include "core/storage/database.h"
#include "engine/tasks/queue_manager.h"
#include "gui/tabs/dashboard/dashboard_tab.h"
#include "gui/tabs/stats/stats_tab.h"
#include "support/scratch_dir.h"
#include "support/speed_server.h"

using namespace corvan;

namespace {

// RUSAGE_SELF covers all threads of this process. RUSAGE_CHILDREN covers a child only once it has
// been waited for, which bench_speed relies on.
double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Fills the three tables within a single _cursor call. The sizes are widened to 64 bits before the
// multiplication, because i * 1048576 passes the range of int from i = 2048 on.
void fill(Database& db) {
    db._cursor([](Database::Cursor& cur) {
        for (int i = 0; i < 100000; ++i) {
            cur.execute(
                "INSERT INTO uploads (original_name, original_size, file_hash, status, created_at, completed_at) "
                "VALUES (?, ?, ?, 'completed', ?, ?)",
                {"upload " + std::to_string(i), std::int64_t(i) * 1048576, "h" + std::to_string(i), 1.6e9 + i,
                 1.6e9 + i + 60});
            cur.execute(
                "INSERT INTO downloads (content_name, nzb_name, download_size, status, created_at, completed_at) "
                "VALUES (?, ?, ?, 'completed', ?, ?)",
                {"download " + std::to_string(i), "x.nzb", std::int64_t(i) * 1048576, 1.6e9 + i, 1.6e9 + i + 60});
        }
        const QDate today = QDate::currentDate();
        // 1095 days are three years of 365, counted back from today, with one row per date.
        for (int d = 0; d < 1095; ++d) {
            // The shift counts in steps of 256 MiB: d = 49 gives 12.25 GiB, and d = 50 starts
            // again at 0, so the days differ in height.
            cur.execute(
                "INSERT INTO stats (date, bytes_uploaded, files_uploaded, bytes_downloaded, files_downloaded, "
                "upload_seconds, timed_bytes_uploaded) VALUES (?, ?, ?, ?, ?, ?, ?)",
                {today.addDays(-d).toString(Qt::ISODate).toStdString(), std::int64_t(d % 50) << 28, std::int64_t(3),
                 std::int64_t(d % 30) << 28, std::int64_t(2), 100.0, std::int64_t(d % 50) << 28});
        }
    });
}

void bench_stats(const std::filesystem::path& dir) {
    Database db(dir / "db");
    fill(db);
    for (const int days : stats::PERIOD_DAYS) {
        QElapsedTimer t;
        t.start();
        // Ten calls per period, and the printed time is their mean. The result is dropped on
        // purpose, as just the query is measured.
        for (int i = 0; i < 10; ++i) (void)stats::collect(db, days, QDate::currentDate());
        std::printf("stats query %4d days (worker):      %7.2f ms\n", days, t.nsecsElapsed() / 1e6 / 10);
    }
    TabContext ctx;
    ctx.database = &db;
    StatsTab page(ctx);
    page.resize(1366, 768);  // one screen: what a frame paints
    page.show();
    QImage img(page.size(), QImage::Format_ARGB32);
    // The same index picks the combo entry and the PERIOD_DAYS value printed with it, so both must
    // keep the same order.
    for (int index = 0; index < 4; ++index) {
        // Connected before the period changes, so a refresh signal sent during the change is
        // counted too.
        QSignalSpy spy(&page, &StatsTab::refreshed);
        page.period_combo()->setCurrentIndex(index);
        spy.wait(60000);
        QElapsedTimer t;
        t.start();
        constexpr int N = 10;
        // wait runs the event loop until the signal comes or 60 s pass, so the measured round trip
        // includes the delivery back to the GUI thread.
        for (int i = 0; i < N; ++i) {
            page._refresh_stats();
            QSignalSpy s2(&page, &StatsTab::refreshed);
            s2.wait(60000);
        }
        const double round_trip = t.nsecsElapsed() / 1e6 / N;
        t.restart();
        // render draws into the image before it returns, so this is paint time without the event
        // loop or a window system.
        for (int i = 0; i < N; ++i) page.render(&img);
        std::printf("stats page %4d days: refresh round trip %7.2f ms, paint %7.2f ms (GUI)\n",
                    stats::PERIOD_DAYS[index], round_trip, t.nsecsElapsed() / 1e6 / N);
    }
}

void bench_dashboard(const std::filesystem::path& dir) {
    ConfigManager cfg(dir / "cfg");
    Database db(dir / "dashdb");
    AppController ctl(dir, dir / "data", &cfg, &db, nullptr);
    // The tasks are entries in the queue alone, with a stated size of 1 MiB each; the bench
    // creates no files for them.
    for (int i = 0; i < 5000; ++i) ctl.queue().add_task("/src/task" + std::to_string(i), 1 << 20);
    TabContext ctx;
    ctx.config = &cfg;
    ctx.data_dir = dir / "data";
    DashboardTab page(ctx);
    page.set_controller(&ctl);
    page.resize(1600, 1000);
    page.show();
    // Handles the events that show() has posted, so that work does not land in the first measured
    // tick.
    QApplication::processEvents();
    QElapsedTimer t;
    t.start();
    constexpr int N = 100;
    for (int i = 0; i < N; ++i) {
        // Changes one task before each refresh, going round ids 1 to 15: i = 14 updates id 15, and
        // i = 15 is back at id 1. This counts on ids that start at 1 in a fresh database.
        ctl.queue().update_task(1 + i % 15, Json{{"progress", double(i)}});
        page._refresh_all();
    }
    const double tick = t.nsecsElapsed() / 1e6 / N;
    t.restart();
    QImage img(page.size(), QImage::Format_ARGB32);
    for (int i = 0; i < 10; ++i) page.render(&img);
    std::printf("dashboard tick, 5000 tasks:          %7.2f ms (+ paint %6.2f ms)\n", tick, t.nsecsElapsed() / 1e6 / 10);
}

// The server runs in a child process, so this process's CPU time is the client's alone.
void bench_speed() {
    // Carries the server's URL from the child to the parent, since the port is known only after
    // the server has started there.
    int port_pipe[2];
    if (pipe(port_pipe) != 0) return;
    const pid_t server_pid = fork();
    // The server is built after the fork, so whatever it starts belongs to the child. pause()
    // holds the child until a signal arrives, and _exit skips the exit handlers inherited from the
    // parent.
    if (server_pid == 0) {
        testing::SpeedServer server;
        const std::string url = server.url("/file");
        (void)!write(port_pipe[1], url.c_str(), url.size() + 1);
        pause();
        _exit(0);
    }
    // Zero-filled and read one byte short, so the URL is terminated in every case. The read blocks
    // until the child has written, which also means that its server object exists.
    char buf[256] = {};
    (void)!read(port_pipe[0], buf, sizeof buf - 1);
    const std::string url = buf;
    constexpr int STREAMS = 4;
    constexpr int SECONDS = 3;

    speedtest::Options opt;
    opt.server = {"loopback", url, "", {}};
    opt.mode = speedtest::Mode::Download;
    opt.streams = STREAMS;
    opt.duration = std::chrono::seconds(SECONDS);
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    speedtest::SpeedTest test(opt, [](const speedtest::Report&) {}, speedtest::format_bytes_rate);
    test.start();
    test.join();
    // Taken after join, so the work of the streams is complete. The server's share is missing from
    // it because that is another process.
    const double ours_cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
    const auto r = test.download_result();
    std::printf("speed test client: %d streams  %8.1f MB/s  %6.2f CPU s/GB\n", STREAMS, r.avg_bps / 1048576,
                ours_cpu / (static_cast<double>(r.bytes) / 1073741824.0));

    // curl on the same server: the same number of parallel transfers for the same time.
    const std::string cmd = "bash -c 'for i in $(seq " + std::to_string(STREAMS) + "); do curl -s -o /dev/null -w \"%{size_download}\\n\" --max-time " +
                            std::to_string(SECONDS) + " " + url + " & done; wait'";
    // The server child has not been waited for yet, so its time is not in this counter. The shell
    // and its curl processes enter it when pclose has reaped the shell, which itself waits for
    // them.
    const double child0 = cpu_seconds(RUSAGE_CHILDREN);
    QElapsedTimer t;
    t.start();
    FILE* p = popen(cmd.c_str(), "r");
    // Each curl prints its byte count on a line of its own, also when the time limit ends it; the
    // sum is the total of the parallel transfers.
    double bytes = 0;
    char line[64];
    while (p && std::fgets(line, sizeof line, p)) bytes += std::atof(line);
    if (p) pclose(p);
    const double secs = t.nsecsElapsed() / 1e9;
    const double curl_cpu = cpu_seconds(RUSAGE_CHILDREN) - child0;
    std::printf("curl:              %d streams  %8.1f MB/s  %6.2f CPU s/GB\n", STREAMS, bytes / secs / 1048576,
                curl_cpu / (bytes / 1073741824.0));
    // Must stay behind the reading of curl_cpu: waitpid adds the server's CPU time to the
    // children's counter.
    kill(server_pid, SIGTERM);
    waitpid(server_pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    bench_speed();  // forks: before Qt starts threads
    // The last argument 0 keeps a platform that the caller has already set.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    testing::ScratchDir dir("bench-dash");
    bench_dashboard(dir.path());
    bench_stats(dir.path());
    return 0;
}
