#pragma once

// yEnc encoding and decoding of Usenet article bodies.
//
// Encoding (upload side)
//   yenc_encode() is the own encoder: every byte b becomes (b + 42) mod 256; the five
//   values NUL, LF, CR, "." and "=" are always written as "=" followed by the value
//   plus 64; a line ends with CR LF as soon as it holds 128 or more characters (an
//   escape pair counts two, so a line is 128 or 129 characters long) and the text
//   never ends with CR LF. Nothing else is special-cased: TAB and SPACE are written
//   as they are anywhere in a line.
//   _yenc_encode() is what the article encoder calls: it uses the optional native
//   library resources/lib/libyenc.so of the program folder when that library has
//   been loaded and passed its self-check, and the own encoder otherwise.
//
// Decoding (download side)
//   decode_article() turns the body of one fetched article (CR LF line ends, still
//   dot-stuffed, without the final "." line) into the bytes of its segment. Lines
//   are split at CR LF, a line beginning with two dots loses one, trailing CR/LF
//   bytes of a line are dropped, "=ybegin ", "=ypart " and "=yend " lines go into
//   the header map, and the data lines between "=ybegin " and "=yend " are joined
//   without separators and decoded: "=" escapes the next byte (also when that byte
//   starts the next line), a "=" that ends the data is dropped.
//   All decoders here give byte-identical results for every input.
//
// Every function is free of shared mutable state and may run on many threads at once.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvan {

// Characters per encoded line (also announced as line= on every =ybegin line).
inline constexpr int YENC_LINE_LENGTH = 128;

// ---------------------------------------------------------------- encoding

// Output buffer size that yenc_encode() needs for `n` input bytes (includes a small
// tail the vector kernels may write beyond the returned length).
std::size_t yenc_encode_bound(std::size_t n);

// Own encoder: writes the encoded text of in[0, n) to `out` (at least
// yenc_encode_bound(n) bytes) and returns its length. No allocation.
std::size_t yenc_encode(const std::uint8_t* in, std::size_t n, std::uint8_t* out);

// yenc_encode() that also sets `crc` to the CRC-32 of in[0, n) (what crc32() gives).
// On the AVX2 path with VPCLMULQDQ the CRC is taken inside the encoder's loop.
std::size_t yenc_encode_crc(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::uint32_t& crc);

// (encoded text, crc32_hex) of one segment; native library when loaded, else the own
// encoder. Keeps no state between calls.
std::pair<std::string, std::string> _yenc_encode(std::span<const std::uint8_t> data);
std::pair<std::string, std::string> _yenc_encode(std::string_view data);

// Same result written into caller-owned storage (reuses its capacity); returns the
// CRC-32 of `data`.
std::uint32_t yenc_encode_into(std::span<const std::uint8_t> data, std::string& text);

// ------------------------------------------------------- optional native library

// The native library: two C entry points looked up by name.
//   size_t   yenc_encode(const uint8_t* src, size_t len, uint8_t* dst, size_t dst_size)
//   uint32_t yenc_crc32(const uint8_t* src, size_t len)
// A library is used only after a self-check: a fixed test buffer encoded by the
// library must give exactly the own encoder's text and CRC.
class YencNativeLibrary {
public:
    using EncodeFn = std::size_t (*)(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t);
    using Crc32Fn = std::uint32_t (*)(const std::uint8_t*, std::size_t);

    // Loads `path` (full path, no library search), binds both entry points and runs
    // the self-check. Throws std::runtime_error with the reason when any step fails;
    // the library is closed again then.
    explicit YencNativeLibrary(const std::filesystem::path& path);
    ~YencNativeLibrary();
    YencNativeLibrary(const YencNativeLibrary&) = delete;
    YencNativeLibrary& operator=(const YencNativeLibrary&) = delete;

    // (encoded text, crc32_hex) through the library: output buffer of three times the
    // input length, the result's first n bytes used as written (n capped to the
    // buffer size).
    std::pair<std::string, std::string> encode(std::span<const std::uint8_t> data) const;

private:
    void* _handle = nullptr;
    EncodeFn _encode = nullptr;
    Crc32Fn _crc32 = nullptr;
};

// "resources/lib" and the platform's file name of the library below `app_root`.
std::filesystem::path yenc_library_path(const std::filesystem::path& app_root);

// Looks for the library once per process (later calls do nothing) and logs one info
// line on "src.engine.native_uploader" saying which encoder is used. _yenc_encode()
// calls it with get_app_root() when nobody did before.
void load_yenc_library(const std::filesystem::path& app_root);

// The loaded library or nullptr (loads with the default program folder if needed).
const YencNativeLibrary* _yenc_lib();

// ---------------------------------------------------------------- decoding

// Header map of one article: every key=value pair of its =ybegin, =ypart and =yend
// lines; a key seen again overwrites the earlier value. Keys and values are the
// line's bytes read as Latin-1, stored as UTF-8 text.
using YencMeta = std::map<std::string, std::string>;

// Adds the key=value pairs of one header line (without line end) to `meta`: a key of
// word characters directly followed by "=" and a value running to the next white
// space (the value may contain "=").
void _yh(std::string_view line, YencMeta& meta);

// Everything decode_article() learns besides the decoded bytes.
struct YencArticleInfo {
    std::string filename;   // value of name=, empty when none
    YencMeta meta;          // merged header map
    YencMeta yend;          // pairs of the =yend line alone (its size= is the part size)
    bool has_begin = false; // a "=ybegin " line was seen
    bool has_end = false;   // a "=yend " line was seen (false: the article was cut short)
    std::uint32_t crc = 0;  // CRC-32 of the decoded bytes
    // CRC flag. False when the article is not a complete yEnc part (no "=ybegin " or
    // no "=yend " line), when the =yend line's size= differs from the decoded length,
    // or when the CRC it carries does not match: pcrc32= when present, else crc32= for
    // an article that holds a whole file (no part=, or total=1). True when everything
    // present matched, including a complete article that carries no CRC it can check.
    bool crc_ok = false;
};

// Once the last line of an article is read: takes filename from name= and sets crc_ok
// as described above for `decoded` bytes (info.crc must hold their CRC-32).
void yenc_settle_info(YencArticleInfo& info, std::uint64_t decoded);

struct DecodedArticle {
    std::string decoded;    // the segment's bytes
    std::string filename;
    bool crc_ok = false;
    YencArticleInfo info;   // filename and crc_ok repeated, plus header map and flags
};

// Decodes one article body (see top of file).
DecodedArticle decode_article(std::string_view body_raw);

// Same, into caller-owned memory: `out` must hold body_raw.size() bytes (the decoded
// size never exceeds the body size) and must not overlap the body. Returns the
// decoded length.
std::size_t decode_article_into(std::string_view body_raw, std::uint8_t* out, YencArticleInfo& info);

// Same, into a reusable string (resized to the decoded length, capacity kept).
void decode_article_into(std::string_view body_raw, std::string& out, YencArticleInfo& info);

// The built-in decoder on lines that are already dot-unstuffed, each normally ending
// in CR LF. Returns (decoded bytes, file name).
std::pair<std::string, std::string> _decode_yenc_builtin(const std::vector<std::string>& raw_lines);

// Raw kernel for yEnc data lines alone (no header lines): CR LF separated, dot-stuffed
// as on the wire, treated exactly as decode_article() treats data lines. Can be fed
// piecewise only at line boundaries; `state` carries a pending "=" from one call to
// the next. `out` must hold n bytes. Returns the number of bytes written.
struct YencDecodeState {
    bool escape = false;
};
std::size_t yenc_decode(const std::uint8_t* in, std::size_t n, std::uint8_t* out, YencDecodeState& state);

// Same, up to the first line that starts with "=y" (a possible header line, left
// for the caller): `used` is set to the input bytes taken, which end at that line's
// start or at `n`.
std::size_t yenc_decode_data(const std::uint8_t* in, std::size_t n, std::uint8_t* out, YencDecodeState& state,
                             std::size_t& used);

// Name of the kernels in use on this machine ("avx512", "avx512bw", "avx2", "ssse3"
// or "scalar").
const char* yenc_kernel_name();

namespace yenc_detail {
// The individual kernels, exposed so tests and benchmarks can run every path. The
// *_ssse3 functions need ssse3_available() (SSSE3, SSE4.1, POPCNT), the *_avx2 ones
// avx2_available(), the *_avx512bw ones avx512bw_available()
// (AVX-512 F/BW/VL), the *_avx512 ones avx512_available() (AVX-512 F/BW/VL with
// VBMI2 and VPCLMULQDQ).
bool ssse3_available();
bool avx2_available();
bool avx512bw_available();
bool avx512_available();
std::size_t encode_scalar(const std::uint8_t* in, std::size_t n, std::uint8_t* out);
std::size_t encode_ssse3(const std::uint8_t* in, std::size_t n, std::uint8_t* out);
std::size_t encode_avx2(const std::uint8_t* in, std::size_t n, std::uint8_t* out);
// encode_avx2() with the CRC-32 of the input; needs crc32_detail::vclmul_available() too.
std::size_t encode_crc_avx2(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::uint32_t& crc);
std::size_t encode_avx512bw(const std::uint8_t* in, std::size_t n, std::uint8_t* out);
std::size_t encode_avx512(const std::uint8_t* in, std::size_t n, std::uint8_t* out);
std::size_t decode_article_scalar(std::string_view body_raw, std::uint8_t* out, YencArticleInfo& info);
std::size_t decode_article_ssse3(std::string_view body_raw, std::uint8_t* out, YencArticleInfo& info);
std::size_t decode_article_avx2(std::string_view body_raw, std::uint8_t* out, YencArticleInfo& info);
std::size_t decode_article_avx512bw(std::string_view body_raw, std::uint8_t* out, YencArticleInfo& info);
std::size_t decode_article_avx512(std::string_view body_raw, std::uint8_t* out, YencArticleInfo& info);
// yenc_decode() through one given kernel.
std::size_t decode_scalar(const std::uint8_t* in, std::size_t n, std::uint8_t* out, YencDecodeState& state);
std::size_t decode_ssse3(const std::uint8_t* in, std::size_t n, std::uint8_t* out, YencDecodeState& state);
std::size_t decode_avx2(const std::uint8_t* in, std::size_t n, std::uint8_t* out, YencDecodeState& state);
std::size_t decode_avx512bw(const std::uint8_t* in, std::size_t n, std::uint8_t* out, YencDecodeState& state);
std::size_t decode_avx512(const std::uint8_t* in, std::size_t n, std::uint8_t* out, YencDecodeState& state);
}  // namespace yenc_detail

}  // namespace corvan
