#pragma once

// Test support for the backup and restore workers: records what a worker reports through
// its queued signals (as the page receives them) and runs a job to its end.

#include <QObject>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/backup/backup_worker.h"
#include "app/backup/restore_worker.h"
#include "core/system/queued_handover.h"
#include "i18n/translator.h"
#include "support/eventually.h"
#include "support/packing_paths.h"

namespace corvan::testing {

// What one backup run reported, in order of arrival on the test thread.
struct BackupRecord {
    std::vector<std::string> log;
    std::vector<backup::BackupUnitReport> ok;
    std::vector<std::pair<backup::BackupUnitReport, std::string>> err;
    bool finished = false;
    QStringList sources_ok, sources_failed;

    bool logged(const std::string& needle) const {
        return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    }
};

// `context` receives the signals (default: the worker itself).
inline void record_backup(backup::BackupWorker& w, BackupRecord& r, QObject* context = nullptr) {
    QObject* ctx = context ? context : &w;
    QObject::connect(
        &w, &backup::BackupWorker::log, ctx,
        [&r](const QString& l) {
            handover::received(backup::BackupWorker::reports_channel());
            // A message as the program log writes it (English), any other line as sent.
            r.log.push_back(log_text(l.toStdString()));
        },
        Qt::QueuedConnection);
    QObject::connect(
        &w, &backup::BackupWorker::finished_ok, ctx,
        [&r](const QString& id, const QString& name, const QString& source, const QString& nzb, const QString& date,
             int index, int count) {
            handover::received(backup::BackupWorker::reports_channel());
            r.ok.push_back({id, name, source, nzb, date, index, count});
        },
        Qt::QueuedConnection);
    QObject::connect(
        &w, &backup::BackupWorker::finished_err, ctx,
        [&r](const QString& id, const QString& name, const QString& source, const QString& nzb, const QString& date,
             int index, int count, const QString& e) {
            handover::received(backup::BackupWorker::reports_channel());
            r.err.emplace_back(backup::BackupUnitReport{id, name, source, nzb, date, index, count}, e.toStdString());
        },
        Qt::QueuedConnection);
    QObject::connect(
        &w, &backup::BackupWorker::run_finished, ctx,
        [&r](const QStringList& ok, const QStringList& failed) {
            handover::received(backup::BackupWorker::reports_channel());
            r.finished = true;
            r.sources_ok = ok;
            r.sources_failed = failed;
        },
        Qt::QueuedConnection);
}

// Runs a backup to its end (the bound only fails a test whose run never ends).
inline BackupRecord run_backup(backup::BackupJob job, std::chrono::milliseconds bound = std::chrono::minutes(3)) {
    BackupRecord r;
    backup::BackupWorker w(std::move(job));
    record_backup(w, r);
    w.start();
    eventually_with_events([&] { return r.finished; }, bound);
    w.join_for(bound);
    return r;
}

struct RestoreRecord {
    std::vector<std::string> log;
    bool done = false;
    bool ok = false;
    backup::RestoreReport report;
    std::string error;
};

inline RestoreRecord run_restore(backup::RestoreJob job, std::chrono::milliseconds bound = std::chrono::minutes(2)) {
    RestoreRecord r;
    backup::RestoreWorker w(std::move(job));
    QObject::connect(
        &w, &backup::RestoreWorker::log, &w,
        [&r](const QString& l) {
            handover::received(backup::RestoreWorker::reports_channel());
            r.log.push_back(l.toStdString());
        },
        Qt::QueuedConnection);
    QObject::connect(
        &w, &backup::RestoreWorker::finished_ok, &w,
        [&r](const QString& nzb, const QString& dest, const QStringList& delivered) {
            handover::received(backup::RestoreWorker::reports_channel());
            r.done = r.ok = true;
            r.report = {nzb, dest, delivered};
        },
        Qt::QueuedConnection);
    QObject::connect(
        &w, &backup::RestoreWorker::finished_err, &w,
        [&r](const QString& e) {
            handover::received(backup::RestoreWorker::reports_channel());
            r.done = true;
            r.error = e.toStdString();
        },
        Qt::QueuedConnection);
    w.start();
    eventually_with_events([&] { return r.done; }, bound);
    w.join_for(bound);
    return r;
}

// A tool folder whose 7zz records every command line it is started with, then runs the
// real program (standard input passes through, so the password still arrives).
inline std::filesystem::path recording_tools(const std::filesystem::path& dir, const std::filesystem::path& argv_log) {
    const std::filesystem::path tools = dir / "tools";
    std::filesystem::create_directories(tools);
    const std::filesystem::path real = tool_dir();
    {
        std::ofstream script(tools / "7zz");
        script << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" >> '" << argv_log.string() << "'\nexec '"
               << (real / "7zz").string() << "' \"$@\"\n";
    }
    std::filesystem::permissions(tools / "7zz", std::filesystem::perms::owner_all);
    std::filesystem::create_symlink(real / "parpar", tools / "parpar");
    return tools;
}

// `n` bytes that do not compress, the same for the same seed.
inline std::string pseudo_random_bytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 7;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// Every entry below `root`: relative path → content ("<dir>" for a folder).
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        const std::string rel = it->path().lexically_relative(root).generic_string();
        if (it->is_directory()) {
            out[rel] = "<dir>";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            out[rel] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return out;
}

}  // namespace corvan::testing
