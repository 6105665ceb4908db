#pragma once

// One download run as a chain of stages over one run record:
//   prepare    folders, password, NZB, files to fetch, connection budget, disk guard
//   fetch      the data segments, written in place; complete and incomplete files
//   repair     the PAR2 files and one par2 repair, when data files are incomplete
//   incomplete the statistics line; a run that leaves a data file incomplete ends here
//   extract    the archives, and what a failed extraction means (mirror mode or not)
//   place      content name and folder, the move into the output folder, the result
// Each stage either hands on to the next or ends the run with its result.
//
// The run's grant in the connection budget is a BudgetLease: it registers a
// give-back callback, so an upload waiting for the same server makes the running
// download close connections down to its fair share (the fetch loop reads the
// lowered limit), and it gives the grant back on every way out of the run.
//
// Threads: a run runs on the thread that called UsenetDownloader::download; only
// the budget's give-back callback runs elsewhere and touches nothing but the
// lease's own locked share and the budget. Failures: see UsenetDownloader.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/download/usenet_downloader.h"

namespace corvan {

// A download's registration in the connection budget, given back on destruction.
class BudgetLease {
public:
    // Asks `budget` for `wanted` connections to `host` as `user` ("download", "restore"):
    // the user's share, waited for while every connection is taken by other users, and,
    // when granted, listens for give-back requests.
    BudgetLease(ConnectionBudget& budget, std::string host, int wanted, std::string usage,
                std::string user = "download");
    ~BudgetLease();
    BudgetLease(const BudgetLease&) = delete;
    BudgetLease& operator=(const BudgetLease&) = delete;

    // Connections granted at the start (0: none, nothing registered).
    int granted() const { return _granted; }
    // The connections the run may keep now; lowered when an upload needs some.
    const std::atomic<int>* limit() const;

private:
    struct Share;
    std::shared_ptr<Share> _share;
    int _granted = 0;
};

class OwnedFolder;

// The prefix of a download's run folder in its temporary base folder.
inline constexpr std::string_view DL_RUN_PREFIX = "corvan_dl_";

struct DownloadRun {
    DownloadRun(std::filesystem::path nzb_path, std::filesystem::path output_dir, Json provider,
                DownloadOptions options);
    ~DownloadRun();
    DownloadRun(const DownloadRun&) = delete;
    DownloadRun& operator=(const DownloadRun&) = delete;

    // Given.
    std::filesystem::path nzb_path;
    std::filesystem::path output_dir;
    Json provider;
    DownloadOptions options;
    DownloadLogCallback log;  // options.log_cb, or a sink that drops every line

    // Prepare.
    std::filesystem::path temp_base;      // absolute: the folder that holds the run folder
    std::filesystem::path ledger;         // the run's delivery record (delivery_ledger_path)
    std::filesystem::path temp_dir;       // absolute
    std::unique_ptr<OwnedFolder> temp_owner;  // temp_dir's lock, held while the run lives
    std::vector<NZBFile> nzb_files;
    std::vector<std::string> names;       // per NZB entry: one safe path component, unique in the run
    std::vector<std::size_t> data_idx;    // entries that are not PAR2 files
    std::vector<std::size_t> par_idx;
    std::vector<std::size_t> dl_idx;      // entries of the first fetch
    FetchSettings settings;
    std::int64_t total_seg = 0;
    std::unique_ptr<BudgetLease> budget;

    // Fetch.
    std::unique_ptr<SegmentWriter> writer;
    FetchState state;
    FetchControl control;
    double dl_elapsed = 0.0;
    std::int64_t dl_net_bytes = 0;
    std::vector<std::size_t> incomplete;  // entries of dl_idx not whole after the fetch

    // Repair.
    std::vector<std::filesystem::path> par_paths;  // PAR2 files fetched for the repair
    std::set<std::string> repaired;                // names par2 made whole

    // Incomplete / extract.
    std::vector<std::filesystem::path> downloaded;  // every file written into temp_dir
    std::set<std::string> run_files;                // their names (as renamed by the extraction)
    bool extract_ran = false;
    bool extract_ok = true;
};

std::optional<DownloadResult> prepare_run(UsenetDownloader& engine, DownloadRun& run);
std::optional<DownloadResult> fetch_data(UsenetDownloader& engine, DownloadRun& run);
std::optional<DownloadResult> repair_files(UsenetDownloader& engine, DownloadRun& run);
std::optional<DownloadResult> settle_incomplete(UsenetDownloader& engine, DownloadRun& run);
std::optional<DownloadResult> extract_content(UsenetDownloader& engine, DownloadRun& run);
DownloadResult place_content(UsenetDownloader& engine, DownloadRun& run);

// The absolute base folder of a download's run folders: `dir`, or ~/<data>/dl_temp.
std::filesystem::path download_temp_base(const std::optional<std::filesystem::path>& dir);

// The record of one download's delivery (the NZB `nzb` into `output_dir`), a small file in
// the temporary base folder. Written before the fetched files are placed, it names the
// visible folder that keeps them until they are in; once they are, it says "delivered".
// A later run of the same download reads it first: kept files are delivered again without
// fetching anything, a delivered download is reported delivered without fetching it again.
std::filesystem::path delivery_ledger_path(const std::filesystem::path& nzb, const std::filesystem::path& output_dir,
                                           const std::optional<std::filesystem::path>& temp_base_dir);
// Drops that record: called once the owner has recorded the download's end on disk.
void forget_delivery(const std::filesystem::path& ledger) noexcept;

// The stages in order.
DownloadResult run_download(UsenetDownloader& engine, DownloadRun& run);

}  // namespace corvan
