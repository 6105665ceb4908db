/*
 * Measures and empties the program's cache folders while sparing NZB files that are still queued.
 * protected_nzbs gathers the paths to keep from the queue file and the live queue, and clean takes
 * that set, walks the cache folders and reports counts and freed bytes. Paths are compared as
 * plain strings, so both sides must be in the form normal_path produces.
 */
#include "app/dashboard/cache_cleanup.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "core/system/json.h"
#include "core/system/owned_folder.h"
#include "i18n/shown_numbers.h"

namespace fs = std::filesystem;

namespace corvan::cache {

namespace {

std::int64_t tree_size(const fs::path& dir) {
    std::int64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    // A walk error ends the loop, and the total so far is returned.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e;
        // is_regular_file follows links, so the second test keeps a link's target from being
        // counted.
        if (it->is_regular_file(e) && !it->is_symlink(e)) {
            const auto size = it->file_size(e);
            if (!e) total += static_cast<std::int64_t>(size);
        }
    }
    return total;
}

// True when some protected file lies below `dir`.
bool holds_protected(const std::string& dir, const std::set<std::string>& keep) {
    const std::string prefix = dir + "/";
    // In the sorted set, the paths starting with `prefix` stand together from lower_bound on, so
    // one lookup decides. The final slash matters: for "/c/a" the lookup may land on "/c/ab.nzb",
    // which then fails the comparison.
    const auto it = keep.lower_bound(prefix);
    return it != keep.end() && it->compare(0, prefix.size(), prefix) == 0;
}

void clean_dir(const fs::path& dir, const std::set<std::string>& keep, Result& r) {
    std::error_code ec;
    std::vector<fs::path> entries;
    // Lists the folder first and deletes afterwards, since whether a running directory_iterator
    // sees removals is unspecified. If listing fails, nothing in this folder is touched and it
    // counts as one failure.
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        entries.push_back(it->path());
    }
    if (ec) {
        ++r.failed;
        return;
    }
    for (const fs::path& entry : entries) {
        std::error_code e;
        const fs::file_status st = fs::symlink_status(entry, e);
        if (e) {
            ++r.failed;
            continue;
        }
        const std::string norm = normal_path(entry);
        if (st.type() == fs::file_type::regular && keep.count(norm)) {
            ++r.kept;
            continue;
        }
        // remove_all would take the protected files along, so such a folder is emptied from inside
        // and stays; it is not itself counted as kept or removed.
        if (st.type() == fs::file_type::directory && holds_protected(norm, keep)) {
            clean_dir(entry, keep, r);  // empty it around the protected files
            continue;
        }
        fs::remove_all(entry, e);  // a link is removed as a link
        if (e) {
            ++r.failed;
        } else {
            // Counts entries, not files: a folder of 500 files removed whole adds one.
            ++r.removed;
        }
    }
}

}  // namespace

fs::path base_dir(const fs::path& data_dir) {
    if (!data_dir.empty()) return data_dir;
    // Without HOME the folder lies in the current directory.
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : ".") / ".corvan-uploader";
}

std::vector<fs::path> cache_dirs(const fs::path& data_dir) {
    std::vector<fs::path> out;
    const fs::path base = base_dir(data_dir);
    for (const char* name : CACHE_DIR_NAMES) out.push_back(base / name);
    return out;
}

std::int64_t cache_size(const fs::path& data_dir) {
    std::int64_t total = 0;
    for (const fs::path& d : cache_dirs(data_dir)) {
        std::error_code ec;
        // symlink_status does not follow links, so a cache folder that is itself a link, or is
        // missing, is skipped; clean applies the same test.
        if (fs::is_directory(fs::symlink_status(d, ec))) total += tree_size(d);
    }
    // What this run packs in RAM (the folders of earlier runs went at start).
    for (const fs::path& d : owned_folders_in(default_ram_root())) total += tree_size(d);
    return total;
}

// If "/home/u/q" links to "/data", "/home/u/q/x.nzb" becomes "/data/x.nzb", so two spellings of
// one file compare equal. weakly_canonical accepts a folder that does not exist; on an error the
// path is tidied as text.
std::string normal_path(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    // The entry itself is not resolved (a link stays a link); its folder is.
    fs::path parent = fs::weakly_canonical(abs.parent_path(), ec);
    if (ec) parent = abs.parent_path().lexically_normal();
    return (parent / abs.filename()).lexically_normal().string();
}

// A missing file, broken JSON and a document that is not an array all give an empty set; odd
// entries are skipped one by one.
std::set<std::string> queued_nzbs(const fs::path& queue_file) {
    std::set<std::string> out;
    std::ifstream in(queue_file, std::ios::binary);
    if (!in) return out;
    std::stringstream buffer;
    buffer << in.rdbuf();
    const Json doc = Json::parse(buffer.str(), nullptr, false);
    if (!doc.is_array()) return out;
    for (const Json& entry : doc) {
        if (!entry.is_object()) continue;
        const auto it = entry.find("nzb");
        if (it == entry.end() || !it->is_string() || it->get<std::string>().empty()) continue;
        out.insert(normal_path(it->get<std::string>()));
    }
    return out;
}

// Repeats normal_path's steps with a folder cache in between. The two must stay in step: if their
// results differed, clean_dir would not find a queued file in the set and would delete it.
std::set<std::string> protected_nzbs(const fs::path& data_dir, const std::vector<fs::path>& live) {
    // The queue file and the live queue name mostly the same files, most of them in a few
    // folders: each distinct path is put in normal form once, each folder resolved once.
    std::set<std::string> raw;
    {
        std::ifstream in(base_dir(data_dir) / "dl_queue.json", std::ios::binary);
        if (in) {
            std::stringstream buffer;
            buffer << in.rdbuf();
            const Json doc = Json::parse(buffer.str(), nullptr, false);
            if (doc.is_array()) {
                for (const Json& entry : doc) {
                    if (!entry.is_object()) continue;
                    const auto it = entry.find("nzb");
                    if (it != entry.end() && it->is_string() && !it->get<std::string>().empty())
                        raw.insert(it->get<std::string>());
                }
            }
        }
    }
    for (const fs::path& nzb : live) {
        if (!nzb.empty()) raw.insert(nzb.string());
    }
    std::map<fs::path, fs::path> folders;  // folder as written -> resolved
    std::set<std::string> keep;
    for (const std::string& path : raw) {
        std::error_code ec;
        fs::path abs = fs::absolute(fs::path(path), ec);
        if (ec) abs = fs::path(path);
        // `fresh` is true the first time a folder turns up, so 300 files in one folder cost one
        // weakly_canonical call.
        auto [it, fresh] = folders.try_emplace(abs.parent_path());
        if (fresh) {
            it->second = fs::weakly_canonical(abs.parent_path(), ec);
            if (ec) it->second = abs.parent_path().lexically_normal();
        }
        keep.insert((it->second / abs.filename()).lexically_normal().string());
    }
    return keep;
}

// Empties the cache folders but leaves the folders themselves in place.
Result clean(const fs::path& data_dir, const std::set<std::string>& protected_files) {
    Result r;
    const std::int64_t before = cache_size(data_dir);
    for (const fs::path& d : cache_dirs(data_dir)) {
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(d, ec))) clean_dir(d, protected_files, r);
    }
    // Measured rather than summed, so a folder that was removed in part counts for what really
    // went. cache_size includes the RAM folders, which clean does not touch; unchanged, they
    // cancel out.
    r.freed = before - cache_size(data_dir);
    return r;
}

// Units step by 1024: 1610612736 bytes are passed on as 1.5 GB, while 1048575 still counts as KB.
std::string format_size(std::int64_t b) {
    if (b >= 1073741824) return shown_numbers().amount(static_cast<double>(b) / 1073741824.0, 1, ByteUnit::GB);
    if (b >= 1048576) return shown_numbers().amount(static_cast<double>(b) / 1048576.0, 0, ByteUnit::MB);
    if (b >= 1024) return shown_numbers().amount(static_cast<double>(b) / 1024.0, 0, ByteUnit::KB);
    return shown_numbers().amount(static_cast<double>(b), 0, ByteUnit::B);
}

}  // namespace corvan::cache
