#include "utils/system_utils.h"

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "core/system/app_paths.h"
#include "core/system/file_safety.h"
#include "core/system/logging.h"
#ifndef _WIN32
#include "utils/forked_child.h"
#endif

namespace corvan::system_utils {

CORVAN_MODULE_LOGGER("src.utils.system_utils")

namespace fs = std::filesystem;

namespace {


std::string program_or_self(const std::optional<std::string>& app_path) {
    if (app_path && !app_path->empty()) return *app_path;
    return current_executable();
}

#ifndef _WIN32
// Starts `args` without a shell and waits until the command has ended (its status is
// not looked at). A command that cannot be started throws.
void run_and_wait(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + args[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Starts `args` detached from this process: a double fork hands the command to init,
// so it is never left as a zombie and never waited for; its standard output and
// error go to the null device. A command that cannot be started throws (the exec
// error comes back through a close-on-exec pipe).
void start_detached(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    const pid_t child = ::fork();
    if (child < 0) {
        const int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::system_error(err, std::generic_category(), "fork");
    }
    if (child == 0) {
        ::close(fds[0]);
        const pid_t grandchild = ::fork();
        if (grandchild != 0) end_forked_child(grandchild < 0 ? 1 : 0);
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, STDIN_FILENO);
            ::dup2(null_fd, STDOUT_FILENO);
            ::dup2(null_fd, STDERR_FILENO);
        }
        ::execvp(argv[0], argv.data());
        const int err = errno;
        [[maybe_unused]] auto n = ::write(fds[1], &err, sizeof(err));
        end_forked_child(127);
    }
    ::close(fds[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int exec_error = 0;
    ssize_t n;
    while ((n = ::read(fds[0], &exec_error, sizeof(exec_error))) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    if (n == static_cast<ssize_t>(sizeof(exec_error))) {
        throw std::system_error(exec_error, std::generic_category(), "cannot start " + args[0]);
    }
}
#endif

}  // namespace

std::string get_platform() {
#ifdef _WIN32
    return "windows";
#else
    return "linux";
#endif
}

std::string current_executable() {
#ifdef _WIN32
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
    return fs::path(std::wstring(buf, n)).string();
#else
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
#endif
}

std::string percent_encode(const std::string& text) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '.' || c == '-' || c == '~';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xf]);
        }
    }
    return out;
}

std::string build_mailto(const std::string& to, const std::string& subject, const std::string& body) {
    return "mailto:" + to + "?subject=" + percent_encode(subject) + "&body=" + percent_encode(body);
}

void open_file_manager(const fs::path& path) {
#ifdef _WIN32
    ShellExecuteW(nullptr, L"open", path.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#elif defined(__APPLE__)
    run_and_wait({"open", path.string()});
#else
    run_and_wait({"xdg-open", path.string()});
#endif
}

void open_mail_client(const std::string& to, const std::string& subject, const std::string& body) {
    const std::string link = build_mailto(to, subject, body);
#ifdef _WIN32
    const std::wstring wide = fs::path(link).wstring();
    ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#elif defined(__APPLE__)
    run_and_wait({"open", link});
#else
    start_detached({"xdg-open", link});
#endif
}

std::string desktop_entry(const std::string& program) {
    // The desktop entry standard reads Exec on two levels: the key file's string escapes
    // first, then the quoting of arguments and the field codes. So the program becomes
    // one quoted argument (a backslash before ", `, $ and \, a literal % doubled), and
    // then every backslash is doubled again for the string level.
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        if (c == '%') quoted.push_back('%');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    std::string exec;
    for (char c : quoted) {
        switch (c) {
            case '\\': exec += "\\\\"; break;
            case '\n': exec += "\\n"; break;
            case '\t': exec += "\\t"; break;
            case '\r': exec += "\\r"; break;
            default: exec.push_back(c);
        }
    }
    // GLib looks the program up before it expands "%%", and so never finds a program
    // whose path holds a percent sign; started through env, every reader finds it.
    if (program.find('%') != std::string::npos) exec = "env " + exec;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Corvan Uploader\n"
           "Exec=" + exec + " --minimized\n"
           "Hidden=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

fs::path autostart_desktop_file() { return home_dir() / ".config" / "autostart" / AUTOSTART_DESKTOP_FILE; }

void _autostart_linux(bool enable, const std::optional<std::string>& app_path) {
    const auto file = autostart_desktop_file();
    if (enable) {
        fs::create_directories(file.parent_path());
        file_safety::write_atomic(file, desktop_entry(program_or_self(app_path)),
                                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read);
        log()->info("Linux autostart enabled.");
    } else {
        fs::remove(file);  // a missing file is no fault
        log()->info("Linux autostart disabled.");
    }
}

void _autostart_windows(bool enable, const std::optional<std::string>& app_path) {
#ifdef _WIN32
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                            KEY_SET_VALUE, &key);
    if (rc == ERROR_SUCCESS) {
        if (enable) {
            const std::wstring data = L"\"" + fs::path(program_or_self(app_path)).wstring() + L"\" --minimized";
            rc = RegSetValueExW(key, L"CorvanUploader", 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
        } else {
            rc = RegDeleteValueW(key, L"CorvanUploader");
            if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
        }
        RegCloseKey(key);
    }
    if (rc != ERROR_SUCCESS) {
        log()->error("Autostart config failed: {}", std::system_category().message(rc));
        return;
    }
    log()->info(enable ? "Windows autostart enabled." : "Windows autostart disabled.");
#else
    (void)enable;
    (void)app_path;
    log()->error("Autostart config failed: the Windows registry is not available on this system");
#endif
}

void set_autostart(bool enable, const std::optional<std::string>& app_path) {
#ifdef _WIN32
    _autostart_windows(enable, app_path);
#else
    _autostart_linux(enable, app_path);
#endif
}

PriorityClass priority_class_for(int niceness) {
    if (niceness <= -10) return PriorityClass::High;
    if (niceness <= 0) return PriorityClass::AboveNormal;
    if (niceness <= 10) return PriorityClass::BelowNormal;
    return PriorityClass::Idle;
}

void set_process_niceness(int pid, int niceness) {
#ifdef _WIN32
    static const DWORD CLASSES[] = {HIGH_PRIORITY_CLASS, ABOVE_NORMAL_PRIORITY_CLASS, BELOW_NORMAL_PRIORITY_CLASS,
                                    IDLE_PRIORITY_CLASS};
    const DWORD cls = CLASSES[static_cast<int>(priority_class_for(niceness))];
    HANDLE process = pid == 0 ? GetCurrentProcess()
                              : OpenProcess(PROCESS_SET_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "OpenProcess");
    const BOOL ok = SetPriorityClass(process, cls);
    const DWORD err = GetLastError();
    if (pid != 0) CloseHandle(process);
    if (!ok) throw std::system_error(static_cast<int>(err), std::system_category(), "SetPriorityClass");
#else
    (void)pid;
    errno = 0;
    const int result = ::nice(niceness);
    if (result == -1 && errno != 0) {
        if (errno == EPERM || errno == EACCES) {
            log()->warn("Cannot set niceness {}: insufficient permissions", niceness);
            return;
        }
        throw std::system_error(errno, std::generic_category(), "nice");
    }
    log()->debug("Process niceness set to {}", niceness);
#endif
}

}  // namespace corvan::system_utils
