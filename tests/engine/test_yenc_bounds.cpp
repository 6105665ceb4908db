// The yEnc kernels stay inside the buffers their callers give them: the input and
// out[0, yenc_encode_bound(n)) for the encoders, the input and out[0, n) for the
// decoders. Each buffer sits against a page that can be neither read nor written, so
// a vector load or store that strays past either end stops the test at once (without
// a sanitizer build), and every result is compared with the scalar path.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/codec/crc32.h"
#include "engine/codec/yenc.h"

namespace corvan {
namespace {

using Bytes = std::vector<std::uint8_t>;

// `capacity` bytes of read/write memory between two inaccessible pages.
class FencedMemory {
public:
    explicit FencedMemory(std::size_t capacity) {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        _body = (capacity + page - 1) / page * page;
        _size = _body + 2 * page;
        void* m = ::mmap(nullptr, _size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::runtime_error("mmap failed");
        _map = static_cast<std::uint8_t*>(m);
        if (::mprotect(_map + page, _body, PROT_READ | PROT_WRITE) != 0) {
            ::munmap(_map, _size);
            throw std::runtime_error("mprotect failed");
        }
        _begin = _map + page;
    }
    ~FencedMemory() { ::munmap(_map, _size); }
    FencedMemory(const FencedMemory&) = delete;
    FencedMemory& operator=(const FencedMemory&) = delete;

    // n bytes that end where the readable memory ends, or start where it starts.
    std::uint8_t* at_end(std::size_t n) { return _begin + _body - n; }
    std::uint8_t* at_start() { return _begin; }

private:
    std::uint8_t* _map = nullptr;
    std::uint8_t* _begin = nullptr;
    std::size_t _body = 0;
    std::size_t _size = 0;
};

template <typename Fn>
struct Path {
    const char* name;
    Fn fn;
};

using EncodeFn = std::size_t (*)(const std::uint8_t*, std::size_t, std::uint8_t*);
using RawDecodeFn = std::size_t (*)(const std::uint8_t*, std::size_t, std::uint8_t*, YencDecodeState&);
using ArticleDecodeFn = std::size_t (*)(std::string_view, std::uint8_t*, YencArticleInfo&);

std::size_t encode_crc_checked(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    std::uint32_t crc = 0;
    const std::size_t len = yenc_encode_crc(in, n, out, crc);
    EXPECT_EQ(crc, crc32(in, n)) << "yenc_encode_crc, " << n << " bytes";
    return len;
}

std::size_t encode_crc_avx2_checked(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    std::uint32_t crc = 0;
    const std::size_t len = yenc_detail::encode_crc_avx2(in, n, out, crc);
    EXPECT_EQ(crc, crc32(in, n)) << "encode_crc_avx2, " << n << " bytes";
    return len;
}

std::vector<Path<EncodeFn>> encoders() {
    namespace d = yenc_detail;
    std::vector<Path<EncodeFn>> v = {{"dispatched", &yenc_encode}, {"dispatched+crc", &encode_crc_checked}};
    if (d::ssse3_available()) v.push_back({"ssse3", &d::encode_ssse3});
    if (d::avx2_available()) v.push_back({"avx2", &d::encode_avx2});
    if (d::avx2_available() && crc32_detail::vclmul_available()) v.push_back({"avx2+crc", &encode_crc_avx2_checked});
    if (d::avx512bw_available()) v.push_back({"avx512bw", &d::encode_avx512bw});
    if (d::avx512_available()) v.push_back({"avx512", &d::encode_avx512});
    return v;
}

std::vector<Path<RawDecodeFn>> raw_decoders() {
    namespace d = yenc_detail;
    std::vector<Path<RawDecodeFn>> v = {{"dispatched", &yenc_decode}};
    if (d::ssse3_available()) v.push_back({"ssse3", &d::decode_ssse3});
    if (d::avx2_available()) v.push_back({"avx2", &d::decode_avx2});
    if (d::avx512bw_available()) v.push_back({"avx512bw", &d::decode_avx512bw});
    if (d::avx512_available()) v.push_back({"avx512", &d::decode_avx512});
    return v;
}

std::vector<Path<ArticleDecodeFn>> article_decoders() {
    namespace d = yenc_detail;
    std::vector<Path<ArticleDecodeFn>> v;
    if (d::ssse3_available()) v.push_back({"ssse3", &d::decode_article_ssse3});
    if (d::avx2_available()) v.push_back({"avx2", &d::decode_article_avx2});
    if (d::avx512bw_available()) v.push_back({"avx512bw", &d::decode_article_avx512bw});
    if (d::avx512_available()) v.push_back({"avx512", &d::decode_article_avx512});
    return v;
}

// Every length up to 700 (each line cut and each remainder behind the vector steps),
// then a few long ones; no, half and all bytes escaped.
std::vector<std::size_t> lengths() {
    std::vector<std::size_t> v;
    for (std::size_t n = 0; n <= 700; ++n) v.push_back(n);
    for (std::size_t n : {1023u, 1024u, 1025u, 4095u, 4096u, 4097u, 20001u}) v.push_back(n);
    return v;
}

Bytes input(std::size_t n, int escaped_eighths, std::mt19937& rng) {
    static const std::uint8_t escaped[] = {214, 224, 227, 4, 19};  // 0, 10, 13, 46, 61 after +42
    Bytes b(n);
    for (auto& x : b) {
        x = static_cast<int>(rng() % 8) < escaped_eighths ? escaped[rng() % 5] : static_cast<std::uint8_t>(rng());
    }
    return b;
}

TEST(YencBounds, EncodersReadOnlyTheInputAndWriteOnlyTheBound) {
    const auto paths = encoders();
    const std::size_t most = 20001;
    FencedMemory in_mem(most);
    FencedMemory out_mem(yenc_encode_bound(most));
    std::mt19937 rng(4242);
    for (const int eighths : {0, 4, 8}) {
        for (const std::size_t n : lengths()) {
            const Bytes data = input(n, eighths, rng);
            Bytes want(yenc_encode_bound(n));
            want.resize(yenc_detail::encode_scalar(data.data(), n, want.data()));
            for (std::uint8_t* in : {in_mem.at_end(n), in_mem.at_start()}) {
                if (n != 0) std::memcpy(in, data.data(), n);
                for (const auto& [name, fn] : paths) {
                    std::uint8_t* out = out_mem.at_end(yenc_encode_bound(n));
                    const std::size_t len = fn(in, n, out);
                    ASSERT_EQ(Bytes(out, out + len), want) << name << ", " << n << " bytes, " << eighths << "/8 escaped";
                }
            }
        }
    }
}

// Encoded text with the bytes that make the decoders stop or look ahead (CR, LF, "=",
// ".", "y") dropped in at random, so line breaks and escapes fall on every position of
// a vector step, next to either end of the buffer too.
Bytes yenc_text(std::size_t n, std::mt19937& rng) {
    Bytes plain(n);
    for (auto& x : plain) x = static_cast<std::uint8_t>(rng());
    Bytes text(yenc_encode_bound(n));
    text.resize(yenc_detail::encode_scalar(plain.data(), n, text.data()));
    static const std::uint8_t special[] = {'\r', '\n', '=', '.', 'y'};
    const std::size_t hits = text.empty() ? 0 : rng() % (text.size() / 16 + 2);
    for (std::size_t k = 0; k < hits; ++k) text[rng() % text.size()] = special[rng() % 5];
    return text;
}

TEST(YencBounds, DecodersReadOnlyTheInputAndWriteOnlyItsLength) {
    const auto raw = raw_decoders();
    const auto articles = article_decoders();
    const std::size_t most = 20001;
    const std::string head = "=ybegin line=128 size=1 name=x\r\n";
    FencedMemory in_mem(yenc_encode_bound(most) + head.size());
    FencedMemory out_mem(yenc_encode_bound(most) + head.size());
    std::mt19937 rng(777);
    for (const std::size_t plain : lengths()) {
        const Bytes text = yenc_text(plain, rng);
        const std::size_t n = text.size();
        for (const bool escape : {false, true}) {
            YencDecodeState want_state;
            want_state.escape = escape;
            Bytes want(n + 64);
            want.resize(yenc_detail::decode_scalar(text.data(), n, want.data(), want_state));
            for (std::uint8_t* in : {in_mem.at_end(n), in_mem.at_start()}) {
                if (n != 0) std::memcpy(in, text.data(), n);
                for (const auto& [name, fn] : raw) {
                    YencDecodeState state;
                    state.escape = escape;
                    std::uint8_t* out = out_mem.at_end(n);
                    const std::size_t len = fn(in, n, out, state);
                    ASSERT_EQ(Bytes(out, out + len), want) << name << ", " << n << " bytes";
                    ASSERT_EQ(state.escape, want_state.escape) << name << ", " << n << " bytes";
                }
            }
        }
        // Whole articles: the body is the header line and the text.
        const std::string body = head + std::string(text.begin(), text.end());
        YencArticleInfo want_info;
        Bytes want(body.size() + 64);
        want.resize(yenc_detail::decode_article_scalar(body, want.data(), want_info));
        std::uint8_t* in = in_mem.at_end(body.size());
        std::memcpy(in, body.data(), body.size());
        for (const auto& [name, fn] : articles) {
            YencArticleInfo info;
            std::uint8_t* out = out_mem.at_end(body.size());
            const std::size_t len = fn(std::string_view(reinterpret_cast<const char*>(in), body.size()), out, info);
            ASSERT_EQ(Bytes(out, out + len), want) << name << " article, " << n << " bytes";
            ASSERT_EQ(info.crc, want_info.crc) << name << " article, " << n << " bytes";
        }
    }
}

}  // namespace
}  // namespace corvan
