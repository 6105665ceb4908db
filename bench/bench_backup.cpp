// Backup change-scan figures: a tree of N small files (default 100,000 in 100 folders)
// under the temp folder is scanned, its snapshot committed and loaded, and a change
// check run against it with 100 files touched; the tree is removed afterwards.
//
//   bench_backup [files=100000]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/resource.h>

#include "app/backup/backup_units.h"
#include "app/backup/change_detection.h"
#include "app/backup/snapshot_store.h"

namespace fs = std::filesystem;
using namespace corvan::backup;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Linux gives ru_maxrss in KiB, so dividing by 1024 yields MiB. It is the peak of the whole
// process so far, not of one step.
long peak_rss_mib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024;
}

// Removes the tree on each way out of main once the folder exists. The error_code overload keeps a
// failed removal from throwing out of the destructor.
struct TreeGuard {
    fs::path root;
    ~TreeGuard() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int folders = 100;
    std::string tmpl = (fs::temp_directory_path() / "corvan-bench-backup-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so the string holds the real folder name from
    // here on and the guard must be built after this call.
    if (!::mkdtemp(tmpl.data())) return 1;
    TreeGuard guard{tmpl};
    const fs::path src = guard.root / "src";

    auto t0 = Clock::now();
    for (int d = 0; d < folders; ++d) fs::create_directories(src / ("dir" + std::to_string(d)) / "nested");
    for (int i = 0; i < files; ++i) {
        // Spreads the files by index: file 7 goes to dir7/nested/file-7.dat because 7 % 3 is not
        // 0. The folders must exist already, as the stream creates none.
        const fs::path p = src / ("dir" + std::to_string(i % folders)) / (i % 3 ? "nested" : "") /
                           ("file-" + std::to_string(i) + ".dat");
        std::ofstream(p, std::ios::binary) << i;
    }
    std::printf("tree: %d files in %d folders, made in %.2f s\n", files, folders, since(t0));

    t0 = Clock::now();
    // Kept until the last step, where it is compared with the committed snapshot; it describes the
    // tree before the extra files are written.
    const SnapshotScan scan = scan_tree(src);
    const double scan_s = since(t0);
    std::printf("scan_tree: %zu files in %.3f s (%.0f files/s), complete=%d\n", scan.files.size(), scan_s,
                scan.files.size() / scan_s, scan.complete ? 1 : 0);

    SnapshotStore store(guard.root / "snapshots");
    t0 = Clock::now();
    const auto units = form_source_units({src, "Ordner einzeln", "Normal", 100});
    const double form_s = since(t0);
    t0 = Clock::now();
    for (const auto& u : units) {
        store.stage(u);
        store.commit(u);
    }
    std::printf("form %zu units: %.3f s; stage+commit of every unit: %.3f s\n", units.size(), form_s, since(t0));
    t0 = Clock::now();
    const auto whole = form_source_units({src, "Alle zusammen", "Normal", 100});
    // at(0) throws if no unit was formed, so an empty result ends the run instead of reading past
    // the vector.
    store.stage(whole.at(0));
    store.commit(whole.at(0));
    const auto snap_file = store.folder() / (SnapshotStore::source_key(src) + ".json");
    std::printf("stage+commit as one unit: %.3f s, snapshot file %.1f MiB\n", since(t0),
                fs::file_size(snap_file) / 1048576.0);

    t0 = Clock::now();
    const auto committed = store.load(src);
    std::printf("load snapshot: %.3f s\n", since(t0));

    // Written after the commit and after the first scan, so the next check meets 100 files that
    // the loaded snapshot does not list.
    for (int i = 0; i < 100; ++i) std::ofstream(src / "dir7" / ("added-" + std::to_string(i)), std::ios::binary) << i;
    t0 = Clock::now();
    const SourceChanges changes = check_source(src, true, committed, "(main)");
    std::printf("check_source (scan + diff + groups): %.3f s, %d added in %zu group(s)\n", since(t0),
                changes.total.added, changes.groups.size());
    t0 = Clock::now();
    // Both sides date from before the 100 extra files, so this times the bare comparison without a
    // walk over the disk.
    const SnapshotDiff diff = diff_snapshots(*committed, scan.files);
    std::printf("diff of two %zu-file snapshots: %.4f s (%zu differences)\n", scan.files.size(), since(t0),
                diff.total());
    std::printf("peak RSS: %ld MiB\n", peak_rss_mib());
    return 0;
}
