/*
 * Runs the external repair tool once and condenses its output into a result record. The flags
 * found and started are set in turn as the run gets further, so an early return leaves the later
 * fields at their defaults. A line callback fills the verdict, the target names and two capped
 * text buffers while the child runs.
 */
#include "wrappers/par2_repair.h"

#include <exception>

#include "core/system/text.h"
#include "utils/process.h"

namespace corvan {
namespace fs = std::filesystem;

namespace {

bool has_vol(const fs::path& p) { return to_lower(p.filename().string()).find(".vol") != std::string::npos; }

// Adds up to `limit` characters of a line (and its line end) to `head`.
void keep_head(std::string& head, std::string_view line, std::size_t limit) {
    // With limit 500 and 498 characters held, "abcdef" adds only "ab" and no line end; later lines
    // are then dropped.
    if (head.size() >= limit) return;
    head.append(line.substr(0, limit - head.size()));
    if (head.size() < limit) head.push_back('\n');
}

}  // namespace

fs::path choose_main_par2(const std::vector<fs::path>& par_paths) {
    for (const auto& p : par_paths) {
        if (!has_vol(p)) return p;
    }
    return par_paths.front();
}

Par2RepairResult run_par2_repair(const fs::path& folder, const fs::path& main_file, const Par2RepairOptions& options) {
    Par2RepairResult result;
    const fs::path par2 = options.binary.empty() ? find_executable("par2") : options.binary;
    if (par2.empty()) return result;
    result.found = true;

    std::string out_head;
    std::string err_head;
    ProcessOptions opts;
    opts.argv = {par2.string(), "repair", fs::absolute(main_file).string()};
    opts.working_dir = fs::absolute(folder);
    opts.line_separators = "\n\r";
    opts.inactivity_timeout = options.stall_timeout;
    opts.cancel_flag = options.cancel;
    // Captures locals by reference, so they must outlive the run; the buffers are joined only
    // after run_process returns.
    opts.on_line = [&](std::string_view line, ProcessStream stream) {
        keep_head(stream == ProcessStream::Stdout ? out_head : err_head, line, PAR2_OUTPUT_HEAD);
        if (line.find("All files are correct") != std::string_view::npos) result.all_correct = true;
        // Target: "name" - found.
        constexpr std::string_view key = "Target: \"";
        if (stream == ProcessStream::Stdout && line.substr(0, key.size()) == key) {
            // Searching for the quote with " - " keeps quotes inside a name: in Target: "a.rar" -
            // found. the name starts at 9, the match is at 14, giving a.rar. Repeated names
            // collapse in the set.
            const auto end = line.find("\" - ", key.size());
            if (end != std::string_view::npos) result.targets.emplace(line.substr(key.size(), end - key.size()));
        }
    };
    ProcessResult res;
    try {
        res = run_process(std::move(opts));
    } catch (const std::exception& e) {
        result.start_error = e.what();
        return result;
    }
    if (!res.started) {
        result.start_error = res.start_error;
        return result;
    }
    result.started = true;
    result.status_code = res.status_code();
    result.cancelled = res.cancelled;
    result.stalled = res.stalled;
    result.output_head = out_head + err_head;
    return result;
}

}  // namespace corvan
