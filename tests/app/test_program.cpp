// The real program as a process: its window under Xvfb, the hand-off from a second start,
// and the ways start-up ends when it cannot go on. Every run gets its own home folder
// (so its own data folder) and its own runtime folder (so its own single-instance socket).

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "support/packing_paths.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

QString program() { return QString::fromStdString((testing::build_dir() / "corvan").string()); }
QString helper(const char* name) { return QString::fromStdString(testing::helper_program(name)); }

// A home and a runtime folder of its own, and the environment to start the program in.
struct Sandbox {
    testing::ScratchDir dir{"corvan-prog"};
    fs::path home = dir / "home";
    fs::path runtime = dir / "runtime";

    Sandbox() {
        fs::create_directories(home);
        fs::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
    }
    QProcessEnvironment env(const QString& platform, const QString& display = {}) const {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "QT_QPA_PLATFORM"}) e.remove(name);
        e.insert("HOME", QString::fromStdString(home.string()));
        e.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
        if (!platform.isEmpty()) e.insert("QT_QPA_PLATFORM", platform);
        if (!display.isEmpty()) e.insert("DISPLAY", display);
        return e;
    }
    fs::path data() const { return home / ".corvan-uploader"; }
    std::string log() const { return testing::read_file(data() / "logs" / "corvan.log"); }
    std::size_t count(const std::string& needle) const {
        const std::string text = log();
        std::size_t n = 0;
        for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
        return n;
    }
    // Waits (guarded) until the log holds `needle` `times` times.
    bool wait_for_log(const std::string& needle, std::size_t times = 1, std::chrono::seconds guard = 60s) const {
        const auto deadline = std::chrono::steady_clock::now() + guard;
        while (count(needle) < times) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
};

// An X server of its own; its display name comes back through -displayfd.
struct Xvfb {
    QProcess process;
    QString display;

    Xvfb() {
        process.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
        if (!process.waitForStarted(10000)) return;
        while (!process.canReadLine() && process.waitForReadyRead(30000)) {
        }
        const QString number = QString::fromLatin1(process.readLine()).trimmed();
        if (!number.isEmpty()) display = ":" + number;
    }
    ~Xvfb() {
        process.terminate();
        if (!process.waitForFinished(10000)) process.kill();
        process.waitForFinished(5000);
    }
};

int run_to_end(QProcess& p, int guard_ms = 120000) {
    if (!p.waitForFinished(guard_ms)) {
        p.kill();
        p.waitForFinished(5000);
        ADD_FAILURE() << "process did not end";
        return -1;
    }
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << "the process crashed or aborted";
    return p.exitCode();
}

TEST(Program, OpensItsWindowUnderXvfbAndClosesCleanly) {
    Xvfb x;
    ASSERT_FALSE(x.display.isEmpty()) << "Xvfb did not start";
    Sandbox box;
    QProcess corvan;
    corvan.setProcessEnvironment(box.env("xcb", x.display));
    corvan.start(program(), {});
    ASSERT_TRUE(corvan.waitForStarted());

    QProcess finder;
    finder.setProcessEnvironment(box.env("", x.display));
    finder.start(helper("x_window"), {"wait", "Corvan Uploader", "60000"});
    ASSERT_TRUE(finder.waitForFinished(90000));
    ASSERT_EQ(finder.exitCode(), 0) << "no window appeared";
    ASSERT_TRUE(box.wait_for_log("GUI launched. Corvan Uploader is ready."));

    QProcess closer;
    closer.setProcessEnvironment(box.env("", x.display));
    closer.start(helper("x_window"), {"close", "Corvan Uploader"});
    ASSERT_TRUE(closer.waitForFinished(30000));
    ASSERT_EQ(closer.exitCode(), 0);

    EXPECT_EQ(run_to_end(corvan), 0);
    const std::string log = box.log();
    // Start-up ran in its fixed order.
    std::size_t at = 0;
    for (const char* step : {"CORVAN UPLOADER \u2014 Starting up", "4/4 binaries verified", "Config loaded. Language: en",
                             "Database initialized.", "Single instance: primary lock acquired.",
                             "AppController initialized.", "AppController: Processor and watchdog started.",
                             "GUI launched. Corvan Uploader is ready."}) {
        const auto found = log.find(step, at);
        ASSERT_NE(found, std::string::npos) << step;
        at = found;
    }
    const auto stopped = log.find("AppController: All systems stopped.");
    const auto clean = log.find("Corvan Uploader shut down cleanly.");
    ASSERT_NE(stopped, std::string::npos);
    ASSERT_NE(clean, std::string::npos);
    EXPECT_LT(stopped, clean);
    EXPECT_TRUE(fs::exists(box.data() / "config.json"));
    // The verified tool copies of the run are gone with it.
    EXPECT_TRUE(fs::is_empty(box.data() / "run"));
}

TEST(Program, SecondStartHandsItsArgumentsToTheFirst) {
    Sandbox box;
    QProcess primary;
    primary.setProcessEnvironment(box.env("offscreen"));
    primary.start(program(), {});
    ASSERT_TRUE(primary.waitForStarted());
    ASSERT_TRUE(box.wait_for_log("GUI launched. Corvan Uploader is ready."));

    // A relative NZB path from another working folder arrives absolute.
    testing::ScratchDir elsewhere{"corvan-cwd"};
    elsewhere.write("some.nzb", "<nzb/>");
    QProcess second;
    second.setProcessEnvironment(box.env("offscreen"));
    second.setWorkingDirectory(QString::fromStdString(elsewhere.path().string()));
    second.start(program(), {"some.nzb", "nzblnk:?t=My Title&p=top secret&h=abc"});
    EXPECT_EQ(run_to_end(second), 0);
    const std::string expected = "Received args from secondary instance: ['" + (elsewhere / "some.nzb").string() +
                                 "', 'nzblnk:?t=My Title&p=***&h=abc']";
    // Once from the guard, once from the hand-off.
    EXPECT_TRUE(box.wait_for_log(expected, 2)) << box.log();
    EXPECT_TRUE(box.wait_for_log("NZBLNK handled: My Title"));
    EXPECT_EQ(box.count("Another instance running. Forwarding 2 arg(s)."), 1u);

    QProcess third;
    third.setProcessEnvironment(box.env("offscreen"));
    third.start(program(), {});
    EXPECT_EQ(run_to_end(third), 0);
    EXPECT_TRUE(box.wait_for_log("Received args from secondary instance: []", 2));
    EXPECT_EQ(box.count("Exiting secondary instance."), 2u);
    EXPECT_EQ(box.count("top secret"), 0u);

    primary.kill();
    primary.waitForFinished(10000);
}

TEST(Program, AnInstalledCopyFindsItsRootAndItsTools) {
    testing::ScratchDir prefix{"corvan-prefix"};
    QProcess install;
    install.start("cmake", {"--install", QString::fromStdString(testing::build_dir().string()), "--prefix",
                            QString::fromStdString(prefix.path().string())});
    ASSERT_EQ(run_to_end(install), 0) << install.readAllStandardError().toStdString();
    const fs::path root = prefix / "lib" / "corvan-uploader";
    ASSERT_TRUE(fs::is_symlink(prefix / "bin" / "corvan"));

    Sandbox box;
    QProcess corvan;
    corvan.setProcessEnvironment(box.env("offscreen"));
    corvan.start(QString::fromStdString((prefix / "bin" / "corvan").string()), {});
    ASSERT_TRUE(corvan.waitForStarted());
    EXPECT_TRUE(box.wait_for_log("GUI launched. Corvan Uploader is ready.")) << box.log();
    EXPECT_EQ(box.count("App root: " + root.string()), 1u);
    EXPECT_EQ(box.count("SecurityManager [linux]: 4/4 binaries verified. Bin dir: " + (root / "resources" / "bin" / "linux").string()), 1u);
    EXPECT_EQ(box.count("Language loaded: English"), 1u);  // the locales below the root
    corvan.kill();
    corvan.waitForFinished(10000);
}

TEST(Program, ABrokenDisplayEndsWithOneInsteadOfAnAbort) {
    Sandbox box;
    QProcess corvan;
    corvan.setProcessEnvironment(box.env("xcb", ":9987"));
    corvan.start(program(), {});
    EXPECT_EQ(run_to_end(corvan), 1);
    EXPECT_NE(corvan.readAllStandardError().indexOf("display"), -1);
}

// A copy of the program root with one tool missing.
struct BrokenInstall {
    testing::ScratchDir dir{"corvan-broken"};
    fs::path root = dir / "app";

    BrokenInstall() {
        const fs::path build = testing::build_dir();
        fs::create_directories(root / "src" / "i18n");
        fs::copy(build / "corvan", root / "corvan");
        fs::copy(build / "resources", root / "resources", fs::copy_options::recursive);
        fs::copy(build / "src" / "i18n" / "locales", root / "src" / "i18n" / "locales", fs::copy_options::recursive);
        fs::remove(root / "resources" / "bin" / "linux" / "parpar");
    }
};

TEST(Program, AMissingToolEndsStartUpWithTheFatalMessage) {
    BrokenInstall install;
    Sandbox box;
    QProcess corvan;
    corvan.setProcessEnvironment(box.env(""));  // no display: the message goes to standard error
    corvan.start(QString::fromStdString((install.root / "corvan").string()), {});
    EXPECT_EQ(run_to_end(corvan), 1);
    const QString err = QString::fromUtf8(corvan.readAllStandardError());
    EXPECT_TRUE(err.contains("FATAL: Missing Binary\nA required binary was not found:\n\nMISSING BINARY: parpar")) << err.toStdString();
    EXPECT_NE(box.log().find("[CRITICAL] corvan.main"), std::string::npos);
    // Nothing after the tool check ran.
    EXPECT_FALSE(fs::exists(box.data() / "config.json"));
    EXPECT_FALSE(fs::exists(box.data() / "corvan.db"));
}

TEST(Program, AMissingToolWithABrokenDisplayStillEndsWithOne) {
    BrokenInstall install;
    Sandbox box;
    QProcess corvan;
    corvan.setProcessEnvironment(box.env("xcb", ":9986"));
    corvan.start(QString::fromStdString((install.root / "corvan").string()), {});
    EXPECT_EQ(run_to_end(corvan), 1);
}

}  // namespace
}  // namespace corvan
