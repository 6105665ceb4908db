// The shared connection pool against the fake server: parallel growth with failed
// attempts, borrowing, per-server keys and closing while connections are borrowed.

#include <gtest/gtest.h>

#include <thread>

#include "engine/nntp/shared_pool.h"
#include "support/fake_nntp_server.h"
#include "support/log_capture.h"

namespace corvan {
namespace {

using test::FakeNntpAction;
using test::FakeNntpServer;

// The user name also decides the password: without one both stay empty, with one the password is
// "pw". A different user yields a different pool key for the same host and port.
NntpServerParams params_for(const FakeNntpServer& s, const std::string& user = "") {
    NntpServerParams p;
    p.host = "127.0.0.1";
    p.port = s.port();
    p.username = user;
    p.password = user.empty() ? "" : "pw";
    p.use_ssl = false;
    p.options.connect_timeout = std::chrono::milliseconds(2000);
    p.options.io_timeout = std::chrono::milliseconds(2000);
    return p;
}

TEST(SharedPool, GrowOpensOnlyTheShortfallAndSkipsFailedAttempts) {
    FakeNntpServer server;
    // Sessions 2 and 4 are turned away at the greeting.
    server.set_handler([](int session, const std::string& line) -> std::optional<FakeNntpAction> {
        if (line == "<greeting>" && (session == 2 || session == 4)) return FakeNntpAction::reply("502 go away");
        // Any other line gets no scripted action, so the remaining sessions are greeted normally.
        return std::nullopt;
    });
    testing::LogCapture logs;
    SharedPool pool;
    const auto p = params_for(server);
    const auto key = PoolKey::of(p);
    // The pool is empty, so four attempts are made. Sessions 2 and 4 are refused and not retried,
    // which leaves two connections.
    EXPECT_EQ(pool.grow(p, 4), 2);
    EXPECT_EQ(pool.total(key), 2);
    EXPECT_EQ(pool.available(key), 2);
    EXPECT_EQ(logs.from("src.engine.native_uploader", "failed: 502 go away").size(), 2u);
    EXPECT_EQ(pool.grow(p, 2), 0);  // already there
    // Two are held and five are wanted, so three more are opened, as sessions 5 to 7.
    EXPECT_EQ(pool.grow(p, 5), 3);
    EXPECT_EQ(pool.total(key), 5);
    // The refused sessions count as well, because they were accepted before the 502 greeting: 4 +
    // 0 + 3 = 7.
    EXPECT_EQ(server.connections_accepted(), 7);
}

TEST(SharedPool, GetWaitsBoundedAndHandsOutInOrder) {
    FakeNntpServer server;
    SharedPool pool;
    const auto p = params_for(server);
    const auto key = PoolKey::of(p);
    // Nothing was grown for this key yet. The borrower gets null once its wait runs out; get does
    // not open a connection itself.
    EXPECT_EQ(pool.get(key, std::chrono::milliseconds(100)), nullptr);
    pool.grow(p, 2);
    auto a = pool.get(key, std::chrono::milliseconds(100));
    auto b = pool.get(key, std::chrono::milliseconds(100));
    ASSERT_TRUE(a && b);
    // The raw pointer is kept for an identity check only, since ownership moves back to the pool
    // on the next line.
    NntpConnection* first = a.get();
    pool.put(key, std::move(a));
    pool.put(key, std::move(b));
    // A null connection is ignored: the count below stays at 2.
    pool.put(key, nullptr);
    EXPECT_EQ(pool.available(key), 2);
    // The connection given back first comes out first. The temporary is destroyed at the end of
    // this statement without a put, so one idle connection remains. The next get takes that one,
    // and the last get of the test has to wait.
    EXPECT_EQ(pool.get(key, std::chrono::milliseconds(100)).get(), first);

    // A waiting borrower is woken by a put from another thread.
    auto held = pool.get(key, std::chrono::milliseconds(100));
    // The thread uses the pool, the key and the held connection by reference. It is declared after
    // them, so its destructor joins before they are destroyed.
    std::jthread giver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pool.put(key, std::move(held));
    });
    EXPECT_NE(pool.get(key, std::chrono::seconds(5)), nullptr);
}

TEST(SharedPool, ServersAndLoginsNeverShareConnections) {
    FakeNntpServer::Options with_login;
    with_login.username = "bob";
    // Must equal the password that params_for sets for a named user, or the login as bob would be
    // refused.
    with_login.password = "pw";
    FakeNntpServer one(with_login);
    FakeNntpServer two;
    SharedPool pool;
    const auto p1 = params_for(one);
    const auto p2 = params_for(two);
    const auto p1_user = params_for(one, "bob");
    pool.grow(p1, 2);
    pool.grow(p2, 1);
    pool.grow(p1_user, 1);
    // Without a key, total adds up every server and login: 2 + 1 + 1 = 4.
    EXPECT_EQ(pool.total(), 4);
    EXPECT_EQ(pool.total(PoolKey::of(p1)), 2);
    EXPECT_EQ(pool.total(PoolKey::of(p2)), 1);
    EXPECT_EQ(pool.total(PoolKey::of(p1_user)), 1);
    // Server two's only connection is borrowed: a borrower of two gets nothing from one.
    auto c2 = pool.get(PoolKey::of(p2), std::chrono::milliseconds(50));
    ASSERT_TRUE(c2);
    EXPECT_EQ(pool.get(PoolKey::of(p2), std::chrono::milliseconds(100)), nullptr);
    EXPECT_EQ(pool.available(PoolKey::of(p1)), 2);
    pool.put(PoolKey::of(p2), std::move(c2));
}

TEST(SharedPool, CloseAllWhileBorrowedLeaksNothing) {
    FakeNntpServer server;
    SharedPool pool;
    const auto p = params_for(server);
    const auto key = PoolKey::of(p);
    pool.grow(p, 3);
    auto a = pool.get(key, std::chrono::milliseconds(100));
    auto b = pool.get(key, std::chrono::milliseconds(100));
    pool.close_all();
    // Borrowed connections leave the count at the close, although two of them are still open in
    // the test's hands.
    EXPECT_EQ(pool.total(), 0);
    // Three were opened and the idle one was quit, so two sessions remain. The server notices a
    // close in its own time, hence the wait.
    EXPECT_TRUE(server.wait_for([&] { return server.open_sessions() == 2; }));
    // Given back after the close: quit, not kept.
    pool.put(key, std::move(a));
    pool.put(key, std::move(b));
    EXPECT_EQ(pool.available(key), 0);
    EXPECT_TRUE(server.wait_for([&] { return server.open_sessions() == 0; }));
    // One QUIT came from the close and two from the late returns.
    EXPECT_EQ(server.count_commands("QUIT"), 3);
    // The pool is usable again.
    EXPECT_EQ(pool.grow(p, 2), 2);
    EXPECT_EQ(pool.total(key), 2);
}

TEST(SharedPool, ClosingQuitsSilentConnectionsSideBySide) {
    FakeNntpServer server;
    // QUIT gets no reply, so each connection waits for its full timeout while closing.
    server.add_rule("QUIT", FakeNntpAction::silent());
    SharedPool pool;
    auto p = params_for(server);
    p.options.io_timeout = std::chrono::milliseconds(1000);  // also bounds the wait for QUIT's reply
    ASSERT_EQ(pool.grow(p, 8), 8);
    const auto start = std::chrono::steady_clock::now();
    pool.close_all();
    // One after another, eight silent servers would hold the caller for eight seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(pool.total(), 0);
    EXPECT_TRUE(server.wait_for([&] { return server.count_commands("QUIT") == 8; }));
}

TEST(SharedPool, LimitTrimsIdleNowAndBorrowedOnReturn) {
    FakeNntpServer server;
    SharedPool pool;
    const auto p = params_for(server);
    const auto key = PoolKey::of(p);
    pool.grow(p, 4);
    auto a = pool.get(key, std::chrono::milliseconds(100));
    auto b = pool.get(key, std::chrono::milliseconds(100));
    auto c = pool.get(key, std::chrono::milliseconds(100));
    // Four connections exist, one idle and three borrowed. Only the idle one can be closed now,
    // which leaves three, still one above the limit.
    pool.set_limit(key, 2);
    EXPECT_EQ(pool.total(key), 3);  // the idle one went at once
    EXPECT_EQ(pool.available(key), 0);
    pool.put(key, std::move(a));  // above the limit: quit
    EXPECT_EQ(pool.total(key), 2);
    EXPECT_EQ(pool.available(key), 0);
    // The total now equals the limit, so this return and the next are kept as idle.
    pool.put(key, std::move(b));
    pool.put(key, std::move(c));
    EXPECT_EQ(pool.available(key), 2);
    EXPECT_TRUE(server.wait_for([&] { return server.open_sessions() == 2; }));
    // Closing lifts the limit for the next run.
    pool.close_key(key);
    // Zero stands for no limit, so the grow to three below is not held to the old limit of two.
    EXPECT_EQ(pool.limit(key), 0);
    EXPECT_EQ(pool.grow(p, 3), 3);
}

TEST(SharedPool, ShrinkAndDiscardKeepTheCountTrue) {
    FakeNntpServer server;
    SharedPool pool;
    const auto p = params_for(server);
    const auto key = PoolKey::of(p);
    pool.grow(p, 5);
    std::vector<std::unique_ptr<NntpConnection>> borrowed;
    for (int i = 0; i < 4; ++i) borrowed.push_back(pool.get(key, std::chrono::milliseconds(100)));
    // Five are open and four are borrowed. Shrinking closes idle connections only, so it returns 1
    // and the borrowed ones still count.
    EXPECT_EQ(pool.shrink(key, 3), 1);
    EXPECT_EQ(pool.shrink(key, 0), 0);
    // A negative argument closes nothing.
    EXPECT_EQ(pool.shrink(key, -1), 0);
    EXPECT_EQ(pool.total(key), 4);
    // Discarding gives up a borrowed connection and takes it off the count. Its slot in the vector
    // is empty afterwards, so the loop below starts at 1.
    pool.discard(key, std::move(borrowed[0]));
    EXPECT_EQ(pool.total(key), 3);
    // The connection is counted as soon as it is opened, while the caller still holds it. The put
    // below makes it idle without counting it again.
    auto fresh = pool.open_counted(p);
    EXPECT_EQ(pool.total(key), 4);
    pool.put(key, std::move(fresh));
    for (std::size_t i = 1; i < borrowed.size(); ++i) pool.put(key, std::move(borrowed[i]));
    // The fresh connection and the three remaining borrowed ones are all idle now, matching the
    // total of 4.
    EXPECT_EQ(pool.available(key), 4);
}

}  // namespace
}  // namespace corvan
