// The real program started again on a data folder it already runs on: whatever the
// environment of the second start (the same, without XDG_RUNTIME_DIR as su, ssh or cron
// start it, after a tmp cleaner took the socket), it hands its arguments to the running
// program and ends, runs no controller of its own and leaves the data folder as it was.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "core/system/instance_lock.h"
#include "core/system/single_instance.h"
#include "support/program_on_x11.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::ProgramOnX11;

ProgramOnX11::Options offscreen(std::vector<std::string> unset = {}) {
    ProgramOnX11::Options o;
    o.platform = "offscreen";
    o.unset = std::move(unset);
    return o;
}

// Every file below `dir`: its size, change time and content.
std::map<std::string, std::string> files_of(const fs::path& dir, const fs::path& except) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.path() == except) continue;
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) continue;
        std::string state = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                            std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
        if (S_ISREG(st.st_mode)) state += " " + testing::read_file(entry.path());
        out[fs::relative(entry.path(), dir).string()] = state;
    }
    return out;
}

enum class Second { SameEnvironment, NoRuntimeFolder, SocketDeleted };

struct StartCase {
    const char* name;
    Second second;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class SecondStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(SecondStart, HandsItsNzbToTheFirstAndRunsNoController) {
    testing::ScratchDir home{"corvan-twice"};
    ProgramOnX11 primary(home, "", offscreen());
    ASSERT_TRUE(primary.start(false)) << primary.output();

    const QStringList places = SingleInstanceGuard::socket_names(QString::fromStdString(primary.data().string()));
    if (GetParam().second == Second::SocketDeleted) {
        // A tmp cleaner takes the sockets; the running program makes them again.
        const std::size_t before = primary.count("was gone; listening there again.");
        for (const QString& place : places) {
            ASSERT_TRUE(fs::remove(place.toStdString())) << place.toStdString();
        }
        ASSERT_TRUE(primary.log_shows("was gone; listening there again.", before + places.size())) << primary.log_text();
    }

    testing::ScratchDir elsewhere{"corvan-cwd"};
    const fs::path nzb = elsewhere.write("release.nzb", "<nzb/>");
    const ProgramOnX11 second_start(
        home, "", offscreen(GetParam().second == Second::NoRuntimeFolder ? std::vector<std::string>{"XDG_RUNTIME_DIR"}
                                                                         : std::vector<std::string>{}));
    const ProcessResult second = second_start.run_to_end({nzb.string()}, {}, std::chrono::seconds(60));
    EXPECT_EQ(second.status_code(), 0) << second.describe() << "\n" << second.stderr_text;
    EXPECT_NE(second.stderr_text.find("Exiting secondary instance."), std::string::npos) << second.stderr_text;
    EXPECT_EQ(second.stderr_text.find("AppController"), std::string::npos) << second.stderr_text;

    // Once from the guard, once from the hand-off; one controller in the log.
    EXPECT_TRUE(primary.log_shows("Received args from secondary instance: ['" + nzb.string() + "']", 2)) << primary.log_text();
    EXPECT_EQ(primary.count("AppController initialized."), 1u) << primary.log_text();
    EXPECT_EQ(primary.count("Single instance: primary lock acquired."), 1u);
}

INSTANTIATE_TEST_SUITE_P(Environments, SecondStart,
                         ::testing::Values(StartCase{"same_environment", Second::SameEnvironment},
                                           StartCase{"without_runtime_folder", Second::NoRuntimeFolder},
                                           StartCase{"after_the_socket_was_deleted", Second::SocketDeleted}),
                         [](const auto& info) { return std::string(info.param.name); });

// A program that is ending still holds the data folder (its shutdown stops the transfers
// and saves the settings) when its socket is gone already: a start meanwhile waits for
// the lock and then runs as the program, rather than giving up on a socket that never
// comes back. The test holds the lock as that ending program.
TEST(SecondStart, DuringTheShutdownOfTheRunningProgramTakesItsPlace) {
    testing::ScratchDir home{"corvan-twice"};
    ProgramOnX11 next(home, "", offscreen());
    fs::create_directory(next.data());
    ::chmod(next.data().c_str(), 0700);
    auto ending = InstanceLock::try_take(next.data() / ".instance.lock");
    ASSERT_TRUE(ending);

    ASSERT_TRUE(next.launch());
    ASSERT_TRUE(testing::eventually(
        [&] { return next.process().last_output(20).find("Another instance running.") != std::string::npos; },
        testing::PROGRAM_GUARD))
        << next.process().last_output(20);
    ending.reset();  // the ending program is gone

    ASSERT_TRUE(next.log_shows("GUI launched")) << next.output();
    EXPECT_EQ(next.count("AppController initialized."), 1u);
    EXPECT_EQ(next.count("Single instance: primary lock acquired."), 1u);
    // It holds the data folder now: a later start hands over to it.
    const ProcessResult later = next.run_to_end({}, {}, std::chrono::seconds(60));
    EXPECT_EQ(later.status_code(), 0) << later.describe() << "\n" << later.stderr_text;
    EXPECT_TRUE(next.log_shows("Received args from secondary instance: []", 2)) << next.log_text();
}

// A settings save of the running program is on its way (its temporary file beside the
// settings file, held open) while a second start runs: the second start reads and writes
// nothing of the data folder, so that file and every other are as they were.
TEST(SecondStart, LeavesEveryFileOfTheDataFolderAsItWas) {
    testing::ScratchDir home{"corvan-twice"};
    ProgramOnX11 primary(home, "", offscreen());
    ASSERT_TRUE(primary.start(false)) << primary.output();

    const fs::path saving = primary.data() / ".config.json.tmp-Ab12Cd";
    const int held = ::open(saving.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::write(held, "{\"half\": ", 9), 9);
    const auto before = files_of(primary.data(), primary.log());

    // An empty hand-over: the running program only raises its window, so it has no cause
    // to write anything of its own meanwhile.
    const ProcessResult second = primary.run_to_end({}, {}, std::chrono::seconds(60));
    EXPECT_EQ(second.status_code(), 0) << second.describe() << "\n" << second.stderr_text;
    ASSERT_TRUE(primary.log_shows("Received args from secondary instance: []", 2)) << primary.log_text();
    ::close(held);

    EXPECT_TRUE(fs::exists(saving));
    EXPECT_EQ(files_of(primary.data(), primary.log()), before);
    // Its own lines went to its standard error, none into the running program's log.
    EXPECT_NE(second.stderr_text.find("Another instance running. Forwarding 0 arg(s)."), std::string::npos);
    EXPECT_EQ(primary.count("Another instance running."), 0u);
    EXPECT_EQ(primary.count("Config loaded."), 1u);
}

}  // namespace
}  // namespace corvan
