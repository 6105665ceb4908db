/*
 * Turns a finished download into its final content: repairs it with par2, unpacks its archives
 * with 7-Zip and moves the result to the output folder without replacing what is there. Unpacking
 * first makes volume names agree, groups volumes into sets, and lists each set before extracting
 * it into a staging folder of its own. Staging folders are merged into the download folder only
 * after the loop over the sets has ended without a cancel. Source archives are deleted last, and
 * only when no set failed. Tool failures are reported through the user log and the outcome
 * structs, while some file system errors are thrown.
 */
#include "engine/download/download_postprocess.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <regex>
#include <system_error>

#include <stdlib.h>

#include "core/system/file_safety.h"
#include "core/system/logging.h"
#include "core/system/text.h"
#include "engine/safeguards/sevenzip_mutex.h"
#include "i18n/translator.h"
#include "utils/process.h"
#include "utils/utf8.h"
#include "wrappers/par2_repair.h"
#include "wrappers/seven_zip_extract.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.engine.usenet_downloader")
namespace fs = std::filesystem;

namespace {

// Only the end of a name decides, since the pattern is searched and anchored at the end alone.
// "x.7z.001", "x.r00" and "x.z01" match; "x.001" does not.
const std::regex& archive_re() {
    static const std::regex re(R"(\.(7z|7z\.\d+|rar|r\d+|part\d+\.rar|zip|z\d+)$)", std::regex::icase);
    return re;
}
const std::regex& par2_re() {
    static const std::regex re(R"(\.(par2|vol\d+.*\.par2)$)", std::regex::icase);
    return re;
}

// Returns at most `n` bytes, fewer when byte `n` lies inside a character.
std::string first_chars(const std::string& s, std::size_t n) {
    // Cut at a UTF-8 character boundary.
    if (s.size() <= n) return s;
    // The loop reads s[cut], which exists because the string is longer than `n` here. For "aé" (3
    // bytes) and n = 2, s[2] is a continuation byte, so the cut steps back to 1 and "a" is
    // returned rather than half a character.
    std::size_t cut = n;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return s.substr(0, cut);
}

// Suffix as the download engine defines it: from the last dot when that dot is
// neither the first nor the last character of the name.
std::pair<std::string, std::string> split_suffix(const std::string& name) {
    // "a.tar.gz" gives "a.tar" and ".gz"; ".nfo" and "name." come back whole with an empty suffix.
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) return {name.substr(0, dot), name.substr(dot)};
    return {name, std::string()};
}

// Looks at the entry itself, not at what a link points to, so a dangling symlink still counts as a
// taken name.
bool exists_nofollow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Only ever lengthens: 7 with width 3 gives "007", while 1234 stays "1234".
std::string zero_pad(unsigned long long n, int width) {
    std::string s = std::to_string(n);
    if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
    return s;
}

bool parse_volume_number(const std::string& digits, unsigned long long& n) {
    // Any number of 18 digits fits into 64 bits, so strtoull cannot overflow. Longer digit runs
    // are rejected and leave `n` untouched; callers then try another reading of the name or treat
    // the file as no volume.
    if (digits.empty() || digits.size() > 18) return false;
    n = std::strtoull(digits.c_str(), nullptr, 10);
    return true;
}

}  // namespace

bool is_archive_volume_name(const std::string& name) { return std::regex_search(name, archive_re()); }
bool is_par2_name(const std::string& name) { return std::regex_search(name, par2_re()); }

// Picks a free name but does not reserve it: "a.mkv" becomes "a (1).mkv", then "a (2).mkv".
// Another process can take the name before it is used, so callers must still move without
// replacing, as move_to_free_name does.
fs::path safe_dest(const fs::path& output_dir, const std::string& name) {
    fs::path dest = output_dir / name;
    if (!exists_nofollow(dest)) return dest;
    const auto [stem, suffix] = split_suffix(name);
    for (unsigned long long counter = 1;; ++counter) {
        fs::path candidate = output_dir / (stem + " (" + std::to_string(counter) + ")" + suffix);
        if (!exists_nofollow(candidate)) return candidate;
    }
}

// File system errors are dropped, so leftovers may remain. If `temp_dir` is itself a link, the
// link is removed and its target stays.
void cleanup_temp_dir(const fs::path& temp_dir) noexcept {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(temp_dir, ec))) fs::remove_all(temp_dir, ec);
}

// ------------------------------------------------------------------ PAR2 repair

Par2Outcome par2_repair(const fs::path& folder, const std::vector<fs::path>& par_paths, const DownloadLog& user_log,
                        const fs::path& par2, const std::atomic<bool>* cancel) {
    Par2Outcome outcome;
    // The early returns hand back the default outcome; `ran` becomes true only once the tool has
    // really started.
    if (par_paths.empty()) return outcome;
    const fs::path binary = par2.empty() ? find_executable("par2") : par2;
    if (binary.empty()) {
        user_log(tr_message("dl.run_par2_missing"));
        return outcome;
    }
    const fs::path main_file = choose_main_par2(par_paths);
    user_log(tr_message("dl.run_par2_repair", {{"name", main_file.filename().string()}}));

    Par2RepairOptions opts;
    opts.binary = binary;
    opts.stall_timeout = TOOL_STALL_TIMEOUT;
    opts.cancel = cancel;
    const Par2RepairResult res = run_par2_repair(folder, main_file, opts);
    if (!res.started) {
        user_log(tr_message("dl.run_par2_error", {{"err", res.start_error}}));
        return outcome;
    }
    // Set before the checks for cancel and stall, so a caller can tell a run that broke off from a
    // tool that never started.
    outcome.ran = true;
    if (res.cancelled) {
        outcome.cancelled = true;
        return outcome;
    }
    if (res.stalled) {
        user_log(tr_message("dl.run_par2_stalled",
                            {{"secs", static_cast<long long>(std::chrono::seconds(TOOL_STALL_TIMEOUT).count())}}));
        return outcome;
    }
    // Reached only by a run that ended by itself; a cancelled or stalled run reports no targets
    // and no success.
    outcome.targets = res.targets;
    outcome.succeeded = res.succeeded();
    // Files found all correct count as good news even with a non-zero exit code, so that case is
    // tested before the failure message.
    if (res.status_code == 0) {
        user_log(tr_message("dl.run_par2_ok"));
    } else if (res.all_correct) {
        user_log(tr_message("dl.run_par2_all_correct"));
    } else {
        user_log(tr_message("dl.run_par2_failed", {{"code", res.status_code}}));
        log()->error("par2: {}", first_chars(res.output_head, PAR2_OUTPUT_HEAD));
    }
    return outcome;
}

// ------------------------------------------------------------ split-name repair

namespace {

// One volume during a repair pass. `base` may be changed to join a set, while `path` follows the
// file and changes only after a successful rename.
struct Volume {
    unsigned long long number = 0;
    fs::path path;
    std::string base;  // name without the volume suffix
};

// What repair_pass needs to know about one naming scheme. `volume` must capture the number as its
// first group, and `strip` must match the same suffix, so that what is left is the base.
struct VolumeKind {
    std::regex volume;  // captures the number
    std::regex strip;   // the volume suffix
    const char* head;   // new suffix: head + number + tail
    const char* tail;
    int width;
    const char* label;  // the log line's message key
    const char* glob;
};

// Renames without ever replacing; false (with a warning) when the rename failed.
bool rename_volume(Volume& v, const std::string& new_name) {
    const fs::path to = v.path.parent_path() / new_name;
    std::string why;
    try {
        if (file_safety::rename_no_replace(v.path, to)) {
            // Updated only on success, so the caller can pass on `v.path` in either case and still
            // name the file that exists.
            v.path = to;
            return true;
        }
        why = "target exists";
    } catch (const std::exception& e) {
        why = e.what();
    }
    log()->warn("Rename {} → {}: {}", v.path.filename().string(), new_name, why);
    return false;
}

// Obfuscated uploads give every volume of a split archive a random base name of
// its own. Volumes that share a base are a real set and keep their base; the
// volumes whose base no other volume shares are joined into one set, when their
// numbers do not clash: with the single real set when there is exactly one (and
// their numbers fill its gaps or continue it), else among themselves under the
// base of their lowest-numbered volume. Two real sets are never merged. Every
// volume then carries its number with the kind's padding.
std::vector<fs::path> repair_pass(const std::vector<fs::path>& files, const VolumeKind& kind,
                                  const DownloadLog& user_log) {
    std::vector<fs::path> result;
    std::vector<Volume> vols;
    for (const auto& p : files) {
        const std::string name = p.filename().string();
        std::smatch m;
        unsigned long long n = 0;
        // A name that looks like a volume but has too many digits for parse_volume_number is
        // passed through like any other file.
        if (std::regex_search(name, m, kind.volume) && parse_volume_number(m[1].str(), n)) {
            vols.push_back({n, p, std::regex_replace(name, kind.strip, "")});
        } else {
            // Other files go to the front of the result and the volumes follow sorted, so the
            // order of the input is not kept across the two groups.
            result.push_back(p);
        }
    }
    // Holds indices into `vols`, so a base can be changed below without moving the volumes. Two or
    // more entries under one base make a real set.
    std::map<std::string, std::vector<std::size_t>> by_base;
    for (std::size_t i = 0; i < vols.size(); ++i) by_base[vols[i].base].push_back(i);
    std::vector<std::string> real_sets;
    std::vector<std::size_t> singles;
    for (auto& [base, idx] : by_base) {
        if (idx.size() >= 2) {
            real_sets.push_back(base);
        } else {
            singles.push_back(idx.front());
        }
    }
    // Sorting by number puts equal numbers side by side for the check below and the
    // lowest-numbered volume first, whose base may become the common one.
    std::stable_sort(singles.begin(), singles.end(),
                     [&](std::size_t a, std::size_t b) { return vols[a].number < vols[b].number; });
    // Two single volumes with the same number cannot belong to one set, so one such pair stops the
    // joining of all singles.
    bool singles_distinct = true;
    for (std::size_t i = 1; i < singles.size(); ++i) {
        if (vols[singles[i]].number == vols[singles[i - 1]].number) singles_distinct = false;
    }
    std::string join_base;
    if (!singles.empty() && singles_distinct) {
        // With a real set holding 1, 2 and 4, singles 3 and 5 join it. A single numbered 2 would
        // clash, and then none of the singles joins.
        if (real_sets.size() == 1) {
            std::set<unsigned long long> taken;
            for (auto i : by_base[real_sets.front()]) taken.insert(vols[i].number);
            const bool clash = std::any_of(singles.begin(), singles.end(),
                                           [&](std::size_t i) { return taken.count(vols[i].number) > 0; });
            if (!clash) join_base = real_sets.front();
        }
        // Needs at least two singles, and no real set or several. After a clash with the only real
        // set this branch is skipped, so the singles keep their own bases.
        if (join_base.empty() && singles.size() >= 2 && real_sets.size() != 1) join_base = vols[singles.front()].base;
    }
    if (!join_base.empty()) {
        for (auto i : singles) vols[i].base = join_base;
    }

    // Each volume under its set's base and its padded number; lowest numbers first.
    std::vector<std::size_t> order(vols.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (vols[a].base != vols[b].base) return vols[a].base < vols[b].base;
        return vols[a].number < vols[b].number;
    });
    std::map<std::string, int> renamed;  // per base
    for (auto i : order) {
        Volume& v = vols[i];
        // Volume 2 joined to base "abc" becomes "abc.7z.002" or "abc.part02.rar". Real sets pass
        // through here too, so "abc.7z.2" is also padded.
        const std::string new_name = v.base + kind.head + zero_pad(v.number, kind.width) + kind.tail;
        // If a set holds both "a.7z.1" and "a.7z.001", the first cannot take the second's name and
        // keeps its own; only renames that worked are counted.
        if (new_name != v.path.filename().string() && rename_volume(v, new_name)) ++renamed[v.base];
        result.push_back(v.path);
    }
    for (const auto& [base, n] : renamed) {
        user_log(tr_message(kind.label, {{"count", n}, {"pattern", base + kind.glob}}));
    }
    return result;
}

}  // namespace

// Two passes in a row: the 7z pass hands the rar volumes through untouched, and the rar pass does
// the same for the 7z volumes. The returned list holds the paths after renaming and must replace
// the caller's, as the old ones may no longer exist.
std::vector<fs::path> fix_split_names(const std::vector<fs::path>& files, const DownloadLog& user_log) {
    static const VolumeKind seven{std::regex(R"(\.7z\.(\d+)$)", std::regex::icase),
                                  std::regex(R"(\.7z\.\d+$)", std::regex::icase), ".7z.", "", 3, "dl.run_renamed_7z", ".7z.*"};
    static const VolumeKind rar{std::regex(R"(\.part(\d+)\.rar$)", std::regex::icase),
                                std::regex(R"(\.part\d+\.rar$)", std::regex::icase), ".part", ".rar", 2, "dl.run_renamed_rar",
                                ".part*.rar"};
    return repair_pass(repair_pass(files, seven, user_log), rar, user_log);
}

// ------------------------------------------------------------------ archive sets

ArchiveScan find_archive_sets(const std::vector<fs::path>& files) {
    // Set key: kind and base. `first` is empty until the set's first volume is seen.
    struct Group {
        std::size_t order = 0;  // position of the first volume in `files`
        fs::path first;
        std::vector<fs::path> volumes;
    };
    // The order in which these are tried matters: "x.part2.rar" also matches the plain rar
    // pattern, so `part` has to be tested before `rar`, or each part would count as the start of a
    // set.
    static const std::regex split7(R"(^(.+)\.7z\.(\d+)$)", std::regex::icase);
    static const std::regex part(R"(^(.+)\.part(\d+)\.rar$)", std::regex::icase);
    static const std::regex rar(R"(^(.+)\.rar$)", std::regex::icase);
    static const std::regex rar_vol(R"(^(.+)\.r(\d+)$)", std::regex::icase);
    static const std::regex zip(R"(^(.+)\.zip$)", std::regex::icase);
    static const std::regex zip_vol(R"(^(.+)\.z(\d+)$)", std::regex::icase);
    static const std::regex single7(R"(^(.+)\.7z$)", std::regex::icase);

    std::map<std::string, Group> groups;
    std::set<fs::path> seen;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const fs::path& p = files[i];
        // A path listed twice is taken once, so no volume appears twice in a set.
        if (!seen.insert(p).second) continue;
        const std::string name = p.filename().string();
        // The folder is part of the key, so equal names in different folders stay separate sets.
        const std::string dir = p.parent_path().string() + "/";
        std::smatch m;
        std::string key;
        bool first = false;
        unsigned long long n = 0;
        if (std::regex_match(name, m, split7) && parse_volume_number(m[2].str(), n)) {
            key = "7z:" + dir + m[1].str();
            // Compared as a number, so ".7z.1" and ".7z.001" both start a set, while ".7z.000"
            // does not.
            first = n == 1;
        } else if (std::regex_match(name, m, part) && parse_volume_number(m[2].str(), n)) {
            key = "part:" + dir + m[1].str();
            first = n == 1;
        } else if (std::regex_match(name, m, rar)) {
            // Shares its key with the ".r00", ".r01" volumes below, with the ".rar" file as the
            // first volume. The zip branches pair ".zip" with ".z01" in the same way.
            key = "rar:" + dir + m[1].str();
            first = true;
        } else if (std::regex_match(name, m, rar_vol)) {
            key = "rar:" + dir + m[1].str();
        } else if (std::regex_match(name, m, zip)) {
            key = "zip:" + dir + m[1].str();
            first = true;
        } else if (std::regex_match(name, m, zip_vol)) {
            key = "zip:" + dir + m[1].str();
        } else if (std::regex_match(name, m, single7)) {
            // The whole path is the key, so a plain ".7z" is a set by itself and never mixes with
            // numbered volumes.
            key = "7:" + p.string();
            first = true;
        } else {
            continue;
        }
        Group& g = groups[key];
        g.volumes.push_back(p);
        // The first starting volume seen wins and fixes the set's place in the order; a later one
        // is merely added to the volumes.
        if (first && g.first.empty()) {
            g.first = p;
            g.order = i;
        }
    }
    std::vector<Group*> with_first;
    ArchiveScan scan;
    for (auto& [key, g] : groups) {
        // Without a starting volume there is nothing to hand to the extractor, so all volumes of
        // the group are reported as orphans.
        if (g.first.empty()) {
            scan.orphans.insert(scan.orphans.end(), g.volumes.begin(), g.volumes.end());
        } else {
            with_first.push_back(&g);
        }
    }
    // The map runs in key order; sorting by `order` brings back the order in which the first
    // volumes stood in `files`. The pointers stay valid because `groups` no longer changes.
    std::sort(with_first.begin(), with_first.end(), [](const Group* a, const Group* b) { return a->order < b->order; });
    for (Group* g : with_first) scan.sets.push_back({g->first, std::move(g->volumes)});
    return scan;
}

// --------------------------------------------------------------- listing check

namespace {

// Splits an archive path at "/" and "\" (7-Zip shows both kinds from foreign archives).
std::vector<std::string> path_parts(const std::string& p) {
    // "a/b\c" gives a, b and c. A leading or doubled separator gives an empty part, and an empty
    // path gives one empty part.
    std::vector<std::string> parts;
    std::string cur;
    for (char c : p) {
        if (c == '/' || c == '\\') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    parts.push_back(cur);
    return parts;
}

// Judges the text alone, without touching the disk. Any ".." part is enough, so "a/../b" is
// refused although it would stay inside; "a..b" is a plain name and passes.
bool escapes(std::string_view p) {
    if (p.empty()) return false;
    if (p.front() == '/' || p.front() == '\\') return true;
    if (p.size() >= 2 && p[1] == ':') return true;  // drive letter
    for (const auto& part : path_parts(std::string(p))) {
        if (part == "..") return true;
    }
    return false;
}

// The value of "Key = value" when `line` is that key's line.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
    // The length test comes first, since the later substr calls rely on it. A key with nothing
    // after " = " gives an empty value, which differs from no value at all.
    if (line.size() < key.size() + 3 || line.substr(0, key.size()) != key || line.substr(key.size(), 3) != " = ") {
        return std::nullopt;
    }
    return line.substr(key.size() + 3);
}

}  // namespace

// Takes the listing one line at a time. A "Path" line closes the previous entry and opens a new
// one, and the property lines after it belong to that entry. The first reason for refusal is kept
// and later lines are ignored.
void ArchiveEntryCheck::line(std::string_view line) {
    if (!_in_entries) {
        // The archive's own properties come first, up to a line of dashes.
        _in_entries = line == "----------";
        return;
    }
    if (_why) return;
    if (auto v = value_of(line, "Path")) {
        // Must run before `_path` and `_link` are overwritten, because it files the previous entry
        // under its old values.
        _end_entry();
        _have_entry = true;
        _path.assign(*v);
        _link = false;
        if (escapes(*v)) _why = "entry path leaves the folder: " + _path;
        return;
    }
    if (!_have_entry) return;
    if (auto v = value_of(line, "Symbolic Link"); v && !v->empty()) {
        _link = true;
        // The target is judged by the same text rule as a path, so a link to "../x" is refused
        // even where that would stay inside the archive's tree.
        if (escapes(*v)) _why = "link points outside the folder: " + _path;
    } else if (auto v = value_of(line, "Hard Link"); v && !v->empty()) {
        if (escapes(*v)) _why = "hard link points outside the folder: " + _path;
    } else if (auto v = value_of(line, "Mode"); v && !v->empty()) {
        // Marks the entry as a link when no target was listed. Its target is not judged here;
        // drop_escaping_links looks at the real one after extraction.
        if (v->front() == 'l') _link = true;
    } else if (auto v = value_of(line, "Attributes")) {
        // The Unix mode is expected after the first space, as in "A lrwxrwxrwx", where its leading
        // "l" means a symbolic link.
        const auto sp = v->find(' ');
        if (sp != std::string_view::npos && sp + 1 < v->size() && (*v)[sp + 1] == 'l') _link = true;
    }
}

// Files the open entry for finish(): for "a/b/c" the parents "a" and "a/b" go into `_dirs`, and a
// link's own path into `_links`. Both are rejoined with "/", so paths written with either
// separator compare equal. A second call does nothing.
void ArchiveEntryCheck::_end_entry() {
    if (!_have_entry) return;
    const auto parts = path_parts(_path);
    std::string prefix;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        prefix += (i ? "/" : "") + parts[i];
        _dirs.insert(prefix);
    }
    if (_link) {
        std::string joined;
        for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "/" : "") + parts[i];
        _links.push_back(std::move(joined));
    }
    _have_entry = false;
}

std::optional<std::string> ArchiveEntryCheck::finish() {
    // No further "Path" line follows the last entry, so it is closed here.
    _end_entry();
    if (_why) return _why;
    // An entry stored below a link would be written wherever the link points.
    for (const auto& link : _links) {
        // Checked only at the end because a link may be listed after the entries below it. Link
        // "a" with entry "a/x" puts "a" into `_dirs` and is refused; a link with nothing below it
        // passes.
        if (_dirs.count(link)) return "entry stored below a link: " + link;
    }
    return std::nullopt;
}

// ------------------------------------------------------------------ extraction

namespace {

// Removes links inside `root` whose target lies outside it.
void drop_escaping_links(const fs::path& root) {
    std::error_code ec;
    // Resolved once, so the comparison below also holds when the path to `root` itself runs
    // through links.
    const fs::path base = fs::weakly_canonical(root, ec);
    // Collected first and removed afterwards, so the tree does not change under the iterator.
    std::vector<fs::path> bad;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        const fs::path target = fs::read_symlink(it->path(), ec);
        const fs::path resolved =
            (target.is_absolute() ? target : (it->path().parent_path() / target)).lexically_normal();
        // Resolves links in the folders leading to the target, but not the target itself. For
        // root/s/l pointing to "../../x" that folder is the parent of `root`, so `rel` is ".." and
        // the link goes.
        const fs::path rel = fs::weakly_canonical(resolved.parent_path(), ec).lexically_relative(base);
        // Absolute targets are dropped even when they point into `root`: the content moves on from
        // the staging folder, so such a link would lose its target.
        if (target.is_absolute() || rel.empty() || *rel.begin() == "..") bad.push_back(it->path());
    }
    for (const auto& p : bad) {
        log()->warn("Extracted link removed (points outside the folder): {}", p.string());
        fs::remove(p, ec);
    }
}

// Moves `src` to `dest`, or to the next free name beside it when `dest` is taken;
// never replaces. Returns where it went.
fs::path move_to_free_name(const fs::path& src, fs::path dest, const fs::path& folder, const std::string& name) {
    while (!file_safety::move_no_replace(src, dest)) dest = safe_dest(folder, name);
    return dest;
}

// Moves the entries of `from` into `to`; folders that exist on both sides are
// merged, a file never replaces another one (it takes the next free name).
void merge_into(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // The names are gathered before anything moves, because moving entries changes the folder
    // being read. Sorting makes the outcome of name clashes repeatable.
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(from)) entries.push_back(e.path());
    std::sort(entries.begin(), entries.end());
    for (const auto& src : entries) {
        const std::string name = src.filename().string();
        const fs::path dest = to / name;
        // Both sides must be real folders. A link to a folder in `to` is not merged into, as that
        // would place files wherever it points.
        if (fs::is_directory(fs::symlink_status(src, ec)) && fs::is_directory(fs::symlink_status(dest, ec))) {
            // The emptied source folder stays behind and goes away with its staging folder.
            merge_into(src, dest);
            continue;
        }
        move_to_free_name(src, dest, to, name);
    }
}

// Reports a failed tool run in the download's lines and the log file.
void report_failure(const SevenZipRunResult& run, const std::string& name, const DownloadLog& user_log) {
    if (!run.started) {
        user_log(tr_message("dl.run_extract_error", {{"err", run.start_error}}));
        log()->error("Extract exception: {}", run.start_error);
        return;
    }
    if (run.stalled) {
        user_log(tr_message("dl.run_extract_timeout", {{"name", name}}));
        return;
    }
    // The error stream is preferred; standard output serves only when nothing was written there.
    const std::string err = trim(!run.stderr_head.empty() ? run.stderr_head : run.stdout_head);
    const int code = run.status_code;
    if (run.password_problem) {
        user_log(tr_message("dl.run_wrong_password", {{"name", name}}));
        log()->error("7zz password error (code {}): {}", code, first_chars(err, 200));
    } else {
        const TrArg why = err.empty() ? tr_nested("err", tr_message("dl.run_unknown_error"))
                                      : TrArg("err", first_chars(err, 300));
        user_log(tr_message("dl.run_extract_failed_code", {{"code", code}, why}));
        log()->error("7zz failed ({}): {}", code, err);
    }
}

// Failed marks the whole outcome but lets the next set run, while Cancelled ends the loop over the
// sets.
enum class ArchiveResult { Extracted, Failed, Cancelled };

// Lists one archive, and when every entry is safe extracts it into a fresh
// folder inside `out` (returned in `staging`).
ArchiveResult extract_one(const fs::path& archive, const fs::path& out, const SevenZipRunOptions& tool,
                          const DownloadLog& user_log, std::optional<fs::path>& staging) {
    const std::string name = archive.filename().string();
    ArchiveEntryCheck check;
    // Listing unpacks nothing; it only feeds the check, whose verdict is complete once finish()
    // has run.
    const SevenZipRunResult listing = seven_zip_list(archive, tool, [&](std::string_view l) { check.line(l); });
    // Tested before ok(), so a cancelled run is not reported to the user as a failure. The
    // extraction below keeps the same order.
    if (listing.cancelled) return ArchiveResult::Cancelled;
    if (!listing.ok()) {
        report_failure(listing, name, user_log);
        return ArchiveResult::Failed;
    }
    if (auto why = check.finish()) {
        user_log(tr_message("dl.run_extract_refused", {{"name", name}}));
        log()->error("Archive refused: {}: {}", name, *why);
        return ArchiveResult::Failed;
    }

    // mkdtemp writes the final name into this string, so it must be a modifiable buffer. The
    // folder lies inside `out`, on the same file system as the place its content is moved to
    // later.
    std::string tmpl = (out / ".corvan-extract-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        throw fs::filesystem_error("cannot create extraction folder", out,
                                   std::error_code(errno, std::generic_category()));
    }
    // Set before the tool runs, so the caller can remove the folder even when extraction fails or
    // is cancelled. It stays empty when the archive is refused earlier.
    staging = fs::path(tmpl);
    log()->info("7zz cmd: {}", masked_command_line(seven_zip_extract_command(tool.binary, archive, *staging)));
    const SevenZipRunResult run = seven_zip_extract(archive, *staging, tool);
    // Cut with a mark, so a path that ends at the cut is not taken for the whole path.
    if (!run.stdout_head.empty()) log()->info("7zz stdout: {}", utf8_cut(run.stdout_head, 500));
    if (!run.stderr_head.empty()) log()->info("7zz stderr: {}", utf8_cut(run.stderr_head, 500));
    if (run.cancelled) return ArchiveResult::Cancelled;
    if (!run.ok()) {
        report_failure(run, name, user_log);
        return ArchiveResult::Failed;
    }
    // Has to happen before merge_into, so that links leading outside do not reach the download
    // folder.
    drop_escaping_links(*staging);
    user_log(tr_message("dl.run_extracted", {{"name", name}}));
    return ArchiveResult::Extracted;
}

}  // namespace

ExtractOutcome extract_archives(const ExtractSetup& setup, const std::vector<fs::path>& files_in, const fs::path& out,
                                const std::optional<std::string>& password, const DownloadLog& user_log) {
    ExtractOutcome outcome;
    // The early returns hand back the input list; once names have been repaired, the list with the
    // new names takes its place.
    outcome.files = files_in;
    if (!setup.seven_zip || setup.seven_zip->empty()) {
        // Without 7-Zip only a download that holds archives has failed to extract;
        // plain files are the content as they are.
        const bool any_archive = std::any_of(files_in.begin(), files_in.end(), [](const fs::path& p) {
            return is_archive_volume_name(p.filename().string());
        });
        if (!any_archive) {
            user_log(tr_message("dl.run_scanning", {{"count", files_in.size()}}));
            user_log(tr_message("dl.run_no_archives"));
            return outcome;
        }
        user_log(tr_message("dl.run_7z_missing"));
        outcome.ok = false;
        return outcome;
    }
    // Held until the function returns, covering listing, extraction, merging and deletion. If it
    // is not obtained, the user gets a message and the work goes on.
    std::optional<SevenZipLock> lock;
    if (setup.mutex) {
        const auto* cancel = setup.cancel;
        lock.emplace(*setup.mutex, "download-extract", 5.0, std::stop_token{},
                     [cancel] { return cancel && cancel->load(); });
        if (!lock->owns_lock()) user_log(tr_message("dl.run_7z_busy"));
    }

    // Comes before the grouping, because find_archive_sets puts volumes together by base name and
    // would otherwise see each renamed volume as a set of its own.
    outcome.files = fix_split_names(files_in, user_log);
    user_log(tr_message("dl.run_scanning", {{"count", outcome.files.size()}}));
    const ArchiveScan scan = find_archive_sets(outcome.files);
    if (scan.sets.empty() && scan.orphans.empty()) {
        user_log(tr_message("dl.run_no_archives"));
        return outcome;
    }
    if (!scan.sets.empty()) user_log(tr_message("dl.run_archives_found", {{"count", scan.sets.size()}}));

    SevenZipRunOptions tool;
    tool.binary = *setup.seven_zip;
    tool.password = password;
    tool.stall_timeout = TOOL_STALL_TIMEOUT;
    tool.cancel = setup.cancel;
    std::vector<fs::path> staging_all;
    std::vector<fs::path> extracted;  // staging folders of archives that succeeded
    for (const auto& set : scan.sets) {
        user_log(tr_message("dl.run_extracting", {{"name", set.first.filename().string()}}));
        std::optional<fs::path> staging;
        // Only the first volume is passed on; 7-Zip opens the following ones by name, which is why
        // their names must agree.
        const ArchiveResult r = extract_one(set.first, out, tool, user_log, staging);
        // Failed and cancelled runs are recorded too, so their partial output is removed as well.
        if (staging) staging_all.push_back(*staging);
        if (r == ArchiveResult::Cancelled) {
            outcome.cancelled = true;
            break;
        }
        if (r == ArchiveResult::Extracted) {
            extracted.push_back(*staging);
        } else {
            outcome.ok = false;
        }
    }
    auto remove_staging = [&] {
        for (const auto& s : staging_all) cleanup_temp_dir(s);
    };
    // Nothing has been merged yet, so cancelling also discards sets that were already extracted
    // and leaves the sources in place.
    if (outcome.cancelled) {
        outcome.ok = false;
        remove_staging();
        return outcome;
    }
    // Volumes whose set has no first volume cannot be extracted; they stay.
    if (!scan.orphans.empty()) {
        outcome.ok = false;
        user_log(tr_message("dl.run_orphans", {{"count", scan.orphans.size()}}));
        log()->warn("Archive volumes without a first volume: {}", scan.orphans.front().filename().string());
    }

    // The content of every extracted archive joins the download folder.
    for (const auto& s : extracted) merge_into(s, out);
    remove_staging();

    // One failed set or one orphan keeps all sources, including those of sets that worked, so the
    // user can try again.
    if (outcome.ok && setup.delete_sources) {
        int n_arc = 0;
        int n_par = 0;
        auto remove = [](const fs::path& p, int& count) {
            std::error_code ec;
            if (!exists_nofollow(p)) return;
            if (fs::remove(p, ec) && !ec) {
                ++count;
            } else {
                log()->warn("Cleanup {}: {}", p.filename().string(), ec.message());
            }
        };
        for (const auto& set : scan.sets) {
            for (const auto& v : set.volumes) remove(v, n_arc);
        }
        // Searches the whole list, since par2 files belong to no archive set. `outcome.files` is
        // not shortened and may name files deleted here.
        for (const auto& p : outcome.files) {
            if (is_par2_name(p.filename().string())) remove(p, n_par);
        }
        if (n_arc > 0) user_log(tr_message("dl.run_archives_deleted", {{"count", n_arc}}));
        if (n_par > 0) user_log(tr_message("dl.run_par2_deleted", {{"count", n_par}}));
    }
    return outcome;
}

// ------------------------------------------------------------------ result move

std::vector<std::string> move_results(const fs::path& temp_dir, const fs::path& output_dir, const DownloadLog& user_log,
                                      const std::set<std::string>& deletable) {
    std::vector<std::string> moved;
    int skipped = 0;
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(temp_dir)) entries.push_back(e.path());
    std::sort(entries.begin(), entries.end());
    for (const auto& src : entries) {
        const std::string name = src.filename().string();
        std::error_code ec;
        // Only a regular file is dropped; a folder or link with a deletable name is moved like any
        // other entry.
        if (deletable.count(name) && fs::is_regular_file(fs::symlink_status(src, ec))) {
            if (fs::remove(src, ec) && !ec) ++skipped;
            // Skips the move even when removal failed; such a file stays in `temp_dir` and is left
            // to the cleanup at the end.
            continue;
        }
        const fs::path first = safe_dest(output_dir, name);
        if (first.filename().string() != name) user_log(tr_message("dl.run_duplicate", {{"name", name}, {"new_name", first.filename().string()}}));
        // Someone may take the name in the meantime: then the next free one.
        moved.push_back(move_to_free_name(src, first, output_dir, name).filename().string());
    }
    if (skipped > 0) user_log(tr_message("dl.run_leftovers_removed", {{"count", skipped}}));
    std::error_code ec;
    // A plain remove succeeds only on an empty folder; if something is left inside, the whole tree
    // is removed instead.
    if (!fs::remove(temp_dir, ec) || ec) cleanup_temp_dir(temp_dir);
    return moved;
}

}  // namespace corvan
