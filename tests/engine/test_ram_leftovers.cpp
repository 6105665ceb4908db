// What a processor killed while packing in RAM mode leaves: a real processor packs in a
// child process (this test program started again), is killed with SIGKILL once its
// archive volumes lie in the RAM folder, and the next processor's start removes them,
// while the folder of another instance that still runs stays. The dashboard's cache
// figure counts what this run packs in RAM.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <fstream>
#include <map>
#include <thread>

#include "app/dashboard/cache_cleanup.h"
#include "core/system/owned_folder.h"
#include "i18n/translator.h"
#include "processor_fixture.h"
#include "support/fake_nntp_server.h"

extern char** environ;

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::ProcessorRig;

constexpr const char* CHILD_ROOT_ENV = "CORVAN_TEST_RAM_CHILD_ROOT";
constexpr const char* READY = "ram-child-packed";

// The child's part: a processor with default settings (RAM mode on) packs a folder into
// `ram_root` and stops for good right before its PAR2 stage, the volumes in RAM.
// DEFAULT_ROOT: the RAM root the program uses by default (that of the user it runs as).
constexpr const char* DEFAULT_ROOT = "default";
constexpr const char* ROOT_LINE = "ram-root ";

[[noreturn]] void pack_until_killed(const fs::path& asked_root) {
    const fs::path ram_root = asked_root == DEFAULT_ROOT ? Processor::Shared{}.ram_root : asked_root;
    const std::string root_line = std::string(ROOT_LINE) + ram_root.string() + "\n";
    (void)!::write(STDOUT_FILENO, root_line.data(), root_line.size());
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
    // `uid` other than -1: the child runs as that user (and group), through setpriv.
    PackingChild(const fs::path& ram_root, const fs::path& tmp, long uid = -1) {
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
        std::vector<std::string> env_text{env_root, "TMPDIR=" + tmp.string(), "HOME=" + tmp.string()};
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string self = fs::read_symlink("/proc/self/exe").string();
        std::vector<std::string> args;
        if (uid >= 0) {
            const std::string id = std::to_string(uid);
            args = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
        }
        args.insert(args.end(), {self, filter});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawnp(&_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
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

// RAM roots are per user: while the first user's root exists (made by its program), a
// program of a second, real user (65534, its side started through setpriv) packs in RAM
// too, in a root of its own, and leaves the first one's as it was.
TEST(ProcessorRamLeftovers, ASecondUsersProgramPacksInRamBesideTheFirstUsersRoot) {
    if (const char* root = std::getenv(CHILD_ROOT_ENV)) pack_until_killed(root);
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (to run the second user's program)";
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    if (::system("command -v setpriv > /dev/null") != 0) GTEST_SKIP() << "setpriv missing (util-linux)";
    constexpr uid_t SECOND = 65534;
    // The first user's program made its root (this user's default, 0700).
    const fs::path first = Processor::Shared{}.ram_root;
    const bool made_first = ::mkdir(first.c_str(), 0700) == 0;
    struct stat before {};
    ASSERT_EQ(::lstat(first.c_str(), &before), 0);
    ASSERT_EQ(before.st_uid, ::getuid());

    // The second user's temporary folder, its own.
    const testing::ScratchDir scratch{"corvan-ram-second"};
    const fs::path tmp = scratch / "tmp";
    fs::create_directories(tmp);
    ASSERT_EQ(::chown(tmp.c_str(), SECOND, SECOND), 0);
    ::chmod(scratch.path().c_str(), 0755);

    fs::path second_root;
    std::map<fs::path, std::uintmax_t> folders;
    {
        PackingChild second(DEFAULT_ROOT, tmp, SECOND);
        ASSERT_TRUE(second.ready()) << second.output();
        const auto at = second.output().find(ROOT_LINE);
        ASSERT_NE(at, std::string::npos) << second.output();
        const auto from = at + std::string_view(ROOT_LINE).size();
        second_root = second.output().substr(from, second.output().find('\n', from) - from);
        folders = run_folders(second_root);
        second.kill();
    }
    EXPECT_NE(second_root, first) << "one RAM root per user";
    ASSERT_EQ(folders.size(), 1u) << "the second user's program packed in its RAM root " << second_root;
    const fs::path run = folders.begin()->first;
    EXPECT_GT(folders.begin()->second, 300000u / 2) << "the volumes lie in RAM";
    struct stat st {};
    ASSERT_EQ(::lstat(second_root.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, SECOND);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    struct stat after {};
    ASSERT_EQ(::lstat(first.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // What the killed program left goes (its next start would remove it too).
    std::error_code ec;
    fs::remove_all(run, ec);
    fs::remove(owner_file_of(run), ec);
    if (made_first) fs::remove(first, ec);  // only when it is empty
}

// The run's RAM folder is made again when it is removed while the program runs, and a
// RAM root that is not private to this user is not used, the task naming why.
TEST(ProcessorRamLeftovers, ARemovedRunFolderIsMadeAgainAndAnUnusableRootIsNamed) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    struct Row {
        const char* name;
        std::function<void(const fs::path& root)> before_second;  // between the two tasks
        bool second_in_ram;
        std::string reason;  // the second task's failure (RAM-only mode)
    };
    const std::vector<Row> rows = {
        {"run folder removed",
         [](const fs::path& root) {
             for (const auto& d : owned_folders_in(root)) fs::remove_all(d);
         },
         true, ""},
        {"whole root removed", [](const fs::path& root) { fs::remove_all(root); }, true, ""},
        {"root open to others",
         [](const fs::path& root) {
             fs::remove_all(root);
             fs::create_directories(root);
             fs::permissions(root, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
                             fs::perm_options::replace);
         },
         false, "engine.ram_reason_not_private"},
        {"root is a link",
         [](const fs::path& root) {
             fs::remove_all(root);
             fs::create_directories(root.parent_path() / "elsewhere");
             fs::permissions(root.parent_path() / "elsewhere", fs::perms::owner_all, fs::perm_options::replace);
             fs::create_directory_symlink(root.parent_path() / "elsewhere", root);
         },
         false, "engine.ram_reason_not_private"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::FakeNntpServer server;
        ProcessorRig rig{"127.0.0.1", server.port(), false, true};
        rig.config.set("disk_guard_min_free_gb", 0.001);
        const fs::path root = rig.dir / "ram" / "corvan-x";
        fs::create_directories(root.parent_path());
        rig.make_processor(Processor::Shared{nullptr, nullptr, {}, root});
        rig.config.update(Json{{"ram_only_mode", true}});
        std::mutex mutex;
        std::map<std::int64_t, fs::path> packed_in;  // each task's folder at its PAR2 stage
        Processor::Hooks hooks;
        hooks.wait_step = std::chrono::milliseconds(1);
        hooks.available_memory = [] { return std::optional<std::uint64_t>(64ULL << 30); };
        // Where each task packed, seen at its PAR2 stage.
        hooks.before_stage = [&](std::int64_t id, PipelineStage stage) {
            if (stage != PipelineStage::PAR2) return;
            std::lock_guard lock(mutex);
            for (const auto& d : owned_folders_in(root))
                for (const auto& e : fs::directory_iterator(d))
                    if (e.path().filename().string().starts_with("task_" + std::to_string(id) + "-")) packed_in[id] = e.path();
        };
        const ProcessorRig::EndsFirst ends_first{rig};
        rig.processor->set_hooks(hooks);
        for (const char* name : {"one", "two"}) {
            fs::create_directories(rig.dir / "src" / name);
            std::ofstream(rig.dir / "src" / name / "data.bin", std::ios::binary) << std::string(20000, name[0]);
        }
        const auto first = rig.queue.add_task(rig.dir / "src" / "one");
        rig.run_all({first});
        EXPECT_EQ(rig.status(first), TaskStatus::COMPLETED) << rig.queue.get_task(first)->error_message();
        {
            std::lock_guard lock(mutex);
            ASSERT_EQ(packed_in.count(first), 1u) << "the first task packs in RAM";
        }
        row.before_second(root);
        const auto second = rig.queue.add_task(rig.dir / "src" / "two");
        rig.run_all({second});
        std::lock_guard lock(mutex);
        EXPECT_EQ(packed_in.count(second), row.second_in_ram ? 1u : 0u);
        if (row.second_in_ram) {
            EXPECT_EQ(rig.status(second), TaskStatus::COMPLETED) << rig.queue.get_task(second)->error_message();
            EXPECT_EQ(packed_in[second].parent_path().parent_path(), root);
        } else {
            const std::string error = rig.queue.get_task(second)->error_message();
            EXPECT_NE(plain_message(error).find("engine.ram_only_failed"), std::string::npos) << error;
            EXPECT_NE(plain_message(error).find(row.reason), std::string::npos) << error;
        }
    }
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
        const auto ram = OwnedFolder::make(default_ram_root(), RAM_RUN_PREFIX);
        fs::create_directories(ram->path() / "task_1-abcdef");
        std::ofstream(ram->path() / "task_1-abcdef" / "v.7z.001", std::ios::binary) << std::string(70000, 'v');
        EXPECT_EQ(cache::cache_size(data.path()), before + 70000);
    }
    EXPECT_EQ(cache::cache_size(data.path()), before) << "the folder went with its owner";
}

}  // namespace
}  // namespace corvan
