// The memory of a download stays within a fixed budget whatever the number of
// connections: bodies are decoded and written as their pieces arrive, into
// ranges of the file reserved for their parts (SegmentWriter claims), and only
// a part that checked out counts; a failed one leaves a hole.

#include <gtest/gtest.h>

#include <set>

#include "engine/download/segment_fetcher.h"
#include "engine/download/segment_writer.h"
#include "support/fake_nntp_reader.h"
#include "support/reply_gate.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

using test::FakeNntpReader;
using test::ReaderAction;
using Result = SegmentWriter::StoreResult;

// Every connection receives at once (replies are held until all have asked), with
// articles many times larger than a receive block: the pass never holds more
// receive blocks than its budget, the same budget at 2 and at 20 connections, and
// no worker ever holds a whole body or its decoded bytes.
TEST(DownloadMemory, ReceiveBudgetHoldsWhateverTheConnectionCount) {
    constexpr std::size_t kArticle = 700'000;
    FakeNntpReader server;
    const std::string data = test::test_bytes(kArticle * 24 + 4321, 31);
    const test::NzbTestFile nzb = test::serve_file(server, "mem.bin", data, kArticle);
    std::set<std::size_t> limits;
    for (int conns : {2, 20}) {
        SCOPED_TRACE(conns);
        testing::ScratchDir dir;
        auto gate = std::make_shared<test::ReplyGate>();
        auto asking = std::make_shared<std::set<int>>();
        server.set_script([gate, asking, conns](int session, const std::string&, int) {
            ReaderAction a;
            asking->insert(session);  // the script runs under the server's lock
            if (static_cast<int>(asking->size()) >= conns) gate->open();
            a.before_reply = gate->hold();
            return a;
        });
        SegmentWriter writer(dir.path());
        const auto file = writer.add_file("mem.bin", nzb.message_ids.size());
        std::vector<FetchItem> items;
        for (std::size_t j = 0; j < nzb.message_ids.size(); ++j) {
            items.push_back(FetchItem{file, static_cast<std::uint32_t>(j), static_cast<std::int64_t>(j + 1),
                                      nzb.message_ids[j]});
        }
        FetchSettings s;
        s.host = "127.0.0.1";
        s.port = server.port();
        s.use_ssl = false;
        s.connections = conns;
        s.pipeline_depth = 1;  // every connection gets an article before any gets two
        FetchState state;
        const FetchOutcome out = fetch_segments(std::move(items), writer, s, 25, state, {}, {}, {});
        writer.close_all();
        EXPECT_EQ(out.connected, conns);
        EXPECT_EQ(state.done, 25);
        EXPECT_EQ(state.errors, 0);
        EXPECT_TRUE(writer.complete(file));
        EXPECT_EQ(testing::read_file(dir / "mem.bin"), data);
        EXPECT_EQ(writer.open_claims(), 0u);

        const FetchMemory& m = out.memory;
        EXPECT_EQ(m.block_size, FETCH_BLOCK_SIZE);
        EXPECT_LE(m.block_limit * m.block_size, FETCH_RECEIVE_BUDGET);
        EXPECT_GE(m.blocks_peak, 1u);
        EXPECT_LE(m.blocks_peak, m.block_limit);
        EXPECT_EQ(m.held_bodies, 0u) << "every body was written while it arrived";
        EXPECT_LT(m.worker_buffer_peak, kArticle / 2) << "a worker held a whole decoded body";
        limits.insert(m.block_limit);
    }
    EXPECT_EQ(limits.size(), 1u) << "the budget grew with the connections";
}

// A claim reserves a free range; its bytes count only once committed; one that
// ends without a commit turns what it wrote back into a hole; a part stored
// whole over a claimed range wins.
TEST(SegmentWriter, ClaimedRangesCountOnlyOnceCommitted) {
    testing::ScratchDir dir;
    SegmentWriter writer(dir.path());
    const std::string data = test::test_bytes(400, 9);
    const auto f = writer.add_file("c.bin", 4);
    const std::string zeros(100, '\0');
    auto bytes_at = [&](std::size_t at) {
        writer.close_all();
        return testing::read_file(dir / "c.bin").substr(at, 100);
    };

    {
        auto failed = writer.claim(f, 0, 0, 100, 400);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(writer.write_claimed(*failed, 0, data.data(), 60), Result::Stored);
        EXPECT_EQ(writer.write_claimed(*failed, 60, data.data() + 60, 40), Result::Stored);
        EXPECT_EQ(writer.claim(f, 1, 50, 100, 400), nullptr) << "overlaps a claimed range";
    }
    EXPECT_EQ(bytes_at(0), zeros) << "a claim that ends uncommitted leaves a hole";
    EXPECT_EQ(writer.covered_bytes(f), 0u);
    EXPECT_FALSE(writer.size(f)) << "no stored part has fixed the size yet";

    auto good = writer.claim(f, 0, 0, 100, 400);
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(writer.write_claimed(*good, 0, data.data(), 100), Result::Stored);
    EXPECT_EQ(writer.commit(*good, 100), Result::Stored);
    good.reset();
    EXPECT_EQ(bytes_at(0), data.substr(0, 100));
    EXPECT_EQ(writer.covered_bytes(f), 100u);
    EXPECT_EQ(writer.stored_segments(f), 1u);

    struct Refused {
        const char* what;
        std::uint32_t seg;
        std::uint64_t offset, len, total;
    };
    for (const Refused& r : {Refused{"already stored", 3, 50, 100, 400}, Refused{"another size", 1, 100, 100, 500},
                             Refused{"beyond the end", 1, 350, 100, 400}, Refused{"unknown segment", 9, 100, 100, 400}}) {
        EXPECT_EQ(writer.claim(f, r.seg, r.offset, r.len, r.total), nullptr) << r.what;
    }

    // A copy of part 2 stored whole while part 2 is still arriving: the stored
    // bytes stay, the claim's later writes and its commit are refused.
    auto late = writer.claim(f, 1, 100, 100, 400);
    ASSERT_NE(late, nullptr);
    const std::string junk(100, 'x');
    EXPECT_EQ(writer.write_claimed(*late, 0, junk.data(), 50), Result::Stored);
    EXPECT_EQ(writer.store(f, 2, 100, data.data() + 100, 100, 400), Result::Stored);
    EXPECT_EQ(writer.write_claimed(*late, 50, junk.data(), 50), Result::Stored);
    std::string why;
    EXPECT_EQ(writer.commit(*late, 100, &why), Result::Rejected);
    EXPECT_FALSE(why.empty());
    late.reset();
    EXPECT_EQ(bytes_at(100), data.substr(100, 100));
    EXPECT_EQ(writer.covered_bytes(f), 200u);
    EXPECT_EQ(writer.open_claims(), 0u);
}

}  // namespace
}  // namespace corvan
