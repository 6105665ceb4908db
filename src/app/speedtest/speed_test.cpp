/*
 * Runs a timed HTTP speed test and turns its figures and failures into text for the user. start()
 * launches one test thread that runs the download phase, then the upload phase, and finally sends
 * one closing report. In each phase parallel streams add to a shared atomic byte counter, while
 * the test thread samples that counter and reports progress. Two signals end work early:
 * _stop_flag covers the whole test, and the phase's stop source cancels the transfers of the
 * current phase. The results, the failure reason and the stop source are shared under _mu, and the
 * first failure recorded is the one reported.
 */
#include "app/speedtest/speed_test.h"

#include <openssl/rand.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <thread>

#include "app/net/http_client.h"
#include "core/system/logging.h"
#include "core/system/number_text.h"
#include "i18n/translator.h"
#include "i18n/shown_numbers.h"

CORVAN_MODULE_LOGGER("src.app.speedtest")

namespace corvan::speedtest {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Halves go to the even neighbour under the default rounding mode, so 2.5 gives "2" and 3.5 gives
// "4".
std::string whole(double v) { return fixed_point(std::nearbyint(v), 0); }

// The host part of an http(s) address ("" when there is none).
std::string host_of(const std::string& url) {
    // An address without a scheme is read from its first character. The authority then ends at the
    // first slash, question mark or hash, or at the end of the text.
    std::size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Drops user name and password so that they do not show up in a message. The last @ counts,
    // because one may also stand inside the user part.
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    // An IPv6 address has colons of its own, so it is cut after the bracket and not at the first
    // colon: "[::1]:80" gives "[::1]".
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        return close == std::string::npos ? authority : authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

// An outside text made safe for one status line: control characters become spaces.
std::string one_line(std::string text) {
    for (char& c : text) {
        // The cast matters where char is signed: the bytes of non-ASCII UTF-8 characters would
        // otherwise be negative, compare below 0x20 and be replaced by spaces.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    return text;
}

}  // namespace

const std::vector<SpeedTestServer>& default_servers() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    // Only the first entry has an upload address; a run in mode Both against one of the others
    // measures the download and then reports "upload_na".
    static const std::vector<SpeedTestServer> servers = {
        {"\U0001F1EA\U0001F1FA  Tele2 \u2014 EU Anycast", "http://speedtest.tele2.net/10GB.zip",
         "http://speedtest.tele2.net/upload.php", {}},
        {"\U0001F1E9\U0001F1EA  Hetzner \u2014 Falkenstein (DE)", "https://fsn1-speed.hetzner.com/10GB.bin", "", {}},
        {"\U0001F1E9\U0001F1EA  Hetzner \u2014 N\u00fcrnberg (DE)", "https://nbg1-speed.hetzner.com/10GB.bin", "", {},
         "speed.server_nuremberg"},
        {"\U0001F1E9\U0001F1EA  Vultr \u2014 Frankfurt (DE)", "https://fra-de-ping.vultr.com/vultr.com.1000MB.bin", "", {}},
        {"\U0001F1EB\U0001F1F7  OVH \u2014 Gravelines (FR)", "https://gra.proof.ovh.net/files/10Gb.dat", "", {}},
        {"\U0001F1EB\U0001F1EE  Hetzner \u2014 Helsinki (FI)", "https://hel1-speed.hetzner.com/10GB.bin", "", {}},
        {"\U0001F1FA\U0001F1F8  Hetzner \u2014 Ashburn, VA (US)", "https://ash-speed.hetzner.com/10GB.bin", "", {}},
        {"\U0001F1FA\U0001F1F8  Hetzner \u2014 Hillsboro, OR (US)", "https://hil-speed.hetzner.com/10GB.bin", "", {}},
        {"\U0001F1FA\U0001F1F8  Vultr \u2014 Los Angeles (US)", "https://lax-ca-us-ping.vultr.com/vultr.com.1000MB.bin", "", {}},
        {"\U0001F1FA\U0001F1F8  Vultr \u2014 New York (US)", "https://nj-us-ping.vultr.com/vultr.com.1000MB.bin", "", {}},
        {"\U0001F1F8\U0001F1EC  Hetzner \u2014 Singapur (SG)", "https://sin-speed.hetzner.com/10GB.bin", "", {},
         "speed.server_singapore"},
        {"\U0001F1EF\U0001F1F5  Vultr \u2014 Tokio (JP)", "https://hnd-jp-ping.vultr.com/vultr.com.1000MB.bin", "", {},
         "speed.server_tokyo"},
        {"\U0001F1E6\U0001F1FA  Vultr \u2014 Sydney (AU)", "https://syd-au-ping.vultr.com/vultr.com.1000MB.bin", "", {}},
        {"\U0001F30D  Bouygues \u2014 CDN (10GB)", "https://bouygues.testdebit.info/10GB", "", {}},
        {"\U0001F30D  Bouygues \u2014 CDN (1GB)", "https://bouygues.testdebit.info/1GB", "", {}},
        {"\U0001F30D  OVH \u2014 CDN (1GB)", "https://proof.ovh.net/files/1Gb.dat", "", {}},
    };
    return servers;
}

std::string failure_message(const std::exception& error, const std::string& url) {
    const std::string host = one_line(host_of(url));
    const auto* http = dynamic_cast<const net::HttpError*>(&error);
    // An exception that is not an HttpError counts as Other and is shown with its own text. That
    // also means http is not null in the Status case below.
    const net::HttpFailure kind = http ? http->kind() : net::HttpFailure::Other;
    switch (kind) {
        case net::HttpFailure::Resolve:
            return tr_message("speed.fail_resolve", {{"host", host}});
        case net::HttpFailure::Connect:
            return tr_message("speed.fail_connect", {{"host", host}});
        case net::HttpFailure::Timeout:
            return tr_message("speed.fail_timeout", {{"host", host}});
        case net::HttpFailure::Tls:
            return tr_message("speed.fail_tls", {{"host", host}, {"detail", one_line(error.what())}});
        case net::HttpFailure::Status:
            return tr_message("speed.fail_http", {{"host", host}, {"status", http->status()}});
        default:
            return tr_message("speed.fail_other", {{"host", host}, {"detail", one_line(error.what())}});
    }
}

std::string format_bytes_rate(double bps) {
    // The unit is chosen from the unrounded rate, with 1024 steps: 1000000 B/s is below 1048576,
    // so it is divided by 1024 to 976.56 and shown as 977 KB/s.
    if (bps >= 1073741824.0) return shown_numbers().amount(bps / 1073741824.0, 2, ByteUnit::GB, true);
    if (bps >= 1048576.0) return shown_numbers().amount(bps / 1048576.0, 1, ByteUnit::MB, true);
    if (bps >= 1024.0) return shown_numbers().amount(bps / 1024.0, 0, ByteUnit::KB, true);
    return shown_numbers().amount(bps, 0, ByteUnit::B, true);
}

std::string format_bits_rate(double bps) {
    // The input is bytes per second, and the steps here are 1000, not 1024: 125000 B/s makes
    // 1000000 bits and gives "1.0 Mbit/s".
    const double bits = bps * 8;
    if (bits >= 1e9) return fixed_point(bits / 1e9, 2) + " Gbit/s";
    if (bits >= 1e6) return fixed_point(bits / 1e6, 1) + " Mbit/s";
    if (bits >= 1e3) return fixed_point(bits / 1e3, 0) + " Kbit/s";
    return fixed_point(bits, 0) + " bit/s";
}

SpeedTest::SpeedTest(Options options, Reporter reporter, Formatter format)
    : _opt(std::move(options)), _report(std::move(reporter)), _fmt(std::move(format)) {
    // Keeps the number of streams between 1 and MAX_THREADS: 0 becomes 1 and 80 becomes 50.
    // _run_phase relies on at least one stream being there.
    _opt.streams = std::clamp(_opt.streams, 1, MAX_THREADS);
    if (!_fmt) _fmt = format_bytes_rate;
}

SpeedTest::~SpeedTest() {
    // Stopping comes first; join() alone would wait until the remaining phases had run their full
    // time.
    stop();
    join();
}

void SpeedTest::start() {
    // The exchange lets one caller through; a call during a run changes nothing.
    if (_running.exchange(true)) return;
    // A finished run leaves its thread joinable. It is joined before the state it used is reset
    // and before _thread is assigned again.
    if (_thread.joinable()) _thread.join();
    _stop_flag = false;
    {
        std::lock_guard lock(_mu);
        _dl = {};
        _ul = {};
        _failure.clear();
    }
    _thread = OwnedThread("speedtest", [this](std::stop_token) { _run(); });
}

void SpeedTest::stop() {
    // The flag is set before the lock is taken. _run_phase installs its stop source under the same
    // lock and then looks at the flag, so a stop that arrives between two phases either finds the
    // new source or is seen by the new phase.
    _stop_flag = true;
    std::lock_guard lock(_mu);
    _phase_source.request_stop();
}

void SpeedTest::join() {
    if (_thread.joinable()) _thread.join();
}

PhaseResult SpeedTest::download_result() const {
    // The result is stored when its phase has returned. Until then the copy handed out holds the
    // zeros set by start(), with ran false.
    std::lock_guard lock(_mu);
    return _dl;
}
PhaseResult SpeedTest::upload_result() const {
    std::lock_guard lock(_mu);
    return _ul;
}

void SpeedTest::_run() {
    Report last;
    try {
        const bool dl = _opt.mode != Mode::Upload;
        const bool ul = _opt.mode != Mode::Download;
        // The flag is checked before each phase, so a stop or a failed download also skips the
        // upload.
        if (dl && !_stop_flag) {
            const PhaseResult r = _run_phase(false);
            // Locked only after the phase has returned, because _run_phase takes _mu itself and a
            // std::mutex cannot be locked twice by one thread.
            std::lock_guard lock(_mu);
            _dl = r;
        }
        if (ul && !_stop_flag) {
            if (_opt.server.upload.empty()) {
                _report({"upload_na", 0.0, 100.0, tr_message("speed.upload_na")});
            } else {
                const PhaseResult r = _run_phase(true);
                std::lock_guard lock(_mu);
                _ul = r;
            }
        }
        const PhaseResult d = download_result();
        const PhaseResult u = upload_result();
        std::string summary;
        // A phase enters the summary only when its average is above zero. When neither has one,
        // the text says that the test was stopped.
        if (d.avg_bps > 0 && u.avg_bps > 0) {
            summary = tr_message("speed.summary_both", {{"download", _fmt(d.avg_bps)}, {"upload", _fmt(u.avg_bps)}});
        } else if (d.avg_bps > 0) {
            summary = tr_message("speed.summary_download", {{"download", _fmt(d.avg_bps)}});
        } else if (u.avg_bps > 0) {
            summary = tr_message("speed.summary_upload", {{"upload", _fmt(u.avg_bps)}});
        } else {
            summary = tr_message("speed.stopped");
        }
        std::string failure;
        {
            std::lock_guard lock(_mu);
            failure = _failure;
        }
        // A recorded failure takes the place of the summary even if one phase gave figures: a good
        // download followed by a refused upload ends as "error", while download_result() keeps its
        // values.
        if (!failure.empty()) {
            log()->warn("Speed test ended by a failed transfer: {}", log_text(failure));
            last = {"error", 0.0, 100.0, failure};
        } else {
            last = {"done", 0.0, 100.0, summary};
        }
    } catch (const std::exception& e) {
        log()->warn("Speed test failed: {}", e.what());
        last = {"error", 0.0, 0.0, tr_message("speed.error", {{"reason", std::string(e.what())}})};
    } catch (...) {
        last = {"error", 0.0, 0.0, tr_message("speed.error_unknown")};
    }
    // The run is over before its last report goes out: whoever handles that report may
    // start the next run at once (start() joins this thread).
    _running = false;
    // This report is made outside the try block above, so it needs its own handlers; an exception
    // leaving the thread function would end the program.
    try {
        _report(last);
    } catch (const std::exception& e) {
        log()->warn("Speed test: the last report failed: {}", e.what());
    } catch (...) {
    }
}

PhaseResult SpeedTest::_run_phase(bool upload) {
    const std::string phase = upload ? "upload" : "download";
    const int n = _opt.streams;
    const double duration = std::chrono::duration<double>(_opt.duration).count();
    std::stop_source source;
    {
        std::lock_guard lock(_mu);
        // Copies of a stop_source share one state, so a request through _phase_source also reaches
        // the tokens taken from the local source.
        _phase_source = source;
        if (_stop_flag) source.request_stop();
    }
    // Reset before the streams start, so bytes of the previous phase do not count in this one.
    _total_bytes = 0;
    const auto t0 = Clock::now();
    const TrArg server = _opt.server.label_key ? tr_nested("server", tr_message(_opt.server.label_key))
                                               : TrArg("server", _opt.server.label);
    _report({phase, 0.0, 0.0, tr_message(upload ? "speed.starting_upload" : "speed.starting_download", {{"streams", n}, server})});

    PhaseResult result;
    result.ran = true;
    {
        // The vector lives in its own block so that the streams are gone before the total is read
        // below.
        std::vector<OwnedThread> streams;
        streams.reserve(static_cast<std::size_t>(n));
        const std::stop_token token = source.get_token();
        for (int i = 0; i < n; ++i) {
            // The streams obey the phase token and ignore the token of their own thread, so one
            // request ends them all together.
            streams.emplace_back("speedtest-" + std::to_string(i), [this, upload, token](std::stop_token) {
                if (upload) {
                    _upload_stream(token);
                } else {
                    _download_stream(token);
                }
            });
        }
        // Sampling; a stop request wakes the wait at once.
        std::mutex wait_mu;
        std::condition_variable_any cv;
        while (!_stop_flag) {
            const double elapsed = seconds_since(t0);
            const auto bytes = _total_bytes.load();
            // At the full duration the loop ends, unless the phase is set to wait for data and has
            // none yet.
            if (elapsed >= duration && !(_opt.phase_waits_for_data && bytes == 0)) break;
            const double speed = elapsed > 0 ? static_cast<double>(bytes) / elapsed : 0.0;
            // speed is the average since the phase began, so the peak is the highest running
            // average and not a momentary rate: 10 MB after 1 s and 12 MB after 2 s give 10 and 6
            // MB/s, and the peak stays 10.
            result.peak_bps = std::max(result.peak_bps, speed);
            // The cap matters when a phase waits for data beyond its duration; 2.5 s of 10 s gives
            // 25.
            const double pct = std::min(100.0, elapsed / duration * 100.0);
            _report({phase, speed, pct,
                     tr_message(upload ? "speed.progress_upload" : "speed.progress_download",
                                {{"streams", n},
                                 {"elapsed", whole(elapsed)},
                                 {"duration", whole(duration)},
                                 {"mb", whole(static_cast<double>(bytes) / 1048576.0)}})});
            const auto left = std::chrono::duration<double>(std::max(0.0, duration - seconds_since(t0)));
            // The last wait is cut to the time left: at 9.9 s of 10 s it is 0.1 s, not 0.25 s.
            // With no time left the full interval is used, so waiting for a first byte does not
            // become a busy loop.
            const auto wait = left.count() > 0 ? std::min<std::chrono::duration<double>>(_opt.sample_interval, left)
                                               : std::chrono::duration<double>(_opt.sample_interval);
            std::unique_lock lock(wait_mu);
            // The predicate is always false, so a stray wake-up does not end the wait; only the
            // time limit or a stop request does.
            cv.wait_for(lock, token, wait, [] { return false; });
        }
        // End of the phase: cancel every transfer in flight and join the streams.
        source.request_stop();
    }
    // Taken after the streams have ended, so the average uses the time that really passed, not the
    // planned duration.
    const double elapsed = seconds_since(t0);
    result.bytes = _total_bytes.load();
    if (!upload && result.bytes == 0 && !_stop_flag) {
        // The whole phase without one byte of the file: the server never answered.
        std::lock_guard lock(_mu);
        // A reason already recorded by a stream is more exact than "no data" and is kept.
        if (_failure.empty()) {
            _failure = tr_message("speed.fail_no_data",
                                  {{"host", one_line(host_of(_opt.server.download))}, {"seconds", whole(duration)}});
        }
        _stop_flag = true;  // no upload phase after a failed endpoint
    }
    result.avg_bps = elapsed > 0 ? static_cast<double>(result.bytes) / elapsed : 0.0;
    // Sent after a stopped or failed phase too, so "_done" means that the phase is over, not that
    // it succeeded.
    _report({phase + "_done", result.avg_bps, 100.0,
             tr_message(upload ? "speed.phase_done_upload" : "speed.phase_done_download",
                        {{"average", _fmt(result.avg_bps)}, {"peak", _fmt(result.peak_bps)}})});
    return result;
}

bool SpeedTest::_stopped(const std::stop_token& phase_stop) const {
    return _stop_flag || phase_stop.stop_requested();
}

void SpeedTest::_add(std::int64_t bytes, const std::stop_token& phase_stop) {
    if (!_stopped(phase_stop)) _total_bytes += bytes;  // nothing counts after the phase ended
}

void SpeedTest::_wait_retry(const std::stop_token& phase_stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // A sleep that a stop request cuts short. The mutex and the condition variable are local
    // because no other thread notifies them; the token does the waking.
    cv.wait_for(lock, phase_stop, _opt.retry_wait, [] { return false; });
}

bool SpeedTest::_fail_if_nothing_counted(const std::exception& error, const std::string& url,
                                         const std::stop_token& phase_stop) {
    // After a stop, errors come from cancelled transfers and say nothing about the endpoint. Once
    // bytes are counted the endpoint is known to work, so the caller decides whether to retry.
    if (_stopped(phase_stop) || _total_bytes.load() > 0) return false;
    std::lock_guard lock(_mu);
    // Several streams often fail together; the lock and this check keep the first reason. All of
    // them still get true and end.
    if (_failure.empty()) _failure = failure_message(error, url);
    _stop_flag = true;  // ends this phase at once and skips the rest
    _phase_source.request_stop();
    return true;
}

void SpeedTest::_download_stream(std::stop_token phase_stop) {
    while (!_stopped(phase_stop)) {
        net::HttpRequest req;
        req.url = _opt.server.download;
        req.connect_timeout = std::chrono::seconds(10);
        // With the default phase of 10 s, a server that accepts the connection but stays silent is
        // reported by the no-data check in _run_phase before this limit is reached.
        req.read_timeout = std::chrono::seconds(30);
        // The test files are many times larger than usual answers, so the size limit is raised as
        // far as the type allows.
        req.max_body_bytes = std::numeric_limits<std::int64_t>::max();
        req.stop = phase_stop;
        req.ca_file = _opt.server.ca_file;
        // Starts as false for each request, so body bytes count only after a 2xx status has been
        // seen. A file that is finished early is requested again at once, without the retry wait.
        bool ok_status = false;
        try {
            net::HttpClient::fetch(
                req, [&](const net::HttpResponse& r) { ok_status = r.status >= 200 && r.status <= 299; },
                [&](const char*, std::size_t size) {
                    if (ok_status) _add(static_cast<std::int64_t>(size), phase_stop);
                });
        } catch (const net::HttpError& e) {
            if (_fail_if_nothing_counted(e, req.url, phase_stop)) return;
            if (!_stopped(phase_stop)) _wait_retry(phase_stop);
        }
    }
}

void SpeedTest::_upload_stream(std::stop_token phase_stop) {
    std::string payload(CHUNK_SIZE, '\0');
    // Random bytes hardly compress, so compression along the way cannot raise the figure. They are
    // made once per stream and sent again with each request.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(payload.data()), static_cast<int>(payload.size())) != 1) return;
    while (!_stopped(phase_stop)) {
        net::HttpRequest req;
        req.url = _opt.server.upload;
        req.method = "POST";
        req.body = payload;
        req.headers = {{"Content-Type", "application/octet-stream"}};
        req.connect_timeout = std::chrono::seconds(10);
        req.read_timeout = std::chrono::seconds(10);
        req.stop = phase_stop;
        req.ca_file = _opt.server.ca_file;
        try {
            net::HttpClient::fetch(req);  // throws on a status outside 2xx
            // A payload counts as a whole and only once accepted: three accepted posts add 3145728
            // bytes, and one still in flight at the end of the phase adds nothing.
            _add(static_cast<std::int64_t>(payload.size()), phase_stop);
        } catch (const net::HttpError& e) {
            // A 503 on the very first post ends the test; after another post has been counted, the
            // same answer only leads to a retry.
            if (_fail_if_nothing_counted(e, req.url, phase_stop)) return;
            if (e.status() == 0) return;  // no answer: the stream ends
            if (!_stopped(phase_stop)) _wait_retry(phase_stop);  // refused: not counted, tried again
        }
    }
}

}  // namespace corvan::speedtest
