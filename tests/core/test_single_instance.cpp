// Single-instance guard between real processes: the test process and the helper
// program single_instance_peer take turns as primary and secondary.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QUuid>

#include <gtest/gtest.h>

#include "core/system/single_instance.h"
#include "support/env_override.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/packing_paths.h"
#include "support/scratch_dir.h"
#include "utils/process.h"

namespace fs = std::filesystem;
using corvan::SingleInstanceGuard;
using corvan::testing::LogCapture;
using corvan::testing::ScratchDir;

namespace {

const std::string LOGGER = "src.core.single_instance";

fs::path peer_program() { return corvan::testing::helper_program("single_instance_peer"); }

// A fresh socket name per test, in the same per-user place the program uses.
// The sockets (and the lock files beside them) of these tests go into a private folder of
// this test program, removed with it, never into the user's shared place.
QString unique_name() {
    static const ScratchDir place("corvan-si");
    return QString::fromStdString((place / "corvan-uploader-single-instance-test-").string()) +
           QUuid::createUuid().toString(QUuid::Id128).left(12);
}

bool wait_until(const std::function<bool()>& done) { return corvan::testing::eventually_with_events(done); }

// The helper program with its output lines collected.
class Peer {
public:
    Peer(const QString& name, const std::vector<std::string>& args, const fs::path& cwd = {}) {
        corvan::ProcessOptions opts;
        opts.argv = {peer_program().string(), name.toStdString()};
        opts.argv.insert(opts.argv.end(), args.begin(), args.end());
        opts.working_dir = cwd;
        opts.keep_lines = 10;
        opts.line_separators = "\n";
        opts.on_line = [this](std::string_view line, corvan::ProcessStream stream) {
            if (stream != corvan::ProcessStream::Stdout) return;
            std::lock_guard lock(_mutex);
            _lines.emplace_back(line);
        };
        _process = std::make_unique<corvan::Process>(std::move(opts));
        std::string error;
        if (!_process->start(&error)) throw std::runtime_error(error);
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(_mutex);
        return _lines;
    }
    bool has_line(const std::string& l) {
        auto all = lines();
        return std::find(all.begin(), all.end(), l) != all.end();
    }
    corvan::ProcessResult wait() { return _process->wait(); }
    bool running() const { return _process->running(); }

private:
    std::mutex _mutex;
    std::vector<std::string> _lines;
    std::unique_ptr<corvan::Process> _process;
};

// The in-process primary and everything it received.
struct Primary {
    explicit Primary(const QString& name) : guard(name, nullptr) {
        QObject::connect(&guard, &SingleInstanceGuard::message_received,
                         [this](const QStringList& args) { received.push_back(args); });
    }
    SingleInstanceGuard guard;
    std::vector<QStringList> received;
};

}  // namespace

TEST(SingleInstance, SocketNameIsPerUser) {
    const QString name = SingleInstanceGuard::socket_name();
    EXPECT_TRUE(name.endsWith(QString("corvan-uploader-single-instance")) ||
                name.endsWith(QString("-%1").arg(::getuid())))
        << name.toStdString();
    if (!qgetenv("XDG_RUNTIME_DIR").isEmpty() && QDir(qgetenv("XDG_RUNTIME_DIR")).exists()) {
        EXPECT_TRUE(name.startsWith(QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR")))) << name.toStdString();
    } else {
        EXPECT_TRUE(name.contains(QString::number(::getuid()))) << name.toStdString();
    }

    // The socket the primary listens on is open to its owner only.
    Primary primary(unique_name());
    ASSERT_TRUE(primary.guard.try_lock());
    struct stat st{};
    QLocalSocket s;
    s.connectToServer(primary.guard.server_name());
    ASSERT_TRUE(s.waitForConnected(2000));
    const QString full = s.fullServerName();
    s.disconnectFromServer();
    ASSERT_EQ(::stat(full.toLocal8Bit().constData(), &st), 0) << full.toStdString();
    EXPECT_EQ(st.st_mode & 0077, 0u) << std::oct << (st.st_mode & 0777);
    primary.guard.cleanup();
}

// Without a runtime folder the socket lives in a folder of the user's own in the shared
// temporary folder, never directly in it where another user could take the name first.
TEST(SingleInstance, WithoutRuntimeFolderTheSocketIsInAPrivateFolder) {
    ScratchDir tmp("corvan-si-tmp");
    corvan::testing::EnvOverride runtime("XDG_RUNTIME_DIR", std::nullopt);
    corvan::testing::EnvOverride tmpdir("TMPDIR", tmp.path().string());
    const fs::path folder = tmp / ("corvan-uploader-" + std::to_string(::getuid()));
    const QString name = SingleInstanceGuard::socket_name();
    EXPECT_EQ(name.toStdString(), (folder / "corvan-uploader-single-instance").string());

    SingleInstanceGuard guard(name, nullptr);
    ASSERT_TRUE(guard.try_lock());
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    guard.cleanup();
}

TEST(SingleInstance, SocketFolderOpenToOthersOrOfAnotherUserIsRefused) {
    struct Case {
        const char* name;
        unsigned mode;
        bool foreign_owner;
    };
    std::vector<Case> cases = {{"open to everyone", 0777, false}, {"group may enter", 0750, false}};
    if (::getuid() == 0) cases.push_back({"owned by another user", 0700, true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir tmp("corvan-si-tmp");
        const fs::path folder = tmp / "corvan-uploader-x";
        fs::create_directory(folder);
        ::chmod(folder.c_str(), c.mode);
        if (c.foreign_owner) ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        const QString name = QString::fromStdString((folder / "sock").string());
        LogCapture log;
        SingleInstanceGuard guard(name, nullptr);
        EXPECT_FALSE(guard.try_lock());
        EXPECT_FALSE(guard.is_listening());
        EXPECT_FALSE(guard.send_args({"nzblnk:?t=x&h=y&p=secret"}));
        EXPECT_EQ(log.from(LOGGER, "Single instance: refusing an unsafe socket location").size(), 2u);
    }
}

// A socket in the user's folder that another user's process listens on (as root can
// arrange) receives nothing: the sender checks who is at the other end first.
TEST(SingleInstance, ArgumentsAreNeverHandedToAnotherUser) {
    if (::getuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    ScratchDir tmp("corvan-si-tmp");
    const fs::path socket_path = tmp / "sock";
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls here: bind as root, become nobody, then listen, so the
        // listener's credentials are the other user's.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
        ::chmod(socket_path.c_str(), 0777);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
        if (::listen(fd, 1) != 0) ::_exit(4);
        [[maybe_unused]] auto w = ::write(ready[1], "r", 1);
        const int conn = ::accept(fd, nullptr, nullptr);
        long total = 0;
        char buf[4096];
        for (ssize_t n; conn >= 0 && (n = ::read(conn, buf, sizeof buf)) > 0;) total += n;
        [[maybe_unused]] auto r = ::write(report[1], &total, sizeof total);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);

    LogCapture log;
    SingleInstanceGuard guard(QString::fromStdString(socket_path.string()), nullptr);
    EXPECT_FALSE(guard.send_args({"nzblnk:?t=x&h=y&p=secret"}));
    EXPECT_EQ(log.from(LOGGER, "Single instance: the socket belongs to another user").size(), 1u);
    long received = -1;
    EXPECT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
    EXPECT_EQ(received, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(report[0]);
}

TEST(SingleInstance, SecondaryProcessHandsOverAbsoluteArguments) {
    ScratchDir cwd("corvan-si-cwd");
    const QString name = unique_name();
    LogCapture log;
    Primary primary(name);
    ASSERT_TRUE(primary.guard.try_lock());

    struct Case { std::string sent; QString expected; };
    const QString base = QDir::cleanPath(QString::fromStdString(fs::canonical(cwd.path()).string()));
    const std::vector<Case> cases = {
        {"relative/file.nzb", base + "/relative/file.nzb"},
        {"../up.nzb", QDir::cleanPath(base + "/../up.nzb")},
        {"/already/absolute.nzb", "/already/absolute.nzb"},
        {"nzblnk:?t=Title&h=hdr&p=Geheim123", "nzblnk:?t=Title&h=hdr&p=Geheim123"},
        {"https://indexer.example/get?id=1", "https://indexer.example/get?id=1"},
        {"--minimized", "--minimized"},
        {"Grüße 🦊.nzb", base + "/Grüße 🦊.nzb"},
        {"C:\\Windows path\\x.nzb", base + "/C:\\Windows path\\x.nzb"},
    };
    std::vector<std::string> args = {"send"};
    for (const auto& c : cases) args.push_back(c.sent);
    Peer secondary(name, args, cwd.path());
    ASSERT_TRUE(wait_until([&] { return !primary.received.empty() && !secondary.running(); }));
    EXPECT_EQ(secondary.wait().exit_code, 0);
    EXPECT_TRUE(secondary.has_line("secondary"));

    // The probe of the secondary is dropped silently: exactly one message.
    ASSERT_EQ(primary.received.size(), 1u);
    const QStringList& got = primary.received[0];
    ASSERT_EQ(got.size(), static_cast<qsizetype>(cases.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(got[i].toStdString(), cases[i].expected.toStdString());
    }
    // The link's password never reaches the log.
    EXPECT_EQ(log.from(LOGGER, "Received args from secondary instance: ").size(), 1u);
    EXPECT_TRUE(log.never_contains("Geheim123"));
    EXPECT_EQ(log.from(LOGGER, "Invalid data").size(), 0u);
}

TEST(SingleInstance, LongArgumentListArrivesWhole) {
    const QString name = unique_name();
    Primary primary(name);
    ASSERT_TRUE(primary.guard.try_lock());
    std::vector<std::string> args = {"send"};
    for (int i = 0; i < 2000; ++i) args.push_back("/data/" + std::string(200, 'a' + i % 26) + std::to_string(i) + ".nzb");
    Peer secondary(name, args);
    ASSERT_TRUE(wait_until([&] { return !primary.received.empty() && !secondary.running(); }));
    EXPECT_EQ(secondary.wait().exit_code, 0);
    ASSERT_EQ(primary.received.size(), 1u);
    ASSERT_EQ(primary.received[0].size(), 2000);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(primary.received[0][i].toStdString(), args[i + 1]);
}

TEST(SingleInstance, EmptyStartSendsEmptyListAndHelperPrimaryReceives) {
    // Helper as primary, this process as the secondary.
    const QString name = unique_name();
    Peer primary(name, {"primary", "1"});
    ASSERT_TRUE(wait_until([&] { return primary.has_line("ready"); }));
    LogCapture log;
    SingleInstanceGuard secondary(name, nullptr);
    EXPECT_FALSE(secondary.try_lock());
    EXPECT_TRUE(secondary.send_args({}));
    EXPECT_EQ(log.from(LOGGER, "Sent 0 arg(s) to primary instance.").size(), 1u);
    ASSERT_TRUE(wait_until([&] { return !primary.running(); }));
    EXPECT_EQ(primary.wait().exit_code, 0);
    const auto lines = primary.lines();
    ASSERT_EQ(lines.size(), 2u);  // "ready" and one message: the probe made no emission
    EXPECT_EQ(lines[1], "[]");
}

TEST(SingleInstance, CrashedPrimaryDoesNotBlockTheNextStart) {
    const QString name = unique_name();
    Peer crashed(name, {"crash"});
    ASSERT_TRUE(wait_until([&] { return !crashed.running(); }));
    EXPECT_EQ(crashed.wait().exit_code, 9);
    ASSERT_TRUE(crashed.has_line("ready"));
    if (name.startsWith('/')) {
        EXPECT_TRUE(fs::exists(name.toStdString()));  // the stale socket is left
    }

    Primary primary(name);
    EXPECT_TRUE(primary.guard.try_lock());
    EXPECT_TRUE(primary.guard.is_listening());

    // And a later secondary reaches it.
    Peer secondary(name, {"send", "/x.nzb"});
    ASSERT_TRUE(wait_until([&] { return !primary.received.empty() && !secondary.running(); }));
    EXPECT_EQ(primary.received[0], QStringList{"/x.nzb"});
}

TEST(SingleInstance, InvalidMessagesAreLoggedAndLaterOnesStillWork) {
    const QString name = unique_name();
    LogCapture log;
    Primary primary(name);
    ASSERT_TRUE(primary.guard.try_lock());

    const std::vector<QByteArray> invalid = {"not json", QByteArray("[\"\xff\xfe\"]"), "{\"a\": 1}", "[1, 2]"};
    for (const auto& bytes : invalid) {
        QLocalSocket s;
        s.connectToServer(name);
        ASSERT_TRUE(s.waitForConnected(2000));
        s.write(bytes);
        s.flush();
        s.waitForBytesWritten(2000);
        s.disconnectFromServer();
    }
    ASSERT_TRUE(wait_until([&] { return log.from(LOGGER, "Invalid data from secondary instance: ").size() == invalid.size(); }));

    // Raw non-ASCII and other spacing are accepted.
    QLocalSocket s;
    s.connectToServer(name);
    ASSERT_TRUE(s.waitForConnected(2000));
    s.write(QString("[ \"über\" ,\"🦊\"]").toUtf8());
    s.flush();
    s.waitForBytesWritten(2000);
    s.disconnectFromServer();
    ASSERT_TRUE(wait_until([&] { return primary.received.size() == 1; }));
    EXPECT_EQ(primary.received[0], (QStringList{"über", "🦊"}));
}

// "No answer" is no proof that no primary runs: a primary whose socket is gone (a tmp
// cleaner) or that does not answer yet still holds the lock, and a later start stays
// second, never listening in its place.
TEST(SingleInstance, APrimaryThatDoesNotAnswerIsStillThePrimary) {
    const QString name = unique_name();
    Peer primary(name, {"primary"});
    ASSERT_TRUE(wait_until([&] { return primary.has_line("ready"); }));
    ASSERT_TRUE(fs::remove(name.toStdString()));

    SingleInstanceGuard later(name, nullptr);
    EXPECT_FALSE(later.try_lock());
    EXPECT_FALSE(later.is_listening());
    EXPECT_FALSE(fs::exists(name.toStdString()));  // nothing listens in its place
}

// One socket per data folder, found in every place a start may look whatever its
// environment; another data folder of the same user has a name of its own.
TEST(SingleInstance, SocketPlacesArePerDataFolderAndCoverEveryEnvironment) {
    ScratchDir home("corvan-si-home");
    ScratchDir runtime("corvan-si-run");
    ::chmod(runtime.path().c_str(), 0700);
    const fs::path data = home / ".corvan-uploader";
    fs::create_directory(data);
    fs::create_directory(home / "other");
    const QString folder = QString::fromStdString(data.string());
    const QString tmp_place = QString("/tmp/corvan-uploader-%1/").arg(::getuid());

    QStringList with_runtime, without_runtime;
    {
        corvan::testing::EnvOverride env("XDG_RUNTIME_DIR", runtime.path().string());
        with_runtime = SingleInstanceGuard::socket_names(folder);
    }
    {
        corvan::testing::EnvOverride env("XDG_RUNTIME_DIR", std::nullopt);
        without_runtime = SingleInstanceGuard::socket_names(folder);
    }
    ASSERT_GE(with_runtime.size(), 2);
    EXPECT_TRUE(with_runtime.front().startsWith(QString::fromStdString(runtime.path().string()) + "/"));
    // A start without the runtime folder looks only where the running program listens too.
    for (const QString& place : without_runtime) EXPECT_TRUE(with_runtime.contains(place)) << place.toStdString();
    EXPECT_TRUE(std::any_of(without_runtime.begin(), without_runtime.end(),
                            [&](const QString& p) { return p.startsWith(tmp_place); }));
    // The same folder spelled otherwise gives the same names; another folder others.
    EXPECT_EQ(SingleInstanceGuard::socket_names(QString::fromStdString((home / "other" / ".." / ".corvan-uploader").string())),
              SingleInstanceGuard::socket_names(folder));
    const QStringList other = SingleInstanceGuard::socket_names(QString::fromStdString((home / "other").string()));
    for (const QString& place : other) EXPECT_FALSE(with_runtime.contains(place) || without_runtime.contains(place));
}

TEST(SingleInstance, CleanupReleasesTheName) {
    const QString name = unique_name();
    SingleInstanceGuard first(name, nullptr);
    first.cleanup();  // no server yet: nothing happens
    ASSERT_TRUE(first.try_lock());
    SingleInstanceGuard second(name, nullptr);
    EXPECT_FALSE(second.try_lock());
    first.cleanup();
    first.cleanup();
    SingleInstanceGuard third(name, nullptr);
    EXPECT_TRUE(third.try_lock());
    third.cleanup();
}

TEST(SingleInstance, WireFormatIsAsciiJson) {
    struct Case { QStringList args; QByteArray wire; };
    const std::vector<Case> cases = {
        {{}, "[]"},
        {{"a", "b"}, "[\"a\", \"b\"]"},
        {{"C:\\dir\\x.nzb", QString::fromUtf8("über")}, "[\"C:\\\\dir\\\\x.nzb\", \"\\u00fcber\"]"},
        {{QString::fromUtf8("🦊")}, "[\"\\ud83e\\udd8a\"]"},
        {{"say \"hi\"\n\t"}, "[\"say \\\"hi\\\"\\n\\t\"]"},
        {{QString(QChar(0x7f)) + QChar(0x01)}, "[\"\\u007f\\u0001\"]"},
    };
    for (const auto& c : cases) {
        const QByteArray wire = SingleInstanceGuard::encode_message(c.args);
        EXPECT_EQ(wire.toStdString(), c.wire.toStdString());
        // And it reads back unchanged.
        QStringList back;
        for (const auto& v : QJsonDocument::fromJson(wire).array()) back << v.toString();
        EXPECT_EQ(back, c.args);
    }
}
