#include "engine/safeguards/io_protection.h"

#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScratchDir;

constexpr const char* LOGGER = "src.engine.io_protection";

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return condition();
}

// The message of the IOProtectionError `fn` throws ("" when it returns normally).
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const IOProtectionError& e) {
        return e.what();
    }
    return "";
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Runs `fn` in a child process without root rights, so that file permissions apply
// even when the tests run as root. Returns the error text, "" for success.
std::string run_unprivileged(const std::function<void()>& fn) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string result;
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            result = "cannot drop rights";
        } else {
            try {
                fn();
            } catch (const std::exception& e) {
                result = e.what();
            }
        }
        if (result.empty()) result = "\n";  // success marker
        (void)!::write(pipe_fds[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buffer[512];
    ssize_t got;
    while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(got));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out == "\n" ? "" : out;
}

// A file whose status has not changed for a while (a real one of the system), so that
// it takes the fast pass; the test is skipped if the machine has none.
fs::path settled_system_file() {
    for (const char* candidate : {"/usr/include/stdio.h", "/etc/debian_version", "/bin/sh"}) {
        struct stat st {};
        if (::stat(candidate, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            std::time(nullptr) - std::max(st.st_mtime, st.st_ctime) > 60)
            return candidate;
    }
    return {};
}

TEST(IOProtection, SettledFileTakesTheFastPass) {
    const fs::path file = settled_system_file();
    if (file.empty()) GTEST_SKIP() << "no settled system file found";
    LogCapture logs;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(IOProtection::check_file_ready(file));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    const auto fast = logs.from(LOGGER, "I/O fast-pass: ");
    ASSERT_EQ(fast.size(), 1u);
    EXPECT_TRUE(starts_with(fast[0].message, "I/O fast-pass: " + file.filename().string() + " last changed "));
    EXPECT_NE(fast[0].message.find("s ago \xE2\x80\x94 skipping stability wait"), std::string::npos);
    EXPECT_EQ(logs.from(LOGGER, "I/O check passed: " + file.filename().string()).size(), 1u);
    EXPECT_TRUE(logs.from(LOGGER, "stability check").empty());
}

TEST(IOProtection, FreshFileIsWatchedAndPasses) {
    ScratchDir dir("io");
    const fs::path file = dir.write("fresh.bin", std::string(100, 'x'));
    LogCapture logs;
    EXPECT_TRUE(IOProtection::check_file_ready(file));
    const auto lines = logs.from(LOGGER);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].message, "Starting 5s stability check: fresh.bin");
    EXPECT_EQ(lines[1].message, "Size stable at 100 bytes after 5s: fresh.bin");
    EXPECT_EQ(lines[2].message, "I/O check passed: fresh.bin");
}

TEST(IOProtection, GrowingFileIsNotReady) {
    ScratchDir dir("io");
    const fs::path file = dir.write("grow.bin", std::string(100, 'x'));
    LogCapture logs;
    auto check = std::async(std::launch::async, [&] { return error_of([&] { IOProtection::check_file_ready(file); }); });
    // The writer appends as soon as the watch has begun.
    ASSERT_TRUE(eventually([&] { return !logs.from(LOGGER, "Starting 5s stability check").empty(); }));
    {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << std::string(50, 'y');
    }
    EXPECT_EQ(check.get(), "File size unstable: grow.bin (was 100, now 150 at second 1)");
    EXPECT_TRUE(logs.from(LOGGER, "I/O check passed").empty());
}

TEST(IOProtection, FileRemovedDuringTheWatch) {
    ScratchDir dir("io");
    const fs::path file = dir.write("gone.bin", "data");
    LogCapture logs;
    auto check = std::async(std::launch::async, [&] { return error_of([&] { IOProtection::check_file_ready(file); }); });
    ASSERT_TRUE(eventually([&] { return !logs.from(LOGGER, "Starting 5s stability check").empty(); }));
    fs::remove(file);
    EXPECT_TRUE(starts_with(check.get(), "File disappeared during check: "));
}

TEST(IOProtection, MissingEmptyAndNotAFolder) {
    ScratchDir dir("io");
    const fs::path empty = dir.write("empty.txt", "");
    fs::create_symlink(dir / "nowhere", dir / "broken");
    const fs::path missing = dir / "missing.bin";

    EXPECT_EQ(error_of([&] { IOProtection::check_file_ready(missing); }), "File does not exist: " + missing.string());
    EXPECT_EQ(error_of([&] { IOProtection::check_file_ready(dir / "broken"); }),
              "File does not exist: " + (dir / "broken").string());
    EXPECT_EQ(error_of([&] { IOProtection::check_file_ready(empty); }), "File is empty (0 bytes): empty.txt");
    EXPECT_EQ(error_of([&] { IOProtection::check_directory_ready(empty); }), "Not a directory: " + empty.string());
    EXPECT_EQ(error_of([&] { IOProtection::check_directory_ready(missing); }), "Not a directory: " + missing.string());
}

struct LockCase {
    const char* name;
    int flock_operation;  // 0: held open without a lock
    bool locked;
};

// Shows the case by its name in test output.
inline void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class IOProtectionLock : public ::testing::TestWithParam<LockCase> {};

TEST_P(IOProtectionLock, FlockHeldThroughAnotherOpenFileIsDetected) {
    ScratchDir dir("io");
    const fs::path file = dir.write("held.bin", "payload");
    // flock belongs to the open file description: a separate open() is another holder.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (GetParam().flock_operation != 0) {
        ASSERT_EQ(::flock(fd, GetParam().flock_operation | LOCK_NB), 0);
    }
    const std::string error = error_of([&] { IOProtection::_check_file_lock(file); });
    ::close(fd);
    EXPECT_EQ(error, GetParam().locked ? "File is locked by another process: held.bin" : "");
    // The test's own probe took and dropped the lock: the file is free again.
    EXPECT_EQ(error_of([&] { IOProtection::_check_file_lock(file); }), "");
}

INSTANTIATE_TEST_SUITE_P(Holders, IOProtectionLock,
                         ::testing::Values(LockCase{"exclusive", LOCK_EX, true}, LockCase{"shared", LOCK_SH, true},
                                           LockCase{"open_without_lock", 0, false}),
                         [](const ::testing::TestParamInfo<LockCase>& info) { return std::string(info.param.name); });

TEST(IOProtection, LockedFileFailsTheWholeCheckAfterTheWatch) {
    ScratchDir dir("io");
    const fs::path file = dir.write("locked.bin", "payload");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(error_of([&] { IOProtection::check_file_ready(file); }), "File is locked by another process: locked.bin");
    ::close(fd);
}

TEST(IOProtection, FolderWalkSeesHiddenAndDeepFilesButNotLinkedFolders) {
    ScratchDir outside("io-outside");
    outside.write("zero.bin", "");  // would fail the check if the link were followed
    ScratchDir dir("io");
    const fs::path root = dir / "source";
    fs::create_directories(root / "empty_sub");
    fs::create_directory_symlink(outside.path(), root / "linked_folder");
    fs::create_symlink(root / "nowhere", root / "broken_link");

    LogCapture logs;
    EXPECT_TRUE(IOProtection::check_directory_ready(root));  // no files at all: true, silent
    EXPECT_TRUE(logs.from(LOGGER).empty());

    dir.write("source/.hidden/deeper/zero.bin", "");
    EXPECT_EQ(error_of([&] { IOProtection::check_directory_ready(root); }), "File is empty (0 bytes): zero.bin");
}

TEST(IOProtection, FolderThatCannotBeListedIsNotReady) {
    ScratchDir dir("io");
    const auto open_to_all = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(dir.path(), open_to_all);
    const fs::path root = dir / "source";
    dir.write("source/closed/inside.bin", "");  // unseen content must not count as ready
    fs::permissions(root, open_to_all);
    fs::permissions(root / "closed", fs::perms::none);

    // Checked in child processes without root rights, where the missing permission applies.
    for (const fs::path& start : {root / "closed", root}) {
        const std::string error = run_unprivileged([&] { IOProtection::check_directory_ready(start); });
        EXPECT_TRUE(starts_with(error, "Cannot list directory: ")) << start << ": " << error;
        EXPECT_NE(error.find((root / "closed").string()), std::string::npos) << error;
    }
    fs::permissions(root / "closed", fs::perms::owner_all);
}

TEST(IOProtection, UnreadableFileCannotBeLockChecked) {
    ScratchDir dir("io");
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    const fs::path file = dir.write("secret.bin", "data");
    fs::permissions(file, fs::perms::owner_write);
    const std::string error = run_unprivileged([&] { IOProtection::_check_file_lock(file); });
    EXPECT_TRUE(starts_with(error, "Cannot check file lock: ")) << error;
}

// A file, a file below a folder, or a folder swapped for a link and back, with a file of
// the source stamped in the future (so no newest time moves): the source's state differs
// from what it was, though sizes and stamps read as before.
TEST(IOProtection, AnEntrySwappedForALinkAndBackIsSeenChanged) {
    struct Row {
        const char* source;   // below the watched folder
        const char* swapped;  // what is swapped, below the watched folder
    };
    for (const Row& row : {Row{"dirF", "dirF/a.txt"}, Row{"keyF.txt", "keyF.txt"}, Row{"photosF", "photosF"}}) {
        SCOPED_TRACE(row.source);
        ScratchDir dir("corvan-io-swap");
        const fs::path up = dir / "watched";
        const auto future = fs::file_time_type::clock::now() + std::chrono::hours(24 * 365 * 4);
        fs::create_directories(up / "dirF");
        fs::create_directories(up / "photosF");
        std::ofstream(up / "dirF" / "a.txt") << "1234";
        std::ofstream(up / "dirF" / "stamp.txt") << "x";
        fs::last_write_time(up / "dirF" / "stamp.txt", future);
        std::ofstream(up / "keyF.txt") << "1234";
        fs::last_write_time(up / "keyF.txt", future);
        std::ofstream(up / "photosF" / "p.jpg") << "1234";
        fs::last_write_time(up / "photosF" / "p.jpg", future);
        const auto before = IOProtection::source_state(up / row.source, up);
        ASSERT_TRUE(before);
        fs::rename(up / row.swapped, dir / "aside");
        fs::create_symlink(dir / "aside", up / row.swapped);
        fs::remove(up / row.swapped);
        fs::rename(dir / "aside", up / row.swapped);
        const auto after = IOProtection::source_state(up / row.source, up);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->size, before->size);
        EXPECT_FALSE(after->same_content_as(*before));
        // Nothing done: the same.
        EXPECT_TRUE(IOProtection::source_state(up / row.source, up)->same_content_as(*after));
    }
}

// Links between two folders that lead into each other (d/l -> ../e, e/m -> ../d) are a
// loop a packer would walk round: refused, whichever folder is walked.
TEST(IOProtection, LinksIntoAFolderOnTheWalkedPathAreRefused) {
    ScratchDir dir("corvan-io-loop");
    const fs::path up = dir / "watched";
    fs::create_directories(up / "d");
    fs::create_directories(up / "e");
    std::ofstream(up / "d" / "x.txt") << "x";
    std::ofstream(up / "e" / "y.txt") << "y";
    fs::create_directory_symlink("../e", up / "d" / "l");
    fs::create_directory_symlink("../d", up / "e" / "m");
    for (const char* entry : {"d", "e"}) {
        SCOPED_TRACE(entry);
        const auto state = IOProtection::source_state(up / entry, up);
        ASSERT_TRUE(state);
        EXPECT_GT(state->refused_count, 0u);
        EXPECT_FALSE(error_of([&] { IOProtection::copy_resolved(up / entry, up, dir / "copy" / entry); }).empty());
    }
}

// The program's own copy of a source: links inside the folder become what they lead to;
// a link out of it, or one swapped in, fails the copy and nothing outside is read.
TEST(IOProtection, ResolvedCopyTakesLinksInsideAsTheirContentAndRefusesOthers) {
    ScratchDir dir("corvan-io-copy");
    const fs::path up = dir / "watched";
    fs::create_directories(up / "album" / "art");
    std::ofstream(up / "album" / "art" / "cover.jpg") << "cover";
    std::ofstream(up / "shared.txt") << "shared";
    std::ofstream(dir / "secret.txt") << "secret";
    fs::create_symlink("art/cover.jpg", up / "album" / "front.jpg");
    fs::create_symlink(up / "shared.txt", up / "album" / "shared.txt");
    fs::create_directory_symlink("art", up / "album" / "pictures");
    fs::create_symlink("album/art/cover.jpg", up / "top-link.jpg");
    const auto read = [](const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ASSERT_EQ(error_of([&] { IOProtection::copy_resolved(up / "album", up, dir / "copy"); }), "");
    const fs::path copy = dir / "copy" / "album";
    const std::pair<const char*, const char*> expected[] = {
        {"art/cover.jpg", "cover"}, {"front.jpg", "cover"}, {"shared.txt", "shared"}, {"pictures/cover.jpg", "cover"}};
    for (const auto& [path, content] : expected) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(fs::is_symlink(copy / path));
        EXPECT_EQ(read(copy / path), content);
    }
    ASSERT_EQ(error_of([&] { IOProtection::copy_resolved(up / "top-link.jpg", up, dir / "copy-top"); }), "");
    EXPECT_EQ(read(dir / "copy-top" / "top-link.jpg"), "cover");
    // Out of the folder: refused, named.
    fs::create_symlink(dir / "secret.txt", up / "album" / "notes.txt");
    const std::string refused = error_of([&] { IOProtection::copy_resolved(up / "album", up, dir / "copy-out"); });
    EXPECT_NE(refused.find("album/notes.txt"), std::string::npos) << refused;
}

}  // namespace
}  // namespace corvan
