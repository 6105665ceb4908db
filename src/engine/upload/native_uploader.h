#pragma once

// The upload engine's entry object: posts an ordered list of files as yEnc articles
// over a pool of logged-in NNTP connections and writes the NZB of what was posted.
//
// One upload() call is blocking on the caller's thread. It starts one encoder thread
// that fills a bounded article queue and one posting worker per pooled connection;
// every thread is owned and joined before upload() returns. Several uploads of one
// uploader may overlap; they share the connection pool (per server and login) but
// never their queues, counters or records.
//
// The result says exactly how many articles were posted of how many were expected;
// complete() is true only when every article was posted. Nothing hangs: every socket
// operation has a time-out, every queue wait is bounded or abortable, and a server
// that stops accepting connections or articles ends the run early (articles left
// unposted) instead of holding it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "engine/nntp/nntp_connection.h"
#include "engine/codec/nzb_writer.h"
#include "engine/nntp/shared_pool.h"
#include "engine/upload/upload_pacer.h"

namespace corvan {

class ConnectionBudget;
struct QueuedArticle;

// Group used when an upload names none.
inline constexpr const char* DEFAULT_NEWSGROUP = "alt.binaries.boneless";

// The parameters of one upload; names and defaults as the callers pass them.
struct UploadParams {
    std::vector<std::filesystem::path> input_files;
    std::string host;
    int port = 563;
    std::string username;
    std::string password;
    bool ssl = true;
    int connections = 5;
    std::string provider_usage = "both";
    std::vector<std::string> newsgroups;  // empty: DEFAULT_NEWSGROUP
    std::optional<std::filesystem::path> nzb_output;
    std::int64_t article_size = 768000;
    int threads = 1;                        // accepted, no effect
    std::optional<std::string> subject_pattern;  // accepted, no effect
    std::optional<std::string> from_email;
    std::optional<std::string> poster_name;
    bool random_email = true;
    int check_retries = 3;                  // accepted, no effect
    // The provider's speed limit: the pacer every run posting to the server shares
    // (UploadPacers), drawn from by all connections of the run; none: no limit.
    std::shared_ptr<UploadPacer> pacer;
    // Called on posting threads with (percentage of the files' bytes on the server, bytes per
    // second); must be thread-safe. An exception it throws is logged and does not affect the
    // upload.
    std::function<void(double, double)> progress_callback;
    int niceness = 0;

    // Socket time-outs and extra trust anchors of every connection of this run.
    NntpConnectOptions connect_options;
    // The user the connection budget counts this run as: "upload" for the upload queue,
    // "backup" for the backup's posting. Each user gets its share of the provider's count.
    std::string budget_user = "upload";
    // Pause between two attempts of one article on one connection.
    std::chrono::milliseconds retry_wait{1000};
    // Outage handling: after a failed attempt (article or connection) a worker backs off
    // for backoff_base, doubled with every further failure in a row, at most backoff_cap.
    // The run fails only when failures go on without one posted article for longer than
    // outage_limit; a short outage costs time, not the upload.
    std::chrono::milliseconds backoff_base{1000};
    std::chrono::milliseconds backoff_cap{30000};
    std::chrono::milliseconds outage_limit{180000};
    // A stop request ends the run early: no further article is taken, and the result
    // tells how many were posted (error "stop requested").
    std::stop_token stop;
    // A halt ends the run at the next article boundary (its task was paused or removed):
    // no worker takes another article and the articles being sent are finished, still
    // under the speed limit. The result lists what is on the server (error
    // UPLOAD_HALTED), which a later resume starts from. Unlike `stop` it cuts no socket wait.
    std::stop_token halt;
    // A drop is a halt whose articles in flight are not worth finishing (the task was
    // removed): under a speed limit each is given up at its next slice and its connection
    // closed, so nothing more goes out. Without a limit an article goes out in one write
    // and is finished as for a halt.
    std::stop_token drop;
    // Set when these very files were posted in part before (a run that was cut): the
    // articles the server accepted then are not posted again, the rest go out under the
    // same poster, and the NZB lists both.
    struct Resume {
        std::string poster;
        std::vector<PostedSegment> posted;
    };
    std::optional<Resume> resume;
};

struct UploadResult {
    std::optional<std::filesystem::path> nzb_path;  // set when an NZB was written
    std::string nzb_error;                           // why the NZB asked for was not written
    int posted = 0;                                  // articles on the server (a resume's earlier ones too)
    int total = 0;                                   // articles the files make up
    // Set when the run ended early (server refused posting or login, server unreachable
    // for longer than the outage limit); carries the server's own reply where there is one.
    std::string error;
    // Every article of these files that is on the server (those of an earlier run
    // included), and the poster they carry: what a later resume starts from.
    std::vector<PostedSegment> segments;
    std::string poster;
    bool complete() const { return posted == total && error.empty(); }
};

// The error of a run ended by a halt (UploadParams::halt).
inline constexpr const char* UPLOAD_HALTED = "halted at an article boundary";

// Sliding-window speed of the posted payload (file bytes). The speed is the bytes of the
// samples of the last `window` seconds over the time they really cover: from the sample
// before the oldest of them (the completion before), or from the start of the transfer
// when no sample came before. So a rate at which articles finish less often than once
// per window still reads as itself (one article since the previous one, over the time
// between them), not as one article per window. The samples are counted in whole rounds of
// `keep` (the run's connections), at least one round however old: with one article in
// flight per connection, a round of completions spans one article's time on every
// connection, so completions that come unevenly (several together, then none, or out of
// step) still read as the rate. Without a start the first sample only marks the moment the
// measurement begins.
class SpeedWindow {
public:
    explicit SpeedWindow(double window = 3.0, std::optional<double> start = std::nullopt, std::size_t keep = 1)
        : _window(window), _keep(std::max<std::size_t>(keep, 1)), _from(start) {}
    // Adds a sample of `bytes` at monotonic time `now` (seconds) and returns the
    // current speed in bytes per second.
    double add(double now, std::int64_t bytes);

private:
    double _window;
    std::size_t _keep;
    std::optional<double> _from;  // the start; the first sample without one
    std::deque<std::pair<double, std::int64_t>> _samples;  // the window's, and a round and one more before
};

// The posted payload's speed of a run (file bytes per second). Under a speed limit an
// article goes out in slices over many seconds while the connections share the rate, and
// the articles differ in size (a file's last article, the PAR2 files): counted only as
// articles complete, the payload comes in lumps that do not tell the rate (a long article
// completing just after a short one on the other connection reads as several times the
// limit). So every slice counts as it goes out, for its share of the article's file bytes,
// and a completion adds what its slices left: all of the article when it went out whole
// (no limit), where whole rounds of completions measure the rate (SpeedWindow).
class PostingMeter {
public:
    explicit PostingMeter(double window = 3.0, std::optional<double> start = std::nullopt, std::size_t connections = 1)
        : _sliced(window, start, 1), _whole(window, start, connections) {}
    // `part` of an article's `wire` bytes (which carry `raw` file bytes) went out at `now`;
    // adds the file bytes counted for the slice to `counted` and returns the speed.
    double sent(double now, std::size_t part, std::size_t wire, std::int64_t raw, std::int64_t& counted);
    // The article of `raw` file bytes is on the server at `now`, `counted` of them counted with
    // its slices; returns the speed in bytes per second.
    double posted(double now, std::int64_t raw, std::int64_t counted);

private:
    // The pacer hands its grants out one at a time, so every slice is a sample of the shared
    // rate on its own; whole articles complete a round of connections at a time.
    SpeedWindow _sliced;
    SpeedWindow _whole;
};

// Memory thresholds of the encoder's pause: (pause below, resume above) in bytes.
std::pair<std::uint64_t, std::uint64_t> encoder_memory_thresholds(std::uint64_t total_ram);

class NativeUploader {
public:
    explicit NativeUploader(ConnectionBudget* budget = nullptr);
    ~NativeUploader();
    NativeUploader(const NativeUploader&) = delete;
    NativeUploader& operator=(const NativeUploader&) = delete;

    // Posts `p.input_files`; see the top of this file. Throws std::invalid_argument
    // (HeaderValueError) for a file name, group or poster value with CR, LF or NUL,
    // and UploadConnectError "Could not establish any connections to host:port: <why>"
    // (the server's reply, e.g. "481 ...", or the socket error) when no connection opens
    // or the budget grants none.
    UploadResult upload(const UploadParams& p);

    // Closes every pooled connection (program stop). Connections borrowed by a
    // running upload are closed when they come back.
    void cleanup();

    std::optional<double> last_transfer_speed() const;
    std::optional<double> last_transfer_elapsed() const;
    int active_uploads() const;
    SharedPool& pool() { return _pool; }

    static std::string _random_email();

    static std::unique_ptr<NntpConnection> _connect(const NntpServerParams& params);
    static void _nntp_putcmd(NntpConnection& server, std::string_view cmd);
    static std::string _nntp_getresp(NntpConnection& server);

    // Posts one article (already complete, ending in CR LF) on `server`, retrying as
    // the engine does; returns the connection the article was accepted on (`server`
    // or a replacement). `on_replace` is told about a replacement connection. Under a
    // `pacer` the article goes out in slices, each told to `on_slice` (its wire bytes);
    // once `*cut` is true no further slice goes out: the connection is closed and
    // UploadArticleCut thrown. `*abort` true: a failed attempt is not tried again.
    // Throws the last error when it gives up; NntpPostingRefused for a 440 reply.
    static std::unique_ptr<NntpConnection> _post_with_retry(
        std::unique_ptr<NntpConnection> server, std::string_view article,
        const std::string& msg_id, int seg_num, const NntpServerParams& params,
        int max_retries = 4, std::chrono::milliseconds retry_wait = std::chrono::milliseconds(1000),
        SharedPool* pool = nullptr, const std::atomic<bool>* abort = nullptr, UploadPacer* pacer = nullptr,
        const std::function<void(std::size_t)>& on_slice = {}, const std::atomic<bool>* cut = nullptr);

private:
    struct Run;
    struct BudgetShare;
    struct Plan;
    struct Capacity;
    // The steps of upload(): what to post, how many connections, the threads, the result.
    static Plan _plan(const UploadParams& p);
    void _take_budget(const UploadParams& p, const PoolKey& key, Capacity& cap);
    void _grow_pool(const UploadParams& p, const NntpServerParams& server, const PoolKey& key, int connections);
    void _run_workers(Run& run, int num_workers);
    UploadResult _finish(Run& run, const Plan& plan, double elapsed);
    void _end_active(const PoolKey& key) noexcept;

    void _encoder(Run& run);
    void _upload_worker(Run& run);
    std::unique_ptr<NntpConnection> _borrow(Run& run);
    // `counted`: the article's file bytes its slices already counted for the speed.
    void _posted(Run& run, QueuedArticle& item, std::int64_t counted);
    void _sent(Run& run, std::size_t part, std::size_t wire, std::int64_t raw, std::int64_t& counted);
    // Hands a progress report to the run's callback; a failing receiver is logged.
    void _report(Run& run, double pct, double spd);

    SharedPool _pool;
    ConnectionBudget* _budget;
    // Runs holding an upload grant, for the budget-change callback (which may outlive
    // the uploader inside the budget, so it holds this only weakly).
    std::shared_ptr<BudgetShare> _budget_share;
    mutable std::mutex _uploads_lock;
    int _active_uploads = 0;
    std::map<PoolKey, int> _active_by_key;
    std::string _current_host;
    std::optional<double> _last_transfer_speed;
    std::optional<double> _last_transfer_elapsed;
};

// No connection could be opened (or none granted) at the start of a run: a fault of the
// server, the login or the settings, never of the files being posted.
class UploadConnectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An article given up part-way under the speed limit because its run was cut or dropped:
// it is not on the server, and its connection was closed (the rest of it never went out).
class UploadArticleCut : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The server refuses the login (or greets with 5xx) when a connection is opened anew:
// retrying cannot help, the run stops with the server's reply.
class NntpLoginRefused : public NntpPermanentError {
public:
    using NntpPermanentError::NntpPermanentError;
};

// The server refuses posting (440): retrying cannot help, the run stops.
class NntpPostingRefused : public NntpPermanentError {
public:
    using NntpPermanentError::NntpPermanentError;
};

}  // namespace corvan
