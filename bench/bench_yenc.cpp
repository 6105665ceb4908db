// yEnc and CRC-32 kernels on 768,000-byte segments (the default article size), one
// figure per kernel path this machine can run (scalar, ssse3, avx2, avx512bw, avx512) and
// one for the path the program picks ("dispatched"). Throughput is counted in
// segment (decoded) bytes per second, per core.
//
//   Encode/<path>/random|escapes  encoder alone (escapes: every byte escaped)
//   EncodeWithCrc/dispatched      text plus CRC into a std::string (yenc_encode_into)
//   EncodeCrc/dispatched          what the article encoder pays: text plus CRC into its
//                                 own buffer (yenc_encode_crc)
//   Decode/<path>/random|escapes  data lines alone (raw kernel API, no CRC)
//   DecodeWithCrc/<path>/...      whole article: header lines, data, CRC, CRC flag
//   DecodeThenCrc/<path>+pclmul   data lines in 16 KiB pieces, each piece's output then
//                                 through the 128-bit PCLMULQDQ CRC: what a processor
//                                 without AVX2 (no VPCLMULQDQ) pays for decode + CRC
//   Crc32/<kernel>                CRC alone

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/codec/crc32.h"
#include "engine/codec/yenc.h"

namespace {

constexpr std::size_t SEGMENT = 768000;

using Bytes = std::vector<std::uint8_t>;

// The fixed seed yields the same bytes on every run, so figures from different runs compare the
// same input. The cast keeps the low 8 bits of each 32-bit random number.
Bytes random_segment() {
    std::mt19937 rng(42);
    Bytes v(SEGMENT);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

// Every byte encodes to one of the five escaped values: the largest output.
Bytes escape_segment() {
    // yEnc adds 42 modulo 256 before it escapes: 214 becomes 0 (NUL), 224 becomes 10 (LF), 227
    // becomes 13 (CR), 4 becomes 46 (".") and 19 becomes 61 ("=").
    static const std::uint8_t esc[] = {214, 224, 227, 4, 19};
    Bytes v(SEGMENT);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = esc[i % 5];
    return v;
}

// Data lines only, without header or trailer, as the raw decode kernels expect them. The CRC that
// the encoder returns is dropped.
std::string encoded_text(const Bytes& data) {
    std::string text;
    corvan::yenc_encode_into(data, text);
    return text;
}

// Wraps the encoded text in the header and trailer lines that the article decoders parse. The
// sizes and the part's end all come from data.size(), and the CRC from the encoder itself;
// run_decode relies on them agreeing when it checks crc_ok.
std::string article_body(const Bytes& data) {
    std::string text;
    const std::uint32_t crc = corvan::yenc_encode_into(data, text);
    std::string body = "=ybegin part=1 total=1 line=128 size=" + std::to_string(data.size()) +
                       " name=bench.bin\r\n=ypart begin=1 end=" + std::to_string(data.size()) + "\r\n";
    // Dot-stuffing as on the wire (the encoder escapes ".", so nothing to do for
    // its own text).
    body += text;
    // The leading line break makes sure that =yend starts a line of its own.
    body += "\r\n=yend size=" + std::to_string(data.size()) + " part=1 pcrc32=" + corvan::crc32_hex(crc);
    return body;
}

// bytes_per_second is printed in binary units (G/s = GiB/s); "GB" is the same rate in
// decimal units (printed as GB=x/s), the unit of bench/yencode_compare.sh and of the other
// benchmarks.
void set_bytes(benchmark::State& state, std::size_t per_iteration) {
    // Called after the timing loop, when the iteration count is final. Callers pass the decoded
    // size for encoding and decoding alike, so the rates compare directly. 10000 iterations of
    // 768000 bytes are 7.68e9 bytes; the counter holds 7.68, and over 2 s it prints as 3.84 GB/s.
    const auto bytes = static_cast<double>(state.iterations() * per_iteration);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["GB"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate);
}

using EncodeFn = std::size_t (*)(const std::uint8_t*, std::size_t, std::uint8_t*);
using RawDecodeFn = std::size_t (*)(const std::uint8_t*, std::size_t, std::uint8_t*, corvan::YencDecodeState&);
using DecodeFn = std::size_t (*)(std::string_view, std::uint8_t*, corvan::YencArticleInfo&);
using CrcFn = std::uint32_t (*)(const void*, std::size_t, std::uint32_t);

// The output buffer is allocated once, at the encoder's upper bound, so neither allocation nor a
// size check is timed. DoNotOptimize keeps the returned length alive and ClobberMemory forces the
// writes to the buffer to count as used; without them the compiler could drop work.
void run_encode(benchmark::State& state, const Bytes& data, EncodeFn fn) {
    Bytes out(corvan::yenc_encode_bound(data.size()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(data.data(), data.size(), out.data()));
        benchmark::ClobberMemory();
    }
    set_bytes(state, data.size());
}

// The string lives outside the loop, so an iteration does not pay for constructing a new one.
void run_encode_with_crc(benchmark::State& state, const Bytes& data) {
    std::string text;
    for (auto _ : state) {
        benchmark::DoNotOptimize(corvan::yenc_encode_into(data, text));
        benchmark::ClobberMemory();
    }
    set_bytes(state, data.size());
}

// The length is the return value and the CRC comes back through the last argument, so both are
// kept alive separately.
void run_encode_crc(benchmark::State& state, const Bytes& data) {
    Bytes out(corvan::yenc_encode_bound(data.size()));
    std::uint32_t crc = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(corvan::yenc_encode_crc(data.data(), data.size(), out.data(), crc));
        benchmark::DoNotOptimize(crc);
        benchmark::ClobberMemory();
    }
    set_bytes(state, data.size());
}

// Encoding never shrinks the data, so a buffer as long as the text holds any decoded result. The
// length is compared once after the loop, which checks the last iteration without adding to the
// time.
void run_raw_decode(benchmark::State& state, const Bytes& data, RawDecodeFn fn) {
    const std::string text = encoded_text(data);
    Bytes out(text.size());
    std::size_t n = 0;
    for (auto _ : state) {
        // The state carries the decoder's position in the stream from call to call, so each pass
        // over the text needs a fresh one.
        corvan::YencDecodeState st;
        n = fn(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), out.data(), st);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    // Reports the benchmark as failed instead of showing a speed for a wrong decode.
    if (n != data.size()) state.SkipWithError("decoded length differs");
    set_bytes(state, data.size());
}

// Times parsing, decoding and CRC together on a complete article. The info object is reused, so
// the flag checked at the end is that of the last iteration; it is true only if the decoded bytes
// match the pcrc32 written by article_body.
void run_decode(benchmark::State& state, const Bytes& data, DecodeFn fn) {
    const std::string body = article_body(data);
    Bytes out(body.size());
    corvan::YencArticleInfo info;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(body, out.data(), info));
        benchmark::ClobberMemory();
    }
    if (!info.crc_ok) state.SkipWithError("CRC flag false");
    set_bytes(state, data.size());
}

void run_decode_then_crc(benchmark::State& state, const Bytes& data, RawDecodeFn fn, CrcFn crc_fn) {
    const std::string text = encoded_text(data);
    const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
    // Pieces of about 16 KiB ending at line ends, as the article decoder's CRC steps.
    std::vector<std::size_t> cuts;
    // Looks for the first line end at least 16384 bytes on and cuts behind it: from 0, a line end
    // found at 16508 gives a cut at 16510. The min() keeps the search start inside the text, and
    // without another line end the rest becomes the last piece. The cuts are made before timing
    // starts.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t brk = text.find("\r\n", std::min(at + 16384, text.size()));
        at = brk == std::string::npos ? text.size() : brk + 2;
        cuts.push_back(at);
    }
    Bytes out(text.size());
    std::size_t n = 0;
    std::uint32_t crc = 0;
    for (auto _ : state) {
        corvan::YencDecodeState st;
        n = 0;
        crc = 0;
        std::size_t from = 0;
        for (const std::size_t to : cuts) {
            // Pieces are decoded back to back into the buffer at n, with one state across all of
            // them. The CRC then runs over just the k new bytes and continues from the previous
            // value, so the end result equals one CRC over the whole segment.
            const std::size_t k = fn(in + from, to - from, out.data() + n, st);
            crc = crc_fn(out.data() + n, k, crc);
            n += k;
            from = to;
        }
        benchmark::DoNotOptimize(crc);
        benchmark::ClobberMemory();
    }
    // Compares with the CRC of the original bytes, so a fault in either the decoder or the CRC
    // kernel shows up.
    if (n != data.size() || crc != corvan::crc32(data.data(), data.size())) state.SkipWithError("output differs");
    set_bytes(state, data.size());
}

void run_crc(benchmark::State& state, const Bytes& data, CrcFn fn) {
    // Starts from 0 each time, so iterations do not depend on each other. The kernel only reads
    // its input, so keeping the result alive is enough.
    for (auto _ : state) benchmark::DoNotOptimize(fn(data.data(), data.size(), 0));
    set_bytes(state, data.size());
}

// One kernel's three entry points under a common name. Plain function pointers let the same
// runners time every path.
struct Path {
    std::string name;
    EncodeFn encode;
    RawDecodeFn decode;
    DecodeFn decode_article;
};

// Gives the article decoder exactly the DecodeFn signature, so that its address fits into Path.
std::size_t dispatched_decode_article(std::string_view b, std::uint8_t* o, corvan::YencArticleInfo& i) {
    return corvan::decode_article_into(b, o, i);
}

void register_all() {
    // Static because the benchmarks run after this function has returned. That is also why the
    // lambdas can use both segments without capturing them.
    static const Bytes random = random_segment();
    static const Bytes escapes = escape_segment();
    namespace d = corvan::yenc_detail;

    std::vector<Path> paths = {{"scalar", &d::encode_scalar, &d::decode_scalar, &d::decode_article_scalar}};
    // A kernel is listed only if the processor supports it; running it elsewhere would stop the
    // program with an illegal instruction. The scalar path needs no such test.
    if (d::ssse3_available()) paths.push_back({"ssse3", &d::encode_ssse3, &d::decode_ssse3, &d::decode_article_ssse3});
    if (d::avx2_available()) paths.push_back({"avx2", &d::encode_avx2, &d::decode_avx2, &d::decode_article_avx2});
    if (d::avx512bw_available())
        paths.push_back({"avx512bw", &d::encode_avx512bw, &d::decode_avx512bw, &d::decode_article_avx512bw});
    if (d::avx512_available())
        paths.push_back({"avx512", &d::encode_avx512, &d::decode_avx512, &d::decode_article_avx512});
    // Goes through the public functions and puts the chosen kernel in the name: if that is "avx2",
    // the result reads Encode/dispatched(avx2)/random.
    paths.push_back({std::string("dispatched(") + corvan::yenc_kernel_name() + ")", &corvan::yenc_encode,
                     &corvan::yenc_decode, &dispatched_decode_article});

    for (const Path& p : paths) {
        // The path is captured by value, since the vector is gone by the time the benchmark runs.
        benchmark::RegisterBenchmark(("Encode/" + p.name + "/random").c_str(),
                                     [p](benchmark::State& s) { run_encode(s, random, p.encode); });
        benchmark::RegisterBenchmark(("Encode/" + p.name + "/escapes").c_str(),
                                     [p](benchmark::State& s) { run_encode(s, escapes, p.encode); });
    }
    benchmark::RegisterBenchmark("EncodeWithCrc/dispatched/random",
                                 [](benchmark::State& s) { run_encode_with_crc(s, random); });
    benchmark::RegisterBenchmark("EncodeCrc/dispatched/random", [](benchmark::State& s) { run_encode_crc(s, random); });
    benchmark::RegisterBenchmark("EncodeCrc/dispatched/escapes",
                                 [](benchmark::State& s) { run_encode_crc(s, escapes); });
    for (const Path& p : paths) {
        benchmark::RegisterBenchmark(("Decode/" + p.name + "/random").c_str(),
                                     [p](benchmark::State& s) { run_raw_decode(s, random, p.decode); });
        benchmark::RegisterBenchmark(("Decode/" + p.name + "/escapes").c_str(),
                                     [p](benchmark::State& s) { run_raw_decode(s, escapes, p.decode); });
    }
    for (const Path& p : paths) {
        benchmark::RegisterBenchmark(("DecodeWithCrc/" + p.name + "/random").c_str(),
                                     [p](benchmark::State& s) { run_decode(s, random, p.decode_article); });
        benchmark::RegisterBenchmark(("DecodeWithCrc/" + p.name + "/escapes").c_str(),
                                     [p](benchmark::State& s) { run_decode(s, escapes, p.decode_article); });
    }

    namespace c = corvan::crc32_detail;
    // Tested once for the whole group, because every combination in it calls the PCLMULQDQ kernel.
    if (c::clmul_available()) {
        for (const Path& p : paths) {
            // Matches by the names given above, so renaming a path there would silently remove it
            // from this group. The dispatched entry is left out too.
            if (p.name != "scalar" && p.name != "ssse3") continue;
            for (const auto& [kind, data] : {std::pair{"random", &random}, std::pair{"escapes", &escapes}}) {
                // The init-capture copies the pointer out of the structured binding, which cannot
                // be captured by name before C++20. The pair is temporary, but the segment it
                // points to is static.
                benchmark::RegisterBenchmark(("DecodeThenCrc/" + p.name + "+pclmul/" + kind).c_str(),
                                             [p, data = data](benchmark::State& s) {
                                                 run_decode_then_crc(s, *data, p.decode, &c::crc32_clmul);
                                             });
            }
        }
    }
    std::vector<std::pair<std::string, CrcFn>> crcs = {{"slice16", &c::crc32_slice16}};
    if (c::clmul_available()) crcs.emplace_back("pclmul", &c::crc32_clmul);
    if (c::vclmul_available()) crcs.emplace_back("vpclmul", &c::crc32_vclmul);
    if (c::vclmul512_available()) crcs.emplace_back("vpclmul512", &c::crc32_vclmul512);
    // The CRC code reports its own kernel name, separate from the one the yEnc code reports.
    crcs.emplace_back(std::string("dispatched(") + c::kernel_name() + ")", &corvan::crc32);
    for (const auto& [name, fn] : crcs) {
        benchmark::RegisterBenchmark(("Crc32/" + name).c_str(),
                                     [fn = fn](benchmark::State& s) { run_crc(s, random, fn); });
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows from argv, so anything left is a mistake.
    // The program ends here with 1 before the segments are built.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Has to come before the run, which sees only benchmarks that are already registered.
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
