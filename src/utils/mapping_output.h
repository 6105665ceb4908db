#pragma once

// The archive export file of one program run: every finished upload with its
// archive name, password, newsgroups, times and NZB file name, in
// "corvan_export_<first export time>.txt". The file holds the passwords in full
// by its purpose; it is written with owner-only permissions.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace corvan {

class Translator;

struct ArchiveExportEntry {
    std::string originalname;
    std::string archivname;
    std::string passwort;
    std::string newsgroup;
    std::string erstellt;
    std::string hochgeladen;
    std::string nzb_datei;
};

class MappingOutput {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // Adds one finished upload to the run's list and rewrites the run's export
    // file in output_dir (created when missing) with the whole list; returns the
    // file's path. The file is replaced atomically, and one process-wide lock
    // keeps calls from several threads in order. Errors reach the caller; an
    // entry added before a failed write is written by the next call. The title
    // and the labels are in the language of `tr`, German without a translator.
    static std::filesystem::path write_archive_export(const std::filesystem::path& output_dir,
                                                      const std::string& original_name,
                                                      const std::string& archive_name,
                                                      const std::string& password,
                                                      const std::vector<std::string>& newsgroups,
                                                      TimePoint created_at, TimePoint uploaded_at,
                                                      const std::string& nzb_filename,
                                                      const Translator* tr = nullptr);
    // Writes the run's list again into output_dir (the entries added by earlier calls,
    // nothing new): what a write that failed on a full disk retries, or puts elsewhere.
    static std::filesystem::path rewrite_archive_export(const std::filesystem::path& output_dir,
                                                        const Translator* tr = nullptr);

    // Starts a new run: an empty list and a new time stamp at the next call.
    // The program does this once per process by itself; tests use it.
    static void reset_session();

private:
    // Writes the run's list into output_dir; the caller holds the session's lock.
    static std::filesystem::path _write_session(const std::filesystem::path& output_dir, const Translator* tr);
};

}  // namespace corvan
