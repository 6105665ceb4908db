#pragma once

// A loopback HTTPS indexer for the feed tests: canned RSS and Newznab answers and NZB
// files on the test server of support/http_server.h, trusted through its own CA file.

#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/scratch_dir.h"

namespace corvan::feeds::test {

inline std::string nzb_body(const std::string& name) {
    return R"x(<?xml version="1.0" encoding="utf-8"?>
<nzb xmlns="http://www.newzbin.com/DTD/2003/nzb">
<file poster="p@x" date="1700000000" subject="&quot;)x" + name + R"x(&quot; yEnc (1/1)">
<groups><group>alt.binaries.test</group></groups>
<segments><segment bytes="100" number="1">)x" + name + R"x(@feeds.test</segment></segments>
</file>
</nzb>
)x";
}

struct FeedItemSpec {
    std::string title;
    std::string guid;
    std::string nzb_path;  // server path of the NZB, or a whole address elsewhere
    long long size = 0;
};

inline std::string rss_body(const std::vector<FeedItemSpec>& items, const std::string& base) {
    std::string out = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                      R"(<rss version="2.0" xmlns:newznab="http://www.newznab.com/DTD/2010/feeds/attributes/"><channel>)";
    for (const auto& i : items) {
        out += "<item><title>" + i.title + "</title><guid>" + i.guid + "</guid><enclosure url=\"" +
               (i.nzb_path.rfind("http", 0) == 0 ? std::string() : base) + i.nzb_path +
               "\" length=\"" + std::to_string(i.size) + "\"/></item>";
    }
    return out + "</channel></rss>";
}

struct FeedServer {
    testing::HttpServer server;
    testing::ScratchDir dir{"corvan-feed-ca"};
    std::string ca = (dir.path() / "ca.pem").string();

    // `concurrent`: a connection held open (a request that never gets its answer) does not
    // hold back the others.
    explicit FeedServer(bool concurrent = false) : server(options(concurrent)) { server.write_ca(ca); }
    static testing::HttpServer::Options options(bool concurrent) {
        auto o = testing::HttpServer::options_with(testing::HttpServer::Tls::Yes);
        o.concurrent = concurrent;
        return o;
    }
    std::string base() const { return server.url(""); }
    // Serves `items` at `path` and a valid NZB for each.
    void feed(const std::string& path, const std::vector<FeedItemSpec>& items) {
        server.set(path, testing::Route(200, rss_body(items, base())));
        for (const auto& i : items) server.set(i.nzb_path, testing::Route(200, nzb_body(i.guid)));
    }
    int hits(const std::string& path) const { return server.hits(path); }
};

}  // namespace corvan::feeds::test
