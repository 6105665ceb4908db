// Masking of secrets before they reach a log line.

#include <gtest/gtest.h>

#include "core/system/logging.h"

using corvan::logging::mask_nzblnk;
using corvan::logging::mask_secret;

TEST(Logging, MaskSecretKeepsFirstAndLastCodePoint) {
    struct Case { const char* secret; const char* masked; };
    const Case cases[] = {
        {"", "***"},
        {"a", "***"},
        {"ab", "***"},
        {"abc", "a*c"},
        {"secret", "s****t"},
        {"0123456789", "0********9"},
        // Counted in characters, not bytes: multi-byte letters stay whole.
        {"äö", "***"},
        {"äbü", "ä*ü"},
        {"Päßwört", "P*****t"},
        {"🔑ab🦊", "🔑**🦊"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secret(c.secret), c.masked) << c.secret;
}

TEST(Logging, MaskNzblnkHidesOnlyThePassword) {
    struct Case { const char* text; const char* masked; };
    const Case cases[] = {
        {"nzblnk:?t=Title&h=abc&p=secret&g=alt.binaries", "nzblnk:?t=Title&h=abc&p=***&g=alt.binaries"},
        {"nzblnk://?p=secret", "nzblnk://?p=***"},
        {"NZBLNK:?p=secret&t=x", "NZBLNK:?p=***&t=x"},
        {"nzblnk:?t=x&%70=secret", "nzblnk:?t=x&%70=***"},  // a percent-encoded key is the same key
        // A link runs to the end of the text, as the parser reads it: a password reaches
        // the next '&' whatever blanks, quotes or further links stand in it.
        {"opening nzblnk:?t=a&p=one and nzblnk:?p=two&h=b now", "opening nzblnk:?t=a&p=***&h=b now"},
        {"\"nzblnk:?h=x&p=pw\"", "\"nzblnk:?h=x&p=***"},
        {"nzblnk:?t=My Movie 2024&h=abc&p=secret", "nzblnk:?t=My Movie 2024&h=abc&p=***"},
        {"nzblnk:?h=abc&p=se\"cr et&g=x", "nzblnk:?h=abc&p=***&g=x"},
        {"nzblnk:?t=a nzblnk:?p=inner", "nzblnk:?t=a nzblnk:?p=***"},  // a link inside a value
        {"nzblnk:?t=x&p=", "nzblnk:?t=x&p="},  // nothing to hide
        {"nzblnk:?t=pp&pp=keep&h=p=", "nzblnk:?t=pp&pp=keep&h=p="},
        {"no link here p=visible", "no link here p=visible"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_nzblnk(c.text), c.masked) << c.text;
}
