#pragma once

// The bounded first-in-first-out queue between the encoder thread and the posting
// workers of one upload. Every wait is bounded or abortable:
//   put()       waits for room, but returns false as soon as the queue is closed;
//   put_back()  never waits (an article handed back after a failure may exceed the
//               bound by the number of workers, so a worker never blocks on it);
//   get()       waits at most the given time;
//   close()     wakes every waiter; later puts fail, gets still drain what is left.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace corvan {

template <class T>
class ArticleQueue {
public:
    // A bound of 0 means no bound.
    explicit ArticleQueue(std::size_t bound) : _bound(bound) {}

    bool put(T item) {
        std::unique_lock lk(_mu);
        _not_full.wait(lk, [&] { return _closed || _bound == 0 || _items.size() < _bound; });
        if (_closed) return false;
        _items.push_back(std::move(item));
        _not_empty.notify_one();
        return true;
    }

    void put_back(T item) {
        std::lock_guard lk(_mu);
        _items.push_back(std::move(item));
        _not_empty.notify_one();
    }

    std::optional<T> get(std::chrono::milliseconds timeout) {
        std::unique_lock lk(_mu);
        if (!_not_empty.wait_for(lk, timeout, [&] { return !_items.empty() || _closed; }) ||
            _items.empty()) {
            return std::nullopt;
        }
        T item = std::move(_items.front());
        _items.pop_front();
        _not_full.notify_one();
        return item;
    }

    // Takes an item without waiting.
    std::optional<T> try_get() { return get(std::chrono::milliseconds(0)); }

    void close() {
        std::lock_guard lk(_mu);
        _closed = true;
        _not_full.notify_all();
        _not_empty.notify_all();
    }

    bool closed() const {
        std::lock_guard lk(_mu);
        return _closed;
    }
    bool empty() const {
        std::lock_guard lk(_mu);
        return _items.empty();
    }
    std::size_t size() const {
        std::lock_guard lk(_mu);
        return _items.size();
    }
    std::size_t bound() const { return _bound; }

private:
    const std::size_t _bound;
    mutable std::mutex _mu;
    std::condition_variable _not_full;
    std::condition_variable _not_empty;
    std::deque<T> _items;
    bool _closed = false;
};

}  // namespace corvan
