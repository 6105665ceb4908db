// The streaming yEnc article decoder against the whole-body decoder: the same
// bytes, header map, CRC and CRC flag for every body, however it is cut into
// pieces (anywhere, including inside "=" CR LF, CR LF "..", "=y" lines and the
// =yend line, and at random sizes).

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/codec/article_stream.h"
#include "engine/codec/crc32.h"
#include "engine/codec/yenc.h"

namespace corvan {
namespace {

struct Streamed {
    std::string decoded;
    YencArticleInfo info;
};

// Feeds `body` cut at `cuts` (ascending positions) and finishes.
Streamed stream(std::string_view body, const std::vector<std::size_t>& cuts) {
    YencStreamDecoder dec;
    Streamed r;
    std::vector<std::uint8_t> out;
    std::size_t pos = 0;
    auto put = [&](std::string_view piece, bool last) {
        out.resize(dec.out_bound(piece.size()));
        std::size_t n = dec.feed(piece, out.data());
        r.decoded.append(reinterpret_cast<const char*>(out.data()), n);
        if (last) {
            out.resize(dec.out_bound(0));
            n = dec.finish(out.data());
            r.decoded.append(reinterpret_cast<const char*>(out.data()), n);
        }
    };
    for (std::size_t c : cuts) {
        put(body.substr(pos, c - pos), false);
        pos = c;
    }
    put(body.substr(pos), true);
    r.info = dec.info();
    return r;
}

void expect_same(std::string_view body, const std::vector<std::size_t>& cuts) {
    std::string whole;
    YencArticleInfo want;
    decode_article_into(body, whole, want);
    const Streamed got = stream(body, cuts);
    std::string where;
    for (std::size_t c : cuts) where += std::to_string(c) + " ";
    ASSERT_EQ(got.decoded, whole) << "cuts: " << where;
    ASSERT_EQ(got.info.meta, want.meta) << where;
    ASSERT_EQ(got.info.yend, want.yend) << where;
    ASSERT_EQ(got.info.filename, want.filename) << where;
    ASSERT_EQ(got.info.has_begin, want.has_begin) << where;
    ASSERT_EQ(got.info.has_end, want.has_end) << where;
    ASSERT_EQ(got.info.crc, want.crc) << where;
    ASSERT_EQ(got.info.crc_ok, want.crc_ok) << where;
}

std::string encode(const std::string& raw) {
    std::string text(yenc_encode_bound(raw.size()), '\0');
    text.resize(yenc_encode(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size(),
                            reinterpret_cast<std::uint8_t*>(text.data())));
    return text;
}

// A well-formed article: header lines, dot-stuffed data, =yend with the CRC.
std::string article(const std::string& raw, bool good_crc = true) {
    const std::uint32_t crc = crc32(raw.data(), raw.size()) ^ (good_crc ? 0u : 1u);
    std::string text = "=ybegin part=2 total=3 line=128 size=" + std::to_string(raw.size() * 3) +
                       " name=stream.bin\r\n=ypart begin=" + std::to_string(raw.size() + 1) +
                       " end=" + std::to_string(raw.size() * 2) + "\r\n" + encode(raw) + "\r\n=yend size=" +
                       std::to_string(raw.size()) + " part=2 pcrc32=" + crc32_hex(crc);
    std::string wire;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '.' && (i == 0 || text[i - 1] == '\n')) wire += '.';
        wire += text[i];
    }
    return wire;
}

// Bytes whose encoding is dense with escapes, dot-stuffed line starts and lines
// ending in "=".
std::string awkward_bytes(std::size_t n, std::mt19937& rng) {
    static const unsigned char special[] = {214, 224, 227, 4, 19};  // encode to "=" pairs and "."
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() % 3 == 0 ? special[rng() % 5] : rng());
    return s;
}

std::string random_bytes(std::size_t n, std::mt19937& rng) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Bodies built from the pieces that make decoding hard: CR/LF runs, dots at line
// starts, "=" before line ends, "=y" lines that are and are not header lines.
std::string adversarial_body(std::mt19937& rng) {
    static const std::vector<std::string> tokens = {
        "\r\n", "\r\n", "\r\n..", "\r\n.", "\r\n=y", "=", "==", "\r", "\n", "\n\r", "\r\r\n", "\r\n\r\n", "..",
        "=\r\n", "\r\n=ybegin part=2 name=n.bin size=9\r\n", "\r\n=ypart begin=5 end=9\r\n", "\r\n=yfoo=1\r\n",
        "\r\n=yend size=3 pcrc32=00000000", " ", "y", std::string("\0\xff\x85", 3),
    };
    std::string body;
    if (rng() % 4 != 0) body += "=ybegin part=1 line=128 size=100 name=r.bin\r\n";
    const int parts = 1 + static_cast<int>(rng() % 16);
    for (int k = 0; k < parts; ++k) {
        if (rng() % 2) {
            body += tokens[rng() % tokens.size()];
        } else {
            const std::size_t n = rng() % 300;
            for (std::size_t i = 0; i < n; ++i) {
                body += (rng() % 8 == 0) ? "abc=\r\n.y ~"[rng() % 11] : static_cast<char>('A' + rng() % 26);
            }
        }
    }
    return body;
}

std::vector<std::size_t> random_cuts(std::size_t size, std::size_t max_piece, std::mt19937& rng) {
    std::vector<std::size_t> cuts;
    std::size_t pos = 0;
    while (true) {
        pos += 1 + rng() % max_piece;
        if (pos >= size) break;
        cuts.push_back(pos);
    }
    return cuts;
}

// The data kernel API that stops before a possible header line: it takes the data
// lines up to the first line starting with "=y" (that line's start), treating every
// other line, "..=y" and "=y" inside a line included, as data; long lines run
// through the vector kernels.
TEST(YencDecodeData, StopsAtTheFirstLineThatStartsWithEqualsY) {
    const std::string line(200, 'k');  // decodes to 200 x ('k' - 42)
    const std::string dec(200, static_cast<char>('k' - 42));
    struct Case {
        std::string in;
        std::size_t used;
        std::string out;
        bool escape;
    };
    const std::vector<Case> cases = {
        {line + "\r\n=ypart begin=1\r\n" + line, line.size() + 2, dec, false},
        {line + "=\r\n=yend size=1\r\n", line.size() + 3, dec, true},  // the "=" is carried
        // One dot of ".." is unstuffed: ".=y" is a data line.
        {line + "\r\n..=y" + line + "\r\n", line.size() * 2 + 8, dec + std::string{'.' - 42, 'y' - 106} + dec, false},
        {line + "=y" + line + "\r\n", line.size() * 2 + 4, dec + static_cast<char>('y' - 106) + dec, false},
        {"=ybegin x\r\n", 0, "", false},  // at the start: nothing taken
        {line + "\r\n\r\n=yend\r\n", line.size() + 4, dec, false},
        {line + "\r\n=", line.size() + 3, dec, true},  // a lone "=" at the end is data
    };
    for (const auto& c : cases) {
        YencDecodeState st;
        std::vector<std::uint8_t> out(c.in.size() + 64);
        std::size_t used = 99;
        const std::size_t n = yenc_decode_data(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size(),
                                               out.data(), st, used);
        EXPECT_EQ(used, c.used) << c.in.substr(c.in.size() > 40 ? c.in.size() - 40 : 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), n), c.out);
        EXPECT_EQ(st.escape, c.escape);
        // Up to the stop, the same as the kernel API that knows no header lines.
        YencDecodeState plain;
        std::vector<std::uint8_t> want(c.in.size() + 64);
        const std::size_t m = yenc_decode(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.used, want.data(), plain);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(want.data()), m), c.out);
    }
}

TEST(YencStream, EveryCutOfSmallBodiesMatchesTheWholeBody) {
    std::mt19937 rng(31);
    const std::vector<std::pair<const char*, std::string>> bodies = {
        {"escapes", article(awkward_bytes(700, rng))},
        {"random", article(random_bytes(600, rng))},
        {"bad crc", article(random_bytes(300, rng), false)},
        {"no yend", article(awkward_bytes(400, rng)).substr(0, 450)},
        {"dot start", "..=ybegin line=128 size=3 name=d\r\n..abc\r\n=yend size=3 crc32=00000000"},
        {"header after data", "=ybegin part=1 size=10 name=h\r\nabcd\r\n=ypart begin=1 end=4\r\nefg=\r\n=yhij\r\n"
                              "=yend size=7"},
        {"break runs", "=ybegin size=5 name=r\r\nab\r\r\ncd\n\r\n\r\n..e=\r\n=\r\n.f\r\n\r\n=yend size=5\r\n"},
        {"before begin", "junk\r\n..line\r\n=yend x=1\r\n=ybegin size=1 name=late\r\nq\r\n=yend size=1"},
    };
    for (const auto& [name, body] : bodies) {
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(expect_same(body, {}));
        for (std::size_t c = 0; c <= body.size(); ++c) ASSERT_NO_FATAL_FAILURE(expect_same(body, {c}));
        // Two cuts close together: a piece of one or two bytes inside a token.
        for (std::size_t c = 1; c + 2 <= body.size(); ++c) {
            ASSERT_NO_FATAL_FAILURE(expect_same(body, {c, c + 1}));
            ASSERT_NO_FATAL_FAILURE(expect_same(body, {c - 1, c + 2}));
        }
    }
}

TEST(YencStream, CutsInsideTheTokensThatCarryStateMatchTheWholeBody) {
    std::mt19937 rng(7);
    // Lines with every awkward start and end: "=" before the line end (escaping the
    // next line's first byte), ".." and "." starts, "=y" lines that are no header lines.
    static const char* starts[] = {"..", ".a", "=y", "=", "b", "..=", "=yx=", "c"};
    std::string body = "=ybegin part=1 total=1 line=128 size=30000 name=t.bin\r\n=ypart begin=1 end=30000\r\n";
    for (int line = 0; line < 400; ++line) {
        body += starts[rng() % 8];
        for (int i = 0; i < 60; ++i) body += static_cast<char>('A' + rng() % 26);
        body += (line % 3 == 0) ? "=\r\n" : "\r\n";
    }
    body += "=yend size=30000 part=1 pcrc32=12345678";
    // Every position inside and around each occurrence of the tokens, one cut each.
    for (const std::string token : {"=\r\n", "\r\n..", "\r\n=y", "=yend ", "=ypart "}) {
        SCOPED_TRACE(token);
        int seen = 0;
        for (std::size_t at = body.find(token); at != std::string::npos && seen < 40;
             at = body.find(token, at + 1), ++seen) {
            for (std::size_t k = 0; k <= token.size(); ++k) {
                ASSERT_NO_FATAL_FAILURE(expect_same(body, {at + k}));
                ASSERT_NO_FATAL_FAILURE(expect_same(body, {at / 2, at + k}));
            }
        }
        EXPECT_GT(seen, 0);
    }
}

TEST(YencStream, RandomPiecesMatchTheWholeBody) {
    std::mt19937 rng(2027);
    struct Case {
        const char* what;
        std::size_t max_piece;
        int rounds;
    };
    const Case cases[] = {{"tiny pieces", 3, 300}, {"line-sized pieces", 200, 300}, {"read-sized pieces", 70000, 60}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < c.rounds; ++i) {
            std::string body;
            switch (i % 4) {
                case 0: body = adversarial_body(rng); break;
                case 1: body = article(awkward_bytes(rng() % 5000, rng)); break;
                case 2: body = article(random_bytes(rng() % (c.max_piece > 1000 ? 300000 : 4000), rng), i % 8 != 2); break;
                default: body = article(random_bytes(1000 + rng() % 2000, rng)).substr(0, rng() % 3000); break;
            }
            SCOPED_TRACE(i);
            ASSERT_NO_FATAL_FAILURE(expect_same(body, random_cuts(body.size(), c.max_piece, rng)));
        }
    }
}

// Cut as the download engine cuts (right after a CR LF that starts a line), the
// decoder keeps no more than one short line between pieces.
TEST(YencStream, PiecesCutAtLineStartsKeepOnlyALine) {
    std::mt19937 rng(5);
    const std::string raw = random_bytes(768000, rng);
    const std::string body = article(raw);
    YencStreamDecoder dec;
    std::vector<std::uint8_t> out(70000 + 1024);
    std::string decoded;
    std::size_t pos = 0;
    std::size_t most_kept = 0;
    while (pos < body.size()) {
        std::size_t cut = body.find("\r\n", std::min(body.size(), pos + 64000));
        cut = cut == std::string::npos ? body.size() : cut + 2;
        const std::size_t n = dec.feed(std::string_view(body).substr(pos, cut - pos), out.data());
        decoded.append(reinterpret_cast<const char*>(out.data()), n);
        most_kept = std::max(most_kept, dec.kept());
        pos = cut;
    }
    const std::size_t n = dec.finish(out.data());
    decoded.append(reinterpret_cast<const char*>(out.data()), n);
    EXPECT_EQ(decoded, raw);
    EXPECT_TRUE(dec.info().crc_ok);
    EXPECT_LE(most_kept, 300u);
    EXPECT_FALSE(dec.header_after_data());
}

}  // namespace
}  // namespace corvan
