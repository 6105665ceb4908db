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
        {"IPv6 host", "GET https://[2001:db8::5]:5076/getnzb/1.nzb?apikey=hunter2hunter&i=48213 failed",
         "GET https://[2001:db8::5]:5076/getnzb/1.nzb?apikey=***&i=*** failed"},
        {"IPv6 host, no ?", "https://[::1]/getnzb/1.nzb&r=K1", "https://[::1]/getnzb/1.nzb&r=***"},
        {"IPv6 host with a zone and user info", "(https://me:pw@[fe80::1%25eth0]:80/x?r=K1)",
         "(https://***@[fe80::1%25eth0]:80/x?r=***)"},
        {"a [ in a password", "https://me:p[w@h/x?r=K1", "https://***@h/x?r=***"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_addresses(c.text), c.masked) << c.what;
}

TEST(SecretMask, AnAddressGivesItsUserValuesButNotTheRequestsShape) {
    const auto got = secret_mask::address_secrets(
        "https://me7:p%40ss@h/rss?t=-2&dl=1&i=48213&r=K%2B1&num=100&cat=5000,5040;passkey=PK1#apikey=AK1");
    for (const char* want : {"me7", "p%40ss", "p@ss", "48213", "K%2B1", "K+1", "PK1", "AK1"}) {
        EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want;
    }
    for (const char* shape : {"-2", "100", "5000,5040"}) {
        EXPECT_EQ(std::find(got.begin(), got.end(), shape), got.end()) << shape;
    }
}

// A secret that itself spells an escape is masked as written too (the clear reading is
// always tried beside the escaped one), and one ending in a piece of an escape is found
// before what follows; a non-ASCII secret is masked in each claimed encoding of its
// characters. The rows are inputs a fuzzer found.
TEST(SecretMask, TheClearSpellingAndEveryClaimedEncodingAreMasked) {
    struct Case {
        const char* what;
        std::string secret;
        std::string text;
        std::string masked;
    };
    const Case cases[] = {
        {"a secret spelling a percent escape, in clear", "ab%25cd", "x ab%25cd y", "x *** y"},
        {"the same, its % encoded", "ab%25cd", "x ab%2525cd y", "x *** y"},
        {"a secret spelling a reference, in clear", "a&amp;bc", "x a&amp;bc y", "x *** y"},
        {"the same, XML-escaped", "a&amp;bc", "x a&amp;amp;bc y", "x *** y"},
        {"a secret of two backslashes, in clear", "ab\\\\cd", "x ab\\\\cd y", "x *** y"},
        {"the same, JSON-escaped", "ab\\\\cd", "x ab\\\\\\\\cd y", "x *** y"},
        {"a secret ending in %2 before 56", "Key9%2", "x Key9%256 y", "x ***56 y"},
        {"a secret ending in & before amp;", "Key9&", "x Key9&amp; y", "x *** y"},
        {"non-ASCII in clear", "p\xC3\xA4ss-w\xC3\xB6rd", "x p\xC3\xA4ss-w\xC3\xB6rd y", "x *** y"},
        {"non-ASCII as decimal references", "p\xC3\xA4ss-w\xC3\xB6rd", "x p&#228;ss-w&#246;rd y", "x *** y"},
        {"non-ASCII as hex references", "p\xC3\xA4ss-w\xC3\xB6rd", "x p&#xE4;ss-w&#xf6;rd y", "x *** y"},
        {"non-ASCII as named references", "p\xC3\xA4ss-w\xC3\xB6rd", "x p&auml;ss-w&ouml;rd y", "x *** y"},
        {"non-ASCII as JSON escapes", "p\xC3\xA4ss-w\xC3\xB6rd", R"(x p\u00e4ss-w\u00F6rd y)", "x *** y"},
        {"non-ASCII percent-encoded", "p\xC3\xA4ss-w\xC3\xB6rd", "x p%C3%A4ss-w%c3%b6rd y", "x *** y"},
        {"non-ASCII, bytes half encoded", "p\xC3\xA4ss-w\xC3\xB6rd", "x p\xC3%A4ss-w%C3\xB6rd y", "x *** y"},
        {"beyond the first plane, JSON surrogates", "k\xF0\x9F\x94\x91y9", R"(x k\ud83d\udd11y9 y)", "x *** y"},
        {"beyond the first plane, a reference", "k\xF0\x9F\x94\x91y9", "x k&#128273;y9 y", "x *** y"},
        {"a no-break space as &nbsp;", "pw\xC2\xA0" "42x", "x pw&nbsp;42x y", "x *** y"},
        {"a wrong character is no match", "p\xC3\xA4ss-w\xC3\xB6rd", "x p&#229;ss-w&#246;rd y", "x p&#229;ss-w&#246;rd y"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_value(c.text, c.secret), c.masked) << c.what;
}

// A long text of address starts, separators and escapes is masked whole (the time it takes
// is the benchmark's, bench_secret_mask).
TEST(SecretMask, ALongTextOfAddressStartsIsMaskedWhole) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "a://";
    text += "u:pw@h/x?r=K1";
    const std::string masked = mask_addresses(text);
    EXPECT_EQ(masked.substr(masked.size() - 17), "a://***@h/x?r=***");
    EXPECT_EQ(mask_value(std::string(40000, '%') + "Key9%2", "Key9%2"), std::string(40000, '%') + "***");
}

// Only the credentials of an address are registered by value: the values of keys that name
// one, the user info, and values random enough to be one. The ordinary values of the same
// address ("mode=full", "uid=2026", "lang=english") leave every other text as it was, and are
// masked by shape inside an address only.
TEST(SecretMask, OnlyCredentialsOfAnAddressAreMaskedByValue) {
    const std::string head = "https://tracker.test/rss.php?uid=2026&passkey=PKx7q2M9&mode=full&lang=english";
    const std::string feed = head + "&sig=Sg44Kq&token=Tk9zz&user=alice7&pass=Pw%21x9&api_key=AK2345&key=K77x"
                             "&apikey=AK9911&r=R7x7&auth=Au55h&i=48213&h=0c9a8f7e6d5b4a39281f&sort=newest";
    const auto got = secret_mask::address_secrets(feed);
    for (const char* want : {"PKx7q2M9", "Sg44Kq", "Tk9zz", "alice7", "Pw%21x9", "Pw!x9", "AK2345", "K77x", "AK9911",
                             "R7x7", "Au55h", "48213", "0c9a8f7e6d5b4a39281f"}) {
        EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want << " is not registered";
    }
    for (const char* ordinary : {"2026", "full", "english", "newest"}) {
        EXPECT_EQ(std::find(got.begin(), got.end(), ordinary), got.end()) << ordinary << " is registered";
    }
    secret_mask::set_source("test-ordinary", got);
    const std::string line = "Disk full while writing 2026-12-29 backup of Movie.2026.english.mkv";
    EXPECT_EQ(secret_mask::mask(line), line);
    EXPECT_EQ(secret_mask::mask("passkey PKx7q2M9 sent"), "passkey *** sent");
    EXPECT_EQ(secret_mask::mask_address_text("GET " + head + " failed: " + line),
              "GET https://tracker.test/rss.php?uid=***&passkey=***&mode=***&lang=*** failed: " + line);
    secret_mask::drop_source("test-ordinary");
}

TEST(SecretMask, ARandomValueIsTakenForACredential) {
    struct Case {
        const char* value;
        bool random;
    };
    const Case cases[] = {
        {"0c9a8f7e6d5b4a39281f", true},  {"aZ3kP9qL2mX7vB4n", true}, {"Q2hhbmdlTWUxMjM0NTY3OA==", true},
        {"english", false},              {"0c9a8f7e6d5b4a3", false},  {"1234567890123456789", false},
        {"abcdefghijklmnopqrstu", false}, {"aaaaaaaa11111111", false}, {"Some Title 2026 1080p", false},
        // Names, however mixed: a word separator makes a value no token.
        {"The.Expanse.S01E01.1080p", false}, {"Ubuntu.Desktop.2404.amd64", false},
        {"Debian-12.5.0-amd64-netinst", false}, {"downloads/tv/Show2026x264", false},
        {"Show_Name_S02E11_2160p", false},
    };
    for (const auto& c : cases) EXPECT_EQ(secret_mask::random_enough(c.value), c.random) << c.value;
}

// The ordinary values of an address are never registered by value, whatever key holds them:
// a release or file name of any other key, a word of letters only of a credential key
// (shorter than MIN_WORD_SECRET_LENGTH, or common) and the same as user info. The log line
// that names them later stays as it is; inside an address they are masked by shape.
TEST(SecretMask, OrdinaryValuesOfAnAddressAreNeverRegistered) {
    struct Case {
        const char* address;
        const char* value;
    };
    const Case cases[] = {
        {"https://h/api?t=search&q=The.Expanse.S01E01.1080p", "The.Expanse.S01E01.1080p"},
        {"https://h/dl?name=Ubuntu.Desktop.2404.amd64&x=1", "Ubuntu.Desktop.2404.amd64"},
        {"https://h/get?file=Debian-12.5.0-amd64-netinst", "Debian-12.5.0-amd64-netinst"},
        {"https://h/get?dir=/downloads/tv/Show2026x264", "/downloads/tv/Show2026x264"},
        {"https://h/get?user=admin&key=true", "admin"},
        {"https://h/get?user=admin&key=true", "true"},
        {"https://h/get?user=anonymous&pass=guest", "anonymous"},
        {"https://h/get?user=anonymous&pass=guest", "guest"},
        {"https://admin:secret@h/get", "admin"},
        {"https://admin:secret@h/get", "secret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto got = secret_mask::address_secrets(c.address);
        EXPECT_EQ(std::find(got.begin(), got.end(), c.value), got.end()) << c.value << " is registered";
        const std::string shown = secret_mask::take_addresses(std::string("GET ") + c.address);
        EXPECT_EQ(shown.find(c.value), std::string::npos) << "not masked by shape: " << shown;
        const std::string line = std::string("Downloaded ") + c.value + " OK";
        EXPECT_EQ(secret_mask::mask(line), line);
    }
    // A credential of a credential key is, also in an address with a bracketed host.
    const std::string shown =
        secret_mask::take_addresses("GET https://[2001:db8::5]:5076/getnzb/1.nzb?apikey=hunter2hunter&user=admin7 x");
    EXPECT_EQ(shown, "GET https://[2001:db8::5]:5076/getnzb/1.nzb?apikey=***&user=*** x");
    EXPECT_EQ(secret_mask::mask("key hunter2hunter of admin7"), "key *** of ***");
    secret_mask::drop_source(secret_mask::HANDED_SOURCE);
}

// What one hand-over registers is bounded, and so is what all of them hold: a text of
// thousands of addresses registers the first MAX_SECRETS_PER_HANDOVER of their credentials
// (the rest of it is masked by shape), the source keeps the newest MAX_HANDED_SECRETS.
TEST(SecretMask, AHandOverRegistersABoundedNumberOfSecrets) {
    secret_mask::drop_source(secret_mask::HANDED_SOURCE);
    const std::size_t before = secret_mask::known().size();
    const auto key = [](int round, int i) { return "K" + std::to_string(round) + "x" + std::to_string(100000 + i) + "z"; };
    for (int round = 0; round < 6; ++round) {
        std::string text;
        for (int i = 0; i < 2000; ++i) text += "https://h/x.nzb?apikey=" + key(round, i) + " ";
        const std::string shown = secret_mask::take_addresses(text);
        EXPECT_EQ(shown.find("apikey=K"), std::string::npos) << "a key of the text shows";
        EXPECT_LE(secret_mask::known().size(), before + secret_mask::MAX_HANDED_SECRETS) << round;
        EXPECT_EQ(secret_mask::mask("key " + key(round, 0)), "key ***") << "the first of the newest hand-over";
    }
    EXPECT_EQ(secret_mask::mask("key " + key(5, 1999)), "key " + key(5, 1999)) << "beyond the bound of one hand-over";
    secret_mask::drop_source(secret_mask::HANDED_SOURCE);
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
        config.set("remote_ftp_pass", "FtpPw#1");
        config.set("backup_password", "BackupPw2");
        config.set("providers", Json::array({Json{{"host", "news.test"}, {"username", "u"}, {"password", "NntpPw3"}}}));
        config.set("webhooks", Json::array({Json{{"provider", "Email"}, {"smtp_pass", "SmtpPw4"}}}));
        log->info("a https://idx.test/getnzb/nzKey0451.nzb b 77123 c rssKey88 d RssPass9 e Arch+pw%21");
        log->info("passwords FtpPw#1 BackupPw2 NntpPw3 SmtpPw4");
        ConfigManager reloaded(dir / "cfg");
        config.set("remote_rss_feeds", Json::array());
        log->info("still known through the reloaded store: rssKey88");
    }
    log->info("forgotten: nzKey0451");
    const auto records = logs.from("src.test.secret_mask");
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].message, "a https://idx.test/getnzb/***.nzb b *** c *** d *** e ***");
    EXPECT_EQ(records[1].message, "passwords *** *** *** ***");
    EXPECT_EQ(records[2].message, "still known through the reloaded store: ***");
    EXPECT_EQ(records[3].message, "forgotten: nzKey0451");
}

}  // namespace
}  // namespace corvan
