#include "gui/tabs/support/log_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/system/secret_mask.h"

namespace corvan::support_log {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

FileStamp stamp_from(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

QString system_error(const std::filesystem::path& file, int err) {
    return QString::fromStdString(std::string(std::strerror(err)) + ": '" + file.string() + "'");
}

}  // namespace

std::optional<FileStamp> stamp_of(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return stamp_from(st);
}

LogRead read_tail(const std::filesystem::path& file, int max_lines, std::int64_t max_bytes) {
    LogRead out;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return out;  // Missing
        out.status = LogRead::Status::Error;
        out.error = system_error(file, errno);
        return out;
    }
    if (!S_ISREG(st.st_mode)) return out;  // a folder of that name: no log file
    Fd f;
    f.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (f.fd < 0) {
        out.status = errno == ENOENT ? LogRead::Status::Missing : LogRead::Status::Error;
        if (out.status == LogRead::Status::Error) out.error = system_error(file, errno);
        return out;
    }
    // The stamp of what is read: the open file itself (a rotation after the stat is seen
    // at the next look).
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.status = LogRead::Status::Error;
        out.error = system_error(file, errno ? errno : EINVAL);
        return out;
    }
    out.stamp = stamp_from(st);
    // Read backwards in chunks until the window holds enough lines (a few spare for blank
    // lines that the trim removes) or reaches the start of the file or the byte cap.
    constexpr std::int64_t CHUNK = 128 * 1024;
    const std::int64_t size = st.st_size;
    const std::int64_t floor = size > max_bytes ? size - max_bytes : 0;
    std::int64_t start = size;
    std::string bytes;
    std::int64_t newlines = 0;
    while (start > floor && newlines <= max_lines + 64) {
        const std::int64_t from = std::max(floor, start - CHUNK);
        std::string chunk(static_cast<std::size_t>(start - from), '\0');
        std::size_t got = 0;
        while (got < chunk.size()) {
            const ssize_t n = ::pread(f.fd, chunk.data() + got, chunk.size() - got, static_cast<off_t>(from + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                out.status = LogRead::Status::Error;
                out.error = system_error(file, errno);
                return out;
            }
            if (n == 0) break;  // the file shrank while reading: what arrived counts
            got += static_cast<std::size_t>(n);
        }
        chunk.resize(got);
        newlines += std::count(chunk.begin(), chunk.end(), '\n');
        bytes.insert(0, chunk);
        start = from;
        if (got == 0) break;
    }
    std::string_view view(bytes);
    if (start > 0 && !view.empty()) {
        // A window that begins right after a line end begins with a whole line; one that
        // begins inside a line drops that piece, which is no whole record.
        char before = '\0';
        ssize_t n;
        do {
            n = ::pread(f.fd, &before, 1, static_cast<off_t>(start - 1));
        } while (n < 0 && errno == EINTR);
        if (n != 1 || (before != '\n' && before != '\r')) {
            const auto nl = view.find_first_of("\r\n");
            if (nl == std::string_view::npos) {
                view = {};
            } else {
                const bool crlf = view[nl] == '\r' && nl + 1 < view.size() && view[nl + 1] == '\n';
                view.remove_prefix(nl + (crlf ? 2 : 1));
            }
        }
    }
    // Lines written before a secret was known (an older run, a key entered later) are
    // masked here as the log root masks new ones: the page and its copy never show one.
    const std::string masked = secret_mask::mask(view);
    QString text = QString::fromUtf8(masked.data(), static_cast<qsizetype>(masked.size()));
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text = text.trimmed();
    // Nothing but white space: no lines (not one empty line).
    QStringList lines = text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
    if (lines.size() > max_lines) lines = lines.mid(lines.size() - max_lines);
    out.lines = std::move(lines);
    out.status = LogRead::Status::Ok;
    return out;
}

QStringView level_of(const QString& line) {
    // "2026-01-31 12:00:00 [WARNING ] ...": the time stamp, then the level in a field of
    // eight between brackets. Only that field counts, never a mark further on (a message
    // may quote one).
    constexpr qsizetype STAMP = 19;
    constexpr qsizetype FIELD = 8;
    if (line.size() < STAMP + FIELD + 3) return {};
    for (qsizetype i = 0; i < STAMP; ++i) {
        const QChar c = line[i];
        const bool separator = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
        const QChar expected = i == 10 ? QLatin1Char(' ') : (i == 13 || i == 16) ? QLatin1Char(':') : QLatin1Char('-');
        if (separator ? c != expected : !c.isDigit()) return {};
    }
    if (line[STAMP] != QLatin1Char(' ') || line[STAMP + 1] != QLatin1Char('[') ||
        line[STAMP + 2 + FIELD] != QLatin1Char(']')) {
        return {};
    }
    QStringView level = QStringView(line).mid(STAMP + 2, FIELD);
    while (level.endsWith(QLatin1Char(' '))) level.chop(1);
    return level;
}

QString colour_of(const QString& line) {
    static const std::pair<QLatin1String, QLatin1String> TABLE[] = {
        {QLatin1String("ERROR"), QLatin1String("#ff1744")},
        {QLatin1String("WARNING"), QLatin1String("#ffab00")},
        {QLatin1String("INFO"), QLatin1String("#00d4ff")},
        {QLatin1String("DEBUG"), QLatin1String("#8888aa")},
        {QLatin1String("CRITICAL"), QLatin1String("#ff5252")},
    };
    const QStringView level = level_of(line);
    for (const auto& [name, colour] : TABLE) {
        if (level == name) return colour;
    }
    return QStringLiteral("#8888aa");
}

bool passes(const QString& line, const QString& level, const QString& search_lower) {
    if (!level.isEmpty()) {
        const QStringView own = level_of(line);
        if (own != level && !(level == QLatin1String("ERROR") && own == QLatin1String("CRITICAL"))) return false;
    }
    return search_lower.isEmpty() || line.toLower().contains(search_lower);
}

}  // namespace corvan::support_log
