#include "utils/mapping_output.h"

#include <ctime>
#include <mutex>
#include <optional>

#include "core/system/file_safety.h"
#include "core/system/logging.h"

namespace corvan {

namespace fs = std::filesystem;

CORVAN_MODULE_LOGGER("src.utils.mapping_output")

namespace {

const std::string RULE(60, '=');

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

    file_safety::write_atomic(path, content);
    log()->info("Archive export updated: {} entries \u2192 {}", s.entries.size(), file_name);
    return path;
}

}  // namespace corvan
