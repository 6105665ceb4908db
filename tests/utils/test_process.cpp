#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <mutex>
#include <vector>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/eventually.h"
#include "support/packing_paths.h"
#include "support/scratch_dir.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string stub() {
    return corvan::testing::helper_program("packing_stub");
}

// True once the process is gone or only a zombie of a parent other than us is
// left (a container's init may reap late); false while it still runs.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
        return true;
    }
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = content.rfind(')');
    return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z';
}

using corvan::testing::eventually;

// The test's end of a fifo that the stub's "relay" mode prints from: each say() is one
// line of output, sent only when the test decides. Opened for reading and writing, so
// opening never waits for the stub; the stub sees the end once close() is called.
class Relay {
public:
    explicit Relay(const fs::path& fifo) : _fifo(fifo) {
        if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    }
    ~Relay() { close(); }
    void open() { _fd = ::open(_fifo.c_str(), O_RDWR | O_CLOEXEC); }
    // "O text" for stdout, "E text" for stderr.
    void say(const std::string& line) {
        const std::string data = line + "\n";
        ASSERT_EQ(::write(_fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    void close() {
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }

private:
    fs::path _fifo;
    int _fd = -1;
};

// Lines the runner has handed to on_line so far.
struct SeenLines {
    std::mutex mutex;
    std::vector<std::pair<std::string, ProcessStream>> lines;
    void add(std::string_view line, ProcessStream s) {
        std::lock_guard lock(mutex);
        lines.emplace_back(std::string(line), s);
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return lines.size();
    }
};

// Our own child must be reaped by the runner: no zombie left behind.
void expect_reaped(pid_t pid) {
    ASSERT_GT(pid, 0);
    int status = 0;
    errno = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1) << "child not reaped";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(process_gone(pid));
}

TEST(ProcessRunner, ExitCodesAndLastLines) {
    struct Case {
        int lines;
        int exit;
        std::size_t keep;
        std::string tail;
    };
    const Case cases[] = {
        {0, 0, 10, ""},
        {3, 1, 10, "line 1\nline 2\nline 3"},
        {25, 2, 10, "line 16\nline 17\nline 18\nline 19\nline 20\nline 21\nline 22\nline 23\nline 24\nline 25"},
        {5000, 3, 2, "line 4999\nline 5000"},
    };
    for (const auto& c : cases) {
        ProcessOptions o;
        o.argv = {stub(), "lines", std::to_string(c.lines), std::to_string(c.exit)};
        o.keep_lines = c.keep;
        Process p(o);
        ASSERT_TRUE(p.start());
        const pid_t pid = p.pid();
        ProcessResult r = p.wait();
        EXPECT_TRUE(r.started);
        EXPECT_EQ(r.exit_code, c.exit);
        EXPECT_EQ(r.ok(), c.exit == 0);
        EXPECT_EQ(r.tail(), c.tail) << c.lines << " lines";
        EXPECT_EQ(r.describe(), "exit code " + std::to_string(c.exit));
        expect_reaped(pid);
    }
}

TEST(ProcessRunner, StartFailuresAreReported) {
    corvan::testing::ScratchDir dir;
    const fs::path not_exec = dir.write("plain.txt", "not a program");
    for (const std::string& program : {std::string("/no/such/program"), std::string("no-such-program-xyz"),
                                       not_exec.string(), std::string()}) {
        ProcessOptions o;
        if (!program.empty()) {
            o.argv = {program};
        }
        Process p(o);
        std::string error;
        EXPECT_FALSE(p.start(&error)) << program;
        EXPECT_FALSE(error.empty());
        ProcessResult r = p.wait();
        EXPECT_FALSE(r.started);
        EXPECT_FALSE(r.ok());
        EXPECT_NE(r.describe().find("could not start"), std::string::npos);
    }
    // A working folder that does not exist is a start failure too.
    ProcessOptions o;
    o.argv = {stub(), "pwd"};
    o.working_dir = dir / "missing";
    ProcessResult r = run_process(o);
    EXPECT_FALSE(r.started);
    EXPECT_NE(r.start_error.find("chdir"), std::string::npos);
}

TEST(ProcessRunner, StdinIsFedWhileOutputIsRead) {
    // More than any pipe buffer in both directions: a runner that writes all
    // input before reading output would dead-lock here.
    std::string data;
    for (int i = 0; data.size() < 3 * 1024 * 1024; ++i) {
        data += "row " + std::to_string(i) + "\n";
    }
    ProcessOptions o;
    o.argv = {stub(), "cat"};
    o.stdin_data = data;
    o.capture_stdout = true;
    ProcessResult r = run_process(o);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.stdout_text, data);
    EXPECT_FALSE(r.output_truncated);

    // Without stdin data the child reads end of input at once.
    ProcessOptions none;
    none.argv = {stub(), "cat"};
    none.capture_stdout = true;
    ProcessResult empty = run_process(none);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.stdout_text, "");
}

// Each line is written only after the runner has reported the one before, so the order
// across the two streams is the order the tool wrote them in, however busy the machine.
TEST(ProcessRunner, LinesOfBothStreamsReachTheCallbackInOrder) {
    corvan::testing::ScratchDir dir;
    Relay relay(dir / "fifo");
    SeenLines seen;
    ProcessOptions o;
    o.argv = {stub(), "relay", (dir / "fifo").string(), "exit"};
    o.on_line = [&](std::string_view line, ProcessStream s) { seen.add(line, s); };
    Process p(o);
    ASSERT_TRUE(p.start());
    relay.open();
    std::size_t n = 0;
    for (const char* line : {"O out 1", "E err 1", "O out 2"}) {
        relay.say(line);
        ASSERT_TRUE(eventually([&] { return seen.count() == n + 1; }));
        ++n;
    }
    relay.close();
    ProcessResult r = p.wait();
    ASSERT_TRUE(r.ok());
    const std::vector<std::pair<std::string, ProcessStream>> want = {
        {"out 1", ProcessStream::Stdout}, {"err 1", ProcessStream::Stderr}, {"out 2", ProcessStream::Stdout}};
    EXPECT_EQ(seen.lines, want);
    EXPECT_EQ(r.tail(), "out 1\nerr 1\nout 2");
}

TEST(ProcessRunner, LineSplittingOptions) {
    struct Case {
        const char* mode;
        std::string separators;
        bool emit_partial;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"partial", "\n", true, {"done", "tail"}},
        {"partial", "\n", false, {"done"}},
        {"progress", "\n\r\b", true, {"5% a", "50% b", "100%"}},
        {"progress", "\n", true, {"5% a\b\b\b\b 50% b\r100%"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> seen;
        ProcessOptions o;
        o.argv = {stub(), c.mode};
        o.line_separators = c.separators;
        o.emit_partial_line = c.emit_partial;
        o.on_line = [&](std::string_view line, ProcessStream) { seen.emplace_back(line); };
        ASSERT_TRUE(run_process(o).ok());
        EXPECT_EQ(seen, c.lines) << c.mode << " separators=" << c.separators.size();
    }
}

TEST(ProcessRunner, WorkingFolderAndEnvironment) {
    corvan::testing::ScratchDir dir;
    ProcessOptions o;
    o.argv = {stub(), "pwd"};
    o.working_dir = dir.path();
    ProcessResult r = run_process(o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(fs::path(r.tail()), fs::canonical(dir.path()));

    ::setenv("CORVAN_PROCESS_TEST_VAR", "inherited", 1);
    struct Case {
        std::map<std::string, std::string> set;
        std::vector<std::string> unset;
        std::string want;
    };
    const Case cases[] = {
        {{}, {}, "inherited"},
        {{{"CORVAN_PROCESS_TEST_VAR", "replaced"}}, {}, "replaced"},
        {{}, {"CORVAN_PROCESS_TEST_VAR"}, "<unset>"},
    };
    for (const auto& c : cases) {
        ProcessOptions e;
        e.argv = {stub(), "env", "CORVAN_PROCESS_TEST_VAR"};
        e.env_set = c.set;
        e.env_unset = c.unset;
        ProcessResult er = run_process(e);
        ASSERT_TRUE(er.ok());
        EXPECT_EQ(er.tail(), c.want);
    }
    ::unsetenv("CORVAN_PROCESS_TEST_VAR");
}

// Each way of cancelling stops a long-running child quickly and reaps it.
TEST(ProcessRunner, CancelSourcesStopAndReapTheChild) {
    enum class Source { StopToken, Flag, Callback, Terminate };
    for (Source source : {Source::StopToken, Source::Flag, Source::Callback, Source::Terminate}) {
        std::stop_source stop;
        std::atomic<bool> flag{false};
        ProcessOptions o;
        o.argv = {stub(), "sleep", "60"};
        o.stop_token = stop.get_token();
        o.cancel_flag = &flag;
        o.cancel_requested = [&] { return source == Source::Callback && flag.load(); };
        Process p(o);
        ASSERT_TRUE(p.start());
        const pid_t pid = p.pid();
        EXPECT_TRUE(p.running());
        const auto t0 = std::chrono::steady_clock::now();
        switch (source) {
            case Source::StopToken: stop.request_stop(); break;
            case Source::Flag:
            case Source::Callback: flag = true; break;
            case Source::Terminate: p.terminate(); break;
        }
        ProcessResult r = p.wait();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        EXPECT_TRUE(r.cancelled);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.term_signal, SIGTERM);
        EXPECT_FALSE(p.running());
        expect_reaped(pid);
    }
}

TEST(ProcessRunner, ChildIgnoringSigtermIsKilledAfterGrace) {
    ProcessOptions o;
    o.argv = {stub(), "stubborn", "60"};
    o.kill_grace = 300ms;
    std::atomic<bool> ready{false};
    o.on_line = [&](std::string_view line, ProcessStream) { ready = line == "ready"; };
    Process p(o);
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(eventually([&] { return ready.load(); }));
    const pid_t pid = p.pid();
    p.terminate();
    ProcessResult r = p.wait();
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.term_signal, SIGKILL);
    expect_reaped(pid);
}

TEST(ProcessRunner, ProgramsStartedByTheChildAreStoppedWithIt) {
    corvan::testing::ScratchDir dir;
    const fs::path pidfile = dir / "grandchild.pid";
    std::atomic<bool> ready{false};
    ProcessOptions o;
    o.argv = {stub(), "grandchild", pidfile.string()};
    o.on_line = [&](std::string_view line, ProcessStream) { ready = line == "ready"; };
    Process p(o);
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(eventually([&] { return ready.load(); }));
    pid_t grandchild = 0;
    std::ifstream(pidfile) >> grandchild;
    ASSERT_GT(grandchild, 0);
    EXPECT_FALSE(process_gone(grandchild));
    p.terminate();
    p.wait();
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST(ProcessRunner, ThrowingCallbackStopsChildAndIsRethrownAfterReaping) {
    ProcessOptions o;
    o.argv = {stub(), "quiet-after", "3"};
    o.kill_grace = 500ms;
    int calls = 0;
    o.on_line = [&](std::string_view, ProcessStream) {
        ++calls;
        throw std::logic_error("callback failed");
    };
    Process p(o);
    ASSERT_TRUE(p.start());
    const pid_t pid = p.pid();
    EXPECT_THROW(p.wait(), std::logic_error);
    EXPECT_EQ(calls, 1);  // no further calls after the failure
    expect_reaped(pid);
}

TEST(ProcessRunner, DestructorKillsAndReapsARunningChild) {
    pid_t pid = 0;
    {
        Process p(ProcessOptions{.argv = {stub(), "sleep", "60"}});
        ASSERT_TRUE(p.start());
        pid = p.pid();
        ASSERT_FALSE(process_gone(pid));
    }
    expect_reaped(pid);
}

TEST(ProcessRunner, SilentToolIsStoppedAsStalled) {
    ProcessOptions silent;
    silent.argv = {stub(), "sleep", "60"};
    silent.inactivity_timeout = 300ms;
    ProcessResult sr = run_process(silent);
    EXPECT_TRUE(sr.stalled);
    EXPECT_FALSE(sr.cancelled);
    EXPECT_FALSE(sr.ok());
    EXPECT_EQ(sr.describe(), "stalled (no output)");

    // Output holds the stall off and stays in the result. The lines come when the test
    // has seen the one before; the time-out only runs out once the tool has gone quiet
    // (it bounds the tool's start as well, generously).
    corvan::testing::ScratchDir dir;
    Relay relay(dir / "fifo");
    SeenLines seen;
    ProcessOptions o;
    o.argv = {stub(), "relay", (dir / "fifo").string(), "hold"};
    o.inactivity_timeout = 3s;
    o.on_line = [&](std::string_view line, ProcessStream s) { seen.add(line, s); };
    Process p(o);
    ASSERT_TRUE(p.start());
    relay.open();
    relay.say("O line 1");
    ASSERT_TRUE(eventually([&] { return seen.count() == 1; }));
    relay.say("O line 2");
    ASSERT_TRUE(eventually([&] { return seen.count() == 2; }));
    relay.close();
    ProcessResult r = p.wait();
    EXPECT_TRUE(r.stalled);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.tail(), "line 1\nline 2");

    ProcessOptions t;
    t.argv = {stub(), "sleep", "60"};
    t.timeout = 300ms;
    ProcessResult tr = run_process(t);
    EXPECT_TRUE(tr.timed_out);
    EXPECT_FALSE(tr.ok());
}

TEST(ProcessRunner, WaitForReturnsNothingWhileRunning) {
    Process p(ProcessOptions{.argv = {stub(), "sleep", "60"}});
    ASSERT_TRUE(p.start());
    EXPECT_FALSE(p.wait_for(50ms).has_value());
    p.kill();
    auto r = p.wait_for(10s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->term_signal, SIGKILL);
    EXPECT_TRUE(r->cancelled);
}

// A descriptor some other part of the program opened without close-on-exec
// does not leak into the tool.
TEST(ProcessRunner, ChildSeesOnlyItsStandardDescriptors) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 3);
    ProcessOptions o;
    o.argv = {stub(), "fds"};
    o.stdin_data = "x";
    ProcessResult r = run_process(o);
    ::close(leaked);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.tail(), "");
}

TEST(ProcessRunner, InvalidUtf8IsReplaced) {
    EXPECT_EQ(sanitize_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
    EXPECT_EQ(sanitize_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(sanitize_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
    EXPECT_EQ(sanitize_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

}  // namespace
}  // namespace corvan
