/*
 * Checks how an nzblnk link is turned into title, header, password and group, and that the
 * password stays out of the log on the way. A table compares whole parse results, with an empty
 * optional for refused links. The log tests capture what the parser writes, for accepted links as
 * well as for those it warns about. The mask test feeds the same links to the parser and to the
 * log mask, so the two have to agree on where a password begins and ends.
 */
#include <gtest/gtest.h>

#include "core/system/logging.h"
#include "support/log_capture.h"
#include "utils/nzblnk_parser.h"

namespace corvan {
namespace {

using corvan::testing::LogCapture;

TEST(Nzblnk, LinkTable) {
    struct Case {
        std::string link;
        std::optional<NzblnkLink> want;
    };
    // Fields are title, header, password, group; one of the first two must be filled. The scheme
    // ignores case, the keys do not, and the first of a repeated key wins. Splitting at "&" comes
    // before decoding, so "%26" stays inside a password. A "+" turns into a blank but "%2B" stays
    // a plus. Values are percent-decoded twice: "ab%2541" becomes "ab%41", then "abA". Broken
    // sequences such as "%ZZ" are kept as written.
    const Case cases[] = {
        {"nzblnk:?t=Test&h=fH0S8L&p=dorvik", NzblnkLink{"Test", "fH0S8L", "dorvik", ""}},
        {"", std::nullopt},
        {"https://example.org/get.nzb?t=A", std::nullopt},
        {"NZBLNK:?t=A&h=B", NzblnkLink{"A", "B", "", ""}},
        {"nzblnk://?t=A", NzblnkLink{"A", "", "", ""}},
        {"nzblnk:t=A", NzblnkLink{"A", "", "", ""}},
        {"nzblnk:??t=A", NzblnkLink{"A", "", "", ""}},
        {"  \tnzblnk:?h=X \n", NzblnkLink{"", "X", "", ""}},
        {"nzblnk:?t=&h=", std::nullopt},
        {"nzblnk:?T=A", std::nullopt},
        {"nzblnk:?t=A&t=B", NzblnkLink{"A", "", "", ""}},
        {"nzblnk:?t=My+Title", NzblnkLink{"My Title", "", "", ""}},
        {"nzblnk:?t=+A+", NzblnkLink{" A ", "", "", ""}},
        {"nzblnk:?t=a%2Bb", NzblnkLink{"a+b", "", "", ""}},
        {"nzblnk:?t=ab%2541&p=x%2541", NzblnkLink{"abA", "", "xA", ""}},
        {"nzblnk:?t=caf%C3%A9", NzblnkLink{"café", "", "", ""}},
        {"nzblnk:?t=A;h=B", NzblnkLink{"A;h=B", "", "", ""}},
        {"nzblnk:?t=A#x", NzblnkLink{"A#x", "", "", ""}},
        {"nzblnk:?h=X&g=alt.binaries.test", NzblnkLink{"", "X", "", "alt.binaries.test"}},
        {"nzblnk:?t=A&&&p&h=B", NzblnkLink{"A", "B", "", ""}},
        {"nzblnk:?t=bad%ZZ%4&h=%FF", NzblnkLink{"bad%ZZ%4", "\xEF\xBF\xBD", "", ""}},
        // Passwords with the characters a query gives meaning to, encoded.
        {"nzblnk:?t=T&h=H&p=a%2Bb%26c%23d%25e+f", NzblnkLink{"T", "H", "a+b&c#d%e f", ""}},
        {"nzblnk:?t=T&p=a+b", NzblnkLink{"T", "", "a b", ""}},
        {"nzblnk:?t=T&p=x#y", NzblnkLink{"T", "", "x#y", ""}},
        {"nzblnk:?t=T&p=50%", NzblnkLink{"T", "", "50%", ""}},
        {"nzblnk:?t=T&%70=encoded-name", NzblnkLink{"T", "", "encoded-name", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_nzblnk(c.link), c.want) << c.link;
    }
}

TEST(Nzblnk, LogLinesNeverShowThePassword) {
    {
        // A fresh capture for each parse, so the count of one line covers that parse alone.
        LogCapture logs;
        ASSERT_TRUE(parse_nzblnk("nzblnk:?t=Test&h=fH0S8L&p=dorvik"));
        auto lines = logs.from("src.utils.nzblnk_parser");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, "NZBLNK parsed: title='Test', header='fH0S8L...', password=***");
        EXPECT_TRUE(logs.never_contains("dorvik"));
    }
    {
        LogCapture logs;
        parse_nzblnk("nzblnk:?t=T&h=abcdefghijklmnopqrstuvwxy");
        auto lines = logs.from("src.utils.nzblnk_parser");
        ASSERT_EQ(lines.size(), 1u);
        // Of the 25 letters 20 are shown. The dots follow a short header too, as with the six
        // characters above, and NONE marks a link without a password.
        EXPECT_EQ(lines[0].message,
                  "NZBLNK parsed: title='T', header='abcdefghijklmnopqrst...', password=NONE");
    }
    struct Case {
        std::string link;
        std::string warning;
        std::string secret;
    };
    // The warning quotes at most 80 characters: the 10 of "nzblnk:?g=" and 70 of the g's, so the
    // cut falls well before the password.
    const std::string long_link = "nzblnk:?g=" + std::string(100, 'g') + "&p=hidden";
    // Masking comes before the cut. In the last case "&p=" ends at character 79, which leaves room
    // for a single "*" and not for the password's first letter.
    const Case cases[] = {
        {"nzblnk:?p=topsecret", "NZBLNK: Missing both title and header in: nzblnk:?p=***", "topsecret"},
        {"nzblnk:?p=a%26b&p=second&g=x", "NZBLNK: Missing both title and header in: nzblnk:?p=***&p=***&g=x",
         "second"},
        {"nzblnk:?%70=enc0ded", "NZBLNK: Missing both title and header in: nzblnk:?%70=***", "enc0ded"},
        {long_link, "NZBLNK: Missing both title and header in: " + long_link.substr(0, 80), "hidden"},
        {"nzblnk:?g=" + std::string(66, 'g') + "&p=s3cr", "NZBLNK: Missing both title and header in: nzblnk:?g=" +
                                                             std::string(66, 'g') + "&p=*", "s3cr"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        EXPECT_FALSE(parse_nzblnk(c.link));
        auto lines = logs.from("src.utils.nzblnk_parser");
        ASSERT_EQ(lines.size(), 1u) << c.link;
        EXPECT_EQ(lines[0].level, spdlog::level::warn);
        EXPECT_EQ(lines[0].message, c.warning);
        EXPECT_TRUE(logs.never_contains(c.secret)) << c.link;
    }
    // Texts that are not links are refused silently.
    LogCapture logs;
    EXPECT_FALSE(parse_nzblnk(""));
    EXPECT_FALSE(parse_nzblnk("magnet:?xt=1&p=x"));
    EXPECT_TRUE(logs.from("src.utils.nzblnk_parser").empty());
}

// The log mask reads a link as the parser does: whatever the parser takes for the
// password never shows in the masked text, however the link is written.
TEST(Nzblnk, LogMaskHidesWhatTheParserReadsAsPassword) {
    // Blanks, quotes, angle brackets and tabs do not end a password for the parser, so they must
    // not end it for the mask. In the last link the second "nzblnk:" is simply part of the title.
    const std::vector<std::string> links = {
        "nzblnk:?t=My Movie 2024&h=abc&p=Blank Inside",
        "nzblnk:?t=Film&h=abc&p=quote\"Inside",
        "nzblnk:?t=\"Named Title\"&h=abc&p=After'Quote",
        "nzblnk:?t=a<b>&h=x&p=Angle>Bracket",
        "nzblnk://?h=x&p=Tab\tInside",
        "nzblnk:??t=x&%70=PercentKey",
        "  nzblnk:?t=x&p=Spaced Out  ",
        "nzblnk:?t=x nzblnk:?h=y&p=Second Scheme",
    };
    for (const auto& link : links) {
        const auto parsed = parse_nzblnk(link);
        ASSERT_TRUE(parsed) << link;
        // The searches below need a password to look for.
        ASSERT_FALSE(parsed->password.empty()) << link;
        const std::string masked = logging::mask_nzblnk(link);
        EXPECT_EQ(masked.find(parsed->password), std::string::npos) << masked;
        // Not even a word of it.
        for (std::size_t cut = 0; cut + 4 <= parsed->password.size(); ++cut) {
            // Slides a four-byte window over the password: "PercentKey" is tried from "Perc" to
            // "tKey".
            EXPECT_EQ(masked.find(parsed->password.substr(cut, 4)), std::string::npos) << masked;
        }
    }
}

TEST(Nzblnk, FirstOfList) {
    // An empty list gives an empty string, and a value is returned with its blanks.
    EXPECT_EQ(_first({}), "");
    EXPECT_EQ(_first({" a ", "b"}), " a ");
}

}  // namespace
}  // namespace corvan
