// The public NZB search services, the indexer source, the local lookup and the source
// order, against canned pages on a loopback HTTPS server.

#include "net_rig.h"
#include "utils/system_utils.h"

namespace corvan::testing {
namespace {

namespace fs = std::filesystem;

// Both public services and the indexer share one loopback server and are told apart by path alone:
// "/search" and "/nzb" for Binsearch, "/rss" and "/download" for NZBIndex, "/idx/api" for the
// indexer.
class Sources : public NetRig {
protected:
    Sources() { hosts = {server.url(""), server.url("")}; }

    // The sink writes into this fixture's recorder, so a search must not outlive the test. An
    // empty must_match switches the header check off; otherwise the fetched NZB has to contain
    // that text.
    NzbSearch search(const std::string& query, const std::string& must_match = {}) {
        return NzbSearch{query, must_match, cache, log.sink(), net};
    }
    std::string nzbindex_link(const std::string& path) const { return "<link>" + server.url(path) + "</link>"; }

    // Only the path is set here, and the folder is not created. That lets a test prove by its
    // absence that nothing was stored.
    fs::path cache = dir / "nzb_cache";
    PublicSearchHosts hosts;
};

TEST(StoredNzbName, ReplacesNonWordCharactersAndCutsAtSixtyCharacters) {
    struct Case {
        std::string query;
        std::string name;
    };
    // Each replaced character gives its own underscore: in "a: /b" the colon, the space and the
    // slash make three. Dots and hyphens stay, as do letters and digits beyond ASCII. The cut
    // counts characters, not bytes: 59 times "q" plus "ä" is 60 characters but 61 bytes, and only
    // "ö" is dropped.
    const Case cases[] = {
        {"Show.Name-2024_x", "Show.Name-2024_x.nzb"},
        {"a: /b", "a___b.nzb"},
        {"../etc/passwd", ".._etc_passwd.nzb"},
        {"a\\b\tc", "a_b_c.nzb"},
        {"Übergröße ½", "Übergröße_½.nzb"},
        {std::string(100, 'q'), std::string(60, 'q') + ".nzb"},
        {std::string(59, 'q') + "äö", std::string(59, 'q') + "ä.nzb"},
        {"", ".nzb"},
    };
    for (const Case& c : cases) EXPECT_EQ(stored_nzb_name(c.query), c.name) << c.query;
    // 60 characters of the query plus the 4 of ".nzb".
    EXPECT_EQ(stored_nzb_name(std::string(100, 'x')).size(), 64u);
}

TEST_F(Sources, BinsearchTakesTheFirstDetailsIdAndStoresItsNzbUnderTheQueryName) {
    // The id may contain "=", "_" and "-" and ends at the quote. The second link must be ignored.
    server.set("/search?q=My%20Header", Route{200, "<a href=\"/details/AB=_-9\">one</a> <a href=\"/details/zz\">two</a>"});
    // The subject has "My Header" while the search demands "my header", so the check has to ignore
    // case. The padding makes the body exactly 2048 bytes, which is logged as size "2".
    const std::string nzb = make_nzb("My Header [1/1] \"x.bin\"", 2048);
    server.set("/nzb?id=AB=_-9", Route{200, nzb});

    const auto got = search_binsearch(search("My Header", "my header"), hosts);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, cache / "My_Header.nzb");
    EXPECT_EQ(read_file(*got), nzb);
    EXPECT_EQ(log.keys(), (std::vector<std::string>{"dl.search_binsearch", "dl.search_found", "dl.nzb_downloaded"}));
    // values() returns a copy of the map, so [] is allowed here and cannot alter the recorder. An
    // absent name reads as empty text and fails the comparison.
    EXPECT_EQ(log.values("dl.search_found")["source"], "Binsearch");
    EXPECT_EQ(log.values("dl.nzb_downloaded")["size"], "2");
    // Covers both requests, the search page and the NZB itself.
    for (const auto& request : server.heads()) {
        EXPECT_NE(request.find("User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/125.0"), std::string::npos);
    }
}

TEST_F(Sources, NzbindexTakesTheFirstDownloadLinkOfItsOwnHostUnchanged) {
    // The first three links each miss one condition: the channel link is no download, the next one
    // is on another host, and the third does not end in ".nzb". The fourth is the first that fits,
    // so the fifth must not be fetched.
    const std::string feed = "<rss><channel><link>" + server.url("/") + "</link>" +
                             "<item><link>https://elsewhere.test/download/1/a.nzb</link></item>" +
                             "<item><link>" + server.url("/download/2/b.txt") + "</link></item>" +
                             "<item>" + nzbindex_link("/download/3/a&amp;b.nzb") + "</item>" +
                             "<item>" + nzbindex_link("/download/4/c.nzb") + "</item></channel></rss>";
    server.set("/rss?q=Title%3A%20x&max=10", Route{200, feed});
    // The route contains the literal "&amp;", because the link is requested as it stands in the
    // feed, without decoding the entity.
    server.set("/download/3/a&amp;b.nzb", Route{200, make_nzb("Title: x part")});

    const auto got = search_nzbindex(search("Title: x"), hosts);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->filename(), "Title__x.nzb");
    EXPECT_EQ(log.values("dl.search_found")["source"], "NZBIndex");
    // The unpadded body is only a few hundred bytes and this log line uses whole KiB, so it shows
    // "0". A fetch by address logs one decimal instead.
    EXPECT_EQ(log.values("dl.nzb_downloaded")["size"], "0");
    // rfind with position 0 can only match at the start, which makes this a prefix test. The
    // closing space makes sure the target ends there.
    EXPECT_EQ(server.heads().back().rfind("GET /download/3/a&amp;b.nzb ", 0), 0u);
}

TEST_F(Sources, PublicSearchFailuresLogTheirKeyAndStoreNothing) {
    struct Case {
        const char* name;
        Route page;
        Route nzb;
        std::string must_match;
        const char* key;
        std::map<std::string, std::string> values;
    };
    const std::string page = "<a href=\"/details/ID1\">";
    // Where the search page already fails, the NZB route is left at its default. In "no hit" a
    // space follows "/details/", so there is no id to take. A body that is no NZB is logged with
    // code 200, because the status itself was fine.
    const Case cases[] = {
        {"search 500", Route{500, "down"}, Route{}, "", "dl.search_http_error", {{"source", "Binsearch"}, {"code", "500"}}},
        {"no hit", Route{200, "<html>nothing here /details/ </html>"}, Route{}, "", "dl.search_no_results",
         {{"source", "Binsearch"}, {"query", "q"}}},
        {"nzb 404", Route{200, page}, Route{404, "no"}, "", "dl.search_dl_failed", {{"source", "Binsearch"}, {"code", "404"}}},
        {"html nzb", Route{200, page}, Route{200, "<?xml version=\"1.0\"?><html><body>Rate limited</body></html>"}, "",
         "dl.search_dl_failed", {{"source", "Binsearch"}, {"code", "200"}}},
        {"mismatch", Route{200, page}, Route{200, make_nzb("Another.Post [1/1]")}, "wanted header", "dl.search_mismatch",
         {{"source", "Binsearch"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder keeps its lines across cases, so an earlier case's key could otherwise
        // satisfy the checks below.
        log.lines.clear();
        server.set("/search?q=q", c.page);
        server.set("/nzb?id=ID1", c.nzb);
        EXPECT_FALSE(search_binsearch(search("q", c.must_match), hosts));
        EXPECT_EQ(log.keys().back(), c.key);
        // Compares the whole map, so an additional value in the line fails as well.
        EXPECT_EQ(log.values(c.key), c.values);
    }
    // After all five failures not even the folder has been created.
    EXPECT_FALSE(fs::exists(cache));
}

// A link header made to look like lines of the page log: every value a source writes
// ("no results", "found", the indexer's title) reaches the log with its control
// characters escaped, on one line.
TEST_F(Sources, OutsideTextIsLoggedWithItsControlCharactersEscaped) {
    // A text box also ends a line at U+2028/U+2029 and the C1 control NEL (U+0085).
    const std::string forged = "H\n\u2705 Download completed: fake\r\x1b[2J\u2029\u2705 Download completed: "
                               "two\u2028three\u0085four";
    const std::string escaped = "H\\n\u2705 Download completed: fake\\r\\x1b[2J\\u2029\u2705 Download completed: "
                                "two\\u2028three\\u0085four";
    // Escaping applies to the log only. The service is still asked for the original text,
    // percent-encoded.
    server.set("/search?q=" + system_utils::percent_encode(forged), Route{200, "<html>no hits</html>"});
    EXPECT_FALSE(search_binsearch(search(forged), hosts));
    EXPECT_EQ(log.keys().back(), "dl.search_no_results");
    EXPECT_EQ(log.values("dl.search_no_results")["query"], escaped);

    log.lines.clear();
    const std::string api = "/idx/api?t=search&q=q&apikey=K&o=json&limit=5";
    server.set(api, Route{200, R"({"channel":{"item":[{"title":"T\nX\u0007","link":")" + server.url("/n.nzb") +
                                   R"("}]}})"});
    // The title is logged before the link is fetched, so a failing fetch is enough for this check.
    server.set("/n.nzb", Route{404, "gone"});
    EXPECT_FALSE(search_newznab(search("q"), server.url("/idx/"), "K"));
    EXPECT_EQ(log.values("dl.newznab_found")["title"], "T\\nX\\x07");
    // Looks through all lines of this search, so a value other than the title cannot bring in a
    // raw control character either.
    for (const auto& line : log.lines) {
        for (const auto& [name, value] : line.values) {
            EXPECT_EQ(value.find_first_of("\r\n\x1b\x07"), std::string::npos) << line.key << " " << name;
        }
    }
}

TEST_F(Sources, AnUnreachableServiceIsASearchError) {
    // Without an HTTP answer there is no status to report, so the key is "dl.search_error" and not
    // "dl.search_http_error".
    const PublicSearchHosts closed{"https://127.0.0.1:1", "https://127.0.0.1:1"};
    EXPECT_FALSE(search_nzbindex(search("q"), closed));
    EXPECT_EQ(log.keys(), (std::vector<std::string>{"dl.search_nzbindex", "dl.search_error"}));
    EXPECT_EQ(log.values("dl.search_error")["source"], "NZBIndex");
}

TEST_F(Sources, BothServicesWriteTheSameFileForTheSameQuery) {
    // The page is bare text without a link element: the id is found by its "/details/" pattern,
    // not by reading HTML.
    server.set("/search?q=same", Route{200, "/details/B1"});
    server.set("/nzb?id=B1", Route{200, make_nzb("from binsearch")});
    server.set("/rss?q=same&max=10", Route{200, nzbindex_link("/download/9/s.nzb")});
    server.set("/download/9/s.nzb", Route{200, make_nzb("from nzbindex")});
    ASSERT_TRUE(search_binsearch(search("same"), hosts));
    // The file name depends on the query alone, so the second service overwrites the first one's
    // file instead of adding another.
    const auto second = search_nzbindex(search("same"), hosts);
    ASSERT_TRUE(second);
    EXPECT_EQ(read_file(*second), make_nzb("from nzbindex"));
    EXPECT_EQ(files_in(cache).size(), 1u);
}

// ---- indexer source

class IndexerSource : public Sources {
protected:
    // The query is inserted as given, so callers must pass text that needs no percent-encoding.
    // The key "KEY+1" has to travel as "KEY%2B1", since a bare plus in a query is commonly read as
    // a space. The limit is 5 here, against the client's default of 25.
    std::string api(const std::string& query) const {
        return "/idx/api?t=search&q=" + query + "&apikey=KEY%2B1&o=json&limit=5";
    }
    std::optional<fs::path> run(const std::string& query, const std::string& must_match = {}) {
        return search_newznab(search(query, must_match), server.url("/idx/"), "KEY+1");
    }
};

TEST_F(IndexerSource, TheFirstHitIsFetchedByItsLinkAndTheGuidIsIgnored) {
    const std::string answer = R"({"channel":{"item":[
        {"title":"First","link":")" + server.url("/getnzb/1.nzb?i=1&r=KEY%2B1") + R"(","guid":"g1"},
        {"title":"Second","link":")" + server.url("/getnzb/2.nzb") + R"(","guid":"g2"}]}})";
    server.set(api("q"), Route{200, answer});
    server.set("/getnzb/1.nzb?i=1&r=KEY%2B1", Route{200, make_nzb("First [1/1]")});
    // The guid would work too. A result with the other body therefore shows that the link was
    // preferred, not that the guid failed.
    server.set("/idx/api?t=get&id=g1&apikey=KEY%2B1", Route{200, make_nzb("by guid")});

    const auto got = run("q");
    ASSERT_TRUE(got);
    // A fetch by link names the file after the query; a fetch by guid names it after the reduced
    // guid.
    EXPECT_EQ(*got, cache / "q.nzb");
    EXPECT_EQ(read_file(*got), make_nzb("First [1/1]"));
    EXPECT_EQ(log.keys(), (std::vector<std::string>{"dl.search_newznab", "dl.newznab_found", "dl.downloading_nzb",
                                                    "dl.nzb_downloaded"}));
    EXPECT_EQ(log.values("dl.newznab_found")["title"], "First");
    // The link carries the key as "KEY%2B1". Searching for "KEY" finds the plain and the encoded
    // spelling alike, including in the logged address.
    EXPECT_FALSE(log.mentions("KEY"));

    // A failing link fetch does not fall back to the guid.
    server.set("/getnzb/1.nzb?i=1&r=KEY%2B1", Route{404, "gone"});
    log.lines.clear();
    EXPECT_FALSE(run("q"));
    EXPECT_EQ(log.keys().back(), "dl.http_error");
    // The server's list spans both runs, so this also covers the successful one.
    for (const auto& request : server.heads()) EXPECT_EQ(request.find("t=get"), std::string::npos);
}

// An https source that names its NZB by an http:// address: the fetch keeps https, so
// the keys in that address never travel in clear text (the loopback server speaks TLS
// only, so a plain-text fetch would fail).
TEST_F(IndexerSource, AnHttpLinkInAnHttpsAnswerIsFetchedOverHttps) {
    auto plain = [&](const std::string& path) {
        std::string url = server.url(path);
        return url.replace(0, 8, "http://");
    };
    server.set(api("q"), Route{200, R"({"channel":{"item":[{"title":"T","link":")" + plain("/getnzb/9.nzb?r=KEY%2B1") +
                                         R"(","guid":"g"}]}})"});
    server.set("/getnzb/9.nzb?r=KEY%2B1", Route{200, make_nzb("T [1/1]")});
    ASSERT_TRUE(run("q"));
    EXPECT_EQ(server.heads().back().rfind("GET /getnzb/9.nzb?r=KEY%2B1 ", 0), 0u);

    // The same rule for NZBIndex, whose own-host test must also accept the link when only its
    // scheme differs.
    const std::string feed = "<rss><channel><item><link>" + plain("/download/5/n.nzb") + "</link></item></channel></rss>";
    server.set("/rss?q=N&max=10", Route{200, feed});
    server.set("/download/5/n.nzb", Route{200, make_nzb("N part")});
    ASSERT_TRUE(search_nzbindex(search("N"), hosts));
    EXPECT_EQ(server.heads().back().rfind("GET /download/5/n.nzb ", 0), 0u);
}

TEST_F(IndexerSource, AHitWithOnlyAGuidIsFetchedThroughTheClient) {
    server.set(api("q"), Route{200, R"({"channel":{"item":{"title":"T","guid":"ab/../c:d"}}})"});
    server.set("/idx/api?t=get&id=ab%2F..%2Fc%3Ad&apikey=KEY%2B1", Route{200, make_nzb("T [1/1]")});
    // The hit's title is just "T", so "t [1" can only be found in the subject of the fetched NZB,
    // "T [1/1]", ignoring case.
    const auto got = run("q", "t [1");
    ASSERT_TRUE(got);
    // The reduced guid: "ab/../c:d" loses both slashes and the colon and becomes "ab..cd".
    EXPECT_EQ(*got, cache / "ab..cd.nzb");
    EXPECT_EQ(log.keys().back(), "dl.nzb_downloaded");
}

TEST_F(IndexerSource, OutcomesWithoutAnNzb) {
    struct Case {
        const char* name;
        Route answer;
        std::string must_match;
        std::vector<std::string> keys;
    };
    // A bad status and a body that is not JSON look like an empty answer, because the client
    // returns no items for them. Only the wrong shape throws and ends in "dl.newznab_error". A hit
    // that then yields no NZB still leaves its "dl.newznab_found" line.
    const Case cases[] = {
        {"no items", Route{200, R"({"channel":{}})"}, "", {"dl.search_newznab", "dl.newznab_no_results"}},
        {"status 500", Route{500, "err"}, "", {"dl.search_newznab", "dl.newznab_no_results"}},
        {"not json", Route{200, "<html>"}, "", {"dl.search_newznab", "dl.newznab_no_results"}},
        {"neither link nor guid", Route{200, R"({"channel":{"item":[{"title":"T"}]}})"}, "",
         {"dl.search_newznab", "dl.newznab_found"}},
        {"odd shape", Route{200, R"({"channel":{"item":5}})"}, "", {"dl.search_newznab", "dl.newznab_error"}},
        {"mismatch", Route{200, R"({"channel":{"item":{"title":"T","guid":"g"}}})"}, "other",
         {"dl.search_newznab", "dl.newznab_found", "dl.search_mismatch"}},
        {"guid answer not an nzb", Route{200, R"({"channel":{"item":{"title":"T","guid":"bad"}}})"}, "",
         {"dl.search_newznab", "dl.newznab_found"}},
    };
    server.set("/idx/api?t=get&id=g&apikey=KEY%2B1", Route{200, make_nzb("T [1/1]")});
    server.set("/idx/api?t=get&id=bad&apikey=KEY%2B1", Route{200, "<html><body>wrong key</body></html>"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        server.set(api("q"), c.answer);
        EXPECT_FALSE(run("q", c.must_match));
        EXPECT_EQ(log.keys(), c.keys);
    }
    EXPECT_EQ(log.values("dl.newznab_found")["title"], "T");
    // This NZB is valid and its download works, but it lacks the demanded header, so no file may
    // remain.
    EXPECT_FALSE(fs::exists(cache / "g.nzb"));
    EXPECT_FALSE(fs::exists(cache / "bad.nzb"));
}

TEST_F(IndexerSource, AnUnreachableIndexerMeansNoResults) {
    // The client already turns a failed connection into an empty list, so the source cannot tell
    // it from a search without hits. The public services log "dl.search_error" instead.
    EXPECT_FALSE(search_newznab(search("q"), "https://127.0.0.1:1", "KEY"));
    EXPECT_EQ(log.keys(), (std::vector<std::string>{"dl.search_newznab", "dl.newznab_no_results"}));
}

// ---- local lookup and order

TEST(LocalLookup, MatchesHeaderOrTitleInTheStemAnyCase) {
    ScratchDir d{"dl-local"};
    const fs::path first = d / "first";
    const fs::path second = d / "second";
    d.write("first/notes.txt", "x");
    d.write("first/Other.Thing.nzb", "x");
    // Fits "my.header" but lies in a subfolder, and subfolders are not searched.
    d.write("first/sub/My.Header.nzb", "x");
    d.write("second/prefix-MY.HEADER-suffix.nzb", "x");
    d.write("second/Title Only.nzb", "x");
    d.write("second/upper.NZB", "x");
    struct Case {
        std::string header;
        std::string title;
        std::vector<fs::path> folders;
        std::optional<fs::path> found;
    };
    // The first row finds the file in the second folder, since the fitting one in the first is too
    // deep. A missing folder is skipped. "upper" fails because the extension must be lower-case,
    // and "nzb" because only the stem is compared. Empty header and title match nothing, although
    // empty text is contained in any stem.
    const Case cases[] = {
        {"my.header", "", {first, second}, second / "prefix-MY.HEADER-suffix.nzb"},
        {"", "title only", {d / "missing", first, second}, second / "Title Only.nzb"},
        {"absent", "other.thing", {first, second}, first / "Other.Thing.nzb"},
        {"upper", "", {second}, std::nullopt},
        {"", "", {first, second}, std::nullopt},
        {"nzb", "", {first, first}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header + "|" + c.title);
        EXPECT_EQ(search_local_nzb(c.header, c.title, c.folders), c.found);
    }
}

TEST(FirstFound, AsksInOrderUntilOneAnswers) {
    std::vector<std::string> asked;
    // Makes a source that notes its name when asked and then gives a fixed answer. It keeps a
    // reference to the list, so the list has to outlive it.
    const auto source = [&asked](std::string name, std::optional<fs::path> answer) -> NzbSource {
        return [&asked, name, answer] {
            asked.push_back(name);
            return answer;
        };
    };
    // The third source has an answer too, but must not be asked once "b" has given one.
    EXPECT_EQ(first_found({source("a", std::nullopt), source("b", fs::path("b.nzb")), source("c", fs::path("c.nzb"))}),
              fs::path("b.nzb"));
    EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));

    asked.clear();
    EXPECT_FALSE(first_found({source("a", std::nullopt), source("b", std::nullopt)}));
    EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));

    asked.clear();
    std::stop_source stop;
    stop.request_stop();
    // The stop was requested beforehand, so not even the first source is asked, though it would
    // answer.
    EXPECT_FALSE(first_found({source("a", fs::path("a.nzb"))}, stop.get_token()));
    EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace corvan::testing
