// The download side's tool command lines against the real par2 and 7zz: the
// repair with relative paths, the choice of the main PAR2 file, the streamed
// listing, the extraction with the password on standard input.

#include <gtest/gtest.h>

#include <fstream>

#include "support/inn_fetch.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"
#include "utils/process.h"
#include "wrappers/par2_repair.h"
#include "wrappers/seven_zip_extract.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using test::random_bytes;
using test::run_tool;
using corvan::testing::ScratchDir;



// The expected choice does not follow list order: in the first row the index a.par2 comes last and
// still wins over two volumes. A set of volumes alone still yields a file, here a.vol00+01.par2.
TEST(Par2Repair, MainFileIsTheIndexWhereThereIsOne) {
    struct Case {
        std::vector<std::string> names;
        std::string main;
    };
    // The third row writes the volume suffix in capitals, and x.par2 must win although it stands
    // last. The fourth shows that a name merely containing ".vol" is still returned when it is the
    // sole candidate.
    const std::vector<Case> cases = {
        {{"a.vol00+01.par2", "a.vol01+02.par2", "a.par2"}, "a.par2"},
        {{"a.vol00+01.par2", "a.vol01+02.par2"}, "a.vol00+01.par2"},
        {{"NAME.VOL01+02.PAR2", "my.volume.par2", "x.par2"}, "x.par2"},
        {{"my.volume.par2"}, "my.volume.par2"},
    };
    for (const auto& c : cases) {
        std::vector<fs::path> paths(c.names.begin(), c.names.end());
        EXPECT_EQ(choose_main_par2(paths).string(), c.main);
    }
}

TEST(Par2Repair, RepairsWithRelativePathsAndReportsItsTargets) {
    if (find_executable("par2").empty()) GTEST_SKIP() << "par2 missing";
    ScratchDir dir("corvan-par2rel");
    const std::string data = random_bytes(200'000, 3);
    dir.write("set/data.bin", data);
    // 200,000 bytes in blocks of 10,000 make 20 blocks, and 20% redundancy gives 4 recovery
    // blocks. Running inside the set folder records the bare name data.bin, which the check on
    // targets relies on.
    run_tool({"par2", "create", "-q", "-s10000", "-r20", "-n1", "data.par2", "data.bin"}, dir / "set");
    {
        // Opening for both in and out keeps the existing content; out alone would truncate the
        // file. The zeros cover bytes 50,000 to 59,999, exactly one block, so the repair has
        // recovery data to spare.
        std::fstream f(dir / "set" / "data.bin", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(50'000);
        f << std::string(10'000, '\0');
    }
    // Both the folder and the main file relative to the current folder.
    const fs::path folder = fs::relative(dir / "set", fs::current_path());
    ASSERT_TRUE(folder.is_relative());
    // The main file is relative to the current folder, not to the set folder. Passed on unchanged
    // to a process started in the set folder, it would be resolved against that folder a second
    // time.
    const Par2RepairResult r = run_par2_repair(folder, folder / "data.par2", {});
    EXPECT_TRUE(r.found);
    EXPECT_TRUE(r.succeeded()) << r.status_code << "\n" << r.output_head;
    EXPECT_EQ(r.status_code, 0);
    EXPECT_EQ(r.targets, (std::set<std::string>{"data.bin"}));
    EXPECT_EQ(testing::read_file(dir / "set" / "data.bin"), data);
    // Nothing left to repair: par2 says so.
    const Par2RepairResult again = run_par2_repair(dir / "set", dir / "set" / "data.par2", {});
    EXPECT_TRUE(again.succeeded());
    EXPECT_TRUE(again.all_correct || again.status_code == 0);
}

TEST(Par2Repair, AMissingProgramIsReportedNotThrown) {
    ScratchDir dir;
    Par2RepairOptions opts;
    // The path lies in a fresh scratch folder, so a par2 installed on the machine cannot satisfy
    // it.
    opts.binary = dir / "no-such-par2";
    const Par2RepairResult r = run_par2_repair(dir.path(), dir / "x.par2", opts);
    // A failed start comes back as started == false with a text in start_error; an exception here
    // would fail the test.
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.succeeded());
    EXPECT_FALSE(r.start_error.empty());
}

// GoogleTest builds a new fixture for each test, so the tests below do not share an archive or
// output folders.
struct SevenZipTools : ::testing::Test {
    fs::path sz = find_executable("7zz");
    ScratchDir dir{"corvan-7ztools"};
    void SetUp() override {
        if (sz.empty()) GTEST_SKIP() << "7zz missing";
        dir.write("src/a.txt", "alpha");
        dir.write("src/sub/b.bin", random_bytes(5000, 1));
        // -mhe=on encrypts the headers too, so even listing the names needs the password. Running
        // in src stores the paths relative to it, as a.txt and sub/b.bin.
        run_tool({sz.string(), "a", "-mx0", "-mhe=on", "-psecret", (dir / "arc.7z").string(), "a.txt", "sub"},
                 dir / "src");
    }
    SevenZipRunOptions opts(std::optional<std::string> pw) {
        SevenZipRunOptions o;
        o.binary = sz;
        o.password = std::move(pw);
        return o;
    }
};

TEST_F(SevenZipTools, ListingStreamsEveryLine) {
    std::vector<std::string> paths;
    bool dashes = false;
    // The archive was made with "secret", so this listing succeeds only if the spaces around the
    // password are dropped.
    const auto r = seven_zip_list(dir / "arc.7z", opts(" secret "), [&](std::string_view line) {
        // The archive's own properties, with a Path line of their own, come before this separator.
        // Without the flag the archive itself would be counted as an entry.
        if (line == "----------") dashes = true;
        // rfind at position 0 is a prefix test, and the prefix is 7 characters long. The text is
        // copied into a string because the view is only lent to the callback.
        if (dashes && line.rfind("Path = ", 0) == 0) paths.emplace_back(line.substr(7));
    });
    EXPECT_TRUE(r.ok()) << r.stderr_head;
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "sub", "sub/b.bin"}));
}

TEST_F(SevenZipTools, ExtractsWithThePasswordOnStandardInputOnly) {
    const auto cmd = seven_zip_extract_command(sz, dir / "arc.7z", dir / "out");
    // Arguments are visible in the process list, so no element of the command may contain the
    // password.
    for (const auto& a : cmd) EXPECT_EQ(a.find("secret"), std::string::npos) << a;
    EXPECT_EQ(masked_command_line({"7zz", "x", "-psecret", "a.7z"}), "7zz x -p*** a.7z");
    const auto ok = seven_zip_extract(dir / "arc.7z", dir / "out", opts("secret"));
    EXPECT_TRUE(ok.ok()) << ok.stderr_head;
    EXPECT_EQ(testing::read_file(dir / "out" / "a.txt"), "alpha");
    // Without the password 7-Zip reads end of input instead of waiting for one.
    const auto locked = seven_zip_extract(dir / "arc.7z", dir / "out2", opts(std::nullopt));
    EXPECT_FALSE(locked.ok());
    EXPECT_TRUE(locked.password_problem) << locked.stdout_head << locked.stderr_head;
    // With encrypted headers a wrong password already fails at listing, before anything is
    // extracted.
    const auto wrong = seven_zip_list(dir / "arc.7z", opts("wrong"), [](std::string_view) {});
    EXPECT_FALSE(wrong.ok());
    EXPECT_TRUE(wrong.password_problem) << wrong.stdout_head << wrong.stderr_head;
}

}  // namespace
}  // namespace corvan
