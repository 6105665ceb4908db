// Fuzz target for the NZB reader: any byte string either parses into records
// that keep the reader's promises or is refused with NzbError; nothing else may
// happen (no crash, no other exception, no overflow).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/codec/nzb_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvan;
    std::vector<NZBFile> files;
    try {
        files = parse_nzb_data(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const NzbError&) {
        return 0;
    }
    for (const auto& f : files) {
        std::int64_t sum = 0;
        for (std::size_t i = 0; i < f.segments.size(); ++i) {
            const auto& s = f.segments[i];
            if (s.bytes < 0 || s.bytes > MAX_SEGMENT_BYTES) std::abort();
            if (i > 0 && f.segments[i - 1].number > s.number) std::abort();
            sum += s.bytes;
        }
        if (sum != f.total_bytes) std::abort();
        if (f.filename.find_first_of("/\\:") != std::string::npos) std::abort();
        (void)safe_path_component(f.filename, "file");
        for (const auto& s : f.segments) (void)is_valid_message_id(s.message_id);
    }
    return 0;
}
