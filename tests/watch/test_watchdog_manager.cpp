// The watch-folder manager on the real file system (inotify): which entries are reported,
// the initial scan, limits and ids, and stopping a busy watcher.

#include <gtest/gtest.h>

#include <dirent.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <condition_variable>
#include <cstdlib>
#include <future>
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
    // A path naming a file, or nothing yet, is a folder to come: lost until a folder is there.
    touch(dir / "file");
    EXPECT_EQ(other.add_folder(dir / "file"), 1);
    EXPECT_EQ(other.add_folder(dir / "missing"), 2);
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

// A watched folder that goes (deleted, renamed away, replaced by a link to another folder
// or by a folder of another user), or that is missing or a file when its watch starts: the
// manager says the folder is lost (and why, again when something else takes its place),
// never follows what took its place, watches it once a folder of the kind it is known as
// (a link only when it was a link when first found) and of the user is there, lists what
// arrived meanwhile and reports new entries. Nothing from the folder renamed away, nor
// from where a link leads, is reported.
TEST(WatchdogManager, AFolderThatIsGoneIsWatchedOnceItExists) {
    enum class How { Deleted, MissingAtStart, LinkMadeLater, RenamedAway, FileAtStart, ReplacedByLink, OtherOwner };
    using L = WatchdogManager::Loss;
    struct Case {
        const char* name;
        How how;
        std::vector<L> losses;  // in the order announced
    } cases[] = {
        {"deleted", How::Deleted, {L::Deleted}},
        {"missing at start", How::MissingAtStart, {L::Missing}},
        {"made as a link", How::LinkMadeLater, {L::Missing}},
        {"renamed away then made again", How::RenamedAway, {L::Moved}},
        {"a file at the start then a folder", How::FileAtStart, {L::NotAFolder}},
        {"replaced by a link to another folder", How::ReplacedByLink, {L::Deleted, L::Link}},
        {"replaced by a folder of another owner", How::OtherOwner, {L::Deleted, L::OtherOwner}},
    };
    bool owner_skipped = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir{"corvan-wd"};
        const fs::path watched = dir / "in";
        const fs::path target = dir / "target";    // what a link names
        const fs::path outside = dir / "outside";  // never reported from
        fs::create_directories(outside);
        touch(outside / "private-outside.txt");
        const bool there_first = c.how != How::MissingAtStart && c.how != How::LinkMadeLater && c.how != How::FileAtStart;
        if (there_first) fs::create_directories(watched);
        if (c.how == How::FileAtStart) touch(watched);
        if (c.how == How::OtherOwner) {
            // Another user's folder needs the right to give it away (root).
            fs::create_directories(dir / "theirs");
            // Another uid than the test's own (a user may give a folder to itself).
            const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
            if (::chown((dir / "theirs").c_str(), other, other) != 0) {
                owner_skipped = true;
                continue;
            }
        }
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
            [&](int, const QByteArray&, bool) {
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
        if (there_first) {
            ASSERT_TRUE(m.is_watching(id));
            if (c.how == How::RenamedAway) {
                fs::rename(watched, dir / "in.old");
            } else {
                fs::remove_all(watched);
            }
            ASSERT_TRUE(wait_changes(1));
            if (c.how == How::RenamedAway) {
                // What lands in the folder under its new name is not the watch folder's.
                touch(dir / "in.old" / "into-old.bin");
            } else if (c.how == How::ReplacedByLink) {
                // Put in place at once (as another user could in a shared parent).
                fs::create_directory_symlink(outside, dir / "link");
                fs::rename(dir / "link", watched);
            } else if (c.how == How::OtherOwner) {
                fs::rename(dir / "theirs", watched);
                touch(watched / "theirs.bin");
            }
            ASSERT_TRUE(wait_changes(c.losses.size()));
        } else {
            // Said while the watch starts, before any listing.
            std::lock_guard lock(mu);
            ASSERT_EQ(changes.size(), 1u);
            EXPECT_TRUE(m.initial_scan(id).empty());
        }
        EXPECT_FALSE(m.is_watching(id));
        EXPECT_EQ(m.loss_of(id), c.losses.back());

        // A folder of the kind it is known as, and the user's, is there.
        if (c.how == How::LinkMadeLater) {
            fs::create_directory(target);
            fs::create_directory_symlink(target, watched);
        } else {
            fs::remove_all(watched);  // the file, the link, or the other user's folder
            fs::create_directory(watched);
        }
        touch(watched / "meanwhile.bin");  // before or after the folder is watched again: reported
        ASSERT_TRUE(wait_changes(c.losses.size() + 1));
        ASSERT_TRUE(reports.wait_for(watched / "meanwhile.bin"));
        EXPECT_TRUE(m.is_watching(id));
        EXPECT_FALSE(m.loss_of(id));
        touch(watched / "after.bin");
        ASSERT_TRUE(reports.wait_for(watched / "after.bin"));
        if (c.how == How::RenamedAway) touch(dir / "in.old" / "into-old-later.bin");
        touch(watched / "sentinel.bin");  // reported after everything done before it
        ASSERT_TRUE(reports.wait_for(watched / "sentinel.bin"));
        {
            std::lock_guard lock(mu);
            std::vector<std::string> expected;
            for (const L why : c.losses) expected.push_back("lost " + std::to_string(int(why)));
            expected.push_back("back");
            EXPECT_EQ(changes, expected);
        }
        std::lock_guard lock(reports.mu);
        for (const auto& [rid, path] : reports.list) {
            EXPECT_EQ(fs::path(path).parent_path(), watched) << path;
            const std::string name = fs::path(path).filename().string();
            EXPECT_TRUE(name != "private-outside.txt" && name != "theirs.bin" && name.rfind("into-old", 0) != 0) << path;
        }
        m.stop_all();
    }
    if (owner_skipped) GTEST_SKIP() << "the other owner's case needs the right to chown (root); the others ran";
}

// A receiver connected directly (it runs on the emitting thread) may call back into the
// manager: no announcement is made while the manager holds its lock, neither the loss of a
// folder missing as its watch starts nor the reports of a running observer.
TEST(WatchdogManager, ADirectReceiverMayCallBackIntoTheManager) {
    ScratchDir dir{"corvan-wd"};
    const fs::path watched = dir / "in";
    WatchdogManager m;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> seen;
    const auto note = [&](std::string what) {
        std::lock_guard lock(mu);
        seen.push_back(std::move(what));
        cv.notify_all();
    };
    QObject::connect(
        &m, &WatchdogManager::folder_lost, &m,
        [&](int id, const QByteArray&, int) {
            note("lost " + std::to_string(m.get_folders().size()) + " " + std::to_string(m.is_watching(id)));
        },
        Qt::DirectConnection);
    QObject::connect(
        &m, &WatchdogManager::folder_back, &m,
        [&](int id, const QByteArray&, bool) { note("back " + std::to_string(m.folder_count()) + " " + std::to_string(bool(m.loss_of(id)))); },
        Qt::DirectConnection);
    QObject::connect(
        &m, &WatchdogManager::file_detected, &m, [&](int, const QByteArray&, bool) { note("file " + std::to_string(m.folder_count())); },
        Qt::DirectConnection);
    const int id = m.add_folder(watched);
    // Started on a thread of its own, so a deadlock shows as a failure, not a hung run.
    auto started = std::async(std::launch::async, [&] { m.start_watching(id); });
    if (started.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "start_watching did not return: the receiver waits for the manager's lock";
        std::_Exit(1);
    }
    started.get();
    fs::create_directory(watched);
    touch(watched / "a.bin");
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() >= 3; }));
    EXPECT_EQ(seen[0], "lost 1 0");
    EXPECT_EQ(seen[1], "back 1 0");
    lock.unlock();
    m.stop_all();
}

namespace {

// Records the manager's folder_lost / folder_back announcements and waits for one.
struct Changes {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<int, int>> list;  // (folder id, Loss value or 0 for back)

    void attach(WatchdogManager& m) {
        QObject::connect(
            &m, &WatchdogManager::folder_lost, &m,
            [this](int id, const QByteArray&, int why) { note(id, why); }, Qt::DirectConnection);
        QObject::connect(
            &m, &WatchdogManager::folder_back, &m, [this](int id, const QByteArray&, bool) { note(id, 0); },
            Qt::DirectConnection);
    }
    void note(int id, int why) {
        std::lock_guard lock(mu);
        list.emplace_back(id, why);
        cv.notify_all();
    }
    bool wait_for(int id, int why) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::find(list.begin(), list.end(), std::pair(id, why)) != list.end();
        });
    }
};

}  // namespace

// A folder's stand is judged on time however busy it is: a writer in the folder all the
// while does not keep a rename of its parent from being noticed.
TEST(WatchdogManager, AParentRenamedWhileTheFolderIsWrittenToIsLost) {
    ScratchDir dir{"corvan-wd"};
    const fs::path watched = dir / "p" / "in";
    fs::create_directories(watched);
    WatchdogManager m;
    Changes changes;
    changes.attach(m);
    const int id = m.add_folder(watched);
    m.start_all();
    ASSERT_TRUE(m.is_watching(id));
    std::atomic<bool> stop{false};
    std::promise<void> writing;
    std::thread writer([&] {
        std::ofstream out(watched / "log.txt", std::ios::app);  // kept open: written all the time
        out << "x" << std::flush;
        writing.set_value();
        // A steady stream of writes: the pause only paces the stream (so the kernel's event
        // queue never overflows); no outcome or order of the test depends on it, which waits
        // on the loss itself below.
        while (!stop) {
            out << "x" << std::flush;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    writing.get_future().wait();  // the writer holds the folder's file: events come all the time
    fs::rename(dir / "p", dir / "p2");  // the parent: no event on the folder's own watch
    const bool lost = changes.wait_for(id, int(WatchdogManager::Loss::Moved));
    stop = true;
    writer.join();
    EXPECT_TRUE(lost) << "the folder is still taken as watched after its parent was renamed";
    EXPECT_EQ(m.loss_of(id), WatchdogManager::Loss::Moved);
    m.stop_all();
}

// A folder no watch can be set on (no permission to read it) is lost with that reason and
// watched once it can be; the other folders are watched all the while. Run as a user the
// permission binds (root reads every folder: it takes another uid for the test).
TEST(WatchdogManager, AFolderThatCannotBeWatchedLeavesTheOthersWatched) {
    ScratchDir dir{"corvan-wd"};
    const fs::path a = dir / "a";
    const fs::path b = dir / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    const uid_t me = ::geteuid();
    const uid_t user = me == 0 ? 65534 : me;
    if (me == 0) {
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(::chown(a.c_str(), user, user), 0);
        ASSERT_EQ(::chown(b.c_str(), user, user), 0);
    }
    ASSERT_EQ(::chmod(a.c_str(), 0), 0);
    struct AsUser {
        uid_t root;
        explicit AsUser(uid_t u) : root(::geteuid()) {
            if (root == 0 && ::seteuid(u) != 0) ADD_FAILURE() << "seteuid";
        }
        ~AsUser() {
            if (root == 0 && ::seteuid(0) != 0) std::_Exit(1);
        }
    };
    {
        AsUser as(user);
        WatchdogManager m;
        Changes changes;
        changes.attach(m);
        const int ia = m.add_folder(a);
        const int ib = m.add_folder(b);
        EXPECT_NO_THROW(m.start_all());
        EXPECT_TRUE(m.is_watching(ib)) << "b is not watched because a cannot be";
        EXPECT_EQ(m.loss_of(ia), WatchdogManager::Loss::Unwatchable);
        EXPECT_TRUE(changes.wait_for(ia, int(WatchdogManager::Loss::Unwatchable)));
        // Readable again: watched, and what it holds is reported.
        Reports reports;
        reports.attach(m);
        ASSERT_EQ(::chmod(a.c_str(), 0755), 0);
        EXPECT_TRUE(changes.wait_for(ia, 0));
        touch(a / "after.bin");
        EXPECT_TRUE(reports.wait_for(a / "after.bin"));
        EXPECT_TRUE(m.is_watching(ia));
        m.stop_all();
    }
}
