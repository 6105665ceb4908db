// Start-up rules without widgets: the display environment, the command-line hand-off
// classification and its log texts, and the fatal message of a failed tool check.

#include <gtest/gtest.h>

#include <QDir>
#include <map>
#include <optional>

#include "app/security_manager.h"
#include "app/startup.h"
#include "core/system/secret_mask.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

using startup::Environment;

// Passes plain values to the start-up functions and compares complete results: an environment map,
// sorted argument lists, log texts and the parts of a fatal message. The display cases run as one
// parameterised test on a map, so they leave the process's real environment alone. The hand-off
// tests do touch process-wide state, namely the working directory, which is put back, and the
// secrets the mask has learned.
struct EnvCase {
    const char* name;
    std::map<std::string, std::string> before;
    bool xcb_cursor;
    std::map<std::string, std::string> after;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of EnvCase.
// A failure then prints the case name instead of raw bytes.
void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class DisplayEnvironment : public ::testing::TestWithParam<EnvCase> {};

TEST_P(DisplayEnvironment, FollowsTheWaylandRule) {
    const auto& c = GetParam();
    std::map<std::string, std::string> env = c.before;
    // An unset variable gives a null pointer and an empty one gives "", which the
    // platform_set_empty case depends on. The pointer refers to the map's own string, so it holds
    // until that entry changes.
    Environment access{[&env](const char* n) -> const char* {
                           auto it = env.find(n);
                           return it == env.end() ? nullptr : it->second.c_str();
                       },
                       [&env](const char* n, const char* v) { env[n] = v; }, [&c] { return c.xcb_cursor; }};
    startup::prepare_display_environment(access);
    // Comparing whole maps also catches a variable that was set without need.
    EXPECT_EQ(env, c.after);
}

// Under wayland, a present cursor library selects xcb; without it the platform is wayland and
// decorations are disabled, unless that variable already has a value. A platform variable that is
// set but empty counts as chosen. The session type is compared with case, so "Wayland" changes
// nothing. The names become test names and must be unique, with letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayEnvironment,
    ::testing::Values(
        EnvCase{"wayland_with_cursor", {{"XDG_SESSION_TYPE", "wayland"}}, true,
                {{"XDG_SESSION_TYPE", "wayland"}, {"QT_QPA_PLATFORM", "xcb"}}},
        EnvCase{"wayland_without_cursor", {{"XDG_SESSION_TYPE", "wayland"}}, false,
                {{"XDG_SESSION_TYPE", "wayland"}, {"QT_QPA_PLATFORM", "wayland"},
                 {"QT_WAYLAND_DISABLE_WINDOWDECORATION", "1"}}},
        EnvCase{"decoration_value_kept",
                {{"XDG_SESSION_TYPE", "wayland"}, {"QT_WAYLAND_DISABLE_WINDOWDECORATION", "0"}}, false,
                {{"XDG_SESSION_TYPE", "wayland"}, {"QT_QPA_PLATFORM", "wayland"},
                 {"QT_WAYLAND_DISABLE_WINDOWDECORATION", "0"}}},
        EnvCase{"platform_set_empty", {{"XDG_SESSION_TYPE", "wayland"}, {"QT_QPA_PLATFORM", ""}}, true,
                {{"XDG_SESSION_TYPE", "wayland"}, {"QT_QPA_PLATFORM", ""}}},
        EnvCase{"x11_session", {{"XDG_SESSION_TYPE", "x11"}}, true, {{"XDG_SESSION_TYPE", "x11"}}},
        EnvCase{"capital_wayland", {{"XDG_SESSION_TYPE", "Wayland"}}, false, {{"XDG_SESSION_TYPE", "Wayland"}}},
        EnvCase{"no_session", {}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HandOff, ClassifiesFilesAndLinksIndependently) {
    testing::ScratchDir dir;
    dir.write("a.NZB", "x");
    dir.write("b.nzb", "x");
    // A directory with the right ending, to show that the name alone does not make an argument a
    // file to open.
    std::filesystem::create_directories(dir / "folder.nzb");
    const QString old_cwd = QDir::currentPath();
    // The arguments are relative names, so they resolve only from inside the scratch folder.
    QDir::setCurrent(QString::fromStdString(dir.path().string()));
    const QStringList args = {"a.NZB",  "--minimized", "missing.nzb", "folder.nzb", "NZBLNK:?t=x", "b.nzb",
                              "nzblnk:?h=y", "a.NZB", "other.txt"};
    const auto out = startup::classify_args(args);
    // Restored before the checks and before the scratch folder is deleted, so later tests do not
    // start in a directory that is gone.
    QDir::setCurrent(old_cwd);
    // Order and duplicates are kept: a.NZB was given twice and appears twice. The option, the
    // missing file, the folder and other.txt are dropped without an error.
    EXPECT_EQ(out.nzb_files, (QStringList{"a.NZB", "b.nzb", "a.NZB"}));
    EXPECT_EQ(out.links, (QStringList{"NZBLNK:?t=x", "nzblnk:?h=y"}));
}

TEST(HandOff, LogTextsMaskPasswords) {
    EXPECT_EQ(startup::describe_list({}), "[]");
    // The password contains a space, and masking runs on to the next "&", so no second half is
    // left behind.
    EXPECT_EQ(startup::describe_list({"/a b.nzb", "nzblnk:?t=My Movie&p=secret pw&g=x"}),
              "['/a b.nzb', 'nzblnk:?t=My Movie&p=***&g=x']");
    // The link has 10 + 90 = 100 characters and is cut to 60. The dots are added to short links as
    // well, as the next check shows.
    const QString long_link = "nzblnk:?t=" + QString(90, 'a');
    EXPECT_EQ(startup::cli_link_text(long_link), long_link.left(60).toStdString() + "...");
    EXPECT_EQ(startup::cli_link_text("nzblnk:?t=short"), "nzblnk:?t=short...");
    // The password sits at characters 51 to 57, inside the 60 that are kept, so masking has to
    // hide it and not the cut.
    const std::string masked = startup::cli_link_text("nzblnk:?t=a b c d e f g h i j k l m n o p q r s&p=hunter2");
    EXPECT_EQ(masked.find("hunter2"), std::string::npos) << masked;
    // An NZB address is masked by shape, and its credentials are known by value from then on.
    EXPECT_EQ(startup::describe_list({"http://argUser7:argPass9@h/get.nzb?passkey=ArgKey77&mode=full"}),
              "['http://***@h/get.nzb?passkey=***&mode=***']");
    // Relies on the call above having registered the credentials. The value of mode was hidden in
    // the address but not remembered, so "full" stays readable here.
    EXPECT_EQ(secret_mask::mask("argUser7 argPass9 ArgKey77 full"), "*** *** *** full");
}

TEST(ToolCheckFailure, EachErrorKindHasItsMessage) {
    const auto integrity = startup::tool_check_failure(BinaryIntegrityError("7zz", "aa", "bb"));
    EXPECT_EQ(integrity.title, "Security Violation");
    EXPECT_EQ(integrity.log_line, "SECURITY VIOLATION: INTEGRITY VIOLATION: 7zz\n  Expected: aa\n  Actual:   bb");
    EXPECT_EQ(integrity.text,
              "Binary integrity check failed!\n\nINTEGRITY VIOLATION: 7zz\n  Expected: aa\n  Actual:   bb\n\n"
              "The application cannot start. This may indicate tampering.");

    const auto missing = startup::tool_check_failure(BinaryMissingError("parpar", "/x/parpar"));
    EXPECT_EQ(missing.title, "Missing Binary");
    // The label appears twice because the log line puts its own prefix before the exception's
    // text, which already begins with the same words.
    EXPECT_EQ(missing.log_line, "MISSING BINARY: MISSING BINARY: parpar\n  Expected at: /x/parpar");
    EXPECT_EQ(missing.text,
              "A required binary was not found:\n\nMISSING BINARY: parpar\n  Expected at: /x/parpar\n\n"
              "Please reinstall the application.");

    // An exception of neither tool kind gets the general title, with its text carried over
    // unchanged.
    const auto other = startup::tool_check_failure(std::runtime_error("Binary directory not found: /x"));
    EXPECT_EQ(other.title, "Startup Error");
    EXPECT_EQ(other.log_line, "Security check failed unexpectedly: Binary directory not found: /x");
    EXPECT_EQ(other.text, "Security check encountered an unexpected error:\n\nBinary directory not found: /x");
}

}  // namespace
}  // namespace corvan
