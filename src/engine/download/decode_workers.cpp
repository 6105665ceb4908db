#include "engine/download/decode_workers.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <system_error>

#include <pthread.h>
#include <sched.h>
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "engine/codec/article_stream.h"
#include "engine/codec/crc32.h"

namespace corvan {

namespace {

bool parse_u64(std::string_view s, std::uint64_t& v) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
}

bool meta_u64(const YencMeta& meta, const char* key, std::uint64_t& v) {
    const auto it = meta.find(key);
    return it != meta.end() && parse_u64(it->second, v);
}

// The file size announced by the article's "=ybegin " line (the merged header map
// would hold the =yend line's size instead).
bool ybegin_size(std::string_view body, std::uint64_t& size) {
    constexpr std::string_view key = "=ybegin ";
    std::size_t pos = 0;
    const std::size_t limit = std::min<std::size_t>(body.size(), 64 * 1024);
    while (pos < limit) {
        if (body.compare(pos, key.size(), key) == 0) {
            std::size_t eol = body.find_first_of("\r\n", pos);
            if (eol == std::string_view::npos) eol = body.size();
            YencMeta m;
            _yh(body.substr(pos, eol - pos), m);
            return meta_u64(m, "size", size);
        }
        const std::size_t nl = body.find('\n', pos);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return false;
}

// The article carries a CRC-32 and it matches the decoded bytes: pcrc32= of the
// part, or crc32= of an article that holds a whole file.
bool crc_matches(const YencArticleInfo& info) {
    std::uint32_t want = 0;
    if (auto it = info.meta.find("pcrc32"); it != info.meta.end()) {
        return parse_crc32_hex(it->second, want) && want == info.crc;
    }
    const auto total = info.meta.find("total");
    const bool whole = !info.meta.contains("part") || (total != info.meta.end() && total->second == "1");
    if (auto it = info.meta.find("crc32"); it != info.meta.end() && whole) {
        return parse_crc32_hex(it->second, want) && want == info.crc;
    }
    return false;
}

// The file size of the "=ybegin " line read as ybegin_size() reads it, from the
// body's pieces as they come: the first line (split at LF) starting in the first
// 64 KiB that begins with "=ybegin ", up to its first CR or LF.
class YbeginScan {
public:
    void feed(std::string_view piece) {
        std::size_t i = 0;
        while (i < piece.size() && _state != State::Done) {
            if (_state == State::Capturing) {
                const std::size_t eol = piece.find_first_of("\r\n", i);
                _line.append(piece.substr(i, eol == std::string_view::npos ? std::string_view::npos : eol - i));
                if (eol == std::string_view::npos) break;
                _settle();
                break;
            }
            if (_skipping) {
                const std::size_t nl = piece.find('\n', i);
                if (nl == std::string_view::npos) break;
                _skipping = false;
                _line.clear();
                _line_begin = _seen + nl + 1;
                i = nl + 1;
                continue;
            }
            if (_line_begin >= kLimit) {
                _state = State::Done;
                break;
            }
            const std::size_t take = std::min(kKey.size() - _line.size(), piece.size() - i);
            _line.append(piece.substr(i, take));
            i += take;
            if (_line.size() < kKey.size()) break;
            if (_line == kKey) {
                _state = State::Capturing;
                continue;
            }
            // Not this line: on to the next LF (which may lie among the bytes taken).
            const std::size_t nl = _line.find('\n');
            if (nl != std::string::npos) {
                _line_begin += nl + 1;
                const std::size_t back = _line.size() - (nl + 1);
                i -= back;  // those bytes start the next line
                _line.clear();
            } else {
                _skipping = true;
            }
        }
        _seen += piece.size();
    }

    // The body ended.
    void finish() {
        if (_state == State::Capturing) _settle();
        _state = State::Done;
    }

    std::optional<std::uint64_t> size() const { return _size; }
    bool done() const { return _state == State::Done; }

private:
    static constexpr std::size_t kLimit = 64 * 1024;
    static constexpr std::string_view kKey = "=ybegin ";
    enum class State { Seeking, Capturing, Done };

    void _settle() {
        YencMeta m;
        _yh(_line, m);
        std::uint64_t v = 0;
        if (meta_u64(m, "size", v)) _size = v;
        _state = State::Done;
        _line.clear();
        _line.shrink_to_fit();
    }

    State _state = State::Seeking;
    bool _skipping = false;
    std::uint64_t _seen = 0;        // bytes of the body before the current piece
    std::uint64_t _line_begin = 0;  // body position of the line being looked at
    std::string _line;
    std::optional<std::uint64_t> _size;
};

}  // namespace

struct BodyStream {
    explicit BodyStream(const FetchItem& item) : file(item.file), seg(item.seg) {}
    const std::uint32_t file;
    const std::uint32_t seg;
    // Pieces waiting, and whether the stream is in the ready queue or with a worker
    // (the workers' lock guards both).
    std::deque<DecodeJob> queue;
    bool scheduled = false;
    // The rest belongs to the worker that holds the stream.
    YencStreamDecoder dec;
    YbeginScan scan;
    bool decided = false;   // the placement was chosen (at the first decoded byte)
    bool whole = false;     // held whole until checked, then stored as one
    std::unique_ptr<SegmentWriter::PartClaim> claim;
    std::uint64_t pos = 0;  // decoded bytes delivered so far
    std::string held;       // whole: every decoded byte; claimed: those beyond the range
    bool write_failed = false;
    std::string write_error;
    std::string error;      // the decoder threw: the part fails
};

std::shared_ptr<BodyStream> make_body_stream(const FetchItem& item) { return std::make_shared<BodyStream>(item); }

// Sleeps in the kernel until post() (at once when a post is already there). A
// plain futex: no spinning and no sched_yield() before it sleeps, which would
// count as thread switches and take CPU from the receiving loop.
void DecodeWorkers::Parker::wait() {
    while (posted.exchange(0, std::memory_order_acquire) == 0) {
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&posted), FUTEX_WAIT_PRIVATE, 0u, nullptr, nullptr, 0);
    }
}

void DecodeWorkers::Parker::post() {
    posted.store(1, std::memory_order_release);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&posted), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// A worker's output buffer: the decoded bytes of a run of pieces of one body
// gather here and go to the file with one write. Left uninitialised so only the
// bytes really decoded into occupy memory; grown only while empty.
struct DecodeWorkers::OutBuffer {
    static constexpr std::size_t kGather = 256u * 1024u;
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t cap = 0;
    std::size_t used = 0;  // decoded bytes not yet delivered
    std::uint8_t* room(std::size_t need) {
        if (used + need > cap) {
            // Only reached with nothing pending (the caller delivers first).
            cap = std::max(need, kGather);
            data.reset(new std::uint8_t[cap]);
        }
        return data.get() + used;
    }
};

PartPlacement place_part(const YencArticleInfo& info, std::string_view body, std::size_t n, bool crc_check) {
    std::uint64_t total = 0;
    std::optional<std::uint64_t> announced;
    if (info.has_begin && ybegin_size(body, total)) announced = total;
    return place_part(info, announced, n, crc_check);
}

PartPlacement place_part(const YencArticleInfo& info, std::optional<std::uint64_t> ybegin_total, std::size_t n,
                         bool crc_check) {
    PartPlacement p;
    if (!info.has_begin || !ybegin_total) {
        p.reason = "no yEnc data";
        return p;
    }
    p.total = *ybegin_total;
    // The bytes are vouched for by their CRC; lengths announced elsewhere may be wrong.
    const bool verified = info.has_end && crc_matches(info);
    if (!info.crc_ok && !verified && crc_check) {
        p.verdict = PartPlacement::Verdict::CrcFailed;
        p.reason = "CRC32 mismatch";
        return p;
    }
    std::uint64_t first = 0;
    if (meta_u64(info.meta, "begin", first)) {
        std::uint64_t last = 0;
        const bool range_fits = meta_u64(info.meta, "end", last) && last >= first && last - first + 1 == n;
        if (first < 1 || (!range_fits && !verified)) {
            p.reason = "part range does not match its data";
            return p;
        }
        p.offset = first - 1;
    } else if (n != p.total) {
        p.reason = "single-part article of the wrong size";
        return p;
    }
    if (p.offset > p.total || n > p.total - p.offset) {
        p.reason = "part lies outside the file";
        return p;
    }
    p.verdict = PartPlacement::Verdict::Place;
    return p;
}

DecodeWorkers::DecodeWorkers(SegmentWriter& writer, bool crc_check, int threads)
    : _writer(writer), _crc_check(crc_check) {
    _wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (_wake < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    try {
        _parkers = std::make_unique<Parker[]>(static_cast<std::size_t>(std::max(threads, 0)));
        _idle.reserve(static_cast<std::size_t>(std::max(threads, 0)));  // a worker going idle never allocates
        _threads.reserve(static_cast<std::size_t>(threads));
        for (int i = 0; i < threads; ++i) {
            _threads.emplace_back("corvan-decode", [this, i](std::stop_token st) { _work(st, i); });
        }
    } catch (...) {
        stop();
        ::close(_wake);
        throw;
    }
}

DecodeWorkers::~DecodeWorkers() {
    stop();
    ::close(_wake);
}

void DecodeWorkers::push(DecodeJob job) {
    std::shared_ptr<BodyStream> stream = std::move(job.stream);
    if (!stream) {
        stream = make_body_stream(job.item);
        job.last = true;
    }
    const bool last = job.last;
    int post = -1;
    {
        std::lock_guard lock(_mutex);
        _unannounced_bytes += job.body.size();
        stream->queue.push_back(std::move(job));
        if (!stream->scheduled) {
            stream->scheduled = true;
            _unannounced = true;
            _ready.push_back(std::move(stream));
        }
        // A stream already queued or with a worker needs no further worker woken: its
        // worker takes the new piece along with the others. Newly queued streams wake
        // a worker once a body ends or enough of their pieces wait; the rest wait for
        // announce() (a worker woken per piece would cost a switch of threads per piece).
        if (_unannounced && (last || _unannounced_bytes >= kWakeBytes)) post = _wake_one();
    }
    if (post >= 0) _parkers[static_cast<std::size_t>(post)].post();
}

void DecodeWorkers::announce() {
    int post = -1;
    {
        std::lock_guard lock(_mutex);
        if (_unannounced) post = _wake_one();
    }
    if (post >= 0) _parkers[static_cast<std::size_t>(post)].post();
}

// Under the lock: the streams queued so far are announced. Returns the idle worker
// to wake for them (the caller posts once it let go of the lock), or -1: with none
// idle, a busy worker takes them when it is done with its own.
int DecodeWorkers::_wake_one() {
    _unannounced = false;
    _unannounced_bytes = 0;
    if (_idle.empty()) return -1;
    const int w = _idle.back();
    _idle.pop_back();
    return w;
}

int DecodeWorkers::idle_workers() {
    std::lock_guard lock(_mutex);
    return static_cast<int>(_idle.size());
}

void DecodeWorkers::take_done(std::vector<DecodeDone>& out) {
    out.clear();
    std::lock_guard lock(_done_mutex);
    out.swap(_done);
}

bool DecodeWorkers::want_wake(bool want) {
    _wake_wanted.store(want);
    if (!want) return false;
    std::lock_guard lock(_done_mutex);
    return !_done.empty();
}

void DecodeWorkers::clear_wake() {
    std::uint64_t v = 0;
    [[maybe_unused]] const auto r = ::read(_wake, &v, sizeof v);
}

void DecodeWorkers::stop() {
    std::vector<int> idle;
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
        idle.swap(_idle);
    }
    for (int w : idle) _parkers[static_cast<std::size_t>(w)].post();
    for (auto& t : _threads) t.request_stop();
    _threads.clear();  // joins
    std::deque<std::shared_ptr<BodyStream>> dropped;
    {
        std::lock_guard lock(_mutex);
        for (auto& s : _ready) s->queue.clear();
        dropped.swap(_ready);
    }
    // Streams nobody else holds end here; their claims give their ranges back.
}

void DecodeWorkers::_work(std::stop_token st, int self) {
    // Decoding is throughput work: a worker woken by the loop must not take the
    // loop's CPU from it at once (that costs two thread switches per wake-up and
    // stalls receiving); it runs when a CPU is free or at the next tick.
    sched_param batch{};
    batch.sched_priority = 0;
    ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &batch);
    OutBuffer out;
    std::vector<DecodeJob> batch_jobs;
    std::vector<DecodeDone> results;
    std::unique_lock lock(_mutex);
    while (true) {
        if (_stopping || st.stop_requested()) return;
        if (_ready.empty()) {
            // Idle until a push or announce() posts for this worker (or stop()). A
            // post made before the wait is kept by the parker, so none is lost.
            _idle.push_back(self);
            lock.unlock();
            _parkers[static_cast<std::size_t>(self)].wait();
            lock.lock();
            continue;
        }
        // Every piece of the stream that waits is taken at once and decoded in order;
        // their bytes go to the file in as few writes as the buffer allows, and their
        // results go back together with one wake-up.
        std::shared_ptr<BodyStream> stream = std::move(_ready.front());
        _ready.pop_front();
        while (!stream->queue.empty()) {
            batch_jobs.push_back(std::move(stream->queue.front()));
            stream->queue.pop_front();
        }
        lock.unlock();
        for (auto& job : batch_jobs) results.push_back(_decode(*stream, job, out));
        _flush(*stream, out);
        batch_jobs.clear();
        if (out.cap > _peak_out.load()) _peak_out.store(out.cap);
        // Results go out under their own lock, so the loop collecting them and the
        // workers taking pieces do not wait for each other.
        bool wake = false;
        {
            std::lock_guard done_lock(_done_mutex);
            // With results already waiting, the loop has been woken (or looks on its own).
            wake = _done.empty() && _wake_wanted.load();
            for (auto& d : results) _done.push_back(std::move(d));
        }
        results.clear();
        if (wake) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto r = ::write(_wake, &one, sizeof one);
        }
        lock.lock();
        // Pieces that came meanwhile wait behind the other streams' pieces; this
        // worker comes back for them, so no other needs waking.
        if (!stream->queue.empty()) {
            _ready.push_back(std::move(stream));
        } else {
            stream->scheduled = false;
        }
    }
}

// Writes the decoded bytes gathered for `s`; a failure fails the part.
void DecodeWorkers::_flush(BodyStream& s, OutBuffer& buf) {
    if (buf.used == 0) return;
    const std::size_t n = buf.used;
    buf.used = 0;
    try {
        _deliver(s, buf.data.get(), n);
    } catch (const std::exception& e) {
        s.error = e.what();
        s.claim.reset();
    } catch (...) {
        s.error = "decoder error";
        s.claim.reset();
    }
}

// The placement of a part is chosen when its first decoded byte is there: the
// header lines come first, so the file size, offset and range are known by then.
// The range is reserved in the file when it is free; otherwise the part is held
// whole and stored as one once checked.
void DecodeWorkers::_decide(BodyStream& s) {
    s.decided = true;
    _held_bodies.fetch_add(1);  // taken back below once the range is claimed
    s.whole = true;
    const YencArticleInfo& info = s.dec.info();
    const auto total = s.scan.size();
    if (!info.has_begin || !s.scan.done() || !total) return;
    std::uint64_t offset = 0;
    std::uint64_t len = *total;
    std::uint64_t first = 0;
    if (meta_u64(info.meta, "begin", first)) {
        std::uint64_t last = 0;
        if (first < 1 || !meta_u64(info.meta, "end", last) || last < first) return;
        offset = first - 1;
        len = last - first + 1;
    }
    if (offset >= *total) return;
    len = std::min(len, *total - offset);
    s.claim = _writer.claim(s.file, s.seg, offset, len, *total);
    if (!s.claim) return;
    s.whole = false;
    _held_bodies.fetch_sub(1);
}

void DecodeWorkers::_deliver(BodyStream& s, const std::uint8_t* out, std::size_t n) {
    if (n == 0) return;
    if (s.whole) {
        s.held.append(reinterpret_cast<const char*>(out), n);
        s.pos += n;
        return;
    }
    const std::uint64_t len = s.claim->length();
    const std::size_t in_range = s.pos < len ? static_cast<std::size_t>(std::min<std::uint64_t>(n, len - s.pos)) : 0;
    if (in_range > 0 && !s.write_failed &&
        _writer.write_claimed(*s.claim, s.pos, out, in_range, &s.write_error) == SegmentWriter::StoreResult::WriteFailed) {
        s.write_failed = true;
    }
    // Bytes beyond the announced range count only if the CRC vouches for them; they
    // wait (at most up to the file's end: a part reaching further is refused).
    if (n > in_range) {
        const std::uint64_t room = s.claim->total() - s.claim->offset() - len;
        const std::uint64_t keep = std::min<std::uint64_t>(n - in_range, room > s.held.size() ? room - s.held.size() : 0);
        s.held.append(reinterpret_cast<const char*>(out) + in_range, static_cast<std::size_t>(keep));
    }
    s.pos += n;
}

void DecodeWorkers::_verdict(BodyStream& s, DecodeDone& d) {
    const YencArticleInfo& info = s.dec.info();
    const auto n = static_cast<std::size_t>(s.dec.decoded());
    const PartPlacement place = place_part(info, s.scan.size(), n, _crc_check);
    d.reason = place.reason;
    if (!s.error.empty()) {
        d.kind = DecodeDone::Kind::Failed;
        d.reason = s.error;
        return;
    }
    if (place.verdict != PartPlacement::Verdict::Place) {
        s.claim.reset();  // what it wrote becomes a hole again before the verdict is known
        d.kind = place.verdict == PartPlacement::Verdict::CrcFailed ? DecodeDone::Kind::CrcFailed
                                                                      : DecodeDone::Kind::Failed;
        return;
    }
    SegmentWriter::StoreResult r = SegmentWriter::StoreResult::Rejected;
    if (s.whole || !s.claim) {
        r = _writer.store(s.file, s.seg, place.offset, s.held.data(), n, place.total, &d.reason);
    } else if (s.write_failed) {
        s.claim.reset();
        d.kind = DecodeDone::Kind::WriteFailed;
        d.reason = s.write_error;
        return;
    } else if (place.offset != s.claim->offset() || place.total != s.claim->total()) {
        // A later header line moved the part after its data was written elsewhere.
        s.claim.reset();
        d.kind = DecodeDone::Kind::Failed;
        d.reason = "part range does not match its data";
        return;
    } else {
        const std::uint64_t len = s.claim->length();
        r = SegmentWriter::StoreResult::Stored;
        if (n > len) {
            r = _writer.store(s.file, s.seg, place.offset + len, s.held.data(), n - static_cast<std::size_t>(len),
                              place.total, &d.reason);
        }
        if (r == SegmentWriter::StoreResult::Stored) r = _writer.commit(*s.claim, n, &d.reason);
        s.claim.reset();
    }
    switch (r) {
        case SegmentWriter::StoreResult::Stored:
            d.kind = DecodeDone::Kind::Stored;
            d.bytes = n;
            break;
        case SegmentWriter::StoreResult::Rejected:
            d.kind = DecodeDone::Kind::Failed;
            break;
        case SegmentWriter::StoreResult::WriteFailed:
            d.kind = DecodeDone::Kind::WriteFailed;
            break;
    }
}

// Decodes one piece into the worker's buffer behind the bytes already gathered
// (delivering those first when the room runs out). The placement is chosen as soon
// as the body's first decoded byte is there, before later pieces are looked at.
void DecodeWorkers::_feed(BodyStream& s, std::string_view piece, bool end, OutBuffer& buf) {
    const std::size_t bound = s.dec.out_bound(end ? 0 : piece.size());
    if (buf.used > 0 && buf.used + bound > buf.cap) _flush(s, buf);
    if (!s.error.empty()) return;
    std::uint8_t* out = buf.room(bound);
    std::size_t n = 0;
    if (end) {
        n = s.dec.finish(out);
        s.scan.finish();
    } else {
        n = s.dec.feed(piece, out);
        s.scan.feed(piece);
    }
    buf.used += n;
    if (n > 0 && !s.decided) _decide(s);
}

DecodeDone DecodeWorkers::_decode(BodyStream& s, DecodeJob& job, OutBuffer& buf) {
    DecodeDone d;
    d.block = job.block;
    d.conn = job.conn;
    d.last = job.last;
    if (job.last) d.item = std::move(job.item);
    d.kind = DecodeDone::Kind::Failed;
    try {
        if (s.error.empty()) _feed(s, job.body, false, buf);
        if (!job.last) return d;
        if (s.error.empty()) _feed(s, {}, true, buf);
        _flush(s, buf);
        _verdict(s, d);
        s.held.clear();
        s.held.shrink_to_fit();
    } catch (const std::exception& e) {
        buf.used = 0;
        s.error = e.what();
        s.claim.reset();
        d.kind = DecodeDone::Kind::Failed;
        d.reason = e.what();
    } catch (...) {
        buf.used = 0;
        s.error = "decoder error";
        s.claim.reset();
        d.kind = DecodeDone::Kind::Failed;
        d.reason = "decoder error";
    }
    return d;
}

}  // namespace corvan
