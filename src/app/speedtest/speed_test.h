#pragma once

// The speed test: timed download and upload phases of N parallel HTTP streams against
// one test endpoint, sampled about four times a second.
//
// Endpoints are data (`SpeedTestServer`): the dialog offers default_servers(); tests
// point a run at a loopback server. Only endpoints with an upload address give upload
// figures; for the others the upload phase does not run and reports "n/a".
//
// Counting: a download stream counts the body bytes of 2xx answers only (an error page
// adds nothing) and retries a failed request after one second; an upload stream counts
// a posted payload only when the server answered 2xx, and ends at its first transport
// failure. Rates are bytes per second.
//
// Threads: start() runs the test on an owned thread ("speedtest"); each phase runs its
// streams on owned threads that the phase joins before it ends. stop() (any thread)
// cancels the transfers in flight at once; the destructor stops and joins everything,
// so no stream outlives the run object. Reports reach the caller's callback on the test
// thread; running() is false before the last report ("done" or "error") is made, so its
// receiver may start again at once (from another thread: start() joins the test
// thread). Failures: nothing escapes a thread; a failure of the run is reported as the
// phase "error".
//
// A transfer that fails before the phase has counted a byte (name not resolved,
// connection refused, time-out, TLS failure, HTTP error) ends the test at once: the
// endpoint is not usable, and waiting out the phase would only show 0 B/s. A download
// phase that runs its full time without a byte ends the same way. The "error" report
// then carries the reason as a message for the translator (tr_message, keys
// "speed.fail_*"); once data has flowed, a failed download is retried as before.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/system/owned_thread.h"

namespace corvan::speedtest {

inline constexpr std::size_t CHUNK_SIZE = 1048576;
inline constexpr int DEFAULT_THREADS = 30;
inline constexpr int MAX_THREADS = 50;

struct SpeedTestServer {
    std::string label;
    std::string download;  // address of a large test file
    std::string upload;    // address that takes raw POST bodies; "" = none
    // Trust anchors for this endpoint instead of the start-up trust store (tests).
    std::optional<std::filesystem::path> ca_file;
    // The translation key of the label where a place name differs between languages;
    // null: the label is the same in every language.
    const char* label_key = nullptr;
};
const std::vector<SpeedTestServer>& default_servers();

enum class Mode { Both, Download, Upload };

struct Options {
    SpeedTestServer server;
    Mode mode = Mode::Both;
    int streams = DEFAULT_THREADS;
    std::chrono::milliseconds duration{10000};
    std::chrono::milliseconds sample_interval{250};
    std::chrono::milliseconds retry_wait{1000};
    // Test seam: a phase that reached its duration without a byte goes on until the first
    // byte is counted (or the test is stopped or fails), so that a short test phase on a
    // slow machine does not end empty. Off in the program.
    bool phase_waits_for_data = false;
};

// One report: phase is "download", "upload", "download_done", "upload_done", "upload_na",
// "done" or "error".
struct Report {
    std::string phase;
    double speed_bps = 0.0;
    double pct = 0.0;
    std::string status;
};

struct PhaseResult {
    double avg_bps = 0.0;
    double peak_bps = 0.0;
    std::int64_t bytes = 0;
    bool ran = false;
};

class SpeedTest {
public:
    using Reporter = std::function<void(const Report&)>;
    using Formatter = std::function<std::string(double bps)>;

    SpeedTest(Options options, Reporter reporter, Formatter format);
    ~SpeedTest();
    SpeedTest(const SpeedTest&) = delete;
    SpeedTest& operator=(const SpeedTest&) = delete;

    void start();
    // Ends the current phase at once (transfers in flight are cancelled) and skips the rest.
    void stop();
    // Waits for the test thread (after stop() this is prompt).
    void join();
    bool running() const { return _running; }

    PhaseResult download_result() const;
    PhaseResult upload_result() const;

    // Bytes counted so far in the current phase (tests).
    std::int64_t counted() const { return _total_bytes; }

private:
    void _run();
    PhaseResult _run_phase(bool upload);
    void _download_stream(std::stop_token phase_stop);
    void _upload_stream(std::stop_token phase_stop);
    void _add(std::int64_t bytes, const std::stop_token& phase_stop);
    bool _stopped(const std::stop_token& phase_stop) const;
    void _wait_retry(const std::stop_token& phase_stop);
    // Ends the test with the reason of a failed transfer unless the phase counted data.
    bool _fail_if_nothing_counted(const std::exception& error, const std::string& url,
                                  const std::stop_token& phase_stop);

    Options _opt;
    Reporter _report;
    Formatter _fmt;
    std::atomic<bool> _running{false};
    std::atomic<bool> _stop_flag{false};
    std::atomic<std::int64_t> _total_bytes{0};
    mutable std::mutex _mu;           // guards the results and the current phase's stop source
    std::stop_source _phase_source;   // of the running phase
    PhaseResult _dl, _ul;
    std::string _failure;             // why the endpoint failed (a message), "" = it did not
    OwnedThread _thread;
};

// The message (tr_message) that tells the user why a transfer to `url` failed.
std::string failure_message(const std::exception& error, const std::string& url);

// "977 KB/s", "1.0 MB/s", "1.00 GB/s", "1023 B/s" (1024 steps).
std::string format_bytes_rate(double bps);
// "1 Kbit/s", "999 bit/s", "1.0 Mbit/s", "1.00 Gbit/s" (1000 steps, of bps * 8).
std::string format_bits_rate(double bps);

}  // namespace corvan::speedtest
