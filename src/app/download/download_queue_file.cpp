/*
 * Saves the download queue as a JSON list and reads it back. A save copies the tasks into plain
 * entries, turns these into objects and hands the text to an atomic write; a restore builds tasks
 * from common defaults and the stored members. Ids are not stored, so restored tasks are numbered
 * anew. The member names are shared by the save and both readers and must change together.
 */
#include "app/download/download_queue_file.h"

#include "utils/nzb_handler.h"

#include <fstream>
#include <iterator>
#include <utility>

#include "app/download/nzb_intake.h"
#include "core/settings/config_manager.h"
#include "core/settings/factory_reset.h"
#include "core/system/file_safety.h"

namespace corvan {

namespace fs = std::filesystem;

namespace {

// The text member `key` of an entry: "" when absent; an error for another kind.
std::string text_member(const Json& entry, const char* key) {
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return {};
    // The exception ends the whole restore, not just this entry: restore_download_queue catches it
    // outside its loop.
    if (!it->is_string()) throw std::runtime_error(std::string("member '") + key + "' is not a text");
    return it->get<std::string>();
}

// The password of an entry: the encrypted form when this settings key opens it, else a
// plain password that an older file kept.
std::string entry_password(const Json& entry, const ConfigManager* cfg) {
    const std::string token = text_member(entry, "password_enc");
    if (!token.empty() && cfg != nullptr) {
        // decrypt_secret gives no value when the token does not open. The plain member is then
        // used, which save_queue_entries writes as "", so such a task returns without a password.
        if (auto plain = cfg->decrypt_secret(token)) return std::move(*plain);
    }
    return text_member(entry, "password");
}

// A restored task keeps only an end state; one that was running or waiting starts anew.
void restore_status(DownloadTask& task, const std::string& status) {
    // Without an end state the task keeps the status and progress it got from the defaults.
    if (!is_final_status(status)) return;
    task.status = status;
    if (status != dl_status::FAILED && status != dl_status::CANCELLED) task.progress = 100.0;
}

}  // namespace

fs::path download_queue_file(const fs::path& data_dir) { return download_data_base(data_dir) / "dl_queue.json"; }

// Keeps the queue's order, which is also the order of a later restore. With tasks 1, 2 and 3 and
// leave_out {2}, the entries of 1 and 3 remain.
std::vector<QueueFileEntry> queue_file_entries(const std::vector<DownloadTask>& queue,
                                               const std::set<std::int64_t>& leave_out) {
    std::vector<QueueFileEntry> entries;
    entries.reserve(queue.size());
    for (const auto& task : queue) {
        if (!leave_out.empty() && leave_out.count(task.id) != 0) continue;
        entries.push_back({task.nzb.string(), task.name, task.output_dir.string(), task.password, task.status,
                           task.feed_kind, task.feed_guid});
    }
    return entries;
}

void save_queue_entries(const fs::path& file, const std::vector<QueueFileEntry>& entries, const ConfigManager* cfg) {
    Json list = Json::array();
    for (const auto& task : entries) {
        Json entry = Json::object();
        entry["nzb"] = task.nzb;
        entry["name"] = task.name;
        entry["output_dir"] = task.output_dir;
        entry["password"] = "";
        // Without a settings manager there is nothing to encrypt with, and the password is left
        // out of the file altogether.
        if (!task.password.empty() && cfg != nullptr) entry["password_enc"] = cfg->encrypt_secret(task.password);
        entry["status"] = task.status;
        // Tasks that came from no feed get neither member; text_member reads the absence back as
        // "".
        if (!task.feed_guid.empty()) {
            entry["feed_kind"] = task.feed_kind;
            entry["feed_guid"] = task.feed_guid;
        }
        list.push_back(std::move(entry));
    }
    // After a factory reset of this folder the queue (encrypted passwords, NZB paths) is
    // not written back by a later save, such as the one of the page's shutdown.
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    write_unless_factory_reset(folder, [&] {
        // The folder is created inside the guarded call, so a save that is held back after a reset
        // does not bring the folder back either.
        fs::create_directories(folder);
        // The last argument of dump escapes all non-ASCII characters. A string that is not valid
        // UTF-8 makes dump throw, and this happens before write_atomic is entered, so the existing
        // file stays as it was.
        file_safety::write_atomic(file, list.dump(2, ' ', true));
    });
}

void save_download_queue(const fs::path& file, const std::vector<DownloadTask>& queue, const ConfigManager* cfg) {
    save_queue_entries(file, queue_file_entries(queue), cfg);
}

// Returns what could be read. An error or a stop request ends the loop, but the tasks restored
// before it stay in the result beside the error text, so a set error can come with a partial list.
RestoredQueue restore_download_queue(const fs::path& file, std::int64_t first_id, const ConfigManager* cfg,
                                     std::stop_token stop) {
    RestoredQueue out;
    // Copies of the queue (encrypted passwords included) that a save cut short left behind.
    file_safety::remove_write_leftovers(file);
    std::error_code ec;
    // No file means an empty queue and is not reported as an error.
    if (!fs::exists(file, ec)) return out;
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open " + file.string());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const Json doc = Json::parse(text);
        if (!doc.is_array()) throw std::runtime_error("the queue file does not hold a list");
        std::int64_t next_id = first_id;
        // The settings every task takes are read once, whatever the length of the queue.
        const DownloadTask defaults =
            make_download_task(0, {}, {}, 0, choose_download_provider(cfg).provider, {}, {}, cfg);
        for (const Json& entry : doc) {
            // Checked for each entry because each one costs disk access; a stop is reported
            // through the error text "stopped".
            if (stop.stop_requested()) throw std::runtime_error("stopped");
            if (!entry.is_object()) throw std::runtime_error("a queue entry is not an object");
            const fs::path nzb = text_member(entry, "nzb");
            // An entry whose NZB is gone is dropped quietly, while a malformed one ends the
            // restore. Ids advance only for restored tasks: with first_id 5 and the second of
            // three NZBs missing, the others get 5 and 6.
            if (nzb.empty() || !fs::is_regular_file(nzb, ec)) continue;
            std::string name = text_member(entry, "name");
            // The file name may carry the password tag, so it is hidden before the stem serves as
            // the task's name.
            if (name.empty()) name = NZBHandler::hide_password(nzb.stem().string());
            DownloadTask task = defaults;
            task.id = next_id;
            task.nzb = nzb;
            task.name = std::move(name);
            task.size = estimate_download_size(nzb);
            if (fs::path output = text_member(entry, "output_dir"); !output.empty()) task.output_dir = std::move(output);
            task.password = entry_password(entry, cfg);
            restore_status(task, text_member(entry, "status"));
            task.feed_kind = text_member(entry, "feed_kind");
            task.feed_guid = text_member(entry, "feed_guid");
            ++next_id;
            out.tasks.push_back(std::move(task));
        }
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    return out;
}

std::vector<std::string> queued_feed_guids(const fs::path& file, std::string_view feed_kind) {
    std::vector<std::string> out;
    try {
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) return out;
        std::ifstream in(file, std::ios::binary);
        // With exceptions switched off, broken JSON gives a discarded value, which is not an array
        // and so leads to an empty result.
        const Json doc = Json::parse(in, nullptr, false);
        if (!doc.is_array()) return out;
        for (const Json& entry : doc) {
            if (!entry.is_object()) continue;
            const auto kind = entry.find("feed_kind");
            const auto guid = entry.find("feed_guid");
            // More lenient than the restore: an unsuitable entry is skipped and the rest still
            // count. The NZB is not looked up, so a guid is listed even when its file has gone.
            if (kind == entry.end() || guid == entry.end() || !kind->is_string() || !guid->is_string()) continue;
            if (kind->get_ref<const std::string&>() != feed_kind || guid->get_ref<const std::string&>().empty()) continue;
            out.push_back(guid->get<std::string>());
        }
    } catch (const std::exception&) {
        // Drops a half-built list, so that after an exception the caller gets no guids rather than
        // some of them.
        out.clear();
    }
    return out;
}

}  // namespace corvan
