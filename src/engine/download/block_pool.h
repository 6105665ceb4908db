#pragma once

// Receive blocks of a fetch pass. A connection reads into its current block, and
// the pieces of article bodies that arrived are handed to a decode worker where
// they lie, without a copy.
//
// `BlockPool` bounds the bytes received but not yet written: at most `limit`
// blocks exist at once, and when every one is in use a connection stops reading
// until a worker has finished a body. Blocks of the usual size are kept for
// reuse; a larger one (an unusually long article) is freed once released.
// `RecvBuffer` is one connection's unread bytes inside its current block.
//
// Threads: the pool, the hold counts and the buffers belong to the event-loop
// thread alone. A decode worker only reads the bytes of its body, and its
// completion reaches the loop (through the workers' locked queue) before the
// loop releases the block. Failures: acquire() returns nullptr at the limit;
// nothing throws but std::bad_alloc.

#include <cstddef>
#include <memory>
#include <vector>

namespace corvan {

// Pages of their own for each block (not the allocator's heap), so what a pass
// received is given back to the system when its blocks go.
struct BlockPages {
    std::size_t size = 0;
    void operator()(char* p) const noexcept;
};

struct Block {
    std::unique_ptr<char[], BlockPages> data;
    std::size_t cap = 0;
    int refs = 0;  // the connection still reading into it, plus bodies not yet decoded
};

class BlockPool {
public:
    BlockPool(std::size_t block_size, std::size_t limit) : _size(block_size), _limit(limit) {}

    std::size_t block_size() const { return _size; }
    // Blocks that exist now (held or free), the most that existed at once, and the bound.
    std::size_t allocated() const { return _owned.size(); }
    std::size_t peak() const { return _peak; }
    std::size_t limit() const { return _limit; }
    // Blocks that could be handed out now (free ones, and room below the limit).
    std::size_t available() const { return _free.size() + (_limit > _owned.size() ? _limit - _owned.size() : 0); }

    // A block of at least `size` bytes held once, or nullptr when the limit is reached
    // and no free block can be given up for it.
    Block* acquire(std::size_t size);

    // Drops one hold; returns true when the block became free.
    bool release(Block* b);

private:
    void _drop(Block* b);

    std::size_t _size;
    std::size_t _limit;
    std::size_t _peak = 0;
    std::vector<std::unique_ptr<Block>> _owned;
    std::vector<Block*> _free;
};

// The unread bytes of a connection: [start, end) of its current block. Consumed
// bytes are dropped from the front; the rest is moved down, or into a fresh block
// while bodies in the current one are still being decoded, only when the free
// tail gets short.
class RecvBuffer {
public:
    char* data() { return _b ? _b->data.get() + _start : _none; }
    std::size_t size() const { return _end - _start; }
    bool empty() const { return _end == _start; }
    Block* block() const { return _b; }

    void consume(std::size_t n);
    // Gives the block back to the pool and forgets the bytes.
    void clear(BlockPool& pool);

    // Makes room for at least `min_free` more bytes when the buffer may still grow
    // to `max_cap`; returns the free space (0 when the buffer is full, or when no
    // block is to be had: then `starved` is set).
    std::size_t prepare(BlockPool& pool, std::size_t min_free, std::size_t max_cap, bool& starved);

    char* tail() { return _b->data.get() + _end; }
    void commit(std::size_t n) { _end += n; }

private:
    static inline char _none[1] = {0};
    Block* _b = nullptr;
    std::size_t _start = 0;
    std::size_t _end = 0;
};

}  // namespace corvan
