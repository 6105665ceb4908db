#pragma once

// The hand-off of fetched feed NZBs to the download queue: the entries travel to the GUI
// thread as a QVariantList of maps (nzb_path, dl_dir, title, size_str, guid, kind), where
// `hand_off` gives each to the download page's queue with its output folder as an
// argument and records the items that were taken as seen.
//
// Threads: the conversions anywhere; hand_off on the GUI thread (it calls the page).
// Failures: an entry whose queueing throws is logged and skipped (not recorded as seen,
// so the next poll offers it again); the rest of the batch goes on.

#include <filesystem>
#include <functional>
#include <vector>

#include <QString>
#include <QVariantList>

#include "app/feeds/feed_poll.h"

namespace corvan::feeds {

QVariantList entries_to_variant(const std::vector<PollEntry>& entries);
std::vector<PollEntry> entries_from_variant(const QVariantList& list);

// Queues one NZB with its output folder (empty: none given).
using QueueNzb = std::function<void(const QString& nzb_path, const std::filesystem::path& output_dir)>;

// Returns the entries that were queued.
std::vector<PollEntry> hand_off(const std::vector<PollEntry>& entries, const QueueNzb& queue,
                                const std::filesystem::path& data_dir);

}  // namespace corvan::feeds
