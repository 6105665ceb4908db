// The restore worker's refusals, which need no news server: no provider for downloads, a
// destination that cannot be created or written, an NZB that cannot be read. And how a
// restored unit is merged into a destination that holds mount points and busy names.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/backup/restore_worker.h"
#include "app/vpn/kill_switch_latch.h"
#include "core/system/file_safety.h"
#include "core/system/owned_folder.h"
#include "core/system/queued_handover.h"
#include "job_recorder.h"
#include "support/engine_text.h"
#include "support/full_tmpfs.h"
#include "support/fake_nntp_reader.h"
#include "support/packing_paths.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace corvan;
using namespace corvan::backup;
using corvan::testing::ScratchDir;

namespace {

// A restore of the unit "unit.7z.001" with `data`, which `reader` serves in articles of
// 10,000 bytes, into `dir`/out.
RestoreJob served_unit(corvan::test::FakeNntpReader& reader, const ScratchDir& dir, const std::string& data,
                       std::string password = "pw") {
    const auto entry = corvan::test::serve_file(reader, "unit.7z.001", data, 10000);
    RestoreJob job;
    job.nzb_path = dir.write("unit_2026-03-05.nzb", corvan::test::make_nzb_xml({entry}));
    job.password = std::move(password);
    job.dest_dir = dir / "out";
    ProviderRecord p;
    p.host = "127.0.0.1";
    p.port = reader.port();
    p.ssl = false;
    p.connections = 2;
    job.providers = {p};
    job.temp_base_dir = dir / "dl_temp";
    return job;
}

// A restore of one 5-article unit with data from `seed`.
RestoreJob served_unit(corvan::test::FakeNntpReader& reader, const ScratchDir& dir, std::uint32_t seed) {
    return served_unit(reader, dir, corvan::test::test_bytes(50000, seed));
}

// A tmpfs mounted on a folder for the scope (root only); ok() is false when the mount was
// refused.
class TmpfsMount {
public:
    TmpfsMount(const fs::path& at, bool read_only) : _at(at) {
        _ok = ::mount("tmpfs", at.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, "size=4m,mode=0755") == 0;
    }
    ~TmpfsMount() {
        if (_ok) ::umount2(_at.c_str(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool ok() const { return _ok; }

private:
    fs::path _at;
    bool _ok = false;
};

// Records the worker's end in `r`, received queued on `page`'s thread as the page does.
void record_end(RestoreWorker& worker, corvan::testing::RestoreRecord& r, QObject& page) {
    QObject::connect(
        &worker, &RestoreWorker::finished_ok, &page,
        [&r] {
            handover::received(RestoreWorker::reports_channel());
            r.done = r.ok = true;
        },
        Qt::QueuedConnection);
    QObject::connect(
        &worker, &RestoreWorker::finished_err, &page,
        [&r](const QString& e) {
            handover::received(RestoreWorker::reports_channel());
            r.done = true;
            r.error = e.toStdString();
        },
        Qt::QueuedConnection);
}

}  // namespace

TEST(RestoreWorker, RefusalsTable) {
    ScratchDir dir("bk-restore");
    const fs::path nzb = dir.write("unit_2026-03-05.nzb", "<nzb/>");
    dir.write("a-file", "x");
    ProviderRecord upload_only;
    upload_only.host = "127.0.0.1";
    upload_only.port = 1;
    upload_only.usage = ProviderUsage::upload;
    ProviderRecord both = upload_only;
    both.usage = ProviderUsage::both;

    struct Case {
        const char* label;
        std::vector<ProviderRecord> providers;
        fs::path nzb;
        fs::path dest;
        std::string error_start;  // as the English window shows it
        std::string german_start;  // as the German window shows it
        bool dest_created;
    };
    const std::vector<Case> cases = {
        {"no provider allows downloads", {upload_only}, nzb, dir / "out1" / "deep", "__KEY__bk.no_dl_provider",
         "__KEY__bk.no_dl_provider", false},
        {"destination below a file cannot be created", {both}, nzb, dir / "a-file" / "sub",
         "The restore folder cannot be created: ", "Der Zielordner der Wiederherstellung kann nicht angelegt", false},
        {"destination on a read-only file system", {both}, nzb, "/proc", "The restore folder is not writable: /proc",
         "In den Zielordner der Wiederherstellung kann nicht geschrieben werden: /proc", true},
        {"NZB that does not exist", {both}, dir / "missing.nzb", dir / "out2" / "deep", "__KEY__bk.dl_failed",
         "__KEY__bk.dl_failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RestoreJob job;
        job.nzb_path = c.nzb;
        job.password = "pw";
        job.dest_dir = c.dest;
        job.providers = c.providers;
        job.tool_dir = corvan::testing::tool_dir();
        job.temp_base_dir = dir / "dl_temp";
        const auto r = corvan::testing::run_restore(job);
        ASSERT_TRUE(r.done);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(corvan::testing::shown_en(r.error).rfind(c.error_start, 0), 0u) << r.error;
        EXPECT_EQ(corvan::testing::shown_de(r.error).rfind(c.german_start, 0), 0u) << r.error;
        EXPECT_EQ(fs::is_directory(c.dest), c.dest_created);
    }
}

// Destroying a running restore (as the page does at shutdown) stops the download and
// joins; the restore ends as a failure, never as restored.
TEST(RestoreWorker, DestroyedWhileDownloadingCancelsAndJoins) {
    // Declared before the reader, so they outlive its connection threads, which run the
    // script until the reader is destroyed.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> asked{0};
    corvan::test::FakeNntpReader reader;
    reader.set_script([&](int, const std::string&, int) {
        corvan::test::ReaderAction a;
        a.before_reply = [&asked, released] {
            ++asked;
            released.wait();  // the server holds every article back
        };
        return a;
    });
    ScratchDir dir("bk-restore-cancel");
    const RestoreJob job = served_unit(reader, dir, 5);

    corvan::testing::RestoreRecord r;
    QObject page;
    auto worker = std::make_unique<RestoreWorker>(job);
    record_end(*worker, r, page);
    worker->start();
    ASSERT_TRUE(corvan::testing::eventually([&] { return asked.load() > 0; }));
    worker.reset();  // cancel + join while the articles are held back
    release.set_value();
    ASSERT_TRUE(corvan::testing::eventually_with_events([&] { return r.done; }));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, tr_message("bk.restore_cancelled"));
}

// A cancel that arrives after the worker's own check, while the engine is about to start
// (the engine clears its cancel flag as a run begins), still ends the restore, and before
// a single article is asked for. The hook holds the worker exactly in that gap.
TEST(RestoreWorker, CancelArrivingAsTheEngineStartsEndsTheRestore) {
    corvan::test::FakeNntpReader reader;
    ScratchDir dir("bk-restore-gap");
    const RestoreJob job = served_unit(reader, dir, 7);

    std::promise<void> at_engine;
    std::promise<void> go_on;
    std::shared_future<void> released = go_on.get_future().share();
    corvan::testing::RestoreRecord r;
    QObject page;
    auto worker = std::make_unique<RestoreWorker>(job);
    worker->set_before_download([&at_engine, released] {
        at_engine.set_value();
        released.wait();
    });
    record_end(*worker, r, page);
    worker->start();
    at_engine.get_future().wait();  // past the worker's own check, before the engine began
    worker->cancel();
    go_on.set_value();
    ASSERT_TRUE(corvan::testing::eventually_with_events([&r] { return r.done; }));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, tr_message("bk.restore_cancelled"));
    EXPECT_EQ(corvan::testing::shown_en(r.error), "Restore cancelled.");
    EXPECT_EQ(corvan::testing::shown_de(r.error), "Wiederherstellung abgebrochen.");
    EXPECT_EQ(reader.total_body_requests(), 0);
    EXPECT_FALSE(fs::exists(dir / "out" / "unit.7z.001"));
    EXPECT_TRUE(worker->join_for(std::chrono::seconds(30)));
}

// The VPN kill switch reaches a restore, which fetches through an engine of its own: one
// asked for while the switch holds never starts, one under way when it trips is cancelled.
// Either way the restore fails, restores nothing and says that the kill switch stopped it.
TEST(RestoreWorker, TheKillSwitchStopsARestoreAndSaysWhy) {
    for (const bool trips_while_fetching : {false, true}) {
        SCOPED_TRACE(trips_while_fetching ? "trips while fetching" : "holds before the start");
        // Declared before the reader, so they outlive its connection threads, which run
        // the script until the reader is destroyed.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> asked{0};
        corvan::test::FakeNntpReader reader;
        reader.set_script([&](int, const std::string&, int) {
            corvan::test::ReaderAction a;
            a.before_reply = [&asked, released] {
                ++asked;
                released.wait();  // every article is held back
            };
            return a;
        });
        ScratchDir dir("bk-restore-kill");
        RestoreJob job = served_unit(reader, dir, 9);
        job.kill_switch = KillSwitchLatch::make();
        if (!trips_while_fetching) job.kill_switch->trip();

        corvan::testing::RestoreRecord r;
        QObject page;
        auto worker = std::make_unique<RestoreWorker>(job);
        record_end(*worker, r, page);
        worker->start();
        if (trips_while_fetching) {
            ASSERT_TRUE(corvan::testing::eventually([&] { return asked.load() > 0; }));
            job.kill_switch->trip();
        }
        ASSERT_TRUE(corvan::testing::eventually_with_events([&] { return r.done; }));
        release.set_value();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, trips_while_fetching ? "__KEY__bk.kill_switch_cut" : "__KEY__bk.kill_switch_held");
        if (!trips_while_fetching) EXPECT_EQ(reader.total_body_requests(), 0);
        EXPECT_FALSE(fs::exists(dir / "out" / "unit.7z.001"));
        EXPECT_TRUE(worker->join_for(std::chrono::seconds(30)));
    }
}

// A restore into a full destination (a tmpfs of its own, every byte of the unit fetched):
// the fetched and extracted files are kept and the failure says where; once there is
// room the same restore started again places them byte for byte without asking the
// server for one article more.
TEST(RestoreWorker, AFullDestinationKeepsTheFetchedFilesAndTheNextRestorePlacesThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    ScratchDir dir("bk-restore-full");
    const std::string payload = corvan::test::test_bytes(300000, 91);
    dir.write("pack/Src/payload.bin", payload);
    const auto packed = corvan::testing::run_tool(
        {(corvan::testing::tool_dir() / "7zz").string(), "a", "-t7z", "-pPW-full", "-mhe=on", "-mx=0", "-v1m",
         "unit.7z", "Src"},
        dir / "pack");
    ASSERT_TRUE(packed.ok()) << packed.tail(20);
    corvan::testing::FullTmpfs dest(dir / "out", "1m");
    if (!dest.mounted) GTEST_SKIP() << "tmpfs mount refused: " << std::strerror(errno);

    corvan::test::FakeNntpReader reader;
    RestoreJob job = served_unit(reader, dir, corvan::testing::read_file(dir / "pack/unit.7z.001"), "PW-full");
    job.tool_dir = corvan::testing::tool_dir();
    job.space_wait = std::chrono::milliseconds(0);
    const auto failed = corvan::testing::run_restore(job);
    ASSERT_TRUE(failed.done);
    EXPECT_FALSE(failed.ok);
    const std::string shown = corvan::testing::shown_en(failed.error);
    EXPECT_NE(shown.find("the fetched files are kept in"), std::string::npos) << shown;
    const int fetched = reader.total_body_requests();
    EXPECT_GT(fetched, 0);
    // Kept whole on the disk that had room, under a visible name.
    bool kept = false;
    for (const auto& e : fs::recursive_directory_iterator(dir / "dl_temp")) {
        if (e.path().filename() == "payload.bin") kept = corvan::testing::read_file(e.path()) == payload;
    }
    EXPECT_TRUE(kept) << shown;

    dest.make_room();
    const auto placed = corvan::testing::run_restore(job);
    EXPECT_TRUE(placed.ok) << placed.error;
    EXPECT_EQ(corvan::testing::read_file(dir / "out" / "Src" / "payload.bin"), payload);
    EXPECT_EQ(reader.total_body_requests(), fetched);  // nothing fetched again
}

// The merge of a restored unit into its destination. The destination holds a mount point
// inside the unit's source folder (every move into it crosses file systems), below it a
// read-only mount (nothing can be placed there), and names the restore also brings. A
// file made under the free name the moment the merge picked it is never replaced.
// Everything that can be placed is placed, the rest is kept in the restore's folder
// (visible, named in the failure), and the restore is not reported as a success.
TEST(RestoreWorker, MergeCrossesMountPointsNeverReplacesAndKeepsWhatCannotBePlaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    ScratchDir dir("bk-restore-merge");
    // The unit, packed as the backup packs: Src/{a-notes.txt, mnt/a.txt, mnt/new/d.txt, mnt/ro/c.txt}.
    dir.write("pack/Src/a-notes.txt", "restored notes\n");
    dir.write("pack/Src/mnt/a.txt", "restored a\n");
    dir.write("pack/Src/mnt/new/d.txt", "restored d\n");
    dir.write("pack/Src/mnt/ro/c.txt", "restored c\n");
    const auto packed = corvan::testing::run_tool(
        {(corvan::testing::tool_dir() / "7zz").string(), "a", "-t7z", "-pPW-merge", "-mhe=on", "-v1m", "unit.7z", "Src"},
        dir / "pack");
    ASSERT_TRUE(packed.ok()) << packed.tail(20);

    const fs::path dest = dir / "out";
    dir.write("out/Src/a-notes.txt", "old notes\n");
    fs::create_directories(dest / "Src/mnt");
    TmpfsMount mount(dest / "Src/mnt", false);
    if (!mount.ok()) GTEST_SKIP() << "tmpfs mount refused: " << std::strerror(errno);
    std::ofstream(dest / "Src/mnt/a.txt", std::ios::binary) << "old a\n";
    fs::create_directories(dest / "Src/mnt/ro");
    TmpfsMount ro_mount(dest / "Src/mnt/ro", true);
    ASSERT_TRUE(ro_mount.ok()) << std::strerror(errno);

    corvan::test::FakeNntpReader reader;
    RestoreJob job = served_unit(reader, dir, corvan::testing::read_file(dir / "pack/unit.7z.001"), "PW-merge");
    job.tool_dir = corvan::testing::tool_dir();

    corvan::testing::RestoreRecord r;
    QObject page;
    RestoreWorker worker(job);
    record_end(worker, r, page);
    // Another program takes the free name "a-notes (2).txt" as soon as the merge names it.
    std::atomic<bool> raced{false};
    QObject::connect(
        &worker, &RestoreWorker::log, &page,
        [&](const QString& line) {
            handover::received(RestoreWorker::reports_channel());
            const std::string text = line.toStdString();
            if (text.find("bk.restore_renamed") == std::string::npos || text.find("a-notes.txt") == std::string::npos) {
                return;
            }
            if (file_safety::create_exclusive(dest / "Src/a-notes (2).txt", "racer\n", fs::perms(0644))) raced = true;
        },
        Qt::DirectConnection);
    worker.start();
    ASSERT_TRUE(corvan::testing::eventually_with_events([&r] { return r.done; }, std::chrono::minutes(2)));
    ASSERT_TRUE(worker.join_for(std::chrono::seconds(30)));

    EXPECT_FALSE(r.ok);
    EXPECT_EQ(corvan::testing::shown_en(r.error).rfind("Not everything could be placed in " + dest.string(), 0), 0u)
        << r.error;
    // Nothing replaced: the old notes, the restored ones and (when it won a name) the racer's.
    EXPECT_EQ(corvan::testing::read_file(dest / "Src/a-notes.txt"), "old notes\n");
    std::multiset<std::string> notes;
    for (const auto& e : fs::directory_iterator(dest / "Src")) {
        if (e.path().filename().string().starts_with("a-notes (")) notes.insert(corvan::testing::read_file(e.path()));
    }
    std::multiset<std::string> expected_notes{"restored notes\n"};
    if (raced) expected_notes.insert("racer\n");
    EXPECT_EQ(notes, expected_notes);
    // Placed across the mount point, beside what was there.
    EXPECT_EQ(corvan::testing::read_file(dest / "Src/mnt/a.txt"), "old a\n");
    EXPECT_EQ(corvan::testing::read_file(dest / "Src/mnt/a (2).txt"), "restored a\n");
    EXPECT_EQ(corvan::testing::read_file(dest / "Src/mnt/new/d.txt"), "restored d\n");
    // What the read-only mount refused is kept, in a folder the user sees.
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(dest)) {
        const std::string name = e.path().filename().string();
        EXPECT_FALSE(name.starts_with(".corvan-restore-")) << name;
        if (name.starts_with("corvan-restore-")) kept.push_back(e.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(corvan::testing::read_file(kept.front() / "Src/mnt/ro/c.txt"), "restored c\n");
    EXPECT_NE(corvan::testing::shown_en(r.error).find(kept.front().string()), std::string::npos) << r.error;
    EXPECT_FALSE(fs::exists(dest / "Src/mnt/ro/c.txt"));
}

// The staging folder of a restore into the destination, with its lock file: one whose
// owner is gone (the program was killed while restoring) is removed by the next restore
// into that destination, lock file and all; one a restore running now holds stays.
TEST(RestoreWorker, StagingFoldersOfADeadOwnerGoAtTheNextRestoreThoseOfALiveOneStay) {
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live owner" : "dead owner");
        ScratchDir dir("bk-restore-left");
        dir.write("pack/Src/a.txt", "restored a\n");
        const auto packed = corvan::testing::run_tool(
            {(corvan::testing::tool_dir() / "7zz").string(), "a", "-t7z", "-pPW-left", "-mhe=on", "unit.7z", "Src"},
            dir / "pack");
        ASSERT_TRUE(packed.ok()) << packed.tail(20);
        corvan::test::FakeNntpReader reader;
        RestoreJob job = served_unit(reader, dir, corvan::testing::read_file(dir / "pack/unit.7z"), "PW-left");
        job.tool_dir = corvan::testing::tool_dir();
        fs::create_directories(job.dest_dir);

        std::unique_ptr<OwnedFolder> holder = OwnedFolder::make(job.dest_dir, ".corvan-restore-");
        const fs::path left = holder->path();
        std::ofstream(left / "Src.7z.001") << "32 MB of a 40 MB unit";
        if (!live) {
            holder->keep();
            holder.reset();  // the lock goes as with a killed process; the lock file stays
            std::ofstream(owner_file_of(left)) << "";
        }

        corvan::testing::RestoreRecord r;
        QObject page;
        RestoreWorker worker(job);
        record_end(worker, r, page);
        worker.start();
        ASSERT_TRUE(corvan::testing::eventually_with_events([&r] { return r.done; }, std::chrono::minutes(2)));
        ASSERT_TRUE(worker.join_for(std::chrono::seconds(30)));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(corvan::testing::read_file(job.dest_dir / "Src/a.txt"), "restored a\n");
        EXPECT_EQ(fs::exists(left), live);
        EXPECT_EQ(fs::exists(owner_file_of(left)), live);
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(job.dest_dir)) names.insert(e.path().filename().string());
        std::set<std::string> expected{"Src"};
        if (live) expected = {"Src", left.filename().string(), owner_file_of(left).filename().string()};
        EXPECT_EQ(names, expected);
    }
}

// Names of NAME_MAX bytes already taken in the destination: the free name keeps the
// extension and the mark and shortens the stem (never inside a UTF-8 sequence), so every
// entry is placed and nothing is replaced.
TEST(RestoreWorker, MergeFindsAFreeNameForNamesOfNameMaxBytes) {
    ScratchDir dir("bk-restore-long");
    const fs::path from = dir / "from";
    const fs::path to = dir / "to";
    fs::create_directories(from);
    fs::create_directories(to);
    const std::string umlauts = [] {
        std::string s;
        while (s.size() + 2 <= 251) s += "\xc3\xa4";  // ä: two bytes each
        return s;
    }();
    const std::vector<std::string> names{
        std::string(251, 'n') + ".txt",        // 255 bytes with its extension
        std::string(255, 'x'),                 // no extension
        umlauts + std::string(255 - umlauts.size() - 4, 'u') + ".txt",
        "." + std::string(254, 'h'),           // a hidden name: all of it is the stem
    };
    for (const auto& n : names) {
        ASSERT_EQ(n.size(), 255u);
        std::ofstream(to / n) << "kept";
        std::ofstream(from / n) << "restored";
    }
    std::vector<std::string> warnings;
    const MergeOutcome out = merge_restored(from, to, [&](const std::string& w) { warnings.push_back(w); });
    EXPECT_TRUE(out.failures.empty()) << out.failures.front();
    ASSERT_EQ(out.placed.size(), names.size());
    for (const auto& n : names) EXPECT_EQ(corvan::testing::read_file(to / n), "kept");
    for (const auto& placed : out.placed) {
        const std::string name = placed.filename().string();
        EXPECT_LE(name.size(), 255u) << name;
        EXPECT_EQ(corvan::testing::read_file(placed), "restored") << name;
        EXPECT_NE(name.find(" (2)"), std::string::npos) << name;
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << name;
    }
    EXPECT_EQ(warnings.size(), names.size());
}
