#include "app/backup/backup_records.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "core/settings/settings_keys.h"

namespace corvan::backup {

namespace fs = std::filesystem;

namespace {

std::string text_of(const Json& rec, const char* field, const std::string& fallback) {
    const auto it = rec.find(field);
    return it == rec.end() ? fallback : settings::decode(*it, fallback);
}

int int_of(const Json& rec, const char* field, int fallback) {
    const auto it = rec.find(field);
    return it == rec.end() ? fallback : settings::decode(*it, fallback);
}

bool bool_of(const Json& rec, const char* field, bool fallback) {
    const auto it = rec.find(field);
    return it == rec.end() ? fallback : settings::decode(*it, fallback);
}

// Whether a file can be created in `dir`: tried for real (a probe file made and removed),
// so a read-only file system or a kernel folder counts as not writable for root too.
bool can_write_into(const fs::path& dir) {
    std::string probe = (dir / ".corvan-write-probe-XXXXXX").string();
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    fs::path out = fs::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal() : out;
}

}  // namespace

std::vector<SourceRecord> sources_from_json(const Json& stored) {
    std::vector<SourceRecord> out;
    if (!stored.is_array()) return out;
    for (const Json& entry : stored) {
        SourceRecord rec;
        if (entry.is_string()) {
            rec.path = entry.get<std::string>();
        } else if (entry.is_object()) {
            rec.path = text_of(entry, "path", "");
            rec.schedule = text_of(entry, "schedule", rec.schedule);
            rec.last_backup = text_of(entry, "last_backup", "");
            rec.run_started = text_of(entry, "run_started", "");
            rec.failed_runs = int_of(entry, "failed_runs", 0);
            rec.last_failure = text_of(entry, "last_failure", "");
            rec.mode = text_of(entry, "mode", rec.mode);
            rec.type = text_of(entry, "type", rec.type);
            rec.compression = text_of(entry, "compression", rec.compression);
            rec.volume_mb = int_of(entry, "volume_mb", rec.volume_mb);
            rec.has_changes = bool_of(entry, "has_changes", false);
            if (const auto it = entry.find("changed_subs"); it != entry.end()) {
                rec.changed_subs = settings::decode(*it, settings::TextList{});
            }
            rec.change_count = int_of(entry, "change_count", 0);
            rec.last_error = text_of(entry, "last_error", "");
        } else {
            continue;  // no writer produces other kinds
        }
        out.push_back(std::move(rec));
    }
    return out;
}

Json sources_to_json(const std::vector<SourceRecord>& sources) {
    Json out = Json::array();
    for (const SourceRecord& rec : sources) {
        out.push_back(Json{{"path", rec.path},
                           {"schedule", rec.schedule},
                           {"last_backup", rec.last_backup},
                           {"run_started", rec.run_started},
                           {"failed_runs", rec.failed_runs},
                           {"last_failure", rec.last_failure},
                           {"mode", rec.mode},
                           {"type", rec.type},
                           {"compression", rec.compression},
                           {"volume_mb", rec.volume_mb},
                           {"has_changes", rec.has_changes},
                           {"changed_subs", rec.changed_subs},
                           {"change_count", rec.change_count},
                           {"last_error", rec.last_error}});
    }
    return out;
}

std::vector<HistoryEntry> history_from_json(const Json& stored) {
    std::vector<HistoryEntry> out;
    if (!stored.is_object()) return out;
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        if (!it.value().is_object()) continue;
        const Json& v = it.value();
        HistoryEntry e;
        e.id = it.key();
        e.name = text_of(v, "name", it.key());
        e.date = text_of(v, "date", "");
        e.nzb = text_of(v, "nzb", "");
        e.source = text_of(v, "source", "");
        e.muted = bool_of(v, "muted", false);
        e.run = text_of(v, "run", "");
        if (const auto earlier = v.find("earlier"); earlier != v.end() && earlier->is_array()) {
            for (const Json& b : *earlier) {
                if (!b.is_object()) continue;
                UnitBackup backup{text_of(b, "nzb", ""), text_of(b, "date", ""), text_of(b, "run", "")};
                if (!backup.nzb.empty()) e.earlier.push_back(std::move(backup));
            }
        }
        out.push_back(std::move(e));
    }
    return out;
}

Json history_to_json(const std::vector<HistoryEntry>& history) {
    Json out = Json::object();
    for (const HistoryEntry& e : history) {
        Json earlier = Json::array();
        for (const UnitBackup& b : e.earlier) earlier.push_back(Json{{"nzb", b.nzb}, {"date", b.date}, {"run", b.run}});
        out[e.id] = Json{{"name", e.name}, {"date", e.date},   {"nzb", e.nzb},           {"source", e.source},
                         {"muted", e.muted}, {"run", e.run}, {"earlier", std::move(earlier)}};
    }
    return out;
}

void record_backup(std::vector<HistoryEntry>& history, HistoryEntry entry) {
    const auto it =
        std::find_if(history.begin(), history.end(), [&](const HistoryEntry& e) { return e.id == entry.id; });
    if (it == history.end()) {
        history.push_back(std::move(entry));
        return;
    }
    entry.earlier = std::move(it->earlier);
    if (!it->nzb.empty() && it->nzb != entry.nzb) entry.earlier.push_back(it->newest());
    std::erase_if(entry.earlier, [&](const UnitBackup& b) { return b.nzb == entry.nzb; });
    *it = std::move(entry);  // in its place, no longer muted
}

std::optional<RestoreSet> restore_set(const std::vector<HistoryEntry>& history, const std::string& nzb) {
    if (nzb.empty()) return std::nullopt;
    RestoreSet set;
    for (const HistoryEntry& e : history) {
        if (e.nzb == nzb) {
            set.unit = &e;
            set.chosen = e.newest();
            break;
        }
        const auto b = std::find_if(e.earlier.begin(), e.earlier.end(), [&](const UnitBackup& u) { return u.nzb == nzb; });
        if (b != e.earlier.end()) {
            set.unit = &e;
            set.chosen = *b;
            break;
        }
    }
    if (!set.unit) return std::nullopt;
    if (set.unit->source.empty()) return set;
    for (const HistoryEntry& e : history) {
        if (&e == set.unit || e.source != set.unit->source || e.nzb.empty() || e.nzb == nzb) continue;
        if (set.chosen.run.empty()) {
            set.companions.emplace_back(&e, e.newest());
            continue;
        }
        std::optional<UnitBackup> same_run;
        bool before = false;
        for (const UnitBackup& b : e.earlier) {
            if (b.run == set.chosen.run) same_run = b;
            if (b.when() < set.chosen.run) before = true;
        }
        if (e.run == set.chosen.run) same_run = e.newest();
        if (e.newest().when() < set.chosen.run) before = true;
        if (same_run) {
            set.companions.emplace_back(&e, *same_run);
        } else if (before) {
            set.missing.push_back(&e);  // backed up before that run, but not by it
        }
    }
    return set;
}

bool is_inside(const fs::path& path, const fs::path& root) {
    if (path.empty() || root.empty()) return false;
    const fs::path p = resolved(path);
    const fs::path r = resolved(root);
    auto pi = p.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *ri) return false;
    }
    return true;
}

SourceRefusal check_new_source(const std::string& path, const std::vector<SourceRecord>& listed,
                               const std::vector<fs::path>& work_folders) {
    if (path.empty()) return SourceRefusal::Empty;
    for (const SourceRecord& rec : listed) {
        if (rec.path == path) return SourceRefusal::AlreadyListed;
    }
    std::error_code ec;
    if (!fs::is_directory(fs::path(path), ec)) return SourceRefusal::Missing;
    for (const fs::path& work : work_folders) {
        if (is_inside(path, work)) return SourceRefusal::InsideWorkFolder;
    }
    return SourceRefusal::None;
}

TargetRefusal check_restore_target(const fs::path& target) {
    std::error_code ec;
    fs::path probe = resolved(target);
    if (fs::exists(probe, ec)) {
        if (!fs::is_directory(probe, ec)) return TargetRefusal::NotAFolder;
        return can_write_into(probe) ? TargetRefusal::None : TargetRefusal::NotWritable;
    }
    // A folder that does not exist yet is created by the restore: its nearest existing
    // ancestor must be a writable folder.
    while (probe.has_parent_path() && probe != probe.parent_path()) {
        probe = probe.parent_path();
        if (fs::exists(probe, ec)) {
            if (!fs::is_directory(probe, ec)) return TargetRefusal::NotAFolder;
            return can_write_into(probe) ? TargetRefusal::None : TargetRefusal::NotWritable;
        }
    }
    return TargetRefusal::NotWritable;
}

}  // namespace corvan::backup
