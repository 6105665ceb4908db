// Fuzz target for the reader of nzblnk: links: any text either is no link or gives a
// link with a title or a header; the masked and the stripped forms never carry a
// password the link holds, and nothing throws.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/nzblnk_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvan;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto link = parse_nzblnk(text);
        if (link && link->title.empty() && link->header.empty()) std::abort();
        const std::string masked = mask_nzblnk_password(text);
        const std::string stripped = strip_nzblnk_password(text);
        if (link && !link->password.empty()) {
            // What is left of the link must not read back to the password.
            const auto again = parse_nzblnk(stripped);
            if (again && again->password == link->password) std::abort();
            const auto masked_link = parse_nzblnk(masked);
            if (masked_link && masked_link->password == link->password && link->password != "***") std::abort();
        }
    } catch (...) {
        std::abort();
    }
    return 0;
}
