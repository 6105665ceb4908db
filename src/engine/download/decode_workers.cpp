#include "engine/download/decode_workers.h"

#include <cerrno>
#include <charconv>
#include <memory>
#include <system_error>

#include <sys/eventfd.h>
#include <unistd.h>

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

}  // namespace

// A worker's output buffer, grown to the longest body seen; left uninitialised so
// only the bytes really decoded into occupy memory.
struct DecodeWorkers::OutBuffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t cap = 0;
    std::uint8_t* get(std::size_t need) {
        if (cap < need) {
            cap = std::max(need, cap * 2);
            data.reset(new std::uint8_t[cap]);
        }
        return data.get();
    }
};

PartPlacement place_part(const YencArticleInfo& info, std::string_view body, std::size_t n, bool crc_check) {
    PartPlacement p;
    if (!info.has_begin || !ybegin_size(body, p.total)) {
        p.reason = "no yEnc data";
        return p;
    }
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
        _threads.reserve(static_cast<std::size_t>(threads));
        for (int i = 0; i < threads; ++i) {
            _threads.emplace_back("corvan-decode", [this](std::stop_token st) { _work(st); });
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
    {
        std::lock_guard lock(_mutex);
        _jobs.push_back(std::move(job));
    }
    _cv.notify_one();
}

void DecodeWorkers::take_done(std::vector<DecodeDone>& out) {
    out.clear();
    std::lock_guard lock(_mutex);
    out.swap(_done);
}

bool DecodeWorkers::want_wake(bool want) {
    _wake_wanted.store(want);
    if (!want) return false;
    std::lock_guard lock(_mutex);
    return !_done.empty();
}

void DecodeWorkers::clear_wake() {
    std::uint64_t v = 0;
    [[maybe_unused]] const auto r = ::read(_wake, &v, sizeof v);
}

void DecodeWorkers::stop() {
    for (auto& t : _threads) t.request_stop();
    _cv.notify_all();
    _threads.clear();  // joins
    std::lock_guard lock(_mutex);
    _jobs.clear();
}

void DecodeWorkers::_work(std::stop_token st) {
    OutBuffer out;
    std::unique_lock lock(_mutex);
    while (true) {
        _cv.wait(lock, st, [this] { return !_jobs.empty(); });
        if (st.stop_requested()) return;
        DecodeJob job = std::move(_jobs.front());
        _jobs.pop_front();
        lock.unlock();
        DecodeDone done = _decode(job, out);
        lock.lock();
        _done.push_back(std::move(done));
        if (_wake_wanted.load()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto r = ::write(_wake, &one, sizeof one);
        }
    }
}

DecodeDone DecodeWorkers::_decode(DecodeJob& job, OutBuffer& buf) {
    DecodeDone d;
    d.item = std::move(job.item);
    d.block = job.block;
    d.conn = job.conn;
    d.kind = DecodeDone::Kind::Failed;
    try {
        const std::string_view body = job.body;
        std::uint8_t* out = buf.get(body.size() + 64);
        YencArticleInfo info;
        const std::size_t n = decode_article_into(body, out, info);
        const PartPlacement place = place_part(info, body, n, _crc_check);
        d.reason = place.reason;
        if (place.verdict == PartPlacement::Verdict::CrcFailed) {
            d.kind = DecodeDone::Kind::CrcFailed;
            return d;
        }
        if (place.verdict == PartPlacement::Verdict::Refused) return d;
        switch (_writer.store(d.item.file, d.item.seg, place.offset, out, n, place.total, &d.reason)) {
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
    } catch (const std::exception& e) {
        d.kind = DecodeDone::Kind::Failed;
        d.reason = e.what();
    } catch (...) {
        d.kind = DecodeDone::Kind::Failed;
        d.reason = "decoder error";
    }
    return d;
}

}  // namespace corvan
