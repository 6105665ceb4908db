#include "engine/upload/native_uploader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <iterator>
#include <set>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/system/logging.h"
#include "core/system/owned_thread.h"
#include "core/system/text.h"
#include "engine/codec/article_encoder.h"
#include "engine/upload/article_queue.h"
#include "engine/safeguards/connection_budget.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.engine.native_uploader")


namespace {

using Clock = std::chrono::steady_clock;

double mono_seconds() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

bool starts_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}

// (total, available) physical memory in bytes from /proc/meminfo. Read before every
// segment, so it parses a raw read of the file instead of going through streams.
std::pair<std::uint64_t, std::uint64_t> memory_info() {
    std::uint64_t total = 0;
    std::uint64_t avail = 0;
    char buf[4096];
    int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n > 0) {
            buf[n] = '\0';
            auto field = [&](const char* name) -> std::uint64_t {
                const char* p = std::strstr(buf, name);
                return p ? std::strtoull(p + std::strlen(name), nullptr, 10) * 1024 : 0;
            };
            total = field("MemTotal:");
            avail = field("MemAvailable:");
        }
    }
    if (total == 0) {
        long pages = ::sysconf(_SC_PHYS_PAGES);
        long page = ::sysconf(_SC_PAGE_SIZE);
        if (pages > 0 && page > 0) total = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
    }
    if (avail == 0) {
        long pages = ::sysconf(_SC_AVPHYS_PAGES);
        long page = ::sysconf(_SC_PAGE_SIZE);
        if (pages > 0 && page > 0) avail = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
    }
    return {total, avail};
}

// Quits `conn`, through the pool when there is one so its count stays true.
void dispose(std::unique_ptr<NntpConnection>& conn, SharedPool* pool, const PoolKey& key) {
    if (!conn) return;
    if (pool) {
        pool->discard(key, std::move(conn));
    } else {
        conn->quit();
        conn.reset();
    }
}

class FdGuard {
public:
    explicit FdGuard(int fd) : _fd(fd) {}
    ~FdGuard() {
        if (_fd >= 0) ::close(_fd);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

}  // namespace

// ---- speed window ----------------------------------------------------------------------

double SpeedWindow::add(double now, std::int64_t bytes) {
    if (!_from) {
        _from = now;  // the bytes of this first sample went out before anything was timed
        return 0.0;
    }
    _samples.emplace_back(now, bytes);
    // The samples measured: those of the window, rounded down to whole rounds of `keep`
    // (one completion per connection each), at least one round. They are measured from the
    // sample before them, or from the start while there is none.
    const double cutoff = now - _window;
    std::size_t in_window = 0;
    for (auto it = _samples.rbegin(); it != _samples.rend() && it->first >= cutoff; ++it) ++in_window;
    const std::size_t measured = std::max(_keep, in_window / _keep * _keep);
    // Kept: the window's samples and a round and one more before them, for the next call.
    while (_samples.size() > in_window + _keep + 1) _samples.pop_front();
    auto first = _samples.begin();
    double from = *_from;
    if (_samples.size() > measured) {
        first = _samples.end() - static_cast<std::ptrdiff_t>(measured);
        from = std::prev(first)->first;
    }
    std::int64_t window_bytes = 0;
    for (auto it = first; it != _samples.end(); ++it) window_bytes += it->second;
    return static_cast<double>(window_bytes) / std::max(now - from, 0.1);
}

double PostingMeter::sent(double now, std::size_t part, std::size_t wire, std::int64_t raw, std::int64_t& counted) {
    const auto share = wire == 0 || raw <= 0 ? std::int64_t{0}
                                             : static_cast<std::int64_t>(static_cast<double>(raw) *
                                                                         static_cast<double>(std::min(part, wire)) /
                                                                         static_cast<double>(wire));
    counted += share;
    return _sliced.add(now, share);
}

double PostingMeter::posted(double now, std::int64_t raw, std::int64_t counted) {
    // A resent article (a retry) counted its slices again: nothing is left to add then.
    if (counted > 0) return _sliced.add(now, std::max<std::int64_t>(raw - counted, 0));
    return _whole.add(now, raw);
}

std::pair<std::uint64_t, std::uint64_t> encoder_memory_thresholds(std::uint64_t total_ram) {
    const auto pause = std::max<std::uint64_t>(524288000ULL, static_cast<std::uint64_t>(std::floor(total_ram * 0.08)));
    const auto resume = std::max<std::uint64_t>(838860800ULL, static_cast<std::uint64_t>(std::floor(total_ram * 0.12)));
    return {pause, resume};
}

// ---- one run's shared state ----------------------------------------------------------

struct NativeUploader::Run {
    Run(const UploadParams& params, std::size_t queue_bound) : p(params), queue(queue_bound) {}

    const UploadParams& p;
    NntpServerParams server;
    PoolKey key;
    std::vector<std::string> newsgroups;
    std::string poster;
    int total_files = 0;
    int total_segments = 0;
    int target_conns = 0;
    std::uint64_t mem_pause = 0;
    std::uint64_t mem_resume = 0;

    ArticleQueue<QueuedArticle> queue;
    std::atomic<bool> upload_stop{false};
    std::atomic<bool> abort{false};
    std::atomic<bool> halted{false};
    // The articles in flight are given up at their next slice (a stop, a failure, a drop),
    // never sent on past the limit.
    std::atomic<bool> cut{false};
    // The provider's speed limit, shared with every run posting to the server; none
    // without a limit. Every slice of a run draws from it until the run is cut.
    std::shared_ptr<UploadPacer> pacer;
    std::mutex error_mu;
    std::string error;
    bool stopped_on_request = false;  // the error is the owner's stop (a quit, a pause); under error_mu

    // Outage handling: failures since the last posted article.
    std::atomic<std::uint64_t> posted_count{0};
    std::mutex streak_mu;
    int streak = 0;
    Clock::time_point streak_start{};
    std::condition_variable_any abort_cv;  // wakes back-off waits when the run ends

    std::mutex speed_lock;
    std::int64_t speed_bytes = 0;
    int segments_done = 0;
    // File bytes of the run and of its articles on the server: the progress goes by bytes,
    // so a file's last, short article (or a small PAR2 file) counts for what it holds.
    std::uint64_t total_bytes = 0;
    std::uint64_t bytes_done = 0;
    // File bytes that the slices of articles still in flight have sent: under a limit an
    // article takes many seconds, so the progress (and the bytes still to post the ETA
    // goes by) counts them as they go out.
    std::int64_t bytes_in_flight = 0;
    double last_pct = 0.0;
    double last_report = 0.0;  // monotonic time of the last progress report
    PostingMeter meter{3.0};

    std::mutex all_lock;
    std::vector<PostedSegment> all_segments;
    // A resume: (file name, part number) of the articles already on the server.
    std::set<std::pair<std::string, int>> already_posted;

    // Article buffers handed back by the workers for the encoder to reuse.
    std::mutex spare_mu;
    std::vector<ArticleBuffer> spare;
    std::size_t spare_limit = 8;
    void recycle(ArticleBuffer&& buffer) {
        std::lock_guard lk(spare_mu);
        if (spare.size() < spare_limit) spare.push_back(std::move(buffer));
    }
    ArticleBuffer take_spare() {
        std::lock_guard lk(spare_mu);
        if (spare.empty()) return {};
        ArticleBuffer b = std::move(spare.back());
        spare.pop_back();
        return b;
    }

    std::mutex done_mu;
    std::condition_variable done_cv;
    int workers_done = 0;
    int num_workers = 0;

    // Ends the run early: workers stop after their current article, the encoder's
    // wait on a full queue returns. `requested`: the owner asked for the stop (a quit, a
    // pause), which is no error and is logged as what it is.
    void fail_run(const std::string& why, bool requested = false) {
        {
            std::lock_guard lk(error_mu);
            if (error.empty()) {
                error = why;
                stopped_on_request = requested;
            }
        }
        if (!abort.exchange(true)) {
            if (requested) {
                log()->info("Upload stopped on request.");
            } else {
                log()->error("Upload stopped: {}", why);
            }
        }
        release_waits(true);
    }
    // Ends the run at the next article boundary (its task was paused or removed): no
    // worker takes another article, those being sent are finished under the limit; with
    // `drop` they are given up at their next slice instead.
    void halt(bool drop = false) {
        {
            std::lock_guard lk(error_mu);
            if (error.empty()) {
                error = UPLOAD_HALTED;
                stopped_on_request = true;  // the owner's wish, no fault
            }
        }
        halted = true;
        if (!abort.exchange(true)) log()->info("Upload halted: no further article is posted.");
        release_waits(drop);
    }
    // Wakes what waits on the run (back-off, a full queue, and with `cut_flight` the
    // slices waiting for the pacer, which then give their articles up).
    void release_waits(bool cut_flight) {
        {
            std::lock_guard lk(streak_mu);
        }
        abort_cv.notify_all();
        queue.close();
        if (cut_flight && !cut.exchange(true) && pacer) pacer->wake();
    }
    std::string error_text() {
        std::lock_guard lk(error_mu);
        return error;
    }
    // An article left unposted because the run ended: an error unless the owner asked
    // for the stop.
    void log_not_posted(std::int64_t number) {
        std::lock_guard lk(error_mu);
        if (stopped_on_request) {
            log()->info("Upload seg {} not posted: {}", number, error);
        } else {
            log()->error("Upload seg {} not posted: {}", number, error);
        }
    }
    void note_success() {
        ++posted_count;
        std::lock_guard lk(streak_mu);
        streak = 0;
    }
    // Counts a failure that no posted article has followed. Failures that go on for
    // longer than the outage limit mean the server is gone or refuses everything: the
    // run ends with the last error. Otherwise the calling worker backs off (doubling
    // with every failure in a row) before it tries again; the wait ends early when the
    // run ends.
    void note_failure_and_back_off(const std::string& what) {
        std::unique_lock lk(streak_mu);
        const auto now = Clock::now();
        if (streak == 0) streak_start = now;
        const int n = ++streak;
        if (now - streak_start >= p.outage_limit) {
            lk.unlock();
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - streak_start).count();
            fail_run(fmt::format("no article posted for {}s ({} failed attempts in a row), last error: {}", secs, n,
                                 what));
            return;
        }
        const int doublings = std::min(n - 1, 20);
        const auto base = std::max(p.backoff_base, std::chrono::milliseconds(0));
        const auto pause = std::min(p.backoff_cap, base * (std::int64_t{1} << doublings));
        abort_cv.wait_for(lk, pause, [this] { return abort.load(); });
    }
};

// ---- budget give-back ------------------------------------------------------------------

// The runs of one uploader that hold an upload grant. When a download on the same host
// waits for room, the budget calls the uploader's callback: each such run gives back
// connections down to its fair share and the pool trims the server's connections to it
// (idle ones at once, busy ones when their article is done). The mutex is held while a
// run's grant is used, and a run removes its entry before its grant goes, so the
// callback never touches a grant (or the pool of a run) that has ended.
struct NativeUploader::BudgetShare {
    struct Entry {
        std::string host;
        PoolKey key;
        int connections = 0;
        std::string usage;
        std::string user;
        ConnectionBudget::Grant* grant = nullptr;
    };
    std::mutex mu;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, Entry> entries;

    static void on_change(const std::weak_ptr<BudgetShare>& weak, ConnectionBudget* budget, SharedPool* pool,
                          const std::string& host, const std::string& user) {
        auto share = weak.lock();
        if (!share) return;
        {
            std::lock_guard lk(share->mu);
            for (auto& [id, e] : share->entries) {
                if (e.host != host || e.user != user || e.grant == nullptr) continue;
                const int fair = budget->get_current_budget(host, e.connections, e.user, e.usage);
                if (fair >= e.grant->count()) continue;  // gives back, never takes more
                e.grant->shrink_to(fair);
                pool->set_limit(e.key, e.grant->count());
                log()->info("Upload budget: giving connections back on {}, now {}/{}", host, e.grant->count(),
                            e.connections);
            }
        }
    }
};

// ---- uploader --------------------------------------------------------------------------

NativeUploader::NativeUploader(ConnectionBudget* budget)
    : _budget(budget), _budget_share(std::make_shared<BudgetShare>()) {}

NativeUploader::~NativeUploader() {
    _pool.close_all();
}

void NativeUploader::cleanup() {
    _pool.close_all();
    log()->info("Shared connection pool closed.");
}

std::optional<double> NativeUploader::last_transfer_speed() const {
    std::lock_guard lk(_uploads_lock);
    return _last_transfer_speed;
}

std::optional<double> NativeUploader::last_transfer_elapsed() const {
    std::lock_guard lk(_uploads_lock);
    return _last_transfer_elapsed;
}

int NativeUploader::active_uploads() const {
    std::lock_guard lk(_uploads_lock);
    return _active_uploads;
}

std::string NativeUploader::_random_email() {
    return random_email_address();
}

std::unique_ptr<NntpConnection> NativeUploader::_connect(const NntpServerParams& params) {
    return NntpConnection::open(params.host, params.port, params.username, params.password,
                                params.use_ssl, params.options);
}

void NativeUploader::_nntp_putcmd(NntpConnection& server, std::string_view cmd) {
    server.putcmd(cmd);
}

std::string NativeUploader::_nntp_getresp(NntpConnection& server) {
    return server.getresp();
}

std::unique_ptr<NntpConnection> NativeUploader::_post_with_retry(
    std::unique_ptr<NntpConnection> server, std::string_view article, const std::string& msg_id,
    int seg_num, const NntpServerParams& params, int max_retries,
    std::chrono::milliseconds retry_wait, SharedPool* pool, const std::atomic<bool>* abort, UploadPacer* pacer,
    const std::function<void(std::size_t)>& on_slice, const std::atomic<bool>* cut) {
    (void)msg_id;
    (void)seg_num;
    const PoolKey key = PoolKey::of(params);
    static constexpr std::string_view END_OF_ARTICLE = "\r\n.\r\n";
    for (int attempt = 1;; ++attempt) {
        try {
            if (!server) throw NntpConnectionError("no connection");
            _nntp_putcmd(*server, "POST");
            std::string resp = _nntp_getresp(*server);
            if (!starts_with(resp, "340")) throw NntpReplyError(resp);
            if (pacer && pacer->rate() > 0) {
                // The speed limit: the article goes out in slices, each once the server's
                // bucket grants it. A run that is cut sends no further slice: the article
                // is given up with its connection (what went out of it is no article).
                for (std::size_t sent = 0; sent < article.size();) {
                    const std::size_t n = pacer->grant(std::min(UploadPacer::SLICE, article.size() - sent), cut);
                    if (n == 0) throw UploadArticleCut("the upload was cut while the article was sent");
                    server->write_all(article.data() + sent, n);
                    sent += n;
                    if (on_slice) on_slice(n);
                }
            } else {
                server->write_all(article.data(), article.size());
            }
            server->write_all(END_OF_ARTICLE);
            resp = _nntp_getresp(*server);
            if (starts_with(resp, "240")) return server;
            throw NntpTemporaryError(resp);
        } catch (const UploadArticleCut&) {
            // Part of an article is out: the session takes no command any more (a QUIT would
            // be read as article text), so it is closed without one.
            if (server) server->close();
            dispose(server, pool, key);
            throw;
        } catch (const NntpTemporaryError& e) {
            const std::string text = e.what();
            if (starts_with(text, "440")) {
                dispose(server, pool, key);
                throw NntpPostingRefused(text);
            }
            if (text.find("441") != std::string::npos &&
                to_lower(text).find("not unique") != std::string::npos && attempt > 1) {
                return server;  // accepted by an earlier attempt
            }
            if (attempt >= max_retries || (abort && *abort)) {
                dispose(server, pool, key);
                throw;
            }
            std::this_thread::sleep_for(retry_wait);
        } catch (const NntpConnectionError&) {
            if (attempt >= max_retries || (abort && *abort)) {
                dispose(server, pool, key);
                throw;
            }
            std::this_thread::sleep_for(retry_wait);
            dispose(server, pool, key);
            try {
                server = pool ? pool->open_counted(params) : _connect(params);
            } catch (const NntpPermanentError& e) {
                throw NntpLoginRefused(e.what());  // refused for good: login or greeting
            } catch (const std::exception& e) {
                // Not reachable yet: to the caller this is the same broken connection.
                throw NntpConnectionError(e.what());
            }
        } catch (...) {
            dispose(server, pool, key);
            throw;
        }
    }
}

void NativeUploader::_encoder(Run& run) {
    try {
        std::vector<std::uint8_t> buf(static_cast<std::size_t>(run.p.article_size));
        const std::string head_prefix = make_head_prefix(run.poster, run.newsgroups);
        int file_num = 0;
        for (const auto& path : run.p.input_files) {
            ++file_num;
            if (run.abort) break;
            std::error_code ec;
            if (!std::filesystem::is_regular_file(path, ec)) continue;
            const std::uint64_t file_size = std::filesystem::file_size(path, ec);
            if (ec) throw std::filesystem::filesystem_error("cannot stat", path, ec);
            const auto segs = static_cast<int>((file_size + run.p.article_size - 1) / run.p.article_size);
            ArticleFileInfo info;
            info.filename = path.filename().string();
            info.filename_wire = to_latin1(info.filename);
            info.head_prefix = head_prefix;
            info.file_num = file_num;
            info.total_files = run.total_files;
            info.file_segments = segs;
            info.file_size = file_size;

            FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            if (fd.get() < 0) {
                throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
            }
            for (int seg = 1; seg <= segs; ++seg) {
                // A resume leaves out what the server took before; the segment's bytes are
                // read at their offset, so what follows a gap is read right.
                if (!run.already_posted.empty() && run.already_posted.count({info.filename, seg})) continue;
                // Memory pause: wait (abortably) while the machine is short of memory.
                if (memory_info().second < run.mem_pause) {
                    log()->warn("Memory pressure: {:.0f} MB free — encoder pausing (threshold: {:.0f} MB)",
                              memory_info().second / 1048576.0, run.mem_pause / 1048576.0);
                    while (!run.abort && memory_info().second < run.mem_resume) {
                        std::this_thread::sleep_for(std::chrono::seconds(1));
                    }
                    log()->info("Memory pressure resolved — encoder resuming");
                }
                const std::uint64_t offset = static_cast<std::uint64_t>(seg - 1) * run.p.article_size;
                std::size_t got = 0;
                while (got < buf.size()) {
                    ssize_t n = ::pread(fd.get(), buf.data() + got, buf.size() - got,
                                        static_cast<off_t>(offset + got));
                    if (n < 0) {
                        if (errno == EINTR) continue;
                        throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
                    }
                    if (n == 0) break;
                    got += static_cast<std::size_t>(n);
                }
                if (got == 0) break;  // the file became shorter
                QueuedArticle article;
                article.article = run.take_spare();
                build_article(article, info, seg, offset, std::span<const std::uint8_t>(buf.data(), got),
                              rfc2822_date_gmt(std::time(nullptr)));
                if (!run.queue.put(std::move(article))) break;  // run stopped
            }
            if (run.abort) break;
        }
    } catch (const std::exception& e) {
        log()->error("Encoder error: {}", e.what());
    } catch (...) {
        log()->error("Encoder error: unknown error");
    }
    run.upload_stop = true;
    // Wakes workers waiting for an article: nothing more will come. Articles handed
    // back after a failure still go in (put_back ignores the close).
    run.queue.close();
}

// Borrows a connection for the run; opens one when the pool has fewer than the run
// wants (connections lost to failures are not waited for). Null when the run ended.
// A pooled connection may have been opened by another upload: it is bound to this run's
// stop, so a cut of this run ends its waits.
std::unique_ptr<NntpConnection> NativeUploader::_borrow(Run& run) {
    const auto bound = [&run](std::unique_ptr<NntpConnection> conn) {
        conn->set_stop(run.server.options.stop);
        return conn;
    };
    while (!run.abort) {
        if (auto idle = _pool.get(run.key, std::chrono::milliseconds(0))) return bound(std::move(idle));
        const int limit = _pool.limit(run.key);
        const int want = limit > 0 ? std::min(limit, run.target_conns) : run.target_conns;
        if (_pool.total(run.key) >= want) {
            if (auto conn = _pool.get(run.key, std::chrono::seconds(1))) return bound(std::move(conn));
            continue;
        }
        try {
            return _pool.open_counted(run.server);
        } catch (const NntpPermanentError& e) {
            // The server refuses the login (or the connection) for good: no back-off helps.
            run.fail_run(fmt::format("login refused by {}:{}: {}", run.server.host, run.server.port, e.what()));
        } catch (const std::exception& e) {
            run.note_failure_and_back_off(e.what());
        }
    }
    return nullptr;
}

// Bookkeeping of a slice of an article that went out under the speed limit: the speed, and
// once a second a progress report, so the speed and the bytes still to post are current
// between completions that come many seconds apart.
void NativeUploader::_sent(Run& run, std::size_t part, std::size_t wire, std::int64_t raw, std::int64_t& counted) {
    const double now = mono_seconds();
    double spd = 0.0;
    double pct = 0.0;
    {
        std::lock_guard lk(run.speed_lock);
        const std::int64_t before = counted;
        spd = run.meter.sent(now, part, wire, raw, counted);
        run.bytes_in_flight += counted - before;
        if (now - run.last_report < 1.0 || run.total_bytes == 0) return;
        run.last_report = now;
        const double out = static_cast<double>(run.bytes_done) + static_cast<double>(run.bytes_in_flight);
        // Only a completion says 100 %: the last article is not on the server yet.
        const double p = std::min(out / static_cast<double>(run.total_bytes) * 100.0, 99.9);
        if (p > run.last_pct) run.last_pct = p;
        pct = run.last_pct;
    }
    _report(run, pct, spd);
}

void NativeUploader::_report(Run& run, double pct, double spd) {
    if (!run.p.progress_callback) return;
    try {
        run.p.progress_callback(pct, spd);
    } catch (const std::exception& e) {
        log()->warn("Progress callback error: {}", e.what());
    } catch (...) {
        log()->warn("Progress callback error");
    }
}

// Bookkeeping of one posted article: counters, speed, the NZB record, progress.
void NativeUploader::_posted(Run& run, QueuedArticle& item, std::int64_t counted) {
    run.note_success();
    const double now = mono_seconds();
    double spd = 0.0;
    double pct = 0.0;
    {
        std::lock_guard lk(run.speed_lock);
        run.speed_bytes += item.raw_bytes;
        run.segments_done += 1;
        run.bytes_done += static_cast<std::uint64_t>(std::max<std::int64_t>(item.raw_bytes, 0));
        run.bytes_in_flight = std::max<std::int64_t>(run.bytes_in_flight - counted, 0);
        spd = run.meter.posted(now, item.raw_bytes, counted);
        const bool all = run.segments_done >= run.total_segments;
        const double out = static_cast<double>(run.bytes_done) + static_cast<double>(run.bytes_in_flight);
        const double p = all || run.total_bytes == 0 ? 100.0
                                                     : std::min(out / static_cast<double>(run.total_bytes) * 100.0, 100.0);
        if (p > run.last_pct) run.last_pct = p;
        pct = run.last_pct;
        run.last_report = now;
    }
    {
        std::lock_guard lk(run.all_lock);
        run.all_segments.push_back(PostedSegment{std::move(item.message_id), item.bytes, item.number,
                                                 std::move(item.filename), std::move(item.subject)});
    }
    run.recycle(std::move(item.article));
    // The article is on the server: a failing receiver must not make the engine post it
    // a second time.
    _report(run, pct, spd);
}

void NativeUploader::_upload_worker(Run& run) {
    std::unique_ptr<NntpConnection> conn;
    try {
        for (;;) {
            if (run.abort) break;
            if (run.upload_stop && run.queue.empty()) break;
            std::optional<QueuedArticle> item = run.queue.get(std::chrono::milliseconds(500));
            if (!item) continue;
            if (run.abort) break;  // ended while this worker waited: the article stays unposted
            if (!conn) conn = _borrow(run);
            if (run.abort && run.halted) break;  // halted while the connection opened
            if (!conn) {
                run.log_not_posted(item->number);
                break;
            }
            try {
                // The slices of the article count for the speed as they go out.
                std::int64_t counted = 0;
                const std::size_t wire = item->article.view().size();
                const auto on_slice = [this, &run, &counted, wire, raw = item->raw_bytes](std::size_t n) {
                    _sent(run, n, wire, raw, counted);
                };
                conn = _post_with_retry(std::move(conn), item->article.view(), item->message_id, item->number,
                                        run.server, 4, run.p.retry_wait, &_pool, &run.abort, run.pacer.get(), on_slice,
                                        &run.cut);
                _posted(run, *item, counted);
            } catch (const UploadArticleCut&) {
                // Given up part-way by the run's end; its connection is closed.
                run.log_not_posted(item->number);
            } catch (const NntpPostingRefused& e) {
                log()->error("Upload seg {} refused: {}", item->number, e.what());
                run.fail_run(fmt::format("posting not allowed by {}:{}: {}", run.server.host,
                                         run.server.port, e.what()));
            } catch (const NntpLoginRefused& e) {
                // The server refuses the login or the connection for good: no back-off helps.
                if (!run.abort) run.queue.put_back(std::move(*item));
                run.fail_run(fmt::format("login refused by {}:{}: {}", run.server.host, run.server.port, e.what()));
            } catch (const NntpConnectionError& e) {
                // The connection broke (server gone, reset, time-out): an outage, not a
                // fault of this article. It goes back and is not given up for it.
                log()->warn("Upload seg {} failed (connection): {}", item->number, e.what());
                if (!run.abort) run.queue.put_back(std::move(*item));
                run.note_failure_and_back_off(e.what());
            } catch (const std::exception& e) {
                // The server answered and refused this article.
                const int requeued = item->_requeue_count;
                if (requeued < 3 && !run.abort) {
                    item->_requeue_count = requeued + 1;
                    log()->warn("Upload seg {} failed (requeue #{}): {}", item->number, requeued + 1, e.what());
                    run.queue.put_back(std::move(*item));
                } else if (requeued >= 3) {
                    log()->error("Upload seg {} permanently failed after {} requeues: {}", item->number,
                               requeued + 1, e.what());
                } else {
                    run.log_not_posted(item->number);
                }
                run.note_failure_and_back_off(e.what());
            }
            if (conn) _pool.put(run.key, std::move(conn));
        }
    } catch (const std::exception& e) {
        log()->error("Upload worker error: {}", e.what());
    } catch (...) {
        log()->error("Upload worker error");
    }
    if (conn) _pool.put(run.key, std::move(conn));
    bool last;
    {
        std::lock_guard lk(run.done_mu);
        last = ++run.workers_done >= run.num_workers;
    }
    run.done_cv.notify_all();
    // Nobody drains the queue any more: release an encoder that waits for room.
    if (last && !run.upload_stop) run.fail_run("all posting workers ended");
}

// ---- one upload: plan, capacity, workers, finish ------------------------------------------

// What the files and the parameters make of a run before anything is sent.
struct NativeUploader::Plan {
    std::vector<std::string> newsgroups;
    std::string poster;
    int total_files = 0;
    int total_segments = 0;
    std::uint64_t total_bytes = 0;
    std::vector<std::string> missing;  // files asked for but not there: never "complete"
};

NativeUploader::Plan NativeUploader::_plan(const UploadParams& p) {
    Plan plan;
    plan.newsgroups = p.newsgroups;
    if (plan.newsgroups.empty()) plan.newsgroups = {DEFAULT_NEWSGROUP};
    const std::string from_email = p.from_email.value_or("");
    const std::string poster_name = p.poster_name.value_or("");
    if (p.resume) {
        plan.poster = p.resume->poster;  // the articles posted before carry it
    } else if (!from_email.empty()) {
        plan.poster = poster_name.empty() ? from_email : poster_name + " <" + from_email + ">";
    } else if (p.random_email) {
        plan.poster = _random_email();
    } else {
        plan.poster = ANONYMOUS_POSTER;
    }
    // Everything that goes into a header line is checked before anything is sent.
    for (const auto& g : plan.newsgroups) check_header_value("Newsgroup name", g);
    check_header_value("Poster", plan.poster);
    for (const auto& f : p.input_files) check_header_value("File name", f.filename().string());
    if (p.article_size <= 0) throw std::invalid_argument("article_size must be positive");

    plan.total_files = static_cast<int>(p.input_files.size());
    for (const auto& f : p.input_files) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(f, ec)) {
            plan.missing.push_back(f.filename().string());
            continue;
        }
        const auto size = std::filesystem::file_size(f, ec);
        if (ec) continue;
        plan.total_bytes += size;
        plan.total_segments += static_cast<int>((size + p.article_size - 1) / p.article_size);
    }
    return plan;
}

// The connections a run may use: the budget's grant (kept until the run returns, and
// shrunk when a download on the host asks for its share) and the grown pool.
struct NativeUploader::Capacity {
    ConnectionBudget::Grant grant;
    int connections = 0;
    // The run's entry in the give-back list, removed before the grant goes.
    std::shared_ptr<BudgetShare> share;
    std::uint64_t share_id = 0;
    void leave_share() noexcept {
        if (!share || share_id == 0) return;
        std::lock_guard lk(share->mu);
        share->entries.erase(share_id);
        share_id = 0;
    }
    ~Capacity() { leave_share(); }
};

void NativeUploader::_take_budget(const UploadParams& p, const PoolKey& key, Capacity& cap) {
    cap.connections = p.connections;
    if (!_budget) return;
    cap.grant = _budget->acquire(p.host, p.connections, p.budget_user, p.provider_usage,
                                 ConnectionBudget::DEFAULT_REQUEST_WAIT, p.stop);
    cap.connections = cap.grant.count();
    log()->info("Upload budget: {}/{} connections (usage={})", cap.connections, p.connections, p.provider_usage);
    if (cap.connections <= 0) {
        throw UploadConnectError(fmt::format("Could not establish any connections to {}:{}: the provider allows {} connections",
                                             p.host, p.port, p.connections));
    }
    cap.share = _budget_share;
    {
        std::lock_guard lk(_budget_share->mu);
        cap.share_id = _budget_share->next_id++;
        _budget_share->entries[cap.share_id] =
            BudgetShare::Entry{p.host, key, p.connections, p.provider_usage, p.budget_user, &cap.grant};
    }
    _pool.set_limit(key, cap.connections);
    _budget->register_callback(p.host, p.budget_user,
                               [weak = std::weak_ptr<BudgetShare>(_budget_share), budget = _budget, pool = &_pool,
                                host = p.host, user = p.budget_user] {
                                   BudgetShare::on_change(weak, budget, pool, host, user);
                               });
}

void NativeUploader::_grow_pool(const UploadParams& p, const NntpServerParams& server, const PoolKey& key,
                                int connections) {
    const auto conn_start = Clock::now();
    std::string first_error;
    const int created = _pool.grow(server, connections, &first_error);
    const double pool_time = std::chrono::duration<double>(Clock::now() - conn_start).count();
    const int total_pool = _pool.total(key);
    log()->info("Connection pool: {} total, {} available (+{} new in {:.1f}s)", total_pool, _pool.available(key),
                   created, pool_time);
    if (total_pool == 0) {
        // The server's own reply (e.g. "481 authentication failed") or the socket error.
        throw UploadConnectError(fmt::format("Could not establish any connections to {}:{}{}", p.host, p.port,
                                             first_error.empty() ? "" : ": " + first_error));
    }
}

// Starts the encoder and the posting workers and joins them all.
void NativeUploader::_run_workers(Run& run, int num_workers) {
    run.num_workers = num_workers;
    OwnedThread encoder;
    std::vector<OwnedThread> workers;
    try {
        encoder = OwnedThread("Encoder", [this, &run](std::stop_token) { _encoder(run); });
        workers.reserve(static_cast<std::size_t>(num_workers));
        for (int i = 0; i < num_workers; ++i) {
            workers.emplace_back("Upload-" + std::to_string(i), [this, &run](std::stop_token) { _upload_worker(run); });
        }
    } catch (...) {
        run.fail_run("cannot start upload threads");
        run.upload_stop = true;
        throw;  // the thread destructors join what was started
    }
    log()->info("Upload pipeline: {} workers started ({} connections available now)", num_workers,
                   _pool.available(run.key));
    // The encoder ends on its own or when the run is stopped; every socket wait of the
    // workers is bounded and a stopped run ends their back-off, so the joins return.
    encoder.join();
    run.upload_stop = true;
    for (auto& w : workers) w.join();
    // Articles still queued after a stop are not posted.
    while (run.queue.try_get()) {
    }
}

UploadResult NativeUploader::_finish(Run& run, const Plan& plan, double elapsed) {
    std::int64_t speed_bytes;
    {
        std::lock_guard lk(run.speed_lock);
        speed_bytes = run.speed_bytes;
    }
    std::vector<PostedSegment> segments;
    {
        std::lock_guard lk(run.all_lock);
        segments = std::move(run.all_segments);
    }
    const double speed = elapsed > 0 ? static_cast<double>(speed_bytes) / elapsed : 0.0;
    {
        std::lock_guard lk(_uploads_lock);
        _last_transfer_speed = speed;
        _last_transfer_elapsed = elapsed;
    }
    UploadResult result;
    result.posted = static_cast<int>(segments.size());
    result.total = plan.total_segments;
    result.error = run.error_text();
    // A halt (a pause or a removal of the task) that came once the last article was posted
    // cut nothing: the upload is complete, and says so.
    if (run.halted && result.error == UPLOAD_HALTED && result.posted == result.total) {
        log()->info("Native NNTP: the halt came after the last article; all {} articles are posted.", result.total);
        result.error.clear();
    }
    result.poster = plan.poster;
    if (result.error.empty() && !plan.missing.empty()) {
        result.error = fmt::format("input file missing: {}", plan.missing.front());
        if (plan.missing.size() > 1) result.error += fmt::format(" (and {} more)", plan.missing.size() - 1);
        log()->warn("Native NNTP: {}", result.error);
    }
    // A run that was stopped, halted or cut short (the kill switch) or lost articles
    // writes no NZB and says nothing that reads as success.
    if (result.posted < result.total) {
        log()->log(run.halted ? spdlog::level::info : spdlog::level::warn,
                   "Native NNTP: upload stopped after {} of {} articles{}; no NZB written.", result.posted,
                   result.total, result.error.empty() ? "" : " (" + result.error + ")");
        result.segments = std::move(segments);
        return result;
    }
    if (elapsed > 0) {
        log()->info("Upload done: {}/{} articles in {:.1f}s ({:.1f} MB/s)", segments.size(), plan.total_segments,
                  elapsed, speed / 1048576.0);
    }
    if (run.p.nzb_output && !segments.empty()) {
        // The articles are on the server whatever happens to the file: a failed write is
        // told in the result, which keeps the list of what was posted for the caller.
        try {
            _generate_nzb(plan.newsgroups, segments, *run.p.nzb_output, plan.poster);
            result.nzb_path = *run.p.nzb_output;
        } catch (const std::exception& e) {
            result.nzb_error = e.what();
            log()->error("Native NNTP: all {} articles are posted, but the NZB could not be written: {}",
                         result.posted, result.nzb_error);
        }
        if (result.complete()) {
            log()->info("Native NNTP: Upload completed successfully.");
        } else {
            log()->warn("Native NNTP: upload incomplete ({}); the NZB lists the articles posted.", result.error);
        }
    } else if (result.complete()) {
        log()->info("Native NNTP: Upload completed (no NZB requested).");
    }
    result.segments = std::move(segments);
    return result;
}

UploadResult NativeUploader::upload(const UploadParams& p) {
    const Plan plan = _plan(p);
    log()->info("Native NNTP: Uploading {} file(s) to {}:{} ({} conns, SSL={}), total {:.1f} MB", plan.total_files,
              p.host, p.port, p.connections, p.ssl ? "True" : "False", plan.total_bytes / 1048576.0);

    // Priority; a refusal is ignored.
    if (p.niceness != 0) {
        errno = 0;
        (void)::nice(p.niceness);
    }
    NntpServerParams server{p.host, p.port, p.username, p.password, p.ssl, p.connect_options};
    const PoolKey key = PoolKey::of(server);
    if (!p.ssl && !p.username.empty()) {
        log()->warn("NNTP login for user {} is sent unencrypted to {}:{} (SSL is off)", p.username, p.host, p.port);
    }
    if (p.stop.stop_requested() || p.halt.stop_requested() || p.drop.stop_requested()) {
        UploadResult stopped;
        stopped.total = plan.total_segments;
        stopped.error = p.stop.stop_requested() ? "stop requested" : UPLOAD_HALTED;
        stopped.poster = plan.poster;
        if (p.resume) {
            stopped.segments = p.resume->posted;  // still on the server, still to be listed
            stopped.posted = static_cast<int>(stopped.segments.size());
        }
        return stopped;
    }

    Capacity cap;
    _take_budget(p, key, cap);

    // The run counts as active from before its pool growth, so a run ending in the
    // meantime never closes the pool under it.
    {
        std::lock_guard lk(_uploads_lock);
        ++_active_uploads;
        ++_active_by_key[key];
        _current_host = p.host;
    }
    struct ActiveCount {
        NativeUploader* self;
        PoolKey key;
        bool live = true;
        void end() noexcept {
            if (std::exchange(live, false)) self->_end_active(key);
        }
        ~ActiveCount() { end(); }
    } active{this, key};

    _grow_pool(p, server, key, cap.connections);

    const std::size_t bound = p.connections > 0 ? static_cast<std::size_t>(2 * p.connections) : 0;
    Run run(p, bound);
    run.server = server;
    run.key = key;
    run.newsgroups = plan.newsgroups;
    run.poster = plan.poster;
    run.total_files = plan.total_files;
    run.total_segments = plan.total_segments;
    run.total_bytes = plan.total_bytes;
    if (p.resume) {
        std::map<std::string, std::uint64_t> sizes;
        for (const auto& f : p.input_files) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(f, ec);
            if (!ec) sizes[f.filename().string()] = size;
        }
        for (const auto& seg : p.resume->posted) {
            if (!run.already_posted.insert({seg.filename, seg.number}).second) continue;
            run.all_segments.push_back(seg);
            // The file bytes of that article: a whole article, or what the file's end leaves.
            const auto size = sizes.find(seg.filename);
            const auto start = static_cast<std::uint64_t>(seg.number - 1) * static_cast<std::uint64_t>(p.article_size);
            if (size != sizes.end() && seg.number >= 1 && start < size->second) {
                run.bytes_done += std::min<std::uint64_t>(static_cast<std::uint64_t>(p.article_size), size->second - start);
            }
        }
        run.segments_done = static_cast<int>(run.all_segments.size());
        log()->info("Native NNTP: resuming; {} of {} articles are on the server already, the rest is posted.",
                    run.all_segments.size(), plan.total_segments);
    }
    run.target_conns = std::max(cap.connections, 1);
    const auto [total_ram, avail_ram] = memory_info();
    (void)avail_ram;
    std::tie(run.mem_pause, run.mem_resume) = encoder_memory_thresholds(total_ram);
    log()->debug("Encoder memory thresholds: pause < {:.0f} MB, resume > {:.0f} MB (system: {:.1f} GB)",
               run.mem_pause / 1048576.0, run.mem_resume / 1048576.0, total_ram / 1073741824.0);
    int num_workers = _pool.total(key);
    if (num_workers <= 0) num_workers = std::max(p.connections, 1);
    run.spare_limit = bound + static_cast<std::size_t>(num_workers) + 2;
    run.pacer = p.pacer;
    if (run.pacer && run.pacer->rate() > 0) {
        log()->info("Upload speed limit: {:.0f} KB/s over all {} connections, shared with every run to {}",
                    run.pacer->rate() / 1024.0, num_workers, p.host);
    }

    const auto speed_start = Clock::now();
    run.meter = PostingMeter(3.0, mono_seconds(), static_cast<std::size_t>(num_workers));
    {
        // A stop request ends the run like a failure: no new article, the encoder released.
        std::stop_callback on_stop(p.stop, [&run] { run.fail_run("stop requested", true); });
        // A halt (pause or removal of the task) ends it at the next article boundary; a
        // drop gives up the articles in flight as well.
        std::stop_callback on_halt(p.halt, [&run] { run.halt(); });
        std::stop_callback on_drop(p.drop, [&run] { run.halt(true); });
        _run_workers(run, num_workers);
    }
    // The grant stops giving back before the pool closes.
    cap.leave_share();
    active.end();
    const double elapsed = std::chrono::duration<double>(Clock::now() - speed_start).count();
    return _finish(run, plan, elapsed);
}

void NativeUploader::_end_active(const PoolKey& key) noexcept {
    int remaining;
    int key_remaining;
    {
        std::lock_guard lk(_uploads_lock);
        remaining = --_active_uploads;
        key_remaining = --_active_by_key[key];
        if (key_remaining == 0) _active_by_key.erase(key);
    }
    try {
        if (remaining == 0) {
            const int count = _pool.total();
            _pool.close_all();
            log()->info("All uploads done — connection pool closed ({} connections released)", count);
        } else {
            if (key_remaining == 0) _pool.close_key(key);
            log()->info("Upload finished, {} upload(s) still active — keeping {} connections", remaining,
                           _pool.total());
        }
    } catch (...) {
    }
}

}  // namespace corvan
