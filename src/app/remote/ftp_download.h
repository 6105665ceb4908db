#pragma once

// The download worker of the FTP / SFTP browser: fetches the selected files of one remote
// folder into a local folder. FTP files go one after another over the browsing session's
// connection (the session's lock keeps listings off it meanwhile); one SFTP file goes over
// a connection of its own; two or more SFTP files are fetched by min(files, 4) threads at
// once, each thread over its own connection. Every file is written into a part file of its
// own (PartFile) and moved to its name when complete, so a failed file never leaves a
// truncated file under its real name and never touches an existing one. An existing local
// file is never replaced: the fetched file then takes the first free "stem (n)suffix"
// name, and the summary lists it. Control characters in a remote name are replaced in its
// local name (`local_file_name`), which the summary lists too.
//
// Threads: `run_download` runs on the caller's thread and joins every pool thread before
// it returns. The reporter's callbacks are called on the caller's thread and the pool's.
// Failures: a file's failure is reported through `file_error` and counted; the run goes on.

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/remote/ftp_listing.h"
#include "app/remote/remote_session.h"

namespace corvan::remote {

struct FtpDownloadJob {
    std::vector<FtpListingEntry> selected;  // files only, in table order
    std::string remote_dir;
    std::string local_dir;
    bool use_sftp = true;
    RemoteLogin login;  // SFTP: the login of the files' own connections
    // A job of one SFTP file this large fetches it in MAX_SFTP_WORKERS ranges over as many
    // connections at once (one SSH stream is bound by its cipher's speed on one core).
    std::int64_t ranged_min_size = 64LL << 20;
};

struct DownloadReporter {
    std::function<void(const std::string& name, std::int64_t done, std::int64_t total)> progress;
    std::function<void(const std::string& name, const std::string& error)> file_error;
};

struct DownloadSummary {
    int ok = 0;
    int fail = 0;
    // Files saved under another name because their own was taken or held control
    // characters: (remote name, local file name), in the job's order.
    std::vector<std::pair<std::string, std::string>> renamed;
    std::vector<std::string> failed;  // remote names of the failed files, in the job's order
    int workers = 0;          // pool size of a parallel run; 0 for a sequential run
    std::string folder_error; // the local folder could not be made: nothing was fetched
};

// Largest number of SFTP files fetched at once.
inline constexpr int MAX_SFTP_WORKERS = 4;

DownloadSummary run_download(const FtpDownloadJob& job, const std::shared_ptr<RemoteSession>& ftp_session,
                             const DownloadReporter& reporter, std::stop_token stop = {});

}  // namespace corvan::remote
