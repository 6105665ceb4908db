#include "wrappers/seven_zip_extract.h"

#include <algorithm>
#include <system_error>

#include "core/system/text.h"
#include "utils/process.h"

namespace corvan {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPasswordMarkers[] = {"Wrong password", "Enter password", "Break signaled",
                                                 "Can not open encrypted archive", "ERROR: Data Error in encrypted"};

void keep_head(std::string& head, std::string_view line) {
    if (head.size() >= SEVEN_ZIP_OUTPUT_HEAD) return;
    head.append(line.substr(0, SEVEN_ZIP_OUTPUT_HEAD - head.size()));
    if (head.size() < SEVEN_ZIP_OUTPUT_HEAD) head.push_back('\n');
}

ProcessOptions base_options(std::vector<std::string> argv, const SevenZipRunOptions& options) {
    ProcessOptions opts;
    opts.argv = std::move(argv);
    // 7-Zip reads the password from standard input when it needs one; without a
    // password standard input is the null device, so a prompt reads end of input.
    if (options.password && !options.password->empty()) opts.stdin_data = trim(*options.password) + "\n";
    opts.inactivity_timeout = options.stall_timeout;
    opts.cancel_flag = options.cancel;
    return opts;
}

// Runs the prepared options and adds the outcome to `result` (which the output
// callback fills while the tool runs).
void run(ProcessOptions opts, SevenZipRunResult& result) {
    ProcessResult res;
    try {
        res = run_process(std::move(opts));
    } catch (const std::system_error& e) {  // no pipe or process could be made
        result.start_error = e.what();
        return;
    }
    if (!res.started) {
        result.start_error = res.start_error;
        return;
    }
    result.started = true;
    result.status_code = res.status_code();
    result.cancelled = res.cancelled;
    result.stalled = res.stalled;
}

}  // namespace

bool seven_zip_password_problem(std::string_view text) {
    return std::any_of(std::begin(kPasswordMarkers), std::end(kPasswordMarkers),
                       [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

SevenZipRunResult seven_zip_list(const fs::path& archive, const SevenZipRunOptions& options,
                                 const std::function<void(std::string_view line)>& on_line) {
    ProcessOptions opts = base_options({options.binary.string(), "l", "-slt", archive.string()}, options);
    // Entry paths may hold any character but the line end: lines are split at LF
    // only and kept as they are (a blank line separates two entries).
    opts.line_separators = "\n";
    opts.trim_lines = false;
    opts.skip_blank_lines = false;
    opts.keep_lines = 0;
    SevenZipRunResult heads;
    opts.on_line = [&](std::string_view line, ProcessStream stream) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (seven_zip_password_problem(line)) heads.password_problem = true;
        keep_head(stream == ProcessStream::Stdout ? heads.stdout_head : heads.stderr_head, line);
        if (stream == ProcessStream::Stdout) on_line(line);
    };
    run(std::move(opts), heads);
    return heads;
}

std::vector<std::string> seven_zip_extract_command(const fs::path& binary, const fs::path& archive,
                                                   const fs::path& out_dir) {
    return {binary.string(), "x", "-y", "-bsp1", "-o" + out_dir.string(), archive.string()};
}

SevenZipRunResult seven_zip_extract(const fs::path& archive, const fs::path& out_dir,
                                    const SevenZipRunOptions& options) {
    ProcessOptions opts = base_options(seven_zip_extract_command(options.binary, archive, out_dir), options);
    opts.line_separators = "\n\r\b";  // progress lines are redrawn with CR and backspaces
    SevenZipRunResult heads;
    opts.on_line = [&](std::string_view line, ProcessStream stream) {
        if (seven_zip_password_problem(line)) heads.password_problem = true;
        keep_head(stream == ProcessStream::Stdout ? heads.stdout_head : heads.stderr_head, line);
    };
    run(std::move(opts), heads);
    return heads;
}

std::string masked_command_line(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) {
        if (!s.empty()) s += ' ';
        s += a.rfind("-p", 0) == 0 ? std::string("-p***") : a;
    }
    return s;
}

}  // namespace corvan
