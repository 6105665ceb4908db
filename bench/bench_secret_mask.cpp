// The secret masker over texts an indexer can send: 256 KB and 1 MB of "a://", of "&amp;",
// of "%25" and of plain words, masked by shape (mask_addresses) and by value (mask, with
// a dozen registered secrets, some spelling escapes). Prints the wall time per text; every
// row is linear in the text's size, so the 1 MB row takes about four times the 256 KB one.
// The nzblnk rows mask a start's argument of links (logging::mask_nzblnk): one link of one
// "p" field after another, schemes without a field, and one link of many fields.
//
//   build/bench/bench_secret_mask [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/system/logging.h"
#include "core/system/secret_mask.h"

using namespace corvan;

namespace {

std::string repeat(const std::string& piece, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + piece.size());
    while (out.size() < bytes) out += piece;
    return out;
}

template <typename F>
double best_ms(int rounds, F&& f) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    secret_mask::set_source("bench", {"9f3bc2e8a41d7065", "ab%25cd", "a&amp;bc", "ab\\\\cd", "Key9%2",
                                      "p\xC3\xA4ss-w\xC3\xB6rd", "Fe3d:Pass", "c0ffee5eed1234ab", "48213907",
                                      "Arch&ve pw+1", "feeduser", "k\xF0\x9F\x94\x91y9"});
    const std::pair<const char*, std::string> pieces[] = {
        {"a://", "a://"}, {"&amp;", "&amp;"}, {"%25", "%25"}, {"words", "Some.Release.2026.1080p "},
        {"addresses", "https://u:p@h/x?i=1&amp;r=abc#k=v "}};
    std::size_t sink = 0;
    std::printf("%-10s %8s %14s %14s\n", "text", "size", "shape ms", "value ms");
    for (const auto& [name, piece] : pieces) {
        for (const std::size_t size : {std::size_t{256} << 10, std::size_t{1} << 20}) {
            const std::string text = repeat(piece, size);
            const double shape = best_ms(rounds, [&] { sink += secret_mask::mask_addresses(text).size(); });
            const double value = best_ms(rounds, [&] { sink += secret_mask::mask(text).size(); });
            std::printf("%-10s %7zuK %14.1f %14.1f\n", name, size >> 10, shape, value);
        }
    }
    std::printf("\n%-10s %8s %14s\n", "nzblnk", "size", "mask ms");
    const std::pair<const char*, std::string> links[] = {
        {"links", "nzblnk:&p=1&"}, {"schemes", "nzblnk:"}, {"fields", "&t=x&p=pw"}};
    for (const auto& [name, piece] : links) {
        for (const std::size_t size : {std::size_t{256} << 10, std::size_t{1} << 20}) {
            const std::string text = "nzblnk:?h=x" + repeat(piece, size);
            const double ms = best_ms(rounds, [&] { sink += logging::mask_nzblnk(text).size(); });
            std::printf("%-10s %7zuK %14.1f\n", name, size >> 10, ms);
        }
    }
    return sink == 0 ? 1 : 0;
}
