/*
 * Pins down how the 7-Zip wrapper builds its command line, picks volume sizes, hands over the
 * password and reports progress and failure. The table tests call its functions directly and start
 * no process. Other tests run the stub program, which takes its output, its exit code and the
 * place of its record from environment variables, so a ScopedEnv has to be alive while compress
 * runs. The remaining ones point the wrapper at the real 7zz, for instance to unpack an archive
 * and compare the files. Tests that touch the disk work in a ScratchDir of their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stop_token>

#include <sys/wait.h>

#include "support/log_capture.h"
#include "support/packing_paths.h"
#include "support/scratch_dir.h"
#include "utils/process.h"
#include "wrappers/seven_zip.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using corvan::testing::ScopedEnv;
using corvan::testing::ScratchDir;

const fs::path SEVEN_ZIP = corvan::testing::tool_dir() / "7zz";

// Run in place of 7zz where a test has to fix the tool's output or exit code, or see what it was
// given.
std::string stub() {
    return corvan::testing::helper_program("packing_stub");
}

// The fixed seed makes the bytes the same on each run. Data like this hardly compresses, so an
// archive of it is about as large as the input, and tests can count on the number of volumes or on
// 7zz being busy for a while.
std::string random_bytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) {
        c = static_cast<char>(gen() & 0xFF);
    }
    return out;
}

// Runs the real 7zz with an argument list; the password goes on the command line
// here, as a user would type it, since this is the test's own check.
ProcessResult run_7zz(std::vector<std::string> args, const fs::path& cwd = {}) {
    // The program path must be the first entry. args is taken by value, so the insertion leaves
    // the caller's list alone.
    args.insert(args.begin(), SEVEN_ZIP.string());
    return corvan::testing::run_tool(std::move(args), cwd);
}

// Reads the argument part of a stub record: everything before the stdin marker, with a NUL after
// each argument, the last one included. A record of "7zz", NUL, "a", NUL and the marker gives
// {"7zz", "a"}. NUL works as the separator because an argument can hold a line break but not a
// NUL.
std::vector<std::string> recorded_argv(const std::string& record) {
    std::vector<std::string> out;
    std::size_t end = record.find("\n--stdin--\n");
    std::string args = record.substr(0, end);
    std::size_t pos = 0;
    while (pos < args.size()) {
        std::size_t nul = args.find('\0', pos);
        out.push_back(args.substr(pos, nul - pos));
        // Steps over the NUL, so the next search starts at the following argument and the loop
        // ends once the last NUL has been passed.
        pos = nul + 1;
    }
    return out;
}

// The constructor does the check, before any packing. A directory is refused like a missing path,
// so it is not enough that something exists there.
TEST(SevenZip, MissingBinaryIsRefused) {
    ScratchDir dir;
    for (const fs::path& p : {dir / "nothing", dir.path()}) {
        try {
            SevenZip zip(p);
            FAIL() << "accepted " << p;
        } catch (const ToolNotFoundError& e) {
            EXPECT_EQ(std::string(e.what()), "7zz binary not found: " + p.string());
        }
    }
}

// Compares whole vectors, so the order of the switches counts as well as their presence. Nothing
// is run, which is why the archive and source paths need not exist.
TEST(SevenZip, CommandLineTable) {
    const SevenZip zip(SEVEN_ZIP);
    const fs::path archive = "/out/Film.7z";
    const fs::path source = "/in/Film.mkv";
    const std::string bin = SEVEN_ZIP.string();
    // The same for each row. -bsp1 sends the progress to standard output, -spd turns off wildcard
    // matching in names, and "--" ends the switches, so a path with a leading dash is still taken
    // as a path.
    const std::vector<std::string> tail = {"-bsp1", "-spd", "--", archive.string(), source.string()};
    struct Case {
        const char* what;
        SevenZipOptions opts;
        int volume;
        std::vector<std::string> head;
    };
    // A bare -p carries no password and makes 7-Zip ask for it. In the "solid off" row, level 12
    // becomes 9, "1.5g" becomes 1536m, the unset word size gives 32, and -mhe=on disappears
    // instead of turning into an "off" form. Its volume of 0 is written as -v0m: build_command
    // puts the number in as it comes.
    const std::vector<Case> cases = {
        {"defaults: level 0 leaves the method switches out",
         {},
         50,
         {bin, "a", "-t7z", "-mx=0", "-ms=on", "-mhe=on", "-p", "-v50m"}},
        {"LZMA2 with a settings dictionary text",
         {.compression_level = 5, .dictionary_size = "64 KB", .word_size = 64},
         100,
         {bin, "a", "-t7z", "-mx=5", "-m0=LZMA2", "-md=64k", "-mfb=64", "-ms=on", "-mhe=on", "-p", "-v100m"}},
        {"LZMA with MB and blanks, word size above the 7-Zip range",
         {.method = "LZMA", .compression_level = 9, .dictionary_size = " 1536mb ", .word_size = 300},
         250,
         {bin, "a", "-t7z", "-mx=9", "-m0=LZMA", "-md=1536m", "-mfb=273", "-ms=on", "-mhe=on", "-p", "-v250m"}},
        {"PPMd takes model memory and order, not -md/-mfb",
         {.method = "PPMd", .compression_level = 5, .dictionary_size = "64MB", .word_size = 64},
         500,
         {bin, "a", "-t7z", "-mx=5", "-m0=PPMd", "-mmem=64m", "-mo=32", "-ms=on", "-mhe=on", "-p", "-v500m"}},
        {"BZip2 has no word size",
         {.method = "BZip2", .compression_level = 3, .dictionary_size = "1G", .word_size = 32},
         7,
         {bin, "a", "-t7z", "-mx=3", "-m0=BZip2", "-md=1g", "-ms=on", "-mhe=on", "-p", "-v7m"}},
        {"solid off, headers plain, level clamped, fractional size",
         {.compression_level = 12, .dictionary_size = "1.5g", .solid_blocks = false, .encrypt_headers = false},
         0,
         {bin, "a", "-t7z", "-mx=9", "-m0=LZMA2", "-md=1536m", "-mfb=32", "-ms=off", "-p", "-v0m"}},
        {"unreadable dictionary text leaves the switch out",
         {.compression_level = 1, .dictionary_size = "huge", .word_size = 8},
         50,
         {bin, "a", "-t7z", "-mx=1", "-m0=LZMA2", "-mfb=8", "-ms=on", "-mhe=on", "-p", "-v50m"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> want = c.head;
        want.insert(want.end(), tail.begin(), tail.end());
        EXPECT_EQ(zip.build_command(archive, source, c.volume, c.opts), want) << c.what;
    }
    // Some paths left out: each as one switch before the end of the switches.
    SevenZipOptions excluding;
    // The value goes behind -x! unchanged and needs no quotes, since it is one element of the
    // argument vector.
    excluding.exclude = {"Src/a/loop"};
    EXPECT_EQ(zip.build_command(archive, source, 5, excluding),
              (std::vector<std::string>{bin, "a", "-t7z", "-mx=0", "-ms=on", "-mhe=on", "-p", "-v5m", "-bsp1", "-spd",
                                        "-x!Src/a/loop", "--", archive.string(), source.string()}));
}

// The result uses the largest unit that leaves a whole number: "1024 MB" becomes 1g, while "1.5g"
// is 1.5 * 1024 = 1536m. A number without a unit counts bytes, so 65536 becomes 64k and 26 stays
// as it is. Blanks and letter case do not matter. Empty text, text without a number, zero and an
// unknown unit all give the empty string, for which build_command leaves the switch out.
TEST(SevenZip, DictionaryNormalisation) {
    const std::pair<const char*, const char*> cases[] = {
        {"32m", "32m"},    {"64MB", "64m"},   {" 1536mb ", "1536m"}, {"64 KB", "64k"}, {"64kb", "64k"},
        {"1G", "1g"},      {"1024 MB", "1g"}, {"26", "26"},          {"65536", "64k"}, {"1.5g", "1536m"},
        {"", ""},          {"abc", ""},       {"0m", ""},            {"12q", ""},
    };
    for (auto [in, want] : cases) {
        EXPECT_EQ(SevenZip::normalise_dictionary_size(in), want) << in;
    }
}

// The limits are 2, 10 and 50 GiB, each tried one byte below and exactly on it. The limit itself
// belongs to the larger size: 2147483647 bytes give 50 MB volumes, 2147483648 give 100. Above 50
// GiB the size stays at 500, even for 2^50 bytes.
TEST(SevenZip, AutomaticVolumeSizeAtTheRuleBoundaries) {
    const std::pair<std::uint64_t, int> cases[] = {
        {0, 50},
        {2147483647ULL, 50},
        {2147483648ULL, 100},
        {10737418239ULL, 100},
        {10737418240ULL, 250},
        {53687091199ULL, 250},
        {53687091200ULL, 500},
        {1ULL << 50, 500},
    };
    for (auto [size, mb] : cases) {
        EXPECT_EQ(SevenZip::_auto_part_size(size), mb) << size;
    }
}

TEST(SevenZip, VolumeSizeFromPartCountSizeOrRules) {
    ScratchDir dir;
    // Makes a file of the given size without writing its content, so a gigabyte source costs next
    // to no time. resize_file needs an existing file, hence the empty write first.
    auto sparse = [&](const std::string& name, std::uint64_t size) {
        fs::path p = dir.write(name, "");
        fs::resize_file(p, size);
        return p;
    };
    const fs::path gib = sparse("gib.bin", 1073741824ULL);
    const fs::path billion = sparse("folder/a/billion.bin", 600000000ULL);
    sparse("folder/b.bin", 400000000ULL);
    fs::create_directories(dir / "empty");

    // The sizes are added up through subfolders: 600000000 + 400000000. A missing path counts as 0
    // and is not an error.
    EXPECT_EQ(SevenZip::_get_size(dir / "folder"), 1000000000ULL);
    EXPECT_EQ(SevenZip::_get_size(dir / "missing"), 0ULL);

    struct Case {
        fs::path source;
        SevenZipOptions opts;
        int mb;
    };
    // Part counts divide the size and round up to whole MiB: 1 GiB / 4 = 256, 1024 / 3 = 341.3
    // gives 342, and 1000000000 / 10 bytes = 95.4 MiB gives 96. Rounding down would produce more
    // parts than asked for. An empty source still gets 1. A part count of 1 or 0 is passed over,
    // leaving the set size (200) or the automatic rule (50). A set size of 0 is kept as 0 and does
    // not fall back to the rule.
    const std::vector<Case> cases = {
        {gib, {.part_count = 4}, 256},
        {dir / "folder", {.part_count = 10}, 96},
        {dir / "empty", {.part_count = 10}, 1},
        {gib, {.part_size_mb = 200, .part_count = 3}, 342},  // the part count wins
        {gib, {.part_size_mb = 200, .part_count = 1}, 200},
        {gib, {.part_count = 0}, 50},
        {gib, {.part_size_mb = 0}, 0},
        {gib, {}, 50},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SevenZip::volume_size_mb(c.source, c.opts), c.mb) << c.source;
    }
}

// The password reaches 7-Zip on its standard input and nowhere in its argument
// list; the recorded run shows exactly what the tool received.
TEST(SevenZip, PasswordTravelsOnStdinNeverInArgv) {
    ScratchDir dir;
    const fs::path record = dir / "record.bin";
    const std::string password = "S3cr3t-#+ pass";
    // The stub inherits this variable and writes its arguments and standard input to the named
    // file.
    ScopedEnv env{{"STUB_RECORD", record.string()}};
    const fs::path source = dir.write("-v1m", "data");  // a name that looks like a switch
    SevenZip zip(stub());
    zip.compress(source, dir / "out", password, {.archive_name = "x"});

    const std::string rec = corvan::testing::read_file(record);
    const auto argv = recorded_argv(rec);
    for (const auto& a : argv) {
        // Looks for the first part of the password only, so a piece of it in an argument would be
        // noticed too.
        EXPECT_EQ(a.find("S3cr3t"), std::string::npos) << a;
    }
    // The marker is 11 characters long: nine for --stdin-- and two line ends. What follows must be
    // the password and a single line end, with nothing before or after.
    EXPECT_EQ(rec.substr(rec.find("\n--stdin--\n") + 11), password + "\n");
    // Stops the test here if the list is too short, since size() - 3 is unsigned and would wrap
    // round to a huge index.
    ASSERT_GE(argv.size(), 3u);
    // The paths come last, after the end of the switches.
    EXPECT_EQ(argv[argv.size() - 3], "--");
    EXPECT_EQ(argv.back(), source.string());
    EXPECT_NE(std::find(argv.begin(), argv.end(), "-p"), argv.end());
    EXPECT_NE(std::find(argv.begin(), argv.end(), "-spd"), argv.end());
}

// 7-Zip reads the password as one line, so a line end inside it would cut it short and the archive
// would be locked with something other than what the user typed. The output folder must not exist
// afterwards: the check comes before anything is created.
TEST(SevenZip, PasswordThatCannotTravelAsOneLineIsRefused) {
    ScratchDir dir;
    const fs::path source = dir.write("a.txt", "a");
    SevenZip zip(SEVEN_ZIP);
    // The explicit length 5 keeps the NUL and the x behind it. Without it the string would end at
    // "nul", which is a valid password.
    for (const std::string& pw : {std::string("two\nlines"), std::string("cr\rhere"), std::string("nul\0x", 5)}) {
        EXPECT_THROW(zip.compress(source, dir / "out", pw), SevenZipError);
    }
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(SevenZip, FailureCarriesExitCodeAndLastTenLines) {
    ScratchDir dir;
    const fs::path source = dir.write("a.txt", "a");
    struct Case {
        int lines;
        int exit;
        std::string want;
    };
    std::string last_ten;
    for (int i = 16; i <= 25; ++i) {
        last_ten += (i > 16 ? "\n" : "") + std::string("line ") + std::to_string(i);
    }
    const Case cases[] = {
        {25, 2, "7-Zip failed (exit code 2):\n" + last_ten},
        {0, 1, "7-Zip failed (exit code 1):\n"},
        {2, 7, "7-Zip failed (exit code 7):\nline 1\nline 2"},
    };
    SevenZip zip(stub());
    for (const auto& c : cases) {
        // Declared inside the loop, so each case sets its own values and they are gone before the
        // STUB_TEXT run below.
        ScopedEnv env{{"STUB_LINES", std::to_string(c.lines)}, {"STUB_EXIT", std::to_string(c.exit)}};
        try {
            zip.compress(source, dir / "out", "pw");
            FAIL() << "no error for exit " << c.exit;
        } catch (const SevenZipError& e) {
            EXPECT_EQ(std::string(e.what()), c.want);
        }
    }
    // Bytes after the last line end are not a line.
    ScopedEnv env{{"STUB_TEXT", "first\nunfinished"}, {"STUB_EXIT", "2"}};
    try {
        zip.compress(source, dir / "out", "pw");
        FAIL();
    } catch (const SevenZipError& e) {
        EXPECT_EQ(std::string(e.what()), "7-Zip failed (exit code 2):\nfirst");
    }
}

TEST(SevenZip, ProgressLinesReachTheCallback) {
    ScratchDir dir;
    const fs::path source = dir.write("a.txt", "a");
    // 7-Zip redraws its progress with backspaces; lines without a readable
    // number before the first '%' are ignored; the unfinished last line is dropped.
    ScopedEnv env{{"STUB_TEXT",
                    "  0%\b\b\b\b    \b\b\b\b   15% 3 + file.bin\r\nno percent here\n%\nabc%\n2.5%\n"
                    "  5% of 12%\n 99%"}};
    std::vector<double> seen;
    SevenZip zip(stub());
    // The lambda holds a reference to seen, which works because the values are all delivered
    // before compress returns.
    zip.compress(source, dir / "out", "pw", {.progress_callback = [&](double p) { seen.push_back(p); }});
    // The first line gives 0 and 15, because the backspaces part its two redraws. The next three
    // lines and "2.5%" add nothing, and "5% of 12%" gives only the 5 in front of its first percent
    // sign. The values are passed on as they come, so 5 may follow 15.
    EXPECT_EQ(seen, (std::vector<double>{0.0, 15.0, 5.0}));
}

// Every method and dictionary size the settings offer, with the word sizes at
// the ends of the settings range, is accepted by the real 7zz.
TEST(SevenZip, EverySettingsCombinationIsAcceptedBy7zz) {
    ScratchDir dir;
    // Half repetitive and half random, so the methods meet both kinds of data. At 40000 bytes the
    // archive stays far below the automatic 50 MB volume, which is why one part is expected below.
    const fs::path source = dir.write("data.txt", std::string(20000, 'x') + random_bytes(20000));
    const SevenZip zip(SEVEN_ZIP);
    const char* dictionaries[] = {"64 KB",  "256 KB", "1 MB",   "4 MB",   "8 MB",    "16 MB",  "32 MB",
                                  "64 MB",  "128 MB", "256 MB", "512 MB", "1024 MB", "1536 MB", "32m"};
    // Counts through both loops, giving each run its own output folder and varying word size and
    // level. It is raised while the folder name is built, so the level in the same pass uses the
    // next value: the first run has word size 8 and level 2.
    int n = 0;
    for (const char* method : {"LZMA2", "LZMA", "PPMd", "BZip2"}) {
        for (const char* dict : dictionaries) {
            const int word = n % 2 == 0 ? 8 : 273;
            const fs::path out = dir / ("run" + std::to_string(n++));
            // Declared outside the assertion, whose statement runs in a block of its own, so the
            // result can be checked afterwards.
            std::vector<fs::path> parts;
            ASSERT_NO_THROW(parts = zip.compress(source, out, "pw", {.archive_name = "a", .method = method,
                                                                     .compression_level = 1 + n % 9,
                                                                     .dictionary_size = dict, .word_size = word}))
                << method << " " << dict << " word " << word;
            // Even a single volume carries the .001 suffix, because the volume switch is given on
            // each run.
            ASSERT_EQ(parts.size(), 1u);
            EXPECT_EQ(parts[0], out / "a.7z.001");
        }
    }
}

TEST(SevenZip, RoundTripWithHostileNamesAndPasswords) {
    ScratchDir dir;
    const fs::path src = dir / "-[src] *?";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"[ab]*.txt", "brackets and star"},
        {"-rf", "leading dash"},
        {"Grüße ✓ 日本.txt", "unicode"},
        {"*", "only a star"},
        {"sub/@list.txt", "at sign"},
        {"big.bin", random_bytes(3 * 1024 * 1024 + 17)},
    };
    for (auto& [name, content] : files) {
        dir.write(fs::path(src.filename()) / name, content);
    }
    // The blanks at both ends, the quotes, $ and % would change if the password were trimmed or
    // passed through a shell. The ü checks bytes outside ASCII.
    const std::string password = " p#+&%\"'$(x) ü ";
    const SevenZip zip(SEVEN_ZIP);
    const fs::path out = dir / "out";
    const auto parts = zip.compress(src, out, password,
                                    {.archive_name = "[x] -name", .part_size_mb = 1, .compression_level = 1});
    // 3 MB of random data in 1 MB volumes: four parts, in order, found although
    // the name holds pattern characters.
    ASSERT_EQ(parts.size(), 4u);
    // The fixed "00" in front of the number is right for fewer than ten parts, and the assertion
    // above ensures four.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].filename().string(), "[x] -name.7z.00" + std::to_string(i + 1));
    }

    // Wrong password: nothing can be read, not even the names.
    for (const std::string& pw : {std::string("wrong"), std::string(" p#+&%\"'$(x) ü")}) {
        ProcessResult bad = run_7zz({"t", "-p" + pw, "--", parts[0].string()});
        EXPECT_NE(bad.exit_code, 0) << pw;
    }
    // Asks for the listing because the headers are encrypted by default, so file names must stay
    // hidden too.
    ProcessResult listing = run_7zz({"l", "-pwrong", "--", parts[0].string()});
    EXPECT_EQ(listing.stdout_text.find("big.bin"), std::string::npos);

    // Right password: every file comes back byte for byte.
    const fs::path restore = dir / "restore";
    fs::create_directories(restore);
    // Only the first volume is named, and 7zz finds the others beside it. The password follows -p
    // directly here, so there is no prompt to answer.
    ProcessResult ok = run_7zz({"x", "-p" + password, "-o" + restore.string(), "--", parts[0].string()});
    ASSERT_EQ(ok.exit_code, 0) << ok.tail();
    for (auto& [name, content] : files) {
        // The archive stores the source folder itself, so the files appear one level down, under
        // its name.
        EXPECT_EQ(corvan::testing::read_file(restore / src.filename() / name), content) << name;
    }
}

// Only the last extension is removed, so Film.2020.mkv becomes Film.2020. The nested output folder
// does not exist yet and compress has to create it.
TEST(SevenZip, ArchiveNameDefaultsToTheSourceStem) {
    ScratchDir dir;
    const fs::path source = dir.write("Film.2020.mkv", "movie");
    const SevenZip zip(SEVEN_ZIP);
    // Has to exist before compress is called, as the messages checked below are logged during that
    // call.
    corvan::testing::LogCapture logs;
    const auto parts = zip.compress(source, dir / "deep/new/out", "pw", {.compression_level = 3});
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0], dir / "deep/new/out/Film.2020.7z.001");
    // Only the level was set. The other values in the message are the defaults, and the 50MB comes
    // from the automatic volume rule.
    EXPECT_EQ(logs.from("src.wrappers.seven_zip", "7-Zip: Compressing Film.2020.mkv → Film.2020.7z "
                                                   "(level=3, method=LZMA2, parts=50MB, dict=32m)")
                  .size(),
              1u);
    EXPECT_EQ(logs.from("src.wrappers.seven_zip", "7-Zip: Created 1 archive part(s).").size(), 1u);
    // The password with its line end is the form in which it goes to 7-Zip, so that text must not
    // turn up in the log.
    EXPECT_TRUE(logs.never_contains("pw\n"));
}

// Stopping a packing kills 7-Zip at once and leaves no child behind; an error
// thrown by the progress callback does the same and reaches the caller.
TEST(SevenZip, CancelAndCallbackErrorsStopTheTool) {
    ScratchDir dir;
    // 64 MiB of random data at level 9 gives 7zz enough work to report progress before it is done.
    // A small source could finish first, and the callback would have nothing to interrupt.
    const fs::path source = dir.write("big.bin", random_bytes(64 * 1024 * 1024, 3));
    const SevenZip zip(SEVEN_ZIP);

    std::stop_source stop;
    int calls = 0;
    EXPECT_THROW(zip.compress(source, dir / "a", "pw",
                              {.compression_level = 9,
                               .progress_callback = [&](double) {
                                   ++calls;
                                   stop.request_stop();
                               },
                               .stop_token = stop.get_token()}),
                 SevenZipError);
    // Shows that the stop came from inside the callback and not from a failure before the first
    // progress value.
    EXPECT_GE(calls, 1);

    EXPECT_THROW(zip.compress(source, dir / "b", "pw",
                              {.compression_level = 9,
                               .progress_callback = [](double) { throw std::runtime_error("interface gone"); }}),
                 std::runtime_error);
    // Every child was reaped before compress returned.
    int status = 0;
    // With -1, waitpid asks about any child. It would return 0 for one still running and a process
    // id for one that ended but was not collected. Only a process with no children gets -1 and
    // ECHILD. WNOHANG keeps the test from hanging if a child is left.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace corvan
