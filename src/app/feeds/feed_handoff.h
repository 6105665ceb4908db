#pragma once

// The hand-off of fetched feed NZBs to the download queue: the entries travel to the GUI
// thread as a QVariantList of maps (nzb_path, dl_dir, title, size_str, guid, kind,
// password: the archive password of the title's tag, never shown), where
// `hand_off` gives each to the download page's queue with its output folder as an
// argument and records the items that were taken as seen.
//
// Each entry is checked against its feed kind's history and marked there as one step:
// an entry whose GUID the history already holds (the same release fetched by two feeds in
// one scheduler tick, or handed off by the page meanwhile) is not queued again, and an
// entry is marked only when the download queue took it. The check, the queueing and the
// mark of one entry happen in memory under one lock, so two batches never queue one GUID
// twice; each seen list the batch changed is written once after the batch, by the given
// HistoryWriter on its own thread (without one, on the calling thread).
// What becomes of each entry's NZB file is decided in one place (settle_fetched in
// feed_handoff.cpp, the ownership rule beside it): the file is its entry's own until the
// queue takes it, then the task's. A refused entry's file stays in the feeds' NZB cache
// and is remembered (`kept_handoffs`): the next poll hands it over again without fetching
// it. An already seen entry's own file is removed, and so is the cache's file of an entry
// the queue took into a copy of its own; a file a task was given is never removed.
//
// Every hand-off of the program goes through hand_off_batch: the background polls' batches
// (RemoteInputTab::take_background_batch) and the feed pages' manual polls, "download
// selected" and retries of parked items (FeedEditorPage::queue_entries) give the download
// page one batch, whose NZBs it checks, parses and copies on its worker while the window
// goes on; the page's answer marks the entries. hand_off, with a queue that takes one entry
// at a time, is for callers that queue in memory.
//
// Threads: the conversions anywhere; hand_off on the thread its queue wants;
// hand_off_batch on the GUI thread, its answer on any thread.
// Failures: an entry the queue refuses or whose queueing throws is logged with its title
// (password masked) and the reason and is not recorded as seen, so the next poll offers
// it again; the rest of the batch goes on.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QString>
#include <QVariantList>

#include "app/feeds/feed_history.h"
#include "app/feeds/feed_poll.h"

namespace corvan::feeds {

QVariantList entries_to_variant(const std::vector<PollEntry>& entries);
std::vector<PollEntry> entries_from_variant(const QVariantList& list);
// The failed fetches of a poll as maps (kind "rss"/"newznab", feed, title, reason, count,
// given_up, parked), for the feed page to show from an item's first failure on.
QVariantList given_up_to_variant(const FeedRecord& record, const std::vector<FetchFailure>& failures);

// Whether the download queue took an entry, and why not.
struct QueueOutcome {
    bool accepted = false;
    std::string reason;  // English, for the log; empty when accepted
    // The NZB file the queue holds from now on, when it made a copy of its own (its NZB
    // folder): the feeds' copy in their cache is then removed.
    std::filesystem::path held = {};
    // Not taken because the same NZB waits in the queue already (another feed's item of the
    // same release): the entry counts as seen and its own file goes.
    bool duplicate = false;
};

// Queues one fetched NZB (its path, output folder — empty: none given — and password).
using QueueNzb = std::function<QueueOutcome(const PollEntry& entry)>;

struct HandoffResult {
    std::vector<PollEntry> queued;
    std::vector<std::pair<PollEntry, std::string>> refused;  // with the reason
    std::vector<PollEntry> already_seen;
};

HandoffResult hand_off(const std::vector<PollEntry>& entries, const QueueNzb& queue,
                       const std::filesystem::path& data_dir, HistoryWriter* writer = nullptr);

// A download queue that takes a whole batch and answers later (on the thread that calls
// `answer`, the GUI thread for the download page) with one outcome per entry, in order.
using QueueBatch =
    std::function<void(const std::vector<PollEntry>& entries, std::function<void(std::vector<QueueOutcome>)> answer)>;

// hand_off for a queue that answers later: the seen check happens now, the marks when the
// queue answers; meanwhile the batch's GUIDs count as taken for every other hand-off, so
// none is queued twice. `done` runs where the answer came, after the marks; when the queue
// never answers (it shut down and dropped the answer), the batch's entries stay unmarked
// and their GUIDs are free again for the next poll. The seen lists are written by `writer`
// while it lives, else where the answer came.
void hand_off_batch(const std::vector<PollEntry>& entries, const QueueBatch& queue,
                    const std::filesystem::path& data_dir, std::weak_ptr<HistoryWriter> writer,
                    std::function<void(const HandoffResult&)> done);

}  // namespace corvan::feeds
