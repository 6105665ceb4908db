#include "app/backup/change_detection.h"

#include <map>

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
    for (auto& [name, counts] : groups) out.groups.push_back({name, counts});
    return out;
}

SourceChanges check_source(const std::filesystem::path& folder, bool per_folder,
                           const std::optional<FolderSnapshot>& committed, std::string_view main_folder_label,
                           std::stop_token stop) {
    SourceChanges out;
    if (!committed) return out;  // NotWatched
    SnapshotScan fresh = scan_tree(folder, {}, stop);
    if (!fresh.complete) {
        out.state = ChangeState::Unavailable;
        return out;
    }
    return summarize_changes(diff_snapshots(*committed, fresh.files), per_folder, main_folder_label);
}

}  // namespace corvan::backup
