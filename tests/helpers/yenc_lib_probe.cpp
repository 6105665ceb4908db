// Test helper: loads the optional native yEnc library below the program folder given
// as the first argument (twice, as two callers would), encodes a fixed buffer and
// prints what happened, one item per line:
//   LOG <level> <message>   each record of the upload engine's logger
//   LIB 0|1                 whether the native library is in use
//   TEXT <hex>              the encoded text of the bytes 0..299
// A fresh process per run, because the library is looked for once per process.

#include <cstdio>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "engine/codec/yenc.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    corvan::testing::LogCapture capture;
    corvan::load_yenc_library(argv[1]);
    corvan::load_yenc_library(argv[1]);
    std::vector<std::uint8_t> data(300);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    const auto [text, crc] = corvan::_yenc_encode(data);
    for (const auto& r : capture.from("src.engine.native_uploader"))
        std::printf("LOG %s %s\n", spdlog::level::to_string_view(r.level).data(), r.message.c_str());
    std::printf("LIB %d\n", corvan::_yenc_lib() ? 1 : 0);
    std::string hex;
    for (unsigned char c : text) {
        static const char* d = "0123456789abcdef";
        hex += d[c >> 4];
        hex += d[c & 15];
    }
    std::printf("TEXT %s\nCRC %s\n", hex.c_str(), crc.c_str());
    return 0;
}
