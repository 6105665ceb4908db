#include "engine/codec/yenc.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/system/app_paths.h"
#include "core/system/logging.h"
#include "engine/codec/crc32.h"
#include "engine/codec/yenc_internal.h"

namespace corvan {

namespace {

// True when the article carries a whole file: no part= at all, or total=1.
bool whole_file(const YencMeta& meta) {
    if (!meta.contains("part")) return true;
    auto it = meta.find("total");
    return it != meta.end() && it->second == "1";
}

}  // namespace

void yenc_settle_info(YencArticleInfo& info, std::uint64_t decoded) {
    if (auto it = info.meta.find("name"); it != info.meta.end()) info.filename = it->second;
    bool ok = info.has_begin && info.has_end;
    if (ok) {
        if (auto it = info.yend.find("size"); it != info.yend.end()) {
            std::uint64_t size = 0;
            const char* first = it->second.data();
            const char* last = first + it->second.size();
            const auto [ptr, err] = std::from_chars(first, last, size);
            ok = err == std::errc() && ptr == last && size == decoded;
        }
    }
    if (ok) {
        std::uint32_t want = 0;
        if (auto it = info.meta.find("pcrc32"); it != info.meta.end()) {
            ok = parse_crc32_hex(it->second, want) && want == info.crc;
        } else if (auto c = info.meta.find("crc32"); c != info.meta.end() && whole_file(info.meta)) {
            ok = parse_crc32_hex(c->second, want) && want == info.crc;
        }
    }
    info.crc_ok = ok;
}

namespace {

using yenc_internal::DataKernel;

constexpr std::uint8_t CR = '\r';
constexpr std::uint8_t LF = '\n';

constexpr bool is_escaped_value(std::uint8_t v) { return v == 0 || v == 10 || v == 13 || v == 46 || v == 61; }

const bool HAVE_SSSE3 = [] {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("popcnt");
#else
    return false;
#endif
}();

const bool HAVE_AVX2 = [] {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
#else
    return false;
#endif
}();

const bool HAVE_AVX512BW = [] {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return HAVE_AVX2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl");
#else
    return false;
#endif
}();

const bool HAVE_AVX512 = [] {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return HAVE_AVX512BW && __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("vpclmulqdq") &&
           __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#else
    return false;
#endif
}();

// The kernels chosen for this processor: AVX-512 with VBMI2 and VPCLMULQDQ (every
// processor with VBMI2 has both), else AVX-512 BW, else AVX2, else SSSE3 (with SSE4.1
// and POPCNT), else scalar.
struct Kernels {
    const char* name;
    DataKernel data;
    std::size_t (*encode)(const std::uint8_t*, std::size_t, std::uint8_t*);
};

const Kernels& kernels() {
    static const Kernels k = [] {
        if (HAVE_AVX512) return Kernels{"avx512", &yenc_internal::data_kernel_avx512, &yenc_detail::encode_avx512};
        if (HAVE_AVX512BW)
            return Kernels{"avx512bw", &yenc_internal::data_kernel_avx512bw, &yenc_detail::encode_avx512bw};
        if (HAVE_AVX2) return Kernels{"avx2", &yenc_internal::data_kernel_avx2, &yenc_detail::encode_avx2};
        if (HAVE_SSSE3) return Kernels{"ssse3", &yenc_internal::data_kernel_ssse3, &yenc_detail::encode_ssse3};
        return Kernels{"scalar", &yenc_internal::data_kernel_scalar, &yenc_detail::encode_scalar};
    }();
    return k;
}

// ----------------------------------------------------------------- _yh

// Character classes of the header parser for the 256 Latin-1 characters: word
// characters are letters (including the Latin-1 letters and ª µ º), digits
// (including ² ³ ¹ ¼ ½ ¾) and "_"; white space is TAB..CR, the separators 0x1C-0x1F,
// SPACE, NEL and NBSP.
struct HeaderClasses {
    std::array<bool, 256> word{};
    std::array<bool, 256> space{};
};

constexpr HeaderClasses make_header_classes() {
    HeaderClasses c{};
    for (int i = '0'; i <= '9'; ++i) c.word[static_cast<std::size_t>(i)] = true;
    for (int i = 'A'; i <= 'Z'; ++i) c.word[static_cast<std::size_t>(i)] = true;
    for (int i = 'a'; i <= 'z'; ++i) c.word[static_cast<std::size_t>(i)] = true;
    c.word['_'] = true;
    for (int i : {0xAA, 0xB2, 0xB3, 0xB5, 0xB9, 0xBA, 0xBC, 0xBD, 0xBE}) c.word[static_cast<std::size_t>(i)] = true;
    for (int i = 0xC0; i <= 0xFF; ++i)
        if (i != 0xD7 && i != 0xF7) c.word[static_cast<std::size_t>(i)] = true;
    for (int i = 0x09; i <= 0x0D; ++i) c.space[static_cast<std::size_t>(i)] = true;
    for (int i = 0x1C; i <= 0x20; ++i) c.space[static_cast<std::size_t>(i)] = true;
    c.space[0x85] = true;
    c.space[0xA0] = true;
    return c;
}

constexpr HeaderClasses HEADER_CLASSES = make_header_classes();

std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out.push_back(ch);
        } else {
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

// ----------------------------------------------------------------- decoding

// Start of the last CR LF pair in [r, e), or nullptr.
const std::uint8_t* last_crlf(const std::uint8_t* r, const std::uint8_t* e) {
    for (std::size_t k = static_cast<std::size_t>(e - r); k >= 2; --k) {
        if (r[k - 2] == CR && r[k - 1] == LF) return r + (k - 2);
    }
    return nullptr;
}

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

inline void put_data_byte(std::uint8_t b, std::uint8_t*& out, bool& esc) {
    if (b == '=') {
        esc = true;
    } else {
        *out++ = static_cast<std::uint8_t>(b - (esc ? 106 : 42));
        esc = false;
    }
}

// Settles the run of CR/LF bytes at p, where a kernel stopped: bytes up to and
// including the last CR LF of the run end the line (trailing CR/LF bytes of a line
// are dropped), bytes after it are data of the same or, after a CR LF, the next
// line. Returns the end of the run; a run that reaches `end` is the last line's
// trailing bytes and is dropped whole.
const std::uint8_t* settle_breaks(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t*& out, bool& esc,
                                  bool& line_start) {
    const std::uint8_t* e = p;
    while (e < end && (*e == CR || *e == LF)) ++e;
    if (e == end) return end;
    const std::uint8_t* last = last_crlf(p, e);
    const std::uint8_t* from = last ? last + 2 : p;
    for (const std::uint8_t* x = from; x < e; ++x) put_data_byte(*x, out, esc);
    line_start = last != nullptr && from == e;
    return e;
}


// Input bytes a vector kernel that leaves the CRC to the caller decodes before the
// output gets its CRC step: input and output of one step (32 KB) are still in the
// core's caches.
constexpr std::ptrdiff_t CRC_STEP = 16384;

// The article decoder over the whole body in one pass. Pieces between CR LF pairs are
// the body's lines. At a line start the dot-unstuffing and the header test are made;
// data inside a line goes through `kernel`, and the CR/LF runs it stops at go to
// settle_breaks(). The CRC of the output follows the kernel step by step.
std::size_t decode_body(std::string_view body, std::uint8_t* out0, YencArticleInfo& info, DataKernel kernel) {
    info = YencArticleInfo{};
    const auto* p = reinterpret_cast<const std::uint8_t*>(body.data());
    const auto* end = p + body.size();
    std::uint8_t* out = out0;
    yenc_internal::CrcCursor crc{out0, 0};
    bool active = false;
    bool esc = false;
    bool line_start = true;

    while (p < end) {
        if (line_start) {
            if (!active || (p[0] == '=' && p + 1 < end && p[1] == 'y')) {
                // A line that may be a header line: take it whole.
                const std::uint8_t* q = find_crlf(p, end);
                const std::uint8_t* s = p;
                if (q - s >= 2 && s[0] == '.' && s[1] == '.') ++s;
                const std::uint8_t* e = q;
                while (e > s && (e[-1] == CR || e[-1] == LF)) --e;
                const std::string_view line(reinterpret_cast<const char*>(s), static_cast<std::size_t>(e - s));
                if (line.starts_with("=ybegin ")) {
                    _yh(line, info.meta);
                    active = true;
                    info.has_begin = true;
                } else if (line.starts_with("=ypart ")) {
                    _yh(line, info.meta);
                } else if (line.starts_with("=yend ")) {
                    _yh(line, info.meta);
                    _yh(line, info.yend);
                    info.has_end = true;
                    break;
                } else if (active) {
                    for (const std::uint8_t* x = s; x < e; ++x) put_data_byte(*x, out, esc);
                }
                p = q == end ? end : q + 2;
                continue;
            }
            if (p[0] == '.' && p + 1 < end && p[1] == '.') ++p;
            line_start = false;
        }

        p = kernel(p, end, end - p > CRC_STEP ? p + CRC_STEP : end, out, esc, &crc);
        if (out - crc.at >= CRC_STEP / 2) {
            crc.crc = crc32(crc.at, static_cast<std::size_t>(out - crc.at), crc.crc);
            crc.at = out;
        }
        if (p >= end) break;
        if (*p != CR && *p != LF) continue;  // the kernel's step limit

        p = settle_breaks(p, end, out, esc, line_start);
    }

    const auto n = static_cast<std::size_t>(out - out0);
    info.crc = crc32(crc.at, static_cast<std::size_t>(out - crc.at), crc.crc);
    yenc_settle_info(info, n);
    return n;
}

// Data lines alone (the raw kernel API): the line-start and CR/LF rules of
// decode_body() without header lines and without CRC.
// With `used`, a line that starts with "=y" (a possible header line) ends the work
// before it, and `used` tells the input bytes taken.
std::size_t decode_lines(const std::uint8_t* in, std::size_t n, std::uint8_t* out, YencDecodeState& state,
                         DataKernel kernel, std::size_t* used = nullptr) {
    const std::uint8_t* p = in;
    const std::uint8_t* end = in + n;
    std::uint8_t* o = out;
    bool esc = state.escape;
    bool line_start = true;
    while (p < end) {
        if (line_start) {
            if (used && p[0] == '=' && p + 1 < end && p[1] == 'y') break;
            if (p[0] == '.' && p + 1 < end && p[1] == '.') ++p;
            line_start = false;
        }
        p = kernel(p, end, end, o, esc, nullptr);
        if (p >= end) break;
        p = settle_breaks(p, end, o, esc, line_start);
    }
    state.escape = esc;
    if (used) *used = static_cast<std::size_t>(std::min(p, end) - in);
    return static_cast<std::size_t>(o - out);
}

// ----------------------------------------------------------------- encoding

std::size_t encode_scalar_impl(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    return yenc_internal::encode_finish(in, n, out, 0, out);
}

// ----------------------------------------------------------------- native library

std::once_flag g_lib_once;
std::unique_ptr<YencNativeLibrary> g_lib;  // written once under g_lib_once, read-only afterwards

// Self-check input: every byte value, runs of bytes that need escapes (also across
// line ends) and pseudo-random bytes.
std::vector<std::uint8_t> self_check_input() {
    std::vector<std::uint8_t> v;
    for (int i = 0; i < 256; ++i) v.push_back(static_cast<std::uint8_t>(i));
    for (int i = 0; i < 300; ++i) v.push_back(static_cast<std::uint8_t>("\xD6\xE0\xE3\x04\x13"[i % 5]));
    std::uint32_t x = 0x12345678u;
    for (int i = 0; i < 3000; ++i) {
        x = x * 1664525u + 1013904223u;
        v.push_back(static_cast<std::uint8_t>(x >> 24));
    }
    return v;
}

}  // namespace

// ----------------------------------------------------------------- public: _yh

void _yh(std::string_view line, YencMeta& meta) {
    const auto& cls = HEADER_CLASSES;
    const std::size_t n = line.size();
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(line[i]); };
    std::size_t i = 0;
    while (i < n) {
        if (!cls.word[byte(i)]) {
            ++i;
            continue;
        }
        std::size_t k = i;
        while (k < n && cls.word[byte(k)]) ++k;
        // A key is the whole run of word characters (a shorter start inside the run
        // would stop at the same place), followed by "=" and at least one value byte.
        if (k < n && line[k] == '=' && k + 1 < n && !cls.space[byte(k + 1)]) {
            std::size_t v = k + 1;
            while (v < n && !cls.space[byte(v)]) ++v;
            meta[latin1_to_utf8(line.substr(i, k - i))] = latin1_to_utf8(line.substr(k + 1, v - k - 1));
            i = v;
        } else {
            i = k;
        }
    }
}

// ----------------------------------------------------------------- public: decoding

namespace yenc_internal {

const std::uint8_t* data_kernel_scalar(const std::uint8_t* p, const std::uint8_t* end,
                                       const std::uint8_t* /*limit*/, std::uint8_t*& out, bool& esc,
                                       CrcCursor* /*crc*/) {
    std::uint8_t* o = out;
    bool e = esc;
    for (; p < end; ++p) {
        const std::uint8_t b = *p;
        if (b == CR || b == LF) break;
        if (b == '=') {
            e = true;
        } else {
            *o++ = static_cast<std::uint8_t>(b - (e ? 106 : 42));
            e = false;
        }
    }
    out = o;
    esc = e;
    return p;
}

std::size_t encode_finish(const std::uint8_t* in, std::size_t n, std::uint8_t* o, int line_len,
                          const std::uint8_t* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::uint8_t>(in[i] + 42);
        if (is_escaped_value(v)) {
            o[0] = '=';
            o[1] = static_cast<std::uint8_t>(v + 64);
            o += 2;
            line_len += 2;
        } else {
            *o++ = v;
            ++line_len;
        }
        if (line_len >= YENC_LINE_LENGTH) {
            o[0] = CR;
            o[1] = LF;
            o += 2;
            line_len = 0;
        }
    }
    if (o - out >= 2 && o[-2] == CR && o[-1] == LF) o -= 2;
    return static_cast<std::size_t>(o - out);
}

}  // namespace yenc_internal

namespace yenc_detail {

bool ssse3_available() { return HAVE_SSSE3; }
bool avx2_available() { return HAVE_AVX2; }
bool avx512bw_available() { return HAVE_AVX512BW; }
bool avx512_available() { return HAVE_AVX512; }

std::size_t encode_scalar(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    return encode_scalar_impl(in, n, out);
}

std::size_t decode_article_scalar(std::string_view body_raw, std::uint8_t* out, YencArticleInfo& info) {
    return decode_body(body_raw, out, info, &yenc_internal::data_kernel_scalar);
}

std::size_t decode_article_ssse3(std::string_view body_raw, std::uint8_t* out, YencArticleInfo& info) {
    return decode_body(body_raw, out, info, &yenc_internal::data_kernel_ssse3);
}

std::size_t decode_article_avx2(std::string_view body_raw, std::uint8_t* out, YencArticleInfo& info) {
    return decode_body(body_raw, out, info, &yenc_internal::data_kernel_avx2);
}

std::size_t decode_article_avx512bw(std::string_view body_raw, std::uint8_t* out, YencArticleInfo& info) {
    return decode_body(body_raw, out, info, &yenc_internal::data_kernel_avx512bw);
}

std::size_t decode_article_avx512(std::string_view body_raw, std::uint8_t* out, YencArticleInfo& info) {
    return decode_body(body_raw, out, info, &yenc_internal::data_kernel_avx512);
}

std::size_t decode_scalar(const std::uint8_t* in, std::size_t n, std::uint8_t* out, YencDecodeState& state) {
    return decode_lines(in, n, out, state, &yenc_internal::data_kernel_scalar);
}

std::size_t decode_ssse3(const std::uint8_t* in, std::size_t n, std::uint8_t* out, YencDecodeState& state) {
    return decode_lines(in, n, out, state, &yenc_internal::data_kernel_ssse3);
}

std::size_t decode_avx2(const std::uint8_t* in, std::size_t n, std::uint8_t* out, YencDecodeState& state) {
    return decode_lines(in, n, out, state, &yenc_internal::data_kernel_avx2);
}

std::size_t decode_avx512bw(const std::uint8_t* in, std::size_t n, std::uint8_t* out, YencDecodeState& state) {
    return decode_lines(in, n, out, state, &yenc_internal::data_kernel_avx512bw);
}

std::size_t decode_avx512(const std::uint8_t* in, std::size_t n, std::uint8_t* out, YencDecodeState& state) {
    return decode_lines(in, n, out, state, &yenc_internal::data_kernel_avx512);
}

}  // namespace yenc_detail

std::size_t decode_article_into(std::string_view body_raw, std::uint8_t* out, YencArticleInfo& info) {
    return decode_body(body_raw, out, info, kernels().data);
}

void decode_article_into(std::string_view body_raw, std::string& out, YencArticleInfo& info) {
    out.resize(body_raw.size());
    out.resize(decode_article_into(body_raw, reinterpret_cast<std::uint8_t*>(out.data()), info));
}

DecodedArticle decode_article(std::string_view body_raw) {
    DecodedArticle r;
    decode_article_into(body_raw, r.decoded, r.info);
    r.filename = r.info.filename;
    r.crc_ok = r.info.crc_ok;
    return r;
}

std::pair<std::string, std::string> _decode_yenc_builtin(const std::vector<std::string>& raw_lines) {
    // Lines arrive unstuffed; the line-start rules of the body decoder must not apply
    // again, so each line is decoded on its own and only the escape flag and the
    // header state are carried from line to line.
    YencMeta meta;
    std::string out;
    bool active = false;
    bool esc = false;
    for (const std::string& raw : raw_lines) {
        std::string_view line(raw);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        if (line.starts_with("=ybegin ")) {
            _yh(line, meta);
            active = true;
        } else if (line.starts_with("=ypart ")) {
            _yh(line, meta);
        } else if (line.starts_with("=yend ")) {
            _yh(line, meta);
            break;
        } else if (active) {
            const std::size_t base = out.size();
            out.resize(base + line.size());
            auto* o = reinterpret_cast<std::uint8_t*>(out.data()) + base;
            for (char ch : line) put_data_byte(static_cast<std::uint8_t>(ch), o, esc);
            out.resize(static_cast<std::size_t>(o - reinterpret_cast<std::uint8_t*>(out.data())));
        }
    }
    auto it = meta.find("name");
    return {std::move(out), it == meta.end() ? std::string() : it->second};
}

std::size_t yenc_decode(const std::uint8_t* in, std::size_t n, std::uint8_t* out, YencDecodeState& state) {
    return decode_lines(in, n, out, state, kernels().data);
}

std::size_t yenc_decode_data(const std::uint8_t* in, std::size_t n, std::uint8_t* out, YencDecodeState& state,
                             std::size_t& used) {
    return decode_lines(in, n, out, state, kernels().data, &used);
}

const char* yenc_kernel_name() { return kernels().name; }

// ----------------------------------------------------------------- public: encoding

std::size_t yenc_encode_bound(std::size_t n) {
    // Two characters per byte at worst, CR LF per 64 input bytes at worst, plus the
    // vector kernels' tail.
    return 2 * n + 2 * (n / 64 + 1) + yenc_internal::ENCODE_SLACK;
}

std::size_t yenc_encode(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    return kernels().encode(in, n, out);
}

std::size_t yenc_encode_crc(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::uint32_t& crc) {
    static const bool fused = kernels().encode == &yenc_detail::encode_avx2 && crc32_detail::vclmul_available();
    if (fused) return yenc_detail::encode_crc_avx2(in, n, out, crc);
    crc = crc32(in, n);
    return yenc_encode(in, n, out);
}

std::uint32_t yenc_encode_into(std::span<const std::uint8_t> data, std::string& text) {
    text.resize(yenc_encode_bound(data.size()));
    std::uint32_t crc = 0;
    text.resize(yenc_encode_crc(data.data(), data.size(), reinterpret_cast<std::uint8_t*>(text.data()), crc));
    return crc;
}

std::pair<std::string, std::string> _yenc_encode(std::span<const std::uint8_t> data) {
    if (const YencNativeLibrary* lib = _yenc_lib()) return lib->encode(data);
    std::string text;
    const std::uint32_t crc = yenc_encode_into(data, text);
    return {std::move(text), crc32_hex(crc)};
}

std::pair<std::string, std::string> _yenc_encode(std::string_view data) {
    return _yenc_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// ----------------------------------------------------------------- public: native library

YencNativeLibrary::YencNativeLibrary(const std::filesystem::path& path) {
    // Full path only: dlopen() searches the library path for bare names.
    const std::string full = std::filesystem::absolute(path).string();
    _handle = dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!_handle) {
        const char* err = dlerror();
        throw std::runtime_error(err ? err : "cannot load " + full);
    }
    try {
        _encode = reinterpret_cast<EncodeFn>(dlsym(_handle, "yenc_encode"));
        if (!_encode) throw std::runtime_error("entry point yenc_encode not found in " + full);
        _crc32 = reinterpret_cast<Crc32Fn>(dlsym(_handle, "yenc_crc32"));
        if (!_crc32) throw std::runtime_error("entry point yenc_crc32 not found in " + full);

        // Self-check against the own encoder before the library is trusted.
        const std::vector<std::uint8_t> sample = self_check_input();
        const auto [text, crc] = encode(sample);
        std::string own(yenc_encode_bound(sample.size()), '\0');
        own.resize(encode_scalar_impl(sample.data(), sample.size(), reinterpret_cast<std::uint8_t*>(own.data())));
        if (text != own || crc != crc32_hex(crc32(sample.data(), sample.size())))
            throw std::runtime_error("self-check failed: output differs from the built-in encoder");
    } catch (...) {
        dlclose(_handle);
        _handle = nullptr;
        throw;
    }
}

YencNativeLibrary::~YencNativeLibrary() {
    if (_handle) dlclose(_handle);
}

std::pair<std::string, std::string> YencNativeLibrary::encode(std::span<const std::uint8_t> data) const {
    const std::string crc = crc32_hex(_crc32(data.data(), data.size()));
    const std::size_t dst_size = 3 * data.size();
    std::string text(dst_size, '\0');
    std::size_t n = _encode(data.data(), data.size(), reinterpret_cast<std::uint8_t*>(text.data()), dst_size);
    text.resize(std::min(n, dst_size));
    return {std::move(text), crc};
}

std::filesystem::path yenc_library_path(const std::filesystem::path& app_root) {
#ifdef _WIN32
    constexpr const char* lib_name = "libyenc.dll";
#else
    constexpr const char* lib_name = "libyenc.so";
#endif
    return app_root / "resources" / "lib" / lib_name;
}

void load_yenc_library(const std::filesystem::path& app_root) {
    std::call_once(g_lib_once, [&] {
        auto log = logging::get("src.engine.native_uploader");
        try {
            const std::filesystem::path lib_path = yenc_library_path(app_root);
            std::error_code ec;
            if (!std::filesystem::exists(lib_path, ec)) {
                log->info("yEnc: native library not available, using built-in encoder (OK)");
                return;
            }
            g_lib = std::make_unique<YencNativeLibrary>(lib_path);
            log->info("yEnc: accelerated encoder loaded ({})", lib_path.filename().string());
        } catch (const std::exception& e) {
            g_lib.reset();
            log->info("yEnc: native library not loaded ({}), using built-in encoder (OK)", e.what());
        }
    });
}

const YencNativeLibrary* _yenc_lib() {
    static const bool loaded = [] {
        std::filesystem::path root;
        try {
            root = get_app_root();
        } catch (...) {
            root = std::filesystem::current_path();
        }
        load_yenc_library(root);
        return true;
    }();
    (void)loaded;
    return g_lib.get();
}

}  // namespace corvan
