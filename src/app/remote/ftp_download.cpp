/*
 * Takes a download job down one of three routes and gathers the outcome in one summary.
 * run_download prepares the folder, then either walks the files on the caller's thread or lets
 * pool threads draw file indexes from a shared counter; on both routes each file goes through
 * fetch_one. fetch_one checks the name, opens an SFTP session when it has none, and hands a large
 * single file to fetch_ranged, which splits it over several connections. A failed file comes back
 * as false or as an exception that the loops catch, so the next file still gets its turn.
 */
#include "app/remote/ftp_download.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "app/remote/part_file.h"
#include "core/system/owned_thread.h"

namespace corvan::remote {

namespace {

namespace fs = std::filesystem;

// Steady clock, not wall clock: a clock set back during a transfer would otherwise silence the
// progress reports until it caught up.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Reports a file's progress: the first block at once, then at most once per interval.
struct Throttle {
    double interval;
    double last = 0.0;
    // Has no lock of its own. fetch_ranged calls it under its mutex because several pieces share
    // one throttle; fetch_one makes a new one for each file.
    bool due() {
        double t = now_seconds();
        if (t - last > interval) {
            last = t;
            return true;
        }
        return false;
    }
};

// Why an entry cannot be fetched, or "" when it can. Over SFTP a name with a line break is
// fetched and saved under its safe local name (local_file_name); an FTP command cannot carry
// it, so over FTP it is refused with that reason.
std::string check_names(const FtpListingEntry& entry, bool sftp) {
    if (!sftp && has_line_break(entry.name)) return "the name holds a line break, which FTP cannot ask for";
    // The test runs on the local name, after control characters were replaced: over SFTP "a\nb" is
    // tested as "a_b" and passes, while ".." and "a/b" are refused.
    if (!is_safe_local_name(local_file_name(entry.name))) return "not a plain file name: " + entry.name;
    return {};
}

// One SFTP file in ranges over several connections at once (`session` carries the first),
// written at their offsets into the part file, which becomes the file when every range is
// in; `saved` receives the path it got.
bool fetch_ranged(const std::shared_ptr<RemoteSession>& session, const FtpDownloadJob& job, const FtpListingEntry& entry,
                  const std::string& remote_path, const fs::path& local_path, std::int64_t total,
                  const DownloadReporter& rep, std::stop_token stop, fs::path& saved) {
    std::optional<PartFile> part;
    try {
        // Made before any range starts, because all pieces write through this one descriptor. It
        // must outlive every piece, so finish() and reset() come only after the helpers are
        // joined.
        part.emplace(local_path);
    } catch (const fs::filesystem_error& e) {
        if (rep.file_error) rep.file_error(entry.name, e.what());
        return false;
    }
    const int fd = part->fd();
    // A source of its own, so that a failing piece can stop its siblings without touching the
    // caller's stop state; the callback below passes the caller's request on in the other
    // direction.
    std::stop_source cancel;
    std::stop_callback link(stop, [&] { cancel.request_stop(); });
    std::atomic<std::int64_t> done{0};
    std::mutex lock;
    Throttle throttle{0.15};
    bool failed = false;
    std::string first_error;
    // Fetches one range and leaves its outcome in the shared `failed` and `first_error`. A null
    // session means the piece opens a connection of its own; the first piece and a later tail use
    // the session passed in.
    auto run_piece = [&](std::shared_ptr<RemoteSession> s, std::int64_t offset, std::int64_t length) {
        std::int64_t last = 0;
        TransferProgress progress = [&](std::int64_t d) {
            // The session reports a running count for its own range, so only the growth since the
            // last call goes into the shared sum. Reports of 100 and then 250 add 100 and then
            // 150.
            const std::int64_t now = done.fetch_add(d - last) + (d - last);
            last = d;
            // The lock guards the throttle and `total`, and is held during the callback, so a slow
            // progress callback holds up the other pieces as well.
            std::lock_guard l(lock);
            if (rep.progress && throttle.due()) rep.progress(entry.name, now, total);
        };
        RemoteResult r;
        try {
            if (!s) {
                s = std::make_shared<RemoteSession>(job.login);
                r = s->open(cancel.get_token());
            }
            if (r.ok()) r = s->download_range(remote_path, fd, offset, length, progress, cancel.get_token());
        } catch (const std::exception& e) {
            // Turned into an ordinary result, so that an exception also marks the file as failed
            // and stops the other pieces.
            r = {RemoteError::Local, e.what()};
        }
        if (!r.ok()) {
            std::lock_guard l(lock);
            failed = true;
            // Stopping the siblings makes them end as Cancelled; leaving those out keeps the error
            // that started it. When only cancellations occurred the text stays empty and
            // "cancelled" is reported further down.
            if (first_error.empty() && r.error != RemoteError::Cancelled) first_error = r.message;
            cancel.request_stop();
        }
    };
    const std::int64_t pieces = MAX_SFTP_WORKERS;
    // Rounded up, so that the pieces cover the whole file. 10 bytes over 4 pieces give a step of 3
    // and lengths 3, 3, 3 and 1; 5 bytes give a step of 2, and the bound on i * step leaves just
    // three pieces.
    const std::int64_t step = (total + pieces - 1) / pieces;
    {
        std::vector<OwnedThread> helpers;
        for (std::int64_t i = 1; i < pieces && i * step < total; ++i) {
            const std::int64_t offset = i * step, length = std::min(step, total - offset);
            // offset and length are captured by value because they end with this loop pass;
            // everything else is captured by reference and lives until the join below.
            helpers.emplace_back("ftp-download-range",
                                 [&, offset, length](std::stop_token) { run_piece(nullptr, offset, length); });
        }
        // The caller's thread fetches the first range itself, so four ranges need three helper
        // threads.
        run_piece(session, 0, std::min(step, total));
        for (auto& t : helpers) t.join();
    }
    // The listing's size may be out of date: the file is whole only when it has the size the
    // server gives now (ranges end where they were asked to, so that is always asked).
    std::int64_t have = total;
    if (!failed) {
        const RemoteResult r = settle_fetched_size(
            std::nullopt, have, [&] { return session->file_size(remote_path, cancel.get_token()); },
            [&](std::int64_t offset, std::int64_t length) {
                {
                    // Progress callbacks read `total` under the same lock. Raising it first keeps
                    // the shown count from passing the total while the added range arrives.
                    std::lock_guard l(lock);
                    total = offset + length;
                }
                run_piece(session, offset, length);
                std::lock_guard l(lock);
                // run_piece returns nothing, so its outcome is read back from the shared flag and
                // handed on as a result.
                return failed ? RemoteResult{RemoteError::Transport, first_error} : RemoteResult{};
            });
        if (!r.ok()) {
            failed = true;
            // After a stop the message is left out, so the user reads "cancelled" and not the
            // error the stop caused.
            if (!cancel.stop_requested() && first_error.empty()) first_error = r.message;
        }
    }
    if (!failed) {
        try {
            // Only now does the data get its final name, which may differ from local_path when
            // that name is taken; the caller learns it through `saved`.
            saved = part->finish();
        } catch (const fs::filesystem_error& e) {
            failed = true;
            first_error = e.what();
        }
    }
    if (failed) {
        part.reset();  // removes the part file
        if (rep.file_error) rep.file_error(entry.name, !first_error.empty() ? first_error : "cancelled");
        return false;
    }
    // Sent past the throttle, which may have swallowed the last block, so that the display ends at
    // the full size.
    if (rep.progress) rep.progress(entry.name, have, have);
    return true;
}

// One file over `session` (opened here when it is not yet); `saved` receives the path the
// file got. The session is reset when its connection failed, so the next file starts a
// fresh one.
bool fetch_one(std::shared_ptr<RemoteSession>& session, const FtpDownloadJob& job, const FtpListingEntry& entry,
               bool parallel, const DownloadReporter& rep, std::stop_token stop, fs::path& saved) {
    std::string problem = check_names(entry, job.use_sftp);
    if (!problem.empty()) {
        if (rep.file_error) rep.file_error(entry.name, problem);
        return false;
    }
    const std::string remote_path = remote_file_path(job.remote_dir, entry.name);
    // Control characters never reach a local name (the summary lists the name it got).
    const fs::path local_path = fs::path(job.local_dir) / local_file_name(entry.name);
    std::int64_t total = entry.size;
    if (!parallel && rep.progress) rep.progress(entry.name, 0, total);
    if (!session) {
        if (!job.use_sftp) {
            // An FTP session belongs to the caller and is not opened here, so without one every
            // FTP file of the job ends with this reason.
            if (rep.file_error) rep.file_error(entry.name, "not connected");
            return false;
        }
        session = std::make_shared<RemoteSession>(job.login);
        RemoteResult r = session->open(stop);
        if (!r.ok()) {
            session.reset();
            if (rep.file_error) rep.file_error(entry.name, r.message);
            return false;
        }
    }
    // A listing size of 0 can also mean that the size field was unreadable, so the server is
    // asked. Without this a large file would miss the ranged route below.
    if (job.use_sftp && !parallel && total <= 0) {
        if (auto size = session->file_size(remote_path, stop)) total = *size;
    }
    if (job.use_sftp && !parallel && total > 0 && total >= job.ranged_min_size)
        return fetch_ranged(session, job, entry, remote_path, local_path, total, rep, stop, saved);
    Throttle throttle{parallel ? 0.2 : 0.15};
    // The total to show beside `done`. A single SFTP file of unknown size shows its own count as
    // the total; the other cases pass the listing's size on, even when it is 0.
    auto shown_total = [&](std::int64_t done) {
        if (job.use_sftp && !parallel) return total > 0 ? total : done;
        return total;
    };
    TransferProgress on_block = [&](std::int64_t done) {
        if (rep.progress && throttle.due()) rep.progress(entry.name, done, shown_total(done));
    };
    std::int64_t done = 0;
    // Remembers the count of every block, also of those the throttle holds back, so that the
    // closing report carries the real final number.
    TransferProgress counting = [&](std::int64_t d) {
        done = d;
        on_block(d);
    };
    RemoteResult r = session->download(remote_path, local_path, counting, stop, &saved, total);
    if (!r.ok()) {
        // Only SFTP drops the session, since it can log in again for the next file. After other
        // errors, such as a refused file, the connection is kept.
        if (job.use_sftp && r.error == RemoteError::Transport) session.reset();
        if (rep.file_error) rep.file_error(entry.name, r.message);
        return false;
    }
    if (rep.progress) rep.progress(entry.name, done, shown_total(done));
    return true;
}

}  // namespace

DownloadSummary run_download(const FtpDownloadJob& job, const std::shared_ptr<RemoteSession>& ftp_session,
                             const DownloadReporter& reporter, std::stop_token stop) {
    DownloadSummary summary;
    std::error_code ec;
    fs::create_directories(fs::path(job.local_dir), ec);
    // The second test catches a path that exists but is no folder.
    if (ec || !fs::is_directory(fs::path(job.local_dir))) {
        summary.folder_error = job.local_dir + ": " + (ec ? ec.message() : std::string("not a folder"));
        return summary;
    }
    // A single SFTP file takes the sequential route, since only there may fetch_one ask for its
    // size and split it into ranges.
    const bool parallel = job.use_sftp && job.selected.size() > 1;
    if (!parallel) {
        std::shared_ptr<RemoteSession> session = job.use_sftp ? nullptr : ftp_session;
        for (const auto& entry : job.selected) {
            bool ok = false;
            try {
                fs::path saved;
                ok = fetch_one(session, job, entry, false, reporter, stop, saved);
                // The names differ when the file got a numbered name or when control characters
                // were replaced; both count as renamed.
                if (ok && saved.filename() != entry.name) summary.renamed.emplace_back(entry.name, saved.filename().string());
            } catch (const std::exception& e) {
                if (reporter.file_error) reporter.file_error(entry.name, e.what());
            } catch (...) {
                if (reporter.file_error) reporter.file_error(entry.name, "unknown error");
            }
            ++(ok ? summary.ok : summary.fail);
            if (!ok) summary.failed.push_back(entry.name);
            if (!job.use_sftp && !session) session = nullptr;
        }
        // Only the SFTP session was opened here; the FTP one stays open for the caller.
        if (job.use_sftp && session) session->close();
        return summary;
    }

    const int workers = static_cast<int>(std::min<std::size_t>(job.selected.size(), MAX_SFTP_WORKERS));
    summary.workers = workers;
    std::atomic<std::size_t> next{0};
    std::mutex _lock;
    int _ok = 0, _fail = 0;
    std::vector<std::string> saved_names(job.selected.size());  // slot i: file i, when renamed
    std::vector<char> failed(job.selected.size(), 0);            // slot i: file i failed
    {
        std::vector<OwnedThread> pool;
        pool.reserve(static_cast<std::size_t>(workers));
        for (int w = 0; w < workers; ++w) {
            pool.emplace_back("ftp-download-" + std::to_string(w), [&, stop](std::stop_token own) {
                std::shared_ptr<RemoteSession> session;  // one connection per pool thread
                for (;;) {
                    // Each index is handed out once, so no file is fetched twice. A stop does not
                    // end this loop: the remaining files still pass through fetch_one with a
                    // stopped token, and ok plus fail adds up to the number of selected files.
                    std::size_t i = next.fetch_add(1);
                    if (i >= job.selected.size()) break;
                    const auto& entry = job.selected[i];
                    bool ok = false;
                    try {
                        // fetch_one takes one token, so the caller's stop and the thread's own are
                        // merged. A callback registered after the request runs at once, so a file
                        // begun after a stop sees it too.
                        std::stop_source both;
                        std::stop_callback a(stop, [&] { both.request_stop(); });
                        std::stop_callback b(own, [&] { both.request_stop(); });
                        fs::path saved;
                        ok = fetch_one(session, job, entry, true, reporter, both.get_token(), saved);
                        // Needs no lock: the index belongs to this thread alone, the vector never
                        // changes its size, and it is read only after the join.
                        if (ok && saved.filename() != entry.name) saved_names[i] = saved.filename().string();
                    } catch (const std::exception& e) {
                        if (reporter.file_error) reporter.file_error(entry.name, e.what());
                    } catch (...) {
                        if (reporter.file_error) reporter.file_error(entry.name, "unknown error");
                    }
                    std::lock_guard lock(_lock);
                    ++(ok ? _ok : _fail);
                    if (!ok) failed[i] = 1;
                }
                if (session) session->close();
            });
        }
        for (auto& t : pool) t.join();
    }
    summary.ok = _ok;
    summary.fail = _fail;
    // Going through the slots by index restores the job's order, whatever order the threads
    // finished in.
    for (std::size_t i = 0; i < saved_names.size(); ++i) {
        if (!saved_names[i].empty()) summary.renamed.emplace_back(job.selected[i].name, saved_names[i]);
        if (failed[i]) summary.failed.push_back(job.selected[i].name);
    }
    return summary;
}

}  // namespace corvan::remote
