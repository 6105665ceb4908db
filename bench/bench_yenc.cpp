// yEnc and CRC-32 kernels on 768,000-byte segments (the default article size).
// Throughput is counted in segment (decoded) bytes per second, per core.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "engine/codec/crc32.h"
#include "engine/codec/yenc.h"

namespace {

constexpr std::size_t SEGMENT = 768000;

std::vector<std::uint8_t> random_segment() {
    std::mt19937 rng(42);
    std::vector<std::uint8_t> v(SEGMENT);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

// Every byte encodes to one of the five escaped values: the largest output.
std::vector<std::uint8_t> escape_segment() {
    static const std::uint8_t esc[] = {214, 224, 227, 4, 19};
    std::vector<std::uint8_t> v(SEGMENT);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = esc[i % 5];
    return v;
}

std::string article_body(const std::vector<std::uint8_t>& data) {
    std::string text;
    const std::uint32_t crc = corvan::yenc_encode_into(data, text);
    std::string body = "=ybegin part=1 total=1 line=128 size=" + std::to_string(data.size()) +
                       " name=bench.bin\r\n=ypart begin=1 end=" + std::to_string(data.size()) + "\r\n";
    // Dot-stuffing as on the wire (the encoder escapes ".", so nothing to do for
    // its own text).
    body += text;
    body += "\r\n=yend size=" + std::to_string(data.size()) + " part=1 pcrc32=" + corvan::crc32_hex(crc);
    return body;
}

using EncodeFn = std::size_t (*)(const std::uint8_t*, std::size_t, std::uint8_t*);

void run_encode(benchmark::State& state, const std::vector<std::uint8_t>& data, EncodeFn fn) {
    std::vector<std::uint8_t> out(corvan::yenc_encode_bound(data.size()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(data.data(), data.size(), out.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_Encode_Random(benchmark::State& s) { run_encode(s, random_segment(), &corvan::yenc_encode); }
void BM_Encode_AllEscapes(benchmark::State& s) { run_encode(s, escape_segment(), &corvan::yenc_encode); }
void BM_Encode_Random_Scalar(benchmark::State& s) {
    run_encode(s, random_segment(), &corvan::yenc_detail::encode_scalar);
}

// What the article encoder pays per segment: encode into reused storage plus CRC.
void BM_EncodeWithCrc_Random(benchmark::State& state) {
    const auto data = random_segment();
    std::string text;
    for (auto _ : state) {
        benchmark::DoNotOptimize(corvan::yenc_encode_into(data, text));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

using DecodeFn = std::size_t (*)(std::string_view, std::uint8_t*, corvan::YencArticleInfo&);

// Whole article decode: header lines, data, CRC of the result and the CRC flag.
void run_decode(benchmark::State& state, const std::vector<std::uint8_t>& data, DecodeFn fn) {
    const std::string body = article_body(data);
    std::vector<std::uint8_t> out(body.size());
    corvan::YencArticleInfo info;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(body, out.data(), info));
        benchmark::ClobberMemory();
    }
    if (!info.crc_ok) state.SkipWithError("CRC flag false");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_DecodeWithCrc_Random(benchmark::State& s) {
    run_decode(s, random_segment(), [](std::string_view b, std::uint8_t* o, corvan::YencArticleInfo& i) {
        return corvan::decode_article_into(b, o, i);
    });
}
void BM_DecodeWithCrc_AllEscapes(benchmark::State& s) {
    run_decode(s, escape_segment(), [](std::string_view b, std::uint8_t* o, corvan::YencArticleInfo& i) {
        return corvan::decode_article_into(b, o, i);
    });
}
void BM_DecodeWithCrc_Random_Scalar(benchmark::State& s) {
    run_decode(s, random_segment(), &corvan::yenc_detail::decode_article_scalar);
}

void BM_Crc32(benchmark::State& state) {
    const auto data = random_segment();
    for (auto _ : state) benchmark::DoNotOptimize(corvan::crc32(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    state.SetLabel(corvan::crc32_detail::kernel_name());
}

void BM_Crc32_Slice16(benchmark::State& state) {
    const auto data = random_segment();
    for (auto _ : state) benchmark::DoNotOptimize(corvan::crc32_detail::crc32_slice16(data.data(), data.size(), 0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

}  // namespace

BENCHMARK(BM_Encode_Random);
BENCHMARK(BM_Encode_AllEscapes);
BENCHMARK(BM_Encode_Random_Scalar);
BENCHMARK(BM_EncodeWithCrc_Random);
BENCHMARK(BM_DecodeWithCrc_Random);
BENCHMARK(BM_DecodeWithCrc_AllEscapes);
BENCHMARK(BM_DecodeWithCrc_Random_Scalar);
BENCHMARK(BM_Crc32);
BENCHMARK(BM_Crc32_Slice16);

BENCHMARK_MAIN();
