/*
 * Runs a QuarantineManager against a real scratch folder and checks its effects together: the
 * folder's contents, the database rows, the log text and the retry counts. Failures are counted
 * per path until a limit is reached, at which point the source is moved into the folder under a
 * name that starts with the time in seconds. Some tests build up to that limit through
 * record_failure, while others call quarantine directly and so need no earlier failures. The
 * cross-device tests need a second file system and skip themselves without one.
 */
#include "engine/safeguards/quarantine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "constants/constants.h"
#include "core/storage/database.h"
#include "support/log_capture.h"
#include "support/other_fs_dir.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_file;
using testing::ScratchDir;

// Log checks select records by this logger name plus a message prefix, so the text must match the
// manager's logger exactly or the size checks find nothing.
constexpr const char* LOGGER = "src.engine.quarantine";

// Sorted because directory_iterator gives no fixed order. Hidden names are included, so leftovers
// starting with a dot show up too, but subfolders are not entered. A missing folder throws.
std::vector<std::string> entry_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A failed stat gives 0, so two unreadable paths compare as the same device and the cross-device
// tests skip.
dev_t device_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

// Both db and qdir are initialised from data, so data must stay declared first; destruction runs
// in reverse, ending db before the scratch folder object. The fixture only computes qdir: the
// folder itself appears when a test constructs its manager.
class QuarantineTest : public ::testing::Test {
protected:
    ScratchDir data{"quarantine"};
    Database db{data.path()};
    fs::path qdir = data / QUARANTINE_DIR;
};

// Two failures only count; the third moves the file, writes one row and clears the count.
TEST_F(QuarantineTest, ThirdFailureMovesTheSourceAndRecordsIt) {
    LogCapture logs;
    QuarantineManager manager(qdir, &db);
    ASSERT_TRUE(fs::is_directory(qdir));
    const fs::path source = data.write("incoming/Movie.mkv", "video");

    EXPECT_FALSE(manager.record_failure(source, "7-Zip failed"));
    EXPECT_FALSE(manager.record_failure(source, "7-Zip failed"));
    EXPECT_EQ(manager.get_retry_count(source), 2);
    EXPECT_TRUE(fs::exists(source));
    EXPECT_TRUE(db.get_quarantine().empty());

    // Taken just before the moving call, since the entry's name carries the time of the move. The
    // later check allows 2 seconds either way for a slow run or a second boundary.
    const auto before = std::chrono::system_clock::now();
    EXPECT_TRUE(manager.record_failure(source, "upload failed: 502"));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(manager.get_retry_count(source), 0);

    const auto entries = manager.list_quarantined();
    ASSERT_EQ(entries.size(), 1u);
    std::smatch match;
    const std::string name = entries[0].filename().string();
    ASSERT_TRUE(std::regex_match(name, match, std::regex(R"((\d+)_Movie\.mkv)"))) << name;
    const long long seconds = std::stoll(match[1]);
    EXPECT_NEAR(seconds, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count(), 2);
    EXPECT_EQ(read_file(entries[0]), "video");

    const auto rows = db.get_quarantine();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(sqlite::as_text(rows[0].at("original_name")), "Movie.mkv");
    EXPECT_EQ(sqlite::as_text(rows[0].at("original_path")), source.string());
    EXPECT_EQ(sqlite::as_text(rows[0].at("quarantine_path")), entries[0].string());
    EXPECT_EQ(sqlite::as_text(rows[0].at("reason")), "upload failed: 502");
    // The row keeps the count that caused the move, 3, although the manager's own count is already
    // back to 0.
    EXPECT_EQ(sqlite::as_int(rows[0].at("retry_count")), 3);

    const auto failures = logs.from(LOGGER, "Failure #");
    ASSERT_EQ(failures.size(), 3u);
    // The escapes are the UTF-8 bytes of the dash. The space after them also ends the last hex
    // escape, which would otherwise take in a following hex digit such as the 7.
    EXPECT_EQ(failures[0].message, "Failure #1/3 for: Movie.mkv \xE2\x80\x94 7-Zip failed");
    EXPECT_EQ(failures[2].message, "Failure #3/3 for: Movie.mkv \xE2\x80\x94 upload failed: 502");
    const auto moved = logs.from(LOGGER, "QUARANTINED: ");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].message,
              "QUARANTINED: Movie.mkv \xE2\x86\x92 " + entries[0].string() + "\n  Reason: upload failed: 502");

    // A new source at the same path counts from 1 again.
    data.write("incoming/Movie.mkv", "again");
    EXPECT_FALSE(manager.record_failure(source, ""));
    EXPECT_EQ(manager.get_retry_count(source), 1);
    // The very first failure matches this prefix as well, so back() picks the newest record. An
    // empty reason still leaves the separator and its trailing space.
    EXPECT_EQ(logs.from(LOGGER, "Failure #1/3 for: Movie.mkv \xE2\x80\x94 ").back().message,
              "Failure #1/3 for: Movie.mkv \xE2\x80\x94 ");
}

TEST_F(QuarantineTest, CountsAreKeptPerPathText) {
    QuarantineManager manager(qdir);
    const fs::path a = data.write("a.bin", "a");
    const fs::path b = data.write("b.bin", "b");
    manager.record_failure(a, "x");
    manager.record_failure(a, "x");
    manager.record_failure(b, "x");
    EXPECT_EQ(manager.get_retry_count(a), 2);
    EXPECT_EQ(manager.get_retry_count(b), 1);
    EXPECT_EQ(manager.get_retry_count(data / "." / "a.bin"), 0);  // another text, another key
    manager.reset_retries(a);
    // Resetting a path that was never counted must do nothing.
    manager.reset_retries(data / "never.bin");
    EXPECT_EQ(manager.get_retry_count(a), 0);
    EXPECT_TRUE(manager.list_quarantined().empty());
}

// Here true means the limit was reached, not that something was moved. The count is kept, so the
// fourth failure is also at or over the limit and tries again, giving two log records and no row.
TEST_F(QuarantineTest, MissingSourceKeepsItsCountAndIsTriedAgain) {
    LogCapture logs;
    QuarantineManager manager(qdir, &db);
    const fs::path source = data / "vanished.bin";
    EXPECT_FALSE(manager.record_failure(source, "e"));
    EXPECT_FALSE(manager.record_failure(source, "e"));
    EXPECT_TRUE(manager.record_failure(source, "e"));
    EXPECT_EQ(manager.get_retry_count(source), 3);
    EXPECT_TRUE(manager.record_failure(source, "e"));
    EXPECT_EQ(manager.get_retry_count(source), 4);
    EXPECT_EQ(logs.from(LOGGER, "Source no longer exists, cannot quarantine: " + source.string()).size(), 2u);
    EXPECT_TRUE(db.get_quarantine().empty());
}

TEST_F(QuarantineTest, SameNameInTheSameSecondNeverNests) {
    QuarantineManager manager(qdir, &db);
    // Two folders and two files of one name each, from different places.
    data.write("one/Show/part1.txt", "first");
    data.write("two/Show/part1.txt", "second");
    data.write("one/notes.txt", "n1");
    data.write("two/notes.txt", "n2");
    manager.quarantine(data / "one" / "Show", "r");
    manager.quarantine(data / "two" / "Show", "r");
    manager.quarantine(data / "one" / "notes.txt", "r");
    manager.quarantine(data / "two" / "notes.txt", "r");

    const auto names = entry_names(qdir);
    ASSERT_EQ(names.size(), 4u);
    std::multiset<std::string> contents;
    for (const auto& name : names) {
        // The optional -N part is what separates equal names within one second. It stays optional
        // because the clock may tick between the moves, and then the plain form is right.
        ASSERT_TRUE(std::regex_match(name, std::regex(R"(\d+(-\d+)?_(Show|notes\.txt))"))) << name;
        const fs::path entry = qdir / name;
        if (fs::is_directory(entry)) {
            EXPECT_EQ(entry_names(entry), std::vector<std::string>{"part1.txt"}) << name;  // nothing nested inside
            contents.insert(read_file(entry / "part1.txt"));
        } else {
            contents.insert(read_file(entry));
        }
    }
    EXPECT_EQ(contents, (std::multiset<std::string>{"first", "second", "n1", "n2"}));
    EXPECT_EQ(db.get_quarantine().size(), 4u);
}

// One thread per allowed failure, all on one path. Exactly one call may see the limit reached;
// counting without mutual exclusion could yield none or several. The async policy forces real
// threads, where the default could run the calls one after another.
TEST_F(QuarantineTest, ConcurrentFailuresQuarantineExactlyOnce) {
    QuarantineManager manager(qdir, &db);
    const fs::path source = data.write("shared.bin", "payload");
    std::vector<std::future<bool>> results;
    for (int i = 0; i < QUARANTINE_MAX_RETRIES; ++i)
        results.push_back(std::async(std::launch::async, [&] { return manager.record_failure(source, "boom"); }));
    int quarantined = 0;
    for (auto& r : results) quarantined += r.get() ? 1 : 0;
    EXPECT_EQ(quarantined, 1);
    EXPECT_EQ(manager.list_quarantined().size(), 1u);
    EXPECT_EQ(db.get_quarantine().size(), 1u);
}

TEST_F(QuarantineTest, FolderTreeMovesAcrossFileSystemsCompletely) {
    corvan::testing::OtherFsDir other("corvan-q");
    // Compares with the parent because qdir does not exist yet: stat on it would fail and give 0,
    // which would look like another device.
    if (!other.available() || device_of(other.path()) == device_of(qdir.parent_path())) {
        GTEST_SKIP() << "no second file system";
    }
    const fs::path& shm = other.path();

    const fs::path source = shm / "Album";
    fs::create_directories(source / "disc1" / "empty");
    {
        // 3 << 20 is 3 * 1048576 = 3145728 bytes. The temporary stream closes at the end of the
        // statement, so the data is written out before the move.
        std::ofstream(source / "disc1" / "track.flac", std::ios::binary) << std::string(3 << 20, 'a');
        std::ofstream(source / ".hidden", std::ios::binary) << "h";
    }
    // The target is relative to the link's own folder, so it still resolves after the move,
    // provided the link is copied as a link and not followed.
    fs::create_symlink("disc1/track.flac", source / "link");
    // Set after writing, because a read-only file could not normally be opened for output.
    fs::permissions(source / ".hidden", fs::perms::owner_read);

    QuarantineManager manager(qdir, &db);
    for (int i = 0; i < QUARANTINE_MAX_RETRIES; ++i) manager.record_failure(source, "broken");

    EXPECT_FALSE(fs::exists(source));
    const auto entries = manager.list_quarantined();
    ASSERT_EQ(entries.size(), 1u);
    const fs::path moved = entries[0];
    EXPECT_EQ(fs::file_size(moved / "disc1" / "track.flac"), static_cast<std::uintmax_t>(3 << 20));
    EXPECT_TRUE(fs::is_directory(moved / "disc1" / "empty"));
    EXPECT_EQ(read_file(moved / ".hidden"), "h");
    EXPECT_EQ(fs::status(moved / ".hidden").permissions() & fs::perms::all, fs::perms::owner_read);
    ASSERT_TRUE(fs::is_symlink(moved / "link"));
    EXPECT_EQ(fs::read_symlink(moved / "link"), fs::path("disc1/track.flac"));
    EXPECT_EQ(entry_names(qdir).size(), 1u);  // no leftovers beside the entry
    EXPECT_EQ(db.get_quarantine().size(), 1u);
}

TEST_F(QuarantineTest, FailedCopyLeavesSourceUntouchedAndNoPartialEntry) {
    corvan::testing::OtherFsDir other("corvan-q");
    if (!other.available() || device_of(other.path()) == device_of(qdir.parent_path())) {
        GTEST_SKIP() << "no second file system";
    }
    const fs::path& shm = other.path();

    // A named pipe cannot be copied: the copy fails part-way through the tree.
    const fs::path source = shm / "Job";
    fs::create_directories(source / "a");
    std::ofstream(source / "a" / "one.bin") << "1";
    std::ofstream(source / "two.bin") << "2";
    ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);

    LogCapture logs;
    QuarantineManager manager(qdir, &db);
    for (int i = 0; i < QUARANTINE_MAX_RETRIES - 1; ++i) manager.record_failure(source, "x");
    // Returns true although the copy fails, as with a missing source.
    EXPECT_TRUE(manager.record_failure(source, "x"));

    EXPECT_EQ(read_file(source / "a" / "one.bin"), "1");
    EXPECT_EQ(read_file(source / "two.bin"), "2");
    EXPECT_TRUE(fs::is_fifo(source / "pipe"));
    EXPECT_TRUE(entry_names(qdir).empty());  // no partial copy, hidden or not
    EXPECT_EQ(logs.from(LOGGER, "Failed to quarantine Job: ").size(), 1u);
    EXPECT_TRUE(db.get_quarantine().empty());
    // A failed copy clears the count, unlike a missing source, so the next attempt comes only
    // after a full new series of failures.
    EXPECT_EQ(manager.get_retry_count(source), 0);
}

TEST_F(QuarantineTest, RestoreStaysInsideTheFolderAndNeverReplaces) {
    LogCapture logs;
    QuarantineManager manager(qdir);
    const fs::path source = data.write("in/report.pdf", "pdf");
    manager.quarantine(source, "r");
    const std::string entry = manager.list_quarantined().at(0).filename().string();

    // Names that are not one plain entry of the folder are refused.
    data.write("outside.txt", "keep");
    // All but the first resolve to something that exists: a file beside the folder, the folder
    // itself or its parent. An existence check alone would therefore accept them.
    const std::vector<std::string> bad_names{"missing", "../outside.txt", "", ".", "..",
                                             "../" + qdir.filename().string()};
    for (const std::string& bad : bad_names) EXPECT_FALSE(manager.restore(bad, data / "restored")) << bad;
    const auto refused = logs.from(LOGGER, "Quarantine item not found: ");
    ASSERT_EQ(refused.size(), bad_names.size());
    for (std::size_t i = 0; i < bad_names.size(); ++i)
        EXPECT_EQ(refused[i].message, "Quarantine item not found: " + bad_names[i]);
    EXPECT_FALSE(fs::exists(data / "restored"));
    EXPECT_EQ(read_file(data / "outside.txt"), "keep");

    // Into an existing folder that already holds that name: refused, entry stays.
    const fs::path target = data / "target";
    fs::create_directories(target);
    // Restoring into an existing folder keeps the entry's name, so this file occupies the exact
    // destination.
    std::ofstream(target / entry) << "existing";
    EXPECT_FALSE(manager.restore(entry, target));
    EXPECT_EQ(logs.from(LOGGER, "Failed to restore " + entry + ": ").size(), 1u);
    EXPECT_EQ(read_file(target / entry), "existing");
    EXPECT_TRUE(fs::exists(qdir / entry));

    // Onto an existing file path: refused as well.
    EXPECT_FALSE(manager.restore(entry, data / "outside.txt"));
    EXPECT_EQ(read_file(data / "outside.txt"), "keep");

    // A target that does not exist yet becomes the new file name, which drops the time prefix.
    EXPECT_TRUE(manager.restore(entry, data / "back.pdf"));
    EXPECT_EQ(read_file(data / "back.pdf"), "pdf");
    EXPECT_TRUE(manager.list_quarantined().empty());
}

TEST(QuarantineFolder, CreatedWithParentsAndListedInOrder) {
    ScratchDir data("quarantine");
    const fs::path qdir = data / "deep" / "data" / QUARANTINE_DIR;
    QuarantineManager manager(qdir);
    EXPECT_TRUE(fs::is_directory(qdir));
    EXPECT_TRUE(manager.list_quarantined().empty());
    // Written newest first, with suffixes in the opposite order to the times, so only sorting by
    // the leading digits gives the expected list.
    data.write(fs::path("deep/data") / QUARANTINE_DIR / "1700000002_b", "");
    data.write(fs::path("deep/data") / QUARANTINE_DIR / "1700000001_c", "");
    EXPECT_EQ(manager.list_quarantined(), (std::vector<fs::path>{qdir / "1700000001_c", qdir / "1700000002_b"}));
    fs::remove_all(qdir);
    // A folder removed after construction is an error, not an empty list; listing does not create
    // it again.
    EXPECT_THROW(manager.list_quarantined(), fs::filesystem_error);
}

}  // namespace
}  // namespace corvan
