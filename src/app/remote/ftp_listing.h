#pragma once

// The pure rules of the FTP / SFTP browser: listing entries and their parsing from
// "ls -l" style lines, their order, remote path joins and the parent folder, the checks
// on names that come from a server, and the size texts of the table and of the progress
// line. No I/O; every function is safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvan::remote {

// One entry of a remote folder listing. FTP (and, through libcurl, SFTP) listings
// carry the server's date text in `date_str`; `mtime` (seconds since 1970 UTC) is 0
// when the listing gave no time stamp.
struct FtpListingEntry {
    std::string name;
    bool is_dir = false;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::string date_str;

    bool operator==(const FtpListingEntry&) const = default;
};

// An entry with the given fields and no time stamp.
inline FtpListingEntry listing_entry(std::string name, bool is_dir = false, std::int64_t size = 0,
                                     std::string date_str = {}) {
    FtpListingEntry e;
    e.name = std::move(name);
    e.is_dir = is_dir;
    e.size = size;
    e.date_str = std::move(date_str);
    return e;
}

// One "ls -l" line: split on runs of white space into eight fields, the ninth (the
// name) being the rest of the line after the one blank that ends the date, kept exactly
// (a name's own leading blanks included). Lines with fewer than nine fields ("total 12", DOS lines)
// and the entries "." and ".." give nothing. A size field that is no decimal integer
// gives 0; the line still counts.
std::optional<FtpListingEntry> parse_list_line(std::string_view line);

// Every line of a LIST answer (CR LF or LF separated), parsed in order. A non-empty line that
// is no entry, right after an entry, is the rest of that entry's name: the name held a line
// break (joined back with LF).
std::vector<FtpListingEntry> parse_list(std::string_view text);

// Folders first, then by name compared case-blind (Unicode lower case), stable.
void sort_listing(std::vector<FtpListingEntry>& entries);

// The folder a double-click on `name` inside `current` opens.
std::string join_remote(std::string_view current, std::string_view name);

// The folder the go-up button lists from `current` ("/a/b" -> "/a", "a" -> "/").
std::string parent_dir(std::string_view current);

// The remote path of file `name` in folder `dir` ("/" between them unless `dir` ends with one).
std::string remote_file_path(std::string_view dir, std::string_view name);

// True when `text` holds CR, LF or NUL: such a name or path never goes into a command.
bool has_line_break(std::string_view text);

// True when `name` can be one file name directly inside a local folder: not empty,
// not "." or "..", no "/" or "\\", no NUL, CR or LF.
bool is_safe_local_name(std::string_view name);

// The local file name of a remote file whose name passed `is_safe_local_name`: every
// control character (C0 such as ESC, BEL and TAB, DEL, and the C1 range U+0080..U+009F),
// every bidirectional control (U+202E shows "rlo\u202Egpj.exe" as "rloexe.jpg") and the
// line separators U+2028/U+2029 replaced by "_" (core/system/name_chars.h), so a name can
// neither drive a terminal nor pass for another in a file manager. Other names come back
// unchanged.
std::string local_file_name(std::string_view name);

// Size column text: "1023 B", "2 KB", "1.0 MB", "1.50 GB" (halfway quotients to even).
std::string table_size_text(std::int64_t bytes);

// Size text of the progress line: below 1 MiB in whole KB, from 1 MiB on in MB with one decimal.
std::string progress_size_text(std::int64_t bytes);

// Percent text (no decimals, capped at 100) of `done` of `total` (> 0), in the shown style
// (NumberStyle::percent: "25%", "25 %").
std::string progress_percent_text(std::int64_t done, std::int64_t total);

// Latin-1 bytes as UTF-8, and back (nothing when a code point is above U+00FF).
std::string latin1_to_utf8(std::string_view bytes);
std::optional<std::string> utf8_to_latin1(std::string_view text);

}  // namespace corvan::remote
