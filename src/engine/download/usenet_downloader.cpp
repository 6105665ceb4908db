#include "engine/download/usenet_downloader.h"

#include <algorithm>
#include <random>
#include <regex>
#include <stdexcept>

#include <sys/statvfs.h>

#include <fmt/format.h>

#include "core/system/app_paths.h"
#include "core/system/logging.h"
#include "engine/safeguards/connection_budget.h"
#include "engine/download/segment_fetcher.h"
#include "engine/download/segment_writer.h"
#include "engine/safeguards/sevenzip_mutex.h"
#include "engine/codec/yenc.h"

namespace corvan {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log_channel() {
    static auto logger = [] {
        auto l = logging::get("src.engine.usenet_downloader");
        l->info("yEnc decoder: built-in ({} kernels)", yenc_kernel_name());
        return l;
    }();
    return logger;
}

std::string random_hex8() {
    std::random_device rd;
    std::uniform_int_distribution<std::uint32_t> dist;
    return fmt::format("{:08x}", dist(rd));
}

std::string json_text(const Json& v, const std::string& def) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return def;
    return v.dump();
}

std::string provider_string(const Json& p, const char* key, const std::string& def) {
    if (!p.is_object() || !p.contains(key)) return def;
    return json_text(p.at(key), def);
}

long long provider_int(const Json& p, const char* key, long long def) {
    if (!p.is_object() || !p.contains(key)) return def;
    const Json& v = p.at(key);
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number()) return static_cast<long long>(v.get<double>());
    if (v.is_string()) {
        try {
            return std::stoll(v.get<std::string>());
        } catch (...) {
            return def;
        }
    }
    return def;
}

bool provider_bool(const Json& p, const char* key, bool def) {
    if (!p.is_object() || !p.contains(key)) return def;
    const Json& v = p.at(key);
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) {
        const auto s = v.get<std::string>();
        return !(s.empty() || s == "0" || s == "false" || s == "False");
    }
    return def;
}

// Gives the connection budget's grant back on every way out of the run.
class BudgetHold {
public:
    BudgetHold(ConnectionBudget* budget, std::string host) : _budget(budget), _host(std::move(host)) {}
    ~BudgetHold() { release(); }
    BudgetHold(const BudgetHold&) = delete;
    BudgetHold& operator=(const BudgetHold&) = delete;
    void release() noexcept {
        if (_budget) {
            try {
                _budget->release_budget(_host, "download");
            } catch (...) {
            }
            _budget = nullptr;
        }
    }

private:
    ConnectionBudget* _budget;
    std::string _host;
};

bool is_par2_entry(const std::string& name) {
    static const std::regex re(R"(\.par2$|\.vol\d+.*\.par2$)", std::regex::icase);
    return std::regex_search(name, re);
}

double mib(double bytes) { return bytes / 1048576.0; }

}  // namespace

UsenetDownloader::UsenetDownloader(std::optional<fs::path> binary_7z, ConnectionBudget* budget,
                                   SevenZipMutex* sevenz_mutex, std::optional<Json> disk_guard_config)
    : _budget(budget), _sevenz_mutex(sevenz_mutex), _disk_guard(std::move(disk_guard_config)) {
    if (binary_7z && !binary_7z->empty()) {
        std::error_code ec;
        if (fs::is_regular_file(*binary_7z, ec)) _7z = *binary_7z;
    }
    _paused.store(true);
    _cancelled.store(false);
    log_channel();
}

std::string UsenetDownloader::decoder_name() { return std::string("corvan-yenc/") + yenc_kernel_name(); }

std::optional<std::string> UsenetDownloader::_check_disk_space(const fs::path& path) const {
    if (!_disk_guard || !_disk_guard->is_object() || _disk_guard->empty()) return std::nullopt;
    try {
        const Json& g = *_disk_guard;
        if (g.contains("enabled") && g.at("enabled").is_boolean() && !g.at("enabled").get<bool>()) return std::nullopt;
        struct statvfs st {};
        if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
        const double frsize = static_cast<double>(st.f_frsize);
        const double used = static_cast<double>(st.f_blocks - st.f_bfree) * frsize;
        const double free = static_cast<double>(st.f_bavail) * frsize;
        const double total = used + free;
        const double pct_used = total > 0 ? used / total * 100.0 : 0.0;
        const double free_gb = free / 1073741824.0;
        const Json max_pct = g.contains("max_percent") && g.at("max_percent").is_number() ? g.at("max_percent") : Json(80);
        const Json min_free = g.contains("min_free_gb") && g.at("min_free_gb").is_number() ? g.at("min_free_gb") : Json(10);
        if (pct_used >= max_pct.get<double>()) {
            return fmt::format("Disk {:.1f}% belegt (Limit: {}%) — {:.1f} GB frei", pct_used, max_pct.dump(), free_gb);
        }
        if (free_gb < min_free.get<double>()) {
            return fmt::format("Nur {:.1f} GB frei (Minimum: {} GB) — Disk {:.1f}% belegt", free_gb, min_free.dump(),
                               pct_used);
        }
    } catch (...) {
        return std::nullopt;
    }
    return std::nullopt;
}

fs::path UsenetDownloader::_safe_dest(const fs::path& output_dir, const std::string& name) {
    return safe_dest(output_dir, name);
}

std::vector<std::string> UsenetDownloader::_move_results(const fs::path& temp_dir, const fs::path& output_dir,
                                                         const LogCallback& log, bool keep_archives,
                                                         const std::set<std::string>& run_files) {
    return move_results(temp_dir, output_dir, log, keep_archives, run_files);
}

void UsenetDownloader::_cleanup_temp_dir(const fs::path& temp_dir) noexcept { cleanup_temp_dir(temp_dir); }

void UsenetDownloader::pause() {
    // Cancel wins: once cancelled, a pause cannot hold the run back.
    if (_cancelled.load()) return;
    _paused.store(false);
    if (_cancelled.load()) _paused.store(true);
}

void UsenetDownloader::resume() { _paused.store(true); }

bool UsenetDownloader::is_paused() const { return !_paused.load(); }

void UsenetDownloader::cancel() {
    _cancelled.store(true);
    _paused.store(true);
}

Par2Outcome UsenetDownloader::_par2_repair(const fs::path& output_dir, const std::vector<fs::path>& par_paths,
                                           const LogCallback& log) {
    return par2_repair(output_dir, par_paths, log, nullptr);
}

bool UsenetDownloader::_extract(const std::vector<fs::path>& files, const fs::path& out,
                                const std::optional<std::string>& pw, const LogCallback& log) {
    return extract_archives(_7z, _sevenz_mutex, files, out, pw, log, &_cancelled).ok;
}

std::vector<fs::path> UsenetDownloader::_fix_split_names(const std::vector<fs::path>& files, const LogCallback& log) {
    return fix_split_names(files, log);
}

DownloadResult UsenetDownloader::download(const fs::path& nzb_path, const fs::path& output_dir, const Json& provider,
                                          std::optional<std::string> password, bool auto_extract, bool par_repair,
                                          std::optional<fs::path> temp_base_dir, bool crc_check,
                                          ProgressCallback progress_cb, LogCallback log_cb, bool mirror_mode) {
    // ---------------------------------------------------------------- preparation
    _cancelled.store(false);
    _paused.store(true);
    const LogCallback log = log_cb ? log_cb : LogCallback([](const std::string&) {});
    auto logger = log_channel();

    fs::create_directories(output_dir);
    const fs::path temp_base = (temp_base_dir && !temp_base_dir->empty())
                                   ? *temp_base_dir
                                   : home_dir() / DATA_DIR_NAME / "dl_temp";
    fs::create_directories(temp_base);
    const fs::path temp_dir = temp_base / ("corvan_dl_" + random_hex8());
    fs::create_directories(temp_dir);
    log("📁 Temp: " + temp_dir.string());

    if (!password) {
        password = detect_password(nzb_path);
        if (password && !password->empty()) {
            log("🔑 Passwort erkannt: " + _mask_pw(password));
        } else {
            password = detect_password_from_nzb(nzb_path);
            if (password && !password->empty()) log("🔑 Passwort aus NZB-Meta: " + _mask_pw(password));
        }
    }

    std::vector<NZBFile> nzb_files;
    try {
        nzb_files = parse_nzb(nzb_path);
    } catch (const std::exception& e) {
        log(std::string("❌ NZB-Fehler: ") + e.what());
        _cleanup_temp_dir(temp_dir);  // nothing was written into it; leave no empty folder behind
        return {false, "", 0.0, 0};
    }
    if (nzb_files.empty()) {
        log("❌ Keine Dateien.");
        _cleanup_temp_dir(temp_dir);
        return {false, "", 0.0, 0};
    }

    // Every file is known by its place in the NZB; names taken from subjects are
    // reduced to one safe component, and two entries never share a name.
    std::vector<std::string> names(nzb_files.size());
    {
        std::set<std::string> used;
        for (std::size_t i = 0; i < nzb_files.size(); ++i) {
            std::string base = safe_path_component(nzb_files[i].filename, "file_" + std::to_string(i + 1));
            if (base.rfind(".corvan-extract-", 0) == 0) base.insert(0, "_");
            std::string name = base;
            for (int k = 1; used.count(name); ++k) {
                const auto dot = base.rfind('.');
                name = (dot != std::string::npos && dot > 0 && dot + 1 < base.size())
                           ? base.substr(0, dot) + " (" + std::to_string(k) + ")" + base.substr(dot)
                           : base + " (" + std::to_string(k) + ")";
            }
            used.insert(name);
            names[i] = name;
        }
    }
    std::vector<std::size_t> data_idx;
    std::vector<std::size_t> par_idx;
    for (std::size_t i = 0; i < nzb_files.size(); ++i) (is_par2_entry(names[i]) ? par_idx : data_idx).push_back(i);

    std::vector<std::size_t> dl_idx;
    if (par_repair && !par_idx.empty() && !data_idx.empty()) {
        dl_idx = data_idx;
        log("📄 " + std::to_string(data_idx.size()) + " Datei(en) + " + std::to_string(par_idx.size()) +
            " PAR2 (bei Bedarf)");
    } else {
        // Without data files the PAR2 files are the content; fetch everything.
        for (std::size_t i = 0; i < nzb_files.size(); ++i) dl_idx.push_back(i);
        log("📄 " + std::to_string(nzb_files.size()) + " Datei(en)");
    }
    std::int64_t total_seg = 0;
    std::int64_t declared = 0;
    for (auto i : dl_idx) {
        total_seg += static_cast<std::int64_t>(nzb_files[i].segments.size());
        declared += nzb_files[i].total_bytes;
    }
    log(fmt::format("⚡ {} Segmente, {:.1f} MB | Decoder: {}", total_seg, mib(static_cast<double>(declared)),
                    decoder_name()));

    FetchSettings fs_settings;
    fs_settings.host = provider_string(provider, "host", "");
    fs_settings.port = static_cast<int>(provider_int(provider, "port", 563));
    fs_settings.use_ssl = provider_bool(provider, "ssl", true);
    fs_settings.username = provider_string(provider, "username", "");
    fs_settings.password = provider_string(provider, "password", "");
    fs_settings.connections = static_cast<int>(provider_int(provider, "connections", 8));
    fs_settings.crc_check = crc_check;
    fs_settings.extra_ca_file = _extra_ca;
    const std::string usage = provider_string(provider, "usage", "both");
    const std::string& host = fs_settings.host;
    const int port = fs_settings.port;

    std::optional<BudgetHold> budget_hold;
    if (_budget) {
        fs_settings.connections = _budget->request_budget(host, fs_settings.connections, "download", usage,
                                                          _budget_wait);
        budget_hold.emplace(_budget, host);
        if (fs_settings.connections <= 0) {
            // Every connection of the provider is taken by uploads and none was given back in
            // time: fail clearly instead of starting a fetch pass without connections.
            log("❌ Keine freie Verbindung zu " + host + " — alle Verbindungen sind belegt.");
            logger->warn("No connection budget left for {} (all connections in use).", host);
            budget_hold.reset();
            _cleanup_temp_dir(temp_dir);
            return {false, "", 0.0, 0};
        }
        log("🔗 " + host + ":" + std::to_string(port) + " (" + std::to_string(fs_settings.connections) +
            " conn, budget-managed)...");
    } else {
        log("🔗 " + host + ":" + std::to_string(port) + " (" + std::to_string(fs_settings.connections) + " conn)...");
    }

    const bool guard_on = _disk_guard && _disk_guard->is_object() && !_disk_guard->empty() &&
                          !(_disk_guard->contains("enabled") && _disk_guard->at("enabled").is_boolean() &&
                            !_disk_guard->at("enabled").get<bool>());
    if (guard_on) {
        if (auto dg_fail = _check_disk_space(output_dir)) {
            log("🛑 Disk Guard: " + *dg_fail);
            logger->critical("Disk Guard pre-check abort: {}", *dg_fail);
            budget_hold.reset();
            _cleanup_temp_dir(temp_dir);
            return {false, DISK_GUARD_MARKER, 0.0, 0};
        }
    }

    // ------------------------------------------------------------- data fetch
    SegmentWriter writer(temp_dir);
    for (std::size_t i = 0; i < nzb_files.size(); ++i) writer.add_file(names[i], nzb_files[i].segments.size());
    auto items_for = [&](const std::vector<std::size_t>& idx) {
        std::vector<FetchItem> items;
        for (auto i : idx) {
            const auto& segs = nzb_files[i].segments;
            for (std::size_t j = 0; j < segs.size(); ++j) {
                FetchItem it;
                it.file = static_cast<std::uint32_t>(i);
                it.seg = static_cast<std::uint32_t>(j);
                it.number = segs[j].number;
                it.message_id = segs[j].message_id;
                items.push_back(std::move(it));
            }
        }
        return items;
    };
    FetchControl control;
    control.cancelled = &_cancelled;
    control.run_permission = &_paused;
    if (guard_on) control.disk_check = [this, &temp_dir] { return _check_disk_space(temp_dir); };
    const FetchProgress progress = progress_cb ? FetchProgress(progress_cb) : FetchProgress();

    auto end_cancelled = [&]() -> DownloadResult {
        budget_hold.reset();
        writer.close_all();
        _cleanup_temp_dir(temp_dir);
        return {false, "", 0.0, 0};
    };
    auto end_disk_guard = [&](const std::string& msg, double secs, std::int64_t bytes) -> DownloadResult {
        log("🛑 Disk Guard: " + msg);
        logger->critical("Disk Guard abort: {}", msg);
        budget_hold.reset();
        writer.close_all();
        _cleanup_temp_dir(temp_dir);
        return {false, DISK_GUARD_MARKER, secs, bytes};
    };
    auto fail_write = [&](const std::string& why) {
        log("❌ Schreibfehler: " + why);
        logger->error("Download write failed: {}", why);
        budget_hold.reset();
        writer.close_all();
        _cleanup_temp_dir(temp_dir);
        throw std::runtime_error("download write failed: " + why);
    };

    FetchState state;
    state.t0 = monotonic_seconds();
    FetchOutcome main = fetch_segments(items_for(dl_idx), writer, fs_settings, total_seg, state, control, progress, log);
    const double dl_elapsed = monotonic_seconds() - state.t0;
    const std::int64_t dl_net_bytes = state.bytes;
    const std::int64_t crc_fails = state.crc_fail.value_or(0);
    writer.close_all();

    if (crc_check) {
        if (crc_fails > 0) {
            log("⚠ CRC32-Prüfung: " + std::to_string(crc_fails) + " Segment(e) fehlgeschlagen");
            logger->warn("CRC32 check: {} segment(s) failed", crc_fails);
        } else {
            log("✓ CRC32-Prüfung: Alle Segmente OK");
            logger->info("CRC32 check: all segments passed");
        }
    }
    if (main.cancelled || _cancelled.load()) return end_cancelled();
    if (main.write_error) fail_write(*main.write_error);
    if (main.disk_guard) return end_disk_guard(*main.disk_guard, dl_elapsed, dl_net_bytes);

    writer.finish();
    // A file is whole when every segment the NZB lists for it was stored and the
    // stored parts cover the size they announce. Both are needed: a first part
    // announcing a wrong size would otherwise make a fragment look complete.
    auto file_whole = [&](std::size_t i) {
        return writer.complete(i) && writer.stored_segments(i) == writer.listed_segments(i);
    };
    std::vector<std::size_t> incomplete;
    for (auto i : dl_idx) {
        if (file_whole(i)) {
            std::error_code ec;
            const auto size = fs::file_size(writer.path(i), ec);
            log(fmt::format("✅ {} ({:.1f} MB)", names[i], mib(ec ? 0.0 : static_cast<double>(size))));
        } else {
            incomplete.push_back(i);
            log("⚠ " + names[i] + ": " + std::to_string(writer.stored_segments(i)) + "/" +
                std::to_string(writer.listed_segments(i)) + " unvollständig");
        }
    }

    // ------------------------------------------------------------ PAR2 repair
    std::vector<fs::path> par_paths;
    std::set<std::string> repaired;
    std::set<std::string> par2_backups;
    const bool par_fetched_as_data = dl_idx.size() == nzb_files.size();
    if (!incomplete.empty() && par_repair && !par_idx.empty() && !par_fetched_as_data && !_cancelled.load()) {
        log("🔧 " + std::to_string(incomplete.size()) + " Datei(en) unvollständig — lade PAR2 herunter...");
        std::int64_t par_total = 0;
        for (auto i : par_idx) par_total += static_cast<std::int64_t>(nzb_files[i].segments.size());
        state.errors = 0;
        state.last_cb = 0.0;
        FetchOutcome par = fetch_segments(items_for(par_idx), writer, fs_settings, total_seg + par_total, state,
                                          control, progress, log);
        writer.close_all();
        if (par.cancelled || _cancelled.load()) return end_cancelled();
        if (par.write_error) fail_write(*par.write_error);
        if (par.disk_guard) return end_disk_guard(*par.disk_guard, dl_elapsed, dl_net_bytes);
        // A PAR2 file with holes still carries its intact packets; par2 uses them.
        for (auto i : par_idx) {
            if (writer.written(i)) par_paths.push_back(writer.path(i));
        }
        if (!par_paths.empty()) {
            std::set<std::string> before;
            for (const auto& e : fs::directory_iterator(temp_dir)) before.insert(e.path().filename().string());
            Par2Outcome p2 = par2_repair(temp_dir, par_paths, log, &_cancelled);
            if (p2.cancelled || _cancelled.load()) return end_cancelled();
            if (p2.succeeded) {
                for (auto i : incomplete) {
                    std::error_code ec;
                    if (p2.targets.count(names[i]) && fs::is_regular_file(writer.path(i), ec)) repaired.insert(names[i]);
                }
                // par2 keeps the damaged originals as "<name>.<n>"; they are of no use now.
                static const std::regex backup_re(R"(^(.*)\.\d+$)");
                for (const auto& e : fs::directory_iterator(temp_dir)) {
                    const std::string n = e.path().filename().string();
                    std::smatch m;
                    if (!before.count(n) && std::regex_match(n, m, backup_re) && p2.targets.count(m[1].str())) {
                        par2_backups.insert(n);
                    }
                }
                for (const auto& n : par2_backups) {
                    std::error_code ec;
                    fs::remove(temp_dir / n, ec);
                }
            }
        }
    }

    std::vector<fs::path> downloaded;
    std::set<std::string> run_files;
    for (auto i : dl_idx) {
        std::error_code ec;
        if (fs::exists(writer.path(i), ec)) {
            downloaded.push_back(writer.path(i));
            run_files.insert(names[i]);
        }
    }
    for (const auto& p : par_paths) {
        downloaded.push_back(p);
        run_files.insert(p.filename().string());
    }
    // Only data files decide the outcome; a damaged recovery volume fetched
    // alongside them (repair switched off) takes nothing from the content.
    std::vector<std::size_t> still_incomplete;
    for (auto i : incomplete) {
        if (!data_idx.empty() && is_par2_entry(names[i])) continue;
        if (!repaired.count(names[i])) still_incomplete.push_back(i);
    }

    const double avg = static_cast<double>(dl_net_bytes) / std::max(dl_elapsed, 0.1);
    log(fmt::format("📊 {}/{} Dateien, {:.1f} MB in {:.0f}s ({:.1f} MB/s)", downloaded.size(), nzb_files.size(),
                    mib(static_cast<double>(dl_net_bytes)), dl_elapsed, mib(avg)));

    // The NZB's name without its last extension, kept to one harmless folder name
    // (an NZB called "...nzb" must not send the results above the output folder).
    const std::string nzb_name = [&] {
        const std::string file = nzb_path.filename().string();
        const auto dot = file.rfind('.');
        const std::string stem =
            (dot != std::string::npos && dot > 0 && dot + 1 < file.size()) ? file.substr(0, dot) : file;
        return safe_path_component(stem, "download");
    }();

    // ------------------------------------------------------- incomplete result
    if (!still_incomplete.empty()) {
        if (state.done == 0) {
            log("❌ Keine Daten empfangen — Download fehlgeschlagen.");
            logger->warn("Download failed: nothing arrived");
            budget_hold.reset();
            _cleanup_temp_dir(temp_dir);
            return {false, "", dl_elapsed, dl_net_bytes};
        }
        log("❌ " + std::to_string(still_incomplete.size()) + " Datei(en) unvollständig — Download fehlgeschlagen.");
        logger->warn("Download failed: {} file(s) incomplete after repair", still_incomplete.size());
        if (mirror_mode) {
            log("🗑 Mirror Mode: Download unvollständig — Dateien gelöscht.");
            budget_hold.reset();
            _cleanup_temp_dir(temp_dir);
            return {false, "", dl_elapsed, dl_net_bytes};
        }
        // Keep what arrived, for a later repair by hand.
        const fs::path final_dir = output_dir / nzb_name;
        fs::create_directories(final_dir);
        const auto moved = move_results(temp_dir, final_dir, log, true, run_files);
        if (!moved.empty()) log("📂 " + std::to_string(moved.size()) + " Datei(en) → " + final_dir.string());
        budget_hold.reset();
        return {false, "", dl_elapsed, dl_net_bytes};
    }

    // ------------------------------------------------------------- extraction
    bool extract_ran = false;
    bool extract_ok = true;
    if (auto_extract && !downloaded.empty()) {
        ExtractOutcome ex = extract_archives(_7z, _sevenz_mutex, downloaded, temp_dir, password, log, &_cancelled);
        if (ex.cancelled || _cancelled.load()) return end_cancelled();
        extract_ran = true;
        extract_ok = ex.ok;
        for (const auto& p : ex.files) run_files.insert(p.filename().string());
    }
    if (extract_ran && !extract_ok) {
        if (mirror_mode) {
            log("🗑 Mirror Mode: Extraction fehlgeschlagen — Archive gelöscht.");
            logger->warn("Mirror mode: extraction failed, cleaning up temp dir.");
            budget_hold.reset();
            _cleanup_temp_dir(temp_dir);
            return {false, EXTRACT_FAILED_MARKER, dl_elapsed, dl_net_bytes};
        }
        log("⚠ Extraction fehlgeschlagen — Archive werden behalten.");
        log("ℹ Dateien können manuell mit dem richtigen Passwort entpackt werden.");
    }

    // ------------------------------------------------------- content and move
    std::vector<fs::path> remaining;
    for (const auto& e : fs::directory_iterator(temp_dir)) {
        if (e.path().filename().string().rfind('.', 0) != 0) remaining.push_back(e.path());
    }
    fs::path final_dir;
    std::string content_name;
    if (remaining.size() == 1 && fs::is_directory(fs::symlink_status(remaining.front()))) {
        final_dir = output_dir;
        content_name = remaining.front().filename().string();
    } else {
        final_dir = output_dir / nzb_name;
        fs::create_directories(final_dir);
        content_name = nzb_name;
    }
    const bool keep_archives = !(extract_ran && extract_ok);
    const auto moved = move_results(temp_dir, final_dir, log, keep_archives, run_files);
    if (!moved.empty()) log("📂 " + std::to_string(moved.size()) + " Datei(en) → " + final_dir.string());
    if (progress_cb) progress_cb(100.0, 0.0, "Fertig");
    budget_hold.reset();
    if (extract_ok) return {true, content_name, dl_elapsed, dl_net_bytes};
    return {true, EXTRACT_WARN_PREFIX + content_name, dl_elapsed, dl_net_bytes};
}

}  // namespace corvan
