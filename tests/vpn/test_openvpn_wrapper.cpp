// OpenVPN wrapper: output markers, script warnings, the command line (direct and behind
// pkexec), the credentials file and the life of a started child (a script standing in
// for the OpenVPN program prints the output of a run).

#include <gtest/gtest.h>

#include <pwd.h>

#include <csignal>
#include <sstream>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "support/eventually.h"
#include "vpn/vpn_test_support.h"
#include "i18n/translator.h"
#include "wrappers/openvpn_wrapper.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::eventually_with_events;
using testing::ScratchDir;
using testing::SignalLog;

// A marker counts wherever it stands in the line, and its case matters. When a line holds two, the
// kind decides and not the position: Connected wins over TlsError although it comes second in its
// row, and so does AuthFailed.
TEST(OpenVpnOutput, MarkersTable) {
    using E = OpenVPNWrapper::OutputEvent;
    // Lines about the process exiting are None on purpose: the end is learned from the child
    // itself, not from its output. Lines about restarting do count, since then the process lives
    // on and nothing else would tell of the loss.
    const std::vector<std::pair<std::string, E>> cases = {
        {"2026-12-17 Initialization Sequence Completed", E::Connected},
        {"AUTH: Received control message: AUTH_FAILED", E::AuthFailed},
        {"TLS Error: TLS key negotiation failed to occur within 60 seconds", E::TlsError},
        {"AUTH_FAILED after TLS Error", E::AuthFailed},
        {"TLS Error then Initialization Sequence Completed", E::Connected},
        {"tls error: lower case is just output", E::None},
        {"SIGTERM[hard,] received, process exiting", E::None},
        {"Exiting due to fatal error", E::None},
        {"2026-12-18 00:31:26 SIGUSR1[soft,ping-restart] received, process restarting", E::Restarting},
        {"SIGUSR1[soft,connection-reset] received, process restarting", E::Restarting},
        {"Closing TUN/TAP interface", E::Restarting},
        {"Restart pause, 1 second(s)", E::None},
    };
    for (const auto& [line, expected] : cases) {
        EXPECT_EQ(OpenVPNWrapper::classify_line(line), expected) << line;
    }
}

// The reason is made of the last lines that look like errors, at most three, without their
// timestamps and joined with " | ". If no line looks like an error the last line is used, which is
// how "Exiting" alone becomes the reason.
TEST(OpenVpnOutput, FailureReasonIsTheLastErrorLines) {
    using Lines = std::vector<std::string>;
    // In the certificate row five lines qualify, from VERIFY ERROR to Exiting due to fatal error,
    // and the first two drop out. In the restart row "Initialization Sequence Completed" is left
    // out although there is room for a third line.
    const std::vector<std::pair<Lines, std::string>> cases = {
        {{}, ""},
        {{"OpenVPN 2.6.3", "Exiting"}, "Exiting"},
        {{"2026-12-18 00:31:26 OpenVPN 2.6.3", "2026-12-18 00:31:27 VERIFY ERROR: depth=0, error=certificate has expired",
          "2026-12-18 00:31:27 OpenSSL: error:0A000086:SSL routines::certificate verify failed",
          "2026-12-18 00:31:27 TLS_ERROR: BIO read tls_read_plaintext error",
          "2026-12-18 00:31:27 TLS Error: TLS handshake failed", "2026-12-18 00:31:27 Exiting due to fatal error"},
         "TLS_ERROR: BIO read tls_read_plaintext error | TLS Error: TLS handshake failed | Exiting due to fatal error"},
        {{"Initialization Sequence Completed", "[server] Inactivity timeout (--ping-restart), restarting",
          "SIGUSR1[soft,ping-restart] received, process restarting"},
         "[server] Inactivity timeout (--ping-restart), restarting | SIGUSR1[soft,ping-restart] received, process "
         "restarting"},
        {{"AUTH: Received control message: AUTH_FAILED", "SIGTERM[soft,auth-failure] received, process exiting"},
         "AUTH: Received control message: AUTH_FAILED | SIGTERM[soft,auth-failure] received, process exiting"},
    };
    for (const auto& [lines, reason] : cases) {
        EXPECT_EQ(OpenVPNWrapper::failure_reason(lines), reason) << ::testing::PrintToString(lines);
    }
}

TEST(OpenVpnOutput, ScriptDirectivesTable) {
    EXPECT_TRUE(OpenVPNWrapper::script_directives("client\nremote vpn.example 1194\n").empty());
    EXPECT_TRUE(OpenVPNWrapper::script_directives("script-security 1\n# up /x.sh\n;down /y\n").empty());
    // Each name is given once, in order of first appearance: the second up adds nothing, the up
    // inside <ca> is certificate data to OpenVPN and does not count, and --plugin loses its
    // dashes.
    EXPECT_EQ(OpenVPNWrapper::script_directives(
                  "client\nscript-security 2\nup /etc/openvpn/update-resolv-conf\n"
                  "  down /etc/openvpn/update-resolv-conf\nup /again\n<ca>\nup not-a-directive\n</ca>\n"
                  "--plugin /lib/x.so\n"),
              (std::vector<std::string>{"script-security", "up", "down", "plugin"}));
}

class OpenVpnRun : public ::testing::Test {
protected:
    // The script walks through its arguments to find the value after --config and ignores the
    // rest, so it works with any command line the wrapper builds. The exec makes sleep take over
    // the shell's PID: a signal sent to the recorded process then ends the run, with no sleeping
    // child left behind.
    void SetUp() override {
        // Stands in for OpenVPN: prints <config>.out, then waits when <config>.stay exists.
        program = testing::write_script(dir, "bin/openvpn",
                                        "cfg=''\nwhile [ $# -gt 0 ]; do [ \"$1\" = --config ] && cfg=\"$2\"; "
                                        "shift; done\ncat \"$cfg.out\"\n[ -e \"$cfg.stay\" ] && exec sleep 60\n"
                                        "exit 0\n");
        // The space in the name is deliberate: a command line that was joined and split again on
        // its way would break this path in two.
        config = dir.write("profiles/my vpn.ovpn", "client\n");
    }
    // Call this before connect, because the script reads both files as soon as it starts. With
    // stay the run lasts until it is stopped, without it the program ends by itself after
    // printing. Passing false does not remove a .stay file made earlier in the same test.
    void output(const std::string& text, bool stay) {
        dir.write("profiles/my vpn.ovpn.out", text);
        if (stay) dir.write("profiles/my vpn.ovpn.stay", "");
    }
    // Claims root whoever runs the tests, so the wrapper starts the script directly and no pkexec
    // is needed.
    Elevation as_root() const { return Elevation{true, {}, {}}; }

    // Has to stay the first member: runtime is built from it, and members are initialised in the
    // order they are declared.
    ScratchDir dir{"corvan-ovpn"};
    fs::path program;
    fs::path config;
    VpnRuntimeDir runtime{dir / "run"};
};

// The two kinds of failure travel differently. A bad program is an exception from the constructor,
// so no wrapper exists without one; a bad profile is an error signal from connect, and the wrapper
// remains.
TEST_F(OpenVpnRun, MissingProgramThrowsAndMissingConfigIsAnError) {
    EXPECT_THROW(OpenVPNWrapper(dir / "nope", as_root(), runtime), std::runtime_error);
    // A folder exists but cannot be run, so a mere check for existence would not do. The same
    // holds for the profile below.
    EXPECT_THROW(OpenVPNWrapper(dir.path(), as_root(), runtime), std::runtime_error);
    OpenVPNWrapper w(program, as_root(), runtime);
    SignalLog log(w);
    w.connect(dir / "missing.ovpn", "user", "pass");
    w.connect(dir / "profiles", "user", "pass");
    // Read directly after the calls with no waiting, so both errors must have been reported by the
    // time connect returns.
    EXPECT_EQ(log.states(), (std::vector<std::string>{"error:Config file not found: " + (dir / "missing.ovpn").string(),
                                                      "error:Config file not found: " + (dir / "profiles").string()}));
    EXPECT_FALSE(w.is_connected());
    // Both credentials were given, yet there is no file: a connect that fails on the profile
    // leaves no password on disk.
    EXPECT_TRUE(w.auth_file().empty());
}

// The connect reads the profile as OpenVPN will: a profile that takes away the way to
// watch or stop the tunnel starts nothing and says why; quoted and included programs and
// root paths are warned about before OpenVPN starts.
TEST_F(OpenVpnRun, TheProfileIsReadAsOpenVpnReadsItBeforeTheStart) {
    const struct {
        const char* name;
        std::string profile;
        std::string extra;  // profiles/extra.conf
        // Empty for a profile that is allowed to start; this chooses which half of the loop body
        // checks the row.
        std::string refused_key;
        std::string warning_part;
    } rows[] = {
        {"daemon", "client\n\"daemon\"\n", "", "vpn.profile_takes_way_out", ""},
        {"management-client-group", "client\nmanagement-client-group wheel\n", "", "vpn.profile_takes_way_out", ""},
        {"included management-hold", "client\nconfig extra.conf\n", "management-hold\n", "vpn.profile_takes_way_out", ""},
        {"quoted up", "client\n\"script-security\" 2\n\"up\" /x.sh\n", "", "", "run programs (script-security, up)"},
        {"included up and a root path", "client\nconfig extra.conf\n", "script-security 2\nup /x.sh\nwritepid /x.pid\n", "",
         "run programs (script-security, up); they run with root rights. The OpenVPN configuration writes or reads "
         "these paths with root rights: writepid /x.pid."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        dir.write("profiles/my vpn.ovpn", row.profile);
        // Written for every row, even when empty, so that the management-hold of one row is not
        // still there for the next.
        dir.write("profiles/extra.conf", row.extra);
        // Without stay, an allowed run ends by itself and the wait for "disconnected" below can
        // finish.
        output("Initialization Sequence Completed\n", false);
        OpenVPNWrapper w(program, as_root(), runtime);
        SignalLog log(w);
        w.connect(config, "alice", "secret");
        if (!row.refused_key.empty()) {
            const auto states = log.states();
            ASSERT_EQ(states.size(), 1u) << ::testing::PrintToString(states);
            // substr(6) drops "error:", which is six characters, and leaves the message for
            // plain_message to turn into its "@@<key>" form.
            EXPECT_TRUE(plain_message(states[0].substr(6)).starts_with("@@" + row.refused_key)) << states[0];
            EXPECT_TRUE(w.last_command().empty()) << "nothing was started";
            EXPECT_TRUE(w.auth_file().empty());
        } else {
            EXPECT_NE(w.script_warning().find(row.warning_part), std::string::npos) << w.script_warning();
            // The run has to be over before the next row, which rewrites the files that the script
            // reads.
            ASSERT_TRUE(eventually_with_events([&] { return log.count("disconnected") == 1; }));
            EXPECT_FALSE(w.last_command().empty());
        }
    }
}

TEST_F(OpenVpnRun, ConnectsWithCredentialsFileAndStopsOnDisconnect) {
    // Four lines, of which the empty one and the one with just spaces and a carriage return must
    // leave no trace in the events.
    output("OpenVPN 2.6\n\n  \r\nInitialization Sequence Completed\n", true);
    OpenVPNWrapper w(program, as_root(), runtime);
    SignalLog log(w);
    // The password has a space and a letter outside ASCII to show that it reaches the file byte
    // for byte, without quoting or conversion.
    w.connect(config, "alice", "pä ss");
    ASSERT_TRUE(eventually_with_events([&] { return log.count("connected") == 1; }));
    EXPECT_TRUE(w.is_connected());

    const fs::path auth = w.auth_file();
    ASSERT_FALSE(auth.empty());
    EXPECT_EQ(auth.parent_path(), runtime.path());
    EXPECT_TRUE(auth.filename().string().starts_with("corvan_ovpn_"));
    struct stat st {};
    ASSERT_EQ(::stat(auth.c_str(), &st), 0);
    // st_mode also carries the file type, so the mask keeps just the permission bits. The file
    // must be closed to group and others because it holds the password in plain text.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(runtime.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ifstream in(auth, std::ios::binary);
    // The form OpenVPN expects from --auth-user-pass: the user name on the first line, the
    // password on the second.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "alice\npä ss\n");

    const auto cmd = w.last_command();
    // --cd precedes --config and names the profile's own folder, so relative names inside the
    // profile, such as certificates or includes, are found beside it wherever this program was
    // started.
    EXPECT_EQ(cmd, (std::vector<std::string>{program.string(), "--cd", config.parent_path().string(), "--config",
                                             config.string(), "--auth-user-pass", auth.string()}));
    // The command line shows the file's path, never the password; blank lines are dropped.
    EXPECT_EQ(log.events().front(), "log:Running: " + program.string() + " --cd " + config.parent_path().string() +
                                        " --config " + config.string() + " --auth-user-pass " + auth.string());
    EXPECT_TRUE(log.has_log("OpenVPN 2.6"));
    EXPECT_EQ(log.events().size(), 4u);  // Running, two output lines, connected

    w.disconnect();
    EXPECT_TRUE(eventually_with_events([&] { return log.count("disconnected") == 1; }));
    EXPECT_FALSE(w.is_connected());
    // The credentials file goes with the tunnel. The path was kept in a local before the
    // disconnect, so the check does not depend on what auth_file() returns afterwards.
    EXPECT_FALSE(fs::exists(auth));
    // A second disconnect only reports once more.
    w.disconnect();
    EXPECT_TRUE(eventually_with_events([&] { return log.count("disconnected") == 2; }));
}

TEST_F(OpenVpnRun, ProgramEndingByItselfReportsTheLossOnce) {
    output("AUTH: Received control message: AUTH_FAILED\nTLS Error: handshake failed\nExiting\n", false);
    OpenVPNWrapper w(program, as_root(), runtime);
    SignalLog log(w);
    w.connect(config, "alice", "secret");
    ASSERT_TRUE(eventually_with_events([&] { return log.count("disconnected") == 1; }));
    // The first two errors are sent as their lines arrive, the third is the summary made when the
    // process has ended, and "disconnected" comes last. In the second, the first "TLS Error: " is
    // the wrapper's prefix and the rest is the raw line. "Exiting" is missing from the summary
    // because it does not look like an error and others do.
    EXPECT_EQ(log.states(), (std::vector<std::string>{
                                "error:Authentication failed", "error:TLS Error: TLS Error: handshake failed",
                                "error:OpenVPN stopped: AUTH: Received control message: AUTH_FAILED | TLS Error: "
                                "handshake failed",
                                "disconnected"}));
    EXPECT_FALSE(w.is_connected());
    EXPECT_TRUE(fs::is_empty(runtime.path()));  // credentials file and PID record gone
}

// OpenVPN ending by itself gives its own reason (a certificate error here), before the end.
TEST_F(OpenVpnRun, FailureShowsOpenVpnsOwnReason) {
    // No line here carries the AuthFailed or TlsError marker, so nothing is reported while the
    // program runs and the summary is the one error.
    output("OpenVPN 2.6.3\nVERIFY ERROR: depth=0, error=certificate has expired: CN=server\n"
           "OpenSSL: error:0A000086:SSL routines::certificate verify failed\nExiting due to fatal error\n",
           false);
    OpenVPNWrapper w(program, as_root(), runtime);
    SignalLog log(w);
    w.connect(config);
    ASSERT_TRUE(eventually_with_events([&] { return log.count("disconnected") == 1; }));
    EXPECT_EQ(log.states(),
              (std::vector<std::string>{"error:OpenVPN stopped: VERIFY ERROR: depth=0, error=certificate has expired: "
                                        "CN=server | OpenSSL: error:0A000086:SSL routines::certificate verify failed | "
                                        "Exiting due to fatal error",
                                        "disconnected"}));
}

// A soft restart after the tunnel was up is a loss (the process lives on); coming up
// again reports "connected" again. A restart before it was up is no loss.
TEST_F(OpenVpnRun, SoftRestartAfterUpIsALoss) {
    // Traced line by line: the first SIGUSR1 comes before the tunnel is up and gives nothing; the
    // first Completed gives "connected"; the ping-restart gives the loss; Closing TUN/TAP is a
    // restart marker too, but the loss is already told; the last Completed gives the second
    // "connected".
    output("SIGUSR1[soft,init_instance] received, process restarting\nInitialization Sequence Completed\n"
           "[server] Inactivity timeout (--ping-restart), restarting\n"
           "SIGUSR1[soft,ping-restart] received, process restarting\nClosing TUN/TAP interface\n"
           "Initialization Sequence Completed\n",
           true);
    OpenVPNWrapper w(program, as_root(), runtime);
    SignalLog log(w);
    w.connect(config);
    ASSERT_TRUE(eventually_with_events([&] { return log.count("connected") == 2; }));
    // The reason has two parts although three would fit: the init_instance restart came before the
    // tunnel was up and is not counted among the causes of this loss.
    EXPECT_EQ(log.states(), (std::vector<std::string>{
                                "connected",
                                "error:OpenVPN tunnel lost: [server] Inactivity timeout (--ping-restart), restarting | "
                                "SIGUSR1[soft,ping-restart] received, process restarting",
                                "connected"}));
    w.disconnect();
}

TEST_F(OpenVpnRun, OnlyOneCredentialGivesNoFile) {
    output("Initialization Sequence Completed\n", false);
    OpenVPNWrapper w(program, as_root(), runtime);
    SignalLog log(w);
    // An empty password counts as none. OpenVPN is then started without a credentials file instead
    // of with a half-filled one.
    w.connect(config, "alice", "");
    ASSERT_TRUE(eventually_with_events([&] { return log.count("disconnected") == 1; }));
    // The five words are the program, --cd with its folder and --config with its file;
    // --auth-user-pass and a path would make seven.
    EXPECT_EQ(w.last_command().size(), 5u);
}

TEST_F(OpenVpnRun, ScriptDirectivesGiveAWarning) {
    const fs::path cfg = dir.write("profiles/scripted.ovpn", "client\nscript-security 2\nup /tmp/x.sh\n");
    // The script prints this file in any case, so an empty one stands for a run without output.
    dir.write("profiles/scripted.ovpn.out", "");
    OpenVPNWrapper w(program, as_root(), runtime);
    SignalLog log(w);
    w.connect(cfg);
    // Read right after connect: the warning is set before it returns, whatever the program does
    // later.
    EXPECT_EQ(w.script_warning(),
              "Warning: the OpenVPN configuration asks to run programs (script-security, up); they run with root rights.");
    EXPECT_TRUE(log.has_log(w.script_warning()));
    ASSERT_TRUE(eventually_with_events([&] { return log.count("disconnected") == 1; }));
}

TEST_F(OpenVpnRun, NotRootRunsBehindPkexecWithFixedArguments) {
    const fs::path arg_log = dir / "pkexec.log";
    const Elevation user{false, testing::fake_pkexec(dir, arg_log), {}};
    output("Initialization Sequence Completed\n", true);
    OpenVPNWrapper w(program, user, runtime);
    SignalLog log(w);
    w.connect(config, "alice", "secret");
    ASSERT_TRUE(eventually_with_events([&] { return log.count("connected") == 1; }));
    // Taken while the tunnel is up, since the path is needed for the comparison after the
    // disconnect.
    const fs::path auth = w.auth_file();
    w.disconnect();
    ASSERT_TRUE(eventually_with_events([&] { return log.count("disconnected") == 1; }));
    const auto lists = testing::read_arg_lists(arg_log);
    // At least one and not exactly one, because stopping may call pkexec again. The first list is
    // the start of the tunnel.
    ASSERT_GE(lists.size(), 1u);
    // The way out for a stop that asks for nothing: the management socket in the private
    // runtime folder, open to this user only, after the profile so the profile cannot
    // replace it.
    const fs::path socket = w.management_socket();
    EXPECT_EQ(socket.parent_path(), runtime.path());
    // The socket is opened to the real user running the test. Elevation is made up here, so this
    // name is right even when the tests run as root.
    const passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(lists[0], (std::vector<std::string>{program.string(), "--cd", config.parent_path().string(),
                                                  "--config", config.string(), "--auth-user-pass", auth.string(),
                                                  "--management", socket.string(), "unix",
                                                  "--management-client-user", me->pw_name}));
    // The lists hold just what was passed to pkexec, so its own path is checked here, as the first
    // word of the command.
    EXPECT_EQ(w.last_command().front(), user.pkexec.string());
}

// Neither root nor a pkexec path. Credentials are given all the same, to show that this failure
// cleans up after itself.
TEST_F(OpenVpnRun, NoWayToRootIsAnErrorAndLeavesNoSecret) {
    OpenVPNWrapper w(program, Elevation{false, {}, {}}, runtime);
    SignalLog log(w);
    w.connect(config, "alice", "secret");
    EXPECT_EQ(log.states(),
              (std::vector<std::string>{"error:Root privileges required. Install policykit-1 or run as root."}));
    EXPECT_TRUE(w.auth_file().empty());
    // is_empty throws for a path that does not exist, so this also asks that the runtime folder be
    // there, with nothing in it.
    EXPECT_TRUE(fs::is_empty(runtime.path()));
}

// Field 22 of /proc/<pid>/stat, the start time in clock ticks since boot. Together with the PID it
// identifies one process even after the number is reused. For a process that is gone the text is
// empty and stoull throws, which fails the test instead of yielding a false time.
unsigned long long start_time_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The second field is the program's name in parentheses and may itself contain spaces or a
    // ")", so counting starts after the last ")" in the line.
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string field;
    // The first word after the name is field 3. Running from 3 to 22 reads twenty words and leaves
    // the last of them, field 22, in the variable.
    for (int i = 3; i <= 22; ++i) rest >> field;
    return std::stoull(field);
}

// Writes a record as a crashed run would leave it: PID, start time, newline. A third word, the
// management socket, is optional and is written by hand in the test that needs it.
void write_record(const VpnRuntimeDir& runtime, pid_t pid, unsigned long long started) {
    runtime.ensure();
    {
        // The inner block closes the stream, so the text is in the file before anyone reads it.
        std::ofstream rec(runtime.path() / "openvpn.pid");
        rec << pid << ' ' << started << '\n';
    }
    // The record must be for its owner alone. With the modes a usual umask gives, others could
    // read it, and it would be refused like the "record open to others" case below.
    fs::permissions(runtime.path() / "openvpn.pid", fs::perms::owner_read | fs::perms::owner_write);
}

// A record somebody else could have planted (the temp fallback's name is predictable)
// names a process of the test: it is refused and reported, nothing is signalled, and
// nothing is removed (the refusal is the same from a connect).
TEST_F(OpenVpnRun, AnUntrustedRuntimeFolderOrRecordIsRefusedAndSignalsNothing) {
    // An owner other than the user running the test. Giving a file away takes root, so the cases
    // that use it are skipped for anyone else.
    constexpr uid_t OTHER = 65534;
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        bool needs_root;
        // Works on the finished record because several cases rename it or change its owner or
        // mode, which needs it to exist.
        std::function<void(const fs::path& folder)> plant;  // after the record was written
    };
    const auto chmod_to = [](const fs::path& p, fs::perms m) { fs::permissions(p, m); };
    // Each case spoils one property and leaves the others right, so a refusal can be traced to it.
    // The linked record, for example, still points at a file with the correct owner and mode in
    // the same folder.
    const std::vector<Case> cases = {
        {"folder open to others", false, [&](const fs::path& f) { chmod_to(f, fs::perms::all); }},
        {"folder open to the group", false,
         [&](const fs::path& f) { chmod_to(f, fs::perms::owner_all | fs::perms::group_write); }},
        {"folder of another user", true, [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), OTHER, OTHER), 0); }},
        {"folder is a link", false,
         [](const fs::path& f) {
             fs::rename(f, f.string() + "-real");
             fs::create_directory_symlink(f.string() + "-real", f);
         }},
        {"record open to others", false,
         [&](const fs::path& f) {
             chmod_to(f / "openvpn.pid", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
         }},
        {"record of another user", true,
         [](const fs::path& f) { ASSERT_EQ(::chown((f / "openvpn.pid").c_str(), OTHER, OTHER), 0); }},
        {"record is a link", false,
         [](const fs::path& f) {
             fs::rename(f / "openvpn.pid", f / "elsewhere");
             fs::create_symlink(f / "elsewhere", f / "openvpn.pid");
         }},
    };
    const std::string refusal = tr_message("vpn.runtime_folder_untrusted");  // "@@<key>", then the values
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) continue;  // needs a second owner
        // Each case gets its own folder, because a refused one is left just as it was, with its
        // wrong owner, mode or link.
        const VpnRuntimeDir planted(dir / ("planted-" + std::to_string(n++)));
        Process victim(ProcessOptions{.argv = {"sleep", "60"}});
        ASSERT_TRUE(victim.start());
        // The start time is the true one, so the record matches the running process in full. Only
        // the refusal of the folder or record keeps the victim from being signalled.
        write_record(planted, victim.pid(), start_time_of(victim.pid()));
        c.plant(planted.path());
        OpenVPNWrapper w(program, as_root(), planted);
        SignalLog log(w);
        // Returns the message about what could not be cleaned up, and an empty text when nothing
        // is left standing.
        const std::string standing = w.clean_up_stale();
        EXPECT_TRUE(standing.starts_with(refusal)) << standing;
        EXPECT_FALSE(log.has_log("Killing 1 stale OpenVPN process(es)..."));
        // A connect meets the same folder and must stop there too, with the refusal as its one
        // state and no tunnel started.
        w.connect(config);
        const auto states = log.states();
        ASSERT_EQ(states.size(), 1u) << ::testing::PrintToString(states);
        EXPECT_TRUE(states[0].starts_with("error:" + refusal)) << states[0];
        EXPECT_TRUE(victim.running());
        // A wait of zero just asks whether the process has ended; no result means it is still
        // alive after both the clean-up and the connect.
        EXPECT_FALSE(victim.wait_for(std::chrono::milliseconds(0)).has_value()) << "the planted pid was signalled";
        // symlink_status looks at the link itself. A plain exists() would follow it and test the
        // target in the case where the record is a link.
        EXPECT_TRUE(fs::exists(fs::symlink_status(planted.path() / "openvpn.pid"))) << "the record was removed";
        // The sleep would otherwise run on for the rest of its minute.
        victim.kill();
    }
}

TEST_F(OpenVpnRun, StaleRecordedProcessIsStoppedAndLeftoverSecretsRemoved) {
    output("Initialization Sequence Completed\n", true);
    // A tunnel program left by a crashed run, and its record.
    Process stale(ProcessOptions{.argv = {"sleep", "60"}});
    ASSERT_TRUE(stale.start());
    // With the matching start time the record is believed, in contrast to the reused PID test
    // further down.
    write_record(runtime, stale.pid(), start_time_of(stale.pid()));
    // Has the prefix and ending of a real credentials file, as a run that crashed before its own
    // clean-up would leave it.
    const fs::path old_secret = runtime.write_secret("corvan_ovpn_", ".auth", "old\nsecret\n");

    OpenVPNWrapper w(program, as_root(), runtime);
    SignalLog log(w);
    // No explicit clean-up is called: connect itself stops the recorded process and removes old
    // secrets before it starts the new one.
    w.connect(config);
    ASSERT_TRUE(eventually_with_events([&] { return log.count("connected") == 1; }));
    EXPECT_TRUE(log.has_log("Killing 1 stale OpenVPN process(es)..."));
    const auto result = stale.wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(result.has_value());
    // The record names no socket, so as root the process is signalled directly, and SIGTERM gives
    // a real OpenVPN the chance to take down its routes and device.
    EXPECT_EQ(result->term_signal, SIGTERM);
    EXPECT_FALSE(fs::exists(old_secret));
    w.disconnect();
}

// A replaced wrapper that ends late leaves the newer tunnel's PID record alone (the
// record is what lets a later start stop that tunnel after a crash).
TEST_F(OpenVpnRun, LateDisconnectOfAReplacedWrapperKeepsTheNewRecord) {
    output("Initialization Sequence Completed\n", true);
    OpenVPNWrapper old_tunnel(program, as_root(), runtime);
    SignalLog old_log(old_tunnel);
    old_tunnel.connect(config);
    ASSERT_TRUE(eventually_with_events([&] { return old_log.count("connected") == 1; }));
    OpenVPNWrapper new_tunnel(program, as_root(), runtime);
    SignalLog new_log(new_tunnel);
    new_tunnel.connect(config);  // stops the recorded (old) process first
    ASSERT_TRUE(eventually_with_events([&] { return new_log.count("connected") == 1; }));
    // Gives 0 when there is no record: extraction from a file that did not open leaves the
    // variable as it was. The last check of this test relies on that.
    const auto record = [&] {
        pid_t pid = 0;
        std::ifstream(runtime.path() / "openvpn.pid") >> pid;
        return pid;
    };
    ASSERT_NE(record(), 0);
    // The new tunnel's PID. Both wrappers share one runtime folder and so one record, and the
    // second connect has replaced what the first one wrote.
    const pid_t recorded = record();
    old_tunnel.disconnect();  // late
    // A wrapper may remove the record just while it names its own process. Were it removed here, a
    // crash of the new tunnel would leave nothing to find it by.
    EXPECT_EQ(record(), recorded);
    new_tunnel.disconnect();
    // The wrapper the record belongs to does remove it.
    EXPECT_EQ(record(), 0);
}

TEST_F(OpenVpnRun, RecordOfAReusedPidSignalsNothing) {
    output("", false);
    // The record names a live process (this test) with another start time: the PID was
    // reused by a process this program never started, so it is left alone.
    write_record(runtime, ::getpid(), start_time_of(::getpid()) + 1);
    OpenVPNWrapper w(program, as_root(), runtime);
    SignalLog log(w);
    w.connect(config);
    ASSERT_TRUE(eventually_with_events([&] { return log.count("disconnected") == 1; }));
    EXPECT_FALSE(log.has_log("Killing 1 stale OpenVPN process(es)..."));
}

// A stand-in for the management interface of a stale OpenVPN: it greets, takes one
// command, answers it and ends the program it stands for with SIGINT (so the test sees
// which way ended it), all within bounds.
class FakeManagement {
public:
    // Binds and listens before the thread starts, so a client can connect as soon as the
    // constructor has returned; until serve() accepts, the connection waits in the backlog. The
    // folder of the socket must already exist, or bind fails.
    FakeManagement(fs::path socket, pid_t program) : _socket(std::move(socket)), _program(program) {
        _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds into a zeroed struct, so the path
        // always ends in a NUL.
        std::strncpy(addr.sun_path, _socket.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(_fd, 4), 0);
        _thread = std::thread([this] { serve(); });
    }
    // Joins before closing, since serve() may still be polling the descriptor. Its waits are
    // bounded, so a test in which nobody connects is delayed here but does not hang.
    ~FakeManagement() {
        _thread.join();
        ::close(_fd);
    }
    // Returns a copy under the lock, because the test may ask while the thread is still storing
    // it. Empty until a command has arrived.
    std::string command() const {
        std::lock_guard lock(_mutex);
        return _command;
    }

private:
    void serve() {
        pollfd p{_fd, POLLIN, 0};
        // Nobody connecting within 20 seconds ends the thread without a signal, and the test then
        // sees that the program was not stopped.
        if (::poll(&p, 1, 20000) != 1) return;
        const int c = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        const std::string hello = ">INFO:OpenVPN Management Interface Version 5\r\n";
        (void)!::write(c, hello.data(), hello.size());
        std::string got;
        char buf[256];
        // A stream socket may deliver the command in pieces, so reading goes on until the newline
        // that ends it.
        while (got.find('\n') == std::string::npos) {
            pollfd q{c, POLLIN, 0};
            // A timeout or a closed connection leaves the loop and not the function: what did
            // arrive is still stored, so a failing test can show it.
            if (::poll(&q, 1, 20000) != 1) break;
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(_mutex);
            // Stores the command without its newline. If none came, find gives npos and the whole
            // text is kept.
            _command = got.substr(0, got.find('\n'));
        }
        // The answer is sent and the connection closed before the program is signalled, so the
        // client can read the success before the process is gone.
        const std::string reply = "SUCCESS: signal SIGTERM thrown\r\n";
        (void)!::write(c, reply.data(), reply.size());
        ::close(c);
        ::kill(_program, SIGINT);
    }

    fs::path _socket;
    pid_t _program;
    int _fd = -1;
    // Guards _command alone. It is mutable so that the const command() can lock it.
    mutable std::mutex _mutex;
    std::string _command;
    std::thread _thread;
};

// A tunnel a killed run left is stopped through the management socket its record names:
// no password is asked (no pkexec run), the record, the socket and the old secrets go
// once it has ended, and the page is told nothing is left.
TEST_F(OpenVpnRun, StaleTunnelIsStoppedThroughItsRecordedSocket) {
    Process stale(ProcessOptions{.argv = {"sleep", "60"}});
    ASSERT_TRUE(stale.start());
    runtime.ensure();
    const fs::path socket = runtime.path() / "openvpn-stale.sock";
    {
        // Written by hand because write_record has no socket field. The third word is what leads
        // the wrapper to the management socket.
        std::ofstream rec(runtime.path() / "openvpn.pid");
        rec << stale.pid() << ' ' << start_time_of(stale.pid()) << ' ' << socket.string() << '\n';
    }
    fs::permissions(runtime.path() / "openvpn.pid", fs::perms::owner_read | fs::perms::owner_write);
    const fs::path old_secret = runtime.write_secret("corvan_ovpn_", ".auth", "old\nsecret\n");
    const fs::path arg_log = dir / "pkexec.log";
    // Comes after ensure(), as bind needs the folder, and before the clean-up, which must find
    // somebody listening.
    FakeManagement management(socket, stale.pid());
    OpenVPNWrapper w(program, Elevation{false, testing::fake_pkexec(dir, arg_log), {}}, runtime);
    // An empty text means that nothing was left standing.
    EXPECT_EQ(w.clean_up_stale(), "");
    const auto result = stale.wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->term_signal, SIGINT) << "not ended through its management socket";
    EXPECT_EQ(management.command(), "signal SIGTERM");
    // The fake pkexec writes this file when it runs, so its absence shows that it was not called.
    EXPECT_FALSE(fs::exists(arg_log)) << "a password was asked for";
    EXPECT_FALSE(fs::exists(runtime.path() / "openvpn.pid"));
    // FakeManagement closes its socket but never unlinks it, so the file can only have been
    // removed by the clean-up.
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_FALSE(fs::exists(old_secret));
}

// A runtime path so long that OpenVPN would cut its management socket's name (and listen
// where nobody stops it): refused before pkexec runs, naming why, with no secret left.
TEST_F(OpenVpnRun, ALongRuntimePathIsRefusedBeforeTheStart) {
    // A folder name of 100 characters is valid for the file system, but with the path before it
    // and the socket's name after it the result passes the 108 bytes that a Unix socket address
    // holds on Linux.
    const VpnRuntimeDir deep(dir / std::string(100, 'r'));
    const fs::path arg_log = dir / "pkexec.log";
    OpenVPNWrapper w(program, Elevation{false, testing::fake_pkexec(dir, arg_log), {}}, deep);
    SignalLog log(w);
    w.connect(config, "alice", "secret");
    const auto states = log.states();
    ASSERT_EQ(states.size(), 1u) << ::testing::PrintToString(states);
    // The first ten characters are "@@vpn.open", which shows that the message follows "error:" at
    // once; the whole key is looked for next.
    EXPECT_TRUE(states[0].starts_with("error:" + tr_message("vpn.openvpn_socket_path_long").substr(0, 10)))
        << states[0];
    EXPECT_NE(states[0].find("vpn.openvpn_socket_path_long"), std::string::npos) << states[0];
    EXPECT_FALSE(fs::exists(arg_log)) << "pkexec ran";
    EXPECT_FALSE(w.is_connected());
    // The folder exists by now, or is_empty would throw, but neither credentials nor a record
    // remain in it.
    EXPECT_TRUE(fs::is_empty(deep.path()));
}

}  // namespace
}  // namespace corvan
