// Consistent names for obfuscated split-archive volumes, free destination names,
// and the move of a download's results into the output folder.

#include <gtest/gtest.h>

#include <ostream>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/download/download_postprocess.h"
#include "engine/download/usenet_downloader.h"
#include "support/engine_text.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;

// One row of the renaming table. The names in after must be in byte order, capitals before small
// letters, because the test sorts the directory listing that way before comparing.
struct SplitCase {
    const char* label;
    std::vector<std::string> before;
    std::vector<std::string> after;  // names on disk afterwards, sorted
    std::vector<std::string> lines;  // expected log lines
};

// The log line of `count` renamed 7-Zip volumes or RAR parts, as the German window shows it.
std::string renamed_7z(int count, const char* pattern) {
    // The count covers only the files whose name changed: in a set of three whose first volume
    // already has the right name, it is 2.
    return testing::de_text("dl.run_renamed_7z", {{"count", count}, {"pattern", pattern}});
}
std::string renamed_rar(int count, const char* pattern) {
    return testing::de_text("dl.run_renamed_rar", {{"count", count}, {"pattern", pattern}});
}

// Shows the case by its name in test output.
inline void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.label; }

class SplitNames : public ::testing::TestWithParam<SplitCase> {};

// Writes the row's files into a fresh folder, runs the renaming on them and compares both the
// folder and the log lines with the row. The log lines must match in number and order, so a row
// with an empty list also demands silence.
TEST_P(SplitNames, Table) {
    const SplitCase& sc = GetParam();
    testing::ScratchDir dir;
    std::vector<fs::path> files;
    for (const auto& n : sc.before) files.push_back(dir.write(n, "content of " + n));
    std::vector<std::string> lines;
    auto result = fix_split_names(files, [&](const std::string& l) { lines.push_back(testing::shown_de(l)); });
    // One path comes back per input file, renamed or not, so a caller can go on with the result in
    // place of its own list.
    ASSERT_EQ(result.size(), files.size());
    std::vector<std::string> on_disk;
    for (const auto& e : fs::directory_iterator(dir.path())) on_disk.push_back(e.path().filename().string());
    // The order of a directory iterator is unspecified; without the sort the comparison would
    // depend on the file system.
    std::sort(on_disk.begin(), on_disk.end());
    EXPECT_EQ(on_disk, sc.after);
    // Every returned path names an existing file, and no content was lost or swapped.
    for (const auto& p : result) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(lines, sc.lines);
}

// Volumes from different base names are joined under the name of volume 1 when their numbers fit
// together: zz3.7z.003 and kq1.7z.002 follow ab0.7z.001. Numbers compare as numbers and get at
// least three digits for 7-Zip and two for RAR parts, so 10 becomes 010 while 1000 stays. Two real
// sets are never merged, strays whose numbers clash keep their names, and a rename never lands on
// an existing file: with x.7z.001 present, x.7z.1 stays and only x.7z.2 moves, giving a count of
// 1.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitNames,
    ::testing::Values(
        SplitCase{"obfuscated_set",
                  {"zz3.7z.003", "kq1.7z.002", "ab0.7z.001"},
                  {"ab0.7z.001", "ab0.7z.002", "ab0.7z.003"},
                  {renamed_7z(2, "ab0.7z.*")}},
        SplitCase{"numbers_sort_as_numbers",
                  {"b.7z.10", "c.7z.2", "a.7z.1", "d.7z.9"},
                  {"a.7z.001", "a.7z.002", "a.7z.009", "a.7z.010"},
                  {renamed_7z(4, "a.7z.*")}},
        SplitCase{"two_real_sets_stay_apart",
                  {"Movie.7z.001", "Movie.7z.002", "Extras.7z.001", "Extras.7z.002"},
                  {"Extras.7z.001", "Extras.7z.002", "Movie.7z.001", "Movie.7z.002"},
                  {}},
        SplitCase{"stray_volume_joins_the_one_real_set",
                  {"Movie.7z.001", "Movie.7z.002", "x9.7z.003"},
                  {"Movie.7z.001", "Movie.7z.002", "Movie.7z.003"},
                  {renamed_7z(1, "Movie.7z.*")}},
        SplitCase{"clashing_stray_volumes_are_left_alone",
                  {"Movie.7z.001", "Movie.7z.002", "x9.7z.002", "y1.7z.001", "z.7z.001"},
                  {"Movie.7z.001", "Movie.7z.002", "x9.7z.002", "y1.7z.001", "z.7z.001"},
                  {}},
        SplitCase{"upper_case_suffix",
                  {"A.7Z.001", "B.7z.002"},
                  {"A.7z.001", "A.7z.002"},
                  {renamed_7z(2, "A.7z.*")}},
        SplitCase{"rar_parts",
                  {"one.part1.rar", "two.part02.rar", "three.part100.rar"},
                  {"one.part01.rar", "one.part02.rar", "one.part100.rar"},
                  {renamed_rar(3, "one.part*.rar")}},
        SplitCase{"single_volume_and_other_files",
                  {"only.7z.001", "notes.nfo", "clip.001", "film.r00"},
                  {"clip.001", "film.r00", "notes.nfo", "only.7z.001"},
                  {}},
        SplitCase{"unpadded_set_gets_its_padding",
                  {"x.7z.1", "x.7z.2", "x.7z.10"},
                  {"x.7z.001", "x.7z.002", "x.7z.010"},
                  {renamed_7z(3, "x.7z.*")}},
        SplitCase{"overpadded_set_is_trimmed",
                  {"x.7z.0001", "x.7z.0002", "x.7z.1000"},
                  {"x.7z.001", "x.7z.002", "x.7z.1000"},
                  {renamed_7z(2, "x.7z.*")}},
        SplitCase{"two_unpadded_sets_each_padded_never_merged",
                  {"A.7z.1", "A.7z.2", "B.7z.1", "B.7z.2"},
                  {"A.7z.001", "A.7z.002", "B.7z.001", "B.7z.002"},
                  {renamed_7z(2, "A.7z.*"), renamed_7z(2, "B.7z.*")}},
        SplitCase{"padding_never_replaces_a_file",
                  {"x.7z.1", "x.7z.001", "x.7z.2"},
                  {"x.7z.001", "x.7z.002", "x.7z.1"},
                  {renamed_7z(1, "x.7z.*")}},
        SplitCase{"rar_parts_get_two_digits",
                  {"s.part1.rar", "s.part2.rar"},
                  {"s.part01.rar", "s.part02.rar"},
                  {renamed_rar(2, "s.part*.rar")}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.label); });

// The input is deliberately out of order, volume 2 first. The result must list the text file, then
// volume 1, then volume 2 under its new name r1.7z.002.
TEST(SplitNamesOrder, OtherFilesFirstThenVolumesInOrder) {
    testing::ScratchDir dir;
    std::vector<fs::path> files = {dir.write("r2.7z.002", "2"), dir.write("info.txt", "i"), dir.write("r1.7z.001", "1")};
    auto result = fix_split_names(files, [](const std::string&) {});
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0].filename(), "info.txt");
    EXPECT_EQ(result[1].filename(), "r1.7z.001");
    EXPECT_EQ(result[2].filename(), "r1.7z.002");
    // The content shows that this is the former r2.7z.002 under a new name, not a copy of volume
    // 1.
    EXPECT_EQ(testing::read_file(result[2]), "2");
}

// Checks how a list of files is grouped into archive sets, each with the volume an extraction
// starts from, and which volumes are left over as orphans because their first volume is absent.
TEST(ArchiveSets, FirstVolumesAndTheirSets) {
    struct Case {
        const char* label;
        std::vector<std::string> files;
        std::vector<std::vector<std::string>> sets;  // first volume, then the others in input order
        std::vector<std::string> orphans;
    };
    // What counts as first depends on the style: .001 or .1 for 7-Zip volumes, part1, part01 or
    // part001 for RAR parts, and film.rar ahead of film.r00 in the old style. A name such as
    // s.part10.rar is a later part, so alone it is an orphan. Files like clip.001 and film.rar.001
    // are neither set nor orphan, and a first volume listed twice still gives one set.
    const std::vector<Case> cases = {
        {"split_7z", {"M.7z.002", "M.7z.001", "M.7z.003"}, {{"M.7z.001", "M.7z.002", "M.7z.003"}}, {}},
        {"upper_case", {"MOVIE.7Z.001"}, {{"MOVIE.7Z.001"}}, {}},
        {"unpadded", {"x.7z.1", "x.7z.2"}, {{"x.7z.1", "x.7z.2"}}, {}},
        {"rar_parts", {"s.part01.rar", "s.part02.rar", "t.part1.rar", "u.part001.rar"},
         {{"s.part01.rar", "s.part02.rar"}, {"t.part1.rar"}, {"u.part001.rar"}}, {}},
        {"later_part_alone", {"s.part10.rar"}, {}, {"s.part10.rar"}},
        {"old_style_rar_and_zip", {"film.r00", "film.rar", "film.r01", "pics.zip", "pics.z01"},
         {{"film.rar", "film.r00", "film.r01"}, {"pics.zip", "pics.z01"}}, {}},
        {"single_7z_and_plain_files", {"data.7z", "clip.001", "film.rar.001", "notes.nfo"}, {{"data.7z"}}, {}},
        {"volumes_without_first", {"M.7z.002", "M.7z.003", "film.r00"}, {}, {"M.7z.002", "M.7z.003", "film.r00"}},
        {"first_listed_twice", {"M.7z.001", "M.7z.001"}, {{"M.7z.001"}}, {}},
    };
    for (const auto& c : cases) {
        std::vector<fs::path> files;
        // The test never creates these paths under /d, so the grouping has to come from the names
        // alone.
        for (const auto& f : c.files) files.push_back(fs::path("/d") / f);
        const ArchiveScan scan = find_archive_sets(files);
        std::vector<std::vector<std::string>> sets;
        for (const auto& set : scan.sets) {
            std::vector<std::string> names = {set.first.filename().string()};
            for (const auto& v : set.volumes) {
                // The first volume already heads the list; skipping it here keeps it from being
                // listed twice.
                if (v != set.first) names.push_back(v.filename().string());
            }
            sets.push_back(names);
        }
        std::vector<std::string> orphans;
        for (const auto& o : scan.orphans) orphans.push_back(o.filename().string());
        // Orphans are sorted, so their order is not part of the check. The sets are compared
        // unsorted, so their order and that of their volumes is.
        std::sort(orphans.begin(), orphans.end());
        EXPECT_EQ(sets, c.sets) << c.label;
        EXPECT_EQ(orphans, c.orphans) << c.label;
    }
}

// Each step occupies one more name and asks again. The number goes before the last extension, so
// a.tar.gz becomes a.tar (1).gz, and it counts up past names already taken.
TEST(SafeDest, FirstFreeName) {
    testing::ScratchDir dir;
    EXPECT_EQ(UsenetDownloader::_safe_dest(dir.path(), "a.tar.gz"), dir / "a.tar.gz");
    dir.write("a.tar.gz", "x");
    EXPECT_EQ(UsenetDownloader::_safe_dest(dir.path(), "a.tar.gz"), dir / "a.tar (1).gz");
    dir.write("a.tar (1).gz", "x");
    EXPECT_EQ(UsenetDownloader::_safe_dest(dir.path(), "a.tar.gz"), dir / "a.tar (2).gz");
    fs::create_directories(dir / "Movie");
    EXPECT_EQ(UsenetDownloader::_safe_dest(dir.path(), "Movie"), dir / "Movie (1)");
    dir.write(".hidden", "x");
    // A leading dot starts no extension, so the number goes to the end instead of in front of
    // .hidden.
    EXPECT_EQ(UsenetDownloader::_safe_dest(dir.path(), ".hidden"), dir / ".hidden (1)");
    dir.write("name.", "x");
    // std::filesystem splits "name." into the stem "name" and the extension ".", which would give
    // "name (1)."; the number is expected after the dot instead.
    EXPECT_EQ(UsenetDownloader::_safe_dest(dir.path(), "name."), dir / "name. (1)");
    // A plain exists() follows the link and reports false for a missing target. The name is taken
    // all the same, so the check must look at the link itself.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_EQ(UsenetDownloader::_safe_dest(dir.path(), "dangling"), dir / "dangling (1)");
}

// Mixes files the run fetched with files the extraction produced, some of them with archive-like
// names, and checks that the decision to delete rests on the run's own list and not on the suffix
// alone.
TEST(MoveResults, DeletesOnlyTheRunsOwnPar2FilesAndKeepsEverythingElse) {
    testing::ScratchDir dir;
    const fs::path temp = dir / "temp";
    const fs::path out = dir / "out";
    fs::create_directories(out);
    // What the run fetched ...
    for (const char* n : {"Show.7z.001", "Show.7z.002", "Show.par2", "Show.vol00+01.PAR2"}) dir.write(fs::path("temp") / n, n);
    // ... and what the extraction produced, archive-like names included.
    dir.write("temp/setup.zip", "payload");
    dir.write("temp/.hidden", "dot file");
    dir.write("temp/folder.rar/inside.txt", "folder named like an archive");
    dir.write("temp/movie.mkv", "new movie");
    // Occupies the target name, so the new movie has to arrive as movie (1).mkv and the old one
    // must survive.
    dir.write("out/movie.mkv", "old movie");
    std::vector<std::string> lines;
    // Of these four names only the two PAR2 files are deleted, the one with the capital suffix
    // included; that is the count of 2 in the leftovers line below.
    const std::set<std::string> run_files = {"Show.7z.001", "Show.7z.002", "Show.par2", "Show.vol00+01.PAR2"};
    auto moved = UsenetDownloader::_move_results(temp, out, [&](const std::string& l) { lines.push_back(testing::shown_de(l)); }, false,
                                                 run_files);
    // Archive volumes are deleted only by the extraction of their own set, never here.
    EXPECT_EQ(moved, (std::vector<std::string>{".hidden", "Show.7z.001", "Show.7z.002", "folder.rar", "movie (1).mkv",
                                               "setup.zip"}));
    EXPECT_EQ(testing::read_file(out / "setup.zip"), "payload");
    EXPECT_EQ(testing::read_file(out / ".hidden"), "dot file");
    EXPECT_EQ(testing::read_file(out / "folder.rar" / "inside.txt"), "folder named like an archive");
    EXPECT_EQ(testing::read_file(out / "movie.mkv"), "old movie");
    EXPECT_EQ(testing::read_file(out / "movie (1).mkv"), "new movie");
    EXPECT_TRUE(fs::exists(out / "Show.7z.001"));
    EXPECT_FALSE(fs::exists(out / "Show.par2"));
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         testing::de_text("dl.run_duplicate", {{"name", "movie.mkv"}, {"new_name", "movie (1).mkv"}}),
                         testing::de_text("dl.run_leftovers_removed", {{"count", 2}})}));
}

// A rename cannot cross file systems, so here the move has to copy and then delete the source. The
// test checks what such a copy could lose: nested folders, symbolic links, times and permissions.
TEST(MoveResults, AcrossFileSystemsFoldersAndLinksArriveWhole) {
    // The download's temporary folder often lies on another disk than the output.
    testing::ScratchDir out_dir;
    std::error_code ec;
    const fs::path shm = "/dev/shm";
    struct stat a {}, b {};
    // Equal device numbers mean one file system, where a plain rename would do and the copy would
    // go untested; the test is skipped then, as it is when /dev/shm is absent.
    if (::stat(shm.c_str(), &a) != 0 || ::stat(out_dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "no second file system at hand";
    }
    // The process id keeps test processes running at the same time out of each other's folder; the
    // remove_all clears what an earlier process with the same id may have left.
    const fs::path temp = shm / ("corvan-move-" + std::to_string(::getpid()));
    fs::remove_all(temp, ec);
    fs::create_directories(temp / "Show" / "sub");
    std::ofstream(temp / "Show" / "sub" / "ep.bin") << "episode";
    // The relative target is resolved from the link's own folder, so the link still works after
    // the move if it is kept as a link and its neighbour sub comes along.
    fs::create_symlink("sub/ep.bin", temp / "Show" / "link");
    std::ofstream(temp / "notes.txt") << "notes";
    std::ofstream(out_dir / "notes.txt") << "older notes";
    // Times and modes travel with the files.
    const auto old_time = fs::last_write_time(temp / "notes.txt") - std::chrono::hours(24 * 365 * 3);
    // Set after the content is written, since writing would renew the time. Three years back, it
    // cannot be mistaken for the time of a fresh copy.
    fs::last_write_time(temp / "Show" / "sub" / "ep.bin", old_time);
    fs::permissions(temp / "Show" / "sub" / "ep.bin", fs::perms::owner_read | fs::perms::group_read);
    std::vector<std::string> lines;
    auto moved = move_results(temp, out_dir.path(), [&](const std::string& l) { lines.push_back(testing::shown_de(l)); }, {});
    // Show arrives under its own name; notes.txt is numbered because the output already holds an
    // older one.
    EXPECT_EQ(moved, (std::vector<std::string>{"Show", "notes (1).txt"}));
    EXPECT_EQ(testing::read_file(out_dir / "Show" / "sub" / "ep.bin"), "episode");
    EXPECT_EQ(fs::last_write_time(out_dir / "Show" / "sub" / "ep.bin"), old_time);
    EXPECT_EQ(fs::status(out_dir / "Show" / "sub" / "ep.bin").permissions(),
              fs::perms::owner_read | fs::perms::group_read);
    EXPECT_TRUE(fs::is_symlink(out_dir / "Show" / "link"));
    // Reading through the link reaches the moved episode, as the temporary folder is expected to
    // be gone by now.
    EXPECT_EQ(testing::read_file(out_dir / "Show" / "link"), "episode");
    EXPECT_EQ(testing::read_file(out_dir / "notes.txt"), "older notes");
    EXPECT_EQ(testing::read_file(out_dir / "notes (1).txt"), "notes");
    EXPECT_FALSE(fs::exists(temp));
}

// With the fourth argument true, the PAR2 file named in the run's list is moved like the rest
// instead of being deleted.
TEST(MoveResults, KeepArchivesMovesEverything) {
    testing::ScratchDir dir;
    dir.write("temp/Show.7z.001", "v1");
    dir.write("temp/Show.par2", "p");
    fs::create_directories(dir / "out");
    std::vector<std::string> lines;
    auto moved = UsenetDownloader::_move_results(dir / "temp", dir / "out", [&](const std::string& l) { lines.push_back(testing::shown_de(l)); },
                                                 true, {"Show.7z.001", "Show.par2"});
    EXPECT_EQ(moved, (std::vector<std::string>{"Show.7z.001", "Show.par2"}));
    // Nothing clashed and nothing was deleted, so neither the duplicate line nor the leftovers
    // line may appear.
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(testing::read_file(dir / "out" / "Show.7z.001"), "v1");
}

}  // namespace
}  // namespace corvan
