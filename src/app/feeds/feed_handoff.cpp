#include "app/feeds/feed_handoff.h"

#include <QVariantMap>

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "app/feeds/feed_fetch.h"
#include "app/feeds/feed_history.h"
#include "core/system/logging.h"
#include "utils/nzb_handler.h"

CORVAN_MODULE_LOGGER("src.core.app_controller")

namespace corvan::feeds {

QVariantList entries_to_variant(const std::vector<PollEntry>& entries) {
    QVariantList out;
    for (const auto& e : entries) {
        QVariantMap m;
        m["nzb_path"] = QString::fromStdString(e.nzb_path.string());
        m["dl_dir"] = QString::fromStdString(e.dl_dir);
        m["title"] = QString::fromStdString(e.title);
        m["size_str"] = QString::fromStdString(e.size_str);
        m["guid"] = QString::fromStdString(e.guid);
        m["kind"] = QString::fromLatin1(kind_name(e.kind));
        m["password"] = QString::fromStdString(e.password);
        m["start_downloads"] = e.start_downloads;
        out.push_back(m);
    }
    return out;
}

std::vector<PollEntry> entries_from_variant(const QVariantList& list) {
    std::vector<PollEntry> out;
    for (const QVariant& v : list) {
        const QVariantMap m = v.toMap();
        PollEntry e;
        e.nzb_path = m.value("nzb_path").toString().toStdString();
        e.dl_dir = m.value("dl_dir").toString().toStdString();
        e.title = m.value("title").toString().toStdString();
        e.size_str = m.value("size_str").toString().toStdString();
        e.guid = m.value("guid").toString().toStdString();
        e.kind = m.value("kind").toString() == QLatin1String("newznab") ? FeedKind::Newznab : FeedKind::Rss;
        e.password = m.value("password").toString().toStdString();
        e.start_downloads = m.value("start_downloads").toBool();
        if (!e.nzb_path.empty()) out.push_back(std::move(e));
    }
    return out;
}

QVariantList given_up_to_variant(const FeedRecord& record, const std::vector<FetchFailure>& failures) {
    QVariantList out;
    for (const auto& f : failures) {
        QVariantMap m;
        m["parked"] = f.parked;
        m["given_up"] = f.given_up;
        m["kind"] = record.kind == FeedKind::Rss ? QStringLiteral("rss") : QStringLiteral("newznab");
        m["feed"] = QString::fromStdString(record.display_name());
        m["title"] = QString::fromStdString(f.title);
        m["reason"] = QString::fromStdString(f.reason);
        m["count"] = f.attempts;
        out.push_back(m);
    }
    return out;
}

namespace {

// The fate of a fetched NZB file, decided in settle_fetched alone.
//
// The rule: a fetched file has one owner at a time. Each fetch makes a file of its own in
// the feeds' cache (download_nzb never reuses a file that lies there), and until the
// download queue takes its entry the file belongs to that entry. The queue takes it
// either as its task's own NZB (the file itself, when the feeds' cache is the queue's NZB
// folder, as with the default settings) or into a copy in its own folder. So:
// - Taken in place: the file is the task's from now on; the feeds never touch it again
//   (the task may delete or rename it when its download ends).
// - Taken into a copy: the feeds' file is removed.
// - Refused: kept for the next hand-off of its GUID (one without a GUID is removed).
// - Duplicate (its GUID is seen already, or being taken by another batch): its own file
//   is removed, never the one the other entry handed over.
// Nothing else removes a fetched file, and a removal touches only a file that lies in the
// feeds' cache and that no task was given. Callers hold handoff_mutex().
enum class Fate { Taken, Refused, Duplicate };

// The identity of the file at a path (device, inode); none when there is no file.
std::optional<std::pair<dev_t, ino_t>> file_identity(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

// Files the queue took in place: each is a task's NZB, never removed here. A task may
// rename or delete its file when its download ends; a later fetch that gets the free name
// makes another file there (another identity), which belongs to its entry again.
std::map<std::filesystem::path, std::pair<dev_t, ino_t>>& given_to_tasks() {
    static std::map<std::filesystem::path, std::pair<dev_t, ino_t>> files;
    return files;
}

std::filesystem::path file_key(const std::filesystem::path& p) {
    std::error_code ec;
    const auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
    return ec ? p.lexically_normal() : canonical;
}

void remove_fetched(const std::filesystem::path& data_dir, const PollEntry& e) {
    std::error_code ec;
    if (file_key(e.nzb_path.parent_path()) != file_key(data_dir / NZB_CACHE_DIR)) return;
    const auto identity = file_identity(e.nzb_path);
    if (const auto given = given_to_tasks().find(file_key(e.nzb_path)); given != given_to_tasks().end()) {
        if (identity && *identity == given->second) return;  // still the task's file
        given_to_tasks().erase(given);
    }
    std::filesystem::remove(e.nzb_path, ec);
}

void settle_fetched(const std::filesystem::path& data_dir, const PollEntry& e, Fate fate,
                    const std::filesystem::path& held = {}) {
    switch (fate) {
        case Fate::Taken: {
            kept_handoffs::forget(e, data_dir);
            std::error_code same_ec;
            if (held.empty() || std::filesystem::equivalent(held, e.nzb_path, same_ec)) {
                if (const auto identity = file_identity(e.nzb_path)) given_to_tasks()[file_key(e.nzb_path)] = *identity;
            } else {
                remove_fetched(data_dir, e);
            }
            return;
        }
        case Fate::Refused:
            if (e.guid.empty()) {
                remove_fetched(data_dir, e);
            } else {
                kept_handoffs::keep(e, data_dir);
            }
            return;
        case Fate::Duplicate: {
            // The kept entry of this GUID, when it is another file, is a duplicate too.
            if (const auto kept = kept_handoffs::find(data_dir, e.kind, e.guid); kept && kept->nzb_path != e.nzb_path) {
                remove_fetched(data_dir, *kept);
            }
            kept_handoffs::forget(e, data_dir);
            remove_fetched(data_dir, e);
            return;
        }
    }
}

}  // namespace

namespace {

// One hand-off at a time in the process: the seen check, the queueing and the mark of an
// entry are one step for every batch. GUIDs a batch hand-off gave to the queue and that it
// has not answered yet count as taken for every other hand-off meanwhile.
std::mutex& handoff_mutex() {
    static std::mutex m;
    return m;
}
// (seen list, GUID) -> the NZB file the queue is taking.
std::map<std::pair<std::string, std::string>, std::filesystem::path>& in_flight() {
    static std::map<std::pair<std::string, std::string>, std::filesystem::path> guids;
    return guids;
}
std::pair<std::string, std::string> flight_key(const std::filesystem::path& data_dir, const PollEntry& e) {
    return {history_path(data_dir, e.kind).string(), e.guid};
}

using Histories = std::map<FeedKind, std::shared_ptr<FeedHistory>>;

// Whether `e` goes to the queue; otherwise it is settled here (refused or already seen).
// Caller holds handoff_mutex().
bool take_up(const PollEntry& e, Histories& histories, const std::filesystem::path& data_dir, HandoffResult& out) {
    const std::string title = masked_title(e.title, e.password);
    try {
        auto& history = histories[e.kind];
        if (!history) history = FeedHistory::open(history_path(data_dir, e.kind));
        if (!history->usable()) {
            // Without a readable seen list nothing can be checked or recorded; the NZB
            // is kept for the next try.
            const std::string why = "the list of seen items cannot be read";
            log()->warn("Feed NZB not queued ({}): {}", title, why);
            settle_fetched(data_dir, e, Fate::Refused);
            out.refused.emplace_back(e, why);
            return false;
        }
        const auto flying = e.guid.empty() ? in_flight().end() : in_flight().find(flight_key(data_dir, e));
        if (history->contains(e.guid) || flying != in_flight().end()) {
            log()->info("Feed item already handed off, not queued again: {}", title);
            // The file the other entry handed over is never this one: each fetch has its own.
            if (flying == in_flight().end() || flying->second != e.nzb_path) settle_fetched(data_dir, e, Fate::Duplicate);
            if (flying == in_flight().end()) parked_items::forget(data_dir, e.kind, e.guid);
            out.already_seen.push_back(e);
            return false;
        }
        return true;
    } catch (const std::exception& ex) {
        log()->error("Auto-enqueue error ({}): {}", title, ex.what());
        out.refused.emplace_back(e, ex.what());
        return false;
    }
}

// The queue's answer for `e`: marked as seen when taken, else refused with its NZB kept.
// Caller holds handoff_mutex().
void settle(const PollEntry& e, const QueueOutcome& r, Histories& histories, const std::filesystem::path& data_dir,
            HandoffResult& out) {
    const std::string title = masked_title(e.title, e.password);
    try {
        if (!r.accepted && r.duplicate) {
            // The same release waits in the queue as another task: this entry is handled.
            log()->info("Feed NZB already in the download queue, not queued again: {}", title);
            histories[e.kind]->mark({e.guid});
            settle_fetched(data_dir, e, Fate::Duplicate);
            parked_items::forget(data_dir, e.kind, e.guid);
            out.already_seen.push_back(e);
            return;
        }
        if (!r.accepted) {
            // The NZB stays: the next poll hands this file over again and does not ask the
            // indexer for it once more.
            log()->warn("Feed NZB not queued ({}): {}", title, NZBHandler::hide_password(r.reason, e.password));
            settle_fetched(data_dir, e, Fate::Refused);
            out.refused.emplace_back(e, r.reason);
            return;
        }
        histories[e.kind]->mark({e.guid});
        settle_fetched(data_dir, e, Fate::Taken, r.held);
        // A parked item leaves the parked list here, once the queue took it, not when its
        // NZB arrived: a retry cut between the two keeps it parked.
        if (!e.guid.empty()) parked_items::forget(data_dir, e.kind, e.guid);
        out.queued.push_back(e);
    } catch (const std::exception& ex) {
        log()->error("Auto-enqueue error ({}): {}", title, ex.what());
        // Refused like any other entry: its NZB is kept for the next try (or removed).
        try {
            settle_fetched(data_dir, e, Fate::Refused);
        } catch (const std::exception& kept) {
            log()->warn("Feed NZB could not be kept ({}): {}", title, kept.what());
        }
        out.refused.emplace_back(e, ex.what());
    }
}

// Marks stay in memory during a batch; each seen list it changed is written once, by
// `writer` on its own thread when there is one.
void save_histories(Histories& histories, HistoryWriter* writer) {
    for (auto& [kind, history] : histories) {
        if (!history || !history->dirty()) continue;
        if (writer) {
            writer->save(history);
        } else {
            history->save();
        }
    }
}

}  // namespace

HandoffResult hand_off(const std::vector<PollEntry>& entries, const QueueNzb& queue,
                       const std::filesystem::path& data_dir, HistoryWriter* writer) {
    std::lock_guard lock(handoff_mutex());
    HandoffResult out;
    Histories histories;
    for (const auto& e : entries) {
        if (!take_up(e, histories, data_dir, out)) continue;
        QueueOutcome r;
        try {
            r = queue ? queue(e) : QueueOutcome{false, "no download queue"};
        } catch (const std::exception& ex) {
            r = {false, ex.what()};
        } catch (...) {
            r = {false, "unknown error"};
        }
        settle(e, r, histories, data_dir, out);
    }
    save_histories(histories, writer);
    return out;
}

namespace {

// A batch between its hand-off and the queue's answer. A queue that drops the answer
// without calling it (it shut down, its page is gone) gives the batch's GUIDs free again,
// unmarked, so the next poll offers them once more.
struct Flight {
    std::vector<std::pair<std::string, std::string>> keys;
    bool settled = false;  // under handoff_mutex()

    ~Flight() {
        std::lock_guard lock(handoff_mutex());
        if (settled) return;
        for (const auto& k : keys) in_flight().erase(k);
    }
};

}  // namespace

void hand_off_batch(const std::vector<PollEntry>& entries, const QueueBatch& queue,
                    const std::filesystem::path& data_dir, std::weak_ptr<HistoryWriter> writer,
                    std::function<void(const HandoffResult&)> done) {
    auto out = std::make_shared<HandoffResult>();
    auto flight = std::make_shared<Flight>();
    std::vector<PollEntry> taken;
    {
        std::lock_guard lock(handoff_mutex());
        Histories histories;
        for (const auto& e : entries) {
            if (!take_up(e, histories, data_dir, *out)) continue;
            if (!e.guid.empty()) {
                in_flight()[flight_key(data_dir, e)] = e.nzb_path;
                flight->keys.push_back(flight_key(data_dir, e));
            }
            taken.push_back(e);
        }
    }
    auto answer = [out, flight, taken, data_dir, writer = std::move(writer),
                   done = std::move(done)](std::vector<QueueOutcome> outcomes) {
        {
            std::lock_guard lock(handoff_mutex());
            if (flight->settled) return;  // answered twice: the first answer holds
            flight->settled = true;
            Histories histories;
            for (std::size_t i = 0; i < taken.size(); ++i) {
                const PollEntry& e = taken[i];
                in_flight().erase(flight_key(data_dir, e));
                const QueueOutcome r = i < outcomes.size() ? outcomes[i] : QueueOutcome{false, "no answer of the queue"};
                if (!histories[e.kind]) histories[e.kind] = FeedHistory::open(history_path(data_dir, e.kind));
                settle(e, r, histories, data_dir, *out);
            }
            // The writer went with its page: what was marked is written here.
            const std::shared_ptr<HistoryWriter> w = writer.lock();
            save_histories(histories, w.get());
        }
        if (done) done(*out);
    };
    if (taken.empty()) {
        answer({});
        return;
    }
    if (!queue) {
        answer(std::vector<QueueOutcome>(taken.size(), QueueOutcome{false, "no download queue"}));
        return;
    }
    try {
        queue(taken, std::move(answer));
    } catch (const std::exception& ex) {
        log()->error("Auto-enqueue error: {}", ex.what());
        {
            std::lock_guard lock(handoff_mutex());
            if (flight->settled) return;
            flight->settled = true;
            for (const auto& e : taken) {
                in_flight().erase(flight_key(data_dir, e));
                settle_fetched(data_dir, e, Fate::Refused);
                out->refused.emplace_back(e, ex.what());
            }
        }
        if (done) done(*out);
    }
}

}  // namespace corvan::feeds
