#include "app/backup/change_detection.h"

#include <map>
#include <system_error>

#include "utils/utf8.h"

namespace corvan::backup {

std::vector<std::string> SourceChanges::changed_subs() const {
    std::vector<std::string> out;
    out.reserve(groups.size());
    for (const auto& g : groups) out.push_back(g.name);
    return out;
}

SourceChanges summarize_changes(const SnapshotDiff& diff, bool per_folder, std::string_view main_folder_label) {
    SourceChanges out;
    out.state = diff.empty() ? ChangeState::Unchanged : ChangeState::Changed;
    out.total = {static_cast<int>(diff.added.size()), static_cast<int>(diff.modified.size()),
                 static_cast<int>(diff.removed.size())};
    if (!per_folder || diff.empty()) return out;
    std::map<std::string, ChangeCounts> groups;
    auto group_of = [&](const std::string& rel) {
        const auto slash = rel.find('/');
        return slash == std::string::npos ? std::string(main_folder_label) : rel.substr(0, slash);
    };
    for (const auto& f : diff.added) ++groups[group_of(f)].added;
    for (const auto& f : diff.modified) ++groups[group_of(f)].modified;
    for (const auto& f : diff.removed) ++groups[group_of(f)].removed;
    // Grouped by the names' bytes; shown (and stored with the source record) as text.
    for (auto& [name, counts] : groups) out.groups.push_back({sanitize_utf8(name), counts});
    return out;
}

namespace {

// The folder as its units see it. scan_tree does not enter links to folders; in per-folder
// mode a link to a folder at the top is a sub-folder unit of its own (backup_units), whose
// scan goes through the link, so its files are added here under "<link name>/".
SnapshotScan scan_as_units(const std::filesystem::path& folder, bool per_folder, std::stop_token stop) {
    SnapshotScan scan = scan_tree(folder, {}, stop);
    if (!per_folder || !scan.complete) return scan;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code tec;
        if (!it->is_symlink(tec) || !std::filesystem::is_directory(it->path(), tec)) continue;
        const std::string name = it->path().filename().string();
        SnapshotScan linked = scan_tree(it->path(), name + "/", stop);
        if (!linked.complete) {
            scan.complete = false;
            return scan;
        }
        scan.files.merge(linked.files);
    }
    if (ec) scan.complete = false;
    return scan;
}

}  // namespace

SourceChanges check_source(const std::filesystem::path& folder, bool per_folder,
                           const std::optional<FolderSnapshot>& committed, std::string_view main_folder_label,
                           std::stop_token stop) {
    SourceChanges out;
    if (!committed) return out;  // NotWatched
    SnapshotScan fresh = scan_as_units(folder, per_folder, stop);
    if (!fresh.complete) {
        out.state = ChangeState::Unavailable;
        return out;
    }
    return summarize_changes(diff_snapshots(*committed, fresh.files), per_folder, main_folder_label);
}

}  // namespace corvan::backup
