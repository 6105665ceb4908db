// Post-upload clean-up and file injection on real files.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "automation/auto_cleanup.h"
#include "automation/auto_inject.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// The list mixes two real files with a path that does not exist and a folder. Only the files count
// as cleaned, so there are two messages for four entries, and the other two cause no failure
// message either.
TEST(AutoCleanup, ArchivesAreDeletedOneByOneFoldersAndMissingEntriesPassed) {
    ScratchDir dir;
    const auto a = dir.write("a.7z.001", "x");
    const auto b = dir.write("a.par2", "y");
    fs::create_directories(dir / "folder");
    testing::LogCapture logs;
    AutoCleanup().cleanup_archives({a, dir / "gone", dir / "folder", b});
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_EQ(logs.from("src.automation.auto_cleanup", "Cleaned: ").size(), 2u);
    EXPECT_TRUE(logs.from("src.automation.auto_cleanup", "Cleanup failed").empty());
}

TEST(AutoCleanup, OriginalsOnlyWhenAskedAndNeverThroughLinks) {
    ScratchDir dir;
    // The link targets lie beside the source folder, not in it, so a deletion that followed a link
    // would show up here as lost files.
    const auto outside_file = dir.write("outside/keep.txt", "keep");
    fs::create_directories(dir / "outside/tree");
    dir.write("outside/tree/deep.txt", "deep");
    const auto src = dir / "src";
    dir.write("src/own.txt", "own");
    dir.write("src/sub/inner.txt", "inner");
    fs::create_symlink(outside_file, src / "link-to-file");
    fs::create_symlink(dir / "outside/tree", src / "link-to-dir");
    // A link one level down checks the recursion as well as the top-level entries.
    fs::create_symlink(dir / "outside/tree", src / "sub" / "nested-link");

    AutoCleanup(false).cleanup_originals(src);
    EXPECT_TRUE(fs::exists(src / "own.txt"));

    // The capture starts after the call with the flag off, so the counts below belong to the
    // deleting calls alone.
    testing::LogCapture logs;
    AutoCleanup(true).cleanup_originals(src);
    // symlink_status does not follow links, so the check looks at the entry itself, whatever it
    // is.
    EXPECT_FALSE(fs::exists(fs::symlink_status(src)));
    EXPECT_EQ(testing::read_file(outside_file), "keep");
    EXPECT_EQ(testing::read_file(dir / "outside/tree/deep.txt"), "deep");
    EXPECT_EQ(logs.from("src.automation.auto_cleanup", "Original deleted: src").size(), 1u);

    // A source that is already gone: logged as deleted, no warning.
    AutoCleanup(true).cleanup_originals(src);
    // The capture keeps adding up: one message from the first call and one from this call make
    // two.
    EXPECT_EQ(logs.from("src.automation.auto_cleanup", "Original deleted: src").size(), 2u);
    EXPECT_TRUE(logs.from("src.automation.auto_cleanup", "Original cleanup failed").empty());
}

TEST(AutoCleanup, OldLogsByAge) {
    ScratchDir dir;
    const auto old_file = dir.write("old.log", "o");
    const auto fresh = dir.write("fresh.log", "f");
    fs::create_directories(dir / "oldsub");
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 8);
    // The times are set after everything is written, since a write would make them current again.
    // The folder gets the same age of eight days as the old file, yet it has to stay: age alone
    // does not remove a folder.
    fs::last_write_time(old_file, old_time);
    fs::last_write_time(dir / "oldsub", old_time);
    testing::LogCapture logs;
    AutoCleanup().cleanup_old_logs(dir.path());
    EXPECT_FALSE(fs::exists(old_file));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(dir / "oldsub"));
    EXPECT_EQ(logs.from("src.automation.auto_cleanup", "Cleaned 1 old log/temp file(s).").size(), 1u);
}

TEST(AutoInject, CopiesKeptFilesWithTimesAndPermissions) {
    ScratchDir dir;
    const auto nfo = dir.write("x/info.nfo", "nfo");
    const auto readme = dir.write("y/readme.txt", "readme");
    const auto same_name = dir.write("z/readme.txt", "second");
    ::chmod(nfo.c_str(), 0640);
    const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(100);
    fs::last_write_time(nfo, stamp);
    fs::create_directories(dir / "target");
    fs::create_directories(dir / "a-folder");

    // Six paths go in. The missing one and the folder are dropped when the list is made, while the
    // repeated info.nfo is kept, which leaves four.
    AutoInject inj({{nfo.string(), (dir / "missing").string(), (dir / "a-folder").string(), readme.string(),
                     same_name.string(), nfo.string()}});
    EXPECT_EQ(inj.files().size(), 4u);
    testing::LogCapture logs;
    const auto written = inj.inject(dir / "target");
    // Each copy is counted, even one that overwrites another: four copies end up as only two
    // files, info.nfo and readme.txt.
    EXPECT_EQ(written.size(), 4u);
    EXPECT_EQ(testing::read_file(dir / "target/readme.txt"), "second");  // the later one wins
    EXPECT_EQ(fs::last_write_time(dir / "target/info.nfo"), stamp);
    EXPECT_EQ(fs::status(dir / "target/info.nfo").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(logs.from("src.automation.auto_inject", "Auto-injected 4 file(s) into target").size(), 1u);

    // A file deleted after the list was made, and a file that is its own destination.
    AutoInject again({{readme.string(), nfo.string()}});
    // The list was checked when it was made, so this removal is noticed only at the copy. The
    // target is the folder info.nfo already lies in, so both entries fail, with one message each.
    fs::remove(readme);
    const auto w2 = again.inject(dir / "x");
    EXPECT_TRUE(w2.empty());
    EXPECT_EQ(logs.from("src.automation.auto_inject", "Inject failed for ").size(), 2u);

    // Nothing to copy: nothing logged.
    AutoInject none;
    EXPECT_TRUE(none.inject(dir / "target").empty());
}

}  // namespace
}  // namespace corvan
