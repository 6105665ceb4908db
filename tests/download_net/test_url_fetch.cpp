// NZB fetch by address against a loopback HTTPS server.

#include <thread>

#include "core/system/secret_mask.h"
#include "net_rig.h"
#include "support/eventually.h"

namespace corvan::testing {
namespace {

namespace fs = std::filesystem;

class UrlFetch : public NetRig {
protected:
    // Each fetch appends to the same recorder, so a test that compares whole key lists after
    // several fetches has to clear it in between.
    std::optional<fs::path> fetch(const std::string& path) {
        return download_nzb_url(server.url(path), tmp, log.sink(), net);
    }
    // Two levels below the scratch folder on purpose: a name that climbed out by "../.." would
    // land inside the scratch folder, where the test can look for it.
    fs::path tmp = dir / "data" / "dl_tmp";
};

TEST_F(UrlFetch, BodiesUnderFiftyBytesAreRefusedAndFiftyAreStored) {
    struct Case {
        std::size_t size;
        bool stored;
    };
    for (const Case c : {Case{49, false}, Case{50, true}}) {
        SCOPED_TRACE(c.size);
        log.lines.clear();
        // Both bodies have the same accepted NZB shape and differ only in padding, so nothing but
        // the size decides.
        const std::string body = nzb_of_size(c.size);
        ASSERT_EQ(body.size(), c.size);
        server.set("/x" + std::to_string(c.size) + ".nzb", Route{200, body});
        const auto got = fetch("/x" + std::to_string(c.size) + ".nzb");
        EXPECT_EQ(got.has_value(), c.stored);
        if (c.stored) {
            EXPECT_EQ(read_file(*got), body);
        } else {
            EXPECT_EQ(log.keys().back(), "dl.nzb_empty");
        }
    }
    // Only the 50-byte body left a file.
    EXPECT_EQ(files_in(tmp).size(), 1u);
}

TEST_F(UrlFetch, StoredNameComesFromTheLastPathSegmentAndStaysInTheFolder) {
    struct Case {
        const char* target;
        const char* name;
    };
    // The query and fragment are cut, the last segment is decoded, and then only the part after
    // the last slash, backslash or colon counts: "a%5Cb%3Ac.nzb" decodes to "a\b:c.nzb" and gives
    // "c.nzb". A plus stays a plus, ".nzb" is added unless present in either case, and the invalid
    // byte FF becomes U+FFFD.
    const Case cases[] = {
        {"/dl/My%20File.nzb?x=1&y=2", "My File.nzb"},
        {"/getnzb", "getnzb.nzb"},
        {"/a/..%2F..%2Fx.nzb", "x.nzb"},
        {"/list.txt", "list.txt.nzb"},
        {"/UP.NZB", "UP.NZB"},
        {"/dir/", ".nzb"},
        {"/a%5Cb%3Ac.nzb", "c.nzb"},
        {"/%2E%2E", "...nzb"},
        {"/a+b.nzb#frag", "a+b.nzb"},
        {"/bad%FF.nzb", "bad\xEF\xBF\xBD.nzb"},
    };
    const std::string body = make_nzb();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        std::string route = c.target;
        // A fragment is not sent to the server, so the route must not contain it. Without a "#",
        // find gives npos and the whole target stays.
        route = route.substr(0, route.find('#'));
        server.set(route, Route{200, body});
        const auto got = fetch(c.target);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->filename().string(), c.name);
        EXPECT_EQ(fs::weakly_canonical(got->parent_path()), fs::weakly_canonical(tmp));
        EXPECT_EQ(read_file(*got), body);
        EXPECT_EQ(log.values("dl.nzb_downloaded")["name"], c.name);
    }
    // From the target folder "../../x.nzb" would end here, and a single step up would end in
    // "data".
    EXPECT_FALSE(fs::exists(dir / "x.nzb"));
    EXPECT_FALSE(fs::exists(dir / "data" / "x.nzb"));
}

TEST_F(UrlFetch, LogsTheFetchAndTheSizeInKibWithOneDecimalAndSendsItsUserAgent) {
    // 1536 bytes are 1.5 KiB, a value that whole-number rounding could not show. The size is
    // asserted first because make_nzb only promises a minimum.
    const std::string body = make_nzb("s", 1536);
    ASSERT_EQ(body.size(), 1536u);
    server.set("/k.nzb", Route{200, body});
    ASSERT_TRUE(fetch("/k.nzb"));
    EXPECT_EQ(log.keys(), (std::vector<std::string>{"dl.downloading_nzb", "dl.nzb_downloaded"}));
    EXPECT_EQ(log.values("dl.downloading_nzb")["url"], server.url("/k.nzb"));
    EXPECT_EQ(log.values("dl.nzb_downloaded")["size"], "1.5");
    EXPECT_NE(server.heads().back().find("User-Agent: Mozilla/5.0 (Corvan Uploader)"), std::string::npos);
}

TEST_F(UrlFetch, ASecondFetchOfTheSameAddressReplacesTheFile) {
    server.set("/same.nzb", Route{200, make_nzb("first")});
    ASSERT_TRUE(fetch("/same.nzb"));
    server.set("/same.nzb", Route{200, make_nzb("second")});
    const auto got = fetch("/same.nzb");
    ASSERT_TRUE(got);
    EXPECT_EQ(read_file(*got), make_nzb("second"));
    EXPECT_EQ(files_in(tmp).size(), 1u);
}

TEST_F(UrlFetch, RefusedAnswersLogTheirKeyAndStoreNothing) {
    Route not_found{404, "<html><body>gone</body></html>"};
    not_found.reason = "Not Found";
    server.set("/missing.nzb", not_found);
    // Status 200 does not make it an NZB: a login page and a foreign XML document are refused by
    // their content.
    server.set("/page.nzb", Route{200, "<!DOCTYPE html><html><head><title>Login</title></head><body>Please log in</body></html>"});
    server.set("/other.xml", Route{200, "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>x</title></channel></rss>"});
    server.set("/empty.nzb", Route{200, ""});
    struct Case {
        const char* target;
        const char* key;
        std::map<std::string, std::string> values;
    };
    const Case cases[] = {
        {"/missing.nzb", "dl.http_error", {{"code", "404"}, {"reason", "Not Found"}}},
        {"/page.nzb", "dl.nzb_not_nzb", {{"code", "200"}}},
        {"/other.xml", "dl.nzb_not_nzb", {{"code", "200"}}},
        {"/empty.nzb", "dl.nzb_empty", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        log.lines.clear();
        EXPECT_FALSE(fetch(c.target));
        // Exactly two lines: the start of the fetch and the reason for the refusal.
        ASSERT_EQ(log.lines.size(), 2u);
        EXPECT_EQ(log.lines[1].key, c.key);
        EXPECT_EQ(log.lines[1].values, c.values);
    }
    EXPECT_TRUE(files_in(tmp).empty());
}

TEST_F(UrlFetch, FollowsFiveRedirectsButNotSixNorFromHttpsToHttp) {
    // Builds the chain r0 to r6 with six redirects. Starting at r1 leaves five, the most that are
    // followed.
    for (int i = 0; i < 6; ++i) {
        server.set("/r" + std::to_string(i), Route{302, "", {{"Location", server.url("/r" + std::to_string(i + 1))}}});
    }
    server.set("/r6", Route{200, make_nzb()});
    server.set("/down", Route{302, "", {{"Location", "http://127.0.0.1:" + server.url("").substr(18) + "/r6"}}});

    EXPECT_TRUE(fetch("/r1"));  // five redirects
    log.lines.clear();
    EXPECT_FALSE(fetch("/r0"));  // six
    EXPECT_EQ(log.keys().back(), "dl.url_error");
    log.lines.clear();
    // Counted before the fetch, because the earlier chains are in the list as well. The one
    // additional request is "/down" itself.
    const auto before = server.requests().size();
    EXPECT_FALSE(fetch("/down"));
    EXPECT_EQ(log.keys().back(), "dl.url_error");
    EXPECT_EQ(server.requests().size(), before + 1);  // the http address was never asked
}

TEST_F(UrlFetch, AddressesThatCannotBeUsedAreUrlErrors) {
    // Two schemes that are not accepted and a port where nothing is expected to listen. All three
    // share one key, and the start of the fetch is still logged first.
    for (const std::string& url : {std::string("ftp://127.0.0.1/x.nzb"), std::string("https://127.0.0.1:1/x.nzb"),
                                  std::string("file:///etc/passwd")}) {
        SCOPED_TRACE(url);
        log.lines.clear();
        EXPECT_FALSE(download_nzb_url(url, tmp, log.sink(), net));
        EXPECT_EQ(log.keys(), (std::vector<std::string>{"dl.downloading_nzb", "dl.url_error"}));
        EXPECT_FALSE(log.values("dl.url_error")["reason"].empty());
    }
}

TEST_F(UrlFetch, ABodyOverTheCapIsRefused) {
    // One byte over the cap. The body itself is a proper NZB, so its content is no ground for the
    // refusal.
    server.set("/huge.nzb", Route{200, make_nzb(), {}, static_cast<std::size_t>(MAX_NZB_BODY_BYTES) + 1});
    EXPECT_FALSE(fetch("/huge.nzb"));
    EXPECT_EQ(log.keys().back(), "dl.nzb_dl_failed");
    EXPECT_TRUE(files_in(tmp).empty());
}

TEST_F(UrlFetch, SecretsInTheAddressNeverReachTheLog) {
    server.set("/get.nzb?apikey=SECRETKEY&r=RSSTOKEN&id=7", Route{500, "oops"});
    EXPECT_FALSE(fetch("/get.nzb?apikey=SECRETKEY&r=RSSTOKEN&id=7"));
    // Each value is masked, even the harmless id, because the masking goes by the shape of the
    // address and not by known key names.
    EXPECT_EQ(log.values("dl.downloading_nzb")["url"], server.url("/get.nzb?apikey=***&r=***&id=***"));
    EXPECT_FALSE(log.mentions("SECRETKEY"));
    EXPECT_FALSE(log.mentions("RSSTOKEN"));
}

TEST_F(UrlFetch, AStopEndsAFetchThatWaitsForItsBody) {
    Route held{200, make_nzb()};
    held.hold_after = 0;
    server.set("/slow.nzb", held);
    std::stop_source stop;
    // Has to be set before the fetch starts, since the options are handed over at that point.
    net.stop = stop.get_token();
    // Starts with a value, so the check at the end proves that the fetch really returned empty.
    std::optional<fs::path> got = fs::path("unset");
    std::jthread worker([&] { got = fetch("/slow.nzb"); });
    // Waits until the request has arrived. A stop before that would test a fetch that had not yet
    // begun.
    ASSERT_TRUE(eventually([&] { return !server.requests().empty(); }));
    stop.request_stop();
    // Joining before release() proves that the stop alone ended the fetch, as the body is still
    // held back. It also makes reading "got" on this thread free of a race.
    worker.join();
    server.release();
    EXPECT_FALSE(got);
    EXPECT_TRUE(files_in(tmp).empty());
}

// The download page masks an address it was given with the program's one address masker:
// the user info and every value of the address by shape, whatever its key.
TEST(DownloadAddressMasking, MasksTheUserInfoAndEveryValueOfTheAddress) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A value runs to the next separator, so "id=r=3" is masked as a whole and "&amp;" separates
    // like "&". After a semicolon the value ends at the slash, which keeps "/x". The fragment "#f"
    // has no value and stays, and "apikey=abc" as a plain path segment is left alone.
    const Case cases[] = {
        {"https://h/api?t=get&apikey=abc&id=1", "https://h/api?t=***&apikey=***&id=***"},
        {"https://h/x?r=tok", "https://h/x?r=***"},
        {"https://h/x?APIKEY=abc#f", "https://h/x?APIKEY=***#f"},
        {"<link>https://h/d?id=1&amp;r=tok</link>", "<link>https://h/d?id=***&amp;r=***</link>"},
        {"https://h/x?ref=1&rr=2&id=r=3", "https://h/x?ref=***&rr=***&id=***"},
        {"HTTP status 404 from https://h/a?apikey=K", "HTTP status 404 from https://h/a?apikey=***"},
        {"https://user:pw@h/get.nzb;passkey=P/x#token=T", "https://***@h/get.nzb;passkey=***/x#token=***"},
        {"https://h/apikey=abc", "https://h/apikey=abc"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(secret_mask::mask_address_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvan::testing
