#pragma once

// The open, logged-in NNTP connections of one uploader, shared by all of its
// concurrent uploads.
//
// Connections belong to one server and one login: the pool keeps them per key (host,
// port, TLS, user), so uploads to different providers that overlap in time never
// borrow each other's connections. Per key it counts the connections it has opened
// and not closed (borrowed ones included).
//
// close_all() and close_key() quit the idle connections at once; a connection that
// was borrowed at that moment is quit when it is given back (its generation is
// stale), so nothing outlives a close.

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/nntp/nntp_connection.h"

namespace corvan {

// What a connection is opened with.
struct NntpServerParams {
    std::string host;
    int port = 563;
    std::string username;
    std::string password;
    bool use_ssl = true;
    NntpConnectOptions options;
};

// The identity a pooled connection belongs to.
struct PoolKey {
    std::string host;
    int port = 0;
    bool use_ssl = false;
    std::string username;
    auto operator<=>(const PoolKey&) const = default;
    static PoolKey of(const NntpServerParams& p) { return {p.host, p.port, p.use_ssl, p.username}; }
};

class SharedPool {
public:
    SharedPool() = default;
    ~SharedPool();
    SharedPool(const SharedPool&) = delete;
    SharedPool& operator=(const SharedPool&) = delete;

    // Idle connections (all keys / one key).
    int available() const;
    int available(const PoolKey& key) const;
    // Connections opened and not closed (all keys / one key).
    int total() const;
    int total(const PoolKey& key) const;

    // Opens, in parallel, as many connections as `params`' key lacks to reach
    // `target`; returns how many it opened. Failed attempts are logged as
    // "Connection #{n} failed: {e}". Growths are serialised, so overlapping calls
    // never open more than the larger target. When `first_error` is given, it receives
    // the text of the first failed attempt (the server's reply or the socket error).
    int grow(const NntpServerParams& params, int target, std::string* first_error = nullptr);

    // Borrows the oldest idle connection of `key`, waiting at most `timeout`.
    std::unique_ptr<NntpConnection> get(const PoolKey& key, std::chrono::milliseconds timeout);

    // Gives a borrowed connection back (null is ignored). A connection from before a
    // close is quit instead.
    void put(const PoolKey& key, std::unique_ptr<NntpConnection> conn);

    // Quits a broken or unwanted borrowed connection and stops counting it.
    void discard(const PoolKey& key, std::unique_ptr<NntpConnection> conn);

    // Opens one connection for a borrower that lost its own (counted like grow's).
    // Throws what NntpConnection::open throws.
    std::unique_ptr<NntpConnection> open_counted(const NntpServerParams& params);

    // Quits up to `count` idle connections of `key`; returns how many.
    int shrink(const PoolKey& key, int count);

    // The most connections `key` may keep (0: no limit). Idle connections above it are
    // quit at once, borrowed ones when they are given back. close_key() lifts it.
    void set_limit(const PoolKey& key, int limit);
    int limit(const PoolKey& key) const;

    // Quits every idle connection of `key` (borrowed ones when they come back) and
    // sets its count to 0; returns the count before.
    int close_key(const PoolKey& key);

    // close_key for every key.
    void close_all();

private:
    struct Bucket {
        std::deque<std::unique_ptr<NntpConnection>> idle;
        int total = 0;
        int limit = 0;
        std::uint64_t generation = 1;
    };
    Bucket& _bucket(const PoolKey& key);  // caller holds _mu

    mutable std::mutex _mu;
    std::condition_variable _cv;
    std::map<PoolKey, Bucket> _buckets;
    std::mutex _grow_mu;
};

}  // namespace corvan
