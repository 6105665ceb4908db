// Parses a 5,000-item Newznab feed and filters it against a 5,000-entry seen history
// (half of the feed already seen), then applies a title and size filter: wall time per
// round and the process's peak memory. Prints its figures; runs in a few seconds.
//
//   build/bench/bench_feeds [rounds]

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_set>

#include "app/feeds/feed_history.h"
#include "app/feeds/feed_item.h"
#include "app/feeds/feed_record.h"

using namespace corvan::feeds;
namespace fs = std::filesystem;

namespace {

// Builds the feed in memory. Item i has the guid "guid-<i>-0123456789abcdef", which main repeats
// for its history, so both spellings must change together. Its size is 700 MiB plus i bytes, given
// in both the enclosure and the size attribute.
std::string make_feed(int items) {
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                      R"(<rss version="2.0" xmlns:newznab="http://www.newznab.com/DTD/2010/feeds/attributes/"><channel>)"
                      "<title>bench</title>";
    for (int i = 0; i < items; ++i) {
        const std::string n = std::to_string(i);
        xml += "<item><title>Some.Show.S01E" + n + ".1080p.WEB.h264-GROUP</title>"
               "<guid isPermaLink=\"false\">guid-" + n + "-0123456789abcdef</guid>"
               "<link>https://indexer.example/getnzb/" + n + ".nzb?i=1&amp;r=KEY</link>"
               "<pubDate>Mon, 01 Jan 2026 10:00:00 +0000</pubDate>"
               "<enclosure url=\"https://indexer.example/getnzb/" + n + ".nzb?i=1&amp;r=KEY\" length=\"" +
               std::to_string(700ll * 1024 * 1024 + i) + "\" type=\"application/x-nzb\"/>"
               "<newznab:attr name=\"category\" value=\"5000\"/><newznab:attr name=\"category\" value=\"5040\"/>"
               "<newznab:attr name=\"size\" value=\"" + std::to_string(700ll * 1024 * 1024 + i) + "\"/>"
               "<newznab:attr name=\"grabs\" value=\"12\"/></item>";
    }
    return xml + "</channel></rss>";
}

// On Linux ru_maxrss is in KiB and is a high-water mark: it never falls when memory is freed, so
// two readings show only how far the peak rose between them.
long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number; the lower bound of 1 keeps the divisions by
    // rounds below valid.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    constexpr int ITEMS = 5000;
    const std::string feed = make_feed(ITEMS);
    const fs::path dir = fs::temp_directory_path() / ("corvan-bench-feeds-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    FeedHistory history(dir / "rss_history.json");
    std::vector<std::string> seen;
    // Marks the even-numbered items as seen: guid-0, guid-2 up to guid-4998, 2,500 in all.
    for (int i = 0; i < ITEMS; i += 2) seen.push_back("guid-" + std::to_string(i) + "-0123456789abcdef");
    // Fills the rest of the history with ids that the feed does not contain, so they add lookup
    // load without hiding further items.
    for (int i = 0; seen.size() < FeedHistory::MAX_ENTRIES; ++i) seen.push_back("old-" + std::to_string(i));
    history.add(seen);
    const long rss_before = peak_rss_kib();

    // The two lookaheads match in either order within a title. Sizes run from 700 MiB to 700 MiB +
    // 4,999 bytes, inside the 600 to 800 MiB window, so the filter tests every fresh item but
    // should drop none.
    FeedItemFilter filter{"(?=.*1080p)(?=.*S01)", 600 * MEBIBYTE, 800 * MEBIBYTE, 0};
    double parse_ms = 0, filter_ms = 0;
    std::size_t kept = 0;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        // Parsed anew in each round, since the loop below moves items out of the result.
        ParsedFeed parsed = parse_rss(feed);
        const auto t1 = std::chrono::steady_clock::now();
        std::vector<std::string> guids;
        guids.reserve(parsed.items.size());
        for (const auto& i : parsed.items) guids.push_back(i.guid);
        const std::vector<bool> flags = history.seen_flags(guids);
        std::vector<NewznabItem> fresh;
        std::unordered_set<std::string> taken;
        for (std::size_t i = 0; i < parsed.items.size(); ++i) {
            // flags[i] belongs to items[i], as guids was filled in the same order. The insert
            // copies the guid before the item is moved away, and its false result drops a repeated
            // guid within the feed.
            if (!flags[i] && taken.insert(parsed.items[i].guid).second) fresh.push_back(std::move(parsed.items[i]));
        }
        kept = apply_filter(fresh, filter).accepted.size();
        const auto t2 = std::chrono::steady_clock::now();
        parse_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        filter_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    std::printf("feed: %d items, %.2f MB; history: %zu entries\n", ITEMS, feed.size() / 1e6, history.size());
    std::printf("parse:            %8.2f ms per round\n", parse_ms / rounds);
    std::printf("history + filter: %8.2f ms per round (%zu items kept)\n", filter_ms / rounds, kept);
    std::printf("total:            %8.2f ms per round (%d rounds)\n", (parse_ms + filter_ms) / rounds, rounds);
    std::printf("peak RSS: %.1f MiB (%.1f MiB before the rounds)\n", peak_rss_kib() / 1024.0, rss_before / 1024.0);
    fs::remove_all(dir);
    // The exit status checks the result too: 5,000 items less the 2,500 seen must leave 2,500 in
    // the last round.
    return kept == ITEMS / 2 ? 0 : 1;
}
