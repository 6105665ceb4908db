// The masking of known secrets by value (every encoding a text gives them) and of what an
// address carries of a user's by shape (every separator, with or without "?"); the
// settings store registers its secrets at load and at every change.

#include <gtest/gtest.h>

#include "core/settings/config_manager.h"
#include "core/system/secret_mask.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

using secret_mask::mask_addresses;
using secret_mask::mask_value;

TEST(SecretMask, AKnownValueIsMaskedInEveryEncoding) {
    const std::string secret = "Arch&ve pw+1/\"x";
    struct Case {
        const char* what;
        std::string text;
        std::string masked;
    };
    const Case cases[] = {
        {"clear", "pw Arch&ve pw+1/\"x end", "pw *** end"},
        {"percent-encoded, upper case", "?p=Arch%26ve%20pw%2B1%2F%22x&n=1", "?p=***&n=1"},
        {"percent-encoded, lower case, blank as +", "?p=Arch%26ve+pw%2b1%2f%22x", "?p=***"},
        {"every byte encoded", "%41%72%63%68%26%76%65%20%70%77%2B%31%2F%22%78", "***"},
        {"HTML/XML-escaped", "<a href=\"x?p=Arch&amp;ve pw+1/&quot;x\">", "<a href=\"x?p=***\">"},
        {"numeric references", "Arch&#38;ve pw+1/&#x22;x", "***"},
        {"JSON-escaped", R"({"err": "Arch&ve pw+1\/\"x"})", R"({"err": "***"})"},
        {"JSON unicode escapes", R"("Arch\u0026ve pw+1/\u0022x")", R"("***")"},
        {"twice", "Arch&ve pw+1/\"x and Arch%26ve%20pw%2B1%2F%22x", "*** and ***"},
        {"a part is no match", "Arch&ve pw+", "Arch&ve pw+"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_value(c.text, secret), c.masked) << c.what;
}

TEST(SecretMask, AnAddressLosesItsUserValuesWhateverItsShape) {
    struct Case {
        const char* what;
        const char* text;
        const char* masked;
    };
    const Case cases[] = {
        {"query", "GET https://h/api?t=get&id=7&apikey=K1 failed", "GET https://h/api?t=***&id=***&apikey=*** failed"},
        {"no ?", "https://h/getnzb/1.nzb&i=48213&r=K1", "https://h/getnzb/1.nzb&i=***&r=***"},
        {"&amp;", "https://h/getnzb/1.nzb&amp;i=48213&amp;r=K1", "https://h/getnzb/1.nzb&amp;i=***&amp;r=***"},
        {"&#38;", "https://h/getnzb/1.nzb&#38;r=K1", "https://h/getnzb/1.nzb&#38;r=***"},
        {"; in a path", "https://h/dl;passkey=K1/1.nzb", "https://h/dl;passkey=***/1.nzb"},
        {"fragment", "https://h/getnzb/1.nzb#apikey=K1", "https://h/getnzb/1.nzb#apikey=***"},
        {"userinfo", "from https://me:pw@h/x: 404", "from https://***@h/x: 404"},
        {"several addresses", "a http://h/x&r=K1 b http://g/y;k=K2.", "a http://h/x&r=*** b http://g/y;k=***"},
        {"no address", "Tom & Jerry; key=value #tag=1", "Tom & Jerry; key=value #tag=1"},
        {"no value", "https://h/a;b&c#d", "https://h/a;b&c#d"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_addresses(c.text), c.masked) << c.what;
}

TEST(SecretMask, AnAddressGivesItsUserValuesButNotTheRequestsShape) {
    const auto got = secret_mask::address_secrets(
        "https://me:p%40ss@h/rss?t=-2&dl=1&i=48213&r=K%2B1&num=100&cat=5000,5040;passkey=PK1#apikey=AK1");
    for (const char* want : {"me", "p%40ss", "p@ss", "48213", "K%2B1", "K+1", "PK1", "AK1"}) {
        EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want;
    }
    for (const char* shape : {"-2", "100", "5000,5040"}) {
        EXPECT_EQ(std::find(got.begin(), got.end(), shape), got.end()) << shape;
    }
}

// A settings store makes its secrets known when it loads and at each change, and forgets
// them when it goes; every log record is masked by them before any output sees it.
TEST(SecretMask, TheSettingsStoreRegistersItsSecretsAndTheLogMasksThem) {
    testing::ScratchDir dir("corvan-secret-mask");
    testing::LogCapture logs;
    const auto log = logging::get("src.test.secret_mask");
    {
        ConfigManager config(dir / "cfg");
        config.set("remote_nzn_feeds", Json::array({Json{{"url", "https://idx.test"}, {"api_key", "nzKey0451"}}}));
        config.set("remote_rss_feeds", Json::array({Json{{"url", "https://u:RssPass9@r.test/rss?i=77123&r=rssKey88"}}}));
        config.set("manual_password", "Arch pw!");
        log->info("a https://idx.test/getnzb/nzKey0451.nzb b 77123 c rssKey88 d RssPass9 e Arch+pw%21");
        ConfigManager reloaded(dir / "cfg");
        config.set("remote_rss_feeds", Json::array());
        log->info("still known through the reloaded store: rssKey88");
    }
    log->info("forgotten: nzKey0451");
    const auto records = logs.from("src.test.secret_mask");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].message, "a https://idx.test/getnzb/***.nzb b *** c *** d *** e ***");
    EXPECT_EQ(records[1].message, "still known through the reloaded store: ***");
    EXPECT_EQ(records[2].message, "forgotten: nzKey0451");
}

}  // namespace
}  // namespace corvan
