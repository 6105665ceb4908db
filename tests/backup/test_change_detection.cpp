// Folder snapshots and change detection: the scan, the comparison table, and the
// snapshot store that commits a unit's scan only when the unit succeeded.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/backup/backup_units.h"
#include "app/backup/change_detection.h"
#include "app/backup/snapshot_store.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace corvan::backup;
using corvan::testing::ScratchDir;

namespace {

// Label handed to check_source for the group of loose files. The expected lists follow name order,
// and '(' sorts before letters, so this group stands first, while "Hauptordner" further down lands
// after "A" and "B".
constexpr const char* MAIN = "(main folder)";

// A source "src" with files in two sub-folders and one loose file, times fixed.
void make_tree(const ScratchDir& dir) {
    dir.write("src/A/one.txt", "one");
    dir.write("src/A/deep/two.txt", "two");
    dir.write("src/B/three.txt", "three");
    dir.write("src/loose.txt", "loose");
    // Two hours in the past, so a later write or touch gives a clearly different time even where
    // the file system keeps coarse time stamps.
    const auto t = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const auto& e : fs::recursive_directory_iterator(dir / "src"))
        if (e.is_regular_file()) fs::last_write_time(e.path(), t);
}

// Commits the snapshot of every unit of the source, as a successful backup does.
void back_up(SnapshotStore& store, const fs::path& src, const std::string& mode) {
    // A failed ASSERT in here returns from this helper alone. The calling test is marked as failed
    // but runs on, which is why several callers assert on the loaded snapshot before they use it.
    for (const auto& u : form_source_units({src, mode, "Normal", 100})) {
        // stage scans the unit and holds the result aside; commit turns that scan into the stored
        // state. The order matters, because commit returns false when nothing is staged.
        ASSERT_TRUE(store.stage(u));
        ASSERT_TRUE(store.commit(u));
    }
}

// One row of the table: `change` runs on the source after its backup, `total` counts files added,
// modified and removed, in that order, and `groups` names the groups to be flagged. A rename is
// one file added and one removed, so its total is {1, 0, 1}.
struct ChangeCase {
    const char* label;
    std::function<void(const ScratchDir&)> change;
    ChangeCounts total;
    std::vector<std::string> groups;  // per-folder mode
};

}  // namespace

TEST(ChangeDetection, Table) {
    const std::vector<ChangeCase> cases = {
        {"nothing changed", [](const ScratchDir&) {}, {0, 0, 0}, {}},
        {"file added", [](const ScratchDir& d) { d.write("src/B/new.txt", "n"); }, {1, 0, 0}, {"B"}},
        {"loose file added", [](const ScratchDir& d) { d.write("src/new.txt", "n"); }, {1, 0, 0}, {MAIN}},
        {"hidden file added", [](const ScratchDir& d) { d.write("src/A/.hidden", "n"); }, {1, 0, 0}, {"A"}},
        {"content changed, size too",
         [](const ScratchDir& d) {
             // Writing stamps the file with a new time, so the old one is read first and put back
             // afterwards. The size, growing from 3 to 8 bytes, must then be enough to report the
             // file; without this the row would pass on the time.
             const auto t = fs::last_write_time(d / "src/A/one.txt");
             d.write("src/A/one.txt", "one plus");
             fs::last_write_time(d / "src/A/one.txt", t);  // same time: the size tells
         },
         {0, 1, 0}, {"A"}},
        {"time changed, size kept",
         [](const ScratchDir& d) { fs::last_write_time(d / "src/B/three.txt", fs::file_time_type::clock::now()); },
         {0, 1, 0}, {"B"}},
        {"file removed", [](const ScratchDir& d) { fs::remove(d / "src/A/deep/two.txt"); }, {0, 0, 1}, {"A"}},
        {"file renamed", [](const ScratchDir& d) { fs::rename(d / "src/B/three.txt", d / "src/B/drei.txt"); },
         {1, 0, 1}, {"B"}},
        {"rename of letter case only",
         [](const ScratchDir& d) { fs::rename(d / "src/loose.txt", d / "src/Loose.txt"); }, {1, 0, 1}, {MAIN}},
        {"file moved between sub-folders",
         [](const ScratchDir& d) { fs::rename(d / "src/A/one.txt", d / "src/B/one.txt"); }, {1, 0, 1}, {"A", "B"}},
        {"empty sub-folder created", [](const ScratchDir& d) { fs::create_directories(d / "src/C/D"); }, {0, 0, 0},
         {}},
        {"sub-folder with two files deleted", [](const ScratchDir& d) { fs::remove_all(d / "src/A"); }, {0, 0, 2},
         {"A"}},
        {"new sub-folder with a file", [](const ScratchDir& d) { d.write("src/C/c.txt", "c"); }, {1, 0, 0}, {"C"}},
    };
    // A fresh folder and store per row keep one row's change out of the next. A failed ASSERT in
    // the loop ends the whole test, so later rows do not run, whereas a failed EXPECT lets them go
    // on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        make_tree(dir);
        SnapshotStore store(dir / "snapshots");
        back_up(store, dir / "src", "Ordner einzeln");
        c.change(dir);
        // Loaded after the change, yet it still holds the state of the backup, because nothing was
        // staged or committed since.
        const auto committed = store.load(dir / "src");
        ASSERT_TRUE(committed);

        const SourceChanges per_folder = check_source(dir / "src", true, committed, MAIN);
        EXPECT_EQ(per_folder.total, c.total);
        // The state follows from the counts. Creating the empty folders C/D gives a total of 0 and
        // must stay Unchanged, since folders without files leave no entry to compare.
        EXPECT_EQ(per_folder.state, c.total.total() ? ChangeState::Changed : ChangeState::Unchanged);
        EXPECT_EQ(per_folder.changed_subs(), c.groups);

        // The snapshot was built from per-folder units but serves a check of the whole source too:
        // its keys are paths relative to the source in both modes, so the totals agree and just
        // the grouping falls away.
        const SourceChanges whole = check_source(dir / "src", false, committed, MAIN);
        EXPECT_EQ(whole.total, c.total);
        EXPECT_TRUE(whole.groups.empty());
    }
}

TEST(ChangeDetection, GroupsCountOnlyTheirOwnFiles) {
    // A diff made by hand tests the grouping without the disk. The part before the '/' names the
    // group, and a path without one goes to the given label: "B/x" and "B/y" added and "B/z"
    // removed give B the counts {2, 0, 1}, while "top" lands in "Hauptordner".
    SnapshotDiff diff;
    diff.added = {"B/x", "B/y", "top"};
    diff.modified = {"A/m"};
    diff.removed = {"B/z"};
    const SourceChanges s = summarize_changes(diff, true, "Hauptordner");
    ASSERT_EQ(s.groups.size(), 3u);
    EXPECT_EQ(s.groups[0].name, "A");
    EXPECT_EQ(s.groups[0].counts, (ChangeCounts{0, 1, 0}));
    EXPECT_EQ(s.groups[1].name, "B");
    EXPECT_EQ(s.groups[1].counts, (ChangeCounts{2, 0, 1}));
    EXPECT_EQ(s.groups[2].name, "Hauptordner");
    EXPECT_EQ(s.total.total(), 5);
}

TEST(ChangeDetection, AbsentSnapshotIsNotWatchedButAnEmptyOneIs) {
    ScratchDir dir;
    fs::create_directories(dir / "src");
    SnapshotStore store(dir / "snapshots");
    EXPECT_FALSE(store.load(dir / "src"));  // never backed up
    EXPECT_EQ(check_source(dir / "src", true, store.load(dir / "src"), MAIN).state, ChangeState::NotWatched);

    // Even a source without files must yield a unit to commit. If it gave none, nothing would be
    // stored and the source would still read as NotWatched after a good backup.
    back_up(store, dir / "src", "Ordner einzeln");  // backed up while empty
    const auto empty = store.load(dir / "src");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(check_source(dir / "src", true, empty, MAIN).state, ChangeState::Unchanged);

    dir.write("src/first.txt", "x");
    // No backup ran after the file was written, so `empty` is still the stored state and first.txt
    // counts as the one addition.
    const SourceChanges s = check_source(dir / "src", true, empty, MAIN);
    EXPECT_EQ(s.state, ChangeState::Changed);
    EXPECT_EQ(s.total, (ChangeCounts{1, 0, 0}));
}

TEST(ChangeDetection, MissingFolderKeepsTheEarlierState) {
    ScratchDir dir;
    make_tree(dir);
    SnapshotStore store(dir / "snapshots");
    back_up(store, dir / "src", "Alle zusammen");
    // The snapshot lies outside "src" and survives the rename. Unavailable keeps a folder that
    // cannot be found apart from one whose files were deleted, which would show here as four
    // removed files.
    fs::rename(dir / "src", dir / "away");
    EXPECT_EQ(check_source(dir / "src", false, store.load(dir / "src"), MAIN).state, ChangeState::Unavailable);
}

TEST(ChangeDetection, StartsChangesOnlyOnTheFirstPass) {
    SourceChanges changed;
    changed.state = ChangeState::Changed;
    SourceChanges unchanged;
    unchanged.state = ChangeState::Unchanged;
    // The first argument tells whether changes were already known. Just false together with
    // Changed gives true, so a change that lasts over several checks starts once.
    EXPECT_TRUE(starts_changes(false, changed));
    EXPECT_FALSE(starts_changes(true, changed));  // persisting changes, or after a restart
    EXPECT_FALSE(starts_changes(false, unchanged));
}

TEST(FolderSnapshot, ScanFollowsFileLinksAndSkipsFolderLinksAndBrokenOnes) {
    ScratchDir dir;
    dir.write("outside/big.bin", std::string(1000, 'x'));
    // If the scan went through folder links, this file would turn up as "dir-link/inner" and break
    // the count of two below.
    dir.write("outside/dir/inner", "i");
    dir.write("src/a", "aa");
    fs::create_symlink(dir / "outside/big.bin", dir / "src/file-link");
    fs::create_directory_symlink(dir / "outside/dir", dir / "src/dir-link");
    // A link without a target is left out and does not make the scan incomplete, so one dead link
    // cannot spoil the snapshot of a whole folder.
    fs::create_symlink(dir / "nothing", dir / "src/broken");
    const SnapshotScan scan = scan_tree(dir / "src");
    ASSERT_TRUE(scan.complete);
    ASSERT_EQ(scan.files.size(), 2u);
    EXPECT_EQ(scan.files.at("a").size, 2);
    EXPECT_EQ(scan.files.at("file-link").size, 1000);  // the target's size
    // `complete` is what tells a missing folder from an empty one. A caller that ignored it could
    // take an absent source for one without files.
    EXPECT_FALSE(scan_tree(dir / "missing").complete);
}

TEST(FolderSnapshot, JsonKeepsTimesExactlyAndRefusesDamage) {
    // The first time is above 2^53 (about 9.007e15), so a detour through a double would round its
    // last digits and make an untouched file look modified. A negative time is valid, unlike the
    // negative size refused below.
    FolderSnapshot s{{"a/b c.txt", {12, 1'700'000'000'123'456'789}}, {"ü/ß", {0, -5}}};
    const auto text = snapshot_to_json(s).dump();
    const auto back = snapshot_from_json(SnapshotJson::parse(text));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
    // One bad entry makes the whole document unreadable: here a number is missing, next a size is
    // below zero, then a time has a fraction. Keeping the rest would make the dropped files look
    // newly added.
    EXPECT_FALSE(snapshot_from_json(SnapshotJson::parse(R"({"files": {"a": [1]}})")));
    EXPECT_FALSE(snapshot_from_json(SnapshotJson::parse(R"({"files": {"a": [-1, 2]}})")));
    EXPECT_FALSE(snapshot_from_json(SnapshotJson::parse(R"({"files": {"a": [1, 2.5]}})")));
    EXPECT_FALSE(snapshot_from_json(SnapshotJson::parse(R"([1, 2])")));
    // An empty "files" object is the valid snapshot of a source without files and must not be
    // refused with the damaged ones.
    ASSERT_TRUE(snapshot_from_json(SnapshotJson::parse(R"({"files": {}})")));
}

// File names need not be UTF-8 (Latin-1 names from old archives or shares), nor free of
// '%': every name is stored exactly, so the units back up and a later check compares
// them right; the names of changed sub-folders are shown as text. Snapshot files of the
// earlier form, with the names as they were, still read.
TEST(SnapshotStore, NamesThatAreNotUtf8AreStoredExactly) {
    ScratchDir dir;
    // A \x escape swallows all hex digits that follow it. The names here end after \xe9 or go on
    // with a character such as 't' or '.'; a digit or a letter from a to f would change the value
    // and needs a split literal.
    const std::string cafe = "caf\xe9";  // Latin-1, not UTF-8
    dir.write("src/" + cafe + "/f\xe9te.txt", "1");
    dir.write("src/" + cafe + "/plain.txt", "2");
    dir.write("src/ok/100%.txt", "3");
    dir.write("src/ok/a%E9", "4");  // looks like an escape
    dir.write("src/l\xe9.bin", "5");
    dir.write("src/r\xc3\xa9sum\xc3\xa9 ", "6");  // UTF-8, trailing blank
    SnapshotStore store(dir / "snapshots");
    back_up(store, dir / "src", "Ordner einzeln");
    const auto stored = store.load(dir / "src");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, scan_tree(dir / "src").files);
    EXPECT_EQ(check_source(dir / "src", true, stored, MAIN).state, ChangeState::Unchanged);

    dir.write("src/" + cafe + "/f\xe9te.txt", "changed");
    dir.write("src/l\xe9.bin", "changed too");
    const SourceChanges s = check_source(dir / "src", true, store.load(dir / "src"), MAIN);
    EXPECT_EQ(s.total, (ChangeCounts{0, 2, 0}));
    // For display, the byte \xe9 becomes the replacement character U+FFFD (\xef\xbf\xbd). The
    // stored key keeps the real byte, so these names are for showing and cannot be used to find
    // the folder on disk.
    EXPECT_EQ(s.changed_subs(), (std::vector<std::string>{MAIN, "caf\xef\xbf\xbd"}));

    // The same through the JSON form alone, and a document of the first form.
    const FolderSnapshot odd{{"caf\xe9/x", {1, 2}}, {"100%.txt", {3, 4}}, {"a%E9", {5, 6}}, {"\xff\xfe", {7, 8}}};
    const auto back = snapshot_from_json(SnapshotJson::parse(snapshot_to_json(odd).dump()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, odd);
    // The version decides whether '%' starts an escape. In version 1 the name "100%25.txt" is
    // taken literally; decoding it to "100%.txt" would report one file removed and another added.
    const auto first_form = snapshot_from_json(SnapshotJson::parse(R"({"version": 1, "files": {"100%25.txt": [1, 2]}})"));
    ASSERT_TRUE(first_form);
    EXPECT_EQ(*first_form, (FolderSnapshot{{"100%25.txt", {1, 2}}}));
    // In version 2 a '%' must lead two hex digits, and 'G' is none, so the document is refused. An
    // unknown version is refused as well, even with no files in it.
    EXPECT_FALSE(snapshot_from_json(SnapshotJson::parse(R"({"version": 2, "files": {"bad%G1": [1, 2]}})")));
    EXPECT_FALSE(snapshot_from_json(SnapshotJson::parse(R"({"version": 9, "files": {}})")));
}

TEST(SnapshotStore, FailedUnitKeepsItsOldStateAndSucceededUnitsMoveOn) {
    ScratchDir dir;
    make_tree(dir);
    SnapshotStore store(dir / "snapshots");
    back_up(store, dir / "src", "Ordner einzeln");

    // Files change in A, B and the loose files; then A and the loose unit succeed, B fails.
    dir.write("src/A/new", "1");
    dir.write("src/B/new", "2");
    dir.write("src/new-loose", "3");
    const auto units = form_source_units({dir / "src", "Ordner einzeln", "Normal", 100});
    ASSERT_EQ(units.size(), 3u);  // A, B, loose files
    // Staging all units before the late file is written fixes what each commit may store: A's scan
    // holds "A/new" but not "A/while-packing".
    for (const auto& u : units) ASSERT_TRUE(store.stage(u));
    dir.write("src/A/while-packing", "late");  // after A's scan: not in what was packed
    EXPECT_TRUE(store.commit(units[0]));
    store.discard(units[1]);
    EXPECT_TRUE(store.commit(units[2]));
    EXPECT_FALSE(store.commit(units[1]));  // nothing staged any more

    // The loose files were committed, so MAIN is not flagged. A was committed too and shows just
    // the late file, while the discarded B keeps its old entries and still reports "B/new".
    const SourceChanges s = check_source(dir / "src", true, store.load(dir / "src"), MAIN);
    EXPECT_EQ(s.changed_subs(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(s.groups[0].counts, (ChangeCounts{1, 0, 0}));  // only the late file
    EXPECT_EQ(s.groups[1].counts, (ChangeCounts{1, 0, 0}));  // B's change still flagged
    // Checked first because the loop below would pass without looking at a single file if the
    // folder were empty.
    EXPECT_TRUE(fs::is_empty(dir / "snapshots") == false);
    for (const auto& e : fs::directory_iterator(dir / "snapshots"))
        EXPECT_FALSE(e.path().string().ends_with(".pending.json")) << e.path();
}

TEST(SnapshotStore, FirstCommitMakesTheSourceWatchedWithOtherUnitsAsNew) {
    ScratchDir dir;
    make_tree(dir);
    SnapshotStore store(dir / "snapshots");
    const auto units = form_source_units({dir / "src", "Ordner einzeln", "Normal", 100});
    ASSERT_TRUE(store.stage(units[0]));  // only A succeeds in the first backup
    ASSERT_TRUE(store.commit(units[0]));
    // Just A's two files have entries now. B/three.txt and loose.txt have none and count as added,
    // which gives the total of 2.
    const SourceChanges s = check_source(dir / "src", true, store.load(dir / "src"), MAIN);
    EXPECT_EQ(s.changed_subs(), (std::vector<std::string>{MAIN, "B"}));
    EXPECT_EQ(s.total, (ChangeCounts{2, 0, 0}));
}

TEST(SnapshotStore, LayoutChangeFromWholeToPerFolderKeepsTheComparison) {
    ScratchDir dir;
    dir.write("src/f1", "1");
    SnapshotStore store(dir / "snapshots");
    back_up(store, dir / "src", "Ordner einzeln");  // no sub-folders yet: one whole unit
    dir.write("src/sub/f2", "2");                    // now the source has a sub-folder
    // The whole unit stored "f1" under the same key the loose-files unit uses later, so the change
    // of layout alone reports nothing and "sub/f2" is the one new file.
    const SourceChanges s = check_source(dir / "src", true, store.load(dir / "src"), MAIN);
    EXPECT_EQ(s.total, (ChangeCounts{1, 0, 0}));
    EXPECT_EQ(s.changed_subs(), (std::vector<std::string>{"sub"}));
    back_up(store, dir / "src", "Ordner einzeln");  // sub-folder unit + loose-files unit
    EXPECT_EQ(check_source(dir / "src", true, store.load(dir / "src"), MAIN).state, ChangeState::Unchanged);
}

TEST(SnapshotStore, FilesAreOwnerOnlyAndDamagedFilesReadAsAbsent) {
    ScratchDir dir;
    make_tree(dir);
    SnapshotStore store(dir / "snapshots");
    back_up(store, dir / "src", "Alle zusammen");
    const fs::path file = dir / "snapshots" / (SnapshotStore::source_key(dir / "src") + ".json");
    ASSERT_TRUE(fs::exists(file));
    // The mask drops the set-ID and sticky bits, which a folder may inherit from its parent, and
    // leaves plain 0600 for the file and 0700 for the folder.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(dir / "snapshots").permissions() & fs::perms::all, fs::perms::owner_all);
    dir.write(file.lexically_relative(dir.path()), "{not json");
    // Damage reads like a source never backed up, not like one whose files all changed. Removal
    // below still works, although the content cannot be parsed.
    EXPECT_FALSE(store.load(dir / "src"));
    store.remove(dir / "src");
    EXPECT_FALSE(fs::exists(file));
}

TEST(SnapshotStore, DeletedSubfolderIsFlaggedUntilTheNextBackupFormsItsUnits) {
    ScratchDir dir;
    make_tree(dir);
    SnapshotStore store(dir / "snapshots");
    back_up(store, dir / "src", "Ordner einzeln");
    fs::remove_all(dir / "src/B");
    fs::remove(dir / "src/loose.txt");
    auto s = check_source(dir / "src", true, store.load(dir / "src"), MAIN);
    EXPECT_EQ(s.changed_subs(), (std::vector<std::string>{MAIN, "B"}));

    const auto units = form_source_units({dir / "src", "Ordner einzeln", "Normal", 100});
    ASSERT_EQ(units.size(), 1u);  // only A is left
    // With B and loose.txt gone, no unit is left whose commit could replace their entries, so they
    // would stay flagged after each backup. Pruning drops the entries that belong to none of the
    // given units.
    store.prune_to_units(dir / "src", units);
    s = check_source(dir / "src", true, store.load(dir / "src"), MAIN);
    EXPECT_EQ(s.state, ChangeState::Unchanged);
    EXPECT_EQ(store.load(dir / "src")->size(), 2u);  // A's two files
}

TEST(FolderSnapshot, KeysDoNotDependOnHowTheFolderIsSpelled) {
    ScratchDir dir;
    dir.write("src/sub/deep/f.txt", "1");
    dir.write("src/g.txt", "2");
    const auto plain = scan_tree(dir / "src");
    // If the spelling of the folder leaked into the keys, a trailing slash or a "." would make
    // each file read as both removed and added.
    const auto slash = scan_tree(dir.path().string() + "/src/");
    const auto dotted = scan_tree(dir / "." / "src");
    ASSERT_TRUE(plain.complete);
    EXPECT_EQ(plain.files.count("sub/deep/f.txt"), 1u);
    EXPECT_EQ(plain.files.count("g.txt"), 1u);
    EXPECT_EQ(slash.files, plain.files);
    EXPECT_EQ(dotted.files, plain.files);
    // The prefix goes in front of each key as it stands, its '/' included, so scanning one
    // sub-folder gives the same key as scanning the whole source.
    const auto prefixed = scan_tree(dir / "src/sub", "sub/");
    ASSERT_EQ(prefixed.files.size(), 1u);
    EXPECT_EQ(prefixed.files.begin()->first, "sub/deep/f.txt");
}

TEST(ChangeDetection, LinkedSubfolderOfAPerFolderSourceIsComparedThroughItsLink) {
    // A link to a folder at the top of a per-folder source is a sub-folder unit of its
    // own: the backup packs and records what lies behind it, so the check must look there
    // too, or every file behind the link reads as removed right after a backup.
    ScratchDir dir;
    make_tree(dir);
    dir.write("elsewhere/linked.txt", "l");
    fs::create_directory_symlink(dir / "elsewhere", dir / "src/L");
    SnapshotStore store(dir / "snapshots");
    back_up(store, dir / "src", "Ordner einzeln");
    // The key carries the name of the link, "L", not that of its target, "elsewhere".
    ASSERT_EQ(store.load(dir / "src")->count("L/linked.txt"), 1u);

    EXPECT_EQ(check_source(dir / "src", true, store.load(dir / "src"), MAIN).state, ChangeState::Unchanged);
    // Written at the target and not through the link, so the one addition under "L" shows that the
    // check reads what lies behind it.
    dir.write("elsewhere/added.txt", "a");
    const SourceChanges s = check_source(dir / "src", true, store.load(dir / "src"), MAIN);
    EXPECT_EQ(s.total, (ChangeCounts{1, 0, 0}));
    EXPECT_EQ(s.changed_subs(), (std::vector<std::string>{"L"}));
}
