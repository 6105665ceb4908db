#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>

#include <array>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/codec/crc32.h"
#include "engine/codec/yenc.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ------------------------------------------------------------ references
// Straightforward, unoptimised restatements of the encoder and decoder rules; every
// kernel must give exactly their output.

std::string ref_encode(const Bytes& data) {
    std::string out;
    int line_len = 0;
    for (std::uint8_t b : data) {
        const auto v = static_cast<std::uint8_t>((b + 42) % 256);
        if (v == 0 || v == 10 || v == 13 || v == 46 || v == 61) {
            out += '=';
            out += static_cast<char>((v + 64) % 256);
            line_len += 2;
        } else {
            out += static_cast<char>(v);
            line_len += 1;
        }
        if (line_len >= 128) {
            out += "\r\n";
            line_len = 0;
        }
    }
    if (out.size() >= 2 && out.ends_with("\r\n")) out.resize(out.size() - 2);
    return out;
}

// \w (letters, digits, underscore) and \s (white space) over Latin-1 characters, by Unicode's classes.
bool ref_word(unsigned char c) {
    if (std::isalnum(c) && c < 128) return true;
    if (c == '_') return true;
    static const std::string extra = "\xAA\xB2\xB3\xB5\xB9\xBA\xBC\xBD\xBE";
    if (extra.find(static_cast<char>(c)) != std::string::npos) return true;
    return c >= 0xC0 && c != 0xD7 && c != 0xF7;
}
bool ref_space(unsigned char c) {
    return (c >= 9 && c <= 13) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0;
}

std::string ref_latin1(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Leftmost-first search of (\w+)=(\S+), greedy with backtracking, without overlap.
void ref_yh(std::string_view s, YencMeta& meta) {
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        bool matched = false;
        std::size_t kend = i;
        while (kend < n && ref_word(static_cast<unsigned char>(s[kend]))) ++kend;
        for (std::size_t ke = kend; ke > i; --ke) {
            if (ke + 1 < n && s[ke] == '=' && !ref_space(static_cast<unsigned char>(s[ke + 1]))) {
                std::size_t v = ke + 1;
                while (v < n && !ref_space(static_cast<unsigned char>(s[v]))) ++v;
                meta[ref_latin1(s.substr(i, ke - i))] = ref_latin1(s.substr(ke + 1, v - ke - 1));
                i = v;
                matched = true;
                break;
            }
        }
        if (!matched) ++i;
    }
}

struct RefDecoded {
    std::string decoded;
    std::string name;
    YencMeta meta;
    bool has_begin = false;
    bool has_end = false;
};

RefDecoded ref_builtin(const std::vector<std::string>& raw_lines) {
    RefDecoded r;
    std::vector<std::string> data_lines;
    bool active = false;
    for (std::string line : raw_lines) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.starts_with("=ybegin ")) {
            ref_yh(line, r.meta);
            active = true;
            r.has_begin = true;
        } else if (line.starts_with("=ypart ")) {
            ref_yh(line, r.meta);
        } else if (line.starts_with("=yend ")) {
            ref_yh(line, r.meta);
            r.has_end = true;
            break;
        } else if (active) {
            data_lines.push_back(line);
        }
    }
    std::string joined;
    for (const auto& l : data_lines) joined += l;
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t k = joined.find('=', start);
        pieces.push_back(joined.substr(start, k == std::string::npos ? std::string::npos : k - start));
        if (k == std::string::npos) break;
        start = k + 1;
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string& piece = pieces[i];
        for (std::size_t j = 0; j < piece.size(); ++j) {
            const auto b = static_cast<unsigned char>(piece[j]);
            const int sub = (i > 0 && j == 0) ? 106 : 42;
            r.decoded += static_cast<char>((b - sub + 256) % 256);
        }
    }
    if (auto it = r.meta.find("name"); it != r.meta.end()) r.name = it->second;
    return r;
}

RefDecoded ref_decode_article(std::string_view body) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t k = body.find("\r\n", start);
        const std::string_view piece = body.substr(start, k == std::string_view::npos ? std::string_view::npos : k - start);
        if (!piece.empty()) lines.push_back(std::string(piece) + "\r\n");
        if (k == std::string_view::npos) break;
        start = k + 2;
    }
    for (auto& l : lines)
        if (l.starts_with("..")) l.erase(0, 1);
    return ref_builtin(lines);
}

// ------------------------------------------------------------ helpers

using EncodeFn = std::size_t (*)(const std::uint8_t*, std::size_t, std::uint8_t*);
using DecodeFn = std::size_t (*)(std::string_view, std::uint8_t*, YencArticleInfo&);

template <typename Fn>
struct Path {
    const char* name;
    Fn fn;
};

// Every encoder this machine can run, each called directly, and the dispatched one.
std::vector<Path<EncodeFn>> encoders() {
    std::vector<Path<EncodeFn>> v = {{"scalar", &yenc_detail::encode_scalar}};
    if (yenc_detail::ssse3_available()) v.push_back({"ssse3", &yenc_detail::encode_ssse3});
    if (yenc_detail::avx2_available()) v.push_back({"avx2", &yenc_detail::encode_avx2});
    if (yenc_detail::avx512bw_available()) v.push_back({"avx512bw", &yenc_detail::encode_avx512bw});
    if (yenc_detail::avx512_available()) v.push_back({"avx512", &yenc_detail::encode_avx512});
    v.push_back({"dispatched", &yenc_encode});
    return v;
}

// Every article decoder this machine can run, each called directly.
std::vector<Path<DecodeFn>> decoders() {
    std::vector<Path<DecodeFn>> v = {{"scalar", &yenc_detail::decode_article_scalar}};
    if (yenc_detail::ssse3_available()) v.push_back({"ssse3", &yenc_detail::decode_article_ssse3});
    if (yenc_detail::avx2_available()) v.push_back({"avx2", &yenc_detail::decode_article_avx2});
    if (yenc_detail::avx512bw_available()) v.push_back({"avx512bw", &yenc_detail::decode_article_avx512bw});
    if (yenc_detail::avx512_available()) v.push_back({"avx512", &yenc_detail::decode_article_avx512});
    return v;
}

std::string encode_with(EncodeFn fn, const Bytes& data) {
    // Exactly the advertised bound, so a kernel that writes too far trips the
    // sanitizer builds.
    std::vector<std::uint8_t> out(yenc_encode_bound(data.size()));
    const std::size_t n = fn(data.data(), data.size(), out.data());
    EXPECT_LE(n, out.size());
    return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

struct KernelResult {
    std::string decoded;
    YencArticleInfo info;
};

KernelResult decode_with(DecodeFn fn, std::string_view body) {
    // Exactly body.size() bytes on the heap: the documented requirement.
    std::vector<std::uint8_t> out(body.size());
    KernelResult r;
    // Decode from a heap copy of exactly the body's size, so reads past the end are
    // caught by the sanitizer builds as well.
    std::vector<char> in(body.begin(), body.end());
    const std::size_t n = fn(std::string_view(in.data(), in.size()), out.data(), r.info);
    r.decoded.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    return r;
}

// All decoders on one body: the scalar and vector kernels and the public entry point
// must equal the reference in bytes, name and header map, and give the CRC of the
// bytes they decoded.
void expect_decoders_agree(std::string_view body) {
    const RefDecoded ref = ref_decode_article(body);
    for (const auto& [name, fn] : decoders()) {
        const KernelResult r = decode_with(fn, body);
        ASSERT_EQ(r.decoded, ref.decoded) << name;
        ASSERT_EQ(r.info.filename, ref.name) << name;
        ASSERT_EQ(r.info.meta, ref.meta) << name;
        ASSERT_EQ(r.info.has_begin, ref.has_begin) << name;
        ASSERT_EQ(r.info.has_end, ref.has_end) << name;
        ASSERT_EQ(r.info.crc, crc32_detail::crc32_bytewise(r.decoded.data(), r.decoded.size(), 0)) << name;
    }
    const DecodedArticle d = decode_article(body);
    ASSERT_EQ(d.decoded, ref.decoded);
    ASSERT_EQ(d.filename, ref.name);
}

// A body as the article encoder builds it: control lines around the text, CR LF line
// ends, dot-stuffed.
std::string article_body(const Bytes& data, const std::string& pcrc, const std::string& name = "file.bin") {
    std::string text = "=ybegin part=1 total=1 line=128 size=" + std::to_string(data.size()) + " name=" + name +
                       "\r\n=ypart begin=1 end=" + std::to_string(data.size()) + "\r\n" + ref_encode(data) +
                       "\r\n=yend size=" + std::to_string(data.size()) + " part=1 pcrc32=" + pcrc;
    std::string stuffed;
    for (std::size_t i = 0; i < text.size(); ++i) {
        stuffed += text[i];
        if (text[i] == '\n' && i > 0 && text[i - 1] == '\r' && i + 1 < text.size() && text[i + 1] == '.') stuffed += '.';
    }
    if (stuffed.starts_with(".")) stuffed.insert(0, ".");
    return stuffed;
}

Bytes random_bytes(std::size_t n, std::mt19937& rng) {
    Bytes v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

// ------------------------------------------------------------ encoding

TEST(YencEncode, OutputRulesTable) {
    const Bytes plain127(127, 0x00);  // 0x00 encodes to "*" (42), never escaped
    auto cat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* what;
        Bytes input;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"empty", {}, ""},
        {"128 plain bytes: one full line, no CR LF", Bytes(128, 0x00), std::string(128, '*')},
        {"129 plain bytes: second line of one", Bytes(129, 0x00), std::string(128, '*') + "\r\n*"},
        {"escape pair at position 128 gives a 129-character line", cat(plain127, {214}), std::string(127, '*') + "=@"},
        {"escape pair at 128 then more", cat(plain127, {214, 0}), std::string(127, '*') + "=@\r\n*"},
        {"escape pair completing 128 exactly", cat(Bytes(126, 0), {214, 0}), std::string(126, '*') + "=@\r\n*"},
        {"five escaped values", {214, 224, 227, 4, 19}, "=@=J=M=n=}"},
        {"TAB and SPACE never escaped, also at line ends",
         cat(cat({223}, Bytes(126, 0)), {246, 223}), "\t" + std::string(126, '*') + " \r\n\t"},
        {"full stop escaped at the start of a line and inside", cat(cat({4}, Bytes(127, 0)), {4, 0, 4}),
         "=n" + std::string(126, '*') + "\r\n*=n*=n"},
        {"wrap of 256 values", {255, 0, 1}, ")*+"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ref_encode(c.input), c.text);
        for (const auto& e : encoders()) EXPECT_EQ(encode_with(e.fn, c.input), c.text) << e.name;
        const auto [text, crc] = _yenc_encode(c.input);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(crc, crc32_hex(crc32(c.input.data(), c.input.size())));
    }
    EXPECT_EQ(_yenc_encode(Bytes{}).second, "00000000");
}

// Every kernel against the reference on inputs built to hit the block and line logic
// of the vector kernels: every length up to 1200, escapes at and around the line
// ends, all bytes escaped, runs of escapes, every byte value.
TEST(YencEncode, KernelsMatchReference) {
    std::mt19937 rng(1234);
    std::vector<Bytes> inputs;
    for (std::size_t len = 0; len <= 1200; ++len) inputs.push_back(random_bytes(len, rng));
    Bytes all;
    for (int i = 0; i < 256 * 4; ++i) all.push_back(static_cast<std::uint8_t>(i));
    inputs.push_back(all);
    const Bytes esc = {214, 224, 227, 4, 19};
    for (std::size_t len : {31u, 32u, 63u, 64u, 65u, 127u, 128u, 129u, 1000u, 4099u}) {
        Bytes v(len);
        for (std::size_t i = 0; i < len; ++i) v[i] = esc[i % 5];
        inputs.push_back(v);  // every byte escaped
    }
    for (std::size_t lead = 60; lead <= 140; ++lead) {
        for (std::size_t run : {1u, 2u, 3u, 33u, 65u}) {
            Bytes v(lead, 0x00);
            for (std::size_t k = 0; k < run; ++k) v.push_back(esc[k % 5]);
            v.resize(v.size() + 200, 0x01);
            inputs.push_back(v);  // escapes straddling the first line end
        }
    }
    for (int dens : {1, 4, 16, 64}) {  // escape densities from all to rare
        Bytes v = random_bytes(20000, rng);
        for (auto& b : v)
            if (rng() % static_cast<unsigned>(dens) == 0) b = esc[rng() % 5];
        inputs.push_back(v);
    }
    for (const Bytes& in : inputs) {
        const std::string want = ref_encode(in);
        for (const auto& e : encoders()) ASSERT_EQ(encode_with(e.fn, in), want) << e.name << " " << in.size();
    }
}

// Lines deep inside long inputs, where the vector encoders cut whole lines from the
// escape flags of the next 128 bytes: a run of escaped bytes of every length that
// matters (the line's first 64 bytes all escaped or all but one, the cut in the
// second or the last 32 bytes of the window, an escape as the 128th character) at
// every phase against the line starts, lines of changing escape density one after
// another, and lines of all-escaped bytes between ordinary ones.
TEST(YencEncode, KernelsMatchReferenceAcrossLineCuts) {
    std::mt19937 rng(4711);
    const Bytes esc = {214, 224, 227, 4, 19};
    std::vector<Bytes> inputs;
    for (std::size_t run : {1u, 31u, 32u, 33u, 47u, 63u, 64u, 65u, 96u, 127u, 128u, 129u}) {
        for (std::size_t lead = 300; lead < 300 + 130; ++lead) {
            Bytes v(lead + run + 700);
            for (auto& b : v) b = static_cast<std::uint8_t>(rng() % 200 + 20);  // plain bytes (20..219 minus 214)
            for (auto& b : v)
                if (b == 214) b = 0;
            for (std::size_t k = 0; k < run; ++k) v[lead + k] = esc[k % 5];
            inputs.push_back(v);
        }
    }
    for (int round = 0; round < 40; ++round) {
        // 128-byte stretches, each with its own share of escaped bytes (none to all).
        Bytes v;
        for (int piece = 0; piece < 40; ++piece) {
            const unsigned share = rng() % 9;  // eighths
            for (int k = 0; k < 128; ++k) {
                const bool e = rng() % 8 < share;
                v.push_back(e ? esc[rng() % 5] : static_cast<std::uint8_t>(rng() % 200 + 20));
                if (!e && v.back() == 214) v.back() = 0;
            }
        }
        v.resize(v.size() - rng() % 128);
        inputs.push_back(v);
    }
    for (std::size_t lead : {0u, 1u, 63u, 64u, 65u, 127u}) {
        // Lines of all-escaped bytes (64 per line) between lines of plain ones.
        Bytes v(lead, 0x01);
        for (int piece = 0; piece < 12; ++piece) {
            for (int k = 0; k < 64 * (1 + piece % 3); ++k) v.push_back(esc[k % 5]);
            v.resize(v.size() + 100 + 37 * static_cast<std::size_t>(piece), 0x01);
        }
        inputs.push_back(v);
    }
    for (const Bytes& in : inputs) {
        const std::string want = ref_encode(in);
        for (const auto& e : encoders()) ASSERT_EQ(encode_with(e.fn, in), want) << e.name << " " << in.size();
    }
}

// The encoders that also give the input's CRC-32 (the AVX2 one takes it inside its
// line loop, 128 bytes per step from the front, independently of the line cuts):
// text and CRC against the reference on every length up to 1200 (no folding below
// 256 bytes, every remainder behind the last folded step), escape-dense inputs on
// which the folding finishes long before the encoding, mixed densities, lines of
// all-escaped bytes and a full-size segment.
TEST(YencEncode, EncoderWithCrcMatchesReferenceTextAndCrc) {
    using CrcEncodeFn = std::size_t (*)(const std::uint8_t*, std::size_t, std::uint8_t*, std::uint32_t&);
    std::vector<Path<CrcEncodeFn>> paths = {{"dispatched", &yenc_encode_crc}};
    if (yenc_detail::avx2_available() && crc32_detail::vclmul_available())
        paths.push_back({"avx2", &yenc_detail::encode_crc_avx2});

    std::mt19937 rng(2718);
    const Bytes esc = {214, 224, 227, 4, 19};
    std::vector<Bytes> inputs;
    for (std::size_t len = 0; len <= 1200; ++len) inputs.push_back(random_bytes(len, rng));
    for (std::size_t len : {255u, 256u, 257u, 383u, 384u, 385u, 511u, 512u, 513u, 4099u, 20000u}) {
        Bytes v(len);
        for (std::size_t i = 0; i < len; ++i) v[i] = esc[i % 5];
        inputs.push_back(v);
    }
    for (int round = 0; round < 20; ++round) {
        Bytes v;
        for (int piece = 0; piece < 30; ++piece) {
            const unsigned share = rng() % 9;  // eighths of escaped bytes in this stretch
            for (int k = 0; k < 128; ++k)
                v.push_back(rng() % 8 < share ? esc[rng() % 5] : static_cast<std::uint8_t>(rng() % 200 + 20));
        }
        v.resize(v.size() - rng() % 128);
        inputs.push_back(v);
    }
    {
        Bytes v(300, 0x01);  // all-escaped lines between plain ones
        for (int piece = 0; piece < 8; ++piece) {
            for (int k = 0; k < 64 * (1 + piece % 3); ++k) v.push_back(esc[k % 5]);
            v.resize(v.size() + 90 + 41 * static_cast<std::size_t>(piece), 0x01);
        }
        inputs.push_back(v);
    }
    inputs.push_back(random_bytes(768000, rng));

    for (const Bytes& in : inputs) {
        const std::string want = ref_encode(in);
        const std::uint32_t want_crc = crc32_detail::crc32_bytewise(in.data(), in.size(), 0);
        for (const auto& [name, fn] : paths) {
            std::vector<std::uint8_t> out(yenc_encode_bound(in.size()));
            std::uint32_t crc = 0x12345678;
            const std::size_t n = fn(in.data(), in.size(), out.data(), crc);
            ASSERT_LE(n, out.size()) << name << " " << in.size();
            ASSERT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), want)
                << name << " " << in.size();
            ASSERT_EQ(crc, want_crc) << name << " " << in.size();
        }
        std::string text = "left over from before";
        ASSERT_EQ(yenc_encode_into(in, text), want_crc) << in.size();
        ASSERT_EQ(text, want) << in.size();
    }
}

// ------------------------------------------------------------ decoding

TEST(YencDecode, BehaviourTable) {
    struct Case {
        const char* what;
        std::string body;
        std::string decoded;
        std::string name;
    };
    const std::string B = "=ybegin part=1 line=128 size=2 name=x.bin\r\n";
    const std::vector<Case> cases = {
        {"no =ybegin line", "kl\r\n=yend size=2", "", ""},
        {"lines before =ybegin and after =yend ignored", "kl\r\n" + B + "kl\r\n=yend size=2\r\nkl", "AB", "x.bin"},
        {"no =yend: decoded to the end", B + "kl\r\nkl", "ABAB", "x.bin"},
        {"=ypart is a header line", B + "=ypart begin=1 end=2\r\nkl", "AB", "x.bin"},
        {"=ybegin without blank before the header: ignored", "=ybegin\r\n" + B + "kl", "AB", "x.bin"},
        {"=ybegin without blank after the header: data", B + "=ybegin", "\x0f" "8;=?D", "x.bin"},
        {"=} decodes to 19", B + "=}", "\x13", "x.bin"},
        {"escape at the end of a line escapes the next line's first byte", B + "k=\r\n}l", "A\x13" "B", "x.bin"},
        {"escape at the end of the data is dropped", B + "kl=", "AB", "x.bin"},
        {"==} decodes like =}", B + "==}", "\x13", "x.bin"},
        {"..x reaches the decoder as .x", B + "..k", std::string("\x04" "A"), "x.bin"},
        {".x stays whole", B + ".k", std::string("\x04" "A"), "x.bin"},
        {"... loses one dot", B + "...", std::string("\x04\x04"), "x.bin"},
        {"empty lines are dropped and do not end the data", B + "k\r\n\r\n\r\nl", "AB", "x.bin"},
        {"trailing CR and LF bytes of a line are dropped", B + "k\r\r\n\n\r\nl\n\r", "AB", "x.bin"},
        {"lone CR and LF inside a line are data", B + "k\rl\nk", "A\xe3" "B\xe0" "A", "x.bin"},
        {"a line starting with LF keeps it", B + "k\r\n\nl", "A\xe0" "B", "x.bin"},
        {"escaped byte after a header line in between", B + "k=\r\n=ypart begin=1\r\n}", "A\x13", "x.bin"},
        {"name with =", "=ybegin part=1 name=a=b.bin\r\nkl", "AB", "a=b.bin"},
        {"name with Latin-1 byte", "=ybegin name=\xfc.bin\r\nkl", "AB", "\xc3\xbc.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const DecodedArticle d = decode_article(c.body);
        EXPECT_EQ(d.decoded, c.decoded);
        EXPECT_EQ(d.filename, c.name);
        expect_decoders_agree(c.body);
    }
}

TEST(YencDecode, HeaderParser) {
    struct Case {
        std::string line;
        YencMeta want;
    };
    const std::vector<Case> cases = {
        {"=ybegin part=1 total=3 line=128 size=768000 name=my file.bin",
         {{"part", "1"}, {"total", "3"}, {"line", "128"}, {"size", "768000"}, {"name", "my"}}},
        {"=ybegin name=a=b.bin", {{"name", "a=b.bin"}}},
        {"=yend size=5 size=7", {{"size", "7"}}},
        {"=ypart begin=1\tend=10", {{"begin", "1"}, {"end", "10"}}},
        {"=yend a= b=c key==x", {{"b", "c"}, {"key", "=x"}}},
        {"=ybegin x-y=1 _k9=v", {{"y", "1"}, {"_k9", "v"}}},
        {"=ybegin n\xe9=\xe9\xa0z", {{"n\xc3\xa9", "\xc3\xa9"}}},  // NBSP ends a value
        {"=ybegin", {}},
    };
    for (const auto& c : cases) {
        YencMeta meta;
        _yh(c.line, meta);
        EXPECT_EQ(meta, c.want) << c.line;
        YencMeta ref;
        ref_yh(c.line, ref);
        EXPECT_EQ(meta, ref) << c.line;
    }
}

// Well-formed articles of many sizes round-trip through the encoder and every
// decoder, including dot-stuffed lines and escapes across line ends.
TEST(YencDecode, RoundTripOfEncodedSegments) {
    std::mt19937 rng(99);
    std::vector<Bytes> inputs;
    for (std::size_t len : {0u, 1u, 2u, 127u, 128u, 129u, 500u, 4096u, 100000u, 768000u})
        inputs.push_back(random_bytes(len, rng));
    Bytes dots(5000);
    for (std::size_t i = 0; i < dots.size(); ++i) dots[i] = (i % 7 == 0) ? 4 : static_cast<std::uint8_t>(rng());
    inputs.push_back(dots);
    Bytes esc(3000);
    for (std::size_t i = 0; i < esc.size(); ++i) esc[i] = Bytes{214, 224, 227, 4, 19}[i % 5];
    inputs.push_back(esc);
    for (const Bytes& in : inputs) {
        SCOPED_TRACE(in.size());
        const std::string body = article_body(in, crc32_hex(crc32(in.data(), in.size())));
        const DecodedArticle d = decode_article(body);
        ASSERT_EQ(d.decoded, str(in));
        EXPECT_EQ(d.filename, "file.bin");
        EXPECT_TRUE(d.crc_ok);
        EXPECT_EQ(d.info.meta.at("end"), std::to_string(in.size()));
        if (in.size() <= 100000) expect_decoders_agree(body);
    }
}

// Lines that start with "." occur only through stuffing of foreign encoders; lines
// with "=y" that are no header lines, CR/LF runs, "=" at every position: random
// bodies built from such pieces, all decoders against the reference.
TEST(YencDecode, AdversarialBodiesMatchReference) {
    std::mt19937 rng(4242);
    const std::vector<std::string> tokens = {
        "\r\n", "\r\n", "\r\n..", "\r\n.", "\r\n=y", "=", "==", "\r", "\n", "\n\r", "\r\r\n", "\r\n\r\n", "..",
        "=ybegin ", "\r\n=ybegin part=2 name=n.bin size=9\r\n", "\r\n=ypart begin=5 end=9\r\n",
        "\r\n=yend size=3 pcrc32=00000000", "=yend ", " ", "\t", "y", std::string("\0\xff\x85", 3),
    };
    auto chunk = [&](std::size_t n) {
        std::string s;
        const std::string alpha = "abc=\r\n.y ~\xf0";
        for (std::size_t i = 0; i < n; ++i) {
            // Mostly ordinary bytes, so the vector blocks run; some specials.
            s += (rng() % 8 == 0) ? alpha[rng() % alpha.size()] : static_cast<char>('A' + rng() % 26);
        }
        return s;
    };
    for (int iter = 0; iter < 3030; ++iter) {
        std::string body;
        if (rng() % 4 != 0) body += "=ybegin part=1 line=128 size=100 name=r.bin\r\n";
        // The last bodies are long enough for the decoders' CRC steps.
        const int parts = iter < 3000 ? 1 + static_cast<int>(rng() % 12) : 500;
        for (int k = 0; k < parts; ++k) {
            if (rng() % 2) body += tokens[rng() % tokens.size()];
            else body += chunk(rng() % 200);
        }
        SCOPED_TRACE(iter);
        ASSERT_NO_FATAL_FAILURE(expect_decoders_agree(body));
    }
    // Regular lines with every line-start variant at every block position of the
    // vector kernels (32- and 64-byte blocks), including the last bytes of a block.
    static const char* starts[] = {"a", "=a", "..a", ".a", "=ya", "\ra", "\r\na", "=\r\na", "y", "=",
                                   "=.a", "\na", "\r\n.a", "==a"};
    for (const char* start : starts) {
        for (std::size_t len = 1; len <= 140; ++len) {
            std::string body = "=ybegin part=1 name=q\r\n";
            for (int line = 0; line < 6; ++line) {
                body += start;
                body += std::string(len, 'b');
                body += (line % 2) ? "=" : "c";
                body += "\r\n";
            }
            ASSERT_NO_FATAL_FAILURE(expect_decoders_agree(body)) << start << " " << len;
        }
    }
}

// One special sequence at every offset of a long line, so it lands at every position of
// the vector kernels' blocks: split between two blocks ("=" as a block's last byte and
// its byte in the next one, CR LF with CR last), right at a block's start, and in the
// last bytes where a kernel cuts its step short. Ordinary lines around it keep the
// kernels inside their blocks.
TEST(YencDecode, SpecialsAtEveryBlockOffsetMatchReference) {
    static const char* specials[] = {"=",    "==",     "===a",    "=\r\n",  "\r\n",   "\r\n\r\n", "\r",
                                     "\n",   "\n\r",   "\r\r\n",  "=\r",   "\r\n..",  "\r\n.",    "\r\n=y",
                                     "\r\ny", "\r\n=.", "\r\n==", "=\r\n.", "\r\n=", "=\n"};
    const std::string line(128, 'k');
    for (const char* special : specials) {
        for (std::size_t at = 0; at <= 200; ++at) {
            std::string body = "=ybegin part=1 name=s\r\n";
            body += line + "\r\n";
            std::string text = line + line;
            text.insert(at, special);
            body += text;
            body += "\r\n" + line + "\r\n=yend size=0";
            ASSERT_NO_FATAL_FAILURE(expect_decoders_agree(body)) << special << " at " << at;
        }
    }
}

// Long runs of regular lines between breaks that send a vector kernel back to the
// driver, the runs of every length up to a few thousand bytes: a kernel that folds the
// CRC of its output while decoding starts and ends its folding at every position
// relative to its blocks, also for runs too short to fold at all. Each separator kind
// in turn, with random and escape-dense data; the CRC must be that of the bytes decoded.
TEST(YencDecode, CrcAcrossKernelReturnsMatchesReference) {
    static const char* separators[] = {"\r\n..", "\r\n.", "\n", "\r\n\r\n", "=\r\n", "\r\r\n", "\r\n=yx\r\n"};
    std::mt19937 rng(3131);
    Bytes escapes(8000);
    for (std::size_t i = 0; i < escapes.size(); ++i) escapes[i] = Bytes{214, 224, 227, 4, 19}[i % 5];
    for (const char* sep : separators) {
        for (const bool dense : {false, true}) {
            std::string body = "=ybegin part=1 line=128 size=0 name=c.bin\r\n";
            for (int run = 0; run < 40; ++run) {
                // Lengths across 0 .. 6000 decoded bytes, every residue modulo 64 likely.
                const std::size_t n = run < 8 ? static_cast<std::size_t>(run) * 9 : rng() % 6000;
                const Bytes data = dense ? Bytes(escapes.begin(), escapes.begin() + static_cast<std::ptrdiff_t>(n))
                                         : random_bytes(n, rng);
                body += ref_encode(data);
                body += sep;
            }
            body += "\r\n=yend size=0";
            ASSERT_NO_FATAL_FAILURE(expect_decoders_agree(body)) << sep << (dense ? " escapes" : " random");
        }
    }
}

// Bodies cut short anywhere, also between an "=" and its byte or inside CR LF: every
// decoder against the reference.
TEST(YencDecode, BodiesCutAnywhereMatchReference) {
    std::mt19937 rng(77);
    Bytes escapes(1500);
    for (std::size_t i = 0; i < escapes.size(); ++i) escapes[i] = Bytes{214, 224, 227, 4, 19}[i % 5];
    for (const Bytes& data : {escapes, random_bytes(1500, rng)}) {
        const std::string body = article_body(data, "00000000");
        const std::size_t text_end = body.rfind("\r\n=yend");
        for (std::size_t cut = 0; cut <= text_end + 2; ++cut) {
            ASSERT_NO_FATAL_FAILURE(expect_decoders_agree(std::string_view(body).substr(0, cut))) << cut;
        }
    }
}

TEST(YencDecode, CrcFlag) {
    const Bytes data = bytes("segment data");
    const std::string good = crc32_hex(crc32(data.data(), data.size()));
    const std::string text = ref_encode(data);
    const std::string B = "=ybegin part=1 total=2 line=128 size=99 name=f\r\n=ypart begin=1 end=12\r\n" + text + "\r\n";
    const std::string S = "=ybegin line=128 size=12 name=f\r\n" + text + "\r\n";
    std::string upper = good;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* what;
        std::string body;
        bool crc_ok;
    };
    const std::vector<Case> cases = {
        {"matching pcrc32", B + "=yend size=12 part=1 pcrc32=" + good, true},
        {"pcrc32 in capitals", B + "=yend size=12 part=1 pcrc32=" + upper, true},
        {"wrong pcrc32", B + "=yend size=12 part=1 pcrc32=deadbeef", false},
        {"garbage pcrc32", B + "=yend size=12 part=1 pcrc32=xyz", false},
        {"missing =yend (cut short)", B, false},
        {"no =ybegin", text + "\r\n=yend size=12 pcrc32=" + good, false},
        {"size on =yend differs", B + "=yend size=13 part=1 pcrc32=" + good, false},
        {"complete part without any CRC", B + "=yend size=12 part=1", true},
        {"single-part file with matching crc32", S + "=yend size=12 crc32=" + good, true},
        {"single-part file with wrong crc32", S + "=yend size=12 crc32=00000001", false},
        {"multi-part with only the file crc32: not checkable", B + "=yend size=12 part=1 crc32=00000001", true},
        {"part 1 of 1 with wrong crc32", "=ybegin part=1 total=1 size=12 name=f\r\n" + text + "\r\n=yend size=12 part=1 crc32=00000001", false},
    };
    for (const auto& c : cases) {
        const DecodedArticle d = decode_article(c.body);
        EXPECT_EQ(d.crc_ok, c.crc_ok) << c.what;
        EXPECT_EQ(d.info.crc, crc32(d.decoded.data(), d.decoded.size())) << c.what;
    }
    // A corrupted data byte is caught.
    std::string bad = B + "=yend size=12 part=1 pcrc32=" + good;
    bad[bad.find(text) + 3] ^= 1;
    EXPECT_FALSE(decode_article(bad).crc_ok);
}

TEST(YencDecode, IntoVariantsReuseStorage) {
    std::mt19937 rng(5);
    const Bytes a = random_bytes(3000, rng), b = random_bytes(100, rng);
    std::string out;
    YencArticleInfo info;
    decode_article_into(article_body(a, crc32_hex(crc32(a.data(), a.size()))), out, info);
    EXPECT_EQ(out, str(a));
    EXPECT_TRUE(info.crc_ok);
    const char* storage = out.data();
    decode_article_into(article_body(b, "00000000", "b.bin"), out, info);
    EXPECT_EQ(out, str(b));
    EXPECT_EQ(out.data(), storage);  // no new allocation for a smaller article
    EXPECT_EQ(info.filename, "b.bin");
    EXPECT_FALSE(info.crc_ok);  // every field of the earlier article was reset
}

TEST(YencDecode, BuiltinOnUnstuffedLines) {
    // Lines reach it unstuffed: a line ".." keeps both dots here.
    const std::vector<std::string> lines = {"junk\r\n", "=ybegin part=1 name=a.bin\r\n", "=ypart begin=1\r\n",
                                            "..k=\r\n",  "}l\r\n",                      "=yend size=4\r\n",
                                            "kk\r\n"};
    const auto [data, name] = _decode_yenc_builtin(lines);
    EXPECT_EQ(data, std::string("\x04\x04" "A\x13" "B"));
    EXPECT_EQ(name, "a.bin");
    const RefDecoded ref = ref_builtin(lines);
    EXPECT_EQ(data, ref.decoded);
}

// The raw kernel API through every path, fed in pieces.
TEST(YencDecode, RawKernelAcrossCalls) {
    std::mt19937 rng(8);
    const Bytes data = random_bytes(10000, rng);
    std::string text = ref_encode(data) + "\r\n";
    // Dot-stuff as on the wire.
    std::string wire;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '.' && (i == 0 || text[i - 1] == '\n')) wire += '.';
        wire += text[i];
    }
    using RawFn = std::size_t (*)(const std::uint8_t*, std::size_t, std::uint8_t*, YencDecodeState&);
    std::vector<Path<RawFn>> paths = {{"dispatched", &yenc_decode}, {"scalar", &yenc_detail::decode_scalar}};
    if (yenc_detail::ssse3_available()) paths.push_back({"ssse3", &yenc_detail::decode_ssse3});
    if (yenc_detail::avx2_available()) paths.push_back({"avx2", &yenc_detail::decode_avx2});
    if (yenc_detail::avx512bw_available()) paths.push_back({"avx512bw", &yenc_detail::decode_avx512bw});
    if (yenc_detail::avx512_available()) paths.push_back({"avx512", &yenc_detail::decode_avx512});
    for (const auto& [name, fn] : paths) {
        SCOPED_TRACE(name);
        // Pieces cut at line boundaries; the escape flag crosses the calls.
        std::vector<std::uint8_t> out(wire.size());
        YencDecodeState state;
        std::size_t n = 0, pos = 0;
        while (pos < wire.size()) {
            std::size_t cut = wire.find("\r\n", pos + rng() % 600);
            cut = cut == std::string::npos ? wire.size() : cut + 2;
            n += fn(reinterpret_cast<const std::uint8_t*>(wire.data()) + pos, cut - pos, out.data() + n, state);
            pos = cut;
        }
        EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), str(data));
        EXPECT_FALSE(state.escape);
        // "=" at the end of one call escapes the first byte of the next.
        YencDecodeState s2;
        std::uint8_t o[4];
        EXPECT_EQ(fn(reinterpret_cast<const std::uint8_t*>("k=\r\n"), 4, o, s2), 1u);
        EXPECT_TRUE(s2.escape);
        EXPECT_EQ(fn(reinterpret_cast<const std::uint8_t*>("}"), 1, o, s2), 1u);
        EXPECT_EQ(o[0], 0x13);
    }
}

// ------------------------------------------------------------ native library

// Builds a shared library from C source with the system compiler.
std::filesystem::path build_library(const testing::ScratchDir& dir, const std::string& name, const std::string& source) {
    const auto src = dir.write(name + ".c", source);
    const auto lib = dir / (name + ".so");
    QProcess cc;
    cc.start("cc", {"-shared", "-fPIC", "-O1", "-o", QString::fromStdString(lib.string()),
                    QString::fromStdString(src.string())});
    if (!cc.waitForFinished(60000) || cc.exitCode() != 0) return {};
    return lib;
}

const char* LIB_SOURCE = R"(
#include <stddef.h>
#include <stdint.h>
#ifndef LINE
#define LINE 128
#endif
size_t yenc_encode(const uint8_t* s, size_t n, uint8_t* d, size_t cap) {
    size_t o = 0; int ll = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t v = (uint8_t)(s[i] + 42);
        if (v == 0 || v == 10 || v == 13 || v == 46 || v == 61) { d[o++] = '='; d[o++] = (uint8_t)(v + 64); ll += 2; }
        else { d[o++] = v; ll++; }
        if (ll >= LINE) { d[o++] = '\r'; d[o++] = '\n'; ll = 0; }
    }
    if (o >= 2 && d[o - 2] == '\r' && d[o - 1] == '\n') o -= 2;
    (void)cap;
    return o;
}
#ifndef NO_CRC
uint32_t yenc_crc32(const uint8_t* s, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) { c ^= s[i]; for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1; }
    return ~c;
}
#endif
)";

TEST(YencNative, LibraryIsUsedOnlyAfterPassingItsSelfCheck) {
    testing::ScratchDir dir("yenc-lib");
    const auto good = build_library(dir, "good", LIB_SOURCE);
    if (good.empty()) GTEST_SKIP() << "no C compiler to build a test library";
    const auto other_line = build_library(dir, "line64", std::string("#define LINE 64\n") + LIB_SOURCE);
    const auto no_crc = build_library(dir, "nocrc", std::string("#define NO_CRC\n") + LIB_SOURCE);
    const auto garbage = dir.write("garbage.so", "this is no library");

    YencNativeLibrary lib(good);
    std::mt19937 rng(3);
    for (std::size_t len : {0u, 1u, 200u, 5000u}) {
        const Bytes data = random_bytes(len, rng);
        const auto [text, crc] = lib.encode(data);
        EXPECT_EQ(text, ref_encode(data));
        EXPECT_EQ(crc, crc32_hex(crc32(data.data(), data.size())));
    }

    struct Case {
        std::filesystem::path path;
        std::string reason;
    };
    const std::vector<Case> refused = {
        {other_line, "self-check"},
        {no_crc, "yenc_crc32"},
        {garbage, "garbage.so"},
        {dir / "missing.so", "missing.so"},
    };
    for (const auto& c : refused) {
        try {
            YencNativeLibrary bad(c.path);
            ADD_FAILURE() << "loaded " << c.path;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

struct ProbeResult {
    std::vector<std::string> logs;
    bool lib = false;
    std::string text_hex;
};

// Runs the probe helper (a fresh process: the library is looked for once per process)
// against a program folder.
ProbeResult run_probe(const std::filesystem::path& app_root) {
    const char* bin = std::getenv("CORVAN_TEST_BIN_DIR");
    const std::filesystem::path probe =
        std::filesystem::path(bin ? bin : CORVAN_SOURCE_DIR "/build") / "tests" / "helpers" / "yenc_lib_probe";
    QProcess p;
    p.start(QString::fromStdString(probe.string()), {QString::fromStdString(app_root.string())});
    EXPECT_TRUE(p.waitForFinished(60000)) << probe;
    EXPECT_EQ(p.exitCode(), 0);
    ProbeResult r;
    for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
        const std::string l = line.toStdString();
        if (l.starts_with("LOG ")) r.logs.push_back(l.substr(4));
        if (l.starts_with("LIB ")) r.lib = l == "LIB 1";
        if (l.starts_with("TEXT ")) r.text_hex = l.substr(5);
    }
    return r;
}

TEST(YencNative, LoadingOncePerProcessWithOneInfoLine) {
    testing::ScratchDir dir("yenc-root");
    Bytes data(300);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    std::string want_hex;
    for (unsigned char c : ref_encode(data)) {
        static const char* d = "0123456789abcdef";
        want_hex += d[c >> 4];
        want_hex += d[c & 15];
    }

    // No library: built-in encoder, one info line.
    ProbeResult r = run_probe(dir.path());
    EXPECT_FALSE(r.lib);
    ASSERT_EQ(r.logs.size(), 1u);
    EXPECT_EQ(r.logs[0], "info yEnc: native library not available, using built-in encoder (OK)");
    EXPECT_EQ(r.text_hex, want_hex);

    const auto lib_dir = dir / "resources" / "lib";
    std::filesystem::create_directories(lib_dir);
    testing::ScratchDir build("yenc-build");
    const auto good = build_library(build, "good", LIB_SOURCE);
    if (good.empty()) GTEST_SKIP() << "no C compiler to build a test library";
    const auto bad = build_library(build, "bad", std::string("#define LINE 100\n") + LIB_SOURCE);

    // A library that passes the self-check is used.
    std::filesystem::copy_file(good, lib_dir / "libyenc.so");
    r = run_probe(dir.path());
    EXPECT_TRUE(r.lib);
    ASSERT_EQ(r.logs.size(), 1u);
    EXPECT_EQ(r.logs[0], "info yEnc: accelerated encoder loaded (libyenc.so)");
    EXPECT_EQ(r.text_hex, want_hex);

    // One whose output differs is not, and neither is a file that is no library.
    for (const auto& src : {bad, build.write("junk", "not a library")}) {
        std::filesystem::copy_file(src, lib_dir / "libyenc.so", std::filesystem::copy_options::overwrite_existing);
        r = run_probe(dir.path());
        EXPECT_FALSE(r.lib);
        ASSERT_EQ(r.logs.size(), 1u);
        EXPECT_TRUE(r.logs[0].starts_with("info yEnc: native library not loaded (")) << r.logs[0];
        EXPECT_TRUE(r.logs[0].ends_with("), using built-in encoder (OK)")) << r.logs[0];
        EXPECT_EQ(r.text_hex, want_hex);
    }
}

TEST(YencNative, LibraryPathBelowProgramFolder) {
    EXPECT_EQ(yenc_library_path("/opt/corvan"), std::filesystem::path("/opt/corvan/resources/lib/libyenc.so"));
}

// The dispatcher takes the widest path this processor runs, in a fixed order
// (AVX-512 VBMI2, AVX-512 BW, AVX2, SSSE3, scalar), and each wider set implies the
// narrower.
TEST(YencDispatch, WidestAvailablePathInFixedOrder) {
    namespace d = yenc_detail;
    const char* want = d::avx512_available()     ? "avx512"
                       : d::avx512bw_available() ? "avx512bw"
                       : d::avx2_available()     ? "avx2"
                       : d::ssse3_available()    ? "ssse3"
                                                 : "scalar";
    EXPECT_STREQ(yenc_kernel_name(), want);
    if (d::avx512_available()) EXPECT_TRUE(d::avx512bw_available());
    if (d::avx512bw_available()) EXPECT_TRUE(d::avx2_available());
    if (d::avx2_available()) {
        EXPECT_TRUE(d::ssse3_available());
    }
}

// One case per vector path: it is compared with the scalar one on random and on
// escape-dense data (encoder, article decoder, raw decoder), or skipped with the
// reason where this processor lacks its instruction set.
struct VectorPath {
    const char* name;
    bool (*available)();
    EncodeFn encode;
    DecodeFn decode_article;
    std::size_t (*decode)(const std::uint8_t*, std::size_t, std::uint8_t*, YencDecodeState&);
};

// Test names and messages show the path's name, not the bytes of the record.
void PrintTo(const VectorPath& path, std::ostream* os) { *os << path.name; }

class YencVectorPath : public ::testing::TestWithParam<VectorPath> {};

TEST_P(YencVectorPath, MatchesTheScalarPath) {
    const VectorPath& path = GetParam();
    if (!path.available()) GTEST_SKIP() << path.name << ": not supported by this processor";
    std::mt19937 gen(31);
    Bytes random(200'000);
    for (auto& b : random) b = static_cast<std::uint8_t>(gen());
    Bytes escapes(50'000);
    for (std::size_t i = 0; i < escapes.size(); ++i) escapes[i] = "\xD6\xE0\xE3\x04\x13"[i % 5];
    for (const Bytes* data : {&random, &escapes}) {
        const std::string text = encode_with(path.encode, *data);
        ASSERT_EQ(text, encode_with(&yenc_detail::encode_scalar, *data));

        const std::string body = "=ybegin part=1 total=1 line=128 size=" + std::to_string(data->size()) +
                                 " name=p.bin\r\n=ypart begin=1 end=" + std::to_string(data->size()) + "\r\n" +
                                 text + "\r\n=yend size=" + std::to_string(data->size()) +
                                 " part=1 pcrc32=" + crc32_hex(crc32(data->data(), data->size()));
        Bytes got(body.size()), want(body.size());
        YencArticleInfo gi, wi;
        got.resize(path.decode_article(body, got.data(), gi));
        want.resize(yenc_detail::decode_article_scalar(body, want.data(), wi));
        EXPECT_EQ(got, *data);
        EXPECT_EQ(got, want);
        EXPECT_EQ(gi.crc, wi.crc);
        EXPECT_TRUE(gi.crc_ok);

        Bytes raw(text.size());
        YencDecodeState st;
        raw.resize(path.decode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), raw.data(), st));
        EXPECT_EQ(raw, *data);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, YencVectorPath,
    ::testing::Values(VectorPath{"ssse3", &yenc_detail::ssse3_available, &yenc_detail::encode_ssse3,
                                 &yenc_detail::decode_article_ssse3, &yenc_detail::decode_ssse3},
                      VectorPath{"avx2", &yenc_detail::avx2_available, &yenc_detail::encode_avx2,
                                 &yenc_detail::decode_article_avx2, &yenc_detail::decode_avx2},
                      VectorPath{"avx512bw", &yenc_detail::avx512bw_available, &yenc_detail::encode_avx512bw,
                                 &yenc_detail::decode_article_avx512bw, &yenc_detail::decode_avx512bw},
                      VectorPath{"avx512", &yenc_detail::avx512_available, &yenc_detail::encode_avx512,
                                 &yenc_detail::decode_article_avx512, &yenc_detail::decode_avx512}),
    [](const ::testing::TestParamInfo<VectorPath>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvan
