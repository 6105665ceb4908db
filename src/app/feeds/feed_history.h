#pragma once

// FeedHistory: the GUIDs of feed items already handled, one object per history file in
// the process (`open` hands every caller the same object for the same file), so pollers
// on several threads never overwrite each other's additions.
//
// File: {"seen": [...]} written with an indent of two spaces and ASCII-only escapes, the
// oldest GUID first. At most MAX_ENTRIES are kept; adding beyond that evicts the oldest,
// save the GUIDs a feed's last poll still listed (keep_listed).
// The GUIDs each feed's last poll listed are kept in a file beside it ("rss_listed.json"
// beside "rss_history.json"; each feed named by a digest of its poll key, which may be an
// address with a key in it), written when a listing changes, so that a restart keeps
// sparing them. A history that `open` loads takes in the GUIDs of the download queue's
// feed tasks of its kind (`queued_feed_guids`) and writes them, so a seen list that was
// not written after its batch (the program ended in between, its save failed) counts them
// as seen all the same.
// Every save merges what the file holds now (entries another writer put there are kept),
// replaces the file atomically (temporary file, fsync, rename) and is serialised with the
// other saves of the object. A save reads and writes the file outside the lock that
// guards the entries, so a check or a mark on another thread never waits for the disk.
// `mark` records in memory only; `save` (or a HistoryWriter) writes what was marked, so a
// batch of marks costs one write.
//
// Failures: a file that exists but cannot be read or parsed is logged as a warning and
// never taken for an empty history: the object is not `usable()` (the polls of its feed
// kind stop) and writes nothing until the file reads again or the user resets it
// (`reset()` keeps the file as "<name>.broken"). A failed save is logged as a warning and
// keeps the entries in memory. Nothing throws.
//
// Threads: every operation locks; any thread. HistoryWriter: save/stop on any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/system/owned_thread.h"

namespace corvan::feeds {

class FeedHistory {
public:
    static constexpr std::size_t MAX_ENTRIES = 5000;

    // The shared history of `file` (loaded on first use).
    static std::shared_ptr<FeedHistory> open(const std::filesystem::path& file);

    explicit FeedHistory(std::filesystem::path file);  // own instance (tests, benchmark)

    bool contains(const std::string& guid) const;
    // The GUIDs of `guids` not yet in the history (order kept, repeats kept).
    std::vector<bool> seen_flags(const std::vector<std::string>& guids) const;
    // Records `guids` (repeats and known ones ignored) and saves once.
    void add(const std::vector<std::string>& guids);
    // Records `guids` in memory only; true when one was new (a save is then due).
    bool mark(const std::vector<std::string>& guids);
    // Writes what was recorded since the last save (nothing when nothing was); false when
    // the write failed (the entries stay marked for the next save).
    bool save(std::string* error = nullptr);
    // Whether recorded entries wait for a save.
    bool dirty() const;
    // The GUIDs the last poll of `feed` listed: none of them is evicted while that feed
    // lists it (the bound MAX_ENTRIES gives way), or the next poll would fetch it again.
    void keep_listed(const std::string& feed, const std::vector<std::string>& guids);
    // Forgets everything and saves the empty list.
    void clear();
    std::size_t size() const;
    // Whether the last load found a file it could not read.
    bool load_failed() const;
    // True when the file was read (or there is none yet); an unreadable file is read again
    // first, so a repaired file is taken up.
    bool usable();
    // The user's reset of an unreadable list: the file is kept as "<name>.broken" and an
    // empty list starts.
    void reset();
    const std::filesystem::path& file() const { return _file; }

    // The file's text for a list of GUIDs (the exact layout described above).
    static std::string serialise(const std::vector<std::string>& guids);

private:
    // Reads the file; false when it exists but is unusable. Caller holds _mutex.
    bool _read(std::vector<std::string>& out) const;
    void _insert(const std::string& guid);
    void _evict();
    // Folds entries another writer put into the file in front of ours. Caller holds _mutex.
    void _take_in(const std::vector<std::string>& on_disk);
    // The listings kept beside the file: read at load (caller holds _mutex), written when
    // one changed (caller holds _save_mutex, not _mutex).
    void _read_listed();
    void _write_listed();
    // The download queue's feed tasks of this kind, taken in as seen; true when one was new.
    bool _take_queued();

    std::filesystem::path _file;
    std::mutex _save_mutex;  // serialises the writers of the file; taken before _mutex
    mutable std::mutex _mutex;
    std::vector<std::string> _order;  // oldest first; may hold evicted holes ("" never stored)
    std::unordered_set<std::string> _set;
    std::map<std::string, std::vector<std::string>> _listed_by_feed;  // feed -> its last poll's GUIDs
    std::unordered_map<std::string, int> _listed;                     // GUID -> feeds listing it
    bool _load_failed = false;
    bool _dirty = false;  // marked entries not yet saved
};

// Saves seen lists on a thread of its own ("feed-history-save"), so that a hand-off on the
// interface thread only marks in memory. Histories queued more than once before their save
// are written once. A save that fails is tried again after a pause (RETRY_FIRST, doubled
// up to RETRY_MOST) until it succeeds, and each failure is told to the report callback
// (on the writer's thread). stop() writes what is queued and joins; the destructor calls it.
class HistoryWriter {
public:
    HistoryWriter() = default;
    ~HistoryWriter();
    HistoryWriter(const HistoryWriter&) = delete;
    HistoryWriter& operator=(const HistoryWriter&) = delete;

    static constexpr std::chrono::milliseconds RETRY_FIRST{5000};
    static constexpr std::chrono::milliseconds RETRY_MOST{300000};
    // The seen list `file` could not be written (`error`, no secret in it); it is tried again.
    using FailureReport = std::function<void(const std::filesystem::path& file, const std::string& error)>;

    void save(std::shared_ptr<FeedHistory> history);
    // Test seam: runs on the writer's thread before each batch of saves; what it throws
    // fails the batch as a failed write would.
    void set_before_save(std::function<void()> hook);
    void set_failure_report(FailureReport report);
    // Test seam: the first pause before a failed save is tried again.
    void set_retry_pause(std::chrono::milliseconds pause);
    // Waits until everything queued so far was written (tests, shutdown); false on time-out.
    bool wait_idle(std::chrono::milliseconds bound);
    void stop();

private:
    void _run(std::stop_token stop);

    std::mutex _mutex;
    std::condition_variable_any _wake;
    std::condition_variable_any _idle;
    std::vector<std::shared_ptr<FeedHistory>> _queue;
    bool _busy = false;
    bool _stopped = false;
    std::function<void()> _before_save;
    FailureReport _report;
    std::chrono::milliseconds _retry_first = RETRY_FIRST;
    std::unique_ptr<OwnedThread> _thread;
};

}  // namespace corvan::feeds
