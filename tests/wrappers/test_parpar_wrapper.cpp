/*
 * Checks the ParPar wrapper from its argument rules up to real PAR2 sets. Table tests compare the
 * command line, memory limit, block size, distribution and progress parsing with fixed results. A
 * stub program stands in for parpar where a chosen output and exit code are needed. The real tool
 * then writes a set from scratch files, and copies of that set under a plain name go to par2 for
 * verification and repair. The last test stops a running tool and checks that no child process
 * remains.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "support/log_capture.h"
#include "support/packing_paths.h"
#include "support/scratch_dir.h"
#include "utils/process.h"
#include "wrappers/parpar_wrapper.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using corvan::testing::ScopedEnv;
using corvan::testing::ScratchDir;

// Set during static initialisation, before any test runs. The ParPar constructor throws for a
// missing binary, so without the tool the tests using this path fail instead of being skipped.
const fs::path PARPAR = corvan::testing::tool_dir() / "parpar";

std::string stub() {
    return corvan::testing::helper_program("packing_stub");
}

// The output of mt19937 is fixed by the C++ standard, so the same size and seed give the same
// bytes on each run.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) {
        c = static_cast<char>(gen() & 0xFF);
    }
    return out;
}

ProcessResult run_par2(std::vector<std::string> args, const fs::path& cwd) {
    // The program name goes in front, so callers pass only the par2 subcommand and its arguments.
    args.insert(args.begin(), "par2");
    return corvan::testing::run_tool(std::move(args), cwd);
}

// par2 itself refuses '*' and '?' in the name of a set it reads, so the set is
// checked through copies under a plain name; the data files are found under
// the names recorded inside the set.
fs::path plain_copy_of_set(const std::vector<fs::path>& set, const std::string& base, const fs::path& dir) {
    // Stays empty when the set holds no index file, which callers can test for.
    fs::path index;
    for (const auto& f : set) {
        // Swaps the base for "check" and keeps the rest: with base "x.7z", "x.7z.vol00+01.par2"
        // becomes "check.vol00+01.par2". The names must begin with base, and dir must already
        // exist because copy_file does not create it.
        const fs::path copy = dir / ("check" + f.filename().string().substr(base.size()));
        fs::copy_file(f, copy, fs::copy_options::overwrite_existing);
        if (copy.filename() == "check.par2") {
            index = copy;
        }
    }
    return index;
}

TEST(ParPar, MissingBinaryIsRefused) {
    ScratchDir dir;
    // The second path exists but is a folder, so existence alone must not be enough to accept a
    // binary.
    for (const fs::path& p : {dir / "nothing", dir.path()}) {
        try {
            ParPar par(p);
            FAIL() << "accepted " << p;
        } catch (const ToolNotFoundError& e) {
            EXPECT_EQ(std::string(e.what()), "parpar binary not found: " + p.string());
        }
    }
}

TEST(ParPar, CommandLineTable) {
    // The memory limit is passed in by the table, so the expected commands do not depend on the
    // machine's free memory.
    const ParPar par(PARPAR);
    const std::string bin = PARPAR.string();
    const std::vector<fs::path> inputs = {"/T/x.7z.001", "/T/x.7z.002"};
    struct Case {
        const char* what;
        std::vector<fs::path> inputs;
        ParParOptions opts;
        int mem;
        std::vector<std::string> want;
    };
    // Redundancy is held between 1 and 100: 0 and -4 give 1%, 150 gives 100%. A negative thread
    // count leaves out --threads. The output name is the first input without its part number, so
    // /T/x.7z.001 gives /T/x.7z. The "--" before the inputs keeps a name with a leading dash from
    // being read as an option.
    const std::vector<Case> cases = {
        {"defaults",
         inputs,
         {},
         512,
         {bin, "--recovery-slices", "10%", "--memory", "512M", "--input-slices", "256K", "--auto-slice-size",
          "--slice-dist", "equal", "--out", "/T/x.7z", "--overwrite", "--", "/T/x.7z.001", "/T/x.7z.002"}},
        {"redundancy below 1, threads, pow2, bytes",
         inputs,
         {.redundancy_percent = 0, .block_size = std::int64_t{65536}, .distribution = "pow2", .threads = 8},
         2048,
         {bin, "--recovery-slices", "1%", "--threads", "8", "--memory", "2048M", "--input-slices", "65536B",
          "--auto-slice-size", "--slice-dist", "pow2", "--out", "/T/x.7z", "--overwrite", "--", "/T/x.7z.001",
          "/T/x.7z.002"}},
        {"redundancy above 100, negative threads, unreadable size, unknown distribution",
         inputs,
         {.redundancy_percent = 150, .block_size = std::string("auto"), .distribution = "POW2", .threads = -3},
         256,
         {bin, "--recovery-slices", "100%", "--memory", "256M", "--auto-slice-size", "--slice-dist", "equal",
          "--out", "/T/x.7z", "--overwrite", "--", "/T/x.7z.001", "/T/x.7z.002"}},
        {"no input: base name recovery, nothing after --",
         {},
         {.redundancy_percent = -4, .distribution = "uniform"},
         384,
         {bin, "--recovery-slices", "1%", "--memory", "384M", "--input-slices", "256K", "--auto-slice-size",
          "--slice-dist", "uniform", "--out", "/T/recovery", "--overwrite", "--"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(par.build_command(c.inputs, "/T", c.opts, c.mem), c.want) << c.what;
    }
}

TEST(ParPar, MemoryRule) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    // The figures fit a quarter of the available memory, held between 256 and 2048 MB: 1536 / 4 =
    // 384, 16384 / 4 = 4096 is cut to 2048, and 512 / 4 = 128 is raised to 256. An unknown amount
    // gives 512, unlike a known amount of 0, which gives 256.
    const std::pair<std::optional<std::uint64_t>, int> cases[] = {
        {16384 * MiB, 2048}, {1536 * MiB, 384}, {512 * MiB, 256}, {std::nullopt, 512}, {0, 256},
    };
    for (auto [avail, want] : cases) {
        EXPECT_EQ(ParPar::memory_limit_mb(avail), want);
    }
    // ASSERT ends the test here if there is no value, so the next line never dereferences an empty
    // optional.
    ASSERT_TRUE(ParPar::available_memory_bytes().has_value());
    EXPECT_GT(*ParPar::available_memory_bytes(), 0u);
}

TEST(ParPar, BlockSizeRule) {
    using Args = std::vector<std::string>;
    const Args dflt = {"--input-slices", "256K"};
    // Units are binary and ignore case: 1.5 MB is 1.5 * 1048576 = 1572864 bytes. An unset size, an
    // empty string, the integer 0 and "Auto" give the default. Lower-case "auto", the string "0",
    // a negative size and a unit without a number give no argument at all.
    const std::pair<ParParBlockSize, Args> cases[] = {
        {std::monostate{}, dflt},
        {std::string(""), dflt},
        {std::int64_t{0}, dflt},
        {std::string("Auto"), dflt},
        {std::string("auto"), {}},
        {std::string("512 KB"), {"--input-slices", "524288B"}},
        {std::string("  1 mb "), {"--input-slices", "1048576B"}},
        {std::string("1.5 MB"), {"--input-slices", "1572864B"}},
        {std::string("2048"), {"--input-slices", "2048B"}},
        {std::string("0"), {}},
        {std::int64_t{65536}, {"--input-slices", "65536B"}},
        {std::string("4 MB"), {"--input-slices", "4194304B"}},
        {std::string("-1 MB"), {}},
        {std::string("MB"), {}},
    };
    for (const auto& [size, want] : cases) {
        EXPECT_EQ(ParPar::block_size_args(size), want);
    }
}

TEST(ParPar, DistributionAndProgressParsing) {
    // Matching is case-sensitive, and a name that is not recognised falls back to "equal" instead
    // of raising an error.
    const std::pair<const char*, const char*> dists[] = {
        {"balanced", "equal"}, {"equal", "equal"}, {"uniform", "uniform"},
        {"pow2", "pow2"},      {"POW2", "equal"},  {"", "equal"},
    };
    for (auto [in, want] : dists) {
        EXPECT_EQ(ParPar::slice_dist(in), want) << in;
    }
    // The first percentage in the line counts, so "5% of 12%" gives 5. A percent sign without a
    // number before it gives no value, which differs from a progress of 0.
    const std::pair<const char*, std::optional<double>> lines[] = {
        {"Calculating: 37.5%", 37.5}, {"100% complete", 100.0}, {"5% of 12%", 5.0},
        {"%", std::nullopt},          {"abc%", std::nullopt},   {"no percent", std::nullopt},
    };
    for (auto [line, want] : lines) {
        EXPECT_EQ(ParPar::parse_progress(line), want) << line;
    }
}

TEST(ParPar, FailureCarriesExitCodeAndLastLines) {
    ScratchDir dir;
    const fs::path input = dir.write("x.7z.001", "data");
    struct Case {
        std::string text;
        int exit;
        std::string want;
    };
    const Case cases[] = {
        {"one\ntwo\nthree\n", 2, "parpar failed (exit 2):\none\ntwo\nthree"},
        {"", 1, "parpar failed (exit 1):\n"},
        // Empty lines count among the last ten; the unfinished last line is one.
        {"1\n2\n3\n4\n5\n6\n7\n8\n9\n\n  \nlast", 3, "parpar failed (exit 3):\n3\n4\n5\n6\n7\n8\n9\n\n\nlast"},
    };
    const ParPar par(stub());
    for (const auto& c : cases) {
        // The stub takes its output and exit code from the environment, so both must be set before
        // generate starts it. The object lives for one pass of the loop.
        ScopedEnv env{{"STUB_TEXT", c.text}, {"STUB_EXIT", std::to_string(c.exit)}};
        try {
            par.generate({input}, dir / "out");
            FAIL() << "no error for exit " << c.exit;
        } catch (const ParParError& e) {
            EXPECT_EQ(std::string(e.what()), c.want);
        }
    }
}

// The PAR2 set made through the tool folder's parpar front is a valid set for
// the real par2: it verifies, and it repairs a damaged part.
TEST(ParPar, RealSetVerifiesAndRepairs) {
    ScratchDir dir;
    const fs::path parts = dir / "parts";
    // The leading dash tests the separation of names from options; the brackets, star, question
    // mark and space test that no name is expanded or split on the way to the tool.
    const std::string base = "-[x]*? name.7z";
    const std::vector<fs::path> inputs = {dir.write("parts/" + base + ".001", random_bytes(3'000'000, 1)),
                                          dir.write("parts/" + base + ".002", random_bytes(1'234'567, 2))};
    const fs::path out = dir / "par2 out";
    std::vector<double> progress;
    // Must exist before generate runs, since the log lines checked below are written during that
    // call.
    corvan::testing::LogCapture logs;
    const ParPar par(PARPAR);
    const auto files = par.generate(inputs, out,
                                    {.redundancy_percent = 20, .block_size = std::string("256 KB"),
                                     .distribution = "pow2",
                                     .progress_callback = [&](double p) { progress.push_back(p); }});
    ASSERT_FALSE(files.empty());
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                               [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); }));
    for (const auto& f : files) {
        EXPECT_EQ(f.parent_path(), out);
        EXPECT_EQ(f.filename().string().rfind(base, 0), 0u) << f;
        EXPECT_EQ(f.extension(), ".par2");
    }
    // The index sorts first because ".par2" comes before ".vol" in byte order.
    EXPECT_EQ(files.front().filename().string(), base + ".par2");
    ASSERT_FALSE(progress.empty());
    for (double p : progress) {
        EXPECT_GE(p, 0.0);
        EXPECT_LE(p, 100.0);
    }
    EXPECT_EQ(logs.from("src.wrappers.parpar_wrapper",
                        "ParPar: Generating PAR2 for 2 files (redundancy=20%, dist=pow2)")
                  .size(),
              1u);
    EXPECT_EQ(logs.from("src.wrappers.parpar_wrapper",
                        "ParPar: Generated " + std::to_string(files.size()) + " PAR2 file(s).")
                  .size(),
              1u);

    const fs::path checks = dir / "checks";
    fs::create_directories(checks);
    const std::string index = plain_copy_of_set(files, base, checks).string();
    ASSERT_FALSE(index.empty());
    // The set's copies lie in checks while the data stays in parts, so -B tells par2 which folder
    // the recorded names belong to.
    ProcessResult verify = run_par2({"verify", "-B" + parts.string(), "--", index}, parts);
    EXPECT_EQ(verify.exit_code, 0) << verify.tail();

    // Damage 100 KB of the first part, then let par2 repair it.
    const std::string original = corvan::testing::read_file(inputs[0]);
    {
        // Opened for both in and out so that the rest of the part survives. With 256 KB slices the
        // zeros touch two slices. The two parts fill 12 + 5 = 17 slices, and 20% of that is over
        // 3, enough for the repair.
        std::fstream f(inputs[0], std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(500'000);
        f << std::string(100'000, '\0');
    }
    ProcessResult repair = run_par2({"repair", "-B" + parts.string(), "--", index}, parts);
    EXPECT_EQ(repair.exit_code, 0) << repair.tail();
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data, as
    // EXPECT_EQ would.
    EXPECT_TRUE(corvan::testing::read_file(inputs[0]) == original) << "first part not repaired";

    // A second run with other settings overwrites the set instead of failing.
    const auto again = par.generate(inputs, out, {.redundancy_percent = 5, .distribution = "balanced"});
    ASSERT_FALSE(again.empty());
    // Clears the first set's copies, because par2 also reads neighbouring volumes with the same
    // base name and could otherwise mix the two sets.
    for (const auto& f : fs::directory_iterator(checks)) {
        fs::remove(f.path());
    }
    const std::string index2 = plain_copy_of_set(again, base, checks).string();
    // This relies on the repair above: the second set was made from the restored parts and must
    // match them.
    EXPECT_EQ(run_par2({"verify", "-B" + parts.string(), "--", index2}, parts).exit_code, 0);
}

TEST(ParPar, CancelStopsTheTool) {
    ScratchDir dir;
    // 96 MiB in 64 KB slices is 1536 slices, and 100% redundancy asks for as many again. That
    // keeps the tool busy long enough to be stopped in the middle of its work.
    const std::vector<fs::path> inputs = {dir.write("big.7z.001", random_bytes(96 * 1024 * 1024, 5))};
    std::stop_source stop;
    const ParPar par(PARPAR);
    try {
        // The stop is requested from the progress callback, so it arrives once the tool has
        // reported progress and needs no timer. The token shares its state with the stop source
        // declared above.
        par.generate(inputs, dir / "out",
                     {.redundancy_percent = 100,
                      .block_size = std::string("64 KB"),
                      .progress_callback = [&](double) { stop.request_stop(); },
                      .stop_token = stop.get_token()});
        FAIL() << "not stopped";
    } catch (const ParParError& e) {
        EXPECT_EQ(std::string(e.what()), "parpar cancelled");
    }
    int status = 0;
    // With WNOHANG a child still running would give 0 and an ended but uncollected one its process
    // id. Only -1 with ECHILD means that no child is left, so the cancelled tool must have been
    // waited for before generate threw.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace corvan
