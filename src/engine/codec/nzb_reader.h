#pragma once

// Reading NZB files for the download engine: the file entries with their
// segments, the archive password carried in the NZB's name or head, the masked
// form of a password for log lines, and the checks that keep values taken from
// an untrusted NZB (message identifiers, file names, sizes) from doing harm.
//
// Threads: every function is stateless and may run on any thread.
// Memory: the file is read as a stream (QXmlStreamReader on the open file), so
// a read holds the parsed records and a small read buffer, never the document.
// Failures: parse_nzb throws NzbError; the password finders never throw.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvan {

// One segment element of an NZB file entry.
struct NzbSegment {
    std::int64_t number = 1;     // the segment's position (1 when the NZB omits it)
    std::int64_t bytes = 0;      // the size the NZB declares (0 when omitted)
    std::string message_id;      // trimmed element text without one enclosing pair of angle brackets
};

// Largest size a segment may declare; an article is a few MB at most, so more
// than this (or a negative size) marks a hostile or broken NZB.
inline constexpr std::int64_t MAX_SEGMENT_BYTES = std::int64_t{1} << 30;
using NZBSegment = NzbSegment;

// One file element of an NZB.
struct NZBFile {
    std::string subject;
    std::string poster;
    std::int64_t date = 0;
    std::vector<std::string> groups;
    std::vector<NzbSegment> segments;  // ascending by number (stable)
    std::string filename;              // derived from the subject
    std::int64_t total_bytes = 0;      // sum of the segments' declared bytes
};

// Raised by parse_nzb for an unreadable file, a malformed or refused document
// (a document type declaration with an internal subset, which could declare
// entities, is refused; the standard NZB doctype line is accepted and its DTD
// never fetched), a non-numeric number/bytes, and a segment size that is
// negative, above MAX_SEGMENT_BYTES or makes a file's total overflow.
class NzbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the NZB at `path` into one entry per file element, in document order.
std::vector<NZBFile> parse_nzb(const std::filesystem::path& path);

// Same for an NZB held in memory (tests and the fuzz target); not copied.
std::vector<NZBFile> parse_nzb_data(std::string_view data);

// Why `files` (as parse_nzb read them) give nothing to download: "no file entries" when
// there are none, "no file lists an article" when no entry has a segment; empty when
// there is something to fetch. The one test of every taker of an NZB (the download page,
// the feeds, the engine).
std::string nzb_nothing_to_fetch(const std::vector<NZBFile>& files);

// The file name an NZB subject carries: the first quoted name, else the subject
// without a trailing part counter and "yEnc"; characters that file names cannot
// hold become "_".
std::string filename_from_subject(const std::string& subject);

// The password carried by the NZB file's name (its stem), or nothing.
std::optional<std::string> detect_password(const std::filesystem::path& p);

// The first non-empty password meta entry of the NZB's head, or nothing (also on
// every error).
std::optional<std::string> detect_password_from_nzb(const std::filesystem::path& nzb_path);

// A password as it may appear in a log line: always "***", whatever the value, so a
// line gives away neither a character of it nor its length.
std::string _mask_pw(const std::optional<std::string>& pw);

// Longest message identifier accepted on the wire.
inline constexpr std::size_t MAX_MESSAGE_ID_LENGTH = 250;

// True when `id` may be sent in a BODY command: not empty, not longer than
// MAX_MESSAGE_ID_LENGTH, and free of CR, LF, NUL, other control characters,
// blanks and angle brackets.
bool is_valid_message_id(std::string_view id);

// Reduces a name taken from an NZB to one harmless path component: control
// characters (C0, DEL, C1), bidirectional controls, line separators (see
// core/system/name_chars.h) and separators become "_", "." and ".." and the empty name are
// replaced by `fallback`, and an over-long name is shortened to at most 255
// bytes (keeping its extension where possible, never splitting a UTF-8
// character).
std::string safe_path_component(std::string_view name, std::string_view fallback);

}  // namespace corvan
