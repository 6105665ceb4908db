/*
 * Turns the upload queue and the download tasks into plain values a list can draw: rows, states,
 * badges, texts and path tests. An upload's status goes straight from its row to upload_badge. A
 * download's status is a text code, so download_state first combines it with the run state and
 * download_badge maps the result. The badge's word then leads through badge_key to the shown text,
 * while failed_badge_text works from the error message instead. The folder tests compare paths in
 * one shared normal form. No state is kept between calls.
 */
#include "app/dashboard/queue_view.h"

#include <QString>

#include <cctype>
#include <system_error>

#include "i18n/shown_numbers.h"
#include "i18n/translator.h"

namespace fs = std::filesystem;

namespace corvan::dash {

namespace {
constexpr const char* AMBER = "#ffab00";
constexpr const char* AMBER_BG = "#2a2200";
constexpr const char* CYAN = "#00d4ff";
constexpr const char* CYAN_BG = "#002233";
constexpr const char* GREEN = "#00e676";
constexpr const char* GREEN_BG = "#002211";
constexpr const char* ORANGE = "#ff9800";
constexpr const char* ORANGE_BG = "#2a1a00";
constexpr const char* RED = "#ff5252";
constexpr const char* RED_BG = "#220000";
constexpr const char* GREY = "#8888aa";
constexpr const char* GREY_BG = "#1a1a2e";

// Brings both sides of a path comparison to one form. weakly_canonical resolves links in the part
// that exists and tidies the rest as text, so a source that has been deleted still compares. If
// the disk gives an error, the fallback works on the text alone and leaves links unresolved.
fs::path normal(const fs::path& p) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(fs::absolute(p, ec), ec);
    if (ec) out = fs::absolute(p).lexically_normal();
    // "/a/b/" and "/a/b" name the same folder.
    if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
    return out;
}
}  // namespace

// get_first_tasks also fills out.total with the length of the whole queue, so a caller can tell
// how many tasks have no row.
UploadList upload_list(const QueueManager& queue, std::size_t max_rows) {
    UploadList out;
    // Only the rows shown are copied, under the queue's lock.
    const std::vector<TaskPtr> tasks = queue.get_first_tasks(max_rows, out.total);
    for (std::size_t i = 0; i < tasks.size() && i < max_rows; ++i) {
        const UploadTask& t = *tasks[i];
        UploadRow r;
        r.id = t.id;
        r.name = t.original_name;
        r.source = t.source_path.string();
        // Size, progress and status are loaded one after the other, so a row of a running task can
        // mix values from slightly different moments.
        r.size = t.file_size.load();
        r.progress = t.progress.load();
        r.status = t.status.load();
        r.error = t.error_message();
        out.rows.push_back(std::move(r));
    }
    return out;
}

DlState download_state(const DownloadTask& task, bool is_active, bool queue_paused) {
    // The run state outranks the stored code: the active task shows as paused or downloading
    // whatever its status text says.
    if (is_active) return queue_paused ? DlState::Paused : DlState::Downloading;
    const std::string& s = task.status;
    if (s.empty()) return DlState::Pending;
    if (s == dl_status::QUEUED) return DlState::Queued;
    if (s == dl_status::DOWNLOADING) return DlState::Downloading;  // restored before its end was written
    if (s == dl_status::COMPLETED) return DlState::Completed;
    if (s == dl_status::EXTRACT_WARN) return DlState::ExtractWarn;
    if (s == dl_status::FAILED) return DlState::Failed;
    if (s == dl_status::CANCELLED) return DlState::Cancelled;
    return DlState::Unknown;
}

Badge upload_badge(TaskStatus status) {
    switch (status) {
        case TaskStatus::PENDING: return {"PENDING", AMBER, AMBER_BG};
        case TaskStatus::WAITING: return {"WAITING", GREY, GREY_BG};
        case TaskStatus::PACKING: return {"PACKING", CYAN, CYAN_BG};
        case TaskStatus::GENERATING_PAR2: return {"PAR2", CYAN, CYAN_BG};
        case TaskStatus::UPLOADING: return {"UPLOADING", GREEN, GREEN_BG};
        case TaskStatus::COMPLETED: return {"COMPLETED", GREEN, GREEN_BG};
        case TaskStatus::DUPLICATE: return {"DUPLICATE", ORANGE, ORANGE_BG};
        case TaskStatus::FAILED: return {"FAILED", RED, RED_BG};
        case TaskStatus::PAUSED: return {"PAUSED", GREY, GREY_BG};
        case TaskStatus::QUARANTINED: return {"QUARANTINED", GREY, GREY_BG};
        case TaskStatus::CANCELLED: return {"CANCELLED", GREY, GREY_BG};
    }
    // The switch has no default label, which lets a compiler warn when a new status lacks a case.
    // A value outside the listed cases ends up here.
    return {"UNKNOWN", GREY, GREY_BG};
}

Badge download_badge(DlState state) {
    switch (state) {
        case DlState::Pending: return {"PENDING", AMBER, AMBER_BG};
        case DlState::Queued: return {"QUEUED", AMBER, AMBER_BG};
        case DlState::Downloading: return {"DOWNLOADING", GREEN, GREEN_BG};
        case DlState::Paused: return {"PAUSED", GREY, GREY_BG};
        case DlState::Completed: return {"COMPLETED", GREEN, GREEN_BG};
        case DlState::ExtractWarn: return {"EXTRACT WARN", AMBER, AMBER_BG};
        case DlState::Failed: return {"FAILED", RED, RED_BG};
        case DlState::Cancelled: return {"CANCELLED", GREY, GREY_BG};
        case DlState::Unknown: break;
    }
    return {"UNKNOWN", GREY, GREY_BG};
}

std::string badge_key(std::string_view word) {
    std::string key = "dashboard.badge_";
    // The cast to unsigned char keeps tolower defined for bytes above 127, which are negative
    // where char is signed. "PAR2" gives "dashboard.badge_par2".
    for (const char c : word) key += c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

std::int64_t download_queue_count(const std::vector<DownloadTask>& queue) {
    const DownloadStats stats = compute_download_stats(queue, 0);
    return stats.pending + stats.running;
}

bool is_no_provider_message(const std::string& error) {
    // This test must come first: it ensures the two leading marks that substr(2) skips below.
    if (!is_tr_message(error)) return false;
    // plain_message writes the message as "@@<key> <values>"; keys hold no blank.
    const std::string plain = plain_message(error);
    // The key runs from behind the marks to the first blank. In "@@engine.no_provider x" the blank
    // is at index 20, so 18 characters are taken; without a blank the rest of the text is the key.
    const std::string key = plain.substr(2, plain.find(' ') == std::string::npos ? std::string::npos : plain.find(' ') - 2);
    return key == "engine.no_provider" || key == "wh.no_upload_provider" || key == "wh.no_download_provider";
}

std::string failed_badge_text(const std::string& error, const std::string& shown, const std::string& no_provider_text) {
    if (is_no_provider_message(error)) return no_provider_text;
    const QString text = QString::fromStdString(shown);
    // Counting code points rather than UTF-16 units or bytes keeps the cut from splitting a
    // character such as an emoji. A text of 18 points is shown whole, one of 19 becomes 16 points
    // and the ellipsis.
    const auto points = text.toUcs4();
    if (points.size() > 18) {
        return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), 16).toStdString() + "\u2026";
    }
    // Upper-casing follows the length test because it can lengthen a text: "ß" becomes "SS".
    return text.toUpper().toStdString();
}

std::string download_size_text(std::int64_t b) {
    if (b <= 0) return "\u2014";
    const double v = static_cast<double>(b);
    // The unit is chosen before rounding, so one byte less than 1 GB still reads as 1024.0 MB.
    // Below 1 MB the text has whole KB only, and 100 bytes show as 0 KB.
    if (b >= 1073741824) return shown_numbers().amount(v / 1073741824.0, 2, ByteUnit::GB);
    if (b >= 1048576) return shown_numbers().amount(v / 1048576.0, 1, ByteUnit::MB);
    return shown_numbers().amount(v / 1024.0, 0, ByteUnit::KB);
}

bool is_inside(const fs::path& path, const fs::path& folder) {
    const fs::path p = normal(path);
    const fs::path f = normal(folder);
    auto pi = p.begin();
    // Walks both paths in step. For /data/in/x.nzb in /data/in the parts "/", "data" and "in"
    // agree and the folder ends first, which means inside; equal paths end the same way. For /data
    // in /data/in the path runs out first, which means outside.
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (fi->empty()) continue;  // trailing separator
        if (pi == p.end() || *pi != *fi) return false;
    }
    return true;
}

std::vector<std::int64_t> queued_tasks_in_folder(const QueueManager& queue, const fs::path& folder) {
    std::vector<std::int64_t> ids;
    for (const TaskPtr& t : queue.get_all_tasks()) {
        const TaskStatus s = t->status.load();
        // Testing the status first spares the disk look-ups of is_inside for other tasks. The
        // status can change right after this load, so a returned id may belong to a task that has
        // started meanwhile.
        if (s != TaskStatus::PENDING && s != TaskStatus::WAITING && s != TaskStatus::PAUSED) continue;
        if (is_inside(t->source_path, folder)) ids.push_back(t->id);
    }
    return ids;
}

}  // namespace corvan::dash
