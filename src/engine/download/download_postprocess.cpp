#include "engine/download/download_postprocess.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <system_error>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "core/system/logging.h"
#include "engine/safeguards/sevenzip_mutex.h"
#include "utils/process.h"

namespace corvan {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log_channel() {
    static auto logger = logging::get("src.engine.usenet_downloader");
    return logger;
}

const std::regex& archive_re() {
    static const std::regex re(R"(\.(7z|7z\.\d+|rar|r\d+|part\d+\.rar|zip|z\d+)$)", std::regex::icase);
    return re;
}
const std::regex& par2_re() {
    static const std::regex re(R"(\.(par2|vol\d+.*\.par2)$)", std::regex::icase);
    return re;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string first_chars(const std::string& s, std::size_t n) {
    // Cut at a UTF-8 character boundary.
    if (s.size() <= n) return s;
    std::size_t cut = n;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return s.substr(0, cut);
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
}

// Suffix as the download engine defines it: from the last dot when that dot is
// neither the first nor the last character of the name.
std::pair<std::string, std::string> split_suffix(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) return {name.substr(0, dot), name.substr(dot)};
    return {name, std::string()};
}

bool exists_nofollow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Renames without ever replacing an existing entry. Returns 0 or the error number.
int rename_noreplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        // File systems without the flag: check, then rename (the folder is private).
        if (exists_nofollow(to)) return EEXIST;
        if (::rename(from.c_str(), to.c_str()) == 0) return 0;
        err = errno;
    }
    return err;
}

std::string zero_pad(unsigned long long n, int width) {
    std::string s = std::to_string(n);
    if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
    return s;
}

bool parse_volume_number(const std::string& digits, unsigned long long& n) {
    if (digits.empty() || digits.size() > 18) return false;
    n = std::strtoull(digits.c_str(), nullptr, 10);
    return true;
}

}  // namespace

bool is_archive_volume_name(const std::string& name) { return std::regex_search(name, archive_re()); }
bool is_par2_name(const std::string& name) { return std::regex_search(name, par2_re()); }

fs::path safe_dest(const fs::path& output_dir, const std::string& name) {
    fs::path dest = output_dir / name;
    if (!exists_nofollow(dest)) return dest;
    const auto [stem, suffix] = split_suffix(name);
    for (unsigned long long counter = 1;; ++counter) {
        fs::path candidate = output_dir / (stem + " (" + std::to_string(counter) + ")" + suffix);
        if (!exists_nofollow(candidate)) return candidate;
    }
}

void cleanup_temp_dir(const fs::path& temp_dir) noexcept {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(temp_dir, ec))) fs::remove_all(temp_dir, ec);
}

// ------------------------------------------------------------------ PAR2 repair

Par2Outcome par2_repair(const fs::path& output_dir, const std::vector<fs::path>& par_paths, const DownloadLog& log,
                        const std::atomic<bool>* cancel) {
    Par2Outcome outcome;
    const fs::path par2 = find_executable("par2");
    if (par2.empty()) {
        log("⚠ par2 nicht installiert — Reparatur übersprungen.");
        return outcome;
    }
    if (par_paths.empty()) return outcome;
    fs::path main_file = par_paths.front();
    for (const auto& p : par_paths) {
        if (lower(p.filename().string()).find(".vol") == std::string::npos) {
            main_file = p;
            break;
        }
    }
    log("🔧 PAR2 Reparatur: " + main_file.filename().string());

    ProcessOptions opts;
    opts.argv = {par2.string(), "repair", main_file.string()};
    opts.working_dir = output_dir;
    opts.capture_stdout = true;
    opts.capture_stderr = true;
    opts.inactivity_timeout = TOOL_STALL_TIMEOUT;
    opts.cancel_flag = cancel;
    ProcessResult res;
    try {
        res = run_process(std::move(opts));
    } catch (const std::exception& e) {
        log(std::string("❌ PAR2 Fehler: ") + e.what());
        return outcome;
    }
    if (!res.started) {
        log("❌ PAR2 Fehler: " + res.start_error);
        return outcome;
    }
    outcome.ran = true;
    outcome.exit_code = res.exit_code;
    if (res.cancelled) {
        outcome.cancelled = true;
        return outcome;
    }
    if (res.stalled) {
        log("❌ PAR2 Fehler: par2 stalled (no output for " +
            std::to_string(std::chrono::seconds(TOOL_STALL_TIMEOUT).count()) + " s) and was stopped");
        return outcome;
    }
    static const std::regex target_re(R"(Target: \"([^\"]+)\" - )");
    for (auto it = std::sregex_iterator(res.stdout_text.begin(), res.stdout_text.end(), target_re);
         it != std::sregex_iterator(); ++it) {
        outcome.targets.insert((*it)[1].str());
    }
    const std::string combined = res.stdout_text + res.stderr_text;
    if (res.term_signal == 0 && res.exit_code == 0) {
        outcome.succeeded = true;
        log("✅ PAR2 Reparatur erfolgreich!");
    } else if (combined.find("All files are correct") != std::string::npos) {
        outcome.succeeded = true;
        log("✅ Alle Dateien korrekt — keine Reparatur nötig.");
    } else {
        log("⚠ PAR2 Reparatur fehlgeschlagen (code " + std::to_string(res.exit_code) + ")");
        log_channel()->error("par2: {}", first_chars(combined, 500));
    }
    return outcome;
}

// ------------------------------------------------------------ split-name repair

namespace {

struct Volume {
    unsigned long long number = 0;
    fs::path path;
    std::string base;  // name without the volume suffix
};

// Obfuscated uploads give every volume of a split archive a random base name of
// its own. Volumes that share a base are a real set and keep their names; the
// volumes whose base no other volume shares are joined into one set, when their
// numbers do not clash: with the single real set when there is exactly one (and
// their numbers fill its gaps or continue it), else among themselves under the
// base of their lowest-numbered volume. Two real sets are never merged.
std::vector<fs::path> repair_pass(const std::vector<fs::path>& files, const std::regex& vol_re,
                                  const std::regex& strip_re, const char* suffix_fmt_head,
                                  const char* suffix_fmt_tail, int width, const char* kind, const char* glob,
                                  const DownloadLog& log) {
    std::vector<fs::path> result;
    std::vector<Volume> vols;
    for (const auto& p : files) {
        const std::string name = p.filename().string();
        std::smatch m;
        unsigned long long n = 0;
        if (std::regex_search(name, m, vol_re) && parse_volume_number(m[1].str(), n)) {
            vols.push_back({n, p, std::regex_replace(name, strip_re, "")});
        } else {
            result.push_back(p);
        }
    }
    if (vols.size() < 2) {
        for (auto& v : vols) result.push_back(v.path);
        return result;
    }
    std::map<std::string, std::vector<std::size_t>> by_base;
    for (std::size_t i = 0; i < vols.size(); ++i) by_base[vols[i].base].push_back(i);
    std::vector<std::string> real_sets;
    std::vector<std::size_t> singles;
    for (auto& [base, idx] : by_base) {
        if (idx.size() >= 2) real_sets.push_back(base);
        else singles.push_back(idx.front());
    }
    std::stable_sort(singles.begin(), singles.end(),
                     [&](std::size_t a, std::size_t b) { return vols[a].number < vols[b].number; });
    bool singles_distinct = true;
    for (std::size_t i = 1; i < singles.size(); ++i) {
        if (vols[singles[i]].number == vols[singles[i - 1]].number) singles_distinct = false;
    }
    std::string target_base;
    if (!singles.empty() && singles_distinct) {
        if (real_sets.size() == 1) {
            std::set<unsigned long long> taken;
            for (auto i : by_base[real_sets.front()]) taken.insert(vols[i].number);
            const bool clash = std::any_of(singles.begin(), singles.end(),
                                           [&](std::size_t i) { return taken.count(vols[i].number) > 0; });
            if (!clash) target_base = real_sets.front();
        }
        if (target_base.empty() && singles.size() >= 2 && real_sets.size() != 1) {
            target_base = vols[singles.front()].base;
        }
    }
    int renamed = 0;
    if (!target_base.empty()) {
        for (auto i : singles) {
            Volume& v = vols[i];
            const std::string new_name =
                target_base + suffix_fmt_head + zero_pad(v.number, width) + suffix_fmt_tail;
            if (new_name == v.path.filename().string()) continue;
            const fs::path to = v.path.parent_path() / new_name;
            const int err = rename_noreplace(v.path, to);
            if (err == 0) {
                v.path = to;
                v.base = target_base;
                ++renamed;
            } else {
                log_channel()->warn("Rename {} → {}: {}", v.path.filename().string(), new_name, std::strerror(err));
            }
        }
    }
    std::vector<std::size_t> order(vols.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (vols[a].base != vols[b].base) return vols[a].base < vols[b].base;
        return vols[a].number < vols[b].number;
    });
    for (auto i : order) result.push_back(vols[i].path);
    if (renamed > 0) {
        log("🔄 " + std::to_string(renamed) + " " + kind + " umbenannt (→ " + target_base + glob + ")");
    }
    return result;
}

}  // namespace

std::vector<fs::path> fix_split_names(const std::vector<fs::path>& files, const DownloadLog& log) {
    static const std::regex vol7(R"(\.7z\.(\d+)$)", std::regex::icase);
    static const std::regex strip7(R"(\.7z\.\d+$)", std::regex::icase);
    static const std::regex volrar(R"(\.part(\d+)\.rar$)", std::regex::icase);
    static const std::regex striprar(R"(\.part\d+\.rar$)", std::regex::icase);
    auto after7 = repair_pass(files, vol7, strip7, ".7z.", "", 3, "Split-Parts", ".7z.*", log);
    return repair_pass(after7, volrar, striprar, ".part", ".rar", 2, "RAR-Parts", ".part*.rar", log);
}

// -------------------------------------------------------------------- extraction

namespace {

constexpr const char* kPasswordMarkers[] = {"Wrong password", "Enter password", "Break signaled",
                                            "Can not open encrypted archive", "ERROR: Data Error in encrypted"};

bool has_password_marker(const std::string& text) {
    return std::any_of(std::begin(kPasswordMarkers), std::end(kPasswordMarkers),
                       [&](const char* m) { return text.find(m) != std::string::npos; });
}

// Splits an archive path at "/" and "\" (7-Zip shows both kinds from foreign archives).
std::vector<std::string> path_parts(const std::string& p) {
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

bool escapes(const std::string& p) {
    if (p.empty()) return false;
    if (p.front() == '/' || p.front() == '\\') return true;
    if (p.size() >= 2 && p[1] == ':') return true;  // drive letter
    for (const auto& part : path_parts(p)) {
        if (part == "..") return true;
    }
    return false;
}

// Reads the entries of a "7zz l -slt" listing and returns a reason when one of
// them could be written outside the extraction folder.
std::optional<std::string> unsafe_entry(const std::string& listing) {
    const auto start = listing.find("\n----------\n");
    if (start == std::string::npos) return std::nullopt;
    struct Entry {
        std::string path;
        bool link = false;
    };
    std::vector<Entry> entries;
    std::size_t pos = start + 12;
    while (pos < listing.size()) {
        auto eol = listing.find('\n', pos);
        if (eol == std::string::npos) eol = listing.size();
        std::string line = listing.substr(pos, eol - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos = eol + 1;
        auto value = [&](const char* key) -> std::optional<std::string> {
            const std::string k = std::string(key) + " = ";
            if (line.compare(0, k.size(), k) == 0) return line.substr(k.size());
            return std::nullopt;
        };
        if (auto v = value("Path")) {
            entries.push_back({*v, false});
            if (escapes(*v)) return "entry path leaves the folder: " + *v;
        } else if (entries.empty()) {
            continue;
        } else if (auto v = value("Symbolic Link")) {
            if (!v->empty()) {
                entries.back().link = true;
                if (escapes(*v)) return "link points outside the folder: " + entries.back().path;
            }
        } else if (auto v = value("Hard Link")) {
            if (!v->empty() && escapes(*v)) return "hard link points outside the folder: " + entries.back().path;
        } else if (auto v = value("Mode")) {
            if (!v->empty() && v->front() == 'l') entries.back().link = true;
        } else if (auto v = value("Attributes")) {
            const auto sp = v->find(' ');
            if (sp != std::string::npos && sp + 1 < v->size() && (*v)[sp + 1] == 'l') entries.back().link = true;
        }
    }
    // An entry stored below a link would be written wherever the link points.
    std::set<std::string> links;
    for (const auto& e : entries) {
        if (e.link) links.insert(e.path);
    }
    if (!links.empty()) {
        for (const auto& e : entries) {
            const auto parts = path_parts(e.path);
            std::string prefix;
            for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
                prefix += (i ? "/" : "") + parts[i];
                if (links.count(prefix)) return "entry stored below a link: " + e.path;
            }
        }
    }
    return std::nullopt;
}

// Removes links inside `root` whose target lies outside it; returns how many.
int drop_escaping_links(const fs::path& root) {
    int dropped = 0;
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(root, ec);
    std::vector<fs::path> bad;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        const fs::path target = fs::read_symlink(it->path(), ec);
        const fs::path resolved =
            (target.is_absolute() ? target : (it->path().parent_path() / target)).lexically_normal();
        const fs::path rel = fs::weakly_canonical(resolved.parent_path(), ec).lexically_relative(base);
        if (target.is_absolute() || rel.empty() || *rel.begin() == "..") bad.push_back(it->path());
    }
    for (const auto& p : bad) {
        log_channel()->warn("Extracted link removed (points outside the folder): {}", p.string());
        fs::remove(p, ec);
        ++dropped;
    }
    return dropped;
}

// Moves the entries of `from` into `to`; folders that exist on both sides are
// merged, a file never replaces another one (it takes the next free name).
void merge_into(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(from)) entries.push_back(e.path());
    std::sort(entries.begin(), entries.end());
    for (const auto& src : entries) {
        const std::string name = src.filename().string();
        const fs::path dest = to / name;
        const bool src_dir = fs::is_directory(fs::symlink_status(src, ec));
        if (src_dir && fs::is_directory(fs::symlink_status(dest, ec))) {
            merge_into(src, dest);
            continue;
        }
        fs::path target = dest;
        while (const int err = rename_noreplace(src, target)) {
            if (err != EEXIST && err != ENOTEMPTY) {
                throw fs::filesystem_error("cannot move extracted entry", src, target,
                                           std::error_code(err, std::generic_category()));
            }
            target = safe_dest(to, name);
        }
    }
}

std::string masked_cmd(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) {
        if (!s.empty()) s += ' ';
        s += a.rfind("-p", 0) == 0 ? std::string("-p***") : a;
    }
    return s;
}

struct ToolRun {
    ProcessResult res;
    std::string error;  // could not be started or crashed in the runner
};

ToolRun run_7z(std::vector<std::string> argv, const std::optional<std::string>& pw,
               const std::atomic<bool>* cancel) {
    ToolRun run;
    ProcessOptions opts;
    opts.argv = std::move(argv);
    if (pw && !pw->empty()) opts.stdin_data = trim(*pw) + "\n";
    opts.capture_stdout = true;
    opts.capture_stderr = true;
    opts.line_separators = "\n\r\b";
    opts.inactivity_timeout = TOOL_STALL_TIMEOUT;
    opts.cancel_flag = cancel;
    try {
        run.res = run_process(std::move(opts));
        if (!run.res.started) run.error = run.res.start_error;
    } catch (const std::exception& e) {
        run.error = e.what();
    }
    return run;
}

}  // namespace

ExtractOutcome extract_archives(const std::optional<fs::path>& seven_zip, SevenZipMutex* mutex,
                                const std::vector<fs::path>& files_in, const fs::path& out,
                                const std::optional<std::string>& password, const DownloadLog& log,
                                const std::atomic<bool>* cancel) {
    ExtractOutcome outcome;
    outcome.files = files_in;
    if (!seven_zip || seven_zip->empty()) {
        // Without 7-Zip only a download that holds archives has failed to extract;
        // plain files are the content as they are.
        const bool any_archive = std::any_of(files_in.begin(), files_in.end(), [](const fs::path& p) {
            return is_archive_volume_name(p.filename().string());
        });
        if (!any_archive) {
            log("🔍 Prüfe " + std::to_string(files_in.size()) + " Dateien auf Archive...");
            log("ℹ Keine Archive zum Entpacken gefunden.");
            return outcome;
        }
        log("⚠ 7zz nicht verfügbar.");
        outcome.ok = false;
        return outcome;
    }
    std::optional<SevenZipLock> lock;
    if (mutex) {
        lock.emplace(*mutex, "download-extract", 5.0, std::stop_token{},
                     [cancel] { return cancel && cancel->load(); });
        if (!lock->owns_lock()) log("ℹ 7zip wird gerade vom Upload verwendet — Entpacken läuft parallel.");
    }

    std::vector<fs::path> files = fix_split_names(files_in, log);
    outcome.files = files;
    log("🔍 Prüfe " + std::to_string(files.size()) + " Dateien auf Archive...");

    static const std::regex later_rar(R"(\.part\d+\.rar$)");
    static const std::regex first_rar(R"(\.part0*1\.rar$)");
    std::vector<fs::path> arcs;
    std::set<std::string> seen;
    for (const auto& p : files) {
        const std::string name = p.filename().string();
        const auto [stem, suffix] = split_suffix(name);
        const std::string e = lower(suffix);
        if (e == ".001" && lower(stem).size() >= 3 && lower(stem).ends_with(".7z")) {
            if (seen.insert(stem).second) arcs.push_back(p);
        } else if (e == ".7z" || e == ".rar" || e == ".zip") {
            const std::string n = lower(name);
            if (std::regex_search(n, later_rar) && !std::regex_search(n, first_rar)) continue;
            arcs.push_back(p);
        }
    }
    if (arcs.empty()) {
        log("ℹ Keine Archive zum Entpacken gefunden.");
        return outcome;
    }
    log("📦 " + std::to_string(arcs.size()) + " Archive gefunden.");

    std::vector<fs::path> extracted;  // staging folders of archives that succeeded
    std::vector<fs::path> staging_all;
    auto remove_staging = [&] {
        for (const auto& s : staging_all) cleanup_temp_dir(s);
    };
    for (const auto& a : arcs) {
        const std::string name = a.filename().string();
        log("📦 Entpacke: " + name);

        auto report_failure = [&](const ToolRun& run) {
            outcome.ok = false;
            if (!run.error.empty()) {
                log("❌ Entpack-Fehler: " + run.error);
                log_channel()->error("Extract exception: {}", run.error);
                return;
            }
            if (run.res.stalled) {
                log("⚠ Timeout beim Entpacken von " + name);
                return;
            }
            std::string err = !run.res.stderr_text.empty()   ? run.res.stderr_text
                              : !run.res.stdout_text.empty() ? run.res.stdout_text
                                                             : std::string("Unbekannter Fehler");
            err = trim(err);
            const std::string combined = run.res.stdout_text + run.res.stderr_text;
            const int code = run.res.term_signal ? -run.res.term_signal : run.res.exit_code;
            if (has_password_marker(combined)) {
                log("🔒 Passwort falsch oder fehlt: " + name);
                log_channel()->error("7zz password error (code {}): {}", code, first_chars(err, 200));
            } else {
                log("⚠ Entpacken fehlgeschlagen (code " + std::to_string(code) + "): " + first_chars(err, 300));
                log_channel()->error("7zz failed ({}): {}", code, err);
            }
        };

        // 1. List the archive and refuse entries that would leave the folder.
        std::vector<std::string> list_argv = {seven_zip->string(), "l", "-slt", a.string()};
        ToolRun listing = run_7z(list_argv, password, cancel);
        if (listing.res.cancelled) {
            outcome.cancelled = true;
            break;
        }
        if (!listing.error.empty() || !listing.res.ok()) {
            report_failure(listing);
            continue;
        }
        // A listing cut short by the capture limit cannot vouch for the entries it
        // lost; such an archive is refused like one with an unsafe entry.
        std::optional<std::string> why;
        if (listing.res.output_truncated) {
            why = "listing too long to check every entry";
        } else {
            why = unsafe_entry(listing.res.stdout_text);
        }
        if (why) {
            outcome.ok = false;
            log("⚠ Entpacken verweigert (unsicherer Pfad im Archiv): " + name);
            log_channel()->error("Archive refused: {}: {}", name, *why);
            continue;
        }

        // 2. Extract into a fresh folder of its own.
        std::string tmpl = (out / ".corvan-extract-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            throw fs::filesystem_error("cannot create extraction folder", out,
                                       std::error_code(errno, std::generic_category()));
        }
        const fs::path staging = tmpl;
        staging_all.push_back(staging);
        std::vector<std::string> argv = {seven_zip->string(), "x", "-y", "-bsp1", "-o" + staging.string(),
                                         a.string()};
        log_channel()->info("7zz cmd: {}", masked_cmd(argv));
        ToolRun run = run_7z(argv, password, cancel);
        if (!run.res.stdout_text.empty()) log_channel()->info("7zz stdout: {}", first_chars(run.res.stdout_text, 500));
        if (!run.res.stderr_text.empty()) log_channel()->info("7zz stderr: {}", first_chars(run.res.stderr_text, 500));
        if (run.res.cancelled) {
            outcome.cancelled = true;
            break;
        }
        if (run.error.empty() && run.res.ok()) {
            drop_escaping_links(staging);
            extracted.push_back(staging);
            log("✅ Entpackt: " + name);
        } else {
            report_failure(run);
            cleanup_temp_dir(staging);
        }
    }
    if (outcome.cancelled) {
        outcome.ok = false;
        remove_staging();
        return outcome;
    }

    // 3. The content of every extracted archive joins the download folder.
    for (const auto& s : extracted) merge_into(s, out);
    remove_staging();

    if (outcome.ok) {
        int n_arc = 0;
        int n_par = 0;
        for (const auto& p : files) {
            std::error_code ec;
            if (!exists_nofollow(p)) continue;
            const std::string name = p.filename().string();
            const bool arc = is_archive_volume_name(name);
            const bool par = !arc && is_par2_name(name);
            if (!arc && !par) continue;
            if (fs::remove(p, ec) && !ec) {
                (arc ? n_arc : n_par) += 1;
            } else {
                log_channel()->warn("Cleanup {}: {}", name, ec.message());
            }
        }
        if (n_arc > 0) log("🗑 " + std::to_string(n_arc) + " Archiv-Dateien gelöscht.");
        if (n_par > 0) log("🗑 " + std::to_string(n_par) + " PAR2-Dateien gelöscht.");
    }
    return outcome;
}

// ------------------------------------------------------------------ result move

std::vector<std::string> move_results(const fs::path& temp_dir, const fs::path& output_dir, const DownloadLog& log,
                                      bool keep_archives, const std::set<std::string>& run_files) {
    std::vector<std::string> moved;
    int skipped = 0;
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(temp_dir)) entries.push_back(e.path());
    std::sort(entries.begin(), entries.end());
    for (const auto& src : entries) {
        const std::string name = src.filename().string();
        std::error_code ec;
        if (!keep_archives && run_files.count(name) && fs::is_regular_file(fs::symlink_status(src, ec)) &&
            (is_archive_volume_name(name) || is_par2_name(name))) {
            if (fs::remove(src, ec) && !ec) ++skipped;
            continue;
        }
        fs::path dest = safe_dest(output_dir, name);
        if (dest.filename().string() != name) log("⚠ Duplikat: " + name + " → " + dest.filename().string());
        while (const int err = rename_noreplace(src, dest)) {
            if (err == EXDEV) {
                // Another volume: copy, then remove the source.
                fs::copy(src, dest, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
                fs::remove_all(src);
                break;
            }
            if (err != EEXIST && err != ENOTEMPTY) {
                throw fs::filesystem_error("cannot move result", src, dest,
                                           std::error_code(err, std::generic_category()));
            }
            // Someone took the name in the meantime: the next free one.
            dest = safe_dest(output_dir, name);
        }
        moved.push_back(dest.filename().string());
    }
    if (skipped > 0) log("🗑 " + std::to_string(skipped) + " Zwischendatei(en) bereinigt.");
    std::error_code ec;
    if (!fs::remove(temp_dir, ec) || ec) cleanup_temp_dir(temp_dir);
    return moved;
}

}  // namespace corvan
