// Folders owned by a live run, and the sweep of those a run left when it ended abruptly
// (what a killed run leaves is its folder and a lock file that nobody holds any more).

#include <gtest/gtest.h>

#include <fstream>

#include "core/system/owned_folder.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using corvan::OwnedFolder;
using corvan::owner_file_of;
using corvan::remove_abandoned;
using corvan::testing::ScratchDir;

namespace {

// What an abruptly ended run leaves: its folder with files, its lock file unlocked.
fs::path leftover(const fs::path& parent, const std::string& name, bool with_lock = true) {
    fs::create_directories(parent / name / "task_1-abc");
    std::ofstream(parent / name / "task_1-abc" / "v.7z.001") << "volume";
    if (with_lock) std::ofstream(owner_file_of(parent / name)) << "";
    return parent / name;
}

}  // namespace

TEST(OwnedFolder, TheSweepRemovesLeftoversOnlyAndTheOwnerRemovesItsFolder) {
    ScratchDir dir("corvan-owned");
    const fs::path root = dir / "ram";
    auto live = OwnedFolder::make(root, "run-");
    ASSERT_TRUE(fs::is_directory(live->path()));
    EXPECT_EQ(live->path().filename().string().size(), 4u + 8u);
    EXPECT_TRUE(fs::exists(owner_file_of(live->path())));
    std::ofstream(live->path() / "packing.bin") << "live";

    struct Case {
        const char* label;
        fs::path path;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"a killed run's folder", leftover(root, "run-0badf00d"), true},
        {"a folder without a lock file (not made by an owner)", leftover(root, "run-00000000", false), false},
        {"another prefix", leftover(root, "task_3-abcdef"), false},
        {"the live owner's folder (held by this process)", live->path(), false},
    };
    std::ofstream(owner_file_of(root / "run-deadbeef")) << "";  // a lock file whose folder went
    EXPECT_EQ(remove_abandoned(root, "run-"), 1);
    for (const auto& c : cases) {
        EXPECT_EQ(!fs::exists(c.path), c.removed) << c.label;
        if (c.removed) EXPECT_FALSE(fs::exists(owner_file_of(c.path))) << c.label;
    }
    EXPECT_FALSE(fs::exists(owner_file_of(root / "run-deadbeef")));
    EXPECT_EQ(remove_abandoned(root / "missing", "run-"), 0);

    const fs::path live_path = live->path();
    live.reset();
    EXPECT_FALSE(fs::exists(live_path));
    EXPECT_FALSE(fs::exists(owner_file_of(live_path)));

    // A kept folder stays as a plain folder, its lock file gone.
    auto kept = OwnedFolder::make(root, "run-");
    const fs::path kept_path = kept->path();
    kept->keep();
    kept.reset();
    EXPECT_TRUE(fs::is_directory(kept_path));
    EXPECT_FALSE(fs::exists(owner_file_of(kept_path)));
}
