/*
 * Reduces path texts to a plain textual form, looks each up on disk and keeps those that exist.
 * queue() gives a job to the worker, whose thread runs _take_in and passes results to the
 * callback; the static probe() does the same lookup on its caller's thread and returns one list.
 * Both send each path through probe_one, which relies on its caller to keep the seen set, the
 * results and the skipped repeats from one path to the next. _hold is set and read under
 * _hold_lock, since the two can happen on different threads.
 */
#include "app/file_intake.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <string_view>
#include <system_error>
#include <unordered_set>

#include "core/system/logging.h"
#include "core/system/queued_handover.h"

namespace corvan {
namespace fs = std::filesystem;

CORVAN_MODULE_LOGGER("src.core.app_controller")

fs::path intake_path_value(const QString& text) { return intake_path_value(fs::path(text.toStdString())); }

// Splits at '/' and joins the parts that count. "/a//./b/" gives the parts "", "a", "", ".", "b"
// and "", so the result grows from "/" to "/a" to "/a/b".
fs::path intake_path_value(const fs::path& native) {
    const std::string& raw = native.native();
    std::string out;
    if (!raw.empty() && raw.front() == '/') out = "/";
    std::size_t start = 0;
    while (start <= raw.size()) {
        auto end = raw.find('/', start);
        if (end == std::string::npos) end = raw.size();
        const std::string_view part(raw.data() + start, end - start);
        if (!part.empty() && part != ".") {
            // The root "/" already ends in a separator, so the first part after it gets none.
            if (!out.empty() && out.back() != '/') out += '/';
            out += part;
        }
        start = end + 1;
    }
    // Text made only of "." parts, such as "./", would otherwise end up empty; empty text stays
    // empty.
    if (out.empty() && !raw.empty()) out = ".";
    return fs::path(out);
}

FileIntake::FileIntake(Result on_result)
    : _on_result(std::move(on_result)), _worker("file-intake", [this](Job& job, std::stop_token st) { _take_in(job, st); }) {}

FileIntake::~FileIntake() = default;

namespace {

std::vector<fs::path> paths_of(const QStringList& texts) {
    std::vector<fs::path> out;
    out.reserve(static_cast<std::size_t>(texts.size()));
    for (const QString& text : texts) out.emplace_back(text.toStdString());
    return out;
}

}  // namespace

void FileIntake::queue(QStringList paths, std::optional<std::vector<std::string>> newsgroups) {
    handover::own_storage(paths);
    _worker.queue({std::move(paths), {}, std::move(newsgroups), {}});  // shares the list: no copy here
}

void FileIntake::queue(std::vector<fs::path> paths, std::optional<std::vector<std::string>> newsgroups,
                       fs::path watch_root) {
    _worker.queue({{}, std::move(paths), std::move(newsgroups), std::move(watch_root)});
}

void FileIntake::set_hold(std::function<void()> hold) {
    std::lock_guard lock(_hold_lock);
    _hold = std::move(hold);
}

bool FileIntake::stop(std::chrono::milliseconds bound) { return _worker.stop(bound); }

void FileIntake::_take_in(Job& job, std::stop_token stop) {
    std::function<void()> hold;
    {
        // The hook is copied under the lock and called after its release, so a hook that blocks
        // doesn't block set_hold().
        std::lock_guard lock(_hold_lock);
        hold = _hold;
    }
    try {
        if (hold) hold();
        std::unordered_set<std::string> seen;
        seen.reserve(static_cast<std::size_t>(job.texts.size()) + job.paths.size());
        std::vector<ProbedPath> found;
        SkippedDuplicates skipped;
        // The callback never gets an empty batch, nor one once a stop is seen here. Newsgroups and
        // watch folder are copied, not moved, because one job can yield several batches: 4500
        // existing paths give 2000, 2000 and 500.
        const auto hand_over = [&] {
            skipped.log_and_clear();
            if (found.empty() || stop.stop_requested()) return;
            _on_result(IntakeBatch{std::move(found), job.newsgroups, job.watch_root});
            found.clear();
        };
        const auto take = [&](const fs::path& given) {
            probe_one(given, seen, found, skipped);
            // Only existing paths fill a portion; missing ones and repeats don't count towards it.
            if (found.size() >= PORTION) hand_over();
        };
        for (const QString& text : job.texts) {
            // Leaving here drops the sources found since the last portion.
            if (stop.stop_requested()) return;
            take(fs::path(text.toStdString()));
        }
        for (const fs::path& given : job.paths) {
            if (stop.stop_requested()) return;
            take(given);
        }
        // Delivers the last, partly filled portion and logs repeats still uncounted in the log.
        hand_over();
    } catch (const std::exception& e) {
        // An exception ends this job only: portions already handed over stay delivered, the rest
        // is dropped.
        log()->error("Files not added: {}", e.what());
    } catch (...) {
        log()->error("Files not added: unknown error");
    }
}

std::vector<ProbedPath> FileIntake::probe(const QStringList& paths, std::stop_token stop) {
    return probe(paths_of(paths), std::move(stop));
}

void SkippedDuplicates::add(const fs::path& path) {
    if (count++ == 0) {
        first = path.filename().string();
    } else {
        last = path.filename().string();
    }
}

void SkippedDuplicates::log_and_clear() {
    if (count == 1) {
        log()->debug("Skipping duplicate: {}", first);
    } else if (count > 1) {
        log()->debug("Skipping {} duplicates: first {}, last {}", count, first, last);
    }
    *this = {};
}

void FileIntake::probe_one(const fs::path& given, std::unordered_set<std::string>& seen, std::vector<ProbedPath>& found,
                           SkippedDuplicates& skipped) {
    // Repeats are matched by text alone, so a link and its target, or a relative and an absolute
    // spelling of one file, count as two sources.
    fs::path path = intake_path_value(given);
    // A path given twice is looked at once; the later copy is a duplicate.
    if (!seen.insert(path.native()).second) {
        skipped.add(path);
        return;
    }
    // One stat per path gives kind and size (links followed).
#ifndef _WIN32
    struct ::stat st {};
    // A dangling link fails here and counts as missing.
    const bool exists = ::stat(path.c_str(), &st) == 0;
    const bool folder = exists && S_ISDIR(st.st_mode);
    const std::int64_t size = exists && S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : 0;
#else
    std::error_code ec;
    const auto status = fs::status(path, ec);
    const bool exists = !ec && fs::exists(status);
    const bool folder = exists && fs::is_directory(status);
    std::int64_t size = 0;
    if (exists && fs::is_regular_file(status)) {
        const auto bytes = fs::file_size(path, ec);
        // A file whose size can't be read is still kept, with size 0.
        size = ec ? 0 : static_cast<std::int64_t>(bytes);
    }
#endif
    if (!exists) {
        log()->warn("Path not found: {}", given.string());
        seen.erase(path.native());  // a repeat is reported as missing again
        return;
    }
    found.push_back({std::move(path), folder, size});
}

std::vector<ProbedPath> FileIntake::probe(const std::vector<fs::path>& paths, std::stop_token stop) {
    std::vector<ProbedPath> found;
    found.reserve(paths.size());
    std::unordered_set<std::string> seen;
    seen.reserve(paths.size());
    SkippedDuplicates skipped;
    for (const fs::path& given : paths) {
        if (stop.stop_requested()) break;
        probe_one(given, seen, found, skipped);
    }
    skipped.log_and_clear();
    return found;
}

}  // namespace corvan
