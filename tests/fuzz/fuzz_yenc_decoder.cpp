// Fuzz target for the yEnc article decoder: any article body decodes within the body's
// size, the CRC it reports is that of the bytes it gave, and the kernel chosen for this
// machine gives exactly the bytes and header values of the scalar reference.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/codec/crc32.h"
#include "engine/codec/yenc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvan;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    try {
        std::vector<std::uint8_t> want(size + 64);
        YencArticleInfo want_info;
        const std::size_t want_len = yenc_detail::decode_article_scalar(body, want.data(), want_info);
        if (want_len > size) std::abort();
        const DecodedArticle got = decode_article(body);
        if (got.decoded.size() != want_len) std::abort();
        if (std::string_view(got.decoded) != std::string_view(reinterpret_cast<const char*>(want.data()), want_len)) {
            std::abort();
        }
        if (got.info.crc != want_info.crc || got.info.crc != crc32(got.decoded.data(), got.decoded.size())) std::abort();
        if (got.info.meta != want_info.meta || got.info.yend != want_info.yend) std::abort();
        if (got.crc_ok != want_info.crc_ok || got.filename != want_info.filename) std::abort();
        // A part that claims a complete, checked article must have both of its lines.
        if (got.crc_ok && !(got.info.has_begin && got.info.has_end)) std::abort();
    } catch (...) {
        std::abort();
    }
    return 0;
}
