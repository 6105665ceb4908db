#pragma once

// The decode workers of a fetch pass: a few owned threads that decode article
// bodies in place, check them and write them at their place in their file, so
// the event loop only receives and splits replies. A body comes in pieces as it
// arrives: each piece is decoded (YencStreamDecoder) and its bytes are written
// at once into the range of the file reserved for the part (a SegmentWriter
// claim); the part counts only once its last piece checked out, and a part that
// fails leaves a hole. Neither a whole body nor its decoded bytes are ever held,
// so the memory of a download does not grow with its connections. A part whose
// range is taken or unknown when its data starts is held whole and stored as
// before, once checked.
//
// Jobs come in and results go out through two queues with a lock each, so the
// loop handing on pieces and the workers handing back results never wait for one
// another. An idle worker sleeps on a futex of its own and is woken (one post) only
// when a body ends or 256 KiB of new pieces wait, not per piece; the loop announces the
// rest before it waits, and with no worker idle a busy one takes them next. The
// workers run as batch threads (SCHED_BATCH), so waking one never takes the CPU
// from the receiving loop at once. A worker takes all the waiting pieces of a body
// at once, writes their decoded bytes with as few writes as its buffer allows, and
// hands their results back together; an eventfd wakes the loop when results arrive
// to an empty queue (only while the loop asks for wake-ups). A result reports a
// segment as stored only after its write succeeded.
//
// Where a part goes (`place_part`): the file's size from "=ybegin size=", the
// offset from "=ypart begin=". A part whose CRC-32 (pcrc32=, or crc32= of a
// whole-file article) matches its decoded bytes is placed at its begin with its
// decoded length, even when "=yend size=" or the "=ypart" end disagree with that
// length; without a matching CRC such a disagreement refuses the part. A part that
// would reach beyond the file, lacks "=ybegin", or (a single-part article) does
// not hold the whole file is refused.
//
// Threads: push/take_done/want_wake/stop are for the loop thread; the workers are
// corvan::OwnedThread ("corvan-decode") joined by stop() or the destructor. A
// worker catches everything a job throws and turns it into a failed result.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/system/owned_thread.h"
#include "engine/codec/yenc.h"
#include "engine/download/block_pool.h"
#include "engine/download/segment_writer.h"

namespace corvan {

// One segment to fetch.
struct FetchItem {
    std::uint32_t file = 0;   // index in the SegmentWriter
    std::uint32_t seg = 0;    // index in that file's segment list
    std::int64_t number = 0;  // the NZB's segment number (for log lines)
    std::string message_id;   // without angle brackets
    std::uint8_t attempts = 0;
    std::uint64_t tried_on = 0;  // bit per connection (modulo 64) that failed it
};

// Where a decoded part belongs, or why it is refused.
struct PartPlacement {
    enum class Verdict { Place, CrcFailed, Refused };
    Verdict verdict = Verdict::Refused;
    std::uint64_t offset = 0;  // byte offset in the file
    std::uint64_t total = 0;   // the file's full size
    std::string reason;
};

// Decides where the `n` decoded bytes of an article described by `info` go.
// `crc_check` off stores a part whose check failed like any other (when it can be
// placed).
PartPlacement place_part(const YencArticleInfo& info, std::string_view body, std::size_t n, bool crc_check);

// Same, with the file size of the article's "=ybegin " line already read (absent
// when the article has none or it names no size).
PartPlacement place_part(const YencArticleInfo& info, std::optional<std::uint64_t> ybegin_total, std::size_t n,
                         bool crc_check);

// One article body arriving in pieces: the streaming decoder's state, the range of
// the file reserved for the part, and the pieces waiting for a worker. Made by the
// loop when a body starts (make_body_stream) and handed along with each piece.
struct BodyStream;
std::shared_ptr<BodyStream> make_body_stream(const FetchItem& item);

// A piece of an article body handed to the workers, still lying in the receive
// block of its connection. Without a stream the piece is a whole body of its own.
// The pieces of one stream are decoded in the order they were pushed, one at a
// time; the last one (`last`) carries the item and brings the body's verdict.
struct DecodeJob {
    FetchItem item;
    Block* block = nullptr;
    std::string_view body;
    int conn = 0;
    std::shared_ptr<BodyStream> stream;
    bool last = true;
};

struct DecodeDone {
    enum class Kind { Stored, Failed, CrcFailed, WriteFailed };
    FetchItem item;
    Block* block = nullptr;
    int conn = 0;
    bool last = true;  // false: only the block of a piece comes back; no verdict yet
    Kind kind = Kind::Failed;
    std::size_t bytes = 0;
    std::string reason;
};

class DecodeWorkers {
public:
    // Starts `threads` workers that write through `writer`. Throws std::system_error
    // when the wake-up descriptor cannot be made.
    DecodeWorkers(SegmentWriter& writer, bool crc_check, int threads);
    ~DecodeWorkers();
    DecodeWorkers(const DecodeWorkers&) = delete;
    DecodeWorkers& operator=(const DecodeWorkers&) = delete;

    // Readable while results wait and the loop asked to be woken.
    int wake_fd() const { return _wake; }

    // Queues a piece. A worker is woken at once when the piece ends a body or enough
    // bytes of newly queued bodies wait; otherwise only by announce().
    void push(DecodeJob job);

    // Wakes a worker for pieces pushed without one. The loop calls it before it
    // waits, so no piece waits for more than the loop's own turn.
    void announce();

    // Moves the finished results into `out` (after clearing it).
    void take_done(std::vector<DecodeDone>& out);

    // Whether the loop wants to be woken by results: while data keeps arriving it
    // collects them on its own turns, and a wake-up per result would only split
    // its reads. Returns true when results are already waiting.
    bool want_wake(bool want);
    void clear_wake();

    // Jobs not yet started are dropped; the running ones finish. Joins the workers.
    void stop();

    // Workers waiting for work with no wake-up posted for them (for tests: all of
    // them idle means a piece pushed now is worked on only once a worker is woken).
    int idle_workers();

    // Largest output buffer a worker grew to, and bodies that could not be written
    // while they arrived and were held whole until checked (their range was taken,
    // or the part announced no usable placement before its data).
    std::size_t peak_out_bytes() const { return _peak_out.load(); }
    std::size_t held_bodies() const { return _held_bodies.load(); }

private:
    struct OutBuffer;
    void _work(std::stop_token st, int self);
    DecodeDone _decode(BodyStream& s, DecodeJob& job, OutBuffer& buf);
    void _feed(BodyStream& s, std::string_view piece, bool end, OutBuffer& buf);
    void _flush(BodyStream& s, OutBuffer& buf);
    void _deliver(BodyStream& s, const std::uint8_t* out, std::size_t n);
    void _decide(BodyStream& s);
    void _verdict(BodyStream& s, DecodeDone& d);
    int _wake_one();

    SegmentWriter& _writer;
    const bool _crc_check;
    int _wake = -1;
    std::atomic<bool> _wake_wanted{true};
    std::atomic<std::size_t> _peak_out{0};
    std::atomic<std::size_t> _held_bodies{0};
    std::mutex _mutex;
    std::deque<std::shared_ptr<BodyStream>> _ready;  // streams with pieces and no worker
    // A worker waiting for work sleeps on its own parker and is woken by one post;
    // it counts as idle (in `_idle`) from just before its wait until a post is made
    // for it.
    struct Parker {
        std::atomic<std::uint32_t> posted{0};
        void wait();
        void post();
    };
    std::unique_ptr<Parker[]> _parkers;
    std::vector<int> _idle;
    bool _stopping = false;
    // Streams queued since a worker was last woken for them, and the bytes pushed since.
    static constexpr std::size_t kWakeBytes = 256u * 1024u;
    bool _unannounced = false;
    std::size_t _unannounced_bytes = 0;
    std::mutex _done_mutex;  // guards _done only
    std::vector<DecodeDone> _done;
    std::vector<OwnedThread> _threads;  // last: joined before the queues go
};

}  // namespace corvan
