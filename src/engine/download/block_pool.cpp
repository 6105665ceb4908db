/*
 * Hands out receive memory in separately mapped blocks and keeps a connection's unread bytes
 * contiguous as they move within or between them. The hold count links the two: acquire() starts
 * it at one, release() lowers it, and the buffer rewinds or shifts bytes only while its own hold
 * is the last. prepare() has to come before tail() and commit(), since it may replace the block.
 */
#include "engine/download/block_pool.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace corvan {

void BlockPages::operator()(char* p) const noexcept {
    if (p) ::munmap(p, size);
}

namespace {

std::unique_ptr<char[], BlockPages> map_pages(std::size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return std::unique_ptr<char[], BlockPages>(static_cast<char*>(p), BlockPages{size});
}

}  // namespace

Block* BlockPool::acquire(std::size_t size) {
    // release() puts only blocks with cap == _size in _free, so this one comparison proves that
    // the last entry fits.
    if (size <= _size && !_free.empty()) {
        Block* b = _free.back();
        _free.pop_back();
        b->refs = 1;
        return b;
    }
    if (_owned.size() >= _limit) {
        if (_free.empty()) return nullptr;
        _drop(_free.back());  // a larger block is wanted: give up an idle one for it
        _free.pop_back();
    }
    auto b = std::make_unique<Block>();
    b->cap = std::max(size, _size);
    b->data = map_pages(b->cap);
    b->refs = 1;
    _owned.push_back(std::move(b));
    _peak = std::max(_peak, _owned.size());
    return _owned.back().get();
}

bool BlockPool::release(Block* b) {
    if (--b->refs > 0) return false;
    if (b->cap == _size) {
        _free.push_back(b);
    } else {
        _drop(b);
    }
    return true;
}

void BlockPool::_drop(Block* b) {
    auto it = std::find_if(_owned.begin(), _owned.end(), [b](const auto& o) { return o.get() == b; });
    if (it != _owned.end()) _owned.erase(it);
}

void RecvBuffer::consume(std::size_t n) {
    _start += n;
    // Start over at the front only when no body in the block waits for a worker.
    if (_start >= _end && _b->refs == 1) _start = _end = 0;
}

void RecvBuffer::clear(BlockPool& pool) {
    if (_b) pool.release(_b);
    _b = nullptr;
    _start = _end = 0;
}

std::size_t RecvBuffer::prepare(BlockPool& pool, std::size_t min_free, std::size_t max_cap, bool& starved) {
    starved = false;
    if (!_b) {
        _b = pool.acquire(pool.block_size());
        if (!_b) {
            starved = true;
            return 0;
        }
        _start = _end = 0;
    }
    if (_b->cap - _end >= min_free) return _b->cap - _end;
    const std::size_t used = _end - _start;
    if (_b->refs == 1) {
        if (_start > 0) {
            // Source and target may overlap, hence memmove; a second hold would mean a worker
            // still reads at the old addresses.
            std::memmove(_b->data.get(), _b->data.get() + _start, used);
            _end = used;
            _start = 0;
        }
        if (_b->cap - _end >= min_free || _b->cap >= max_cap) return _b->cap - _end;
    }
    // A fresh block: bodies in this one are still being decoded, or it is too small.
    std::size_t want = std::max(pool.block_size(), used + min_free);
    // With 100-byte blocks, used 90 and min_free 20, want is 110 and becomes 200 if max_cap
    // allows: doubling keeps repeated copies rare.
    if (want > pool.block_size()) want = std::min(max_cap, std::max(_b->cap * 2, want));
    Block* nb = pool.acquire(want);
    if (!nb) {
        // At the pool's limit a short tail still lets the connection read on, so starved stays
        // false.
        if (_b->cap > _end) return _b->cap - _end;
        starved = true;
        return 0;
    }
    // Copy before release(), which may unmap the old block.
    std::memcpy(nb->data.get(), _b->data.get() + _start, used);
    pool.release(_b);
    _b = nb;
    _start = 0;
    _end = used;
    return _b->cap - _end;
}

}  // namespace corvan
