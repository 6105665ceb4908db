/*
 * Provides what both kinds of tunnel need: numbered wrappers, commands run with root rights and
 * secrets kept in private files. A root command goes through elevate, which replaces program names
 * with checked absolute paths, and then through run_process; a refusal, a failed start, a timeout
 * and a failed command all come back in one RootRun. Writing a secret starts with ensure, which
 * may create or tighten the folder, while reading and purging start with check_existing, which
 * changes nothing. ScopedFile owns a path until it is released or removed.
 */
#include "wrappers/tunnel_wrapper.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QEvent>

#include "core/system/app_paths.h"
#include "core/system/queued_handover.h"
#include "core/system/text.h"
#include "utils/secure_random.h"
#include "wrappers/root_plan.h"
#include "wrappers/root_tools.h"

namespace corvan {

namespace fs = std::filesystem;

namespace {
// Counting starts at 1 and fetch_add returns the old value, so the first wrapper gets 1 and the
// next 2, also when two threads build wrappers at once.
std::atomic<std::uint64_t> next_generation{1};
}  // namespace

TunnelWrapper::TunnelWrapper(QObject* parent)
    : QObject(parent), _generation(next_generation.fetch_add(1)) {}

TunnelWrapper::~TunnelWrapper() = default;

bool TunnelWrapper::event(QEvent* event) {
    // The mark has to come before QObject::event, because the base handler deletes this object on
    // a DeferredDelete; no member may be touched after that call.
    if (event->type() == QEvent::DeferredDelete) handover::received(this);
    return QObject::event(event);
}

void TunnelGenerationGate::begin(std::uint64_t generation) {
    std::lock_guard lock(_mutex);
    _current = generation;
}

void TunnelGenerationGate::end() {
    std::lock_guard lock(_mutex);
    _current.reset();
}

bool TunnelGenerationGate::accept(std::uint64_t generation) const {
    std::lock_guard lock(_mutex);
    // With no current generation every report is refused. After begin(7), a report from 6 is
    // dropped and one from 7 accepted; after end(), 7 is dropped too.
    return _current && *_current == generation;
}

std::optional<std::uint64_t> TunnelGenerationGate::current() const {
    std::lock_guard lock(_mutex);
    return _current;
}

Elevation Elevation::detect() {
    Elevation e;
    e.root = ::geteuid() == 0;
    e.pkexec = find_root_tool("pkexec");
    try {
        const fs::path helper = get_app_root() / "libexec" / ROOT_HELPER_NAME;
        // An unfit helper leaves the field empty instead of failing the detection. The catch does
        // the same when the lookup throws, and keeps the root and pkexec values already filled in.
        if (root_program_problem(helper).empty()) e.helper = helper;
    } catch (const std::exception&) {
        // No program root: no helper, and WireGuard without root says so when it connects.
    }
    return e;
}

std::vector<std::string> Elevation::elevate(const std::vector<std::string>& cmd) const {
    if (cmd.empty()) throw std::runtime_error("empty command");
    std::vector<std::string> out;
    out.reserve(cmd.size() + 1);
    // Both programs are checked at each call, not just at detection. Without root, {"ip", "link"}
    // becomes {pkexec's path, ip's path, "link"}; the arguments after the program are copied
    // untouched.
    if (!root && !pkexec.empty()) out.emplace_back(root_program(pkexec.string()).string());
    out.emplace_back(root_program(cmd.front()).string());
    out.insert(out.end(), cmd.begin() + 1, cmd.end());
    return out;
}

RootRun run_root(const Elevation& elevation, const std::vector<std::string>& cmd,
                 std::chrono::milliseconds timeout, std::optional<std::string> stdin_data) {
    ProcessOptions options;
    // elevate throws for an empty command or a program it refuses. That becomes an ordinary failed
    // result with exit code -1, so callers have one way to see failure and no process is started.
    try {
        options.argv = elevation.elevate(cmd);
    } catch (const std::exception& e) {
        RootRun refused;
        refused.error = e.what();
        return refused;
    }
    options.capture_stderr = true;
    options.capture_stdout = true;
    options.timeout = timeout;
    options.stdin_data = std::move(stdin_data);
    const ProcessResult result = run_process(std::move(options));
    RootRun run;
    run.exit_code = result.exit_code;
    run.timed_out = result.timed_out;
    run.ok = result.ok();
    // The order matters: a process that never started has no error output, and a timeout is named
    // as such even if the command had already printed something.
    if (!result.started) {
        run.error = result.start_error.empty() ? "could not start " + cmd.front() : result.start_error;
    } else if (result.timed_out) {
        run.error = "timed out";
    } else if (!run.ok) {
        run.error = trim(result.stderr_text);
        if (run.error.empty()) run.error = "Unknown error";
    }
    return run;
}

fs::path VpnRuntimeDir::default_path(const fs::path& data_dir) {
    std::error_code ec;
    // weakly_canonical resolves the part of the path that exists and accepts a missing tail, so a
    // data folder reached through a link gets the same tag as its target, even before it is
    // created.
    fs::path folder = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
    if (folder.empty()) folder = fs::absolute(data_dir, ec);
    const std::string name = folder.string();
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray(name.data(), static_cast<qsizetype>(name.size())), QCryptographicHash::Sha256)
            .toHex()
            .left(16);
    const std::string tag = digest.toStdString();
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg == '/') {
        struct stat st {};
        // lstat refuses a link in place of the folder. The mask 077 covers group and other rights:
        // 0700 leaves 0 and is accepted, 0750 leaves 050 and falls through to the temporary
        // folder.
        if (::lstat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
            return fs::path(xdg) / ("corvan-vpn-" + tag);
        }
    }
    return fs::temp_directory_path() / ("corvan-vpn-" + std::to_string(::geteuid()) + "-" + tag);
}

fs::path VpnRuntimeDir::default_path() { return default_path(get_data_dir()); }

VpnRuntimeDir::VpnRuntimeDir(fs::path path) : _path(std::move(path)) {}

void VpnRuntimeDir::ensure() const {
    // EEXIST is no proof of a usable folder; it only passes the decision on to the checks below.
    if (::mkdir(_path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("Cannot create VPN runtime folder " + _path.string() + ": " +
                                 std::strerror(errno));
    }
    struct stat st {};
    if (::lstat(_path.c_str(), &st) != 0) {
        throw std::runtime_error("Cannot inspect VPN runtime folder " + _path.string() + ": " +
                                 std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        throw std::runtime_error("VPN runtime folder " + _path.string() +
                                 " is not a folder owned by this user");
    }
    // chmod follows links, so it may run only after lstat has shown a real folder of this user. A
    // folder with mode 0755 is brought to 0700 here.
    if ((st.st_mode & 077) != 0 && ::chmod(_path.c_str(), 0700) != 0) {
        throw std::runtime_error("VPN runtime folder " + _path.string() + " cannot be made private");
    }
}

bool VpnRuntimeDir::check_existing() const {
    struct stat st {};
    if (::lstat(_path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        throw std::runtime_error("Cannot inspect VPN runtime folder " + _path.string() + ": " +
                                 std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        throw std::runtime_error("VPN runtime folder " + _path.string() + " is not a folder owned by this user");
    }
    // Unlike ensure, this does not repair the mode: while the folder was open, others could have
    // placed files in it.
    if ((st.st_mode & 077) != 0) {
        throw std::runtime_error("VPN runtime folder " + _path.string() + " is open to other users");
    }
    return true;
}

std::optional<std::string> VpnRuntimeDir::read_private(const std::string& name) const {
    if (!check_existing()) return std::nullopt;
    const fs::path p = _path / name;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOFOLLOW makes a
    // link fail here.
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw std::runtime_error("Cannot open " + p.string() + ": " + std::strerror(errno));
    }
    struct stat st {};
    // fstat looks at the file already opened, so a swap of the name cannot slip between check and
    // read. The mode must be exactly 0600; even 0400 is refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 07777) != 0600) {
        ::close(fd);
        throw std::runtime_error(p.string() + " is not a private file of this user");
    }
    std::string content;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            throw std::runtime_error("Cannot read " + p.string() + ": " + std::strerror(err));
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
        // Tested after each append, so exactly 65536 bytes pass, and memory use stays within the
        // limit plus one buffer.
        if (content.size() > 65536) {
            ::close(fd);
            throw std::runtime_error(p.string() + " is too large");
        }
    }
    ::close(fd);
    return content;
}

void VpnRuntimeDir::purge() const {
    std::error_code ec;
    if (!check_existing()) return;
    for (const auto& entry : fs::directory_iterator(_path, ec)) {
        std::error_code rm;
        // Each entry has its own error code, so one that cannot be removed does not stop the rest.
        // A link is removed itself, not its target.
        fs::remove(entry.path(), rm);
    }
}

fs::path VpnRuntimeDir::write_secret(const std::string& prefix, const std::string& suffix,
                                     const std::string& content) const {
    ensure();
    static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path p = _path / (prefix + secure_random::choose(ALPHABET, 16) + suffix);
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            // O_EXCL reports a taken name as EEXIST, the one error worth a new random name; any
            // other would most likely repeat.
            if (errno == EEXIST) continue;
            throw std::runtime_error("Cannot create " + p.string() + ": " + std::strerror(errno));
        }
        // The guard starts only once the file is known to be ours, and removes a half-written
        // secret when a throw below leaves the function.
        ScopedFile guard(p);
        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int err = errno;
                ::close(fd);
                throw std::runtime_error("Cannot write " + p.string() + ": " + std::strerror(err));
            }
            // write may take fewer bytes than asked, so the next round continues after those
            // already written.
            done += static_cast<std::size_t>(n);
        }
        if (::close(fd) != 0) {
            throw std::runtime_error("Cannot write " + p.string() + ": " + std::strerror(errno));
        }
        return guard.release();  // the file is the caller's now
    }
    throw std::runtime_error("Cannot create a unique file in " + _path.string());
}

ScopedFile& ScopedFile::operator=(ScopedFile&& o) noexcept {
    // Without this test a self-move would delete the file it is meant to keep.
    if (this != &o) {
        remove();
        _path = std::move(o._path);
        // A moved-from path has no guaranteed value; clearing it keeps the other object's
        // destructor from removing the file now owned here.
        o._path.clear();
    }
    return *this;
}

void ScopedFile::remove() noexcept {
    if (_path.empty()) return;
    std::error_code ec;
    fs::remove(_path, ec);
    _path.clear();
}

}  // namespace corvan
