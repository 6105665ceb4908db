// What a processor killed while packing in RAM mode leaves: a real processor packs in a
// child process (this test program started again), is killed with SIGKILL once its
// archive volumes lie in the RAM folder, and the next processor's start removes them,
// while the folder of another instance that still runs stays. The dashboard's cache
// figure counts what this run packs in RAM.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "app/dashboard/cache_cleanup.h"
#include "core/system/owned_folder.h"
#include "processor_fixture.h"

extern char** environ;

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::ProcessorRig;

constexpr const char* CHILD_ROOT_ENV = "CORVAN_TEST_RAM_CHILD_ROOT";
constexpr const char* READY = "ram-child-packed";

// The child's part: a processor with default settings (RAM mode on) packs a folder into
// `ram_root` and stops for good right before its PAR2 stage, the volumes in RAM.
[[noreturn]] void pack_until_killed(const fs::path& ram_root) {
    ProcessorRig rig{"127.0.0.1", 9, false, true};
    rig.make_processor(Processor::Shared{nullptr, nullptr, {}, ram_root});
    Processor::Hooks hooks;
    hooks.available_memory = [] { return std::optional<std::uint64_t>(64ULL << 30); };
    hooks.before_stage = [](std::int64_t, PipelineStage stage) {
        if (stage != PipelineStage::PAR2) return;
        const std::string line = std::string("\n") + READY + "\n";
        (void)!::write(STDOUT_FILENO, line.data(), line.size());
        for (;;) ::pause();
    };
    rig.processor->set_hooks(hooks);
    fs::create_directories(rig.dir / "src/packed");
    std::ofstream(rig.dir / "src/packed/data.bin", std::ios::binary) << std::string(300000, 'p');
    rig.queue.add_task(rig.dir / "src/packed");
    rig.processor->start();
    rig.queue.global_resume();
    for (;;) ::pause();
}

// One child packing into `ram_root`, started and waited for until its volumes are in.
class PackingChild {
public:
    // `tmp`: the child's temporary folder (its scratch folders stay there when it is killed).
    PackingChild(const fs::path& ram_root, const fs::path& tmp) {
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string filter =
            "--gtest_filter=" + std::string(::testing::UnitTest::GetInstance()->current_test_suite()->name()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const std::string env_root = std::string(CHILD_ROOT_ENV) + "=" + ram_root.string();
        std::vector<std::string> env_text{env_root, "TMPDIR=" + tmp.string()};
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string self = fs::read_symlink("/proc/self/exe").string();
        char* argv[] = {self.data(), const_cast<char*>(filter.c_str()), nullptr};
        const int rc = ::posix_spawn(&_pid, self.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            _pid = -1;
            ::close(out[0]);
            return;
        }
        // Waits until the child says its volumes are in (or it ends: the pipe closes); the
        // time limit only keeps a broken child from hanging the test.
        std::string text;
        char buf[4096];
        pollfd pfd{out[0], POLLIN, 0};
        while (text.find(READY) == std::string::npos && ::poll(&pfd, 1, 300000) > 0) {
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        _ready = text.find(READY) != std::string::npos;
        _output = text;
        _out = out[0];
    }
    ~PackingChild() { kill(); }
    PackingChild(const PackingChild&) = delete;
    PackingChild& operator=(const PackingChild&) = delete;

    bool ready() const { return _ready; }
    const std::string& output() const { return _output; }
    void kill() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            int status = 0;
            ::waitpid(_pid, &status, 0);
            _pid = -1;
        }
        if (_out >= 0) ::close(std::exchange(_out, -1));
    }

private:
    pid_t _pid = -1;
    int _out = -1;
    bool _ready = false;
    std::string _output;
};

// The folders in `ram_root` (whatever their names), each with the bytes below it.
std::map<fs::path, std::uintmax_t> run_folders(const fs::path& ram_root) {
    std::map<fs::path, std::uintmax_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ram_root, ec)) {
        if (!e.is_directory()) continue;
        std::uintmax_t bytes = 0;
        for (const auto& f : fs::recursive_directory_iterator(e.path()))
            if (f.is_regular_file()) bytes += f.file_size();
        out[e.path()] = bytes;
    }
    return out;
}

TEST(ProcessorRamLeftovers, AKilledRunsFolderGoesAtStartALiveInstancesStays) {
    if (const char* root = std::getenv(CHILD_ROOT_ENV)) pack_until_killed(root);
    std::string tmpl = "/dev/shm/corvan-test-XXXXXX";
    if (!fs::is_directory("/dev/shm") || !::mkdtemp(tmpl.data())) GTEST_SKIP() << "no /dev/shm";
    const testing::ScratchDir child_tmp{"corvan-ram-left"};
    struct Remove {
        fs::path p;
        ~Remove() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } remove{tmpl};
    const fs::path ram_root = fs::path(tmpl) / "corvan";

    PackingChild killed(ram_root, child_tmp.path());
    ASSERT_TRUE(killed.ready()) << killed.output();
    const auto after_first = run_folders(ram_root);
    ASSERT_EQ(after_first.size(), 1u);
    const fs::path left = after_first.begin()->first;
    EXPECT_GT(after_first.begin()->second, 300000u / 2) << "the volumes lie in RAM";
    killed.kill();
    ASSERT_TRUE(fs::exists(left)) << "kill -9 leaves the folder";

    // The next start (a second instance, packing too) removes the killed run's folder.
    PackingChild live(ram_root, child_tmp.path());
    ASSERT_TRUE(live.ready()) << live.output();
    EXPECT_FALSE(fs::exists(left)) << "the killed run's folder is removed at start";
    EXPECT_FALSE(fs::exists(owner_file_of(left)));
    const auto folders = run_folders(ram_root);
    ASSERT_EQ(folders.size(), 1u);
    const fs::path live_folder = folders.begin()->first;

    {
        ProcessorRig rig{"127.0.0.1", 9, false, true};
        rig.make_processor(Processor::Shared{nullptr, nullptr, {}, ram_root});
        rig.processor->start();
        EXPECT_TRUE(fs::exists(live_folder)) << "another live instance's folder is kept";
        EXPECT_EQ(run_folders(ram_root), folders);
        rig.processor->stop();
    }
    live.kill();
    {
        ProcessorRig rig{"127.0.0.1", 9, false, true};
        rig.make_processor(Processor::Shared{nullptr, nullptr, {}, ram_root});
        rig.processor->start();
        EXPECT_FALSE(fs::exists(live_folder)) << "once that instance was killed, the next start removes it";
        rig.processor->stop();
    }
    EXPECT_TRUE(run_folders(ram_root).empty());
}

// The dashboard's cache figure: the cache folders of the data folder and what this run
// holds in RAM; another process's RAM folders are not this run's.
TEST(ProcessorRamLeftovers, TheCacheFigureCountsThisRunsRamFolder) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    testing::ScratchDir data("corvan-cache-ram");
    std::ofstream(data / "x") << "";
    fs::create_directories(data / "dl_temp");
    std::ofstream(data / "dl_temp" / "part.bin", std::ios::binary) << std::string(1000, 'd');
    const std::int64_t before = cache::cache_size(data.path());
    EXPECT_EQ(before, 1000);
    {
        const auto ram = OwnedFolder::make(RAM_ROOT, RAM_RUN_PREFIX);
        fs::create_directories(ram->path() / "task_1-abcdef");
        std::ofstream(ram->path() / "task_1-abcdef" / "v.7z.001", std::ios::binary) << std::string(70000, 'v');
        EXPECT_EQ(cache::cache_size(data.path()), before + 70000);
    }
    EXPECT_EQ(cache::cache_size(data.path()), before) << "the folder went with its owner";
}

}  // namespace
}  // namespace corvan
