/*
 * Runs the file helpers on real files, each test in its own scratch folder, then checks the owned
 * thread and two text helpers. The file tests judge a call by its return value and by what is on
 * disk afterwards: content, modes, times, links and stray entries. The thread tests decide
 * themselves when a body may end, through a flag under a mutex or through the stop request, so
 * they do not depend on sleeps.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/system/file_safety.h"
#include "core/system/owned_thread.h"
#include "core/system/text.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace corvan;

namespace {

// A file that cannot be opened also gives an empty string, so this alone does not tell a missing
// file from an empty one.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

}  // namespace

TEST(FileSafety, WriteAtomicReplacesWholeAndLeavesNoTemporary) {
    corvan::testing::ScratchDir dir;
    const fs::path f = dir.path() / "a.json";
    file_safety::write_atomic(f, "old");
    file_safety::write_atomic(f, "new content");
    EXPECT_EQ(slurp(f), "new content");
    EXPECT_EQ(mode_of(f), 0600u);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(FileSafety, CreateExclusiveAndRenameNeverReplace) {
    corvan::testing::ScratchDir dir;
    const fs::path f = dir.path() / "x";
    EXPECT_TRUE(file_safety::create_exclusive(f, "first"));
    EXPECT_FALSE(file_safety::create_exclusive(f, "second"));
    EXPECT_EQ(slurp(f), "first");

    const fs::path g = dir.path() / "y";
    file_safety::write_atomic(g, "other");
    EXPECT_FALSE(file_safety::rename_no_replace(g, f));
    EXPECT_EQ(slurp(f), "first");
    // The refused rename left y where it was, so it can still move to a free name. A missing
    // source, next, is an error and not a false result.
    EXPECT_TRUE(file_safety::rename_no_replace(g, dir.path() / "z"));
    EXPECT_THROW(file_safety::rename_no_replace(dir.path() / "missing", dir.path() / "w"), fs::filesystem_error);
}

TEST(FileSafety, UniqueFileBesideIsAlwaysNewAndKeepsItsNamePattern) {
    corvan::testing::ScratchDir dir;
    const fs::path target = dir.path() / "v.mkv";
    file_safety::write_atomic(dir.path() / "v.mkv.part", "someone else's");
    fs::path first, second;
    const int a = file_safety::create_unique_beside(target, ".part", first);
    const int b = file_safety::create_unique_beside(target, ".part", second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ::close(a);
    ::close(b);
    EXPECT_NE(first, second);
    for (const fs::path& p : {first, second}) {
        const std::string name = p.filename().string();
        EXPECT_EQ(p.parent_path(), dir.path());
        // The tag between name and suffix has six characters: 6 for "v.mkv.", 6 for the tag and 5
        // for ".part" make 17.
        EXPECT_EQ(name.size(), std::string("v.mkv.123456.part").size()) << name;
        EXPECT_EQ(name.rfind("v.mkv.", 0), 0u) << name;
        EXPECT_TRUE(name.ends_with(".part")) << name;
        EXPECT_EQ(fs::file_size(p), 0u);
    }
    EXPECT_EQ(slurp(dir.path() / "v.mkv.part"), "someone else's");
    EXPECT_FALSE(fs::exists(target));

    // A name at the file system's limit is cut to leave room for the tag.
    fs::path long_one;
    // Dot, tag and ".part" need 12 characters, so 243 of the 255 are left for the name; a result
    // of exactly 255 shows that no more was cut than necessary.
    const int c = file_safety::create_unique_beside(dir.path() / std::string(255, 'n'), ".part", long_one);
    ASSERT_GE(c, 0);
    ::close(c);
    EXPECT_EQ(long_one.filename().string().size(), 255u);
}

TEST(FileSafety, RemoveTreeNeverFollowsLinks) {
    corvan::testing::ScratchDir dir;
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    file_safety::write_atomic(outside / "keep", "k");
    const fs::path tree = dir.path() / "tree";
    fs::create_directories(tree / "sub");
    file_safety::write_atomic(tree / "sub" / "f", "f");
    // A removal that went through this link would delete outside/keep; the link itself has to go,
    // or the tree could not disappear.
    fs::create_directory_symlink(outside, tree / "link");
    file_safety::remove_tree_nofollow(tree);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(slurp(outside / "keep"), "k");
    EXPECT_NO_THROW(file_safety::remove_tree_nofollow(tree));  // missing is fine
}

// /dev/shm is another file system than the scratch folder on most machines: the move
// then takes the copy path. Either way the result must be the same.
TEST(FileSafety, MoveAcrossFileSystemsKeepsTimesModesAndNeverReplaces) {
    corvan::testing::ScratchDir dir;
    const fs::path src = dir.path() / "src";
    fs::create_directories(src / "inner");
    file_safety::write_atomic(src / "inner" / "data.bin", std::string(3 << 20, 'x'), fs::perms(0640));
    fs::create_symlink("inner/data.bin", src / "ln");
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(src / "inner" / "data.bin", old_time);

    std::string tmpl = ((fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : dir.path()) / "corvan-move-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Taken only after mkdtemp, which writes the real folder name over the X characters in tmpl.
    const fs::path target_folder = tmpl;
    // A folder in /dev/shm is not covered by the scratch folder's removal. The destructor also
    // runs when an ASSERT returns early, and the error_code overload reports failures without
    // throwing from it.
    struct Cleanup {
        fs::path p;
        ~Cleanup() { std::error_code ec; fs::remove_all(p, ec); }
    } cleanup{target_folder};
    const fs::path dst = target_folder / "moved";
    ASSERT_TRUE(file_safety::move_no_replace(src, dst));
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(slurp(dst / "inner" / "data.bin").size(), std::size_t(3 << 20));
    EXPECT_EQ(mode_of(dst / "inner" / "data.bin"), 0640u);
    EXPECT_TRUE(fs::is_symlink(dst / "ln"));
    EXPECT_EQ(fs::read_symlink(dst / "ln"), fs::path("inner/data.bin"));
    // The cast cuts toward zero, so a difference below one second passes, while a fresh time stamp
    // would be 48 hours off.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(fs::last_write_time(dst / "inner" / "data.bin") -
                                                                old_time)
                  .count(),
              0);

    // An existing destination is never replaced, and the source stays.
    const fs::path again = dir.path() / "again";
    file_safety::write_atomic(again, "a");
    EXPECT_FALSE(file_safety::move_no_replace(again, dst));
    EXPECT_TRUE(fs::exists(again));
    for (const auto& e : fs::directory_iterator(target_folder))
        EXPECT_EQ(e.path().filename().string().rfind(".corvan-partial", 0), std::string::npos);
}

TEST(OwnedThread, BodyErrorIsContainedAndJoinForIsBounded) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    OwnedThread waiting("waiter", [&](std::stop_token) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
    });
    EXPECT_TRUE(waiting.running());
    EXPECT_FALSE(waiting.join_for(std::chrono::milliseconds(1)));  // still held: never joined early
    {
        std::lock_guard lock(m);
        // Set under the mutex: otherwise the change could fall between the waiter's check and its
        // sleep, and the notification would be lost.
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(waiting.join_for(std::chrono::minutes(1)));
    EXPECT_FALSE(waiting.running());

    // An exception leaving a plain std::thread body would end the whole process; here the thread
    // just finishes and can be joined.
    OwnedThread failing("failing", [](std::stop_token) { throw std::runtime_error("boom"); });
    EXPECT_TRUE(failing.join_for(std::chrono::minutes(1)));
}

TEST(OwnedThread, DestructorStopsAndJoins) {
    std::atomic<bool> saw_stop{false};
    {
        OwnedThread t("stoppable", [&](std::stop_token stop) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            // The predicate stays false and no one notifies cv, so only a stop request ends this
            // wait, even one made before it begins. A destructor that joined without requesting
            // the stop would hang here. The token overload exists only on condition_variable_any.
            cv.wait(lock, stop, [] { return false; });
            saw_stop = stop.stop_requested();
        });
    }
    EXPECT_TRUE(saw_stop);
}

TEST(Text, TrimAndLower) {
    EXPECT_EQ(trim("  a b \t\r\n"), "a b");
    EXPECT_EQ(trim(" \t "), "");
    // Only ASCII letters change; the UTF-8 bytes of "Ä" pass through as they are.
    EXPECT_EQ(to_lower("LZMA2-Ä"), "lzma2-Ä");
}
