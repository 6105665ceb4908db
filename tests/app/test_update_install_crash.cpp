// An update install killed (SIGKILL, as kill -9 or a power cut leave it) at each of its
// steps, then the real program started from the program folder: it starts whole, as the
// old version when the new tree was not yet whole on disk, as the new one after that,
// and never as a mix of the two.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>

#include "app/sha256.h"
#include "app/update_checker.h"
#include "support/packing_paths.h"
#include "support/program_on_x11.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"
#include "update_rig.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::ProgramOnX11;

ProcessResult run(std::vector<std::string> argv) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.capture_stdout = true;
    o.capture_stderr = true;
    o.timeout = std::chrono::seconds(240);
    return run_process(std::move(o));
}

// A program folder as an install lays it out: the program (without its debug sections,
// to keep the copies small), the tools and the locales.
void lay_out_program(const fs::path& root) {
    const fs::path build = testing::build_dir();
    fs::create_directories(root / "src" / "i18n");
    const ProcessResult stripped = run({"strip", "--strip-debug", "-o", (root / "corvan").string(), (build / "corvan").string()});
    ASSERT_TRUE(stripped.ok()) << stripped.describe() << stripped.stderr_text;
    fs::copy(build / "resources", root / "resources", fs::copy_options::recursive);
    fs::copy(build / "src" / "i18n" / "locales", root / "src" / "i18n" / "locales", fs::copy_options::recursive);
}

// Every entry below `root`: its kind and, for a file, its digest and its mode.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        std::string state = std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode)) state += " " + Sha256::of_file(entry.path());
        out[fs::relative(entry.path(), root).string()] = state;
    }
    return out;
}

// The two versions and the signed package that turns the one into the other, made once.
struct Versions {
    testing::ScratchDir dir{"corvan-versions"};
    fs::path old_root = dir / "old";
    fs::path new_root = dir / "pkg" / "corvan-2.0.0";
    fs::path package = dir / "corvan-2.0.0.tar.gz";
    fs::path key_file = dir / "release.pem";
    testing::ReleaseKey key;
    UpdateInfo info;
    std::map<std::string, std::string> old_tree, new_tree;

    void make() {
        lay_out_program(old_root);
        lay_out_program(new_root);
        // The new version differs in each of the three entries.
        std::ofstream(new_root / "corvan", std::ios::binary | std::ios::app) << "release 2.0.0";
        dir.write("pkg/corvan-2.0.0/src/release.txt", "2.0.0");
        dir.write("pkg/corvan-2.0.0/resources/release.txt", "2.0.0");
        fs::remove(new_root / "src" / "i18n" / "locales" / "it.json");  // replaced, never merged
        const ProcessResult packed = run({"tar", "-czf", package.string(), "-C", (dir / "pkg").string(), "corvan-2.0.0"});
        ASSERT_TRUE(packed.ok()) << packed.describe() << packed.stderr_text;
        std::ofstream(key_file) << key.public_pem();
        info.version = "2.0.0";
        info.sha256 = Sha256::of_file(package);
        info.signature = key.sign(UpdateChecker::signed_message(info.version, info.sha256));
        old_tree = tree_of(old_root);
        new_tree = tree_of(new_root);
        ASSERT_NE(old_tree, new_tree);
    }
};

Versions& versions() {
    static Versions* made = [] {
        auto* v = new Versions;
        v->make();
        return v;
    }();
    return *made;
}

// The old version installed in a folder of its own, and the data folder of the user who
// installs the update.
struct OldInstall {
    testing::ScratchDir install{"corvan-install"};
    fs::path app = install / "app";
    testing::ScratchDir home{"corvan-home"};
    fs::path data = home / ".corvan-uploader";

    explicit OldInstall(const Versions& v) {
        fs::copy(v.old_root, app, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::create_directory(data);
        ::chmod(data.c_str(), 0700);
    }
};

struct CrashCase {
    const char* step;  // where the install is killed; "-": nowhere
    bool new_version;  // which version the start after it runs
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.step; }

class InstallKilled : public ::testing::TestWithParam<CrashCase> {};

TEST_P(InstallKilled, TheNextStartRunsOneWholeVersion) {
    if (auto why = testing::program_test_missing(); !why.empty()) GTEST_SKIP() << why;
    const Versions& v = versions();
    ASSERT_FALSE(v.old_tree.empty());
    const OldInstall old(v);
    const fs::path& app = old.app;
    const fs::path& data = old.data;

    const ProcessResult installed = run({testing::helper_program("update_install_peer"), app.string(), data.string(),
                                         v.package.string(), v.info.version, v.info.sha256, v.info.signature,
                                         v.key_file.string(), GetParam().step});
    if (std::string(GetParam().step) == "-") {
        ASSERT_EQ(installed.status_code(), 0) << installed.describe() << installed.stderr_text;
    } else {
        ASSERT_EQ(installed.status_code(), -SIGKILL) << installed.describe() << installed.stderr_text;
    }

    ProgramOnX11::Options options;
    options.platform = "offscreen";
    options.program = app / "corvan";
    ProgramOnX11 corvan(old.home, "", options);
    ASSERT_TRUE(corvan.start(false)) << corvan.output();
    EXPECT_EQ(corvan.count("App root: " + app.string()), 1u);
    EXPECT_EQ(corvan.count("4/4 binaries verified"), 1u) << corvan.log_text();
    EXPECT_EQ(corvan.count("An update install was cut off"), std::string(GetParam().step) == "-" ? 0u : 1u);
    // What runs is the program file in the folder, not an old one swapped out under it.
    struct stat running {}, in_folder {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(corvan.process().pid()) + "/exe").c_str(), &running), 0);
    ASSERT_EQ(::stat((app / "corvan").c_str(), &in_folder), 0);
    EXPECT_TRUE(running.st_dev == in_folder.st_dev && running.st_ino == in_folder.st_ino)
        << "the program runs a file that is no longer the folder's";

    const auto tree = tree_of(app);
    if (GetParam().new_version) {
        EXPECT_TRUE(tree == v.new_tree) << "not the whole new version";
    } else {
        EXPECT_TRUE(tree == v.old_tree) << "not the whole old version";
    }
    // Nothing of the install is left in the program folder.
    EXPECT_FALSE(fs::exists(app / UpdateChecker::STAGE_DIR));
    EXPECT_FALSE(fs::exists(app / UpdateChecker::JOURNAL_FILE));
}

INSTANTIATE_TEST_SUITE_P(Steps, InstallKilled,
                         ::testing::Values(CrashCase{"stage src", false}, CrashCase{"stage resources", false},
                                           CrashCase{"stage corvan", false}, CrashCase{"staged", false},
                                           CrashCase{"swap src", true}, CrashCase{"swap resources", true},
                                           CrashCase{"swap corvan", true}, CrashCase{"swapped", true},
                                           CrashCase{"-", true}),
                         [](const auto& info) {
                             std::string name = info.param.step;
                             for (char& c : name) {
                                 if (c == ' ') c = '_';
                             }
                             return name == "-" ? std::string("not_killed") : name;
                         });

// One program folder serves every data folder: a copy of the program started from it on
// another data folder while an install into it is on its way leaves that install alone
// (it is no install cut off), and the install then ends whole.
TEST(InstallUnderWay, AStartOnAnotherDataFolderLeavesItToFinish) {
    if (auto why = testing::program_test_missing(); !why.empty()) GTEST_SKIP() << why;
    const Versions& v = versions();
    ASSERT_FALSE(v.old_tree.empty());
    const OldInstall old(v);
    const fs::path& app = old.app;
    const fs::path& data = old.data;

    // A finished install removes its package: this one installs a copy of its own.
    const fs::path package = old.install / v.package.filename();
    fs::copy_file(v.package, package);

    ProcessOptions o;
    o.argv = {testing::helper_program("update_install_peer"), app.string(), data.string(), package.string(),
              v.info.version, v.info.sha256, v.info.signature, v.key_file.string(), "stop staged"};
    o.keep_lines = 20;
    Process installer(o);
    ASSERT_TRUE(installer.start());
    // Stopped once its new tree is whole, its record still saying so.
    const auto stopped = [&] {
        std::ifstream stat("/proc/" + std::to_string(installer.pid()) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto end = line.rfind(')');
        return end != std::string::npos && line.size() > end + 2 && line[end + 2] == 'T';
    };
    ASSERT_TRUE(testing::eventually(stopped, testing::PROGRAM_GUARD)) << installer.last_output();

    testing::ScratchDir home{"corvan-home"};
    ProgramOnX11::Options options;
    options.platform = "offscreen";
    options.program = app / "corvan";
    ProgramOnX11 corvan(home, "", options);
    ASSERT_TRUE(corvan.start(false)) << corvan.output();
    EXPECT_EQ(corvan.count("An update install was cut off"), 0u) << corvan.log_text();
    EXPECT_TRUE(fs::exists(app / UpdateChecker::JOURNAL_FILE));

    ::kill(installer.pid(), SIGCONT);
    const auto ended = installer.wait_for(std::chrono::seconds(240));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status_code(), 0) << installer.last_output();
    const auto tree = tree_of(app);
    EXPECT_TRUE(tree == v.new_tree) << "not the whole new version";
}

}  // namespace
}  // namespace corvan
