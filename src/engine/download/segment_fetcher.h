#pragma once

// One fetch pass of a download: every listed segment is fetched from one Usenet
// server over several NNTP connections, decoded, checked and written at its place
// in its file (SegmentWriter).
//
// All connections of a pass are driven by one event loop (epoll, non-blocking
// sockets, OpenSSL in non-blocking mode) on the calling thread; each connection is
// a small state machine: connect, TLS handshake, greeting, MODE READER, AUTHINFO,
// then pipelined BODY requests (up to `pipeline_depth` in flight) whose replies are
// read strictly in request order and checked against the requested message-id.
// A body is handed on in pieces as it arrives (cut at line starts), where they lie
// in the receive buffer, to a few decode workers owned by the pass, which decode
// each piece, write its bytes at their place and, with the last piece, check the
// CRC and count the part (DecodeWorkers); their results come back to the loop,
// which alone keeps the accounting. A fixed number of small receive blocks bounds
// the bytes between socket and disk, whatever the number of connections: when all
// are in use, reading pauses until a worker is done with a piece.
//
// Faults stay local: a refused or damaged article fails only its own segment,
// which is tried again on another connection up to `max_attempts` times; a
// connection that breaks, times out or answers out of step is closed (a late reply
// can never land under another segment), its requests are queued again and it
// reconnects after a short pause, a bounded number of times in a row.
//
// The number of connections may shrink while the pass runs (the connection
// budget takes some back for an upload): connections beyond the limit are closed,
// idle ones at once, busy ones once their requests are answered.
//
// A speed cap (`speed_limit_mbps`) puts one token bucket (RateLimiter) over all
// connections of the pass: reads take only what the bucket grants, and while it is
// empty no connection reads (the server's data waits in the socket; nothing is
// dropped). Time spent so held back does not count against the server's time-outs.
// The loop waits for the next grant on its own event loop, never longer than it
// waits anyway, so cancel and pause are seen as promptly as without a cap.
//
// Threads: a pass runs on the calling thread; its decode workers are owned and
// joined before it returns. The control flags and the connection limit may be
// changed from any thread. Failures: only a TLS context that cannot be set up and
// a failing epoll/eventfd throw; every network and article fault is counted.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/download/decode_workers.h"
#include "engine/download/segment_writer.h"

namespace corvan {

// The statistics record of a download, shared by its fetch passes.
struct FetchState {
    std::int64_t done = 0;    // segments stored
    std::int64_t bytes = 0;   // decoded bytes stored
    std::int64_t errors = 0;  // segments given up in this pass
    double t0 = 0.0;          // monotonic seconds at the start of the download's fetch
    std::deque<std::pair<double, std::int64_t>> samples;  // (time, bytes) of the last 3 s
    double last_cb = 0.0;     // monotonic time of the last progress report
    std::optional<std::int64_t> crc_fail;  // CRC mismatches seen (absent until the first)
};

// Seconds of the monotonic clock.
double monotonic_seconds();

// Window of the speed samples and the least time between two progress reports.
inline constexpr double SPEED_WINDOW_SECONDS = 3.0;
inline constexpr double PROGRESS_INTERVAL_SECONDS = 0.15;

// Counts one stored segment of `bytes` decoded bytes at monotonic time `now`:
// `done` and `bytes` grow, a sample joins the window and samples older than the
// window drop out (one exactly as old stays).
void note_stored(FetchState& state, double now, std::int64_t bytes);

// The speed to report at `now`, or nothing when the last report is no more than
// PROGRESS_INTERVAL_SECONDS ago: the window's bytes over the time from its oldest
// sample (3 s with a single sample), at least 0.1 s. The caller sets `last_cb`
// once the report was made.
std::optional<double> due_speed(const FetchState& state, double now);

struct FetchSettings {
    std::string host;
    int port = 563;
    bool use_ssl = true;
    std::string username;  // empty: no login
    std::string password;
    int connections = 8;
    bool crc_check = true;
    int pipeline_depth = 20;
    int max_attempts = 3;        // tries per segment, on different connections where possible
    int speed_limit_mbps = 0;    // > 0: the pass receives at most this many MiB per second on average
    int max_reconnects = 3;      // failed reconnects in a row before a connection gives up
    std::size_t max_reply_bytes = 4u * 1024u * 1024u;  // longest article body accepted
    std::chrono::milliseconds connect_timeout{15000};  // TCP connect and TLS handshake
    std::chrono::milliseconds dialogue_timeout{10000}; // each reply of the opening dialogue
    std::chrono::milliseconds status_timeout{30000};   // status line of a BODY reply
    std::chrono::milliseconds body_timeout{60000};     // body of a BODY reply
    std::chrono::milliseconds reconnect_delay{500};    // first pause before a reconnect
    // Extra trusted certificate authority (PEM) besides the program's trust store.
    std::optional<std::filesystem::path> extra_ca_file;
};

struct FetchControl {
    const std::atomic<bool>* cancelled = nullptr;       // set: stop at once
    const std::atomic<bool>* run_permission = nullptr;  // clear: send no new requests
    // Most connections the pass may keep open; lowered from other threads.
    const std::atomic<int>* connection_limit = nullptr;
    // The speed cap in KiB/s (0: none), read again on every turn of the loop: a change
    // reaches the running pass. Set, it takes the place of FetchSettings::speed_limit_mbps.
    const std::atomic<std::int64_t>* speed_limit_kib = nullptr;
    // Asked every `disk_check_interval`; a message stops the pass (disk guard).
    std::function<std::optional<std::string>()> disk_check;
    std::chrono::milliseconds disk_check_interval{2000};
};

// Memory a pass held for receiving and decoding, however many connections it had:
// receive blocks (at most `block_limit` of `block_size` bytes) and one output
// buffer per decode worker; bodies are decoded and written as their pieces arrive.
inline constexpr std::size_t FETCH_BLOCK_SIZE = 128u * 1024u;
inline constexpr std::size_t FETCH_RECEIVE_BUDGET = 4u * 1024u * 1024u;

struct FetchMemory {
    std::size_t block_size = 0;
    std::size_t block_limit = 0;
    std::size_t blocks_peak = 0;         // most receive blocks that existed at once
    std::size_t worker_buffer_peak = 0;  // largest output buffer of a decode worker
    std::size_t held_bodies = 0;         // bodies held whole (their range was taken or unknown)
};

struct FetchOutcome {
    FetchMemory memory;
    int connected = 0;                       // connections that completed their login
    bool cancelled = false;
    std::optional<std::string> disk_guard;   // message of the disk check that stopped the pass
    std::optional<std::string> write_error;  // the file system refused a write
};

using FetchProgress = std::function<void(double percent, double speed, const std::string& status)>;
using FetchLog = std::function<void(const std::string& line)>;

// Runs one pass to its end on the calling thread; its workers are joined before
// it returns, and `progress` and `log` are called on the calling thread only.
// `total_seg` stands for 100 % in the progress reports. Writes
// the "dl.run_connections" message (tr_message) to `log` at the end. Throws only when
// the TLS context cannot be set up.
FetchOutcome fetch_segments(std::vector<FetchItem> items, SegmentWriter& writer, const FetchSettings& settings,
                            std::int64_t total_seg, FetchState& state, const FetchControl& control,
                            const FetchProgress& progress, const FetchLog& log);

// "b'...'" form of raw reply bytes as shown in error texts (at most `limit` bytes).
std::string byte_literal(std::string_view bytes, std::size_t limit = 60);

}  // namespace corvan
