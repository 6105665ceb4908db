#pragma once

// Decoding one yEnc article body as it arrives, in pieces of any size, with the
// result byte for byte that of decode_article_into() on the whole body: same
// decoded bytes, same header map, same CRC and CRC flag.
//
// The decoder keeps what a cut may split between two feeds: the escape flag, whether
// the "=ybegin " line was seen, the header map, the CRC so far, and the bytes after
// the last safe cut of a piece. A safe cut lies right after a CR LF that is followed
// by a byte other than CR or LF: there the whole-body decoder is always at the start
// of a line, whatever came before, so the next piece can begin as a body of its own
// with the state carried. Bytes after the last safe cut of a feed (normally part of
// one line) are kept and decoded with the next feed; pieces that already end just
// before a safe cut (as the download engine cuts them) leave one short line behind.
//
// Data lines go through the public kernel API (yenc_decode_data, which stops at a
// line that may be a header line), header lines through the same header parser as
// the whole-body decoder.
//
// Threads: one decoder belongs to one thread at a time. Failures: none; malformed
// input decodes as the whole-body decoder decodes it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/codec/yenc.h"

namespace corvan {

class YencStreamDecoder {
public:
    // Output room feed() may need for a piece of `n` bytes.
    std::size_t out_bound(std::size_t n) const { return _carry.size() + n + 64; }

    // Decodes what `piece` completes and returns the number of bytes written to `out`
    // (at least out_bound(piece.size()) bytes, not overlapping the piece).
    std::size_t feed(std::string_view piece, std::uint8_t* out);

    // The body ended: decodes the bytes still kept (out_bound(0) bytes of room) and
    // settles the CRC flag. Returns the number of bytes written.
    std::size_t finish(std::uint8_t* out);

    // Header map, CRC and flags; crc_ok and filename are final after finish().
    const YencArticleInfo& info() const { return _info; }
    // Decoded bytes so far.
    std::uint64_t decoded() const { return _decoded; }
    // A "=ybegin " or "=ypart " line came after decoded data (so a placement read
    // from the header map before that data may no longer hold).
    bool header_after_data() const { return _header_after_data; }
    // Bytes kept for the next feed.
    std::size_t kept() const { return _carry.size(); }

private:
    std::size_t _piece(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t* out);

    YencArticleInfo _info;
    YencDecodeState _state;
    bool _active = false;
    bool _ended = false;  // the =yend line was seen: the rest is ignored
    bool _header_after_data = false;
    std::uint64_t _decoded = 0;
    std::string _carry;
};

}  // namespace corvan
