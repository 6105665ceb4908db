// Fuzz target for the readers of forum board pages: any byte string yields a result
// within the readers' bounds; nothing else may happen (no crash, no exception, no
// runaway time on large or odd pages).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/forum/board_page.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvan::forum::board_page;
    const std::string_view page(reinterpret_cast<const char*>(data), size);
    try {
        const std::string token = security_token(page);
        if (token.size() > MAX_FIELD_VALUE || token.find('"') != std::string::npos) std::abort();
        const std::string hash = hidden_field(page, "posthash");
        if (hash.size() > MAX_FIELD_VALUE || hash.find('"') != std::string::npos) std::abort();
        if (const auto target = refresh_target(page)) {
            if (target->empty() || target->size() > MAX_FIELD_VALUE || target->find('"') != std::string::npos) {
                std::abort();
            }
        }
        if (const auto text = error_text(page)) {
            // MAX_ERROR_CHARS code points of at most four bytes, and the mark of a cut.
            if (text->size() > MAX_ERROR_CHARS * 4 + 3) std::abort();
            if (!text->empty() && (text->front() == ' ' || text->back() == ' ')) std::abort();
        }
        const std::string charset = charset_name(page);
        for (char c : charset) {
            if (c >= 'A' && c <= 'Z') std::abort();
        }
    } catch (...) {
        std::abort();
    }
    return 0;
}
