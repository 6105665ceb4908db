// Masking of secrets before they reach a log line.

#include <gtest/gtest.h>

#include "core/system/logging.h"
#include "core/system/secret_mask.h"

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
        {"a&p=before nzblnk:?t=x", "a&p=before nzblnk:?t=x"},  // no link before its scheme
        {"nzblnk:nzblnk:?p=pw&nzblnk:&p=two", "nzblnk:nzblnk:?p=***&nzblnk:&p=***"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_nzblnk(c.text), c.masked) << c.text;
}

// A big argument (a second start may send megabytes) is masked whole, each of its links,
// however many schemes and fields it holds (the time it takes is the benchmark's,
// bench_secret_mask).
TEST(Logging, MaskNzblnkMasksABigArgumentWhole) {
    struct Case {
        const char* what;
        std::string piece, masked_piece;
        std::string tail, masked_tail;
    };
    const Case cases[] = {
        {"many links of one field", "nzblnk:&p=1&", "nzblnk:&p=***&", "", ""},
        {"many schemes in one value", "nzblnk:", "nzblnk:", "?t=a b&p=last pw&h=x", "?t=a b&p=***&h=x"},
        {"many fields of one link", "&t=x&p=pw", "&t=x&p=***", " nzblnk:?p=end", ""},  // the last value runs to the end
    };
    for (const auto& c : cases) {
        std::string text = "nzblnk:?h=head";
        std::string masked = text;
        for (int i = 0; i < 20000; ++i) {
            text += c.piece;
            masked += c.masked_piece;
        }
        text += c.tail;
        masked += c.masked_tail;
        EXPECT_EQ(mask_nzblnk(text), masked) << c.what;
    }
}

// The password of a link the user handed over is registered by value for the run, as
// written and as the link parser decodes it.
TEST(Logging, TakeNzblnkRegistersTheLinksPassword) {
    corvan::secret_mask::drop_source(corvan::secret_mask::HANDED_SOURCE);
    EXPECT_EQ(corvan::logging::take_nzblnk("nzblnk:?t=T&h=H&p=Zeb%252Bra+9&g=a.b"), "nzblnk:?t=T&h=H&p=***&g=a.b");
    EXPECT_EQ(corvan::secret_mask::mask("unpack with Zeb+ra 9 failed"), "unpack with *** failed");
    EXPECT_EQ(corvan::secret_mask::mask("unpack with Zeb%2Bra 9 failed"), "unpack with *** failed");
    corvan::secret_mask::drop_source(corvan::secret_mask::HANDED_SOURCE);
}
