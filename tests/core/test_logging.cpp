// The log file: line layout, rotation, set-up and clean-up, on real files.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <QStringDecoder>

#include "core/system/logging.h"
#include "support/hostile_texts.h"
#include "support/scratch_dir.h"
#include "utils/nzblnk_parser.h"

namespace fs = std::filesystem;
using corvan::logging::RotatingLogSink;
using corvan::testing::read_file;
using corvan::testing::ScratchDir;

namespace {

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::shared_ptr<spdlog::logger> logger_on(std::shared_ptr<RotatingLogSink> sink, const std::string& name) {
    auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
    logger->set_level(spdlog::level::trace);
    return logger;
}

const std::regex STAMP(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

TEST(LogFile, LineLayout) {
    ScratchDir dir;
    const auto file = dir / "corvan.log";
    auto sink = std::make_shared<RotatingLogSink>(file);

    const std::string name30 = "src.engine.processor.abcdefghi";  // exactly 30 characters
    ASSERT_EQ(name30.size(), 30u);
    const std::string long_name = "src.gui.tabs.remote_input_newznab_tab";
    struct Case {
        spdlog::level::level_enum level;
        std::string logger;
        std::string message;
        std::string expected_after_stamp;
    };
    const std::vector<Case> cases = {
        {spdlog::level::debug, "src.core.single_instance", "m1", "[DEBUG   ] src.core.single_instance       │ m1"},
        {spdlog::level::info, "src.core.single_instance", "Single instance: primary lock acquired.",
         "[INFO    ] src.core.single_instance       │ Single instance: primary lock acquired."},
        {spdlog::level::warn, "root", "m3", "[WARNING ] root                           │ m3"},
        {spdlog::level::err, "a", "Ümlaut ✅", "[ERROR   ] a                              │ Ümlaut ✅"},
        {spdlog::level::critical, name30, "m5", "[CRITICAL] " + name30 + " │ m5"},
        {spdlog::level::info, long_name, "m6", "[INFO    ] " + long_name + " │ m6"},
    };
    for (const auto& c : cases) logger_on(sink, c.logger)->log(c.level, c.message);
    // Records are flushed one by one: the file is complete without closing the sink.
    const auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].expected_after_stamp);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(lines[i], m, STAMP)) << lines[i];
        EXPECT_EQ(lines[i].substr(m.length()), cases[i].expected_after_stamp);
    }

    // Every record is one line: line breaks and other control characters, the C1
    // controls and the line and paragraph separators of a message are written escaped.
    struct Escape {
        std::string message;
        std::string shown;
    };
    const std::vector<Escape> escapes = {
        {"first\nsecond\n  third", "first\\nsecond\\n  third"},
        {"cr\rtab\tesc\x1b[2J del\x7f", "cr\\rtab\\tesc\\x1b[2J del\\x7f"},
        {"next line\u0085nel \u009bcsi", "next line\\u0085nel \\u009bcsi"},
        {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        // Bidirectional controls would turn the rest of the line around.
        {"x\u202ay\u202bz\u202c\u202d\u202e|\u2066\u2067\u2068\u2069|\u200e\u200f\u061c",
         "x\\u202ay\\u202bz\\u202c\\u202d\\u202e|\\u2066\\u2067\\u2068\\u2069|\\u200e\\u200f\\u061c"},
        // Bytes that are not UTF-8 are written as bytes: a stray continuation byte, FE and
        // FF, an overlong form, a surrogate, a code point past U+10FFFF, a cut sequence.
        {"reply \xff\xfe\xc0\x8a end", "reply \\xff\\xfe\\xc0\\x8a end"},
        {"\x80|\xe0\x80\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|\xf0\x9f\x98", 
         "\\x80|\\xe0\\x80\\xaf|\\xed\\xa0\\x80|\\xf4\\x90\\x80\\x80|\\xf0\\x9f\\x98"},
        {"cut at the end \xe2\x82", "cut at the end \\xe2\\x82"},
        {"kept: \u00a0 \u00e4 \u2027 \u2030 \u20ac \U0001F600 \U0010FFFD \ufffd \\n",
         "kept: \u00a0 \u00e4 \u2027 \u2030 \u20ac \U0001F600 \U0010FFFD \ufffd \\n"},
    };
    for (const auto& e : escapes) logger_on(sink, "x")->info(e.message);
    const auto all = lines_of(file);
    ASSERT_EQ(all.size(), cases.size() + escapes.size());
    for (std::size_t i = 0; i < escapes.size(); ++i) {
        EXPECT_EQ(all[cases.size() + i].substr(all[cases.size() + i].find("│ ") + std::string("│ ").size()),
                  escapes[i].shown);
    }
    // The file is valid UTF-8 without a byte-order mark; the separator is U+2502.
    const auto raw = read_file(file);
    QStringDecoder strict(QStringDecoder::Utf8);
    const QString decoded = strict(QByteArrayView(raw.data(), static_cast<qsizetype>(raw.size())));
    EXPECT_FALSE(strict.hasError());
    EXPECT_NE(raw.rfind("\xEF\xBB\xBF", 0), 0u);
    EXPECT_NE(raw.find(" \xE2\x94\x82 "), std::string::npos);
}

TEST(LogFile, RotatesIntoFiveNumberedBackups) {
    ScratchDir dir;
    const auto file = dir / "corvan.log";
    dir.write("corvan.log", "earlier content\n");
    constexpr std::size_t MAX = 400;
    {
        auto sink = std::make_shared<RotatingLogSink>(file, MAX, 5);
        auto log = logger_on(sink, "src.test");
        for (int i = 0; i < 200; ++i) log->info("record {:04d}", i);
    }
    // Never more than six files, each below the threshold.
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir.path())) files.push_back(e.path());
    EXPECT_EQ(files.size(), 6u);
    for (const auto& f : files) EXPECT_LT(fs::file_size(f), MAX) << f;

    // Oldest to newest: .5 ... .1, then the current file; the records run on without
    // a gap, and the last one is the last line of the current file.
    std::vector<int> seen;
    for (const std::string suffix : {".5", ".4", ".3", ".2", ".1", ""}) {
        const auto lines = lines_of(fs::path(file.string() + suffix));
        ASSERT_FALSE(lines.empty()) << suffix;
        for (const auto& l : lines) {
            const auto pos = l.find("record ");
            ASSERT_NE(pos, std::string::npos) << l;
            seen.push_back(std::stoi(l.substr(pos + 7)));
        }
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 199);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1);
    // The record that caused a rotation opens the new file: every file starts with
    // a whole record.
    EXPECT_NE(read_file(file).find("record"), std::string::npos);
}

TEST(LogFile, ConcurrentWritersNeverSplitLines) {
    ScratchDir dir;
    const auto file = dir / "corvan.log";
    constexpr int THREADS = 8, PER_THREAD = 400;
    {
        auto sink = std::make_shared<RotatingLogSink>(file, 64 * 1024, 5);
        std::vector<std::jthread> writers;
        for (int t = 0; t < THREADS; ++t) {
            writers.emplace_back([sink, t] {
                auto log = logger_on(sink, "src.thread." + std::to_string(t));
                for (int i = 0; i < PER_THREAD; ++i) log->info("t{} i{} {}", t, i, std::string(40, 'x'));
            });
        }
    }
    const std::regex whole(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[INFO    \] src\.thread\.\d +│ t\d i\d+ x{40}$)");
    int count = 0;
    for (const std::string suffix : {".5", ".4", ".3", ".2", ".1", ""}) {
        const fs::path p(file.string() + suffix);
        if (!fs::exists(p)) continue;
        for (const auto& l : lines_of(p)) {
            EXPECT_TRUE(std::regex_match(l, whole)) << l;
            ++count;
        }
    }
    // 8 × 400 records of ~110 bytes do not fit into six files of 64 KiB; the newest
    // are all there and every kept line is whole.
    EXPECT_GT(count, 0);
    EXPECT_LE(count, THREADS * PER_THREAD);
}

// A program started once logging runs (the restart after a language change or an
// update) holds no descriptor of the log file, also after a rotation opened it anew.
TEST(LogFile, AChildProcessInheritsNoDescriptorOfTheLogFile) {
    ScratchDir dir;
    const auto file = dir / "corvan.log";
    auto sink = std::make_shared<RotatingLogSink>(file, 4096, 2);
    auto log = logger_on(sink, "src.child");
    // What a child started now holds open: the targets of its descriptors, one a line.
    auto child_fds = [] {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return std::string("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const char* argv[] = {"/bin/sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done", nullptr};
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        if (rc != 0) return std::string("spawn failed");
        int status = 0;
        ::waitpid(pid, &status, 0);
        return text;
    };
    for (const char* when : {"after the first record", "after a rotation"}) {
        SCOPED_TRACE(when);
        for (int i = 0; i < 60 && std::string(when) != "after the first record"; ++i) log->info("{}", std::string(100, 'r'));
        log->info("logging runs");
        log->flush();
        const std::string fds = child_fds();
        ASSERT_NE(fds.find("pipe:"), std::string::npos) << "the child listed nothing: " << fds;
        EXPECT_EQ(fds.find(file.string()), std::string::npos) << fds;
    }
    ASSERT_TRUE(fs::exists(file.string() + ".1")) << "the log was rotated";
}

TEST(LogFile, SetupAppendsCreatesPrivateFilesAndFiltersByOutput) {
    ScratchDir dir;
    const auto data = dir / "data";
    dir.write("data/logs/corvan.log", "line from an earlier run\n");
    dir.write("data/logs/corvan.log.1", "older\n");

    ::testing::internal::CaptureStderr();
    const auto log_dir = corvan::logging::setup_logging(data);
    corvan::logging::get("src.test.setup")->debug("debug goes to the file only");
    corvan::logging::get("src.test.setup")->warn("warning goes to both");
    const std::string console = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(log_dir, data / "logs");
    EXPECT_EQ(corvan::logging::get_log_file(data), data / "logs" / "corvan.log");
    const auto lines = lines_of(data / "logs" / "corvan.log");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "line from an earlier run");
    EXPECT_NE(lines[1].find("[INFO    ] root                           │ Logging initialized. Log dir: " +
                            (data / "logs").string()),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("[DEBUG   ] src.test.setup"), std::string::npos);
    EXPECT_NE(lines[3].find("[WARNING ]"), std::string::npos);
    EXPECT_EQ(read_file(data / "logs" / "corvan.log.1"), "older\n");

    EXPECT_EQ(console.find("debug goes to the file only"), std::string::npos) << console;
    EXPECT_NE(console.find("warning goes to both"), std::string::npos) << console;
    EXPECT_NE(console.find("Logging initialized"), std::string::npos) << console;

    EXPECT_EQ(mode_of(data / "logs"), 0700u);
    EXPECT_EQ(mode_of(data / "logs" / "corvan.log"), 0600u);

    // A plain file where the log folder belongs is the caller's error.
    dir.write("blocked/logs", "not a folder");
    EXPECT_THROW(corvan::logging::setup_logging(dir / "blocked"), fs::filesystem_error);
}

TEST(LogFile, CleanupRemovesOnlyOldLogNamedFiles) {
    ScratchDir dir;
    const auto logs = dir / "logs";
    const auto now = fs::file_time_type::clock::now();
    const auto day = std::chrono::hours(24);
    auto make = [&](const std::string& name, fs::file_time_type mtime) {
        const auto p = dir.write("logs/" + name, "x\n");
        fs::last_write_time(p, mtime);
        return p;
    };
    struct Case { std::string name; fs::file_time_type mtime; bool kept; };
    const std::vector<Case> cases = {
        {"corvan.log", now, true},
        {"corvan.log.3", now - 8 * day, false},
        {"notes.log.txt", now - 30 * day, false},            // ".log" anywhere in the name
        {"fresh.log", now - 7 * day + std::chrono::minutes(5), true},  // just inside the age
        {"stale.log", now - 7 * day - std::chrono::minutes(5), false},
        {"readme.txt", now - 30 * day, true},                // no ".log" in the name
        {"CORVAN.LOG.2", now - 30 * day, true},              // case counts on this system
    };
    for (const auto& c : cases) make(c.name, c.mtime);
    fs::create_directories(logs / "old.log.d");
    fs::last_write_time(logs / "old.log.d", now - 30 * day);
    const auto nested = make("old.log.d/inner.log", now - 30 * day);

    ::testing::internal::CaptureStderr();
    corvan::logging::setup_logging(dir / "elsewhere");  // a log file that shows the clean-up line
    corvan::logging::cleanup_old_logs(dir.path(), 7);
    ::testing::internal::GetCapturedStderr();

    for (const auto& c : cases) EXPECT_EQ(fs::exists(logs / c.name), c.kept) << c.name;
    EXPECT_TRUE(fs::exists(logs / "old.log.d"));  // folders are skipped
    EXPECT_TRUE(fs::exists(nested));              // and not searched
    const auto report = read_file(dir / "elsewhere" / "logs" / "corvan.log");
    EXPECT_NE(report.find("root                           │ Log cleanup: removed 3 log file(s) older than 7 days."),
              std::string::npos)
        << report;

    // Nothing to delete: no line. A missing folder: nothing happens.
    corvan::logging::cleanup_old_logs(dir.path(), 7);
    corvan::logging::cleanup_old_logs(dir / "nowhere", 7);
    const auto after = read_file(dir / "elsewhere" / "logs" / "corvan.log");
    EXPECT_EQ(after, report);
}

// Names, subjects and server replies that try to end a record, forge one, turn the line
// around or break the file's encoding: each message is one line of valid UTF-8, the
// outside text written escaped.
TEST(LogFile, OutsideTextIsOneEscapedLineOfValidUtf8) {
    ScratchDir dir;
    const auto file = dir / "corvan.log";
    auto sink = std::make_shared<RotatingLogSink>(file);
    auto log = logger_on(sink, "src.engine.nntp");
    const auto& texts = corvan::testing::hostile_texts();
    for (const auto& h : texts) log->warn("Server reply for {}: {}", h.raw, h.raw);
    const auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), texts.size()) << read_file(file);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i].what);
        EXPECT_EQ(lines[i].substr(lines[i].find("\u2502 ") + std::string("\u2502 ").size()),
                  "Server reply for " + texts[i].logged + ": " + texts[i].logged);
    }
    const auto raw = read_file(file);
    QStringDecoder strict(QStringDecoder::Utf8);
    const QString decoded = strict(QByteArrayView(raw.data(), static_cast<qsizetype>(raw.size())));
    EXPECT_FALSE(strict.hasError());
    EXPECT_EQ(decoded.count(QChar(0xFFFD)), 0);
}

// A link whose title holds an encoded line break and the look of a record: the parser
// logs the title, and the log file gets exactly one line for it, with the break
// written escaped, so no forged "[ERROR]" record reaches the file (or the Support
// page's "Errors only" view of it).
TEST(LogFile, ALinkTitleCannotForgeRecords) {
    ScratchDir dir;
    const auto file = dir / "corvan.log";
    auto sink = std::make_shared<RotatingLogSink>(file);
    corvan::logging::root_sink()->add_sink(sink);
    const std::string link =
        "nzblnk:?t=Movie%0A2026-12-18 09:00:00 [ERROR   ] src.engine.processor %E2%94%82 Task #7 failed: "
        "forged%E2%80%A9%C2%85again&h=H.x";
    const auto parsed = corvan::parse_nzblnk(link);
    corvan::logging::root_sink()->remove_sink(sink);
    ASSERT_TRUE(parsed);
    EXPECT_NE(parsed->title.find('\n'), std::string::npos);  // the title itself is kept as sent

    // Only the link's lines count: a record another thread of the process leaves meanwhile
    // is no forgery. A forged record would carry the title's text on a line of its own.
    std::vector<std::string> lines;
    for (const auto& line : lines_of(file)) {
        if (line.find("NZBLNK") != std::string::npos || line.find("Task #7") != std::string::npos ||
            line.find("again") != std::string::npos) {
            lines.push_back(line);
        }
    }
    ASSERT_EQ(lines.size(), 1u) << read_file(file);
    EXPECT_NE(lines[0].find("NZBLNK parsed: title='Movie\\n2026-12-18 09:00:00 [ERROR   ]"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("forged\\u2029\\u0085again'"), std::string::npos) << lines[0];
    EXPECT_EQ(read_file(file).find("\xE2\x80\xA9"), std::string::npos);
}
