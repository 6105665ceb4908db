#include "utils/mapping_output.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/system/logging.h"
#include "utils/secure_random.h"

namespace corvan {

namespace fs = std::filesystem;

namespace {

const std::string RULE(60, '=');

std::shared_ptr<spdlog::logger> log() {
    static auto logger = logging::get("src.utils.mapping_output");
    return logger;
}

std::string format_local(MappingOutput::TimePoint tp, const char* fmt) {
    const std::time_t t = std::chrono::system_clock::to_time_t(tp);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

// Run state: created by the first call of the process.
struct Session {
    std::mutex mu;
    std::optional<MappingOutput::TimePoint> start;
    std::string stamp;
    std::vector<ArchiveExportEntry> entries;
};

Session& session() {
    static Session s;
    return s;
}

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Writes `content` to `target` through a temporary file in the same folder
// (fsync, then rename), so a reader sees the old or the new file, never a part.
void write_atomically(const fs::path& target, const std::string& content) {
    const fs::path dir = target.parent_path();
    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        std::string suffix;
        for (unsigned char b : secure_random::bytes(6)) {
            suffix += "0123456789abcdef"[b >> 4];
            suffix += "0123456789abcdef"[b & 15];
        }
        tmp = dir / ("." + target.filename().string() + "." + suffix + ".tmp");
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            throw_errno("cannot create export file", tmp);
        }
    }
    if (fd < 0) {
        throw_errno("cannot create export file", tmp);
    }
    std::string_view rest = content;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            errno = err;
            throw_errno("cannot write export file", tmp);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        errno = err;
        throw_errno("cannot write export file", tmp);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        errno = err;
        throw_errno("cannot replace export file", target);
    }
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

}  // namespace

void MappingOutput::reset_session() {
    Session& s = session();
    std::lock_guard lock(s.mu);
    s.start.reset();
    s.stamp.clear();
    s.entries.clear();
}

fs::path MappingOutput::write_archive_export(const fs::path& output_dir, const std::string& original_name,
                                             const std::string& archive_name, const std::string& password,
                                             const std::vector<std::string>& newsgroups, TimePoint created_at,
                                             TimePoint uploaded_at, const std::string& nzb_filename) {
    Session& s = session();
    std::lock_guard lock(s.mu);
    if (!s.start) {
        s.start = std::chrono::system_clock::now();
        s.stamp = format_local(*s.start, "%Y-%m-%d_%H-%M-%S");
    }

    fs::create_directories(output_dir);
    const std::string file_name = "corvan_export_" + s.stamp + ".txt";
    const fs::path path = output_dir / file_name;

    std::string groups;
    for (const auto& g : newsgroups) {
        if (!groups.empty()) {
            groups += ',';
        }
        groups += g;
    }
    if (newsgroups.empty()) {
        groups = "\u2014";
    }
    s.entries.push_back(ArchiveExportEntry{original_name, archive_name, password, groups,
                                           format_local(created_at, "%Y-%m-%d %H:%M:%S"),
                                           format_local(uploaded_at, "%Y-%m-%d %H:%M:%S"), nzb_filename});

    const std::string now = format_local(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S");
    std::vector<std::string> lines = {
        RULE,
        "       CORVAN UPLOADER \u2013 ARCHIV EXPORT",
        RULE,
        "  Session Start : " + format_local(*s.start, "%Y-%m-%d %H:%M:%S"),
        "  Erstellt      : " + now,
        "  Eintr\u00e4ge      : " + std::to_string(s.entries.size()),
        RULE,
        "",
    };
    for (const auto& e : s.entries) {
        lines.push_back("  Originalname  : " + e.originalname);
        lines.push_back("  Archivname    : " + e.archivname);
        lines.push_back("  Passwort      : " + e.passwort);
        lines.push_back("  Newsgroup     : " + e.newsgroup);
        lines.push_back("  Erstellt      : " + e.erstellt);
        lines.push_back("  Hochgeladen   : " + e.hochgeladen);
        lines.push_back("  NZB-Datei     : " + e.nzb_datei);
        lines.push_back("");
        lines.push_back("");
    }
    std::string content;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            content += '\n';
        }
        content += lines[i];
    }

    write_atomically(path, content);
    log()->info("Archive export updated: {} entries \u2192 {}", s.entries.size(), file_name);
    return path;
}

}  // namespace corvan
