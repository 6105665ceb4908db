// Desktop links: mail links, the autostart entry, priorities and the launched
// commands, with HOME and PATH pointed at scratch folders and a stand-in xdg-open.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/env_override.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "utils/process.h"
#include "utils/system_utils.h"

namespace fs = std::filesystem;
namespace su = corvan::system_utils;
using corvan::testing::LogCapture;
using corvan::testing::read_file;
using corvan::testing::ScratchDir;

namespace {

const std::string LOGGER = "src.utils.system_utils";

using corvan::testing::EnvOverride;

bool wait_for_file(const fs::path& p) {
    return corvan::testing::eventually([&] { return fs::exists(p); });
}

}  // namespace

TEST(SystemUtils, PlatformIsLinuxHere) { EXPECT_EQ(su::get_platform(), "linux"); }

TEST(SystemUtils, MailLinkEncodesSubjectAndBody) {
    struct Case { std::string to, subject, body, link; };
    const std::vector<Case> cases = {
        {"support@corvan.example", "", "", "mailto:support@corvan.example?subject=&body="},
        {"a@b.c", "Corvan Bug Report", "line 1\nline 2",
         "mailto:a@b.c?subject=Corvan%20Bug%20Report&body=line%201%0Aline%202"},
        {"a@b.c", "x/y&z=1+2", "_.-~", "mailto:a@b.c?subject=x%2Fy%26z%3D1%2B2&body=_.-~"},
        {"a@b.c", "Grüße", "🦊", "mailto:a@b.c?subject=Gr%C3%BC%C3%9Fe&body=%F0%9F%A6%8A"},
    };
    for (const auto& c : cases) EXPECT_EQ(su::build_mailto(c.to, c.subject, c.body), c.link);
}

TEST(SystemUtils, LinuxAutostartEntry) {
    ScratchDir home("corvan-home");
    EnvOverride env("HOME", home.path().string());
    const auto file = home / ".config/autostart/corvan-uploader.desktop";
    LogCapture log;

    // Creates .config and autostart; a path with blanks stays one quoted argument.
    su::set_autostart(true, "/opt/Corvan Uploader/corvan");
    EXPECT_EQ(read_file(file),
              "[Desktop Entry]\nType=Application\nName=Corvan Uploader\n"
              "Exec=\"/opt/Corvan Uploader/corvan\" --minimized\nHidden=false\nX-GNOME-Autostart-enabled=true\n");
    // Characters with a meaning inside a quoted Exec argument are escaped.
    // Characters with a meaning inside a quoted Exec argument are escaped, and the key
    // file's own escape doubles every backslash once more.
    su::set_autostart(true, "/opt/a\"b`c$d\\e/corvan");
    EXPECT_NE(read_file(file).find(R"(Exec="/opt/a\\"b\\`c\\$d\\\\e/corvan" --minimized)"), std::string::npos);
    // No path: the running program; enabling again replaces the one entry.
    su::set_autostart(true, "");
    EXPECT_NE(read_file(file).find("Exec=\"" + su::current_executable() + "\" --minimized\n"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator{}), 1);
    EXPECT_EQ(log.from(LOGGER, "Linux autostart enabled.").size(), 3u);

    su::set_autostart(false);
    EXPECT_FALSE(fs::exists(file));
    su::set_autostart(false);  // nothing to delete: no error, the line all the same
    EXPECT_EQ(log.from(LOGGER, "Linux autostart disabled.").size(), 2u);

    // A file where the folder belongs is the caller's error, without the info line.
    ScratchDir blocked("corvan-home");
    EnvOverride env2("HOME", blocked.path().string());
    blocked.write(".config", "not a folder");
    EXPECT_THROW(su::set_autostart(true, "/x"), fs::filesystem_error);
    EXPECT_EQ(log.from(LOGGER, "Linux autostart enabled.").size(), 3u);
}

// The entry starts the program through a real desktop launcher (GLib's, through gio),
// also when the program's path holds characters that the entry format gives a meaning to.
TEST(SystemUtils, AutostartEntryStartsTheProgramWhateverItsPath) {
    const fs::path gio = corvan::find_executable("gio");
    if (gio.empty()) GTEST_SKIP() << "no desktop launcher (gio) on this machine";
    for (const char* folder : {"plain", "with blank", "percent %u and %%", "quote\" tick` dollar$ back\\slash"}) {
        SCOPED_TRACE(folder);
        ScratchDir home("corvan-home");
        EnvOverride env("HOME", home.path().string());
        const fs::path program =
            home.write(fs::path(folder) / "corvan", "#!/bin/sh\necho \"$@\" > \"$HOME/started.tmp\"\n"
                                                    "mv \"$HOME/started.tmp\" \"$HOME/started\"\n");
        fs::permissions(program, fs::perms::owner_all);
        su::set_autostart(true, program.string());
        const auto launched = corvan::run_process({.argv = {gio.string(), "launch", su::autostart_desktop_file().string()}});
        ASSERT_TRUE(launched.ok()) << launched.describe();
        ASSERT_TRUE(wait_for_file(home / "started"));
        EXPECT_EQ(read_file(home / "started"), "--minimized\n");
    }
}

TEST(SystemUtils, WindowsPriorityClasses) {
    struct Case { int niceness; su::PriorityClass cls; };
    const Case cases[] = {
        {-20, su::PriorityClass::High},       {-10, su::PriorityClass::High},
        {-9, su::PriorityClass::AboveNormal}, {-5, su::PriorityClass::AboveNormal},
        {0, su::PriorityClass::AboveNormal},  {1, su::PriorityClass::BelowNormal},
        {5, su::PriorityClass::BelowNormal},  {10, su::PriorityClass::BelowNormal},
        {11, su::PriorityClass::Idle},        {19, su::PriorityClass::Idle},
    };
    for (const auto& c : cases) EXPECT_EQ(su::priority_class_for(c.niceness), c.cls) << c.niceness;
}

TEST(SystemUtils, NicenessIsAnIncrement) {
    // In a child process, so the test process keeps its own priority.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        errno = 0;
        const int before = ::getpriority(PRIO_PROCESS, 0);
        su::set_process_niceness(0, 5);
        su::set_process_niceness(12345, 5);  // the pid is not used here
        const int after = ::getpriority(PRIO_PROCESS, 0);
        ::_exit(after == std::min(before + 10, 19) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SystemUtils, OpenersHandTheirTargetToXdgOpen) {
    ScratchDir bin("corvan-bin");
    const auto out = bin / "opened";
    const auto script = bin.write("xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"$CORVAN_OPENED.tmp\"\n"
                                              "mv \"$CORVAN_OPENED.tmp\" \"$CORVAN_OPENED\"\n");
    fs::permissions(script, fs::perms::owner_all);
    EnvOverride path("PATH", bin.path().string() + ":/usr/bin:/bin");
    EnvOverride target("CORVAN_OPENED", out.string());

    // The folder opener waits: the command has run when the call returns.
    su::open_file_manager("/tmp/Folder with blanks");
    EXPECT_EQ(read_file(out), "1|/tmp/Folder with blanks");
    fs::remove(out);

    su::open_mail_client("bugs@corvan.example", "Corvan request", "Hi there");
    ASSERT_TRUE(wait_for_file(out));
    EXPECT_EQ(read_file(out), "1|mailto:bugs@corvan.example?subject=Corvan%20request&body=Hi%20there");

    // Without the command both report the fault to the caller.
    EnvOverride empty_path("PATH", (bin / "nothing-here").string());
    EXPECT_THROW(su::open_file_manager("/tmp"), std::system_error);
    EXPECT_THROW(su::open_mail_client("a@b.c"), std::system_error);
}
