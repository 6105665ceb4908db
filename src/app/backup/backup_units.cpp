#include "app/backup/backup_units.h"

#include <algorithm>
#include <system_error>

#include "app/sha256.h"
#include "core/system/file_safety.h"
#include "engine/codec/nzb_reader.h"

namespace corvan::backup {

namespace fs = std::filesystem;

namespace {

char kind_tag(UnitKind kind) {
    switch (kind) {
        case UnitKind::WholeFolder: return 'W';
        case UnitKind::Subfolder: return 'S';
        case UnitKind::LooseFiles: return 'L';
    }
    return '?';
}

BackupUnit make_unit(const SourceOptions& src, UnitKind kind, fs::path path, std::string name) {
    BackupUnit u;
    u.id = unit_id(src.path, kind, name);
    u.kind = kind;
    u.source = src.path;
    u.path = std::move(path);
    u.snapshot_prefix = kind == UnitKind::Subfolder ? name + "/" : std::string{};
    u.name = std::move(name);
    u.compression_level = compression_level(src.compression);
    u.volume_mb = src.volume_mb > 0 ? src.volume_mb : 100;
    return u;
}

}  // namespace

int compression_level(std::string_view compression) {
    if (compression == "Keine") return 0;
    if (compression == "Ultra") return 9;
    return 5;
}

std::string folder_name(const fs::path& folder) {
    fs::path p = folder.lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p.filename().string();
}

std::string unit_id(const fs::path& source, UnitKind kind, std::string_view name) {
    Sha256 h;
    std::string key = source.lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    key += '\0';
    key += kind_tag(kind);
    key += '\0';
    key += name;
    h.update(key);
    return safe_path_component(name, "unit") + "-" + h.finish_hex().substr(0, 12);
}

std::vector<BackupUnit> form_source_units(const SourceOptions& source, std::string* problem) {
    std::vector<BackupUnit> units;
    const std::string name = folder_name(source.path);
    std::error_code ec;
    if (!fs::is_directory(source.path, ec)) {
        if (problem) *problem = "Folder not found: " + source.path.string();
        return units;
    }
    if (source.mode != MODE_PER_FOLDER) {
        units.push_back(make_unit(source, UnitKind::WholeFolder, source.path, name));
        return units;
    }
    std::vector<std::string> subfolders;
    std::vector<fs::path> loose;
    fs::directory_iterator it(source.path, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code tec;
        if (fs::is_directory(it->path(), tec)) {  // follows links: a link to a folder counts
            subfolders.push_back(it->path().filename().string());
        } else if (fs::is_regular_file(it->path(), tec)) {
            loose.push_back(it->path());
        }
    }
    if (ec) {
        if (problem) *problem = "Cannot list " + source.path.string() + ": " + ec.message();
        return {};
    }
    if (subfolders.empty()) {
        units.push_back(make_unit(source, UnitKind::WholeFolder, source.path, name));
        return units;
    }
    std::sort(subfolders.begin(), subfolders.end());
    for (auto& sub : subfolders) units.push_back(make_unit(source, UnitKind::Subfolder, source.path / sub, sub));
    if (!loose.empty()) {
        std::sort(loose.begin(), loose.end());
        BackupUnit u = make_unit(source, UnitKind::LooseFiles, source.path, name);
        u.files = std::move(loose);
        units.push_back(std::move(u));
    }
    return units;
}

UnitForming form_units(const std::vector<SourceOptions>& sources) {
    UnitForming out;
    for (const auto& src : sources) {
        std::string problem;
        auto units = form_source_units(src, &problem);
        if (!problem.empty()) out.problems.push_back(std::move(problem));
        for (auto& u : units) out.units.push_back(std::move(u));
    }
    return out;
}

fs::path reserve_nzb_path(const fs::path& nzb_dir, const BackupUnit& unit, QDate day) {
    fs::create_directories(nzb_dir);
    const std::string base = unit.id + "_" + day.toString(QStringLiteral("yyyy-MM-dd")).toStdString();
    for (int n = 1; n <= 10000; ++n) {
        const fs::path candidate = nzb_dir / (n == 1 ? base + ".nzb" : base + "_" + std::to_string(n) + ".nzb");
        if (file_safety::create_exclusive(candidate, {})) return candidate;
    }
    throw fs::filesystem_error("no free NZB name", nzb_dir / (base + ".nzb"),
                               std::make_error_code(std::errc::file_exists));
}

}  // namespace corvan::backup
