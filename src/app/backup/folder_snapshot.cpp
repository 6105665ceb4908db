#include "app/backup/folder_snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "utils/utf8.h"

namespace corvan::backup {

namespace fs = std::filesystem;

namespace {

// Size and time of a regular file, following a link; nullopt for anything else or when
// the status cannot be read (a broken link, a file removed under the walk).
std::optional<SnapshotEntry> file_entry(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return SnapshotEntry{static_cast<std::int64_t>(st.st_size),
                         static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);  // follows a link: a link to a folder is the folder
}

}  // namespace

SnapshotScan scan_tree(const fs::path& folder, std::string_view prefix, std::stop_token stop) {
    SnapshotScan scan;
    if (!is_folder(folder)) return scan;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return scan;
    // The walk forms each path as `folder` + "/" + the relative part, so the key is the
    // tail of the path text.
    const std::string& root = folder.native();
    const std::size_t skip = root.size() + (root.ends_with('/') ? 0 : 1);
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return scan;  // the walk broke off: incomplete
        if (stop.stop_requested()) return scan;
        const fs::directory_entry& e = *it;
        std::error_code tec;
        const auto type = e.symlink_status(tec).type();
        if (tec || type == fs::file_type::directory) continue;
        if (type != fs::file_type::regular && type != fs::file_type::symlink) continue;
        auto entry = file_entry(e.path());
        if (!entry) continue;
        const std::string& full = e.path().native();
        std::string rel;
        rel.reserve(prefix.size() + full.size() - skip);
        rel.append(prefix).append(full, skip, std::string::npos);
        scan.files.emplace(std::move(rel), *entry);
    }
    if (ec) return scan;
    scan.complete = true;
    return scan;
}

SnapshotScan scan_loose_files(const fs::path& folder, std::stop_token stop) {
    SnapshotScan scan;
    if (!is_folder(folder)) return scan;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return scan;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec || stop.stop_requested()) return scan;
        if (auto entry = file_entry(it->path())) scan.files.emplace(it->path().filename().string(), *entry);
    }
    if (ec) return scan;
    scan.complete = true;
    return scan;
}

SnapshotDiff diff_snapshots(const FolderSnapshot& stored, const FolderSnapshot& fresh) {
    SnapshotDiff d;
    auto a = stored.begin();
    auto b = fresh.begin();
    // One merge pass over both sorted maps.
    while (a != stored.end() || b != fresh.end()) {
        if (b == fresh.end() || (a != stored.end() && a->first < b->first)) {
            d.removed.push_back(a->first);
            ++a;
        } else if (a == stored.end() || b->first < a->first) {
            d.added.push_back(b->first);
            ++b;
        } else {
            if (!(a->second == b->second)) d.modified.push_back(a->first);
            ++a;
            ++b;
        }
    }
    return d;
}

SnapshotJson snapshot_to_json(const FolderSnapshot& snapshot) {
    // A JSON text is UTF-8; a file name need not be (Latin-1 names from old archives or
    // shares). Every key is stored with such bytes and '%' escaped, so it reads back
    // exactly.
    SnapshotJson files = SnapshotJson::object();
    for (const auto& [rel, e] : snapshot) {
        files[escape_invalid_utf8(rel, true)] = SnapshotJson::array({e.size, e.mtime_ns});
    }
    return SnapshotJson{{"version", SNAPSHOT_FORMAT_VERSION}, {"files", std::move(files)}};
}

std::optional<FolderSnapshot> snapshot_from_json(const SnapshotJson& doc) {
    if (!doc.is_object()) return std::nullopt;
    const auto files = doc.find("files");
    if (files == doc.end() || !files->is_object()) return std::nullopt;
    // Version 1 (and documents without a version) kept the names as they were.
    int version = 1;
    if (const auto v = doc.find("version"); v != doc.end()) {
        if (!v->is_number_integer()) return std::nullopt;
        version = v->get<int>();
    }
    if (version < 1 || version > SNAPSHOT_FORMAT_VERSION) return std::nullopt;
    FolderSnapshot out;
    for (const auto& [stored, v] : files->items()) {
        if (stored.empty() || !v.is_array() || v.size() != 2 || !v[0].is_number_integer() || !v[1].is_number_integer())
            return std::nullopt;
        const auto size = v[0].get<std::int64_t>();
        if (size < 0) return std::nullopt;
        std::optional<std::string> rel = version == 1 ? std::optional<std::string>(stored) : unescape_bytes(stored);
        if (!rel || rel->empty()) return std::nullopt;
        // The stored keys come sorted; escaped ones may fall out of the names' order, which
        // the hint only makes slower, never wrong.
        out.emplace_hint(out.end(), std::move(*rel), SnapshotEntry{size, v[1].get<std::int64_t>()});
    }
    return out;
}

}  // namespace corvan::backup
