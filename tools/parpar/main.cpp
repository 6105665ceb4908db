// parpar: the PAR2 2.0 creator of the tool folder.
//
// Accepts the command line the uploader's PAR2 wrapper uses
//   parpar --recovery-slices 10%|<count> [--threads N] [--memory 512M]
//          [--input-slices 256K|<bytes>B|<count>] [--auto-slice-size]
//          [--slice-dist equal|uniform|pow2] --out <base> [--overwrite] -- <files...>
// and writes "<base>.par2" plus volume files "<base>.volA+B.par2" itself (see
// par2_creator.h). Progress goes to standard output as one line per percent
// ("Processing: 12.0%"); errors go to standard error as "parpar: <reason>".
// Exit codes: 0 done, 1 the set could not be made, 2 a command line it cannot
// map, 128 + n when stopped by signal n (nothing is left behind then).

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "par2_creator.h"

namespace fs = std::filesystem;
using namespace corvan::par2;

namespace {

// Turns a command line into one CreateJob and runs it through create_recovery_set. The options are
// parsed first, then the inputs are checked and measured, the slice size is settled, and the
// recovery count is worked out from the resulting slice count, so these steps cannot be reordered.
// Command line mistakes leave through usage_error, while failures of the creator arrive as
// exceptions. A signal handler and the running job share g_cancel, and g_signal later tells main
// whether an exception came from a stop request.
constexpr std::uint64_t DEFAULT_SLICE_SIZE = 1024 * 1024;
constexpr std::uint64_t DEFAULT_MEMORY = 512ull << 20;

std::atomic<bool> g_cancel{false};
volatile std::sig_atomic_t g_signal = 0;

// The number is stored before the flag, so that code reacting to g_cancel finds g_signal already
// set. Nothing else happens here because a handler may only do async-signal-safe work.
void on_signal(int sig) {
    g_signal = sig;
    g_cancel.store(true);
}

// As this never returns, callers can dereference an optional right after testing it. The message
// is passed as an argument, not as the format, so a % typed by the user prints as it is.
[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "parpar: %s\n", message.c_str());
    std::fprintf(stderr,
                 "usage: parpar --recovery-slices <n>%%|<count> [--threads <n>] [--memory <n>M] "
                 "[--input-slices <size>[B|K|M|G]|<count>] [--auto-slice-size] "
                 "[--slice-dist equal|uniform|pow2] [--kernel <name>] --out <base> [--overwrite] -- <files...>\n");
    std::exit(2);
}

std::optional<double> parse_number(std::string_view text) {
    // Without this test an empty text would pass as 0: strtod converts nothing and end equals the
    // end of the string.
    if (text.empty()) {
        return std::nullopt;
    }
    // strtod needs a terminated string, which a string_view does not promise.
    std::string s(text);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    // The whole text has to be consumed, so "12x" is refused. Range errors, infinities, NaN and
    // negative numbers are refused too, but fractions and forms such as "1e3" pass; callers that
    // need whole numbers check that themselves.
    if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(v) || v < 0) {
        return std::nullopt;
    }
    return v;
}

// "512M", "2G", "1024K", "300" (MiB) -> bytes.
std::optional<std::uint64_t> parse_memory(std::string value) {
    if (value.empty()) {
        return std::nullopt;
    }
    double factor = 1024.0 * 1024;
    char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(value.back())));
    if (unit == 'K' || unit == 'M' || unit == 'G' || unit == 'B') {
        value.pop_back();
        factor = unit == 'K' ? 1024.0 : unit == 'G' ? 1024.0 * 1024 * 1024 : unit == 'B' ? 1.0 : factor;
    }
    auto n = parse_number(value);
    // The range is tested while the value is still a double, since converting one that does not
    // fit the integer is undefined. "1024K" is exactly the 1 MiB minimum; "1023K" is refused.
    if (!n || *n * factor < 1024 * 1024 || *n * factor > 1e15) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(*n * factor);
}

struct SliceSetting {
    bool is_size = true;  // a slice size in bytes, otherwise a slice count
    std::uint64_t value = 0;
};

// "256K", "1M", "524288B" -> size in bytes; "2000" -> 2000 slices.
std::optional<SliceSetting> parse_slices(std::string value) {
    if (value.empty()) {
        return std::nullopt;
    }
    char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(value.back())));
    // Zero stands for "no unit" and makes the value a slice count further down.
    std::uint64_t factor = 0;
    switch (unit) {
        case 'B': factor = 1; break;
        case 'K': factor = 1024; break;
        case 'M': factor = 1024 * 1024; break;
        case 'G': factor = 1024ULL * 1024 * 1024; break;
        default: break;
    }
    // An unknown last letter stays in the text, so parse_number refuses "20x".
    if (factor != 0) {
        value.pop_back();
    }
    auto n = parse_number(value);
    // The lower bound applies to the number before its unit, and it guarantees a count of at least
    // 1, which main divides by.
    if (!n || *n < 1 || *n * static_cast<double>(std::max<std::uint64_t>(factor, 1)) > 1e15) {
        return std::nullopt;
    }
    if (factor == 0) {
        return SliceSetting{false, static_cast<std::uint64_t>(*n)};
    }
    return SliceSetting{true, static_cast<std::uint64_t>(*n * static_cast<double>(factor))};
}

std::uint64_t round_up4(std::uint64_t v) {
    // PAR2 wants slice sizes that are multiples of 4: 5 becomes 8, and 8 stays 8.
    return (v + 3) / 4 * 4;
}

// Rounds up per file, because a slice never spans two files: sizes 5 and 9 with slices of 8 give 1
// + 2 = 3, although 14 bytes together would fit in 2. slice must not be zero.
std::uint64_t slice_count(const std::vector<std::uint64_t>& sizes, std::uint64_t slice) {
    std::uint64_t n = 0;
    for (auto s : sizes) {
        n += (s + slice - 1) / slice;
    }
    return n;
}

// Deepest folder that holds every path.
fs::path common_parent(const std::vector<fs::path>& files) {
    // Needs at least one path. Starting from the first file's folder, each further file can only
    // shorten the result.
    fs::path common = files.front().parent_path();
    for (const auto& f : files) {
        fs::path dir = f.parent_path();
        fs::path joined;
        auto a = common.begin();
        auto b = dir.begin();
        // Compares whole path components, not characters, so /a/b/x and /a/bc/y share /a and not
        // /a/b.
        for (; a != common.end() && b != dir.end() && *a == *b; ++a, ++b) {
            joined /= *a;
        }
        common = joined;
    }
    return common.empty() ? fs::path("/") : common;
}

// One line per whole percent; callers are serialised by the creator.
void print_progress(double pct) {
    // Starts below zero so that 0% gets a line; afterwards only a higher whole percent prints, so
    // 12.7 after 12.2 stays silent.
    static int last = -1;
    const int whole = static_cast<int>(std::floor(std::min(pct, 100.0)));
    if (whole > last) {
        last = whole;
        std::printf("Processing: %.1f%%\n", static_cast<double>(whole));
        // Output to a pipe is normally buffered in full, so without the flush a reading program
        // would get the lines late.
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string recovery = "10%";
    unsigned threads = 0;
    const Gf16Kernel* kernel = nullptr;  // none: the fastest this CPU runs
    std::uint64_t memory = DEFAULT_MEMORY;
    std::optional<SliceSetting> slices;
    bool auto_slice_size = false;
    VolumeScheme scheme = VolumeScheme::Uniform;
    std::optional<std::string> out;
    bool overwrite = false;
    std::vector<fs::path> inputs;

    bool files_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A lone "-" and an empty argument count as file names. Files may also stand between
        // options; after "--" everything is a file, even with a leading dash.
        if (files_only || arg.empty() || arg[0] != '-' || arg == "-") {
            inputs.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            files_only = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> inline_value;
        // Only long options take "=value", split at the first "=": --out=a=b gives "a=b".
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }
        // Takes the inline value or else consumes the next argument by advancing i, so a branch
        // must call it only once. The next argument is taken even when it starts with a dash.
        auto value = [&]() -> std::string {
            if (inline_value) {
                return *inline_value;
            }
            if (i + 1 >= argc) {
                usage_error("option " + name + " needs a value");
            }
            return argv[++i];
        };
        if (name == "--recovery-slices" || name == "-r") {
            recovery = value();
        } else if (name == "--threads" || name == "-t") {
            auto n = parse_number(value());
            // Whole numbers from 0 to 1024; 0 equals leaving the option out.
            if (!n || *n != std::floor(*n) || *n > 1024) {
                usage_error("invalid --threads value");
            }
            threads = static_cast<unsigned>(*n);
        } else if (name == "--memory" || name == "-m") {
            auto m = parse_memory(value());
            if (!m) {
                usage_error("invalid --memory value");
            }
            memory = *m;
        } else if (name == "--input-slices" || name == "-s") {
            slices = parse_slices(value());
            if (!slices) {
                usage_error("invalid --input-slices value");
            }
        } else if (name == "--auto-slice-size") {
            auto_slice_size = true;
        } else if (name == "--slice-dist") {
            const std::string dist = value();
            if (dist == "equal" || dist == "uniform") {
                scheme = VolumeScheme::Uniform;
            } else if (dist == "pow2") {
                scheme = VolumeScheme::Pow2;
            } else {
                usage_error("invalid --slice-dist value");
            }
        } else if (name == "--kernel") {
            // Forces one multiply kernel (benchmarks and tests); the default is the fastest.
            const std::string wanted = value();
            kernel = gf16_kernel_named(wanted);
            if (!kernel) {
                std::string names;
                std::size_t n = 0;
                const Gf16Kernel* const* all = gf16_kernels(&n);
                for (std::size_t k = 0; k < n; ++k) {
                    names += std::string(k ? ", " : "") + all[k]->name;
                }
                usage_error("unknown --kernel " + wanted + " (this CPU runs: " + names + ")");
            }
        } else if (name == "--out" || name == "-o") {
            out = value();
        } else if (name == "--overwrite" || name == "-O") {
            overwrite = true;
        } else if (name == "--help" || name == "-h") {
            std::printf("parpar: PAR2 2.0 recovery file creator (Reed-Solomon over GF(2^16), all cores)\n");
            std::printf("usage: parpar --recovery-slices <n>%%|<count> [--threads <n>] [--memory <n>M] "
                        "[--input-slices <size>[B|K|M|G]|<count>] [--auto-slice-size] "
                        "[--slice-dist equal|uniform|pow2] [--kernel <name>] --out <base> [--overwrite] -- <files...>\n");
            return 0;
        } else {
            usage_error("unknown option " + name);
        }
    }
    // Checked after the loop, so the options can come in any order.
    if (!out || out->empty()) {
        usage_error("--out is required");
    }
    if (inputs.empty()) {
        usage_error("no input files");
    }

    std::vector<fs::path> files;
    std::vector<std::uint64_t> sizes;
    std::uint64_t total = 0;
    for (const auto& in : inputs) {
        std::error_code ec;
        fs::path abs = fs::absolute(in, ec);
        if (ec || !fs::is_regular_file(abs, ec)) {
            std::fprintf(stderr, "parpar: input file not found: %s\n", in.c_str());
            return 2;
        }
        const std::uint64_t size = fs::file_size(abs, ec);
        // Empty files have no data to slice. Skipping before both push_back calls keeps sizes and
        // files matched by index.
        if (size == 0) {
            std::printf("Skipping empty file: %s\n", in.c_str());
            continue;
        }
        sizes.push_back(size);
        total += size;
        // Removing "." and ".." lets common_parent compare components by name; symbolic links are
        // not resolved.
        files.push_back(abs.lexically_normal());
    }
    if (files.empty()) {
        std::fprintf(stderr, "parpar: nothing to protect: every input file is empty\n");
        return 1;
    }

    // Slice size: given, or derived from a slice count; raised when the input would
    // need more slices than PAR2 allows.
    std::uint64_t slice_size = DEFAULT_SLICE_SIZE;
    if (slices && slices->is_size) {
        slice_size = slices->value;
    } else if (slices) {
        // Only a starting point: for sizes 5 and 9 and a wanted count of 2, this gives 7, rounded
        // to 8 below, and the files then take 3 slices.
        slice_size = (total + slices->value - 1) / slices->value;
    }
    slice_size = round_up4(std::max<std::uint64_t>(4, slice_size));
    std::uint64_t count = slice_count(sizes, slice_size);
    // A size that was given or left at the default is not changed silently; it may grow only with
    // --auto-slice-size or a requested count.
    if (count > MAX_INPUT_SLICES && !(auto_slice_size || (slices && !slices->is_size))) {
        usage_error("too many input slices (" + std::to_string(count) + "); use a larger --input-slices");
    }
    while (count > MAX_INPUT_SLICES) {
        // Every file takes at least one slice however large slices get, so growing them cannot
        // bring the count below the number of files.
        if (files.size() >= MAX_INPUT_SLICES) {
            usage_error("too many input files");
        }
        // Scales the size by the excess: twice the allowed count doubles it. Rounding per file can
        // leave the count too high, hence the loop, and the step of at least 4 bytes ensures
        // progress.
        slice_size = round_up4(std::max(slice_size + 4, slice_size * count / MAX_INPUT_SLICES));
        count = slice_count(sizes, slice_size);
    }

    // Recovery slices: "<n>%" of the input slices (rounded, at least one), or a count.
    std::uint64_t recovery_count = 0;
    if (!recovery.empty() && recovery.back() == '%') {
        auto pct = parse_number(std::string_view(recovery).substr(0, recovery.size() - 1));
        if (!pct) {
            usage_error("invalid --recovery-slices value");
        }
        // Uses the final slice count: 10% of 25 is 2.5 and becomes 3. 10% of 3 rounds to 0 and is
        // raised to 1 below, while "0%" stays 0.
        recovery_count = static_cast<std::uint64_t>(std::floor(static_cast<double>(count) * *pct / 100.0 + 0.5));
        if (*pct > 0) {
            recovery_count = std::max<std::uint64_t>(recovery_count, 1);
        }
    } else {
        auto n = parse_number(recovery);
        if (!n || *n != std::floor(*n)) {
            usage_error("invalid --recovery-slices value");
        }
        recovery_count = static_cast<std::uint64_t>(*n);
    }
    // Has to come before the cast to 32 bits in the job, which would otherwise cut off large
    // counts.
    if (recovery_count > MAX_RECOVERY_SLICES) {
        usage_error("too many recovery slices (" + std::to_string(recovery_count) + ", at most " +
                    std::to_string(MAX_RECOVERY_SLICES) + ")");
    }

    fs::path index = fs::absolute(fs::path(*out)).lexically_normal();
    if (index.extension() != ".par2") {
        // Appends instead of replacing an extension, so "show.s01" becomes "show.s01.par2".
        index += ".par2";
    }

    CreateJob job;
    const fs::path base_dir = common_parent(files);
    for (const auto& f : files) {
        // Names are stored relative to the common folder with forward slashes: /a/b/x and /a/c/x
        // become "b/x" and "c/x", so equal file names stay distinct.
        job.inputs.push_back({f, f.lexically_relative(base_dir).generic_string()});
    }
    job.slice_size = slice_size;
    job.recovery_count = static_cast<std::uint32_t>(recovery_count);
    job.scheme = scheme;
    job.index_file = index;
    job.overwrite = overwrite;
    job.threads = threads;
    job.kernel = kernel;
    job.memory_limit = memory;
    job.progress = print_progress;
    job.cancel = &g_cancel;

    // Zeroed flags mean no SA_RESTART, so a blocking system call can fail with EINTR when a signal
    // arrives. Until the handlers are installed, these signals keep the action the process started
    // with.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(sig, &sa, nullptr);
    }

    std::printf("Input: %zu file(s), %llu slice(s) of %llu bytes; recovery: %llu slice(s)\n", files.size(),
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(slice_size),
                static_cast<unsigned long long>(recovery_count));
    print_progress(0);
    try {
        const auto written = create_recovery_set(job);
        // Prints nothing if the creator already reported 100.
        print_progress(100);
        std::printf("Wrote %zu file(s)\n", written.size());
        return 0;
    } catch (const std::exception& e) {
        // After a signal, the exception counts as the stop itself and no error is printed: SIGINT
        // (2) gives 130, SIGTERM (15) gives 143. A job that still finishes returns 0.
        if (g_signal != 0) {
            return 128 + g_signal;
        }
        std::fprintf(stderr, "parpar: %s\n", e.what());
        return 1;
    }
}
