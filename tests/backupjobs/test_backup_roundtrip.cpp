// Backup and restore against the INN test server with the default backup options: two
// sources (one whole, one per sub-folder with loose files beside its sub-folders) backed
// up, a changed file detected, a second backup made, and both backups restored into
// empty folders byte for byte. Along the way: the earlier NZB index files stay as they
// were, a wrong password and the disk guard end a restore as failures, and the archive
// password appears in no tool command line, no log line and no NZB.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "app/backup/backup_worker.h"
#include "app/backup/change_detection.h"
#include "app/backup/restore_worker.h"
#include "app/backup/snapshot_store.h"
#include "core/settings/settings_keys.h"
#include "job_recorder.h"
#include "support/engine_text.h"
#include "support/full_tmpfs.h"
#include "support/inn.h"
#include "support/inn_fetch.h"
#include "support/run_tool.h"
#include "support/log_capture.h"
#include "support/packing_paths.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace corvan;
using namespace corvan::backup;
using corvan::testing::ScratchDir;
using corvan::testing::tree_of;

namespace {

const std::string PASSWORD = "Rb7#backupjobs-secret-9Q";

// The local INN server, plain, with four connections.
ProviderRecord inn_provider() {
    ProviderRecord inn;
    inn.host = corvan::test::INN_HOST;
    inn.port = corvan::test::INN_PLAIN_PORT;
    inn.ssl = false;
    inn.connections = 4;
    return inn;
}

// What a restore of every unit of the sources into one empty folder gives: each
// source's tree in a folder of its name, whatever units it was cut into.
std::map<std::string, std::string> expected_restore(std::initializer_list<fs::path> sources) {
    std::map<std::string, std::string> out;
    for (const fs::path& source : sources) {
        const std::string name = source.filename().string();
        out[name] = "<dir>";
        for (const auto& [rel, content] : tree_of(source)) out[name + "/" + rel] = content;
    }
    return out;
}

std::map<std::string, std::string> restore_all(const std::vector<BackupUnitReport>& units, const RestoreJob& base,
                                               const fs::path& dest) {
    for (const auto& u : units) {
        RestoreJob job = base;
        job.nzb_path = u.nzb_path.toStdString();
        job.dest_dir = dest;
        const auto r = corvan::testing::run_restore(job);
        EXPECT_TRUE(r.ok) << u.unit_name.toStdString() << ": " << r.error;
    }
    return tree_of(dest);
}

}  // namespace

TEST(BackupRoundTrip, TwoSourcesBackedUpChangedBackedUpAgainAndRestored) {
    CORVAN_REQUIRE_INN();
    corvan::testing::LogCapture logs;
    ScratchDir dir("bk-inn");
    const fs::path argv_log = dir / "7zz-argv.log";

    // Docs: packed whole. Photos: one unit per sub-folder (one of them empty) and one of
    // the loose files beside them.
    dir.write("sources/Docs/readme.txt", "first version of the docs\n");
    dir.write("sources/Docs/sub/deeper/data.bin", corvan::testing::pseudo_random_bytes(30000, 1));
    dir.write("sources/Photos/2023/a.jpg", corvan::testing::pseudo_random_bytes(12000, 2));
    dir.write("sources/Photos/2024/b.jpg", corvan::testing::pseudo_random_bytes(9000, 3));
    dir.write("sources/Photos/2024/c.jpg", "tiny");
    fs::create_directories(dir / "sources/Photos/empty");
    dir.write("sources/Photos/notes.md", "loose notes\n");
    const fs::path docs = dir / "sources/Docs", photos = dir / "sources/Photos";

    const ProviderRecord inn = inn_provider();

    BackupJob job;  // default options: no newsgroup, 20 % PAR2, the default NZB folder
    job.sources = {SourceOptions{docs, std::string(MODE_WHOLE)}, SourceOptions{photos}};
    job.password = PASSWORD;
    job.providers = {inn};
    job.work_dir = dir / "data";
    job.tool_dir = corvan::testing::recording_tools(dir.path(), argv_log);
    job.newsgroups = settings::NEWSGROUPS.default_value();
    job.snapshots = std::make_shared<SnapshotStore>(dir / "data" / "snapshots");
    const auto store = job.snapshots;

    // ---- first backup
    const auto expected1 = expected_restore({docs, photos});
    const auto run1 = corvan::testing::run_backup(job);
    ASSERT_TRUE(run1.finished);
    for (const auto& [u, e] : run1.err) ADD_FAILURE() << u.unit_name.toStdString() << ": " << e;
    ASSERT_EQ(run1.ok.size(), 5u);  // Docs, 2023, 2024, empty, the loose files of Photos
    std::set<QString> ids;
    std::map<QString, std::string> nzb1;
    for (const auto& u : run1.ok) {
        ids.insert(u.unit_id);
        EXPECT_TRUE(u.source_path == QString::fromStdString(docs.string()) ||
                    u.source_path == QString::fromStdString(photos.string()));
        EXPECT_TRUE(parse_backup_time(u.date.toStdString()).has_value());
        nzb1[u.nzb_path] = corvan::testing::read_file(u.nzb_path.toStdString());
        EXPECT_NE(nzb1[u.nzb_path].find("alt.binaries.boneless"), std::string::npos);  // the no-newsgroup default
    }
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_EQ(run1.sources_ok.size(), 2);
    EXPECT_TRUE(run1.logged("📂 Photos → 3 subfolders"));
    EXPECT_TRUE(fs::is_empty(dir / "data" / "backup_temp"));

    // ---- a change is seen by the change detection; the other source stays unchanged
    EXPECT_EQ(check_source(docs, false, store->load(docs), "Docs").state, ChangeState::Unchanged);
    dir.write("sources/Photos/2024/b.jpg", corvan::testing::pseudo_random_bytes(9100, 4));
    const auto changed = check_source(photos, true, store->load(photos), "Photos");
    EXPECT_EQ(changed.state, ChangeState::Changed);
    EXPECT_EQ(changed.changed_subs(), std::vector<std::string>{"2024"});

    // ---- second backup: new NZB files; the first ones are kept as they were
    const auto expected2 = expected_restore({docs, photos});
    const auto run2 = corvan::testing::run_backup(job);
    ASSERT_TRUE(run2.finished);
    for (const auto& [u, e] : run2.err) ADD_FAILURE() << u.unit_name.toStdString() << ": " << e;
    ASSERT_EQ(run2.ok.size(), 5u);
    for (const auto& u : run2.ok) {
        EXPECT_TRUE(ids.count(u.unit_id)) << "unit ids are stable across runs";
        EXPECT_FALSE(nzb1.count(u.nzb_path)) << "a new NZB per backup";
    }
    for (const auto& [path, content] : nzb1) EXPECT_EQ(corvan::testing::read_file(path.toStdString()), content);
    EXPECT_EQ(check_source(photos, true, store->load(photos), "Photos").state, ChangeState::Unchanged);

    // ---- both backups restored into empty folders, byte for byte
    RestoreJob restore;
    restore.password = PASSWORD;
    restore.providers = {inn};
    restore.tool_dir = job.tool_dir;
    restore.temp_base_dir = dir / "dl_temp";
    EXPECT_EQ(restore_all(run1.ok, restore, dir / "restore1"), expected1);
    EXPECT_EQ(restore_all(run2.ok, restore, dir / "restore2"), expected2);

    // ---- a wrong password, and the disk guard, end a restore as a failure
    RestoreJob wrong = restore;
    wrong.nzb_path = run1.ok.front().nzb_path.toStdString();
    wrong.dest_dir = dir / "restore-wrong";
    wrong.password = "not-the-password";
    const auto bad = corvan::testing::run_restore(wrong);
    ASSERT_TRUE(bad.done);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(corvan::testing::shown_en(bad.error).rfind("Extraction failed (wrong password", 0), 0u) << bad.error;
    EXPECT_EQ(corvan::testing::shown_de(bad.error).rfind("Entpacken fehlgeschlagen (falsches Passwort", 0), 0u)
        << bad.error;

    RestoreJob guarded = restore;
    guarded.nzb_path = run1.ok.front().nzb_path.toStdString();
    guarded.dest_dir = dir / "restore-guarded";
    guarded.disk_guard = Json{{"enabled", true}, {"max_percent", 0}, {"min_free_gb", 0}};
    const auto stopped = corvan::testing::run_restore(guarded);
    ASSERT_TRUE(stopped.done);
    EXPECT_FALSE(stopped.ok);
    EXPECT_NE(corvan::testing::shown_en(stopped.error).find("disk guard"), std::string::npos) << stopped.error;
    EXPECT_EQ(corvan::testing::shown_de(stopped.error),
              corvan::testing::de_text("bk.restore_disk_guard", {{"path", fs::path(guarded.dest_dir).string()}}))
        << stopped.error;

    // ---- the password was on no command line, in no log line, in no NZB
    const std::string argv = corvan::testing::read_file(argv_log);
    EXPECT_NE(argv.find("\na\n"), std::string::npos) << "the packing runs were recorded";
    EXPECT_NE(argv.find("\nx\n"), std::string::npos) << "the extraction runs were recorded";
    EXPECT_EQ(argv.find(PASSWORD), std::string::npos);
    EXPECT_TRUE(logs.never_contains(PASSWORD));
    for (const auto* r : {&run1, &run2}) {
        for (const auto& line : r->log) EXPECT_EQ(line.find(PASSWORD), std::string::npos) << line;
    }
    for (const auto& u : run2.ok) {
        EXPECT_EQ(corvan::testing::read_file(u.nzb_path.toStdString()).find(PASSWORD), std::string::npos);
    }
}

// A unit whose every article reaches INN while the NZB folder is a full file system
// is backed up all the same, with an NZB that lists every posted article, each posted
// once: when room comes back while the unit waits (its log line says so) the NZB lands
// in the NZB folder; when it never comes it is kept in the data folder under
// "nzb-recovered", and the log says where. Either NZB restores the source.
TEST(BackupRoundTrip, AFullNzbFolderNeverFailsAPostedUnit) {
    CORVAN_REQUIRE_INN();
    enum class Room { ComesBack, NeverComes };
    for (const Room room : {Room::ComesBack, Room::NeverComes}) {
        SCOPED_TRACE(room == Room::ComesBack ? "room comes back" : "no room");
        ScratchDir dir("bk-nzbfull");
        dir.write("sources/Docs/readme.txt", "the docs\n");
        dir.write("sources/Docs/data.bin", corvan::testing::pseudo_random_bytes(120000, 7));
        const fs::path docs = dir / "sources/Docs";
        corvan::testing::FullTmpfs full(dir / "data" / "backup_nzb");  // the default NZB folder
        if (!full.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";

        BackupJob job;
        job.sources = {SourceOptions{docs, std::string(MODE_WHOLE)}};
        job.password = PASSWORD;
        job.providers = {inn_provider()};
        job.work_dir = dir / "data";
        job.tool_dir = corvan::testing::tool_dir();
        job.newsgroups = settings::NEWSGROUPS.default_value();
        if (room == Room::NeverComes) job.nzb_space_wait = std::chrono::milliseconds(0);
        const std::string group = "alt.binaries.boneless";  // the no-newsgroup default
        const long long high = corvan::test::inn_group_high(group);
        const auto expected = expected_restore({docs});

        corvan::testing::BackupRecord run;
        {
            BackupWorker worker(job);
            corvan::testing::record_backup(worker, run);
            worker.start();
            if (room == Room::ComesBack) {
                auto waits = [&] {
                    return std::any_of(run.log.begin(), run.log.end(), [](const std::string& line) {
                        return corvan::testing::shown_en(line) ==
                               "⏳ Docs: every article is posted; waiting for disk space to write the NZB…";
                    });
                };
                corvan::testing::eventually_with_events([&] { return waits() || run.finished; },
                                                        std::chrono::minutes(3));
                ASSERT_TRUE(waits());
                full.make_room();
            }
            ASSERT_TRUE(corvan::testing::eventually_with_events([&] { return run.finished; }, std::chrono::minutes(3)));
            worker.join_for(std::chrono::minutes(1));
        }
        for (const auto& [u, e] : run.err) ADD_FAILURE() << u.unit_name.toStdString() << ": " << e;
        ASSERT_EQ(run.ok.size(), 1u);
        const fs::path nzb = run.ok.front().nzb_path.toStdString();
        const fs::path kept_in = room == Room::ComesBack ? dir / "data" / "backup_nzb" : dir / "data" / "nzb-recovered";
        EXPECT_EQ(nzb.parent_path(), kept_in);
        EXPECT_TRUE(is_reserved_nzb_name(nzb.filename().string())) << nzb;
        ASSERT_TRUE(fs::is_regular_file(nzb));
        // Nothing else is left in either folder (no empty reserved name, no working file).
        for (const auto& folder : {dir / "data" / "backup_nzb", dir / "data" / "nzb-recovered"}) {
            if (!fs::exists(folder)) continue;
            for (const auto& e : fs::directory_iterator(folder)) {
                const auto n = e.path().filename().string();
                EXPECT_TRUE(n == "filler" || e.path() == nzb) << n;
            }
        }
        if (room == Room::NeverComes) {
            EXPECT_TRUE(std::any_of(run.log.begin(), run.log.end(), [&](const std::string& line) {
                return corvan::testing::shown_en(line) ==
                       "⚠ Docs: the NZB could not be written into the NZB folder: it is kept at " + nzb.string();
            }));
        }
        // Every posted article is listed, each once, and none reached the server twice.
        const auto listed = corvan::test::read_nzb(nzb);
        ASSERT_FALSE(listed.empty());
        std::set<std::pair<std::string, int>> parts;
        for (const auto& a : listed) parts.insert({a.file, a.number});
        EXPECT_EQ(parts.size(), listed.size());
        EXPECT_EQ(corvan::test::count_inn_articles(group, high, run.ok.front().unit_id.toStdString()),
                  static_cast<int>(listed.size()));

        RestoreJob restore;
        restore.password = PASSWORD;
        restore.providers = {inn_provider()};
        restore.tool_dir = job.tool_dir;
        restore.temp_base_dir = dir / "dl_temp";
        EXPECT_EQ(restore_all(run.ok, restore, dir / "restore"), expected);
    }
}

// A unit whose every article reaches INN and whose NZB is kept, while the folder of the
// backup state fills up right before its snapshot is saved: the unit counts as backed up
// with its NZB, never removed. When room comes back while it waits (its log line says so)
// the state is saved; when it never comes the log says the state is the old one and where
// the NZB lies.
TEST(BackupRoundTrip, ASnapshotThatCannotBeSavedNeverRemovesAPostedUnitsNzb) {
    CORVAN_REQUIRE_INN();
    for (const bool room_comes_back : {true, false}) {
        SCOPED_TRACE(room_comes_back ? "room comes back" : "no room");
        [&] {  // each case on its own
        ScratchDir dir("bk-statefull");
        dir.write("sources/Docs/readme.txt", "the docs\n");
        dir.write("sources/Docs/data.bin", corvan::testing::pseudo_random_bytes(120000, 9));
        const fs::path docs = dir / "sources/Docs";
        corvan::testing::FullTmpfs state_disk(dir / "data" / "snapshots", "1m", false);
        if (!state_disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";

        BackupJob job;
        job.sources = {SourceOptions{docs, std::string(MODE_WHOLE)}};
        job.password = PASSWORD;
        job.providers = {inn_provider()};
        job.work_dir = dir / "data";
        job.tool_dir = corvan::testing::tool_dir();
        job.newsgroups = settings::NEWSGROUPS.default_value();
        job.snapshots = std::make_shared<SnapshotStore>(dir / "data" / "snapshots");
        job.before_snapshot_commit = [&](const BackupUnit&) { state_disk.fill(); };
        if (!room_comes_back) job.nzb_space_wait = std::chrono::milliseconds(0);
        const std::string group = "alt.binaries.boneless";  // the no-newsgroup default
        const long long high = corvan::test::inn_group_high(group);

        corvan::testing::BackupRecord run;
        {
            BackupWorker worker(job);
            corvan::testing::record_backup(worker, run);
            worker.start();
            if (room_comes_back) {
                auto waits = [&] {
                    return std::any_of(run.log.begin(), run.log.end(), [](const std::string& line) {
                        return corvan::testing::shown_en(line) ==
                               "⏳ Docs: every article is posted; waiting for disk space to save the backup state…";
                    });
                };
                corvan::testing::eventually_with_events([&] { return waits() || run.finished; },
                                                        std::chrono::minutes(3));
                ASSERT_TRUE(waits());
                state_disk.make_room();
            }
            ASSERT_TRUE(corvan::testing::eventually_with_events([&] { return run.finished; }, std::chrono::minutes(3)));
            worker.join_for(std::chrono::minutes(1));
        }
        for (const auto& [u, e] : run.err) ADD_FAILURE() << u.unit_name.toStdString() << ": " << e;
        ASSERT_EQ(run.ok.size(), 1u);
        const fs::path nzb = run.ok.front().nzb_path.toStdString();
        EXPECT_EQ(nzb.parent_path(), dir / "data" / "backup_nzb");
        ASSERT_TRUE(fs::is_regular_file(nzb));
        const auto listed = corvan::test::read_nzb(nzb);
        ASSERT_FALSE(listed.empty());
        EXPECT_EQ(corvan::test::count_inn_articles(group, high, run.ok.front().unit_id.toStdString()),
                  static_cast<int>(listed.size()));
        EXPECT_EQ(job.snapshots->load(docs).has_value(), room_comes_back);
        if (!room_comes_back) {
            EXPECT_TRUE(std::any_of(run.log.begin(), run.log.end(), [&](const std::string& line) {
                const std::string shown = corvan::testing::shown_en(line);
                return shown.starts_with("⚠ Docs: every article is posted and its NZB is kept at " + nzb.string()) &&
                       shown.ends_with("the next run posts it again.");
            }));
        }
        }();
    }
}

// A per-folder source with a hidden sub-folder, a link loop, a sub-folder whose name is
// 230 bytes long and loose files, and a whole source whose own name is hidden: every unit
// is backed up, no NZB index is hidden or too long a name, and restoring every unit into
// one folder gives back both trees (the link left out, with a warning). Leftovers of a
// killed run are gone after the next one.
TEST(BackupRoundTrip, LinksHiddenAndLongNamesRestoreIntoOneTree) {
    CORVAN_REQUIRE_INN();
    ScratchDir dir("bk-tree");
    const std::string long_name = std::string(226, 'n') + ".dir";  // 230 bytes
    ASSERT_EQ(long_name.size(), 230u);
    dir.write("sources/Tree/a/x.txt", "x\n");
    dir.write("sources/Tree/.hidden/y.txt", "y\n");
    dir.write("sources/Tree/" + long_name + "/z.bin", corvan::testing::pseudo_random_bytes(5000, 7));
    dir.write("sources/Tree/loopy/f.txt", "f\n");
    fs::create_symlink("..", dir / "sources/Tree/loopy/up");  // a loop back to Tree
    dir.write("sources/Tree/top.txt", "loose\n");
    dir.write("sources/.conf/settings.ini", "[a]\nb=1\n");
    const fs::path tree = dir / "sources/Tree", conf = dir / "sources/.conf";

    // What a killed run left behind: a unit folder with volumes and an empty reserved NZB
    // (an empty file of another name and a written NZB stay).
    dir.write("data/backup_temp/Old-0123456789ab/out/Old-0123456789ab.7z.001", "partial");
    dir.write("data/backup_nzb/Old-0123456789ab_2026-01-02_3.nzb", "");
    dir.write("data/backup_nzb/notes.nzb", "");
    dir.write("data/backup_nzb/Kept-0123456789ab_2026-01-02.nzb", "<nzb/>");

    const ProviderRecord inn = inn_provider();
    BackupJob job;
    job.sources = {SourceOptions{tree}, SourceOptions{conf, std::string(MODE_WHOLE)}};
    job.password = PASSWORD;
    job.providers = {inn};
    job.work_dir = dir / "data";
    job.tool_dir = corvan::testing::recording_tools(dir.path(), dir / "7zz-argv.log");
    job.newsgroups = settings::NEWSGROUPS.default_value();
    job.snapshots = std::make_shared<SnapshotStore>(dir / "data" / "snapshots");

    const auto run = corvan::testing::run_backup(job);
    ASSERT_TRUE(run.finished);
    for (const auto& [u, e] : run.err) ADD_FAILURE() << u.unit_name.toStdString() << ": " << e;
    ASSERT_EQ(run.ok.size(), 6u);  // a, .hidden, the long one, loopy, the loose files; .conf
    EXPECT_TRUE(run.logged("link not backed up"));

    std::set<std::string> nzbs;
    for (const auto& e : fs::directory_iterator(dir / "data/backup_nzb")) nzbs.insert(e.path().filename().string());
    for (const auto& u : run.ok) {
        const std::string name = fs::path(u.nzb_path.toStdString()).filename().string();
        EXPECT_TRUE(nzbs.count(name)) << name;
        EXPECT_NE(name.front(), '.') << name;
        EXPECT_LE(name.size(), 255u) << name;
    }
    EXPECT_FALSE(nzbs.count("Old-0123456789ab_2026-01-02_3.nzb"));
    EXPECT_TRUE(nzbs.count("notes.nzb"));
    EXPECT_TRUE(nzbs.count("Kept-0123456789ab_2026-01-02.nzb"));
    EXPECT_TRUE(fs::is_empty(dir / "data/backup_temp"));

    RestoreJob restore;
    restore.password = PASSWORD;
    restore.providers = {inn};
    restore.tool_dir = job.tool_dir;
    restore.temp_base_dir = dir / "dl_temp";
    const fs::path dest = dir / "restored";
    restore_all(run.ok, restore, dest);
    std::set<std::string> top;
    for (const auto& e : fs::directory_iterator(dest)) top.insert(e.path().filename().string());
    EXPECT_EQ(top, (std::set<std::string>{"Tree", ".conf"}));
    corvan::test::run_tool({"diff", "-r", "--no-dereference", "-x", "up", tree.string(), (dest / "Tree").string()},
                           dir.path());
    corvan::test::run_tool({"diff", "-r", "--no-dereference", conf.string(), (dest / ".conf").string()}, dir.path());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "Tree/loopy/up")));
}

// Names 7-Zip and JSON do not take as they are: loose files of a per-folder source whose
// names end in a blank, hold a line break, a '%' or bytes that are not UTF-8, and a
// sub-folder whose own name is Latin-1. Every unit is backed up, its id and NZB path are
// text that reaches the restore unchanged (the page keeps them as QString), a later check
// finds no change, and restoring every unit gives back the tree byte for byte.
TEST(BackupRoundTrip, NamesNotUtf8OrEndingInBlanksRoundTrip) {
    CORVAN_REQUIRE_INN();
    ScratchDir dir("bk-names");
    const std::string cafe = "caf\xe9";  // Latin-1
    dir.write("sources/Mixed/" + cafe + "/f\xe9te.txt", "inside the Latin-1 folder\n");
    dir.write("sources/Mixed/" + cafe + "/plain.bin", corvan::testing::pseudo_random_bytes(7000, 11));
    dir.write("sources/Mixed/ok/x.txt", "x\n");
    dir.write("sources/Mixed/trailing blank ", "blank at the end\n");
    dir.write("sources/Mixed/two blanks  ", "two blanks\n");
    dir.write("sources/Mixed/l\xe9.bin", corvan::testing::pseudo_random_bytes(3000, 12));
    dir.write("sources/Mixed/line\nbreak.txt", "a line break in the name\n");
    dir.write("sources/Mixed/100%.txt", "percent\n");
    const fs::path mixed = dir / "sources/Mixed";

    const ProviderRecord inn = inn_provider();
    BackupJob job;
    job.sources = {SourceOptions{mixed}};
    job.password = PASSWORD;
    job.providers = {inn};
    job.work_dir = dir / "data";
    job.tool_dir = corvan::testing::recording_tools(dir.path(), dir / "7zz-argv.log");
    job.newsgroups = settings::NEWSGROUPS.default_value();
    job.snapshots = std::make_shared<SnapshotStore>(dir / "data" / "snapshots");

    const auto expected = expected_restore({mixed});
    const auto run = corvan::testing::run_backup(job);
    ASSERT_TRUE(run.finished);
    for (const auto& [u, e] : run.err) ADD_FAILURE() << u.unit_name.toStdString() << ": " << e;
    ASSERT_EQ(run.ok.size(), 3u);  // café, ok, the loose files
    EXPECT_FALSE(run.logged("not backed up"));
    for (const auto& u : run.ok) {
        const std::string id = u.unit_id.toStdString(), nzb = u.nzb_path.toStdString();
        EXPECT_EQ(QString::fromStdString(id).toStdString(), id);
        EXPECT_TRUE(fs::is_regular_file(nzb)) << nzb;
        EXPECT_NE(corvan::testing::read_file(nzb).find(id), std::string::npos) << "the posted files carry the id";
    }

    // Stored exactly: nothing changed; a change in the Latin-1 folder is seen.
    EXPECT_EQ(check_source(mixed, true, job.snapshots->load(mixed), "Main").state, ChangeState::Unchanged);
    dir.write("sources/Mixed/" + cafe + "/f\xe9te.txt", "changed inside the Latin-1 folder\n");
    const auto changed = check_source(mixed, true, job.snapshots->load(mixed), "Main");
    EXPECT_EQ(changed.state, ChangeState::Changed);
    EXPECT_EQ(changed.total.modified, 1);
    dir.write("sources/Mixed/" + cafe + "/f\xe9te.txt", "inside the Latin-1 folder\n");

    RestoreJob restore;
    restore.password = PASSWORD;
    restore.providers = {inn};
    restore.tool_dir = job.tool_dir;
    restore.temp_base_dir = dir / "dl_temp";
    EXPECT_EQ(restore_all(run.ok, restore, dir / "restored"), expected);
}
