#pragma once

// The support page's log reading, without widgets: the tail of the program's log file
// (read backwards in chunks until it holds MAX_LOG_LINES lines, never more than the last
// MAX_TAIL_BYTES; the whole file is never read), decoded as UTF-8 (bad bytes become U+FFFD), CR LF and CR read as LF, and
// the rules that pick and colour a line by its level.
//
// A file is identified by its stamp (device, inode, size, modification time): the page
// reads again only when the stamp changed, so a rotated file (new inode), a truncated or
// a grown one is read afresh, and an unchanged one costs one stat.
//
// Threads: pure functions. Failures: reported in LogRead, never thrown.

#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace corvan::support_log {

inline constexpr int MAX_LOG_LINES = 1000;
inline constexpr std::int64_t MAX_TAIL_BYTES = 1024 * 1024;

struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

struct LogRead {
    enum class Status { Ok, Missing, Error };
    Status status = Status::Missing;
    QStringList lines;  // oldest first, without line ends
    QString error;      // the system's text when status is Error
    FileStamp stamp;
};

// The stamp of a regular file; nothing when there is none (missing, a folder, no access).
std::optional<FileStamp> stamp_of(const std::filesystem::path& file);

// Reads the tail of `file`. When the file is larger than `max_bytes` and the window
// begins inside a line, that partial first line is dropped (a window that begins right
// after a line end keeps its first line). White space at both ends of the text read is
// removed before the split; an empty file (or one of white space) gives no lines.
LogRead read_tail(const std::filesystem::path& file, int max_lines = MAX_LOG_LINES,
                  std::int64_t max_bytes = MAX_TAIL_BYTES);

// The level of a record line: the level field right after its time stamp
// ("2026-01-31 12:00:00 [ERROR   ] ..." gives "ERROR"); empty for a line without that
// layout. A level mark anywhere else in the line (quoted in a message) does not count.
QStringView level_of(const QString& line);

// The colour of a line by its level (level_of); dim for lines without one.
QString colour_of(const QString& line);

// Whether a line passes the level choice (`level` empty: all levels) and the search text
// (already lower-cased and trimmed; empty: no search). The level ERROR also passes
// CRITICAL records, so "errors only" never hides the worst ones.
bool passes(const QString& line, const QString& level, const QString& search_lower);

}  // namespace corvan::support_log
