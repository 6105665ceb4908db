// The watch-folder manager on the real file system (inotify): which entries are reported,
// the initial scan, limits and ids, and stopping a busy watcher.

#include <gtest/gtest.h>

#include <dirent.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/watch/watchdog_manager.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"

using namespace corvan;
using namespace corvan::testing;
namespace fs = std::filesystem;

namespace {

// Records the reports (taken on the emitting thread) and waits for a given one.
struct Reports {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<int, std::string>> list;

    void attach(WatchdogManager& m) {
        QObject::connect(
            &m, &WatchdogManager::file_detected, &m,
            [this](int id, const QByteArray& p, bool) {
                std::lock_guard lock(mu);
                list.emplace_back(id, WatchdogManager::path_of(p).native());
                cv.notify_all();
            },
            Qt::DirectConnection);
    }
    bool wait_for(const fs::path& p) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::any_of(list.begin(), list.end(), [&](const auto& r) { return r.second == p.string(); });
        });
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& r : list) out.push_back(fs::path(r.second).filename().string());
        return out;
    }
    void clear() {
        std::lock_guard lock(mu);
        list.clear();
    }
};

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

bool thread_named(const std::string& name) {
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n == name) return true;
    }
    return false;
}

}  // namespace

TEST(WatchdogManager, EntryKindsTable) {
    ScratchDir dir{"corvan-wd"};
    const fs::path watched = dir / "in";
    const fs::path outside = dir / "out";
    fs::create_directories(watched / "sub");
    fs::create_directories(outside / "folder_to_move");
    touch(outside / "file_to_move.bin");
    WatchdogManager m;
    Reports reports;
    reports.attach(m);
    const int id = m.add_folder(watched);
    m.start_all();
    ASSERT_TRUE(m.is_watching(id));

    struct Case {
        const char* what;
        std::function<void()> act;
        std::vector<std::string> expected;  // names reported before the sentinel
    };
    int sentinel = 0;
    const std::vector<Case> cases{
        {"file created", [&] { touch(watched / "a.bin"); }, {"a.bin"}},
        {"folder created", [&] { fs::create_directory(watched / "newdir"); }, {"newdir"}},
        {"file moved in", [&] { fs::rename(outside / "file_to_move.bin", watched / "moved.bin"); }, {"moved.bin"}},
        {"folder moved in", [&] { fs::rename(outside / "folder_to_move", watched / "moved_dir"); }, {"moved_dir"}},
        {"renamed inside", [&] { fs::rename(watched / "a.bin", watched / "a.final"); }, {"a.final"}},
        {"nested entry", [&] { touch(watched / "sub" / "deep.bin"); }, {}},
        {"moved into a subfolder", [&] { fs::rename(watched / "a.final", watched / "sub" / "a.final"); }, {}},
        {"moved up from a subfolder", [&] { fs::rename(watched / "sub" / "deep.bin", watched / "up.bin"); }, {"up.bin"}},
        {"deleted and changed", [&] {
             fs::remove(watched / "up.bin");
             std::ofstream(watched / "moved.bin", std::ios::app) << "more";
         }, {}},
    };
    for (const auto& c : cases) {
        reports.clear();
        c.act();
        // A sentinel created afterwards: its report comes after every event of the action.
        const fs::path s = watched / ("sentinel" + std::to_string(sentinel++));
        touch(s);
        ASSERT_TRUE(reports.wait_for(s)) << c.what;
        auto names = reports.names();
        names.pop_back();
        EXPECT_EQ(names, c.expected) << c.what;
    }
    for (const auto& [rid, path] : reports.list) EXPECT_EQ(rid, id);
    m.stop_all();
    EXPECT_FALSE(m.is_watching(id));
}

TEST(WatchdogManager, InitialScanReportsEveryEntryOnce) {
    ScratchDir dir{"corvan-wd"};
    touch(dir / "one.bin");
    touch(dir / ".hidden");
    fs::create_directories(dir / "folder" / "inner");
    WatchdogManager m;
    Reports reports;
    reports.attach(m);
    std::vector<std::pair<int, int>> completed;
    QObject::connect(&m, &WatchdogManager::scan_completed, &m, [&](int id, int n) { completed.emplace_back(id, n); });
    const int id = m.add_folder(dir.path());
    const auto found = m.initial_scan(id);
    EXPECT_EQ(found.size(), 3u);
    auto names = reports.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "folder", "one.bin"}));
    EXPECT_EQ(completed, (std::vector<std::pair<int, int>>{{id, 3}}));
    EXPECT_TRUE(m.initial_scan(99).empty());

    // A folder deleted since it was registered: error line, 0 items, scan_completed 0.
    const fs::path gone = dir / "gone";
    fs::create_directory(gone);
    const int gone_id = m.add_folder(gone);
    fs::remove(gone);
    EXPECT_TRUE(m.initial_scan(gone_id).empty());
    EXPECT_EQ(completed.back(), std::make_pair(gone_id, 0));
}

TEST(WatchdogManager, LimitIdsAndRefusals) {
    ScratchDir dir{"corvan-wd"};
    WatchdogManager m;
    std::vector<int> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(m.add_folder(dir.path()));
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
    m.remove_folder(2);
    EXPECT_EQ(m.add_folder(dir.path()), 4);
    while (m.folder_count() < WatchdogManager::MAX_WATCH_FOLDERS) m.add_folder(dir.path());
    try {
        m.add_folder(dir / "missing");  // the limit is tested first
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Maximum of 10 watch folders reached.");
    }
    WatchdogManager other;
    // A path naming a file is refused; one naming nothing yet is a folder to come.
    touch(dir / "file");
    try {
        other.add_folder(dir / "file");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Path is not a directory: " + (dir / "file").string());
    }
    EXPECT_EQ(other.add_folder(dir / "missing"), 1);
    try {
        other.start_watching(7);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown folder ID: 7");
    }
}

TEST(WatchdogManager, StopWhileBusyWakesAndJoinsItsThread) {
    ScratchDir dir{"corvan-wd"};
    WatchdogManager m;
    Reports reports;
    reports.attach(m);
    const int id = m.add_folder(dir.path());
    m.start_all();
    for (int i = 0; i < 2000; ++i) touch(dir / ("f" + std::to_string(i)));
    ASSERT_TRUE(reports.wait_for(dir / "f0"));
    const auto t0 = std::chrono::steady_clock::now();
    m.stop_all();  // events are still being read: the stop request ends the loop
    EXPECT_LT(std::chrono::steady_clock::now() - t0, WatchdogManager::STOP_JOIN);
    EXPECT_FALSE(m.is_watching(id));
    EXPECT_FALSE(thread_named("watch-" + std::to_string(id)));
    const auto count = reports.names().size();
    touch(dir / "after.bin");
    EXPECT_EQ(reports.names().size(), count);
    // A stopped manager keeps its folders and can still scan.
    EXPECT_EQ(m.folder_count(), 1);
    EXPECT_EQ(m.initial_scan(id).size(), 2001u);
}

TEST(WatchdogManager, NoObserverThreadOutlivesTheManager) {
    ScratchDir dir{"corvan-wd"};
    {
        WatchdogManager m;
        m.add_folder(dir.path());
        m.start_all();
        // The thread names itself when it begins: wait for that, however busy the machine.
        const bool seen = eventually([] { return thread_named("watch-1"); }, std::chrono::seconds(60));
        EXPECT_TRUE(seen);
    }
    EXPECT_FALSE(thread_named("watch-1"));
}

// A watched folder deleted and made again, or missing when its watch starts and made later
// (as a folder, or as a link to one): the manager says the folder is lost (and why), watches
// it once it exists, lists what arrived meanwhile and reports new entries.
TEST(WatchdogManager, AFolderThatIsGoneIsWatchedOnceItExists) {
    enum class How { Deleted, MissingAtStart, LinkMadeLater };
    struct Case {
        const char* name;
        How how;
        WatchdogManager::Loss loss;
    } cases[] = {
        {"deleted", How::Deleted, WatchdogManager::Loss::Deleted},
        {"missing at start", How::MissingAtStart, WatchdogManager::Loss::Missing},
        {"made as a link", How::LinkMadeLater, WatchdogManager::Loss::Missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir{"corvan-wd"};
        const fs::path watched = dir / "in";
        const fs::path target = dir / "target";  // what the link names
        if (c.how == How::Deleted) fs::create_directories(watched);
        WatchdogManager m;
        Reports reports;
        reports.attach(m);
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::string> changes;  // "lost <why>" / "back"
        QObject::connect(
            &m, &WatchdogManager::folder_lost, &m,
            [&](int, const QByteArray& folder, int why) {
                EXPECT_EQ(WatchdogManager::path_of(folder), watched);
                std::lock_guard lock(mu);
                changes.push_back("lost " + std::to_string(why));
                cv.notify_all();
            },
            Qt::DirectConnection);
        QObject::connect(
            &m, &WatchdogManager::folder_back, &m,
            [&](int, const QByteArray&) {
                std::lock_guard lock(mu);
                changes.push_back("back");
                cv.notify_all();
            },
            Qt::DirectConnection);
        const auto wait_changes = [&](std::size_t n) {
            std::unique_lock lock(mu);
            return cv.wait_for(lock, std::chrono::seconds(30), [&] { return changes.size() >= n; });
        };
        const int id = m.add_folder(watched);
        m.start_all();
        if (c.how == How::Deleted) {
            fs::remove_all(watched);
            ASSERT_TRUE(wait_changes(1));
        } else {
            // Said while the watch starts, before any listing.
            std::lock_guard lock(mu);
            ASSERT_EQ(changes.size(), 1u);
            EXPECT_TRUE(m.initial_scan(id).empty());
        }
        EXPECT_FALSE(m.is_watching(id));
        EXPECT_EQ(m.loss_of(id), c.loss);

        if (c.how == How::LinkMadeLater) {
            fs::create_directory(target);
            fs::create_directory_symlink(target, watched);
        } else {
            fs::create_directory(watched);
        }
        touch(watched / "meanwhile.bin");  // before or after the folder is watched again: reported
        ASSERT_TRUE(wait_changes(2));
        ASSERT_TRUE(reports.wait_for(watched / "meanwhile.bin"));
        EXPECT_TRUE(m.is_watching(id));
        EXPECT_FALSE(m.loss_of(id));
        touch(watched / "after.bin");
        ASSERT_TRUE(reports.wait_for(watched / "after.bin"));
        {
            std::lock_guard lock(mu);
            EXPECT_EQ(changes, (std::vector<std::string>{"lost " + std::to_string(int(c.loss)), "back"}));
        }
        m.stop_all();
    }
}
