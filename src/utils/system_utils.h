#pragma once

// Small links to the user's desktop: the autostart entry, opening a folder or a mail
// message, process priority and the platform name.

#include <filesystem>
#include <optional>
#include <string>

namespace corvan::system_utils {

// Registry value name (Windows) and desktop-entry file name (other systems).
inline constexpr const char* AUTOSTART_VALUE_NAME = "CorvanUploader";
inline constexpr const char* AUTOSTART_DESKTOP_FILE = "corvan-uploader.desktop";

// "windows" on Windows, "linux" everywhere else (macOS included).
std::string get_platform();

// Shows a folder in the desktop's file manager (xdg-open / open, waited for;
// Windows: the shell's open action). Throws std::runtime_error when the command
// cannot be started.
void open_file_manager(const std::filesystem::path& path);

// Opens a prepared mail in the user's mail client (xdg-open started without waiting).
// Throws std::runtime_error when the command cannot be started.
void open_mail_client(const std::string& to, const std::string& subject = "", const std::string& body = "");

// "mailto:<to>?subject=<enc>&body=<enc>", both parameters always present; every
// byte but ASCII letters, digits and "_.-~" percent-encoded.
std::string build_mailto(const std::string& to, const std::string& subject, const std::string& body);
std::string percent_encode(const std::string& text);

// Creates or removes the per-user autostart entry that starts the program with
// --minimized. `app_path` empty or absent: the running executable.
void set_autostart(bool enable, const std::optional<std::string>& app_path = std::nullopt);
void _autostart_linux(bool enable, const std::optional<std::string>& app_path = std::nullopt);
void _autostart_windows(bool enable, const std::optional<std::string>& app_path = std::nullopt);

// The desktop entry written by _autostart_linux for `program`.
std::string desktop_entry(const std::string& program);
// <home>/.config/autostart/corvan-uploader.desktop.
std::filesystem::path autostart_desktop_file();
// The running program's executable.
std::string current_executable();

// Windows priority classes, chosen by niceness.
enum class PriorityClass { High, AboveNormal, BelowNormal, Idle };
PriorityClass priority_class_for(int niceness);

// Windows: sets the priority class of `pid` (0: this process). Other systems: adds
// `niceness` to this process's nice value (an increment; `pid` unused); a refusal
// for lack of rights is logged as a warning and not raised. Other faults throw
// std::system_error.
void set_process_niceness(int pid = 0, int niceness = 0);

}  // namespace corvan::system_utils
