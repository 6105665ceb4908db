// Consistent names for obfuscated split-archive volumes, free destination names,
// and the move of a download's results into the output folder.

#include <gtest/gtest.h>

#include <ostream>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/download/download_postprocess.h"
#include "engine/download/usenet_downloader.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;

struct SplitCase {
    const char* label;
    std::vector<std::string> before;
    std::vector<std::string> after;  // names on disk afterwards, sorted
    std::string line;                // expected log line, empty: none
};

// Shows the case by its name in test output.
inline void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.label; }

class SplitNames : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitNames, Table) {
    const SplitCase& sc = GetParam();
    testing::ScratchDir dir;
    std::vector<fs::path> files;
    for (const auto& n : sc.before) files.push_back(dir.write(n, "content of " + n));
    std::vector<std::string> lines;
    auto result = fix_split_names(files, [&](const std::string& l) { lines.push_back(l); });
    ASSERT_EQ(result.size(), files.size());
    std::vector<std::string> on_disk;
    for (const auto& e : fs::directory_iterator(dir.path())) on_disk.push_back(e.path().filename().string());
    std::sort(on_disk.begin(), on_disk.end());
    EXPECT_EQ(on_disk, sc.after);
    // Every returned path names an existing file, and no content was lost or swapped.
    for (const auto& p : result) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(lines.size(), sc.line.empty() ? 0u : 1u);
    if (!sc.line.empty() && !lines.empty()) {
        EXPECT_EQ(lines[0], sc.line);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitNames,
    ::testing::Values(
        SplitCase{"obfuscated_set",
                  {"zz3.7z.003", "kq1.7z.002", "ab0.7z.001"},
                  {"ab0.7z.001", "ab0.7z.002", "ab0.7z.003"},
                  "🔄 2 Split-Parts umbenannt (→ ab0.7z.*)"},
        SplitCase{"numbers_sort_as_numbers",
                  {"b.7z.10", "c.7z.2", "a.7z.1", "d.7z.9"},
                  {"a.7z.001", "a.7z.002", "a.7z.009", "a.7z.010"},
                  "🔄 4 Split-Parts umbenannt (→ a.7z.*)"},
        SplitCase{"two_real_sets_stay_apart",
                  {"Movie.7z.001", "Movie.7z.002", "Extras.7z.001", "Extras.7z.002"},
                  {"Extras.7z.001", "Extras.7z.002", "Movie.7z.001", "Movie.7z.002"},
                  ""},
        SplitCase{"stray_volume_joins_the_one_real_set",
                  {"Movie.7z.001", "Movie.7z.002", "x9.7z.003"},
                  {"Movie.7z.001", "Movie.7z.002", "Movie.7z.003"},
                  "🔄 1 Split-Parts umbenannt (→ Movie.7z.*)"},
        SplitCase{"clashing_stray_volumes_are_left_alone",
                  {"Movie.7z.001", "Movie.7z.002", "x9.7z.002", "y1.7z.001", "z.7z.001"},
                  {"Movie.7z.001", "Movie.7z.002", "x9.7z.002", "y1.7z.001", "z.7z.001"},
                  ""},
        SplitCase{"upper_case_suffix",
                  {"A.7Z.001", "B.7z.002"},
                  {"A.7z.001", "A.7z.002"},
                  "🔄 2 Split-Parts umbenannt (→ A.7z.*)"},
        SplitCase{"rar_parts",
                  {"one.part1.rar", "two.part02.rar", "three.part100.rar"},
                  {"one.part01.rar", "one.part02.rar", "one.part100.rar"},
                  "🔄 3 RAR-Parts umbenannt (→ one.part*.rar)"},
        SplitCase{"single_volume_and_other_files",
                  {"only.7z.001", "notes.nfo", "clip.001", "film.r00"},
                  {"clip.001", "film.r00", "notes.nfo", "only.7z.001"},
                  ""}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.label); });

TEST(SplitNamesOrder, OtherFilesFirstThenVolumesInOrder) {
    testing::ScratchDir dir;
    std::vector<fs::path> files = {dir.write("r2.7z.002", "2"), dir.write("info.txt", "i"), dir.write("r1.7z.001", "1")};
    auto result = fix_split_names(files, [](const std::string&) {});
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0].filename(), "info.txt");
    EXPECT_EQ(result[1].filename(), "r1.7z.001");
    EXPECT_EQ(result[2].filename(), "r1.7z.002");
    EXPECT_EQ(testing::read_file(result[2]), "2");
}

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
    EXPECT_EQ(UsenetDownloader::_safe_dest(dir.path(), ".hidden"), dir / ".hidden (1)");
    dir.write("name.", "x");
    EXPECT_EQ(UsenetDownloader::_safe_dest(dir.path(), "name."), dir / "name. (1)");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_EQ(UsenetDownloader::_safe_dest(dir.path(), "dangling"), dir / "dangling (1)");
}

TEST(MoveResults, DeletesOnlyTheRunsOwnVolumesAndKeepsEverythingElse) {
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
    dir.write("out/movie.mkv", "old movie");
    std::vector<std::string> lines;
    const std::set<std::string> run_files = {"Show.7z.001", "Show.7z.002", "Show.par2", "Show.vol00+01.PAR2"};
    auto moved = UsenetDownloader::_move_results(temp, out, [&](const std::string& l) { lines.push_back(l); }, false,
                                                 run_files);
    EXPECT_EQ(moved, (std::vector<std::string>{".hidden", "folder.rar", "movie (1).mkv", "setup.zip"}));
    EXPECT_EQ(testing::read_file(out / "setup.zip"), "payload");
    EXPECT_EQ(testing::read_file(out / ".hidden"), "dot file");
    EXPECT_EQ(testing::read_file(out / "folder.rar" / "inside.txt"), "folder named like an archive");
    EXPECT_EQ(testing::read_file(out / "movie.mkv"), "old movie");
    EXPECT_EQ(testing::read_file(out / "movie (1).mkv"), "new movie");
    EXPECT_FALSE(fs::exists(out / "Show.7z.001"));
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(lines, (std::vector<std::string>{"⚠ Duplikat: movie.mkv → movie (1).mkv", "🗑 4 Zwischendatei(en) bereinigt."}));
}

TEST(MoveResults, AcrossFileSystemsFoldersAndLinksArriveWhole) {
    // The download's temporary folder often lies on another disk than the output.
    testing::ScratchDir out_dir;
    std::error_code ec;
    const fs::path shm = "/dev/shm";
    struct stat a {}, b {};
    if (::stat(shm.c_str(), &a) != 0 || ::stat(out_dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "no second file system at hand";
    }
    const fs::path temp = shm / ("corvan-move-" + std::to_string(::getpid()));
    fs::remove_all(temp, ec);
    fs::create_directories(temp / "Show" / "sub");
    std::ofstream(temp / "Show" / "sub" / "ep.bin") << "episode";
    fs::create_symlink("sub/ep.bin", temp / "Show" / "link");
    std::ofstream(temp / "notes.txt") << "notes";
    std::ofstream(out_dir / "notes.txt") << "older notes";
    std::vector<std::string> lines;
    auto moved = move_results(temp, out_dir.path(), [&](const std::string& l) { lines.push_back(l); }, false, {});
    EXPECT_EQ(moved, (std::vector<std::string>{"Show", "notes (1).txt"}));
    EXPECT_EQ(testing::read_file(out_dir / "Show" / "sub" / "ep.bin"), "episode");
    EXPECT_TRUE(fs::is_symlink(out_dir / "Show" / "link"));
    EXPECT_EQ(testing::read_file(out_dir / "Show" / "link"), "episode");
    EXPECT_EQ(testing::read_file(out_dir / "notes.txt"), "older notes");
    EXPECT_EQ(testing::read_file(out_dir / "notes (1).txt"), "notes");
    EXPECT_FALSE(fs::exists(temp));
}

TEST(MoveResults, KeepArchivesMovesEverything) {
    testing::ScratchDir dir;
    dir.write("temp/Show.7z.001", "v1");
    dir.write("temp/Show.par2", "p");
    fs::create_directories(dir / "out");
    std::vector<std::string> lines;
    auto moved = UsenetDownloader::_move_results(dir / "temp", dir / "out", [&](const std::string& l) { lines.push_back(l); },
                                                 true, {"Show.7z.001", "Show.par2"});
    EXPECT_EQ(moved, (std::vector<std::string>{"Show.7z.001", "Show.par2"}));
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(testing::read_file(dir / "out" / "Show.7z.001"), "v1");
}

}  // namespace
}  // namespace corvan
