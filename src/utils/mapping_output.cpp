/*
 * Collects the finished uploads of the process in one mutex-guarded list and writes the whole list
 * out as a text file on every call. Both public writers fix the start time and file stamp if none
 * is set, then call _write_session with the lock still held, because it reads the shared list
 * without locking. Times and newsgroups are stored as finished text, while labels are looked up at
 * each write, so a rewrite can change the language of the labels but not the entries.
 */
#include "utils/mapping_output.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <optional>

#include "core/system/file_safety.h"
#include "core/system/logging.h"
#include "i18n/translator.h"

namespace corvan {

namespace fs = std::filesystem;

CORVAN_MODULE_LOGGER("src.utils.mapping_output")

namespace {

const std::string RULE(60, '=');

std::string format_local(MappingOutput::TimePoint tp, const char* fmt) {
    const std::time_t t = std::chrono::system_clock::to_time_t(tp);
    // localtime_r fills a caller-owned struct, so threads share no static buffer as they would
    // with localtime.
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    // strftime returns 0 when the text does not fit, which gives an empty string; the formats used
    // here need 19 characters.
    std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

// Run state: created by the first call of the process.
struct Session {
    std::mutex mu;
    // Empty until the first export or rewrite of a run; set together with `stamp`.
    std::optional<MappingOutput::TimePoint> start;
    // Stays the same for the whole run, so later writes into the same folder replace the same
    // file.
    std::string stamp;
    std::vector<ArchiveExportEntry> entries;
};

Session& session() {
    static Session s;
    return s;
}

// The file's title and labels: German without a translator.
struct ExportTexts {
    std::string title = "ARCHIV EXPORT";
    std::string session_start = "Session Start";
    std::string created = "Erstellt";
    std::string entries = "Eintr\u00e4ge";
    std::string original_name = "Originalname";
    std::string archive_name = "Archivname";
    std::string password = "Passwort";
    std::string newsgroup = "Newsgroup";
    std::string entry_created = "Erstellt";
    std::string uploaded = "Hochgeladen";
    std::string nzb_file = "NZB-Datei";
};

ExportTexts export_texts(const Translator* tr) {
    ExportTexts x;
    if (!tr) return x;
    x.title = tr->t("set.export_title");
    x.session_start = tr->t("set.export_session_start");
    x.created = tr->t("set.export_created");
    x.entries = tr->t("set.export_entries");
    x.original_name = tr->t("set.export_original_name");
    x.archive_name = tr->t("set.export_archive_name");
    x.password = tr->t("set.export_password");
    x.newsgroup = tr->t("set.export_newsgroup");
    x.entry_created = tr->t("set.export_entry_created");
    x.uploaded = tr->t("set.export_uploaded");
    x.nzb_file = tr->t("set.export_nzb_file");
    return x;
}

std::size_t code_points(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// "  <label padded to `width`> : "
std::string field(const std::string& label, std::size_t width) {
    // Padding by bytes would shift the colon after a label with an umlaut. The check below keeps
    // the unsigned subtraction from wrapping.
    const std::size_t n = code_points(label);
    return "  " + label + std::string(width > n ? width - n : 0, ' ') + " : ";
}

}  // namespace

// Files already written stay on disk; only the state in memory is dropped.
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
                                             TimePoint uploaded_at, const std::string& nzb_filename,
                                             const Translator* tr) {
    Session& s = session();
    std::lock_guard lock(s.mu);
    if (!s.start) {
        s.start = std::chrono::system_clock::now();
        s.stamp = format_local(*s.start, "%Y-%m-%d_%H-%M-%S");
    }
    // A folder that cannot be made leaves the list as it was.
    fs::create_directories(output_dir);

    std::string groups;
    for (const auto& g : newsgroups) {
        if (!groups.empty()) {
            groups += ',';
        }
        groups += g;
    }
    // Two groups "a.b" and "c.d" give "a.b,c.d"; an empty list gives a dash, so the field is not
    // left blank.
    if (newsgroups.empty()) {
        groups = "\u2014";
    }
    s.entries.push_back(ArchiveExportEntry{original_name, archive_name, password, groups,
                                           format_local(created_at, "%Y-%m-%d %H:%M:%S"),
                                           format_local(uploaded_at, "%Y-%m-%d %H:%M:%S"), nzb_filename});
    return _write_session(output_dir, tr);
}

fs::path MappingOutput::rewrite_archive_export(const fs::path& output_dir, const Translator* tr) {
    Session& s = session();
    std::lock_guard lock(s.mu);
    // A rewrite before any export also starts the run and writes a file with the heading and 0
    // entries.
    if (!s.start) {
        s.start = std::chrono::system_clock::now();
        s.stamp = format_local(*s.start, "%Y-%m-%d_%H-%M-%S");
    }
    return _write_session(output_dir, tr);
}

// Must not lock `mu` itself: the callers hold it and std::mutex is not recursive.
fs::path MappingOutput::_write_session(const fs::path& output_dir, const Translator* tr) {
    Session& s = session();
    fs::create_directories(output_dir);
    const std::string file_name = "corvan_export_" + s.stamp + ".txt";
    const fs::path path = output_dir / file_name;
    const std::string now = format_local(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S");
    const ExportTexts x = export_texts(tr);
    // The longest label sets the column: with the German texts "Session Start" gives 13, so
    // "Passwort" gets 5 blanks.
    std::size_t width = 0;
    for (const std::string* label : {&x.session_start, &x.created, &x.entries, &x.original_name, &x.archive_name,
                                     &x.password, &x.newsgroup, &x.entry_created, &x.uploaded, &x.nzb_file}) {
        width = std::max(width, code_points(*label));
    }
    std::vector<std::string> lines = {
        RULE,
        "       CORVAN UPLOADER \u2013 " + x.title,
        RULE,
        field(x.session_start, width) + format_local(*s.start, "%Y-%m-%d %H:%M:%S"),
        field(x.created, width) + now,
        field(x.entries, width) + std::to_string(s.entries.size()),
        RULE,
        "",
    };
    for (const auto& e : s.entries) {
        lines.push_back(field(x.original_name, width) + e.originalname);
        lines.push_back(field(x.archive_name, width) + e.archivname);
        lines.push_back(field(x.password, width) + e.passwort);
        lines.push_back(field(x.newsgroup, width) + e.newsgroup);
        lines.push_back(field(x.entry_created, width) + e.erstellt);
        lines.push_back(field(x.uploaded, width) + e.hochgeladen);
        lines.push_back(field(x.nzb_file, width) + e.nzb_datei);
        lines.push_back("");
        lines.push_back("");
    }
    std::string content;
    // Newlines go between lines only. The empty last element therefore ends the file with a
    // newline after the rule, or with two after the last entry.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            content += '\n';
        }
        content += lines[i];
    }

    file_safety::write_atomic(path, content);
    // Reached only when the write did not throw; names the count and the file, not the entries,
    // which hold passwords.
    log()->info("Archive export updated: {} entries \u2192 {}", s.entries.size(), file_name);
    return path;
}

}  // namespace corvan
