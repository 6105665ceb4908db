#include "engine/download/segment_fetcher.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/system/logging.h"
#include "core/system/tls_setup.h"
#include "engine/codec/nzb_reader.h"
#include "engine/codec/yenc.h"
#include "engine/download/body_end.h"
#include "engine/download/rate_limiter.h"
#include "i18n/translator.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.engine.usenet_downloader")

double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void note_stored(FetchState& state, double now, std::int64_t bytes) {
    state.done += 1;
    state.bytes += bytes;
    state.samples.emplace_back(now, bytes);
    while (!state.samples.empty() && state.samples.front().first < now - SPEED_WINDOW_SECONDS) {
        state.samples.pop_front();
    }
}

std::optional<double> due_speed(const FetchState& state, double now) {
    if (!(now - state.last_cb > PROGRESS_INTERVAL_SECONDS)) return std::nullopt;
    std::int64_t wb = 0;
    for (const auto& s : state.samples) wb += s.second;
    const double wt = state.samples.size() > 1 ? now - state.samples.front().first : SPEED_WINDOW_SECONDS;
    return static_cast<double>(wb) / std::max(wt, 0.1);
}

std::string byte_literal(std::string_view bytes, std::size_t limit) {
    if (bytes.size() > limit) bytes = bytes.substr(0, limit);
    const bool has_single = bytes.find('\'') != std::string_view::npos;
    const bool has_double = bytes.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out = "b";
    out.push_back(quote);
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : bytes) {
        if (c == '\\' || c == static_cast<unsigned char>(quote)) {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c >= 0x20 && c <= 0x7e) {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    out.push_back(quote);
    return out;
}

namespace {

using Clock = std::chrono::steady_clock;

enum class Phase { Idle, Connecting, Handshake, Greeting, ModeReader, AuthUser, AuthPass, Ready, Dead };


struct Conn {
    int id = 0;
    int fd = -1;
    tls::SslPtr ssl;
    Phase phase = Phase::Idle;
    std::size_t addr = 0;
    RecvBuffer in;
    std::string out;
    std::size_t out_off = 0;
    std::deque<FetchItem> inflight;
    bool have_status = false;  // the head's 222 line was read; its body is being read
    std::size_t scanned = 0;   // bytes of the current body already searched for the end
    std::shared_ptr<BodyStream> stream;  // the body being read, while it arrives
    std::size_t body_sent = 0;           // its bytes already handed to the workers
    bool has_deadline = false;
    Clock::time_point deadline{};
    Clock::time_point connect_deadline{};
    Clock::time_point retry_at{};
    int failures = 0;          // connection failures in a row
    bool ever_ready = false;
    bool started = false;
    bool ssl_read_wants_write = false;
    bool handshake_wants_write = false;
    bool more_buffered = false;  // data may be waiting inside the TLS layer
    bool starved = false;        // no receive block free: reading waits for the workers
    Clock::time_point starved_at{};
    bool in_epoll = false;
    std::uint32_t registered = 0;
    bool retiring = false;  // beyond the connection limit: closes once its requests are answered
};

constexpr std::size_t kBlockSize = FETCH_BLOCK_SIZE;
constexpr std::size_t kMinFree = 32u * 1024u;
constexpr std::size_t kPiece = 48u * 1024u;  // a body is handed on once this much of it waits
constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kReadBudget = 8u * 1024u * 1024u;  // per connection and wake-up
constexpr std::size_t kTlsReadBuffer = 128u * 1024u;
constexpr std::uint32_t kWakeId = 0xffffffffu;            // epoll tag of the workers' wake-up
// A capped pass reads once the bucket holds 10 ms of the rate (at least 64 KiB):
// fewer, larger reads and fewer switches of the read interest.
constexpr std::size_t kMinGrant = 64u * 1024u;
std::size_t grant_size(const RateLimiter& l) {
    return static_cast<std::size_t>(std::clamp(l.rate() / 100.0, static_cast<double>(kMinGrant), l.burst()));
}

// CPUs this process may run on (its affinity mask), at least 1.
int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::uint64_t conn_bit(int id) { return 1ULL << (static_cast<unsigned>(id) % 64u); }

// Where the body bytes in [p, p + n) may be cut for a worker: right after the last
// CR LF that starts a line beginning with neither CR, LF nor "." (so the cut can
// neither split a line break nor the final "." line), at least five bytes before
// the end; 0 when there is no such place.
std::size_t piece_cut(const char* p, std::size_t n) {
    if (n < 8) return 0;
    std::size_t k = n - 5;
    while (k > 1) {
        const void* hit = ::memrchr(p, '\n', k);
        if (!hit) return 0;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - p);
        const char next = p[at + 1];
        if (at >= 1 && p[at - 1] == '\r' && next != '\r' && next != '\n' && next != '.') return at + 1;
        k = at;
    }
    return 0;
}

std::string errno_text(int err) { return std::string("[Errno ") + std::to_string(err) + "] " + std::strerror(err); }

std::string ssl_error_text(SSL* ssl) {
    std::string v = ssl ? tls::verify_error_text(ssl) : std::string();
    unsigned long e = ERR_get_error();
    std::string text;
    while (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
        e = ERR_get_error();
    }
    if (!v.empty()) return text.empty() ? v : v + " (" + text + ")";
    return text.empty() ? std::string("TLS error") : text;
}

std::string_view strip_eol(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

class Pass {
public:
    Pass(std::vector<FetchItem> items, SegmentWriter& writer, const FetchSettings& s, std::int64_t total_seg,
         FetchState& state, const FetchControl& control, const FetchProgress& progress, const FetchLog& user_log)
        : _writer(writer), _s(s), _total(total_seg), _state(state), _ctl(control), _progress(progress), _log(user_log) {
        for (auto& it : items) _queue.push_back(std::move(it));
    }

    ~Pass() {
        _decoders.reset();  // joins the workers before the blocks they read go
        for (auto& c : _conns) _close(c);
        if (_ep >= 0) ::close(_ep);
    }

    FetchOutcome run();

private:
    // --- set-up
    void _resolve();
    // --- connection life
    void _start_connect(Conn& c);
    void _try_address(Conn& c);
    void _on_tcp_connected(Conn& c);
    void _handshake(Conn& c);
    void _enter_dialogue(Conn& c);
    void _fail(Conn& c, const std::string& reason, bool final_for_slot);
    void _close(Conn& c);
    void _update_events(Conn& c);
    // --- I/O
    void _on_event(Conn& c, std::uint32_t ev);
    bool _read(Conn& c, std::string& err, bool& eof, std::size_t allowed);
    std::size_t _read_allowance();
    void _end_throttle_if_due();
    void _resume_reading();
    bool _flush(Conn& c, std::string& err);
    void _send(Conn& c, std::string_view text);
    // --- protocol
    void _process(Conn& c);
    bool _dialogue_line(Conn& c, std::string& line, std::string& err);
    void _process_replies(Conn& c);
    void _dispatch(Conn& c, FetchItem item, std::string_view body, bool last);
    void _collect();
    void _on_done(DecodeDone& d);
    void _unstarve();
    void _segment_failed(Conn& c, FetchItem item, const std::string& reason);
    void _top_up(Conn& c);
    void _update_share();
    void _apply_limit();
    void _apply_speed_limit();
    std::int64_t _speed_kib = -1;  // the live cap the limiter was made for
    void _retire_if_drained(Conn& c);
    void _note_hold(bool permitted);
    bool _take(Conn& c, FetchItem& out);
    bool _work_left() const { return !_queue.empty() || !_retry.empty(); }
    void _set_deadline(Conn& c, std::chrono::milliseconds d) {
        c.has_deadline = true;
        c.deadline = Clock::now() + d;
    }
    void _fatal_write(const std::string& why) {
        if (!_outcome.write_error) _outcome.write_error = why;
    }

    SegmentWriter& _writer;
    const FetchSettings& _s;
    std::int64_t _total;
    FetchState& _state;
    const FetchControl& _ctl;
    const FetchProgress& _progress;
    const FetchLog& _log;

    std::deque<FetchItem> _queue;
    std::deque<FetchItem> _retry;
    std::vector<Conn> _conns;
    std::vector<std::pair<sockaddr_storage, socklen_t>> _addrs;
    std::string _resolve_error;
    tls::SslCtxPtr _ctx;
    int _ep = -1;
    FetchOutcome _outcome;
    BlockPool _pool{kBlockSize, 1};
    std::size_t _pending = 0;  // bodies handed to the workers, not yet answered
    std::size_t _share = 0;    // requests one connection may have in flight (see _update_share)
    std::size_t _starved = 0;  // connections waiting for a receive block
    std::size_t _unstarve_next = 0;  // the connection that resumes first when a block comes free
    std::vector<DecodeDone> _done;
    bool _holding = false;  // paused with every request answered (logged once per pause)
    std::optional<RateLimiter> _limiter;  // the speed cap, when one is set
    std::size_t _grant = 0;               // bytes the bucket must hold before reads go on
    bool _throttled = false;              // the bucket is empty: no connection reads
    Clock::time_point _throttled_at{};
    std::unique_ptr<DecodeWorkers> _decoders;  // last: joined first
};

void Pass::_resolve() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string port = std::to_string(_s.port);
    const int rc = ::getaddrinfo(_s.host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        _resolve_error = std::string("[Errno ") + std::to_string(rc) + "] " + ::gai_strerror(rc);
        return;
    }
    for (addrinfo* a = res; a; a = a->ai_next) {
        sockaddr_storage ss{};
        std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
        _addrs.emplace_back(ss, a->ai_addrlen);
    }
    ::freeaddrinfo(res);
}

void Pass::_close(Conn& c) {
    if (c.fd >= 0) {
        ::epoll_ctl(_ep, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        c.fd = -1;
    }
    c.ssl.reset();
    c.registered = 0;
    c.in_epoll = false;
    if (c.starved) {
        c.starved = false;
        --_starved;
    }
    c.in.clear(_pool);
    c.out.clear();
    c.out_off = 0;
    c.have_status = false;
    c.scanned = 0;
    c.stream.reset();  // pieces already handed on finish; the part's range is given back
    c.body_sent = 0;
    c.has_deadline = false;
    c.ssl_read_wants_write = false;
    c.handshake_wants_write = false;
    c.more_buffered = false;
}

void Pass::_update_events(Conn& c) {
    if (c.fd < 0) return;
    std::uint32_t want = 0;
    if (c.phase == Phase::Connecting) {
        want = EPOLLOUT;
    } else {
        // A starved connection reads nothing until a receive block is free again,
        // and no connection reads while the speed cap holds the pass back.
        want = (c.starved || _throttled) ? 0u : static_cast<std::uint32_t>(EPOLLIN);
        if (c.out_off < c.out.size() || c.ssl_read_wants_write || c.handshake_wants_write) want |= EPOLLOUT;
    }
    if (c.in_epoll && want == c.registered) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u32 = static_cast<std::uint32_t>(c.id);
    ::epoll_ctl(_ep, c.in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev);
    c.in_epoll = true;
    c.registered = want;
}

void Pass::_start_connect(Conn& c) {
    c.started = true;
    if (_addrs.empty()) {
        _fail(c, _resolve_error.empty() ? std::string("no address") : _resolve_error, true);
        return;
    }
    c.addr = 0;
    c.connect_deadline = Clock::now() + _s.connect_timeout;
    c.has_deadline = true;
    c.deadline = c.connect_deadline;
    _try_address(c);
}

void Pass::_try_address(Conn& c) {
    std::string last_error;
    while (c.addr < _addrs.size()) {
        const auto& [ss, len] = _addrs[c.addr];
        const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last_error = errno_text(errno);
            ++c.addr;
            continue;
        }
        c.fd = fd;
        const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len);
        if (rc == 0) {
            c.phase = Phase::Connecting;
            _on_tcp_connected(c);
            return;
        }
        if (errno == EINPROGRESS) {
            c.phase = Phase::Connecting;
            _update_events(c);
            return;
        }
        last_error = errno_text(errno);
        ::close(fd);
        c.fd = -1;
        ++c.addr;
    }
    _fail(c, last_error.empty() ? std::string("connection failed") : last_error, false);
}

void Pass::_on_tcp_connected(Conn& c) {
    const int one = 1;
    const int rcvbuf = 1024 * 1024;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (_ctx) {
        c.ssl.reset(SSL_new(_ctx.get()));
        if (!c.ssl || !tls::prepare_client_ssl(c.ssl.get(), _s.host) || SSL_set_fd(c.ssl.get(), c.fd) != 1) {
            _fail(c, ssl_error_text(c.ssl.get()), false);
            return;
        }
        SSL_set_mode(c.ssl.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
        // Read ahead into a larger buffer: one receive call brings several TLS
        // records instead of two calls (header, then body) for each.
        SSL_set_read_ahead(c.ssl.get(), 1);
        SSL_set_default_read_buffer_len(c.ssl.get(), kTlsReadBuffer);
        c.phase = Phase::Handshake;
        _handshake(c);
    } else {
        _enter_dialogue(c);
    }
}

void Pass::_handshake(Conn& c) {
    ERR_clear_error();
    const int rc = SSL_connect(c.ssl.get());
    c.handshake_wants_write = false;
    if (rc == 1) {
        _enter_dialogue(c);
        return;
    }
    const int err = SSL_get_error(c.ssl.get(), rc);
    if (err == SSL_ERROR_WANT_READ) {
        _update_events(c);
    } else if (err == SSL_ERROR_WANT_WRITE) {
        c.handshake_wants_write = true;
        _update_events(c);
    } else {
        std::string text = ssl_error_text(c.ssl.get());
        if (err == SSL_ERROR_SYSCALL && errno != 0) text = errno_text(errno);
        _fail(c, text, false);
    }
}

void Pass::_enter_dialogue(Conn& c) {
    c.phase = Phase::Greeting;
    _set_deadline(c, _s.dialogue_timeout);
    _update_events(c);
    // The greeting may already be buffered inside the TLS layer.
    c.more_buffered = static_cast<bool>(c.ssl);
}

void Pass::_fail(Conn& c, const std::string& reason, bool final_for_slot) {
    // Whatever was in flight goes back to the front of the queue; the request at
    // the head was being answered when things went wrong, so it is charged.
    if (!c.inflight.empty()) {
        FetchItem head = std::move(c.inflight.front());
        c.inflight.pop_front();
        while (!c.inflight.empty()) {
            _queue.push_front(std::move(c.inflight.back()));
            c.inflight.pop_back();
        }
        _segment_failed(c, std::move(head), reason);
    }
    _close(c);
    if (final_for_slot || !c.ever_ready || c.retiring) {
        c.phase = Phase::Dead;
        log()->warn("Conn {}: {}", c.id, reason);
        return;
    }
    ++c.failures;
    if (c.failures > _s.max_reconnects) {
        c.phase = Phase::Dead;
        log()->warn("Conn {}: {}", c.id, reason);
        return;
    }
    c.phase = Phase::Idle;
    c.retry_at = Clock::now() + _s.reconnect_delay * (1 << std::min(c.failures - 1, 6));
    log()->info("Conn {}: {} (reconnecting)", c.id, reason);
}

void Pass::_send(Conn& c, std::string_view text) {
    if (c.out_off == c.out.size()) {
        c.out.clear();
        c.out_off = 0;
    }
    c.out.append(text);
    std::string err;
    if (!_flush(c, err)) {
        _fail(c, err, false);
        return;
    }
    _update_events(c);
}

bool Pass::_flush(Conn& c, std::string& err) {
    while (c.out_off < c.out.size()) {
        const char* p = c.out.data() + c.out_off;
        const std::size_t n = c.out.size() - c.out_off;
        if (c.ssl) {
            ERR_clear_error();
            std::size_t written = 0;
            if (SSL_write_ex(c.ssl.get(), p, n, &written) == 1) {
                c.out_off += written;
                continue;
            }
            const int e = SSL_get_error(c.ssl.get(), 0);
            if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return true;
            err = (e == SSL_ERROR_SYSCALL && errno != 0) ? errno_text(errno) : ssl_error_text(c.ssl.get());
            return false;
        }
        const ssize_t w = ::send(c.fd, p, n, MSG_NOSIGNAL);
        if (w >= 0) {
            c.out_off += static_cast<std::size_t>(w);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        err = errno_text(errno);
        return false;
    }
    c.out.clear();
    c.out_off = 0;
    return true;
}

// One read of at most `allowed` bytes into the buffer. `more_buffered` tells
// whether more may be waiting.
bool Pass::_read(Conn& c, std::string& err, bool& eof, std::size_t allowed) {
    eof = false;
    c.more_buffered = false;
    c.ssl_read_wants_write = false;
    const std::size_t max_cap = _s.max_reply_bytes + 64 * 1024;
    while (true) {
        bool starved = false;
        const std::size_t room = std::min(allowed, c.in.prepare(_pool, kMinFree, max_cap, starved));
        if (starved) {
            // Every block holds bodies still being decoded: wait for the workers.
            if (!c.starved) {
                c.starved = true;
                c.starved_at = Clock::now();
                ++_starved;
            }
            return true;
        }
        if (room == 0) {
            // Full: the reply parser decides; more may wait in the socket or TLS layer.
            c.more_buffered = true;
            return true;
        }
        if (c.ssl) {
            ERR_clear_error();
            std::size_t got = 0;
            if (SSL_read_ex(c.ssl.get(), c.in.tail(), room, &got) == 1) {
                c.in.commit(got);
                c.more_buffered = true;
                return true;
            }
            const int e = SSL_get_error(c.ssl.get(), 0);
            if (e == SSL_ERROR_WANT_READ) return true;
            if (e == SSL_ERROR_WANT_WRITE) {
                c.ssl_read_wants_write = true;
                return true;
            }
            if (e == SSL_ERROR_ZERO_RETURN) {
                eof = true;
                return true;
            }
            if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
                if (errno == 0) {
                    eof = true;
                    return true;
                }
                err = errno_text(errno);
                return false;
            }
            err = ssl_error_text(c.ssl.get());
            return false;
        }
        const ssize_t n = ::recv(c.fd, c.in.tail(), room, 0);
        if (n > 0) {
            c.in.commit(static_cast<std::size_t>(n));
            c.more_buffered = true;
            return true;
        }
        if (n == 0) {
            eof = true;
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        err = errno_text(errno);
        return false;
    }
}

// A changed live speed cap: a new bucket (or none), and reads go on at once.
void Pass::_apply_speed_limit() {
    if (!_ctl.speed_limit_kib) return;
    const std::int64_t kib = std::max<std::int64_t>(0, _ctl.speed_limit_kib->load());
    if (kib == _speed_kib) return;
    _speed_kib = kib;
    const bool was_throttled = _throttled;
    if (kib > 0) {
        _limiter = receive_limiter_kib(kib, monotonic_seconds());
        _grant = grant_size(*_limiter);
    } else {
        _limiter.reset();
    }
    if (was_throttled) _resume_reading();
}

// How much the next read may take: no bound without a speed cap, else the
// bucket's grant. An empty bucket holds the whole pass back until it refills.
std::size_t Pass::_read_allowance() {
    if (!_limiter) return std::numeric_limits<std::size_t>::max();
    if (_throttled) return 0;
    const std::size_t granted = _limiter->available(monotonic_seconds());
    if (granted >= _grant) return granted;
    _throttled = true;
    _throttled_at = Clock::now();
    for (auto& c : _conns) _update_events(c);
    return 0;
}

// Lets the pass read again once the bucket grants enough: the sockets with data
// report it again, and data left inside the TLS layer is still marked as such.
// The time held back is added to every running time-out: the wait was ours, not
// the server's.
void Pass::_end_throttle_if_due() {
    if (!_throttled || _limiter->available(monotonic_seconds()) < _grant) return;
    _resume_reading();
}

// Ends a hold-back: every running time-out is moved on by the time held back, and the
// sockets are watched for data again.
void Pass::_resume_reading() {
    _throttled = false;
    const auto now = Clock::now();
    for (auto& c : _conns) {
        if (c.fd < 0) continue;
        if (c.has_deadline && !c.starved) c.deadline += now - _throttled_at;
        _update_events(c);
    }
}

void Pass::_on_event(Conn& c, std::uint32_t ev) {
    if (c.fd < 0) return;
    if (c.phase == Phase::Connecting) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0 || (ev & (EPOLLERR | EPOLLHUP))) {
            ::epoll_ctl(_ep, EPOLL_CTL_DEL, c.fd, nullptr);
            ::close(c.fd);
            c.fd = -1;
            c.registered = 0;
            c.in_epoll = false;
            ++c.addr;
            if (c.addr < _addrs.size()) {
                _try_address(c);
            } else {
                _fail(c, errno_text(soerr != 0 ? soerr : ECONNREFUSED), false);
            }
            return;
        }
        _on_tcp_connected(c);
        return;
    }
    if (c.phase == Phase::Handshake) {
        _handshake(c);
        return;
    }
    if ((ev & EPOLLOUT) && c.out_off < c.out.size()) {
        std::string err;
        if (!_flush(c, err)) {
            _fail(c, err, false);
            return;
        }
    }
    if ((ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) || c.ssl_read_wants_write || c.more_buffered) {
        // Read a chunk, hand complete replies on, and go on: the buffer then only
        // ever holds one partial reply besides what one read brings.
        std::size_t budget = kReadBudget;
        while (true) {
            const std::size_t allowed = _read_allowance();
            if (allowed == 0) break;  // held back by the speed cap; read again once it grants
            std::string err;
            bool eof = false;
            const std::size_t before = c.in.size();
            const bool ok = _read(c, err, eof, allowed);
            const std::size_t got = c.in.size() > before ? c.in.size() - before : 0;
            if (_limiter) _limiter->take(got);
            if (!c.in.empty()) _process(c);
            if (c.fd < 0 || c.phase == Phase::Dead || c.phase == Phase::Idle) return;
            if (!ok) {
                _fail(c, err, false);
                return;
            }
            if (eof) {
                if (c.phase == Phase::Ready && c.inflight.empty()) {
                    // The server closed an idle connection: reconnect when there is work.
                    _close(c);
                    c.phase = Phase::Idle;
                    c.retry_at = Clock::now();
                    return;
                }
                _fail(c, "Connection closed by server", false);
                return;
            }
            if (!c.more_buffered || got == 0) break;
            budget -= std::min(budget, got);
            if (budget == 0) break;  // fairness: the other connections get their turn
        }
    }
    _update_events(c);
}

bool Pass::_dialogue_line(Conn& c, std::string& line, std::string& err) {
    const std::size_t n = std::min(c.in.size(), kMaxLine);
    const char* nl = static_cast<const char*>(std::memchr(c.in.data(), '\n', n));
    if (!nl) {
        if (c.in.size() >= kMaxLine) err = "reply line too long";
        return false;
    }
    const std::size_t len = static_cast<std::size_t>(nl - c.in.data()) + 1;
    line.assign(c.in.data(), len);
    c.in.consume(len);
    return true;
}

void Pass::_process(Conn& c) {
    while (c.fd >= 0 && c.phase != Phase::Ready && c.phase != Phase::Dead && c.phase != Phase::Idle) {
        std::string line;
        std::string err;
        if (!_dialogue_line(c, line, err)) {
            if (!err.empty()) _fail(c, err, false);
            return;
        }
        switch (c.phase) {
            case Phase::Greeting:
                if (line.compare(0, 3, "200") != 0 && line.compare(0, 3, "201") != 0) {
                    _fail(c, "Server refused: " + byte_literal(line), true);
                    return;
                }
                c.phase = Phase::ModeReader;
                _set_deadline(c, _s.dialogue_timeout);
                _send(c, "MODE READER\r\n");
                break;
            case Phase::ModeReader:
                // The reply is not examined: servers that are readers already may
                // refuse the command.
                if (_s.username.empty()) {
                    c.phase = Phase::Ready;
                } else {
                    c.phase = Phase::AuthUser;
                    _set_deadline(c, _s.dialogue_timeout);
                    _send(c, "AUTHINFO USER " + _s.username + "\r\n");
                }
                break;
            case Phase::AuthUser:
                if (line.compare(0, 3, "381") == 0) {
                    c.phase = Phase::AuthPass;
                    _set_deadline(c, _s.dialogue_timeout);
                    _send(c, "AUTHINFO PASS " + _s.password + "\r\n");
                } else if (line.compare(0, 3, "281") == 0) {
                    c.phase = Phase::Ready;
                } else {
                    _fail(c, "Auth failed: " + byte_literal(line), true);
                    return;
                }
                break;
            case Phase::AuthPass:
                if (line.compare(0, 3, "281") != 0) {
                    _fail(c, "Auth failed: " + byte_literal(line), true);
                    return;
                }
                c.phase = Phase::Ready;
                break;
            default:
                return;
        }
        if (c.phase == Phase::Ready) {
            c.has_deadline = false;
            if (!c.ever_ready) {
                c.ever_ready = true;
                ++_outcome.connected;
            }
        }
    }
    if (c.phase == Phase::Ready) _process_replies(c);
}

void Pass::_process_replies(Conn& c) {
    while (c.fd >= 0 && c.phase == Phase::Ready) {
        if (c.inflight.empty()) {
            if (!c.in.empty()) {
                _fail(c, "unexpected data from server: " + byte_literal(std::string_view(c.in.data(), c.in.size())),
                      false);
                return;
            }
            _retire_if_drained(c);
            return;
        }
        if (!c.have_status) {
            std::string line;
            std::string err;
            if (!_dialogue_line(c, line, err)) {
                if (!err.empty()) _fail(c, err, false);
                return;
            }
            const std::string_view st = strip_eol(line);
            const bool three_digits =
                st.size() >= 3 && std::isdigit(static_cast<unsigned char>(st[0])) &&
                std::isdigit(static_cast<unsigned char>(st[1])) && std::isdigit(static_cast<unsigned char>(st[2]));
            if (!three_digits) {
                _fail(c, "protocol error: " + byte_literal(line), false);
                return;
            }
            if (st.compare(0, 3, "222") != 0) {
                FetchItem item = std::move(c.inflight.front());
                c.inflight.pop_front();
                _segment_failed(c, std::move(item), std::string(st));
                if (!c.inflight.empty()) _set_deadline(c, _s.status_timeout);
                else c.has_deadline = false;
                continue;
            }
            // "222 <number> <message-id>": a reply for another article means the
            // stream is out of step; the connection cannot be trusted any more.
            const std::size_t lt = st.find('<');
            if (lt != std::string_view::npos) {
                const std::size_t gt = st.find('>', lt);
                const std::string_view got =
                    st.substr(lt + 1, gt == std::string_view::npos ? std::string_view::npos : gt - lt - 1);
                if (got != c.inflight.front().message_id) {
                    _fail(c, "reply for another article: " + byte_literal(line), false);
                    return;
                }
            }
            c.have_status = true;
            c.scanned = 0;
            c.stream = make_body_stream(c.inflight.front());
            c.body_sent = 0;
            _set_deadline(c, _s.body_timeout);
        }
        // Body: up to the line ".", handed on in pieces as it arrives.
        const char* base = c.in.data();
        const std::size_t avail = c.in.size();
        std::size_t body_len = std::string::npos;
        std::size_t consumed = 0;
        if (c.body_sent == 0 && avail >= 3 && std::memcmp(base, ".\r\n", 3) == 0) {
            body_len = 0;
            consumed = 3;
        } else if (avail >= 5) {
            const std::size_t from = c.scanned >= 4 ? c.scanned - 4 : 0;
            const std::size_t hit = find_body_end(base + from, avail - from);
            if (hit != std::string::npos) {
                body_len = from + hit;
                consumed = body_len + 5;
            } else {
                c.scanned = avail;
            }
        }
        if (body_len == std::string::npos) {
            if (c.body_sent + avail > _s.max_reply_bytes) {
                _fail(c, "article body too large", false);
                return;
            }
            const std::size_t cut = avail >= kPiece ? piece_cut(base, avail) : 0;
            if (cut > 0) {
                _dispatch(c, FetchItem{}, std::string_view(base, cut), false);
                c.in.consume(cut);
                c.scanned -= std::min(c.scanned, cut);
            }
            return;
        }
        FetchItem item = std::move(c.inflight.front());
        c.inflight.pop_front();
        c.have_status = false;
        c.scanned = 0;
        _dispatch(c, std::move(item), std::string_view(base, body_len), true);
        c.body_sent = 0;
        c.in.consume(consumed);
        if (c.inflight.empty()) c.has_deadline = false;
        else _set_deadline(c, _s.status_timeout);
        if (_outcome.write_error) return;
    }
}

// A piece of the body stays where it lies in the receive block, held for the
// worker until its result is back. The last piece carries the item and ends the
// stream.
void Pass::_dispatch(Conn& c, FetchItem item, std::string_view body, bool last) {
    Block* block = c.in.block();
    ++block->refs;
    ++_pending;
    c.body_sent += body.size();
    std::shared_ptr<BodyStream> stream = last ? std::move(c.stream) : c.stream;
    _decoders->push(DecodeJob{std::move(item), block, body, c.id, std::move(stream), last});
}

void Pass::_collect() {
    _decoders->take_done(_done);
    for (auto& d : _done) _on_done(d);
    _done.clear();
}

// Blocks came free: as many waiting connections as there are blocks read again,
// the next ones in turn (waking all of them would only starve most again at once).
// The loop calls this on every turn while blocks are free and connections wait.
void Pass::_unstarve() {
    const auto now = Clock::now();
    const std::size_t n = _conns.size();
    std::size_t wake = std::max<std::size_t>(1, _pool.available());
    for (std::size_t k = 0; k < n && wake > 0; ++k) {
        Conn& c = _conns[(_unstarve_next + k) % n];
        if (!c.starved) continue;
        --wake;
        _unstarve_next = (_unstarve_next + k + 1) % n;
        c.starved = false;
        --_starved;
        // The time spent waiting for a block does not count against the server.
        if (c.has_deadline) c.deadline += now - c.starved_at;
        c.more_buffered = true;  // try to read at once
        _update_events(c);
    }
}

// A worker's result: the segment counts as arrived only once it is written.
void Pass::_on_done(DecodeDone& d) {
    --_pending;
    if (_pool.release(d.block) && _starved > 0) _unstarve();
    if (!d.last) return;  // a piece of a body still arriving
    Conn& c = _conns[static_cast<std::size_t>(d.conn)];
    const std::string& fname = _writer.name(d.item.file);
    switch (d.kind) {
        case DecodeDone::Kind::CrcFailed:
            _state.crc_fail = _state.crc_fail.value_or(0) + 1;
            log()->warn("CRC32 mismatch: {} seg {}", fname, d.item.number);
            _segment_failed(c, std::move(d.item), d.reason);
            return;
        case DecodeDone::Kind::Failed:
            _segment_failed(c, std::move(d.item), d.reason);
            return;
        case DecodeDone::Kind::WriteFailed:
            _fatal_write(d.reason);
            ++_state.errors;
            return;
        case DecodeDone::Kind::Stored:
            break;
    }
    c.failures = 0;
    const double now = monotonic_seconds();
    note_stored(_state, now, static_cast<std::int64_t>(d.bytes));
    if (!_progress) return;
    const auto speed = due_speed(_state, now);
    if (!speed) return;
    const double pct = _total > 0 ? static_cast<double>(_state.done) / static_cast<double>(_total) * 100.0 : 100.0;
    try {
        _progress(pct, *speed, fname);
        _state.last_cb = now;
    } catch (const std::exception& e) {
        log()->warn("Seg {}: {}", d.item.number, e.what());
    } catch (...) {
        log()->warn("Seg {}: unknown error", d.item.number);
    }
}

void Pass::_segment_failed(Conn& c, FetchItem item, const std::string& reason) {
    ++item.attempts;
    item.tried_on |= conn_bit(c.id);
    if (item.attempts < _s.max_attempts) {
        log()->debug("Seg {}: {} (try {} of {})", item.number, reason, item.attempts, _s.max_attempts);
        _retry.push_back(std::move(item));
        return;
    }
    ++_state.errors;
    log()->warn("Seg {}: {}", item.number, reason);
}

bool Pass::_take(Conn& c, FetchItem& out) {
    for (auto it = _retry.begin(); it != _retry.end(); ++it) {
        bool allowed = !(it->tried_on & conn_bit(c.id));
        if (!allowed) {
            // Only when no other live connection could still try it.
            allowed = std::none_of(_conns.begin(), _conns.end(), [&](const Conn& d) {
                return d.id != c.id && d.phase != Phase::Dead && !d.retiring && !(it->tried_on & conn_bit(d.id));
            });
        }
        if (allowed) {
            out = std::move(*it);
            _retry.erase(it);
            return true;
        }
    }
    if (_queue.empty()) return false;
    out = std::move(_queue.front());
    _queue.pop_front();
    return true;
}

// The open work (queued, to be retried and in flight) divided over the connections
// that are up or coming up, rounded up.
void Pass::_update_share() {
    std::size_t open = _queue.size() + _retry.size();
    std::size_t live = 0;
    for (const auto& c : _conns) {
        open += c.inflight.size();
        if (c.phase != Phase::Dead && !c.retiring) ++live;
    }
    _share = live > 0 ? (open + live - 1) / live : open;
}

void Pass::_top_up(Conn& c) {
    if (c.phase != Phase::Ready || c.fd < 0 || c.retiring || c.out_off < c.out.size()) return;
    const std::size_t depth = static_cast<std::size_t>(std::max(1, _s.pipeline_depth));
    // A connection holds no more than its fair share of the work still open, so a
    // small download keeps every connection busy instead of filling the pipelines of
    // the first ones that are ready.
    const std::size_t cap = std::min(depth, std::max<std::size_t>(1, _share));
    if (c.inflight.size() >= cap) return;
    // Refill once half of the pipeline has drained, so requests go out in batches.
    if (!c.inflight.empty() && c.inflight.size() > depth / 2) return;
    std::string cmds;
    const bool was_empty = c.inflight.empty();
    while (c.inflight.size() < cap) {
        FetchItem item;
        if (!_take(c, item)) break;
        if (!is_valid_message_id(item.message_id)) {
            ++_state.errors;
            log()->warn("Seg {}: invalid message-id refused", item.number);
            continue;
        }
        cmds += "BODY <";
        cmds += item.message_id;
        cmds += ">\r\n";
        c.inflight.push_back(std::move(item));
    }
    if (cmds.empty()) return;
    if (was_empty) _set_deadline(c, _s.status_timeout);
    _send(c, cmds);
}

// Closes connections beyond the limit the connection budget leaves the pass:
// those not connected or still logging in and the idle ones at once, busy ones
// once their requests are answered.
void Pass::_apply_limit() {
    if (!_ctl.connection_limit) return;
    const int limit = std::max(1, _ctl.connection_limit->load());
    std::vector<Conn*> live;
    for (auto& c : _conns) {
        if (c.phase != Phase::Dead && !c.retiring) live.push_back(&c);
    }
    if (static_cast<int>(live.size()) <= limit) return;
    auto cost = [](const Conn* c) {
        if (c->phase != Phase::Ready) return 0;
        return c->inflight.empty() ? 1 : 2;
    };
    std::stable_sort(live.begin(), live.end(), [&](const Conn* a, const Conn* b) { return cost(a) < cost(b); });
    for (std::size_t i = 0; i + static_cast<std::size_t>(limit) < live.size(); ++i) {
        live[i]->retiring = true;
        _retire_if_drained(*live[i]);
    }
    log()->info("Download: connection budget lowered, closing down to {} connection(s)", limit);
}

void Pass::_retire_if_drained(Conn& c) {
    if (!c.retiring || !c.inflight.empty() || c.have_status) return;
    _close(c);
    c.phase = Phase::Dead;
}

// Logs once per pause when every request sent before it has been answered, so
// whoever paused can tell that nothing more is coming.
void Pass::_note_hold(bool permitted) {
    if (permitted) {
        _holding = false;
        return;
    }
    if (_holding || _pending > 0) return;
    for (const auto& c : _conns) {
        if (c.phase == Phase::Dead || c.phase == Phase::Idle) continue;
        if (c.phase != Phase::Ready || !c.inflight.empty()) return;
    }
    _holding = true;
    log()->info("Download paused: every request sent has been answered");
}

FetchOutcome Pass::run() {
    if (_s.use_ssl) {
        // An unreadable bundle is an error of the pass; no connection is started.
        _ctx = _s.extra_ca_file ? tls::make_client_context(*_s.extra_ca_file, true) : tls::get_ssl_context();
    }
    const int n = std::max(0, _s.connections);
    if (n > 0) _resolve();
    _ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (_ep < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    _conns.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) _conns[static_cast<std::size_t>(i)].id = i;

    // Decode, check and write on a few workers; the loop only receives. A fixed
    // number of small blocks bounds the memory, however large the download and
    // however many connections (beyond some 22 connections each further one adds a block).
    // The receiving loop is the serial stage: it keeps a CPU of its own, and one more
    // is left for the kernel's receive path (and TLS records). Two vector workers decode
    // faster than the loop can receive, even on loopback; more workers only take turns
    // with the loop and slow it down (on eight CPUs four workers fetched 10-20 % less
    // than two). Counted from the CPUs this process may run on, not the machine's.
    const int workers = std::clamp(std::min(usable_cpus() - 2, n), 1, 2);
    _pool = BlockPool(kBlockSize, std::max(FETCH_RECEIVE_BUDGET / kBlockSize,
                                           static_cast<std::size_t>(n + 2 * workers + 2)));
    _decoders = std::make_unique<DecodeWorkers>(_writer, _s.crc_check, workers);
    {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = kWakeId;
        if (::epoll_ctl(_ep, EPOLL_CTL_ADD, _decoders->wake_fd(), &ev) != 0) {
            throw std::system_error(errno, std::generic_category(), "epoll_ctl");
        }
    }

    if (_s.speed_limit_mbps > 0) {
        _limiter = receive_limiter(_s.speed_limit_mbps, monotonic_seconds());
        _grant = grant_size(*_limiter);
    }
    _apply_speed_limit();
    for (auto& c : _conns) _start_connect(c);

    auto last_disk_check = Clock::now();
    std::vector<epoll_event> events(static_cast<std::size_t>(n + 1));
    while (true) {
        if (_ctl.cancelled && _ctl.cancelled->load()) {
            _outcome.cancelled = true;
            break;
        }
        if (_outcome.write_error) break;
        const bool permitted = !_ctl.run_permission || _ctl.run_permission->load();
        _apply_limit();
        _apply_speed_limit();
        _note_hold(permitted);
        auto now = Clock::now();
        if (permitted && _work_left()) {
            for (auto& c : _conns) {
                if (c.phase == Phase::Idle && now >= c.retry_at) _start_connect(c);
            }
        }
        if (permitted) {
            _update_share();
            for (auto& c : _conns) _top_up(c);
        }
        std::size_t inflight = 0;
        bool any_alive = false;
        for (auto& c : _conns) {
            inflight += c.inflight.size();
            if (c.phase != Phase::Dead) any_alive = true;
        }
        // Bodies still with the workers may yet fail and need another try.
        if (!_work_left() && inflight == 0 && _pending == 0) break;
        if (!any_alive && _pending == 0) break;
        if (_ctl.disk_check && Clock::now() - last_disk_check >= _ctl.disk_check_interval) {
            last_disk_check = Clock::now();
            if (auto msg = _ctl.disk_check()) {
                _outcome.disk_guard = *msg;
                break;
            }
        }

        // Wait for the network, at most until the next deadline (or, held back by
        // the speed cap, until the next grant) and never longer than 50 ms so
        // pause, cancel and reconnects are seen promptly.
        _end_throttle_if_due();
        now = Clock::now();
        auto wait = std::chrono::milliseconds(50);
        bool buffered = false;
        if (_throttled) {
            const double until = _limiter->seconds_until(_grant, monotonic_seconds());
            wait = std::min(wait, std::chrono::milliseconds(std::max(1L, std::lround(std::ceil(until * 1000.0)))));
        }
        for (auto& c : _conns) {
            if (_throttled) break;
            if (c.more_buffered && c.fd >= 0) buffered = true;
            if (c.has_deadline && !c.starved) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now);
                wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
            }
        }
        if (buffered) wait = std::chrono::milliseconds(0);
        // Results are awaited with a wake-up only when the loop depends on them:
        // a connection waits for a block, or nothing is expected from the network.
        if (_pending > 0 && _decoders->want_wake(_starved > 0 || inflight == 0)) wait = std::chrono::milliseconds(0);
        _decoders->announce();  // pieces handed on this turn are worked on while the loop waits
        const int got =
            ::epoll_wait(_ep, events.data(), static_cast<int>(events.size()), static_cast<int>(wait.count()));
        if (got < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "epoll_wait");
        for (int i = 0; i < got; ++i) {
            const std::uint32_t id = events[static_cast<std::size_t>(i)].data.u32;
            if (id == kWakeId) {
                _decoders->clear_wake();  // results are collected below
                continue;
            }
            _on_event(_conns[id], events[static_cast<std::size_t>(i)].events);
            if (_outcome.write_error) break;
        }
        _collect();
        if (_outcome.write_error) continue;
        if (_starved > 0 && _pool.available() > 0) _unstarve();
        for (auto& c : _conns) {
            if (_throttled) break;
            if (c.more_buffered && c.fd >= 0 && c.phase != Phase::Connecting) _on_event(c, EPOLLIN);
        }
        now = Clock::now();
        for (auto& c : _conns) {
            if (_throttled) break;  // the time-outs pause with the reading
            if (c.fd >= 0 && c.has_deadline && !c.starved && now >= c.deadline) _fail(c, "timed out", false);
        }
    }

    // Bodies not yet started are dropped (the pass was stopped); the results of
    // those that were running still count.
    _decoders->stop();
    _collect();
    _outcome.memory = FetchMemory{kBlockSize, _pool.limit(), _pool.peak(), _decoders->peak_out_bytes(),
                                  _decoders->held_bodies()};
    log()->debug("Fetch memory: {} of {} receive blocks of {} KiB at most, worker buffers up to {} KiB, {} bodies held whole",
                 _outcome.memory.blocks_peak, _outcome.memory.block_limit, kBlockSize / 1024,
                 _outcome.memory.worker_buffer_peak / 1024, _outcome.memory.held_bodies);

    // Whatever is still queued could not be fetched.
    std::size_t left = _queue.size() + _retry.size();
    if (!_outcome.cancelled && !_outcome.disk_guard && !_outcome.write_error) {
        for (auto& c : _conns) left += c.inflight.size();
        if (left > 0) {
            _state.errors += static_cast<std::int64_t>(left);
            log()->warn("{} segment(s) not fetched: no connection left", left);
        }
    }
    for (auto& c : _conns) _close(c);
    return _outcome;
}

}  // namespace

FetchOutcome fetch_segments(std::vector<FetchItem> items, SegmentWriter& writer, const FetchSettings& settings,
                            std::int64_t total_seg, FetchState& state, const FetchControl& control,
                            const FetchProgress& progress, const FetchLog& user_log) {
    FetchOutcome outcome;
    {
        Pass pass(std::move(items), writer, settings, total_seg, state, control, progress, user_log);
        outcome = pass.run();
    }
    if (user_log) {
        user_log(tr_message("dl.run_connections",
                            {{"connected", outcome.connected}, {"n", std::max(0, settings.connections)}}));
    }
    return outcome;
}

}  // namespace corvan
