#pragma once

// Turns one segment of a file into one complete Usenet article: header block, the
// three yEnc control lines (=ybegin, =ypart, =yend) and the encoded segment, built in
// one pass into a buffer sized up front.
//
// The article needs no dot-stuffing: header values never hold line breaks (checked
// before an upload starts), the control lines begin with "=", and the yEnc text
// escapes every "." it writes, so no line can begin with a full stop.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ctime>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvan {

// The bytes of one article: a plain buffer that is written in place (no zero fill
// on allocation) and handed back for reuse once the article is posted.
class ArticleBuffer {
public:
    // Makes room for `capacity` bytes and empties the buffer; keeps a large enough
    // allocation.
    char* prepare(std::size_t capacity) {
        if (capacity > _capacity) {
            _data = std::make_unique_for_overwrite<char[]>(capacity);
            _capacity = capacity;
        }
        _size = 0;
        return _data.get();
    }
    void set_size(std::size_t size) { _size = size; }
    void assign(std::string_view bytes) {
        std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
        _size = bytes.size();
    }
    const char* data() const { return _data.get(); }
    std::size_t size() const { return _size; }
    std::size_t capacity() const { return _capacity; }
    std::string_view view() const { return {_data.get(), _size}; }

private:
    std::unique_ptr<char[]> _data;
    std::size_t _size = 0;
    std::size_t _capacity = 0;
};

// One encoded article on its way from the encoder thread to the posting workers.
struct QueuedArticle {
    ArticleBuffer article;    // the whole article, ends with CR LF after =yend
    std::string message_id;   // without angle brackets
    std::int64_t bytes = 0;   // article.size()
    std::int64_t raw_bytes = 0;  // file bytes in this segment
    int number = 0;           // segment number within its file, from 1
    std::string filename;     // last path component, as given (UTF-8)
    std::string subject;      // Subject header value, as given (UTF-8)
    int _requeue_count = 0;   // times a worker has put it back after the server refused it
};

// Host part of every message identifier (non-routable).
inline constexpr const char* MESSAGE_ID_HOST = "corvan-uploader.local";
// Sender when neither an address nor a random one is wanted.
inline constexpr const char* ANONYMOUS_POSTER = "anonymous@corvan-uploader.local";
inline constexpr const char* USER_AGENT = "Corvan/1.0";

// Raised for a header value that would break the article (CR, LF or NUL).
class HeaderValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Throws HeaderValueError naming `what` when `value` holds CR, LF or NUL.
void check_header_value(std::string_view what, std::string_view value);

// 32 lowercase hex digits of a random version-4 UUID, "@", MESSAGE_ID_HOST.
std::string new_message_id();

// 12 random characters of [a-z0-9], "@", one of four made-up domains.
std::string random_email_address();
// The four domains random_email_address() chooses from.
const std::vector<std::string>& random_email_domains();

// "Wed, 16 Dec 2026 22:01:24 GMT" for `t` (UTC).
std::string rfc2822_date_gmt(std::time_t t);

// The subject of one article: [file_num/total_files] - "name" yEnc (seg/segs) size,
// numbers zero-padded to the digits of total_files and file_segments.
std::string make_subject(int file_num, int total_files, std::string_view filename, int seg_num,
                         int file_segments, std::uint64_t file_size);

// Header text as the article carries it: each code point up to 255 becomes the byte
// of that value, every other character (and every malformed UTF-8 byte) a "?".
std::string to_latin1(std::string_view utf8);

// Fixed values of one file, shared by all of its articles.
struct ArticleFileInfo {
    std::string filename;          // UTF-8, for the record
    std::string filename_wire;     // to_latin1(filename)
    std::string head_prefix;       // "From: ...\r\nNewsgroups: ...\r\n" in wire bytes
    int file_num = 0;
    int total_files = 0;
    int file_segments = 0;
    std::uint64_t file_size = 0;
};

// Builds the head prefix from the poster and the newsgroups (already checked).
std::string make_head_prefix(std::string_view poster, const std::vector<std::string>& newsgroups);

// Builds the article of segment `seg_num` (from 1) holding `chunk` into `out`; the
// article buffer's allocation is reused when it is large enough. `date` is the Date header value.
void build_article(QueuedArticle& out, const ArticleFileInfo& file, int seg_num,
                   std::uint64_t offset, std::span<const std::uint8_t> chunk,
                   std::string_view date);

}  // namespace corvan
