// The receive blocks of a fetch pass and its decode workers: the pool's bound,
// reuse and give-up of blocks, a connection's buffer across held bodies, and a
// worker's verdict on real articles written through a real SegmentWriter.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <poll.h>

#include "engine/download/block_pool.h"
#include "engine/download/decode_workers.h"
#include "support/fake_nntp_reader.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

TEST(BlockPool, BoundedReusedAndLargeBlocksGiveWay) {
    BlockPool pool(1024, 2);
    Block* a = pool.acquire(1024);
    Block* b = pool.acquire(100);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->cap, 1024u);
    EXPECT_EQ(pool.acquire(1024), nullptr) << "the limit holds";
    ++a->refs;  // a body in it waits for a worker
    EXPECT_FALSE(pool.release(a));
    EXPECT_TRUE(pool.release(a));
    EXPECT_EQ(pool.acquire(1024), a) << "a free block is reused";
    EXPECT_TRUE(pool.release(a));
    // A larger block is wanted at the limit: the idle one is given up for it.
    Block* big = pool.acquire(4096);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->cap, 4096u);
    EXPECT_EQ(pool.allocated(), 2u);
    EXPECT_TRUE(pool.release(big));
    EXPECT_EQ(pool.allocated(), 1u) << "a larger block is freed once released";
    EXPECT_TRUE(pool.release(b));
}

TEST(RecvBuffer, KeepsUnreadBytesAcrossHeldBodiesAndStarvesAtTheLimit) {
    BlockPool pool(64, 2);
    RecvBuffer in;
    bool starved = false;
    ASSERT_EQ(in.prepare(pool, 16, 256, starved), 64u);
    std::memcpy(in.tail(), "0123456789", 10);
    in.commit(10);
    in.consume(4);
    EXPECT_EQ(std::string(in.data(), in.size()), "456789");
    // Short of room with nothing held: the bytes move down in the same block.
    std::memset(in.tail(), 'x', 50);
    in.commit(50);
    Block* first = in.block();
    in.consume(40);
    EXPECT_GE(in.prepare(pool, 30, 256, starved), 30u);
    EXPECT_EQ(in.block(), first);
    EXPECT_EQ(in.size(), 16u);
    // A body in the block is held by a worker: the rest goes to a fresh block.
    ++first->refs;
    const std::string rest(in.data(), in.size());
    EXPECT_GE(in.prepare(pool, 60, 256, starved), 60u);
    EXPECT_NE(in.block(), first);
    EXPECT_EQ(std::string(in.data(), in.size()), rest);
    // Every block is in use: the connection has to wait.
    RecvBuffer other;
    EXPECT_EQ(other.prepare(pool, 16, 256, starved), 0u);
    EXPECT_TRUE(starved);
    EXPECT_TRUE(pool.release(first));  // the worker is done with its body
    EXPECT_GT(other.prepare(pool, 16, 256, starved), 0u);
    EXPECT_FALSE(starved);
    in.clear(pool);
    other.clear(pool);
}

// Waits (bounded) until the workers have `n` results and returns them.
std::vector<DecodeDone> results(DecodeWorkers& w, std::size_t n) {
    std::vector<DecodeDone> all;
    std::vector<DecodeDone> got;
    for (int i = 0; i < 300 && all.size() < n; ++i) {
        if (w.want_wake(true)) {
            w.take_done(got);
            for (auto& d : got) all.push_back(std::move(d));
            continue;
        }
        pollfd p{w.wake_fd(), POLLIN, 0};
        ::poll(&p, 1, 100);
        w.clear_wake();
        w.take_done(got);
        for (auto& d : got) all.push_back(std::move(d));
    }
    return all;
}

TEST(DecodeWorkers, StoreCheckedPartsAndRefuseDamagedOnes) {
    testing::ScratchDir dir;
    SegmentWriter writer(dir.path());
    const std::string data = test::test_bytes(3000, 5);
    auto articles = test::make_yenc_articles("f.bin", data, 1000);
    const auto file = writer.add_file("f.bin", articles.size());
    // Part 2 damaged: one data byte changed, so its CRC no longer matches.
    std::string damaged = articles[1];
    damaged[damaged.find("\r\n", damaged.find("=ypart")) + 5] ^= 1;
    std::vector<std::string> bodies = {articles[0], damaged, articles[2]};
    BlockPool pool(1 << 16, 4);
    DecodeWorkers workers(writer, true, 2);
    for (std::uint32_t i = 0; i < bodies.size(); ++i) {
        Block* b = pool.acquire(bodies[i].size());
        std::memcpy(b->data.get(), bodies[i].data(), bodies[i].size());
        FetchItem item;
        item.file = file;
        item.seg = i;
        item.number = i + 1;
        workers.push(DecodeJob{item, b, std::string_view(b->data.get(), bodies[i].size()), 0});
    }
    auto done = results(workers, 3);
    ASSERT_EQ(done.size(), 3u);
    std::sort(done.begin(), done.end(),
              [](const DecodeDone& a, const DecodeDone& b) { return a.item.seg < b.item.seg; });
    EXPECT_EQ(done[0].kind, DecodeDone::Kind::Stored);
    EXPECT_EQ(done[0].bytes, 1000u);
    EXPECT_EQ(done[1].kind, DecodeDone::Kind::CrcFailed);
    EXPECT_EQ(done[2].kind, DecodeDone::Kind::Stored);
    for (auto& d : done) pool.release(d.block);
    writer.close_all();
    EXPECT_EQ(writer.covered_bytes(file), 2000u);
    EXPECT_FALSE(writer.complete(file));
    const std::string on_disk = testing::read_file(dir / "f.bin");
    EXPECT_EQ(on_disk.substr(0, 1000), data.substr(0, 1000));
    EXPECT_EQ(on_disk.substr(1000, 1000), std::string(1000, '\0'));
    EXPECT_EQ(on_disk.substr(2000), data.substr(2000));
}

// One article body cut at line starts into `n` pieces, each copied into a receive
// block of its own, as the loop hands a body on while it arrives.
struct PiecedBody {
    std::vector<Block*> blocks;
    std::vector<std::string_view> pieces;
};

PiecedBody cut_into_pieces(BlockPool& pool, const std::string& body, std::size_t n) {
    PiecedBody out;
    std::size_t from = 0;
    for (std::size_t k = 1; k <= n; ++k) {
        std::size_t to = body.size();
        if (k < n) {
            to = body.find("\r\n", body.size() * k / n);
            to = to == std::string::npos ? body.size() : to + 2;
        }
        Block* b = pool.acquire(to - from);
        std::memcpy(b->data.get(), body.data() + from, to - from);
        out.blocks.push_back(b);
        out.pieces.emplace_back(b->data.get(), to - from);
        from = to;
    }
    return out;
}

// A body arriving in pieces whose bytes stay below the wake-up threshold, and the
// connection goes quiet before its end: the loop's announce() before it waits
// must get the pieces decoded and written without any more data. Then either the
// rest arrives (the part is stored whole and right) or the pass stops mid-body (what
// was written becomes a hole again and nothing counts).
class DecodeWorkersQuiet : public ::testing::TestWithParam<bool> {};

TEST_P(DecodeWorkersQuiet, PiecesBelowTheThresholdAreDecodedWhenTheLoopWaits) {
    const bool body_ends = GetParam();
    testing::ScratchDir dir;
    SegmentWriter writer(dir.path());
    const std::string data = test::test_bytes(96 * 1024, 11);  // far below the wake-up threshold
    auto articles = test::make_yenc_articles("q.bin", data, data.size());
    ASSERT_EQ(articles.size(), 1u);
    const auto file = writer.add_file("q.bin", 1);
    BlockPool pool(1 << 16, 64);
    const PiecedBody body = cut_into_pieces(pool, articles[0], 12);
    FetchItem item;
    item.file = file;
    item.seg = 0;
    item.number = 1;
    auto workers = std::make_unique<DecodeWorkers>(writer, true, 2);
    // Both workers wait for work, so no worker is about to look at the queue on its
    // own: the pieces below are worked on only if someone wakes a worker.
    while (workers->idle_workers() < 2) std::this_thread::yield();
    auto stream = make_body_stream(item);
    const std::size_t early = body.pieces.size() - 1;
    for (std::size_t i = 0; i < early; ++i) {
        workers->push(DecodeJob{FetchItem{}, body.blocks[i], body.pieces[i], 0, stream, false});
    }
    workers->announce();  // the loop is about to wait for the network
    auto done = results(*workers, early);
    ASSERT_EQ(done.size(), early) << "pieces left waiting while the connection is quiet";
    for (auto& d : done) {
        EXPECT_FALSE(d.last);
        pool.release(d.block);
    }
    // Their bytes are in the file already (all but the line kept for the next piece).
    const std::size_t written = data.size() * 3 / 4;
    EXPECT_EQ(testing::read_file(dir / "q.bin").substr(0, written), data.substr(0, written));
    EXPECT_EQ(writer.open_claims(), 1u);
    if (body_ends) {
        workers->push(DecodeJob{item, body.blocks[early], body.pieces[early], 0, stream, true});
        stream.reset();
        done = results(*workers, 1);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_TRUE(done[0].last);
        EXPECT_EQ(done[0].kind, DecodeDone::Kind::Stored);
        EXPECT_EQ(done[0].bytes, data.size());
        pool.release(done[0].block);
        workers.reset();
        writer.close_all();
        EXPECT_TRUE(writer.complete(file));
        EXPECT_EQ(testing::read_file(dir / "q.bin"), data);
    } else {
        // The pass stops mid-body (cancel, broken connection): nothing counts and the
        // range written so far is a hole again once the body is let go.
        workers->stop();
        stream.reset();
        pool.release(body.blocks[early]);
        workers.reset();
        EXPECT_EQ(writer.open_claims(), 0u);
        writer.close_all();
        EXPECT_EQ(writer.covered_bytes(file), 0u);
        EXPECT_EQ(testing::read_file(dir / "q.bin"), std::string(data.size(), '\0'));
    }
}

INSTANTIATE_TEST_SUITE_P(BodyEndsOrPassStops, DecodeWorkersQuiet, ::testing::Bool());

TEST(SegmentWriter, CompleteMeansEveryByteOfOneKnownSize) {
    testing::ScratchDir dir;
    SegmentWriter writer(dir.path());
    const std::string data = test::test_bytes(300, 6);
    // Four listed segments; the fourth is a repost of the second range.
    const auto f = writer.add_file("f.bin", 4);
    EXPECT_EQ(writer.store(f, 0, 0, data.data(), 100, 300), SegmentWriter::StoreResult::Stored);
    EXPECT_EQ(writer.store(f, 1, 100, data.data() + 100, 100, 300), SegmentWriter::StoreResult::Stored);
    EXPECT_FALSE(writer.complete(f));
    EXPECT_EQ(writer.store(f, 2, 200, data.data() + 200, 100, 300), SegmentWriter::StoreResult::Stored);
    EXPECT_TRUE(writer.complete(f)) << "every byte arrived though one listed segment did not";
    EXPECT_EQ(writer.stored_segments(f), 3u);
    // A part announcing another size: the size is no longer known.
    std::string why;
    EXPECT_EQ(writer.store(f, 3, 0, data.data(), 100, 400, &why), SegmentWriter::StoreResult::Rejected);
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(writer.complete(f));
    const auto empty = writer.add_file("empty.bin", 0);
    EXPECT_TRUE(writer.complete(empty));
}

}  // namespace
}  // namespace corvan
