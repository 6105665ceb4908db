#include "engine/codec/article_stream.h"

#include <cstring>


#include "engine/codec/crc32.h"

namespace corvan {

namespace {

constexpr std::uint8_t CR = '\r';
constexpr std::uint8_t LF = '\n';

bool is_break(std::uint8_t b) { return b == CR || b == LF; }

// Position of the next CR LF pair at or after p, or end.
const std::uint8_t* find_crlf(const std::uint8_t* p, const std::uint8_t* end) {
    while (p < end) {
        const void* hit = std::memchr(p, CR, static_cast<std::size_t>(end - p));
        if (!hit) return end;
        p = static_cast<const std::uint8_t*>(hit);
        if (p + 1 < end && p[1] == LF) return p;
        ++p;
    }
    return end;
}

// Length of the longest prefix of [p, p + n) that ends at a safe cut (after a CR LF
// that a byte other than CR or LF follows inside the range), or 0.
std::size_t last_cut(const std::uint8_t* p, std::size_t n) {
    std::size_t k = n >= 1 ? n - 1 : 0;  // an LF at index < n - 1 has a byte after it
    while (k > 0) {
        const void* hit = ::memrchr(p, LF, k);
        if (!hit) return 0;
        const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - p);
        if (at >= 1 && p[at - 1] == CR && !is_break(p[at + 1])) return at + 1;
        k = at;
    }
    return 0;
}

// The first safe cut in `piece` when `before` (at least its last two bytes) precedes
// it, as an index into the piece; npos when there is none.
std::size_t first_cut(const std::string& before, const std::uint8_t* p, std::size_t n) {
    const std::size_t b = before.size();
    auto prev = [&](std::size_t back) -> int {  // byte `back` positions before piece[0]
        return back <= b ? static_cast<unsigned char>(before[b - back]) : -1;
    };
    if (n == 0) return std::string::npos;
    if (prev(2) == CR && prev(1) == LF && !is_break(p[0])) return 0;
    if (n >= 2 && prev(1) == CR && p[0] == LF && !is_break(p[1])) return 1;
    std::size_t from = 1;
    while (from + 1 < n) {
        const void* hit = std::memchr(p + from, LF, n - 1 - from);
        if (!hit) break;
        const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - p);
        if (p[at - 1] == CR && !is_break(p[at + 1])) return at + 1;
        from = at + 1;
    }
    return std::string::npos;
}

bool starts_with(const std::uint8_t* s, const std::uint8_t* e, std::string_view key) {
    return static_cast<std::size_t>(e - s) >= key.size() && std::memcmp(s, key.data(), key.size()) == 0;
}

}  // namespace

std::size_t YencStreamDecoder::feed(std::string_view piece, std::uint8_t* out) {
    if (_ended) return 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(piece.data());
    std::size_t n = piece.size();
    std::size_t produced = 0;
    if (!_carry.empty()) {
        const std::size_t j = first_cut(_carry, p, n);
        if (j == std::string::npos) {
            _carry.append(piece);
            return 0;
        }
        _carry.append(piece.substr(0, j));
        const auto* c = reinterpret_cast<const std::uint8_t*>(_carry.data());
        produced = _piece(c, c + _carry.size(), out);
        _carry.clear();
        p += j;
        n -= j;
        if (_ended) return produced;
    }
    const std::size_t k = last_cut(p, n);
    if (k > 0) produced += _piece(p, p + k, out + produced);
    if (!_ended) _carry.assign(reinterpret_cast<const char*>(p + k), n - k);
    return produced;
}

std::size_t YencStreamDecoder::finish(std::uint8_t* out) {
    std::size_t produced = 0;
    if (!_ended && !_carry.empty()) {
        const auto* c = reinterpret_cast<const std::uint8_t*>(_carry.data());
        produced = _piece(c, c + _carry.size(), out);
    }
    _carry.clear();
    _carry.shrink_to_fit();
    yenc_settle_info(_info, _decoded);
    return produced;
}

// One piece that starts at a line start: header lines whole, data lines through the
// kernel up to the next line that starts with "=y" (the only lines that may be
// header lines once "=ybegin " was seen).
std::size_t YencStreamDecoder::_piece(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t* out) {
    std::uint8_t* o = out;
    while (p < end && !_ended) {
        if (!_active || (p[0] == '=' && p + 1 < end && p[1] == 'y')) {
            const std::uint8_t* q = find_crlf(p, end);
            const std::uint8_t* s = p;
            if (q - s >= 2 && s[0] == '.' && s[1] == '.') ++s;
            const std::uint8_t* e = q;
            while (e > s && is_break(e[-1])) --e;
            const std::string_view line(reinterpret_cast<const char*>(s), static_cast<std::size_t>(e - s));
            const bool data_before = _decoded > 0 || o > out;
            if (starts_with(s, e, "=ybegin ")) {
                _yh(line, _info.meta);
                _active = true;
                _info.has_begin = true;
                _header_after_data = _header_after_data || data_before;
            } else if (starts_with(s, e, "=ypart ")) {
                _yh(line, _info.meta);
                _header_after_data = _header_after_data || data_before;
            } else if (starts_with(s, e, "=yend ")) {
                _yh(line, _info.meta);
                _yh(line, _info.yend);
                _info.has_end = true;
                _ended = true;
                break;
            } else if (_active) {
                bool esc = _state.escape;
                for (const std::uint8_t* x = s; x < e; ++x) {
                    if (*x == '=') {
                        esc = true;
                    } else {
                        *o++ = static_cast<std::uint8_t>(*x - (esc ? 106 : 42));
                        esc = false;
                    }
                }
                _state.escape = esc;
            }
            p = q == end ? end : q + 2;
            continue;
        }
        // Data up to the next line that starts with "=y" (the kernel stops at such a
        // line start on its own, as it does for the whole-body decoder).
        std::size_t used = 0;
        o += yenc_decode_data(p, static_cast<std::size_t>(end - p), o, _state, used);
        p += used;
    }
    const auto n = static_cast<std::size_t>(o - out);
    _info.crc = crc32(out, n, _info.crc);
    _decoded += n;
    return n;
}

}  // namespace corvan
