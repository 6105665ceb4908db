// Recovery sets made by the tool folder's parpar, checked by the real par2cmdline:
// every set verifies, and every damage within its recovery count is repaired to the
// original bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stop_token>

#include "gf16.h"
#include "par2_writer.h"
#include "support/packing_paths.h"
#include "support/scratch_dir.h"
#include "utils/process.h"

namespace corvan::par2 {
namespace {

namespace fs = std::filesystem;
using corvan::testing::read_file;
using corvan::testing::ScratchDir;

const fs::path PARPAR = corvan::testing::tool_dir() / "parpar";

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) {
        c = static_cast<char>(gen() & 0xFF);
    }
    return out;
}

ProcessResult run(std::vector<std::string> argv, const fs::path& cwd = {}) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.working_dir = cwd;
    o.keep_lines = 20;
    return run_process(o);
}

std::vector<std::string> par2_files(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".par2") {
            names.push_back(e.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct Damage {
    enum Kind { Corrupt, CutOut, Truncate, Remove, RemoveIndex } kind;
    std::size_t file = 0;
    std::uint64_t at = 0;   // Corrupt, CutOut: where; Truncate: the new size
    std::uint64_t len = 0;  // Corrupt, CutOut: how many bytes
};

struct SetCase {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> files;  // path below the data folder, size
    std::vector<std::string> args;                            // besides --out and the files
    std::vector<Damage> damage;                               // never more slices than recovery
};

inline void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

void apply(const Damage& d, const fs::path& file, const fs::path& index) {
    switch (d.kind) {
        case Damage::Corrupt: {
            std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
            f.seekg(static_cast<std::streamoff>(d.at));
            std::string bytes(d.len, '\0');
            f.read(bytes.data(), static_cast<std::streamsize>(d.len));
            for (auto& c : bytes) {
                c = static_cast<char>(~c);
            }
            f.seekp(static_cast<std::streamoff>(d.at));
            f.write(bytes.data(), static_cast<std::streamsize>(d.len));
            break;
        }
        case Damage::CutOut: {
            std::string data = read_file(file);
            data.erase(d.at, d.len);
            std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
            break;
        }
        case Damage::Truncate: fs::resize_file(file, d.at); break;
        case Damage::Remove: fs::remove(file); break;
        case Damage::RemoveIndex: fs::remove(index); break;
    }
}

class Par2Sets : public ::testing::TestWithParam<SetCase> {};

TEST_P(Par2Sets, VerifyAndRepairToTheOriginalBytes) {
    const SetCase& c = GetParam();
    ScratchDir dir;
    const fs::path data = dir / "data";
    std::vector<fs::path> paths;
    std::vector<std::string> originals;
    std::vector<std::string> argv = {PARPAR.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"--out", (data / "set").string(), "--"});
    for (const auto& [name, size] : c.files) {
        originals.push_back(random_bytes(size, static_cast<unsigned>(paths.size() + 1)));
        paths.push_back(dir.write("data/" + name, originals.back()));
        argv.push_back(paths.back().string());
    }

    const ProcessResult made = run(argv);
    ASSERT_EQ(made.exit_code, 0) << made.tail();
    const auto sets = par2_files(data);
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.front(), "set.par2");
    const ProcessResult verify = run({"par2", "verify", "set.par2"}, data);
    ASSERT_EQ(verify.exit_code, 0) << verify.tail();

    std::string repair_with = "set.par2";
    for (const auto& d : c.damage) {
        apply(d, paths[d.file], data / "set.par2");
        if (d.kind == Damage::RemoveIndex) {
            repair_with = sets[1];  // the first volume file
        }
    }
    const ProcessResult repair = run({"par2", "repair", repair_with}, data);
    EXPECT_EQ(repair.exit_code, 0) << repair.tail();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_TRUE(read_file(paths[i]) == originals[i]) << c.files[i].first << " differs after the repair";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Par2Sets,
    ::testing::Values(
        // 17 slices (the last one 3 bytes long), 2 recovery slices; two slices damaged.
        SetCase{"OneFileSizeNoMultipleOfFour",
                {{"one.bin", 1'048'579}},
                {"--recovery-slices", "10%", "--input-slices", "65536B"},
                {{Damage::Corrupt, 0, 200'000, 10}, {Damage::Corrupt, 0, 1'048'577, 2}}},
        // 27 slices over five files (empty ones are left out), 11 recovery slices; a
        // file missing, one truncated (4 slices), one hit and cut (at most 4 slices).
        SetCase{"ManyFilesEmptyOnesAndASubfolder",
                {{"a.bin", 300'001},
                 {"b/c.bin", 4'095},
                 {"e0", 0},
                 {"d.bin", 1},
                 {"sub/e.bin", 70'000},
                 {"f.bin", 16'384},
                 {"e1", 0}},
                {"--recovery-slices", "40%", "--input-slices", "16384B", "--slice-dist", "pow2"},
                {{Damage::Remove, 3},
                 {Damage::Truncate, 4, 30'000},
                 {Damage::Corrupt, 0, 0, 1},
                 {Damage::CutOut, 0, 100'000, 5'000}}},
        // Every file smaller than a slice; three of five lost or damaged.
        SetCase{"FilesSmallerThanASlice",
                {{"f0", 100}, {"f1", 777}, {"f2", 4'099}, {"f3", 1}, {"f4", 2}},
                {"--recovery-slices", "3", "--input-slices", "8192B"},
                {{Damage::Remove, 0}, {Damage::Remove, 3}, {Damage::Corrupt, 2, 50, 4}}},
        // 49 slices, as many recovery slices in pow2 volumes; the whole input lost.
        SetCase{"FullRedundancyEverythingLost",
                {{"only.bin", 200'000}},
                {"--recovery-slices", "100%", "--input-slices", "4096B", "--slice-dist", "pow2"},
                {{Damage::Remove, 0}}},
        // A slice count (12 asked, 13 with per-file rounding) and memory for one
        // recovery slice per pass: six passes over one-slice groups; six slices damaged.
        SetCase{"SliceCountAndOnePassPerRecoverySlice",
                {{"x.7z.001", 2'500'000}, {"x.7z.002", 1'000'003}},
                {"--recovery-slices", "6", "--input-slices", "12", "--memory", "1M"},
                {{Damage::Corrupt, 0, 0, 1},
                 {Damage::Corrupt, 0, 300'000, 1},
                 {Damage::Corrupt, 0, 900'000, 1},
                 {Damage::Corrupt, 0, 2'400'000, 1},
                 {Damage::Corrupt, 1, 0, 1},
                 {Damage::Corrupt, 1, 1'000'000, 3}}},
        // A slice size that is no multiple of the kernels' block, one thread, the index
        // file lost: repaired from a volume file, eight slices damaged for eight.
        SetCase{"OddSliceOneThreadIndexLost",
                {{"p.bin", 10'000}, {"q.bin", 33'333}, {"r.bin", 5'001}},
                {"--recovery-slices", "8", "--input-slices", "1000B", "--threads", "1"},
                {{Damage::RemoveIndex},
                 {Damage::Corrupt, 1, 500, 1},
                 {Damage::Corrupt, 1, 1'500, 1},
                 {Damage::Corrupt, 1, 2'500, 1},
                 {Damage::Corrupt, 1, 3'500, 1},
                 {Damage::Corrupt, 1, 4'500, 1},
                 {Damage::Corrupt, 1, 5'500, 1},
                 {Damage::Corrupt, 1, 6'500, 1},
                 {Damage::Corrupt, 1, 7'500, 1}}},
        // Twelve workers, so three threads take the whole-file MD5s among nine files;
        // 28 slices of 100,000 bytes (each more than a 64 KiB strip and no multiple of
        // it), 37 recovery slices (more than the input, no multiple of the row block);
        // a file lost, one truncated, one hit.
        SetCase{"NineFilesSeveralHashersLongSlices",
                {{"m0.bin", 1'000'000},
                 {"m1.bin", 250'001},
                 {"m2.bin", 99'999},
                 {"m3.bin", 3},
                 {"m4.bin", 400'000},
                 {"m5/deep.bin", 150'000},
                 {"m6.bin", 100'001},
                 {"m7.bin", 77},
                 {"m8.bin", 333'333}},
                {"--recovery-slices", "37", "--input-slices", "100000B", "--threads", "12"},
                {{Damage::Remove, 4},
                 {Damage::Truncate, 8, 100'000},
                 {Damage::Corrupt, 0, 999'999, 1},
                 {Damage::Corrupt, 6, 100'000, 1}}},
        // A split archive: nine parts of one size and a shorter last one, eight workers:
        // eight parts hashed side by side on vector lanes, the ninth and the last alone;
        // a part lost, two hit.
        SetCase{"SplitArchiveEqualParts",
                {{"s.7z.001", 200'000},
                 {"s.7z.002", 200'000},
                 {"s.7z.003", 200'000},
                 {"s.7z.004", 200'000},
                 {"s.7z.005", 200'000},
                 {"s.7z.006", 200'000},
                 {"s.7z.007", 200'000},
                 {"s.7z.008", 200'000},
                 {"s.7z.009", 200'000},
                 {"s.7z.010", 77'777}},
                {"--recovery-slices", "25", "--input-slices", "32768B", "--threads", "8"},
                {{Damage::Remove, 2}, {Damage::Corrupt, 7, 199'999, 1}, {Damage::Corrupt, 9, 0, 3}}}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return std::string(info.param.name); });

// The volume files are named and sized as par2cmdline names and sizes its own.
// Every multiply kernel this CPU runs (each with its own region layout) makes the same
// set, byte for byte, and par2 verifies it; a slice size that is no multiple of any
// kernel's block and a short last slice. A kernel this CPU lacks is refused.
TEST(Par2Kernels, EveryKernelMakesTheSameSetAndPar2VerifiesIt) {
    ScratchDir dir;
    const fs::path input = dir.write("in/data.bin", random_bytes(40 * 1000 + 123, 17));
    std::size_t n = 0;
    const Gf16Kernel* const* kernels = gf16_kernels(&n);
    std::vector<std::pair<std::string, std::string>> reference;  // file name, bytes
    for (std::size_t k = 0; k < n; ++k) {
        SCOPED_TRACE(kernels[k]->name);
        const fs::path out = dir / kernels[k]->name;
        fs::create_directories(out);
        const ProcessResult made = run({PARPAR.string(), "--kernel", kernels[k]->name, "--recovery-slices", "9",
                                        "--input-slices", "1000B", "--out", (out / "set").string(), "--",
                                        input.string()});
        ASSERT_EQ(made.exit_code, 0) << made.tail();
        fs::copy_file(input, out / "data.bin");
        const ProcessResult verify = run({"par2", "verify", "set.par2"}, out);
        EXPECT_EQ(verify.exit_code, 0) << verify.tail();
        std::vector<std::pair<std::string, std::string>> files;
        for (const auto& name : par2_files(out)) {
            files.emplace_back(name, read_file(out / name));
        }
        if (k == 0) {
            reference = files;
        } else {
            EXPECT_TRUE(files == reference) << "differs from the " << kernels[0]->name << " kernel's set";
        }
    }
    const ProcessResult refused = run({PARPAR.string(), "--kernel", "no-such-kernel", "--recovery-slices", "1",
                                       "--out", (dir / "x" / "set").string(), "--", input.string()});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.tail().find("no-such-kernel"), std::string::npos) << refused.tail();
}

TEST(Par2Volumes, NamesMatchPar2cmdline) {
    const std::pair<std::uint32_t, VolumeScheme> cases[] = {
        {1, VolumeScheme::Uniform}, {4, VolumeScheme::Pow2},    {7, VolumeScheme::Pow2},
        {8, VolumeScheme::Pow2},    {8, VolumeScheme::Uniform}, {10, VolumeScheme::Uniform},
        {306, VolumeScheme::Pow2},  {306, VolumeScheme::Uniform},
    };
    ScratchDir dir;
    dir.write("f.bin", random_bytes(1600, 9));
    for (const auto& [count, scheme] : cases) {
        SCOPED_TRACE(std::to_string(count) + (scheme == VolumeScheme::Pow2 ? " pow2" : " uniform"));
        std::vector<std::string> argv = {"par2", "create", "-q", "-t1", "-s4", "-c" + std::to_string(count)};
        if (scheme == VolumeScheme::Uniform) {
            argv.push_back("-u");
        }
        argv.insert(argv.end(), {"p.par2", "f.bin"});
        ASSERT_EQ(run(argv, dir.path()).exit_code, 0);
        std::vector<std::string> theirs;
        for (const auto& name : par2_files(dir.path())) {
            if (name != "p.par2") {
                theirs.push_back(name);
                fs::remove(dir / name);
            }
        }
        fs::remove(dir / "p.par2");
        std::vector<std::string> ours;
        for (const auto& v : plan_volumes(count, scheme, "p")) {
            ours.push_back(v.name);
        }
        std::sort(ours.begin(), ours.end());
        EXPECT_EQ(ours, theirs);
    }
}

// A second run replaces the whole set, volumes it no longer has included; without
// --overwrite an existing set is refused and left as it was.
TEST(Par2Volumes, OverwriteReplacesTheSetAndIsNeededToDoSo) {
    ScratchDir dir;
    const std::string input = dir.write("in.bin", random_bytes(400'000, 4)).string();
    const std::string out = (dir / "in").string();
    auto make = [&](const char* pct, bool overwrite) {
        std::vector<std::string> argv = {PARPAR.string(), "--recovery-slices", pct, "--input-slices", "4096B",
                                         "--out", out};
        if (overwrite) {
            argv.push_back("--overwrite");
        }
        argv.insert(argv.end(), {"--", input});
        return run(argv);
    };
    ASSERT_EQ(make("50%", false).exit_code, 0);
    const auto first = par2_files(dir.path());
    ASSERT_EQ(make("5%", true).exit_code, 0);
    const auto second = par2_files(dir.path());
    EXPECT_LT(second.size(), first.size());
    EXPECT_EQ(second, (std::vector<std::string>{"in.par2", "in.vol0+2.par2", "in.vol2+2.par2", "in.vol4+1.par2"}));
    EXPECT_EQ(run({"par2", "verify", "in.par2"}, dir.path()).exit_code, 0);

    const std::string index_before = read_file(dir / "in.par2");
    const ProcessResult refused = make("20%", false);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.tail().find("parpar: output file already exists: " + out + ".par2"), std::string::npos)
        << refused.tail();
    EXPECT_EQ(par2_files(dir.path()), second);
    EXPECT_TRUE(read_file(dir / "in.par2") == index_before);
    for (const auto& e : fs::directory_iterator(dir.path())) {
        EXPECT_NE(e.path().filename().string().front(), '.') << "temporary file left: " << e.path();
    }
}

// SIGTERM while the recovery data is being computed: the tool stops at once with
// 128 + 15 and leaves no file behind, finished or temporary.
TEST(Par2Volumes, StopSignalLeavesNothingBehind) {
    ScratchDir dir;
    const std::string input = dir.write("big.bin", random_bytes(24u << 20, 6)).string();
    const fs::path out = dir / "out";
    fs::create_directories(out);
    std::stop_source stop;
    ProcessOptions o;
    o.argv = {PARPAR.string(), "--recovery-slices", "100%", "--input-slices", "4096B", "--out",
              (out / "big").string(), "--", input};
    o.on_line = [&](std::string_view line, ProcessStream) {
        if (line.rfind("Processing:", 0) == 0) {
            stop.request_stop();
        }
    };
    o.stop_token = stop.get_token();
    // The tool ends its running pieces of work before it exits; under a sanitizer on a busy
    // machine one piece can take longer than the usual grace. The grace here only keeps a
    // tool that ignores the signal from hanging the test: the outcome is the tool's own end.
    o.kill_grace = std::chrono::seconds(60);
    const ProcessResult r = run_process(o);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.term_signal, 0) << "not stopped by the signal";
    EXPECT_EQ(r.exit_code, 128 + SIGTERM);
    EXPECT_TRUE(fs::is_empty(out)) << fs::directory_iterator(out)->path();
}

}  // namespace
}  // namespace corvan::par2
