// utf8_cut: a text cut for a log line or a row keeps whole characters and says that it
// was cut, so a path that ends at the cut is not taken for the whole path.

#include <gtest/gtest.h>

#include <string>

#include "utils/utf8.h"

using namespace corvan;

TEST(Utf8Cut, ACutTextEndsWithAMarkAndKeepsWholeCharacters) {
    struct Case {
        std::string text;
        std::size_t n;
        std::string cut;
    };
    const Case cases[] = {
        {"short", 10, "short"},                                   // not longer: unchanged, no mark
        {"exact", 5, "exact"},                                    // as long as allowed: unchanged
        {"/data/Release/part1.rar", 13, "/data/Release\u2026"},   // longer: cut and marked
        {"\u00E4\u00F6\u00FC\u00DF", 2, "\u00E4\u00F6\u2026"},    // code points, never bytes
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utf8_cut(c.text, c.n), c.cut);
    }
}
