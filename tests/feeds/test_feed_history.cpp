// The seen-item history: its file layout, merge of concurrent writers, eviction of the
// oldest entries, and an unreadable file that must never be taken for an empty history.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app/feeds/feed_history.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace corvan::feeds {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends as stored, so the tests can compare the file byte for byte.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Opening truncates what was there, and the stream closes on return, so a history that reads the
// file next sees the whole text.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

TEST(FeedHistory, FileLayoutAndRoundTripWithNonAscii) {
    testing::ScratchDir dir("corvan-feed-history");
    const fs::path file = dir.path() / "rss_history.json";
    EXPECT_EQ(FeedHistory::serialise({}), "{\n  \"seen\": []\n}");
    {
        FeedHistory h(file);
        EXPECT_EQ(h.size(), 0u);
        EXPECT_FALSE(fs::exists(file)) << "loading creates nothing";
        // The repeated "a" and the empty string are dropped, which leaves two entries out of four.
        h.add({"a", "K\xc3\xb6nig \xf0\x9f\x8e\xac", "a", ""});
    }
    // The file is pure ASCII. The last character lies above U+FFFF, so JSON needs a surrogate pair
    // for it: U+1F3AC becomes d83c followed by dfac.
    EXPECT_EQ(read_file(file), "{\n  \"seen\": [\n    \"a\",\n    \"K\\u00f6nig \\ud83c\\udfac\"\n  ]\n}");
    FeedHistory again(file);
    EXPECT_EQ(again.size(), 2u);
    EXPECT_TRUE(again.contains("K\xc3\xb6nig \xf0\x9f\x8e\xac"));
    EXPECT_FALSE(fs::exists(dir.path() / "newznab_history.json"));
}

TEST(FeedHistory, OneObjectPerFileAndConcurrentWritersLoseNothing) {
    testing::ScratchDir dir("corvan-feed-history");
    const fs::path file = dir.path() / "newznab_history.json";
    auto first = FeedHistory::open(file);
    // Both spellings of the path must lead to the same object; two objects for one file would each
    // hold their own list.
    EXPECT_EQ(first.get(), FeedHistory::open(dir.path() / "." / "newznab_history.json").get());
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
        // The path and the writer number are captured by value, since w changes while the threads
        // run. The number also makes each entry unique, so 8 writers with 50 entries must give
        // exactly 400.
        writers.emplace_back([file, w] {
            for (int i = 0; i < 50; ++i) FeedHistory::open(file)->add({"w" + std::to_string(w) + "-" + std::to_string(i)});
        });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(first->size(), 400u);
    // Constructing the history directly bypasses the shared object, so this count comes from the
    // disk and not from memory.
    EXPECT_EQ(FeedHistory(file).size(), 400u) << "the file holds every writer's entries";
}

TEST(FeedHistory, EntriesAnotherWriterPutIntoTheFileAreMergedOnSave) {
    testing::ScratchDir dir("corvan-feed-history");
    const fs::path file = dir.path() / "rss_history.json";
    FeedHistory mine(file);
    // The file changes after mine has loaded, so mine learns of these two entries only when its
    // own save reads the file again. The result is 2 + 1 = 3 entries, and the unknown key "other"
    // does not disturb the reading.
    write_file(file, R"({"seen": ["theirs-1", "theirs-2"], "other": 1})");
    mine.add({"mine"});
    FeedHistory reread(file);
    EXPECT_EQ(reread.size(), 3u);
    EXPECT_TRUE(reread.contains("theirs-1"));
    EXPECT_TRUE(reread.contains("mine"));
}

TEST(FeedHistory, TheOldestEntriesAreEvictedFirst) {
    testing::ScratchDir dir("corvan-feed-history");
    const fs::path file = dir.path() / "rss_history.json";
    FeedHistory h(file);
    std::vector<std::string> batch;
    for (std::size_t i = 0; i < FeedHistory::MAX_ENTRIES; ++i) batch.push_back("old-" + std::to_string(i));
    // This batch fills the history exactly to the bound, so the two entries added next push out
    // exactly two, old-0 and old-1.
    h.add(batch);
    h.add({"new-1", "new-2"});
    EXPECT_EQ(h.size(), FeedHistory::MAX_ENTRIES);
    EXPECT_FALSE(h.contains("old-0"));
    EXPECT_FALSE(h.contains("old-1"));
    EXPECT_TRUE(h.contains("old-2"));
    EXPECT_TRUE(h.contains("new-2"));
    FeedHistory reread(file);
    EXPECT_EQ(reread.size(), FeedHistory::MAX_ENTRIES);
    EXPECT_FALSE(reread.contains("old-1"));
    EXPECT_TRUE(reread.contains("new-1"));
}

TEST(FeedHistory, AnUnreadableFileIsNeverTakenForAnEmptyOneAndIsKeptAsideOnReset) {
    // Each text fails in a different way: cut-off JSON, a wrong top-level type, a wrong type under
    // "seen", and no content at all. A file of zero bytes counts as unreadable, while a missing
    // file is a valid empty history.
    const std::vector<std::pair<const char*, std::string>> broken = {
        {"broken json", "{\"seen\": [\"a\","},
        {"top-level list", "[\"a\"]"},
        {"seen is a number", "{\"seen\": 5}"},
        {"empty file", ""},
    };
    for (const auto& [label, text] : broken) {
        testing::ScratchDir dir("corvan-feed-history");
        const fs::path file = dir.path() / "rss_history.json";
        write_file(file, text);
        // The capture must exist before the history, because the constructor loads the file and
        // logs the error.
        testing::LogCapture logs;
        FeedHistory h(file);
        EXPECT_TRUE(h.load_failed()) << label;
        EXPECT_FALSE(h.usable()) << label;
        EXPECT_FALSE(logs.from("src.engine.newznab_poller", "Feed history load error").empty()) << label;
        // Adding while the load has failed must leave the file untouched, or the entries still to
        // be rescued from it would be lost.
        h.add({"fresh"});
        EXPECT_EQ(read_file(file), text) << label << ": an unreadable list was overwritten";
        EXPECT_FALSE(h.usable()) << label;

        // Only the explicit reset gives up the old list. It moves the content to a file with
        // .broken appended to the name, after which additions are saved again.
        h.reset();
        EXPECT_TRUE(h.usable()) << label;
        EXPECT_EQ(read_file(fs::path(file.string() + ".broken")), text) << label << ": the broken file is kept";
        h.add({"fresh"});
        EXPECT_TRUE(FeedHistory(file).contains("fresh")) << label;
    }
}

TEST(FeedHistory, ARepairedFileIsTakenUpAgain) {
    testing::ScratchDir dir("corvan-feed-history");
    const fs::path file = dir.path() / "rss_history.json";
    write_file(file, "{\"seen\": [\"a\",");
    FeedHistory h(file);
    EXPECT_FALSE(h.usable());
    write_file(file, FeedHistory::serialise({"a", "b"}));
    // The same object recovers without a reset: asking whether it is usable reads the repaired
    // file, and its entries are then available.
    EXPECT_TRUE(h.usable());
    EXPECT_TRUE(h.contains("b"));
}

TEST(FeedHistory, ASaveIntoAMissingFolderKeepsTheEntriesInMemory) {
    testing::ScratchDir dir("corvan-feed-history");
    FeedHistory h(dir.path() / "missing" / "rss_history.json");
    // The parent folder does not exist, so the save fails. The entry still counts as seen for this
    // run, and the folder is not created on the way.
    h.add({"x"});
    EXPECT_TRUE(h.contains("x"));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    h.clear();
    EXPECT_EQ(h.size(), 0u);
}

// A feed that lists more items than the bound: while its last poll lists a GUID, that GUID
// is not evicted (the next poll would fetch the release again); once the feed no longer
// lists it, the bound holds again.
TEST(FeedHistory, AGuidTheLastPollStillListedIsNeverEvicted) {
    testing::ScratchDir dir("corvan-feed-history");
    const fs::path file = dir.path() / "rss_history.json";
    FeedHistory h(file);
    std::vector<std::string> listed;
    for (std::size_t i = 0; i < FeedHistory::MAX_ENTRIES + 100; ++i) listed.push_back("g" + std::to_string(i));
    // The first part fills the history to the bound. The listing has to be registered before the
    // remaining 100 are added, since that addition would otherwise evict g0 to g99.
    h.add(std::vector<std::string>(listed.begin(), listed.begin() + FeedHistory::MAX_ENTRIES));
    h.keep_listed("rss-Big", listed);
    h.add(std::vector<std::string>(listed.begin() + FeedHistory::MAX_ENTRIES, listed.end()));
    for (const auto& g : listed) ASSERT_TRUE(h.contains(g)) << g << " was evicted while its feed lists it";
    EXPECT_NE(read_file(file).find("\"g0\""), std::string::npos) << "the saved list dropped a listed GUID";

    // The feed moved on: the oldest GUIDs it no longer lists go at the next addition.
    h.keep_listed("rss-Big", {"g5099"});
    // The listing now holds one GUID only, so this addition trims the history back to the bound.
    // With a bound of 5000 there are 5101 entries, and the 101 oldest, g0 to g100, go.
    h.add({"fresh"});
    EXPECT_EQ(h.size(), FeedHistory::MAX_ENTRIES);
    EXPECT_FALSE(h.contains("g0"));
    EXPECT_TRUE(h.contains("g5099"));
    EXPECT_TRUE(h.contains("fresh"));
}

// The same across a restart: the next run's history spares what each feed's last poll
// listed from its load on, also when another feed's poll adds entries first; the feeds are
// kept under a digest of their poll key (an address may carry a key), never in clear.
TEST(FeedHistory, WhatTheLastPollListedIsSparedAfterARestart) {
    testing::ScratchDir dir("corvan-feed-history");
    const fs::path file = dir.path() / "rss_history.json";
    std::vector<std::string> listed;
    for (std::size_t i = 0; i < FeedHistory::MAX_ENTRIES + 100; ++i) listed.push_back("g" + std::to_string(i));
    const std::string key = "https://indexer.example/rss?r=SECRETKEY";
    {
        FeedHistory h(file);
        // The listing comes first because the batch alone exceeds the bound by 100.
        h.keep_listed(key, listed);
        h.add(listed);
    }
    // The listings are stored in a file of their own beside the history, and the key's text must
    // not appear in it.
    EXPECT_EQ(read_file(dir.path() / "rss_listed.json").find("SECRETKEY"), std::string::npos);
    FeedHistory next(file);
    EXPECT_EQ(next.size(), listed.size()) << "the load evicted listed GUIDs";
    // This addition comes before the feed has been polled again, so only the listing loaded from
    // disk protects its GUIDs.
    next.add({"another-feed-item"});
    for (const auto& g : listed) ASSERT_TRUE(next.contains(g)) << g << " was evicted while its feed lists it";
    // The same key must find the stored listing again and replace it, otherwise the old one would
    // go on sparing g0.
    next.keep_listed(key, {"g5099"});
    next.add({"fresh"});
    EXPECT_FALSE(next.contains("g0")) << "the bound no longer holds once the feed moved on";
}

}  // namespace
}  // namespace corvan::feeds
