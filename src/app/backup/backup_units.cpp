/*
 * Turns source folders into backup units and manages the names of their NZB files. form_units()
 * runs form_source_units() per source, which lists the folder, picks the kind of unit and has
 * make_unit() fill in the id and options. The id from unit_id() later becomes the front part of
 * the file name that reserve_nzb_path() claims, and is_reserved_nzb_name() recognises that
 * pattern. Nothing is kept between calls, so stable ids depend on hashing the same bytes in every
 * run.
 */
#include "app/backup/backup_units.h"

#include <algorithm>
#include <system_error>

#include "app/sha256.h"
#include "core/system/file_safety.h"
#include "engine/codec/nzb_reader.h"
#include "i18n/translator.h"
#include "utils/utf8.h"

namespace corvan::backup {

namespace fs = std::filesystem;

namespace {

// The letter goes into the id hash; changing one would give existing units new ids, and their
// history entries would no longer match. It also separates a whole-folder unit from a loose-files
// unit, which share path and name.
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
    // `name` is still needed here and for the id, so it is moved into the unit only afterwards.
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
    // "/data/photos/" still ends in a separator after normalising and so has no file name; its
    // parent path is "/data/photos", which gives "photos". The root itself is left alone and gives
    // an empty name.
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p.filename().string();
}

std::string unit_id(const fs::path& source, UnitKind kind, std::string_view name) {
    Sha256 h;
    std::string key = source.lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    // A NUL cannot occur in a path, so the fields cannot run into each other and two different
    // triples never hash the same text. It is appended as a char because the literal "\0" would
    // add nothing.
    key += '\0';
    key += kind_tag(kind);
    key += '\0';
    key += name;
    h.update(key);
    // Every file name made from the id (archive volumes, PAR2 files, the NZB index with its
    // date and number) must fit the file system's 255 bytes, and none may be hidden: the
    // readable part drops leading dots and is cut to MAX_UNIT_NAME_BYTES on a character
    // boundary. The hash keeps cut names apart.
    // The id keys a history entry in the settings (JSON, UTF-8) and names the posted
    // files and the NZB, so a name that is not UTF-8 (a Latin-1 sub-folder) shows its
    // stray bytes as "%XX"; the hash over the name's bytes keeps ids apart.
    std::string readable = safe_path_component(escape_invalid_utf8(name, false), "unit");
    // If only dots are left, the search returns npos and everything is erased; the fallback below
    // then supplies "unit".
    readable.erase(0, readable.find_first_not_of('.'));
    if (readable.size() > MAX_UNIT_NAME_BYTES) {
        // Steps back while the first byte to be dropped is a UTF-8 continuation byte. A two-byte
        // character at bytes 99 and 100 therefore moves the cut to 99 and is dropped whole.
        std::size_t cut = MAX_UNIT_NAME_BYTES;
        while (cut > 0 && (static_cast<unsigned char>(readable[cut]) & 0xC0) == 0x80) --cut;
        readable.resize(cut);
    }
    if (readable.empty()) readable = "unit";
    return readable + "-" + h.finish_hex().substr(0, 12);
}

std::vector<BackupUnit> form_source_units(const SourceOptions& source, std::string* problem) {
    std::vector<BackupUnit> units;
    const std::string name = folder_name(source.path);
    std::error_code ec;
    if (!fs::is_directory(source.path, ec)) {
        if (problem) *problem = tr_message("bk.err_folder_missing", {{"path", source.path.string()}});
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
        // Each entry has its own error code, so one that cannot be examined does not set `ec` and
        // discard the whole listing.
        std::error_code tec;
        if (fs::is_directory(it->path(), tec)) {  // follows links: a link to a folder counts
            subfolders.push_back(it->path().filename().string());
        } else if (fs::is_regular_file(it->path(), tec)) {
            loose.push_back(it->path());
        }
    }
    // A listing that broke off yields no units at all, not the part read so far, so an incomplete
    // set is not taken for the whole source.
    if (ec) {
        if (problem) *problem = tr_message("bk.err_cannot_list", {{"path", source.path.string()}, {"err", ec.message()}});
        return {};
    }
    // Files lying directly in the source need no unit of their own here, since the whole-folder
    // unit covers them.
    if (subfolders.empty()) {
        units.push_back(make_unit(source, UnitKind::WholeFolder, source.path, name));
        return units;
    }
    // Directory iteration has no defined order; sorting makes the unit order repeatable.
    std::sort(subfolders.begin(), subfolders.end());
    for (auto& sub : subfolders) units.push_back(make_unit(source, UnitKind::Subfolder, source.path / sub, sub));
    if (!loose.empty()) {
        std::sort(loose.begin(), loose.end());
        // The file list is not part of the id, so this unit keeps its id when loose files come or
        // go.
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
        // A source with a problem adds its text and no units; the sources after it are still
        // formed.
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
        // Creating the file is what claims the name; on false the next number is tried, so a
        // second backup on the same day gets "_2". After 10000 tries it throws.
        if (file_safety::create_exclusive(candidate, {})) return candidate;
    }
    throw fs::filesystem_error("no free NZB name", nzb_dir / (base + ".nzb"),
                               std::make_error_code(std::errc::file_exists));
}

bool is_reserved_nzb_name(std::string_view name) {
    constexpr std::string_view EXT = ".nzb";
    if (name.size() <= EXT.size() || name.substr(name.size() - EXT.size()) != EXT) return false;
    std::string_view stem = name.substr(0, name.size() - EXT.size());
    auto digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Checks the shape only: "2026-99-99" passes.
    auto is_date = [&](std::string_view s) {  // yyyy-MM-dd
        return s.size() == 10 && digits(s.substr(0, 4)) && s[4] == '-' && digits(s.substr(5, 2)) && s[7] == '-' &&
               digits(s.substr(8, 2));
    };
    // "_<n>" after the date, when there is one.
    if (const auto last = stem.rfind('_'); last != std::string_view::npos && digits(stem.substr(last + 1)) &&
                                           last >= 11 && stem[last - 11] == '_' &&
                                           is_date(stem.substr(last - 10, 10))) {
        // For "ab_2026-03-05_2" the last underscore is at 13, the one before the date at 2, and
        // the stem becomes "ab_2026-03-05". The test for at least 11 keeps the index from going
        // below zero.
        stem = stem.substr(0, last);
    }
    // The date and its underscore take 11 characters, so a longer stem means the id has at least
    // one.
    return stem.size() > 11 && stem[stem.size() - 11] == '_' && is_date(stem.substr(stem.size() - 10));
}

}  // namespace corvan::backup
