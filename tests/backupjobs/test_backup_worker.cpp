// The backup worker without a real news server: run-wide and per-source refusals, a unit
// whose articles were not all posted (a fake server refusing POSTs), and a cancel while
// the run waits for the program's 7-Zip lock.

#include <gtest/gtest.h>

#include <tuple>

#include <atomic>
#include <filesystem>
#include <memory>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "app/backup/backup_worker.h"
#include "app/backup/snapshot_store.h"
#include "engine/safeguards/connection_budget.h"
#include "engine/upload/native_uploader.h"
#include "job_recorder.h"
#include "app/vpn/kill_switch_latch.h"
#include "support/engine_text.h"
#include "support/fake_nntp_server.h"
#include "support/packing_paths.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace corvan;
using namespace corvan::backup;
using corvan::testing::ScratchDir;

namespace {

ProviderRecord provider(const std::string& host, int port, ProviderUsage usage = ProviderUsage::both) {
    ProviderRecord p;
    p.host = host;
    p.port = port;
    p.ssl = false;
    p.connections = 2;
    p.usage = usage;
    return p;
}

BackupJob base_job(const ScratchDir& dir) {
    BackupJob job;
    job.password = "unit-test-secret";
    job.work_dir = dir / "work";
    job.tool_dir = corvan::testing::tool_dir();
    job.snapshots = std::make_shared<SnapshotStore>(dir / "work" / "snapshots");
    return job;
}

bool has_nzb(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return false;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".nzb") return true;
    }
    return false;
}

}  // namespace

// A run that cannot start reports one failure named "ALL", creates no folder and starts no
// unit; the missing 7-Zip program is reported before a missing provider.
TEST(BackupWorker, RunWideFailuresTable) {
    struct Case {
        const char* label;
        bool tools;
        std::vector<ProviderRecord> providers;
        std::string error_start;
        bool kill_switch_holds = false;
    };
    const std::vector<Case> cases = {
        {"no 7-Zip program", false, {provider("127.0.0.1", 1)}, "Programm 7zz nicht gefunden: "},
        {"no provider allows uploads", true, {provider("127.0.0.1", 1, ProviderUsage::download)},
         "__KEY__bk.no_upload_provider"},
        {"empty provider list", true, {}, "__KEY__bk.no_upload_provider"},
        {"both missing: only the program is named", false, {}, "Programm 7zz nicht gefunden: "},
        {"the VPN kill switch holds the uploads", true, {provider("127.0.0.1", 1)}, "__KEY__bk.kill_switch_held", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir("bk-runwide");
        dir.write("src/a.txt", "a");
        BackupJob job = base_job(dir);
        if (!c.tools) job.tool_dir = dir / "no-tools";
        job.providers = c.providers;
        job.sources = {SourceOptions{dir / "src"}};
        if (c.kill_switch_holds) {
            job.kill_switch = KillSwitchLatch::make();
            job.kill_switch->trip();
        }

        const auto r = corvan::testing::run_backup(job);
        ASSERT_TRUE(r.finished);
        ASSERT_EQ(r.err.size(), 1u);
        EXPECT_EQ(r.err[0].first.unit_id.toStdString(), ALL_UNITS);
        // Errors are messages the page shows in the user's language (here German).
        EXPECT_EQ(corvan::testing::shown_de(r.err[0].second).rfind(c.error_start, 0), 0u) << r.err[0].second;
        EXPECT_TRUE(r.ok.empty());
        EXPECT_FALSE(r.logged("__KEY__bk.all_done"));
        EXPECT_FALSE(fs::exists(dir / "work" / "backup_temp"));
        EXPECT_EQ(r.sources_failed, QStringList{QString::fromStdString((dir / "src").string())});
    }
}

// A source that is missing, or lies inside the backup's own working or NZB folder, fails
// alone (report without unit id, naming the source exactly as given); nothing is packed.
TEST(BackupWorker, RefusedSourcesTable) {
    ScratchDir dir("bk-sources");
    dir.write("work/backup_temp/inside/a.txt", "x");
    dir.write("nzbs/inside/b.txt", "y");
    const std::string inside = "Der Ordner liegt im Arbeits- oder NZB-Ordner der Sicherung selbst: ";
    const std::vector<std::tuple<std::string, fs::path, std::string>> cases = {
        {"does not exist", dir / "missing", "Der Ordner existiert nicht: "},
        // The run clears its temporary folder before it looks at the sources.
        {"inside the temporary folder", dir / "work" / "backup_temp" / "inside", "Der Ordner existiert nicht: "},
        {"inside the NZB folder", dir / "nzbs" / "inside", inside},
    };
    for (const auto& [label, source, error] : cases) {
        SCOPED_TRACE(label);
        BackupJob job = base_job(dir);
        job.nzb_dir = dir / "nzbs";
        job.providers = {provider("127.0.0.1", 1)};
        job.sources = {SourceOptions{source}};
        const auto r = corvan::testing::run_backup(job);
        ASSERT_TRUE(r.finished);
        ASSERT_EQ(r.err.size(), 1u);
        EXPECT_TRUE(r.err[0].first.unit_id.isEmpty());
        EXPECT_EQ(r.err[0].first.source_path.toStdString(), source.string());
        // The reason is a message the page shows in the user's language (here German).
        EXPECT_EQ(corvan::testing::shown_de(r.err[0].second), error + source.string());
        EXPECT_TRUE(r.ok.empty());
        EXPECT_FALSE(r.logged("🔐"));
        EXPECT_FALSE(r.logged("__KEY__bk.all_done"));
        ASSERT_FALSE(r.log.empty());
        EXPECT_EQ(r.log.back(), "__KEY__bk.run_failed");
        EXPECT_EQ(r.sources_failed, QStringList{QString::fromStdString(source.string())});
    }
}

// The run's last log line says how it ended: finished only when every source was backed
// up whole; failed when nothing was (every unit refused by the server, or no source
// usable); finished with errors, naming how many sources were not, when some were.
TEST(BackupWorker, TheLastLogLineSaysHowTheRunEnded) {
    struct Case {
        const char* label;
        bool server_refuses;
        bool missing_source;
        bool good_source;
        std::string last;  // as shown in English
    };
    const std::vector<Case> cases = {
        {"every unit posted", false, false, true, "✅ Backup finished."},
        {"every unit refused by the server", true, false, true, "❌ Backup failed: nothing was backed up."},
        {"the only source missing", false, true, false, "❌ Backup failed: nothing was backed up."},
        {"one source missing, one posted", false, true, true,
         "⚠ Backup finished with errors: 1 source was not wholly backed up."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        corvan::test::FakeNntpServer server;
        if (c.server_refuses) {
            server.set_handler([](int, const std::string& line) -> std::optional<corvan::test::FakeNntpAction> {
                if (line == "<article>") return corvan::test::FakeNntpAction::reply("441 posting failed");
                return std::nullopt;
            });
        }
        ScratchDir dir("bk-endline");
        dir.write("Data/one/a.bin", corvan::testing::pseudo_random_bytes(3000, 1));
        dir.write("Data/two/b.bin", corvan::testing::pseudo_random_bytes(3000, 2));
        BackupJob job = base_job(dir);
        job.providers = {provider("127.0.0.1", server.port())};
        if (c.missing_source) job.sources.push_back(SourceOptions{dir / "missing"});
        if (c.good_source) job.sources.push_back(SourceOptions{dir / "Data"});
        job.adjust_upload = [](UploadParams& p) {
            p.retry_wait = std::chrono::milliseconds(1);
            p.backoff_base = std::chrono::milliseconds(1);
            p.backoff_cap = std::chrono::milliseconds(5);
            p.outage_limit = std::chrono::milliseconds(300);
        };
        const auto r = corvan::testing::run_backup(job);
        ASSERT_TRUE(r.finished);
        ASSERT_FALSE(r.log.empty());
        const std::string& last = r.log.back();
        const std::string shown =
            last.rfind("__KEY__", 0) == 0 ? corvan::testing::shown_en("@@" + last.substr(7)) : corvan::testing::shown_en(last);
        EXPECT_EQ(shown, c.last) << last;
    }
}

// A server that accepts the first article and refuses every later one: the upload returns
// with articles unposted, and that is a failed unit — no finished_ok, no NZB index, the
// snapshot not committed (the source still counts as never backed up), no temporary data.
TEST(BackupWorker, UnitWithRefusedArticlesIsAFailure) {
    corvan::test::FakeNntpServer server;
    std::atomic<int> articles{0};
    server.set_handler([&articles](int, const std::string& line) -> std::optional<corvan::test::FakeNntpAction> {
        if (line == "<article>" && ++articles > 1) return corvan::test::FakeNntpAction::reply("441 posting failed");
        return std::nullopt;
    });

    ScratchDir dir("bk-refused");
    dir.write("Data/payload.bin", corvan::testing::pseudo_random_bytes(20000, 3));
    BackupJob job = base_job(dir);
    job.providers = {provider("127.0.0.1", server.port())};
    job.sources = {SourceOptions{dir / "Data", std::string(MODE_WHOLE)}};
    job.adjust_upload = [](UploadParams& p) {
        p.article_size = 4000;  // several articles from one small volume
        p.retry_wait = std::chrono::milliseconds(1);
        p.backoff_base = std::chrono::milliseconds(1);
        p.backoff_cap = std::chrono::milliseconds(5);
        p.outage_limit = std::chrono::milliseconds(300);
    };
    const auto snapshots = job.snapshots;

    const auto r = corvan::testing::run_backup(job);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(r.ok.empty());
    ASSERT_EQ(r.err.size(), 1u);
    EXPECT_EQ(r.err[0].first.unit_name.toStdString(), "Data");
    EXPECT_NE(corvan::testing::shown_en(r.err[0].second).find("Upload incomplete: 1 of "), std::string::npos)
        << r.err[0].second;
    EXPECT_GE(server.articles_received(), 2);
    EXPECT_FALSE(has_nzb(dir / "work" / "backup_nzb"));
    EXPECT_FALSE(snapshots->load(dir / "Data").has_value());
    EXPECT_TRUE(fs::is_empty(dir / "work" / "backup_temp"));
    EXPECT_EQ(r.sources_failed, QStringList{QString::fromStdString((dir / "Data").string())});
}

// The backup packs under the program's 7-Zip lock: while another holder keeps it, the unit
// waits; destroying the worker (as the page does at shutdown) cancels and joins, and the
// unit ends as a failure with its staged snapshot discarded.
TEST(BackupWorker, CancelWhileWaitingForTheSevenZipLockJoins) {
    ScratchDir dir("bk-cancel");
    dir.write("Data/a.txt", "abc");
    SevenZipMutex lock;
    ASSERT_TRUE(lock.acquire("upload-pack-7"));

    BackupJob job = base_job(dir);
    job.providers = {provider("127.0.0.1", 1)};
    job.sources = {SourceOptions{dir / "Data", std::string(MODE_WHOLE)}};
    job.sevenz_mutex = &lock;
    const auto snapshots = job.snapshots;

    corvan::testing::BackupRecord r;
    QObject page;
    auto worker = std::make_unique<BackupWorker>(job);
    corvan::testing::record_backup(*worker, r, &page);
    worker->start();
    ASSERT_TRUE(corvan::testing::eventually_with_events([&] { return r.logged("waiting for 7-Zip (held by upload-pack-7)"); }));
    worker.reset();  // cancel + join
    lock.release();
    ASSERT_TRUE(corvan::testing::eventually_with_events([&] { return r.finished; }));

    EXPECT_TRUE(r.ok.empty());
    ASSERT_EQ(r.err.size(), 1u);
    EXPECT_EQ(corvan::testing::shown_de(r.err[0].second), "Sicherung abgebrochen.");
    EXPECT_EQ(r.sources_failed, QStringList{QString::fromStdString((dir / "Data").string())});
    EXPECT_FALSE(snapshots->load(dir / "Data").has_value());
    EXPECT_FALSE(has_nzb(dir / "work" / "backup_nzb"));
    EXPECT_FALSE(fs::exists(dir / "work" / "backup_temp" / "Data"));
}

namespace {

// Backs up a small folder to a fake server and returns the server's accepted articles.
struct FakePosting {
    corvan::test::FakeNntpServer server;
    ScratchDir dir{"bk-fake"};
    corvan::testing::BackupRecord record;
    int speed_limit_kbps = 0;                 // the provider's
    std::shared_ptr<UploadPacer> pacer_seen;  // what the upload posted under

    void run(BackupJob job) {
        job.work_dir = dir / "work";
        job.tool_dir = corvan::testing::tool_dir();
        job.password = "pw";
        ProviderRecord p = provider("127.0.0.1", server.port());
        p.connections = 4;
        p.speed_limit_kbps = speed_limit_kbps;
        job.providers = {p};
        job.sources = {SourceOptions{dir / "Data", std::string(MODE_WHOLE)}};
        job.adjust_upload = [this](UploadParams& params) {
            params.article_size = 2000;  // many articles
            pacer_seen = params.pacer;
        };
        dir.write("Data/payload.bin", corvan::testing::pseudo_random_bytes(40000, 9));
        record = corvan::testing::run_backup(job);
    }
};

std::string header(const std::string& article, const std::string& name) {
    const auto at = article.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const auto start = at + name.size() + 4;
    return article.substr(start, article.find("\r\n", start) - start);
}

}  // namespace

// The no-newsgroup option: ticked, a backup goes to the neutral group only; cleared, it
// goes to the upload newsgroups like any upload (the watch folders' "no newsgroup" marker
// left out). The NZB index names the same groups.
TEST(BackupWorker, NoNewsgroupOptionTable) {
    const std::vector<std::string> configured = {"alt.binaries.test.backupjobs", "__none__", "alt.binaries.corvan"};
    struct Case {
        bool no_newsgroup;
        std::string groups_header;
    };
    for (const auto& c : {Case{true, "alt.binaries.boneless"},
                          Case{false, "alt.binaries.test.backupjobs,alt.binaries.corvan"}}) {
        SCOPED_TRACE(c.no_newsgroup);
        FakePosting posting;
        BackupJob job;
        job.no_newsgroup = c.no_newsgroup;
        job.newsgroups = configured;
        posting.run(job);
        ASSERT_EQ(posting.record.ok.size(), 1u);
        const auto articles = posting.server.articles();
        ASSERT_FALSE(articles.empty());
        for (const auto& a : articles) EXPECT_EQ(header(a, "Newsgroups"), c.groups_header);
        const std::string nzb = corvan::testing::read_file(posting.record.ok[0].nzb_path.toStdString());
        EXPECT_EQ(nzb.find("__none__"), std::string::npos);
        EXPECT_NE(nzb.find("<group>" + c.groups_header.substr(0, c.groups_header.find(',')) + "</group>"),
                  std::string::npos);
    }
}

// The backup's uploader asks the program's connection budget like any upload: while a
// download holds the same server, it gets half of the provider's connections.
TEST(BackupWorker, UploadTakesItsShareOfTheConnectionBudget) {
    FakePosting posting;
    ConnectionBudget budget;
    auto download = budget.acquire("127.0.0.1", 4, "download");
    ASSERT_EQ(download.count(), 4);
    BackupJob job;
    job.budget = &budget;
    posting.run(job);
    ASSERT_EQ(posting.record.ok.size(), 1u);
    EXPECT_GT(posting.server.articles().size(), 4u);
    EXPECT_EQ(posting.server.connections_accepted(), 2);
}

// The backup posts under its provider's speed limit like any upload: with the program's
// pacers it draws from the one its server shares with the upload queue (so both together
// keep to the limit), without them from one of its own at the provider's limit.
TEST(BackupWorker, UploadKeepsToTheProvidersSpeedLimit) {
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared);
        FakePosting posting;
        posting.speed_limit_kbps = 300;
        UploadPacers pacers;
        const auto queue_pacer = pacers.for_host("127.0.0.1", 300);
        BackupJob job;
        if (shared) job.pacers = &pacers;
        posting.run(job);
        ASSERT_EQ(posting.record.ok.size(), 1u);
        ASSERT_TRUE(posting.pacer_seen);
        EXPECT_EQ(posting.pacer_seen->rate(), 300 * 1024.0);
        EXPECT_EQ(posting.pacer_seen == queue_pacer, shared);
    }
}

// Each source is packed with its own compression and volume size, not those of the first
// source of the run.
TEST(BackupWorker, EachSourceIsPackedWithItsOwnOptions) {
    corvan::test::FakeNntpServer server;
    ScratchDir dir("bk-options");
    dir.write("Plain/a.bin", corvan::testing::pseudo_random_bytes(5000, 1));
    dir.write("Dense/b.bin", corvan::testing::pseudo_random_bytes(5000, 2));
    const fs::path argv_log = dir / "argv.log";
    BackupJob job = base_job(dir);
    job.tool_dir = corvan::testing::recording_tools(dir.path(), argv_log);
    job.providers = {provider("127.0.0.1", server.port())};
    job.sources = {SourceOptions{dir / "Plain", std::string(MODE_WHOLE), "Keine", 7},
                   SourceOptions{dir / "Dense", std::string(MODE_WHOLE), "Ultra", 3}};
    const auto r = corvan::testing::run_backup(job);
    ASSERT_EQ(r.ok.size(), 2u);

    // One block of lines per 7zz start, each beginning with the program's own path.
    std::map<std::string, std::set<std::string>> args_of;  // archive name → switches
    std::set<std::string>* current = nullptr;
    std::set<std::string> switches;
    std::istringstream lines(corvan::testing::read_file(argv_log));
    for (std::string line; std::getline(lines, line);) {
        if (line == (job.tool_dir / "7zz").string()) {
            switches.clear();
            current = &switches;
        } else if (current && line.size() > 3 && line.compare(line.size() - 3, 3, ".7z") == 0) {
            args_of[fs::path(line).filename().string().substr(0, 5)] = switches;
        } else if (current && !line.empty() && line[0] == '-') {
            switches.insert(line);
        }
    }
    ASSERT_EQ(args_of.size(), 2u);
    EXPECT_TRUE(args_of["Plain"].count("-mx=0") && args_of["Plain"].count("-v7m"));
    EXPECT_TRUE(args_of["Dense"].count("-mx=9") && args_of["Dense"].count("-v3m"));
}
