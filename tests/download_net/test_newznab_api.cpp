// The Newznab client against canned capability, search and NZB answers.

#include "app/api/newznab_api.h"
#include "app/download/nzb_fetch.h"
#include "net_rig.h"
#include "support/log_capture.h"

namespace corvan::testing {
namespace {

namespace fs = std::filesystem;

// Must equal the name the client logs under. The checks that expect no line filter by it too, so
// with a wrong name they would pass without testing anything.
constexpr const char* LOGGER = "src.api.newznab_api";

class Newznab : public NetRig {
protected:
    // Builds a fresh client on each call, so nothing carries over between two calls in a test. The
    // CA file is the one NetRig wrote for the loopback server, whose certificate is trusted
    // through it.
    NewznabAPI client(const std::string& base = "/idx", const std::string& key = "K") {
        NewznabAPI api(server.url(base), key);
        api.set_ca_file(net.ca_file);
        return api;
    }
    // Cuts the target out of the newest request head: offset 4 skips "GET " and the next space
    // ends it, so "GET /idx/api?t=caps HTTP/1.1" gives "/idx/api?t=caps". A GET request must
    // already be recorded, since back() on an empty list is undefined.
    std::string last_target() const {
        const std::string r = server.heads().back();
        return r.substr(4, r.find(' ', 4) - 4);
    }
    LogCapture logs;
};

TEST_F(Newznab, RequestsCarryTheirParametersInOrderBelowOneApiPath) {
    // Status 200 is enough to count as connected; the error in the body does not change the
    // result.
    server.set("/idx/api?t=caps&apikey=K&o=json", Route{200, "{\"error\":\"wrong key\"}"});
    EXPECT_TRUE(client("/idx///").test_connection());
    EXPECT_EQ(client("/idx///").url(), server.url("/idx"));
    EXPECT_EQ(logs.from(LOGGER, "Newznab: Connected to " + server.url("/idx")).size(), 1u);

    struct Case {
        std::function<void(const NewznabAPI&)> call;
        std::string key;
        std::string target;
    };
    // An empty key still sends "apikey=", the category follows the limit, and the XML and NZB
    // requests carry no "o=json".
    const Case cases[] = {
        {[](const NewznabAPI& a) { a.search("a b"); }, "K", "/idx/api?t=search&q=a%20b&apikey=K&o=json&limit=25"},
        {[](const NewznabAPI& a) { a.search("x", "2000", 5); }, "K", "/idx/api?t=search&q=x&apikey=K&o=json&limit=5&cat=2000"},
        {[](const NewznabAPI& a) { a.search("x"); }, "", "/idx/api?t=search&q=x&apikey=&o=json&limit=25"},
        {[](const NewznabAPI& a) { a.test_connection(); }, "", "/idx/api?t=caps&apikey=&o=json"},
        {[](const NewznabAPI& a) { a.get_categories(); }, "K", "/idx/api?t=caps&apikey=K"},
        {[this](const NewznabAPI& a) { a.download_nzb("ab12", dir / "out"); }, "K", "/idx/api?t=get&id=ab12&apikey=K"},
    };
    // These targets have no route: only the request that was sent is compared, and the results are
    // dropped.
    for (const Case& c : cases) {
        c.call(client("/idx/", c.key));
        EXPECT_EQ(last_target(), c.target);
    }
}

TEST_F(Newznab, SearchReadsItemsAsTheyStand) {
    // A lone hit arrives as an object instead of an array and must still give a list of one. Its
    // length is a JSON string and size keeps that type, so it equals Json("1234") and not the
    // number 1234.
    server.set("/idx/api?t=search&q=one&apikey=K&o=json&limit=25",
               Route{200, R"({"channel":{"item":{"title":"T","guid":"G","link":"L","category":"2000","pubDate":"D",
                              "enclosure":{"@attributes":{"length":"1234"}}}}})"});
    // The size can be missing at three levels: no enclosure, an empty enclosure, or empty
    // attributes. Each falls back to the number 0. A numeric title is turned into text, so 7 reads
    // as "7".
    server.set("/idx/api?t=search&q=many&apikey=K&o=json&limit=25",
               Route{200, R"({"channel":{"item":[{"title":"A"},{"guid":"B","enclosure":{}},
                              {"link":"C","enclosure":{"@attributes":{}}},{"title":7}]}})"});
    server.set("/idx/api?t=search&q=none&apikey=K&o=json&limit=25", Route{200, R"({"channel":{}})"});
    server.set("/idx/api?t=search&q=bare&apikey=K&o=json&limit=25", Route{200, R"({})"});

    const auto one = client().search("one");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].title, "T");
    EXPECT_EQ(one[0].guid, "G");
    EXPECT_EQ(one[0].link, "L");
    EXPECT_EQ(one[0].size, Json("1234"));
    EXPECT_EQ(one[0].category, "2000");
    EXPECT_EQ(one[0].pubDate, "D");

    const auto many = client().search("many");
    ASSERT_EQ(many.size(), 4u);
    EXPECT_EQ(many[0].title, "A");
    EXPECT_EQ(many[1].guid, "B");
    EXPECT_EQ(many[2].link, "C");
    EXPECT_EQ(many[3].title, "7");
    for (const auto& r : many) EXPECT_EQ(r.size, Json(0));
    EXPECT_EQ(many[0].guid, "");

    EXPECT_TRUE(client().search("none").empty());
    EXPECT_TRUE(client().search("bare").empty());
    // An answer without items, or even without a channel, is an ordinary empty result and not an
    // error.
    EXPECT_TRUE(logs.from(LOGGER, "error").empty());
}

TEST_F(Newznab, FailuresGiveEmptyResultsWithAnErrorLineOnlyForBrokenExchanges) {
    for (const int status : {401, 500}) {
        server.set("/idx/api?t=caps&apikey=K&o=json", Route{status, "no"});
        server.set("/idx/api?t=search&q=x&apikey=K&o=json&limit=25", Route{status, "no"});
        // This body and the categories below are well formed, so the status alone causes the
        // refusal.
        server.set("/idx/api?t=get&id=g&apikey=K", Route{status, make_nzb()});
        server.set("/idx/api?t=caps&apikey=K", Route{status, "<caps><category id=\"1\"/></caps>"});
        EXPECT_FALSE(client().test_connection());
        EXPECT_TRUE(client().search("x").empty());
        EXPECT_FALSE(client().download_nzb("g", dir / "out"));
        EXPECT_TRUE(client().get_categories().empty());
    }
    // Has to come before the malformed answers below, because captured lines pile up over the
    // whole test.
    EXPECT_TRUE(logs.from(LOGGER).empty());
    EXPECT_FALSE(fs::exists(dir / "out"));

    server.set("/idx/api?t=search&q=x&apikey=K&o=json&limit=25", Route{200, "<html>not json</html>"});
    EXPECT_TRUE(client().search("x").empty());
    EXPECT_EQ(logs.from(LOGGER, "Newznab: Search error: ").size(), 1u);

    // The category element is never closed, so the XML cannot be parsed. Unlike a bad status, that
    // leaves an error line.
    server.set("/idx/api?t=caps&apikey=K", Route{200, "<caps><category id=\"1\"></caps>"});
    EXPECT_TRUE(client().get_categories().empty());
    EXPECT_EQ(logs.from(LOGGER, "Newznab: Categories error: ").size(), 1u);

    // Valid JSON of the wrong shape is not swallowed: the exception leaves search(), and callers
    // have to expect it. For search_newznab a wrong shape ends in "dl.newznab_error".
    server.set("/idx/api?t=search&q=x&apikey=K&o=json&limit=25", Route{200, R"({"channel":{"item":[1]}})"});
    EXPECT_THROW(client().search("x"), std::exception);
}

TEST_F(Newznab, AnUnreachableIndexerIsLoggedWithoutItsKey) {
    // Nothing is expected to listen on port 1, so each call fails while connecting. The key is
    // part of the requested address, so an error text that quoted the address unmasked would
    // expose it.
    NewznabAPI api("https://127.0.0.1:1/", "TOPSECRET");
    EXPECT_FALSE(api.test_connection());
    EXPECT_TRUE(api.search("x").empty());
    EXPECT_FALSE(api.download_nzb("g", dir / "out"));
    EXPECT_EQ(logs.from(LOGGER, "Newznab: Connection error: ").size(), 1u);
    EXPECT_EQ(logs.from(LOGGER, "Newznab: Search error: ").size(), 1u);
    EXPECT_EQ(logs.from(LOGGER, "Newznab: Download error: ").size(), 1u);
    EXPECT_TRUE(logs.never_contains("TOPSECRET"));
}

TEST(NewznabMask, TheKeyIsMaskedPlainAndEncoded) {
    struct Case {
        std::string text;
        std::string key;
        std::string masked;
    };
    const Case cases[] = {
        // Inside an address every value is masked by shape too.
        {"fail https://h/api?t=get&apikey=a%20b%2Fc&id=1", "a b/c", "fail https://h/api?t=***&apikey=***&id=***"},
        {"key a b/c and a+b%2Fc", "a b/c", "key *** and ***"},
        {"nothing secret", "", "nothing secret"},
        {"https://h/x?r=tok", "", "https://h/x?r=***"},
        {"no address x?r=tok", "", "no address x?r=tok"},
        // The one masker's spellings: JSON- and XML-escaped, every byte encoded.
        {R"({"error": "bad key k\/ey&x"})", "k/ey&x", R"({"error": "bad key ***"})"},
        {"<e msg=\"k/ey&amp;x\"/>", "k/ey&x", "<e msg=\"***\"/>"},
        {"%6B%2F%65%79%26%78 refused", "k/ey&x", "*** refused"},
    };
    for (const Case& c : cases) EXPECT_EQ(nzb_fetch::mask_secret(c.text, c.key), c.masked) << c.text;
}

TEST_F(Newznab, DownloadStoresAnNzbUnderItsReducedGuid) {
    struct Case {
        std::string guid;
        std::string target;
        std::string name;
    };
    // The request carries the whole guid percent-encoded, while the file name drops slashes,
    // backslashes and colons: "../x/y" becomes "..xy". With no separator left, the name cannot
    // lead out of the folder; even ".." turns into the plain name "...nzb".
    const Case cases[] = {
        {"0a1b2c3d", "/idx/api?t=get&id=0a1b2c3d&apikey=K", "0a1b2c3d.nzb"},
        {"../x/y", "/idx/api?t=get&id=..%2Fx%2Fy&apikey=K", "..xy.nzb"},
        {"a\\b:c (1) [2]", "/idx/api?t=get&id=a%5Cb%3Ac%20%281%29%20%5B2%5D&apikey=K", "abc (1) [2].nzb"},
        {"..", "/idx/api?t=get&id=..&apikey=K", "...nzb"},
    };
    // Neither level exists yet, so the first download has to create both.
    const fs::path out = dir / "deep" / "er";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.guid);
        // The guid doubles as the subject, which makes each body different and lets the read below
        // prove which one was stored.
        server.set(c.target, Route{200, make_nzb(c.guid)});
        const auto got = client().download_nzb(c.guid, out);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, out / c.name);
        EXPECT_EQ(read_file(*got), make_nzb(c.guid));
        EXPECT_EQ(logs.from(LOGGER, "Newznab: Downloaded NZB → " + c.name).size(), 1u);
    }
    // The same guid again replaces the file.
    server.set(cases[0].target, Route{200, make_nzb("again")});
    ASSERT_TRUE(client().download_nzb(cases[0].guid, out));
    EXPECT_EQ(read_file(out / cases[0].name), make_nzb("again"));
    // One file per guid: the repeated download replaced its file and left nothing extra behind.
    EXPECT_EQ(files_in(out).size(), std::size(cases));
}

TEST_F(Newznab, DownloadRefusesAnswersThatAreNoNzbAndUnusableFolders) {
    // An indexer can report an error with status 200, so the body has to be checked as well.
    server.set("/idx/api?t=get&id=err&apikey=K", Route{200, "<?xml version=\"1.0\"?><error code=\"100\" description=\"Incorrect user credentials\"/>"});
    EXPECT_FALSE(client().download_nzb("err", dir / "out"));
    EXPECT_FALSE(fs::exists(dir / "out" / "err.nzb"));

    server.set("/idx/api?t=get&id=g&apikey=K", Route{200, make_nzb()});
    // A plain file stands where the folder should be, so the NZB is valid but cannot be stored.
    const fs::path blocker = dir.write("blocker", "a file");
    EXPECT_FALSE(client().download_nzb("g", blocker));
    // Counts both refusals of this test, the error document and the blocked folder.
    EXPECT_EQ(logs.from(LOGGER, "Newznab: Download error: ").size(), 2u);
}

TEST_F(Newznab, CategoriesAreReadAtEveryDepthInDocumentOrder) {
    // Yields three entries: 2000, the nested 2020, and the one without an id. The subcat element
    // is not counted, and a missing attribute reads as empty text.
    server.set("/idx/api?t=caps&apikey=K",
               Route{200, "<?xml version=\"1.0\"?><caps><categories>"
                          "<category id=\"2000\" name=\"Movies\"><subcat id=\"2010\" name=\"Foreign\"/>"
                          "<category id=\"2020\"/></category>"
                          "<category name=\"NoId\"/></categories></caps>"});
    const auto categories = client().get_categories();
    ASSERT_EQ(categories.size(), 3u);
    EXPECT_EQ(categories[0].id, "2000");
    EXPECT_EQ(categories[0].name, "Movies");
    EXPECT_EQ(categories[1].id, "2020");
    EXPECT_EQ(categories[1].name, "");
    EXPECT_EQ(categories[2].id, "");
    EXPECT_EQ(categories[2].name, "NoId");

    // This XML is well formed, yet a document that declares its own entity gives no categories.
    server.set("/idx/api?t=caps&apikey=K", Route{200, "<!DOCTYPE caps [<!ENTITY e \"x\">]><caps><category id=\"&e;\"/></caps>"});
    EXPECT_TRUE(client().get_categories().empty());
}

}  // namespace
}  // namespace corvan::testing
