/*
 * Lends open connections to borrowers from a queue of idle ones per key and takes them back. A
 * bucket's total covers idle and borrowed connections alike, so get() leaves it unchanged while
 * grow() and open_counted() raise it. Each connection carries its bucket's generation in pool_tag;
 * put() and discard() compare the two to tell whether the connection is still counted. Buckets are
 * guarded by _mu, which is released before anything is opened or quit, since those steps wait on
 * the network.
 */
#include "engine/nntp/shared_pool.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "core/system/logging.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.engine.native_uploader")


namespace {
// Quits connections side by side: a server that has gone silent costs one QUIT
// time-out in all, not one per connection.
void quit_all(std::deque<std::unique_ptr<NntpConnection>>& conns) {
    if (conns.size() > 1) {
        std::vector<std::jthread> threads;
        threads.reserve(conns.size());
        try {
            // Capturing the deque element by reference works because nothing changes conns before
            // the jthreads join at the end of this block.
            for (auto& c : conns) threads.emplace_back([&c] { c->quit(); });
        } catch (...) {
            // No more threads to be had: the rest are quit below, one by one.
        }
    }  // joins every thread started
    // Handles a lone connection, which gets no thread, and those left over when starting a thread
    // failed.
    for (auto& c : conns) {
        if (c && c->is_open()) c->quit();
    }
}
}  // namespace

SharedPool::~SharedPool() {
    close_all();
}

// Creates an empty bucket for an unknown key. Buckets are never erased and std::map keeps
// references valid across inserts, which get() relies on while it waits.
SharedPool::Bucket& SharedPool::_bucket(const PoolKey& key) {
    return _buckets[key];
}

int SharedPool::available() const {
    std::lock_guard lk(_mu);
    int n = 0;
    for (const auto& [k, b] : _buckets) n += static_cast<int>(b.idle.size());
    return n;
}

int SharedPool::available(const PoolKey& key) const {
    std::lock_guard lk(_mu);
    auto it = _buckets.find(key);
    return it == _buckets.end() ? 0 : static_cast<int>(it->second.idle.size());
}

int SharedPool::total() const {
    std::lock_guard lk(_mu);
    int n = 0;
    for (const auto& [k, b] : _buckets) n += b.total;
    return n;
}

int SharedPool::total(const PoolKey& key) const {
    std::lock_guard lk(_mu);
    auto it = _buckets.find(key);
    return it == _buckets.end() ? 0 : it->second.total;
}

int SharedPool::grow(const NntpServerParams& params, int target, std::string* first_error) {
    // Held for the whole growth, so a second caller measures its need after the first one's
    // connections are counted: overlapping targets 8 and 10 on an empty key open 8, then 2.
    std::lock_guard grow_lock(_grow_mu);
    const PoolKey key = PoolKey::of(params);
    int need;
    {
        std::lock_guard lk(_mu);
        need = target - _bucket(key).total;
    }
    if (need <= 0) return 0;

    std::mutex results_mu;
    std::condition_variable results_cv;
    std::deque<std::unique_ptr<NntpConnection>> finished;
    std::string error_text;
    int pending = need;
    std::vector<std::jthread> threads;
    threads.reserve(static_cast<std::size_t>(need));
    for (int idx = 0; idx < need; ++idx) {
        // Every attempt must push exactly one entry, null on failure, because the loop below waits
        // for `need` results. The shared locals are declared before `threads`, so they outlive the
        // joins.
        threads.emplace_back([&, idx] {
            std::unique_ptr<NntpConnection> conn;
            std::string failure;
            try {
                conn = NntpConnection::open(params.host, params.port, params.username,
                                            params.password, params.use_ssl, params.options);
            } catch (const std::exception& e) {
                failure = e.what();
                log()->warn("Connection #{} failed: {}", idx + 1, failure);
            } catch (...) {
                failure = "unknown error";
                log()->warn("Connection #{} failed: unknown error", idx + 1);
            }
            std::lock_guard lk(results_mu);
            if (!failure.empty() && error_text.empty()) error_text = std::move(failure);
            finished.push_back(std::move(conn));
            --pending;
            results_cv.notify_one();
        });
    }
    // Take the results in the order the attempts finish.
    int created = 0;
    for (int taken = 0; taken < need; ++taken) {
        std::unique_ptr<NntpConnection> conn;
        {
            std::unique_lock lk(results_mu);
            results_cv.wait(lk, [&] { return !finished.empty(); });
            conn = std::move(finished.front());
            finished.pop_front();
        }
        if (!conn) continue;
        std::lock_guard lk(_mu);
        Bucket& b = _bucket(key);
        // Tag and count are set under one lock, so a close_key() during the connect leaves this
        // connection counted in the new generation.
        conn->pool_tag = b.generation;
        b.idle.push_back(std::move(conn));
        ++b.total;
        ++created;
        // Waiters for all keys share _cv; waking just one could pick a borrower of another key.
        _cv.notify_all();
    }
    for (auto& t : threads) t.join();
    if (first_error) *first_error = error_text;
    return created;
}

std::unique_ptr<NntpConnection> SharedPool::get(const PoolKey& key,
                                                std::chrono::milliseconds timeout) {
    std::unique_lock lk(_mu);
    Bucket& b = _bucket(key);
    if (!_cv.wait_for(lk, timeout, [&] { return !b.idle.empty(); })) return nullptr;
    auto conn = std::move(b.idle.front());
    b.idle.pop_front();
    return conn;
}

void SharedPool::put(const PoolKey& key, std::unique_ptr<NntpConnection> conn) {
    if (!conn) return;
    {
        std::lock_guard lk(_mu);
        Bucket& b = _bucket(key);
        // With limit 4 and total 6, the first two connections given back are quit and bring the
        // total to 4; the third becomes idle again.
        if (conn->pool_tag == b.generation && conn->is_open() && (b.limit <= 0 || b.total <= b.limit)) {
            b.idle.push_back(std::move(conn));
            _cv.notify_all();
            return;
        }
        // Closed underneath or above the limit: no longer counted.
        if (conn->pool_tag == b.generation && b.total > 0) --b.total;
    }
    conn->quit();  // from before a close: nobody counts it any more
}

void SharedPool::discard(const PoolKey& key, std::unique_ptr<NntpConnection> conn) {
    if (!conn) return;
    {
        std::lock_guard lk(_mu);
        Bucket& b = _bucket(key);
        // With a stale tag, close_key() has already zeroed the count; lowering it here would take
        // away a newer connection.
        if (conn->pool_tag == b.generation && b.total > 0) --b.total;
    }
    conn->quit();
}

std::unique_ptr<NntpConnection> SharedPool::open_counted(const NntpServerParams& params) {
    // Opened before the lock and before counting, so a throw leaves the total as it was. The limit
    // is not checked here; put() applies it on return.
    auto conn = NntpConnection::open(params.host, params.port, params.username, params.password,
                                     params.use_ssl, params.options);
    std::lock_guard lk(_mu);
    Bucket& b = _bucket(PoolKey::of(params));
    conn->pool_tag = b.generation;
    ++b.total;
    return conn;
}

int SharedPool::shrink(const PoolKey& key, int count) {
    int closed = 0;
    while (closed < count) {
        std::unique_ptr<NntpConnection> conn;
        {
            std::lock_guard lk(_mu);
            Bucket& b = _bucket(key);
            // No tag check is needed: close_key() swaps out the whole queue, so idle connections
            // are of the current generation.
            if (b.idle.empty()) break;
            conn = std::move(b.idle.front());
            b.idle.pop_front();
            --b.total;
        }
        conn->quit();
        ++closed;
    }
    return closed;
}

void SharedPool::set_limit(const PoolKey& key, int limit) {
    std::deque<std::unique_ptr<NntpConnection>> surplus;
    {
        std::lock_guard lk(_mu);
        Bucket& b = _bucket(key);
        b.limit = std::max(0, limit);
        // With limit 5, total 8 and 2 idle, both idle ones go and the total is 6; the last surplus
        // one is borrowed and goes in put().
        while (b.limit > 0 && b.total > b.limit && !b.idle.empty()) {
            surplus.push_back(std::move(b.idle.front()));
            b.idle.pop_front();
            --b.total;
        }
    }
    quit_all(surplus);
}

int SharedPool::limit(const PoolKey& key) const {
    std::lock_guard lk(_mu);
    auto it = _buckets.find(key);
    return it == _buckets.end() ? 0 : it->second.limit;
}

int SharedPool::close_key(const PoolKey& key) {
    std::deque<std::unique_ptr<NntpConnection>> idle;
    int before;
    {
        std::lock_guard lk(_mu);
        Bucket& b = _bucket(key);
        before = b.total;
        idle.swap(b.idle);
        b.total = 0;
        b.limit = 0;
        // With 5 counted and 3 idle, the 3 are quit now; the 2 borrowed ones return with the old
        // tag and leave the new count alone.
        ++b.generation;
    }
    quit_all(idle);
    return before;
}

void SharedPool::close_all() {
    // The keys are copied first because close_key() locks _mu itself, and it is not recursive.
    std::vector<PoolKey> keys;
    {
        std::lock_guard lk(_mu);
        for (const auto& [k, b] : _buckets) keys.push_back(k);
    }
    for (const auto& k : keys) close_key(k);
}

}  // namespace corvan
