// PAR2 creation: the tool folder's parpar against Debian's `par2 create` on the same
// input in the same run. The input is what an upload of 1 GiB hands the PAR2
// wrapper with default settings: 7z parts of 50 MiB (the automatic part size below
// 2 GiB), 10 % redundancy, the wrapper's default block size and memory rule, built
// by the wrapper itself. Prints wall time, MB/s (input bytes per second) and CPU
// seconds of each tool, the GF(2^16) kernel in use and its single-core rate, and
// the load of the machine.
//
// Options: --size-mb N (input, default 1024), --par2-mb N (par2 runs on the first
// N MiB and its times are scaled linearly, which understates them: the work grows
// with the square of the input at a fixed percentage; default: the whole input), --repeat N (parpar runs,
// default 3), --skip-par2, --dir PATH (where the input is written, default the
// temp folder), --single-mb N (instead: one file of N MiB against `openssl md5` of
// it), --kernel NAME (parpar runs with that multiply kernel instead of the fastest),
// --threads N (parpar runs with N worker threads instead of one per core: with
// `taskset` on fewer cores, for measuring without taking the whole machine). Every
// parpar line is followed by the wall time its CPU seconds give on all the machine's
// cores when nothing else limits it (CPU s / cores): a run on two pinned cores thus
// says what the whole machine should take, and a run on all cores how far from that
// its serial parts keep it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "gf16.h"
#include "utils/process.h"
#include "wrappers/parpar_wrapper.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t PART = 50 * MiB;

struct Timing {
    double wall = 0;
    double cpu = 0;
    bool ok = false;
};

double children_cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

Timing timed_run(std::vector<std::string> argv, const fs::path& cwd) {
    corvan::ProcessOptions o;
    o.argv = std::move(argv);
    o.working_dir = cwd;
    const double cpu0 = children_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    const corvan::ProcessResult r = corvan::run_process(o);
    Timing t;
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t.cpu = children_cpu_seconds() - cpu0;
    t.ok = r.ok();
    if (!t.ok) {
        std::fprintf(stderr, "%s failed: %s\n%s\n", o.argv.front().c_str(), r.describe().c_str(), r.tail().c_str());
    }
    return t;
}

// Incompressible bytes, fast: an xorshift stream, in files of at most `part` bytes.
std::vector<fs::path> write_parts(const fs::path& dir, std::uint64_t total, std::uint64_t part = PART,
                                  const char* pattern = "bench.7z.%03llu") {
    std::vector<fs::path> parts;
    std::vector<std::uint64_t> buf(std::min(PART, part) / 8);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0, n = 1; done < total; ++n) {
        const std::uint64_t size = std::min(part, total - done);
        char name[32];
        std::snprintf(name, sizeof name, pattern, static_cast<unsigned long long>(n));
        parts.push_back(dir / name);
        std::ofstream out(parts.back(), std::ios::binary);
        for (std::uint64_t put = 0; put < size;) {
            for (auto& w : buf) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                w = state;
            }
            const std::uint64_t k = std::min<std::uint64_t>(buf.size() * 8, size - put);
            out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(k));
            put += k;
        }
        done += size;
    }
    return parts;
}

void print_row(const char* what, std::uint64_t bytes, const Timing& t, double scale = 1.0) {
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("%-28s %8.2f s %9.1f MB/s %8.2f CPU s (%.2f CPU s/GB)%s\n", what, t.wall * scale,
                mb / t.wall, t.cpu * scale, t.cpu / (mb / 1000), t.ok ? "" : "  FAILED");
}

// The wall time of a parpar run if its CPU seconds were spread over every core.
void print_cpu_bound(const Timing& t) {
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    std::printf("%-28s %8.2f s (%.2f CPU s / %ld cores)\n", "  CPU-bound on all cores", t.cpu / cores, t.cpu,
                cores);
}

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Single-core multiply-accumulate rate of each kernel: 16 sources of 2 KiB into 32
// rows, as the creator calls them, counted in source bytes times rows per second of
// this thread's CPU time. The kernels take turns in short rounds and each reports the
// median and the best of its rounds, so that a load changing while the benchmark runs
// falls on all of them alike.
void kernel_rates() {
    constexpr std::size_t SOURCES = 16;
    constexpr std::size_t ROWS = 32;
    constexpr std::size_t LEN = 2048;
    constexpr std::size_t STRIDE = LEN + 64;
    constexpr int ROUNDS = 15;
    std::vector<std::uint8_t> data(SOURCES * STRIDE), rows(ROWS * STRIDE);
    std::uint32_t state = 0x2545F491u;
    for (auto& b : data) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    std::vector<const std::uint8_t*> srcs;
    std::vector<std::uint8_t*> dsts;
    for (std::size_t i = 0; i < SOURCES; ++i) {
        srcs.push_back(data.data() + i * STRIDE);
    }
    for (std::size_t r = 0; r < ROWS; ++r) {
        dsts.push_back(rows.data() + r * STRIDE);
    }
    std::size_t n = 0;
    const corvan::par2::Gf16Kernel* const* kernels = corvan::par2::gf16_kernels(&n);
    std::vector<std::vector<std::uint8_t>> coeffs(n);
    std::vector<std::vector<double>> rates(n);
    for (std::size_t k = 0; k < n; ++k) {
        coeffs[k].resize(ROWS * SOURCES * kernels[k]->coeff_size);
        for (std::size_t i = 0; i < ROWS * SOURCES; ++i) {
            kernels[k]->prepare(coeffs[k].data() + i * kernels[k]->coeff_size,
                                static_cast<std::uint16_t>(0x1234 + 77 * i));
        }
    }
    for (int round = 0; round < ROUNDS; ++round) {
        for (std::size_t k = 0; k < n; ++k) {
            const auto& kernel = *kernels[k];
            std::uint64_t bytes = 0;
            const double t0 = thread_cpu_seconds();
            double secs = 0;
            while (secs < 0.02) {
                kernel.muladd(dsts.data(), ROWS, srcs.data(), 0, coeffs[k].data(), SOURCES * kernel.coeff_size,
                              SOURCES, LEN);
                bytes += ROWS * SOURCES * LEN;
                secs = thread_cpu_seconds() - t0;
            }
            rates[k].push_back(static_cast<double>(bytes) / secs / 1e9);
        }
    }
    for (std::size_t k = 0; k < n; ++k) {
        std::sort(rates[k].begin(), rates[k].end());
        std::printf("  kernel %-12s %8.1f GB/s on one core (median of %d rounds; best %.1f)\n", kernels[k]->name,
                    rates[k][rates[k].size() / 2], ROUNDS, rates[k].back());
    }
}

// One file of `mb` MiB with the wrapper's default command line against
// `openssl md5` of the same file: the whole-file MD5 is the floor of the set's time.
// parpar's command line as the PAR2 wrapper builds it with default settings, with
// `--kernel` added when one is asked for.
std::vector<std::string> parpar_command(const std::vector<fs::path>& files, const fs::path& out,
                                        const std::string& kernel, int threads) {
    const corvan::ParPar wrapper(fs::path(CORVAN_TOOL_DIR) / "parpar");
    const int mem_mb = corvan::ParPar::memory_limit_mb(corvan::ParPar::available_memory_bytes());
    corvan::ParParOptions options;
    options.threads = threads;
    auto cmd = wrapper.build_command(files, out, options, mem_mb);
    if (!kernel.empty()) {
        const auto end = std::find(cmd.begin(), cmd.end(), "--");
        cmd.insert(end, {"--kernel", kernel});
    }
    return cmd;
}

int single_file(const fs::path& dir, std::uint64_t mb, int repeat, const std::string& kernel, int threads) {
    fs::create_directories(dir / "in");
    const std::uint64_t bytes = mb * MiB;
    const auto files = write_parts(dir / "in", bytes, bytes, "single-%03llu.bin");
    std::printf("one file of %llu MiB\n", static_cast<unsigned long long>(mb));
    const auto cmd = parpar_command(files, dir / "out", kernel, threads);
    std::vector<double> md5s, sets;
    bool ok = true;
    for (int r = 0; r < repeat; ++r) {
        const Timing m = timed_run({"openssl", "md5", files.front().string()}, dir);
        print_row("openssl md5", bytes, m);
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
        const Timing t = timed_run(cmd, dir);
        print_row("parpar", bytes, t);
        print_cpu_bound(t);
        md5s.push_back(m.wall);
        sets.push_back(t.wall);
        ok = ok && m.ok && t.ok;
    }
    std::sort(md5s.begin(), md5s.end());
    std::sort(sets.begin(), sets.end());
    const double md5 = md5s[md5s.size() / 2];
    const double set = sets[sets.size() / 2];
    std::printf("median of %d: parpar %.2f s, openssl md5 %.2f s: %.2fx the MD5 time\n", repeat, set, md5, set / md5);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t size_mb = 1024;
    std::uint64_t par2_mb = 0;
    int repeat = 3;
    bool skip_par2 = false;
    std::uint64_t single_mb = 0;
    std::string kernel;
    int threads = 0;
    fs::path base = fs::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--size-mb") {
            size_mb = std::stoull(next());
        } else if (a == "--par2-mb") {
            par2_mb = std::stoull(next());
        } else if (a == "--repeat") {
            repeat = std::max(1, std::stoi(next()));
        } else if (a == "--skip-par2") {
            skip_par2 = true;
        } else if (a == "--dir") {
            base = next();
        } else if (a == "--single-mb") {
            single_mb = std::stoull(next());
        } else if (a == "--kernel") {
            kernel = next();
        } else if (a == "--threads") {
            threads = std::max(0, std::stoi(next()));
        } else {
            std::fprintf(stderr, "usage: bench_par2 [--size-mb N] [--par2-mb N] [--repeat N] [--skip-par2] [--dir P] "
                                 "[--single-mb N] [--kernel NAME] [--threads N]\n");
            return 2;
        }
    }
    std::string tmpl = (base / "bench_par2-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = tmpl;
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};

    if (single_mb > 0) {
        return single_file(dir, single_mb, repeat, kernel, threads);
    }

    const std::uint64_t total = size_mb * MiB;
    fs::create_directories(dir / "in");
    const auto parts = write_parts(dir / "in", total);

    double load[3] = {};
    ::getloadavg(load, 3);
    std::printf("PAR2 creation of %llu MiB in %zu parts of 50 MiB, 10%% recovery, %ld cores, load %.2f %.2f %.2f\n",
                static_cast<unsigned long long>(size_mb), parts.size(), ::sysconf(_SC_NPROCESSORS_ONLN), load[0],
                load[1], load[2]);
    kernel_rates();

    // The command line exactly as the PAR2 wrapper builds it with default settings.
    const int mem_mb = corvan::ParPar::memory_limit_mb(corvan::ParPar::available_memory_bytes());
    const auto cmd = parpar_command(parts, dir / "out", kernel, threads);
    std::string shown;
    for (std::size_t i = 0; i < cmd.size() && cmd[i] != "--"; ++i) {
        shown += (i ? " " : "") + (i ? cmd[i] : std::string("parpar"));
    }
    std::printf("  %s -- <%zu parts>\n", shown.c_str(), parts.size());

    std::vector<double> walls;
    Timing best;
    for (int r = 0; r < repeat; ++r) {
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
        const Timing t = timed_run(cmd, dir);
        print_row(("parpar run " + std::to_string(r + 1)).c_str(), total, t);
        print_cpu_bound(t);
        if (r == 0 || t.wall < best.wall) {
            best = t;
        }
    }
    if (skip_par2) {
        return best.ok ? 0 : 1;
    }

    // par2 create with the same block size, redundancy and uniform volume files.
    const std::uint64_t par2_bytes = par2_mb ? std::min(par2_mb * MiB, total) : total;
    std::vector<std::string> par2 = {"par2", "create", "-q", "-s262144", "-r10", "-u", "-m" + std::to_string(mem_mb),
                                     "-B" + (dir / "in").string(), (dir / "p" / "bench.par2").string()};
    std::uint64_t given = 0;
    for (const auto& p : parts) {
        if (given >= par2_bytes) {
            break;
        }
        par2.push_back(p.string());
        given += fs::file_size(p);
    }
    fs::create_directories(dir / "p");
    const Timing p2 = timed_run(par2, dir / "in");
    const double scale = static_cast<double>(total) / static_cast<double>(given);
    print_row(given == total ? "par2 create" : "par2 create (scaled, low)", given, p2, scale);
    std::printf("parpar (best of %d) is %.1fx as fast as par2 create (wall), %.1fx less CPU\n", repeat,
                p2.wall * scale / best.wall, p2.cpu * scale / best.cpu);
    return best.ok && p2.ok ? 0 : 1;
}
