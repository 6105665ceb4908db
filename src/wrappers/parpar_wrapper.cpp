/*
 * Turns PAR2 settings into one `parpar` command line, runs the tool and collects the .par2 files
 * found afterwards. generate drives the run: it creates the output directory, derives a memory
 * limit from /proc/meminfo, lets build_command assemble the arguments and hands parse_progress to
 * the process runner to read percentages from output lines. base_name both names the tool's output
 * and selects the results, so the two uses must stay in step. An object holds only the binary path
 * set by its constructor; the static helpers keep no state.
 */
#include "wrappers/parpar_wrapper.h"
#include "wrappers/tool_run.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/system/logging.h"
#include "core/system/text.h"
#include "utils/process.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.wrappers.parpar_wrapper")

namespace fs = std::filesystem;

namespace {

constexpr std::size_t ERROR_TAIL_LINES = 10;

// A whole text read as a real number (surrounding blanks allowed); none otherwise.
// The decimal point is always "." whatever the user's locale (the GUI sets the C
// library's number format from the desktop, where strtod would stop at the "." of
// "37.5" under a German locale).
std::optional<double> read_double(const std::string& text) {
    // `digits` below is only a view into this string, so the trimmed copy needs a name that lives
    // to the end of the function.
    std::string t = trim(text);
    std::string_view digits = t;
    // std::from_chars accepts a leading minus but no plus, so one plus is stripped here: "+5"
    // reads as 5.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') {
            return std::nullopt;  // "+-5" is no number
        }
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    double v = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The end pointer must reach the end of the text, which rejects "12abc" instead of reading 12.
    // from_chars also parses "inf" and "nan", hence the last two tests.
    if (ec != std::errc() || ptr != digits.data() + digits.size() || std::isnan(v) || std::isinf(v)) {
        return std::nullopt;
    }
    return v;
}

// `what` must not be empty: an empty text is found at the same position again and erases nothing,
// so the loop would not end.
std::string remove_all(std::string s, const std::string& what) {
    for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) {
        s.erase(pos, what.size());
    }
    return s;
}

}  // namespace

ParPar::ParPar(const fs::path& binary_path) {
    std::error_code ec;
    // With the error_code overload an unreadable path counts as no regular file, so the caller
    // gets ToolNotFoundError and not a filesystem_error.
    if (!fs::is_regular_file(binary_path, ec)) {
        throw ToolNotFoundError("parpar binary not found: " + binary_path.string());
    }
    _binary = binary_path.string();
}

std::string ParPar::base_name(const std::vector<fs::path>& input_files) {
    if (input_files.empty()) {
        return "recovery";
    }
    return input_files.front().stem().string();
}

int ParPar::memory_limit_mb(std::optional<std::uint64_t> available_bytes) {
    if (!available_bytes) {
        return 512;
    }
    // Bytes become MiB first, then a quarter is taken, both rounding down. 6 GiB gives 6144 / 4 =
    // 1536; 512 MiB gives 128 and is raised to 256; 16 GiB gives 4096 and is cut to 2048.
    const std::uint64_t quarter = *available_bytes / 1048576 / 4;
    return static_cast<int>(std::max<std::uint64_t>(256, std::min<std::uint64_t>(2048, quarter)));
}

std::optional<std::uint64_t> ParPar::available_memory_bytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    while (meminfo >> key >> kib) {
        // Takes the rest of the line, with or without a unit, so that the next read starts at a
        // key. A file that cannot be opened fails the first read and ends in nullopt.
        std::getline(meminfo, unit);
        if (key == "MemAvailable:") {
            return kib * 1024;
        }
    }
    return std::nullopt;
}

// Three outcomes: an unset value, the number 0, empty text and "Auto" give 256K; a positive size
// gives its byte count; text that does not parse gives no arguments at all. "512 KB" is lowered,
// loses "kb" and becomes 512 * 1024, so "524288B"; "1.5 MB" becomes "1572864B".
std::vector<std::string> ParPar::block_size_args(const ParParBlockSize& block_size) {
    std::optional<std::int64_t> bytes;
    if (std::holds_alternative<std::monostate>(block_size)) {
        return {"--input-slices", "256K"};
    }
    if (const auto* n = std::get_if<std::int64_t>(&block_size)) {
        if (*n == 0) {
            return {"--input-slices", "256K"};
        }
        bytes = *n;
    } else {
        const std::string& text = std::get<std::string>(block_size);
        if (text.empty() || text == "Auto") {
            return {"--input-slices", "256K"};
        }
        const std::string s = to_lower(trim_view(text));
        if (s.find("mb") != std::string::npos) {
            if (auto v = read_double(remove_all(s, "mb"))) {
                bytes = static_cast<std::int64_t>(std::trunc(*v * 1024 * 1024));
            }
        } else if (s.find("kb") != std::string::npos) {
            if (auto v = read_double(remove_all(s, "kb"))) {
                bytes = static_cast<std::int64_t>(std::trunc(*v * 1024));
            }
        } else {
            std::string t = trim(s);
            char* end = nullptr;
            // strtoll sets errno on overflow but does not clear it on success, so a value left by
            // an earlier call would reject a good number.
            errno = 0;
            long long v = t.empty() ? 0 : std::strtoll(t.c_str(), &end, 10);
            // The empty test comes first because `end` is still null when strtoll was skipped.
            // Text with a tail, such as "256k", stops short of the end and leaves `bytes` unset.
            if (!t.empty() && errno == 0 && end == t.c_str() + t.size()) {
                bytes = v;
            }
        }
    }
    // A negative size can only come from a damaged setting; the tool's default is used.
    if (!bytes || *bytes <= 0) {
        return {};
    }
    return {"--input-slices", std::to_string(*bytes) + "B"};
}

std::string ParPar::slice_dist(const std::string& distribution) {
    if (distribution == "uniform") {
        return "uniform";
    }
    if (distribution == "pow2") {
        return "pow2";
    }
    return "equal";  // "balanced", "equal" and anything else
}

// Takes the last blank-separated word before the sign: "Done: 37.5%" gives 37.5, and "45 %" gives
// 45 because the text is trimmed first. A word that is no plain number gives none.
std::optional<double> ParPar::parse_progress(std::string_view line) {
    auto pct = line.find('%');
    if (pct == std::string_view::npos) {
        return std::nullopt;
    }
    std::string before = trim(line.substr(0, pct));
    auto ws = before.find_last_of(" \t\n\v\f\r");
    std::string word = ws == std::string::npos ? before : before.substr(ws + 1);
    return read_double(word);
}

std::vector<std::string> ParPar::build_command(const std::vector<fs::path>& input_files, const fs::path& output_dir,
                                               const ParParOptions& options, int mem_mb) const {
    // Out-of-range settings are pulled into 1..100 instead of being refused: 0 becomes "1%" and
    // 250 becomes "100%". generate repeats this clamp for its log line, so change both together.
    const int redundancy = std::max(1, std::min(100, options.redundancy_percent));
    std::vector<std::string> cmd = {_binary, "--recovery-slices", std::to_string(redundancy) + "%"};
    if (options.threads > 0) {
        cmd.push_back("--threads");
        cmd.push_back(std::to_string(options.threads));
    }
    cmd.push_back("--memory");
    cmd.push_back(std::to_string(mem_mb) + "M");
    for (auto& a : block_size_args(options.block_size)) {
        cmd.push_back(std::move(a));
    }
    cmd.push_back("--auto-slice-size");
    cmd.push_back("--slice-dist");
    cmd.push_back(slice_dist(options.distribution));
    cmd.push_back("--out");
    cmd.push_back((output_dir / base_name(input_files)).string());
    cmd.push_back("--overwrite");
    // Ends the options, so an input file whose name starts with a dash is still taken as a file.
    cmd.push_back("--");
    for (const auto& f : input_files) {
        cmd.push_back(f.string());
    }
    return cmd;
}

std::vector<fs::path> ParPar::generate(const std::vector<fs::path>& input_files, const fs::path& output_dir,
                                       const ParParOptions& options) const {
    fs::create_directories(output_dir);
    const std::string base = base_name(input_files);
    const int redundancy = std::max(1, std::min(100, options.redundancy_percent));
    const int mem_mb = memory_limit_mb(available_memory_bytes());
    log()->debug("ParPar memory limit: {} MB", mem_mb);
    std::vector<std::string> cmd = build_command(input_files, output_dir, options, mem_mb);

    log()->info("ParPar: Generating PAR2 for {} files (redundancy={}%, dist={})", input_files.size(), redundancy,
                options.distribution);

    ProcessOptions popts;
    popts.argv = std::move(cmd);
    // Matches the count asked of tail() below; with fewer lines kept, the error message would get
    // shorter.
    popts.keep_lines = ERROR_TAIL_LINES;
    popts.line_separators = "\n";
    popts.skip_blank_lines = false;  // every line counts for the error text
    popts.stop_token = options.stop_token;
    const ProcessResult result =
        run_tool_with_progress(std::move(popts), "parpar", options.progress_callback, &parse_progress);

    // Tested before ok() so that a stopped run is reported as cancelled and not as a failure with
    // an exit code.
    if (result.cancelled) {
        throw ParParError("parpar cancelled");
    }
    if (!result.ok()) {
        throw ParParError("parpar failed (exit " + std::to_string(result.status_code()) + "):\n" +
                          result.tail(ERROR_TAIL_LINES));
    }

    std::vector<fs::path> par_files;
    for (const auto& entry : fs::directory_iterator(output_dir)) {
        const std::string name = entry.path().filename().string();
        // The length test must come first: for a name under five characters, size() - 5 would wrap
        // around. Any .par2 file in this directory whose name starts with the base counts,
        // whichever run wrote it; subdirectories are not searched.
        if (name.size() >= 5 && name.compare(0, base.size(), base) == 0 &&
            name.compare(name.size() - 5, 5, ".par2") == 0) {
            par_files.push_back(entry.path());
        }
    }
    // directory_iterator gives entries in no specified order, so sorting makes the result
    // repeatable.
    std::sort(par_files.begin(), par_files.end(),
              [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
    log()->info("ParPar: Generated {} PAR2 file(s).", par_files.size());
    return par_files;
}

}  // namespace corvan
