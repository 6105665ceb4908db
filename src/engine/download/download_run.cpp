#include "core/system/logging.h"
#include "engine/download/download_run.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>
#include <mutex>
#include <regex>
#include <stdexcept>

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/settings/provider.h"
#include "core/system/app_paths.h"
#include "core/system/file_safety.h"
#include "core/system/owned_folder.h"
#include "engine/safeguards/connection_budget.h"
#include "i18n/translator.h"
#include "utils/nzb_handler.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.engine.usenet_downloader")
namespace fs = std::filesystem;

// ------------------------------------------------------------------ budget lease

struct BudgetLease::Share {
    std::mutex mu;
    bool active = true;  // cleared before the grant is given back
    ConnectionBudget* budget = nullptr;
    std::string host;
    std::string usage;
    std::string user;
    int wanted = 0;
    std::atomic<int> limit{0};

    // An upload waits for room on the host: give back down to the fair share.
    static void on_change(const std::weak_ptr<Share>& weak) {
        auto share = weak.lock();
        if (!share) return;
        std::lock_guard lk(share->mu);
        if (!share->active) return;
        const int fair = share->budget->get_current_budget(share->host, share->wanted, share->user, share->usage);
        if (fair >= share->limit.load()) return;  // gives back, never takes more
        share->budget->shrink_budget(share->host, share->user, fair);
        share->limit.store(std::max(1, share->budget->granted(share->host, share->user)));
        log()->info("Download budget: giving connections back on {}, now {}/{}", share->host, share->limit.load(),
                    share->wanted);
    }
};

BudgetLease::BudgetLease(ConnectionBudget& budget, std::string host, int wanted, std::string usage,
                         std::string user)
    : _share(std::make_shared<Share>()) {
    _share->budget = &budget;
    _share->host = std::move(host);
    _share->usage = std::move(usage);
    _share->user = std::move(user);
    _share->wanted = wanted;
    _granted = budget.request_budget(_share->host, wanted, _share->user, _share->usage);
    _share->limit.store(_granted);
    if (_granted > 0) {
        budget.register_callback(_share->host, _share->user,
                                 [weak = std::weak_ptr<Share>(_share)] { Share::on_change(weak); });
    }
}

BudgetLease::~BudgetLease() {
    {
        std::lock_guard lk(_share->mu);
        _share->active = false;
    }
    if (_granted > 0) {
        try {
            _share->budget->release_budget(_share->host, _share->user);
        } catch (...) {
            log()->warn("Download budget: release failed for {}", _share->host);
        }
    }
}

const std::atomic<int>* BudgetLease::limit() const { return &_share->limit; }

// ------------------------------------------------------------------ run record

DownloadRun::DownloadRun(fs::path nzb, fs::path out, Json prov, DownloadOptions opts)
    : nzb_path(std::move(nzb)), output_dir(std::move(out)), provider(std::move(prov)), options(std::move(opts)) {
    log = options.log_cb ? options.log_cb : DownloadLogCallback([](const std::string&) {});
}

DownloadRun::~DownloadRun() = default;

namespace {

bool is_par2_entry(const std::string& name) {
    static const std::regex re(R"(\.par2$|\.vol\d+.*\.par2$)", std::regex::icase);
    return std::regex_search(name, re);
}

double mib(double bytes) { return bytes / 1048576.0; }

// Every file is known by its place in the NZB; names taken from subjects are
// reduced to one safe component, and two entries never share a name.
std::vector<std::string> unique_names(const std::vector<NZBFile>& files) {
    std::vector<std::string> names(files.size());
    std::set<std::string> used;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string base = safe_path_component(files[i].filename, "file_" + std::to_string(i + 1));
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
    return names;
}

std::vector<FetchItem> items_for(const DownloadRun& run, const std::vector<std::size_t>& idx) {
    std::vector<FetchItem> items;
    for (auto i : idx) {
        const auto& segs = run.nzb_files[i].segments;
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
}

// ------------------------------------------------------------- ends of a run

DownloadResult end_cancelled(DownloadRun& run) {
    run.budget.reset();
    if (run.writer) run.writer->close_all();
    cleanup_temp_dir(run.temp_dir);
    return {false, CANCELLED_MARKER, 0.0, 0};
}

DownloadResult end_disk_guard(DownloadRun& run, const std::string& msg, double secs, std::int64_t bytes,
                              const char* logger_text) {
    run.log(tr_message("dl.run_disk_guard", {tr_nested("reason", msg)}));
    log()->critical("{}: {}", logger_text, log_text(msg));
    run.budget.reset();
    if (run.writer) run.writer->close_all();
    cleanup_temp_dir(run.temp_dir);
    return {false, DISK_GUARD_MARKER, secs, bytes};
}

DownloadResult end_failed(DownloadRun& run) {
    run.budget.reset();
    cleanup_temp_dir(run.temp_dir);
    return {false, "", run.dl_elapsed, run.dl_net_bytes};
}

[[noreturn]] void fail_write(DownloadRun& run, const std::string& why) {
    run.log(tr_message("dl.run_write_error", {{"err", why}}));
    log()->error("Download write failed: {}", why);
    run.budget.reset();
    if (run.writer) run.writer->close_all();
    cleanup_temp_dir(run.temp_dir);
    throw std::runtime_error("download write failed: " + why);
}

// The NZB's name without its last extension and without the archive password's
// "{{...}}" tag (the folder is seen by everyone who sees the disk, and its name travels
// into the page log, the history and the events), kept to one harmless folder name (an
// NZB called "...nzb" must not send the results above the output folder).
std::string nzb_folder_name(const DownloadRun& run) {
    const std::string file = run.nzb_path.filename().string();
    const auto dot = file.rfind('.');
    const std::string stem =
        (dot != std::string::npos && dot > 0 && dot + 1 < file.size()) ? file.substr(0, dot) : file;
    return safe_path_component(NZBHandler::without_password(stem), "download");
}

// The page-log line of a move: the folder masked with the run's password as well as by
// its tag pattern, whatever shape of name the folder was made from.
std::string moved_line(const DownloadRun& run, std::size_t count, const fs::path& final_dir) {
    return tr_message("dl.run_moved", {{"count", count},
                                       {"path", NZBHandler::hide_password(final_dir.string(),
                                                                          run.options.password.value_or(std::string()))}});
}

// How many files a move delivered into `dir`: a moved folder counts the files below it (a
// release of five files in one folder is five files, not one); links are not followed.
std::size_t delivered_file_count(const fs::path& dir, const std::vector<std::string>& moved) {
    std::size_t count = 0;
    for (const auto& name : moved) {
        std::error_code ec;
        const fs::path entry = dir / name;
        if (!fs::is_directory(fs::symlink_status(entry, ec))) {
            ++count;
            continue;
        }
        for (fs::recursive_directory_iterator it(entry, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            if (it->symlink_status(ec).type() != fs::file_type::directory) ++count;
        }
    }
    return count;
}

// The entries a move placed into `final_dir`, as absolute paths: exactly the
// names it moved there, never what the folder held before.
std::vector<fs::path> delivered_entries(const fs::path& final_dir, const std::vector<std::string>& moved) {
    const fs::path dir = fs::absolute(final_dir);
    std::vector<fs::path> out;
    out.reserve(moved.size());
    for (const auto& name : moved) out.push_back(dir / name);
    return out;
}

// Where what a run keeps enters the output folder, the one rule for every end that keeps
// files; the output folder may be a watch folder, which posts whatever appears there.
// A finished run's folder is filled under a hidden partial name (file_safety::
// partial_name_in, passed by every watcher) and takes its name by one rename once every
// file is in, so it is never seen half, also when each file is copied over from another
// file system (into a folder of that name that exists already, the files are renamed in
// one by one from the partial folder). What a failed run keeps (an incomplete set,
// volumes that did not extract) goes to "<name>.partial", a name a watch folder holds as
// unfinished: kept for a repair by hand, never posted back as a good result.
struct Delivered {
    fs::path dir;
    std::vector<std::string> moved;  // the names moved into `dir`
};

constexpr std::string_view KEPT_FAILED_SUFFIX = ".partial";

// `on_filling` is told the hidden folder before anything moves into it (the delivery
// record names it, so a crash mid-way finds what was moved). When the delivery fails
// (a full disk above all) what was moved goes back into the run folder, which keeps the
// whole set in one place for the next try; only when that fails too it stays in the
// output folder, under a visible "<name>.partial" name of its own, and the log says where.
Delivered deliver(DownloadRun& run, const std::string& name, bool finished, const std::set<std::string>& deletable,
                  const std::function<void(const fs::path&)>& on_filling = {}) {
    if (!finished) {
        const fs::path kept = run.output_dir / (name + std::string(KEPT_FAILED_SUFFIX));
        fs::create_directories(kept);
        return {kept, move_results(run.temp_dir, kept, run.log, deletable)};
    }
    const fs::path final_dir = run.output_dir / name;
    // Partial folders whose delivery ended with its program (kill -9, power loss) go; those
    // another run fills now stay.
    if (const int left = remove_abandoned(run.output_dir, file_safety::PARTIAL_PREFIX); left > 0)
        log()->info("Download: removed {} partial copies an earlier run left in {}.", left, run.output_dir.string());
    const auto filling_owner = OwnedFolder::make(run.output_dir, file_safety::PARTIAL_PREFIX);
    const fs::path filling = filling_owner->path();
    if (on_filling) on_filling(filling);
    std::vector<std::string> moved;
    try {
        moved = move_results(run.temp_dir, filling, run.log, deletable);
        if (file_safety::rename_no_replace(filling, final_dir)) {
            filling_owner->keep();
            file_safety::fsync_dir(run.output_dir);
            return {final_dir, moved};
        }
        fs::create_directories(final_dir);
        return {final_dir, move_results(filling, final_dir, run.log, {})};  // the emptied folder goes
    } catch (...) {
        try {
            fs::create_directories(run.temp_dir);
            move_results(filling, run.temp_dir, [](const std::string&) {}, {});
        } catch (...) {
            // Never left under the hidden name once its owner lets go of it.
            filling_owner->keep();
            fs::path kept = filling;
            try {
                const fs::path visible = safe_dest(run.output_dir, name + std::string(KEPT_FAILED_SUFFIX));
                if (file_safety::rename_no_replace(filling, visible)) kept = visible;
            } catch (...) {
            }
            log()->error("Download: part of the results stay in {}", kept.string());
            run.log(tr_message("dl.run_kept_part", {{"path", kept.string()}}));
        }
        throw;
    }
}

// ------------------------------------------------------------- delivery record

// A test selects one point by name (CORVAN_TEST_CRASH_AT) where the process is killed as
// by kill -9, to see what a restart makes of the files written up to there.
void crash_point(std::string_view at) {
    static const char* const chosen = std::getenv("CORVAN_TEST_CRASH_AT");
    if (chosen && at == chosen) ::kill(::getpid(), SIGKILL);
}

enum class DeliveryMode { Folder, Partial, Single };

// What a delivery places and where its files wait (the record's content).
struct DeliveryPlan {
    bool delivered = false;
    fs::path run;      // the run folder the files were fetched into
    fs::path kept;     // the visible folder that keeps them until they are in
    fs::path filling;  // the hidden folder in the output being filled (empty: none yet)
    DeliveryMode mode = DeliveryMode::Folder;
    std::set<std::string> deletable;
    bool ok = true;         // the run's end once delivered
    bool warn = false;      // extraction failed: the files are delivered as they are
    std::string content;    // Single: the one folder's name
    double seconds = 0.0;
    std::int64_t bytes = 0;
    fs::path final_dir;              // delivered: where
    std::vector<std::string> moved;  // delivered: the names moved there
};

void save_plan(const DownloadRun& run, const DeliveryPlan& p) {
    Json j{{"state", p.delivered ? "delivered" : "kept"},
           {"run", p.run.string()},
           {"kept", p.kept.string()},
           {"filling", p.filling.string()},
           {"mode", static_cast<int>(p.mode)},
           {"deletable", std::vector<std::string>(p.deletable.begin(), p.deletable.end())},
           {"ok", p.ok},
           {"warn", p.warn},
           {"content", p.content},
           {"seconds", p.seconds},
           {"bytes", p.bytes},
           {"final", p.final_dir.string()},
           {"moved", p.moved}};
    try {
        file_safety::write_atomic(run.ledger, j.dump());
    } catch (const std::exception& e) {
        log()->warn("Download: the delivery record {} could not be written: {}", run.ledger.string(), e.what());
    }
}

std::optional<DeliveryPlan> load_plan(const fs::path& ledger) {
    std::error_code ec;
    if (!fs::is_regular_file(ledger, ec)) return std::nullopt;
    try {
        std::ifstream in(ledger, std::ios::binary);
        const Json j = Json::parse(in);
        DeliveryPlan p;
        p.delivered = j.at("state").get<std::string>() == "delivered";
        p.run = j.at("run").get<std::string>();
        p.kept = j.at("kept").get<std::string>();
        p.filling = j.at("filling").get<std::string>();
        const int mode = j.at("mode").get<int>();
        if (mode < 0 || mode > 2) throw std::runtime_error("unknown mode");
        p.mode = static_cast<DeliveryMode>(mode);
        for (const auto& n : j.at("deletable")) p.deletable.insert(n.get<std::string>());
        p.ok = j.at("ok").get<bool>();
        p.warn = j.at("warn").get<bool>();
        p.content = j.at("content").get<std::string>();
        p.seconds = j.at("seconds").get<double>();
        p.bytes = j.at("bytes").get<std::int64_t>();
        p.final_dir = j.at("final").get<std::string>();
        p.moved = j.at("moved").get<std::vector<std::string>>();
        return p;
    } catch (const std::exception& e) {
        log()->warn("Download: unreadable delivery record {} ignored: {}", ledger.string(), e.what());
        return std::nullopt;
    }
}

DownloadResult delivered_result(const DeliveryPlan& p) {
    std::string content;
    if (p.ok) {
        content = p.mode == DeliveryMode::Single ? p.content : p.final_dir.filename().string();
        if (p.warn) content.insert(0, EXTRACT_WARN_PREFIX);
    }
    return {p.ok, content, p.seconds, p.bytes, delivered_entries(p.final_dir, p.moved)};
}

bool lacks_room(const std::system_error& e) {
    const auto cond = e.code().default_error_condition();
    return cond == std::errc::no_space_on_device || cond == std::error_condition(EDQUOT, std::generic_category());
}

// One step of the wait for room; false when the run was cancelled meanwhile.
bool pause_for_room(const UsenetDownloader& engine, std::chrono::milliseconds step) {
    const auto until = std::chrono::steady_clock::now() + step;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        if (engine.is_cancelled()) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50),
                                                                                until - now));
    }
    return !engine.is_cancelled();
}

// Places the kept files as `plan` says. A full output disk is waited out (the stage is
// shown, at most options.space_wait); when the delivery still fails the files stay in
// plan.kept, the record keeps naming them, and the result says DELIVERY_FAILED_MARKER.
DownloadResult deliver_kept(UsenetDownloader& engine, DownloadRun& run, DeliveryPlan plan) {
    const std::string name = nzb_folder_name(run);
    const auto give_up = std::chrono::steady_clock::now() + run.options.space_wait;
    bool told = false;
    std::string error;
    for (;;) {
        try {
            crash_point("before-delivery");
            Delivered placed;
            if (plan.mode == DeliveryMode::Single) {
                placed = {run.output_dir, move_results(run.temp_dir, run.output_dir, run.log, plan.deletable)};
            } else {
                placed = deliver(run, name, plan.mode == DeliveryMode::Folder, plan.deletable,
                                 [&](const fs::path& filling) {
                                     plan.filling = filling;
                                     save_plan(run, plan);
                                 });
            }
            crash_point("after-delivery");
            plan.delivered = true;
            plan.filling.clear();
            plan.final_dir = fs::absolute(placed.dir);
            plan.moved = placed.moved;
            if (run.options.keep_delivery_record) {
                save_plan(run, plan);
            } else {
                forget_delivery(run.ledger);
            }
            std::error_code ec;
            fs::remove_all(plan.kept, ec);
            if (!plan.moved.empty()) run.log(moved_line(run, delivered_file_count(placed.dir, plan.moved), placed.dir));
            if (plan.ok && run.options.progress_cb) run.options.progress_cb(100.0, 0.0, tr_message("dl.run_done"));
            return delivered_result(plan);
        } catch (const std::system_error& e) {
            error = e.what();
            if (!lacks_room(e) || std::chrono::steady_clock::now() >= give_up || engine.is_cancelled()) break;
            if (!std::exchange(told, true)) {
                log()->warn("Download: no room to deliver into {} ({}); every file is fetched, so it waits for space.",
                            run.output_dir.string(), error);
                run.log(tr_message("dl.run_waiting_disk"));
            }
            if (run.options.progress_cb) run.options.progress_cb(100.0, 0.0, tr_message("dl.run_waiting_disk"));
            if (!pause_for_room(engine, run.options.space_wait_step)) break;
        } catch (const std::exception& e) {
            error = e.what();
            break;
        }
    }
    plan.filling.clear();
    save_plan(run, plan);
    const std::string where =
        NZBHandler::hide_password(plan.kept.string(), run.options.password.value_or(std::string()));
    run.log(tr_message("dl.run_write_error", {{"err", error}}));
    run.log(tr_message("dl.run_delivery_kept", {{"path", where}}));
    log()->error("Download: delivery into {} failed ({}); the files are kept in {}", run.output_dir.string(), error,
                 where);
    DownloadResult r{false, DELIVERY_FAILED_MARKER, plan.seconds, plan.bytes};
    r.kept = plan.kept;
    return r;
}

// Hands the fetched files over to their delivery: the run folder takes a visible name
// outside every sweep ("<name>.undelivered" in the temporary base folder), recorded
// first, so that neither a failed delivery nor a crash loses them or fetches them again.
DownloadResult hand_over(UsenetDownloader& engine, DownloadRun& run, DeliveryPlan plan) {
    run.budget.reset();
    plan.run = run.temp_dir;
    plan.seconds = run.dl_elapsed;
    plan.bytes = run.dl_net_bytes;
    plan.kept = run.temp_dir;
    try {
        const fs::path visible = safe_dest(run.temp_base, nzb_folder_name(run) + ".undelivered");
        plan.kept = visible;
        save_plan(run, plan);
        if (!file_safety::rename_no_replace(run.temp_dir, visible)) plan.kept = run.temp_dir;
        file_safety::fsync_dir(run.temp_base);
    } catch (const std::exception& e) {
        log()->warn("Download: the run folder keeps its name ({})", e.what());
        plan.kept = run.temp_dir;
    }
    if (run.temp_owner) run.temp_owner->keep();  // a plain folder now: no sweep removes it
    run.temp_dir = plan.kept;
    save_plan(run, plan);
    return deliver_kept(engine, run, std::move(plan));
}

// What an earlier run of this download left: a delivery to finish without fetching, or a
// delivered download to report as such.
std::optional<DownloadResult> resume_delivery(UsenetDownloader& engine, DownloadRun& run) {
    auto plan = load_plan(run.ledger);
    if (!plan) return std::nullopt;
    const std::string pw = run.options.password.value_or(std::string());
    std::error_code ec;
    if (plan->delivered) {
        bool present = plan->mode == DeliveryMode::Single ? false : fs::is_directory(plan->final_dir, ec);
        for (const auto& n : plan->moved) present = present || fs::exists(fs::symlink_status(plan->final_dir / n, ec));
        if (present) {
            run.log(tr_message("dl.run_already_delivered",
                               {{"path", NZBHandler::hide_password(plan->final_dir.string(), pw)}}));
            if (!run.options.keep_delivery_record) forget_delivery(run.ledger);
            return delivered_result(*plan);
        }
        forget_delivery(run.ledger);  // removed since: a new download
        return std::nullopt;
    }
    if (!fs::exists(fs::symlink_status(plan->kept, ec)) && fs::is_directory(plan->run, ec)) {
        file_safety::rename_no_replace(plan->run, plan->kept);
    }
    // What an interrupted delivery had moved goes back beside the rest.
    if (!plan->filling.empty() && fs::is_directory(fs::symlink_status(plan->filling, ec))) {
        fs::create_directories(plan->kept);
        move_results(plan->filling, plan->kept, [](const std::string&) {}, {});
        plan->filling.clear();
    }
    if (!fs::is_directory(fs::symlink_status(plan->kept, ec))) {
        // Nothing kept: moved in whole before the record could say so, or removed by hand.
        const fs::path final_dir = plan->mode == DeliveryMode::Single ? run.output_dir / plan->content
                                   : plan->mode == DeliveryMode::Folder
                                       ? run.output_dir / nzb_folder_name(run)
                                       : run.output_dir / (nzb_folder_name(run) + std::string(KEPT_FAILED_SUFFIX));
        if (!fs::exists(fs::symlink_status(final_dir, ec))) {
            forget_delivery(run.ledger);
            return std::nullopt;
        }
        plan->delivered = true;
        plan->final_dir = plan->mode == DeliveryMode::Single ? run.output_dir : final_dir;
        plan->moved = plan->mode == DeliveryMode::Single ? std::vector<std::string>{plan->content}
                                                         : std::vector<std::string>{};
        if (run.options.keep_delivery_record) {
            save_plan(run, *plan);
        } else {
            forget_delivery(run.ledger);
        }
        run.log(tr_message("dl.run_already_delivered", {{"path", NZBHandler::hide_password(final_dir.string(), pw)}}));
        return delivered_result(*plan);
    }
    run.temp_dir = plan->kept;
    run.log(tr_message("dl.run_delivering_kept", {{"path", NZBHandler::hide_password(plan->kept.string(), pw)}}));
    return deliver_kept(engine, run, std::move(*plan));
}

// A data or PAR2 file of the run is whole: every byte arrived, or par2 rebuilt it.
bool whole(const DownloadRun& run, std::size_t i) {
    return run.writer->complete(static_cast<std::uint32_t>(i)) || run.repaired.count(run.names[i]) > 0;
}

}  // namespace

fs::path download_temp_base(const std::optional<fs::path>& dir) {
    // Absolute, so no tool started in another working folder resolves it twice.
    return fs::absolute((dir && !dir->empty()) ? *dir : home_dir() / DATA_DIR_NAME / DOWNLOAD_TEMP_DIR_NAME);
}

fs::path delivery_ledger_path(const fs::path& nzb, const fs::path& output_dir, const std::optional<fs::path>& temp_base_dir) {
    // FNV-1a over both paths: the same name in every run of the program.
    const std::string key = fs::absolute(nzb).lexically_normal().string() + '\0' +
                            fs::absolute(output_dir).lexically_normal().string();
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : key) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return download_temp_base(temp_base_dir) / fmt::format(".corvan-delivery-{:016x}.json", h);
}

void forget_delivery(const fs::path& ledger) noexcept {
    std::error_code ec;
    fs::remove(ledger, ec);
}

// ---------------------------------------------------------------------- prepare

std::optional<DownloadResult> prepare_run(UsenetDownloader& engine, DownloadRun& run) {
    const auto& user_log = run.log;
    auto& opts = run.options;
    fs::create_directories(run.output_dir);
    const fs::path temp_base = download_temp_base(opts.temp_base_dir);
    fs::create_directories(temp_base);
    run.temp_base = temp_base;
    run.ledger = delivery_ledger_path(run.nzb_path, opts.delivery_key.empty() ? run.output_dir : opts.delivery_key,
                                      opts.temp_base_dir);
    // An earlier run of this download fetched everything already: nothing is fetched again.
    if (auto resumed = resume_delivery(engine, run)) return resumed;
    // The run folders of downloads that ended abruptly (kill -9, power loss) go first;
    // those of downloads running in another instance stay (OwnedFolder).
    if (const int left = remove_abandoned(temp_base, DL_RUN_PREFIX); left > 0)
        log()->info("Download: removed {} run folder(s) left by an earlier run.", left);
    run.temp_owner = OwnedFolder::make(temp_base, DL_RUN_PREFIX);
    run.temp_dir = run.temp_owner->path();
    user_log(tr_message("dl.run_temp", {{"path", run.temp_dir.string()}}));

    if (!opts.password) {
        opts.password = detect_password(run.nzb_path);
        if (opts.password && !opts.password->empty()) {
            user_log(tr_message("dl.run_pw_detected", {{"pw", _mask_pw(opts.password)}}));
        } else {
            opts.password = detect_password_from_nzb(run.nzb_path);
            if (opts.password && !opts.password->empty())
                user_log(tr_message("dl.run_pw_meta", {{"pw", _mask_pw(opts.password)}}));
        }
    }

    // An unreadable or empty NZB ends the run before anything was written; its empty run
    // folder goes with the run.
    try {
        run.nzb_files = parse_nzb(run.nzb_path);
    } catch (const std::exception& e) {
        user_log(tr_message("dl.run_nzb_error", {{"err", std::string(e.what())}}));
        return DownloadResult{false, "", 0.0, 0};
    }
    if (run.nzb_files.empty()) {
        user_log(tr_message("dl.run_no_files"));
        return DownloadResult{false, "", 0.0, 0};
    }

    run.names = unique_names(run.nzb_files);
    for (std::size_t i = 0; i < run.nzb_files.size(); ++i) {
        (is_par2_entry(run.names[i]) ? run.par_idx : run.data_idx).push_back(i);
    }
    if (opts.par_repair && !run.par_idx.empty() && !run.data_idx.empty()) {
        run.dl_idx = run.data_idx;
        user_log(tr_message("dl.run_files_par", {{"files", run.data_idx.size()}, {"par", run.par_idx.size()}}));
    } else {
        // Without data files the PAR2 files are the content; fetch everything.
        for (std::size_t i = 0; i < run.nzb_files.size(); ++i) run.dl_idx.push_back(i);
        user_log(tr_message("dl.run_files", {{"files", run.nzb_files.size()}}));
    }
    std::int64_t declared = 0;
    for (auto i : run.dl_idx) {
        run.total_seg += static_cast<std::int64_t>(run.nzb_files[i].segments.size());
        if (__builtin_add_overflow(declared, run.nzb_files[i].total_bytes, &declared)) {
            declared = std::numeric_limits<std::int64_t>::max();
        }
    }
    // An NZB whose files list no article has nothing to fetch: never a completed download.
    if (run.total_seg == 0 || !nzb_nothing_to_fetch(run.nzb_files).empty()) {
        user_log(tr_message("dl.run_no_segments"));
        log()->warn("Download failed: the NZB lists no article");
        return end_failed(run);
    }
    user_log(tr_message("dl.run_segments", {{"segments", run.total_seg},
                                            {"mb", mib(static_cast<double>(declared))},
                                            {"decoder", std::string(UsenetDownloader::decoder_name())}}));

    // The provider record with this engine's defaults: port 563, TLS, 8 connections, usage both.
    const ProviderRecord p = ProviderRecord::from_json(run.provider);
    FetchSettings& s = run.settings;
    s.host = p.host;
    s.port = p.port;
    s.use_ssl = p.ssl;
    s.username = p.username;
    s.password = p.password;
    s.connections = p.connection_count(8);
    if (opts.max_connections > 0) s.connections = std::min(s.connections, opts.max_connections);
    s.crc_check = opts.crc_check;
    s.max_attempts = 1 + std::max(0, opts.retry_count);
    s.speed_limit_mbps = std::max(0, opts.speed_limit_mbps);
    if (opts.speed_limit_kib) {
        run.control.speed_limit_kib = opts.speed_limit_kib.get();
        s.speed_limit_mbps = 0;  // the live cap decides
    }
    const std::string usage(usage_key(p.usage));
    const std::string where = s.host + ":" + std::to_string(s.port);

    if (auto* budget = engine.setup().budget) {
        run.budget = std::make_unique<BudgetLease>(*budget, s.host, s.connections, usage, engine.setup().budget_user);
        s.connections = run.budget->granted();
        if (s.connections <= 0) {
            // The budget grants nothing (the provider allows no connection to be shared):
            // fail clearly instead of starting a fetch pass without connections.
            user_log(tr_message("dl.run_no_connection", {{"host", s.host}}));
            log()->warn("No connection budget for {}.", s.host);
            return end_failed(run);
        }
        run.control.connection_limit = run.budget->limit();
        user_log(tr_message("dl.run_connecting_budget", {{"server", where}, {"n", s.connections}}));
    } else {
        user_log(tr_message("dl.run_connecting", {{"server", where}, {"n", s.connections}}));
    }

    if (engine.disk_guard_on()) {
        if (auto dg_fail = engine._check_disk_space(run.output_dir)) {
            return end_disk_guard(run, *dg_fail, 0.0, 0, "Disk Guard pre-check abort");
        }
        run.control.disk_check = [&engine, dir = run.temp_dir] { return engine._check_disk_space(dir); };
        run.control.disk_check_interval = engine.setup().disk_check_interval;
    }
    return std::nullopt;
}

// ------------------------------------------------------------------------ fetch

std::optional<DownloadResult> fetch_data(UsenetDownloader& engine, DownloadRun& run) {
    const auto& user_log = run.log;
    run.writer = std::make_unique<SegmentWriter>(run.temp_dir);
    for (std::size_t i = 0; i < run.nzb_files.size(); ++i) {
        run.writer->add_file(run.names[i], run.nzb_files[i].segments.size());
    }
    run.state.t0 = monotonic_seconds();
    const FetchOutcome main =
        engine._fetch_all(items_for(run, run.dl_idx), *run.writer, run.settings, run.total_seg, run.state,
                          run.options.progress_cb, user_log, run.options.crc_check, run.control);
    run.dl_elapsed = monotonic_seconds() - run.state.t0;
    run.dl_net_bytes = run.state.bytes;
    const std::int64_t crc_fails = run.state.crc_fail.value_or(0);
    run.writer->close_all();

    if (run.options.crc_check) {
        if (crc_fails > 0) {
            user_log(tr_message("dl.run_crc_failed", {{"count", crc_fails}}));
            log()->warn("CRC32 check: {} segment(s) failed", crc_fails);
        } else if (run.state.done > 0) {  // nothing fetched: nothing was checked either
            user_log(tr_message("dl.run_crc_ok"));
            log()->info("CRC32 check: all segments passed");
        }
    }
    if (main.cancelled || engine.is_cancelled()) return end_cancelled(run);
    if (main.write_error) fail_write(run, *main.write_error);
    if (main.disk_guard) {
        return end_disk_guard(run, *main.disk_guard, run.dl_elapsed, run.dl_net_bytes, "Disk Guard abort");
    }

    run.writer->finish();
    for (auto i : run.dl_idx) {
        const auto f = static_cast<std::uint32_t>(i);
        if (run.writer->complete(f)) {
            std::error_code ec;
            const auto size = fs::file_size(run.writer->path(f), ec);
            user_log(tr_message("dl.run_file_done",
                                {{"name", run.names[i]}, {"mb", mib(ec ? 0.0 : static_cast<double>(size))}}));
        } else {
            run.incomplete.push_back(i);
            user_log(tr_message("dl.run_file_incomplete", {{"name", run.names[i]},
                                                           {"stored", run.writer->stored_segments(f)},
                                                           {"listed", run.writer->listed_segments(f)}}));
        }
    }
    return std::nullopt;
}

// ----------------------------------------------------------------------- repair

std::optional<DownloadResult> repair_files(UsenetDownloader& engine, DownloadRun& run) {
    const bool par_fetched_as_data = run.dl_idx.size() == run.nzb_files.size();
    if (run.incomplete.empty() || !run.options.par_repair || run.par_idx.empty() || par_fetched_as_data ||
        engine.is_cancelled()) {
        return std::nullopt;
    }
    const auto& user_log = run.log;
    user_log(tr_message("dl.run_fetch_par", {{"count", run.incomplete.size()}}));
    std::int64_t par_total = 0;
    for (auto i : run.par_idx) par_total += static_cast<std::int64_t>(run.nzb_files[i].segments.size());
    run.state.errors = 0;
    run.state.last_cb = 0.0;
    const FetchOutcome par =
        engine._fetch_all(items_for(run, run.par_idx), *run.writer, run.settings, run.total_seg + par_total, run.state,
                          run.options.progress_cb, user_log, run.options.crc_check, run.control);
    run.writer->close_all();
    if (par.cancelled || engine.is_cancelled()) return end_cancelled(run);
    if (par.write_error) fail_write(run, *par.write_error);
    if (par.disk_guard) {
        return end_disk_guard(run, *par.disk_guard, run.dl_elapsed, run.dl_net_bytes, "Disk Guard abort");
    }

    // A PAR2 file with holes still carries its intact packets; par2 uses them.
    for (auto i : run.par_idx) {
        if (run.writer->written(static_cast<std::uint32_t>(i))) {
            run.par_paths.push_back(run.writer->path(static_cast<std::uint32_t>(i)));
        }
    }
    if (run.par_paths.empty()) return std::nullopt;
    std::set<std::string> before;
    for (const auto& e : fs::directory_iterator(run.temp_dir)) before.insert(e.path().filename().string());
    const Par2Outcome p2 = engine._par2_repair(run.temp_dir, run.par_paths, user_log);
    if (p2.cancelled || engine.is_cancelled()) return end_cancelled(run);
    if (!p2.succeeded) return std::nullopt;
    for (auto i : run.incomplete) {
        std::error_code ec;
        const fs::path p = run.writer->path(static_cast<std::uint32_t>(i));
        if (p2.targets.count(run.names[i]) && fs::is_regular_file(p, ec)) run.repaired.insert(run.names[i]);
    }
    // par2 keeps the damaged originals as "<name>.<n>"; they are of no use now.
    static const std::regex backup_re(R"(^(.*)\.\d+$)");
    std::vector<std::string> backups;
    for (const auto& e : fs::directory_iterator(run.temp_dir)) {
        const std::string n = e.path().filename().string();
        std::smatch m;
        if (!before.count(n) && std::regex_match(n, m, backup_re) && p2.targets.count(m[1].str())) backups.push_back(n);
    }
    for (const auto& n : backups) {
        std::error_code ec;
        fs::remove(run.temp_dir / n, ec);
    }
    return std::nullopt;
}

// ------------------------------------------------------------------- incomplete

std::optional<DownloadResult> settle_incomplete(UsenetDownloader& engine, DownloadRun& run) {
    const auto& user_log = run.log;
    std::size_t whole_files = 0;
    for (auto i : run.dl_idx) {
        std::error_code ec;
        const fs::path p = run.writer->path(static_cast<std::uint32_t>(i));
        if (fs::exists(p, ec)) {
            run.downloaded.push_back(p);
            run.run_files.insert(run.names[i]);
        }
        if (whole(run, i)) ++whole_files;
    }
    for (auto i : run.par_idx) {
        const fs::path p = run.writer->path(static_cast<std::uint32_t>(i));
        if (std::find(run.par_paths.begin(), run.par_paths.end(), p) == run.par_paths.end()) continue;
        run.downloaded.push_back(p);
        run.run_files.insert(run.names[i]);
        if (whole(run, i)) ++whole_files;
    }
    // Only data files decide the outcome; a damaged recovery volume fetched
    // alongside them (repair switched off) takes nothing from the content.
    std::size_t still_incomplete = 0;
    for (auto i : run.incomplete) {
        if (!run.data_idx.empty() && is_par2_entry(run.names[i])) continue;
        if (!run.repaired.count(run.names[i])) ++still_incomplete;
    }

    const double avg = static_cast<double>(run.dl_net_bytes) / std::max(run.dl_elapsed, 0.1);
    user_log(tr_message("dl.run_summary", {{"whole", whole_files},
                                         {"files", run.nzb_files.size()},
                                         {"mb", mib(static_cast<double>(run.dl_net_bytes))},
                                         {"secs", run.dl_elapsed},
                                         {"rate", mib(avg)}}));
    if (still_incomplete == 0) return std::nullopt;

    if (run.state.done == 0) {
        user_log(tr_message("dl.run_no_data"));
        log()->warn("Download failed: nothing arrived");
        return end_failed(run);
    }
    user_log(tr_message("dl.run_incomplete_failed", {{"count", still_incomplete}}));
    log()->warn("Download failed: {} file(s) incomplete after repair", still_incomplete);
    if (run.options.mirror_mode) {
        user_log(tr_message("dl.run_mirror_incomplete"));
        return end_failed(run);
    }
    // Keep what arrived, for a later repair by hand.
    DeliveryPlan plan;
    plan.mode = DeliveryMode::Partial;
    plan.ok = false;
    return hand_over(engine, run, std::move(plan));
}

// ---------------------------------------------------------------------- extract

std::optional<DownloadResult> extract_content(UsenetDownloader& engine, DownloadRun& run) {
    if (!run.options.auto_extract || run.downloaded.empty()) return std::nullopt;
    const auto& user_log = run.log;
    const ExtractOutcome ex = extract_archives({engine.setup().binary_7z, engine.setup().sevenz_mutex,
                                                &engine.cancel_flag(), run.options.cleanup_archives},
                                               run.downloaded, run.temp_dir, run.options.password, user_log);
    if (ex.cancelled || engine.is_cancelled()) return end_cancelled(run);
    run.extract_ran = true;
    run.extract_ok = ex.ok;
    for (const auto& p : ex.files) run.run_files.insert(p.filename().string());
    if (run.extract_ok) return std::nullopt;
    if (run.options.mirror_mode) {
        user_log(tr_message("dl.run_mirror_extract_failed"));
        log()->warn("Mirror mode: extraction failed, cleaning up temp dir.");
        run.budget.reset();
        cleanup_temp_dir(run.temp_dir);
        return DownloadResult{false, EXTRACT_FAILED_MARKER, run.dl_elapsed, run.dl_net_bytes};
    }
    user_log(tr_message("dl.run_extract_failed"));
    user_log(tr_message("dl.run_extract_by_hand"));
    return std::nullopt;
}

// ------------------------------------------------------------------------ place

DownloadResult place_content(UsenetDownloader& engine, DownloadRun& run) {
    std::vector<fs::path> remaining;
    for (const auto& e : fs::directory_iterator(run.temp_dir)) {
        if (e.path().filename().string().rfind('.', 0) != 0) remaining.push_back(e.path());
    }
    // After a successful extraction the PAR2 files are leftovers (unless they are
    // the content: an NZB of PAR2 files only, or the user keeps them); archive
    // volumes were deleted by the extraction of their own set, or stay.
    DeliveryPlan plan;
    if (run.options.cleanup_archives && run.extract_ran && run.extract_ok && !run.data_idx.empty()) {
        for (const auto& n : run.run_files) {
            if (is_par2_name(n)) plan.deletable.insert(n);
        }
    }
    const bool unextracted = run.extract_ran && !run.extract_ok;
    plan.warn = !run.extract_ok;
    if (!unextracted && remaining.size() == 1 && fs::is_directory(fs::symlink_status(remaining.front()))) {
        // One folder: it is moved in whole (across file systems under a partial name).
        plan.mode = DeliveryMode::Single;
        plan.content = remaining.front().filename().string();
    } else {
        plan.mode = unextracted ? DeliveryMode::Partial : DeliveryMode::Folder;
    }
    return hand_over(engine, run, std::move(plan));
}

DownloadResult run_download(UsenetDownloader& engine, DownloadRun& run) {
    using Stage = std::optional<DownloadResult> (*)(UsenetDownloader&, DownloadRun&);
    for (Stage stage : {prepare_run, fetch_data, repair_files, settle_incomplete, extract_content}) {
        if (auto result = stage(engine, run)) return *result;
    }
    return place_content(engine, run);
}

}  // namespace corvan
