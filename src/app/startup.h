#pragma once

// The parts of start-up and shutdown that need no widgets: the display-environment
// rule, the command-line hand-off classification and its log texts, the mapping of a
// failed tool check to its fatal message, and the shutdown hook. src/main/main.cpp
// runs them in the fixed start-up order.
//
// Threads: everything here runs on the start-up (GUI) thread. Failure rules: the
// classification and text helpers never throw; run_shutdown_hook() never throws and
// saves the settings whatever else failed.

#include <QStringList>

#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace corvan {

class AppController;
class ConfigManager;
class Database;
class SecurityManager;
class SingleInstanceGuard;

namespace startup {

inline constexpr const char* MAIN_LOGGER = "corvan.main";
inline constexpr int UPDATE_CHECK_DELAY_MS = 3000;
inline constexpr int HAND_OFF_DELAY_MS = 500;
inline constexpr int UPDATE_CHECK_INTERVAL_HOURS = 6;

// What the display rule reads and writes; system_environment() is the process's own.
struct Environment {
    std::function<const char*(const char*)> get;
    std::function<void(const char*, const char*)> set;
    std::function<bool()> has_xcb_cursor;
};
Environment system_environment();

// Only under XDG_SESSION_TYPE == "wayland" and without any QT_QPA_PLATFORM: "xcb" when
// libxcb-cursor is installed, else "wayland" plus QT_WAYLAND_DISABLE_WINDOWDECORATION=1
// (unless that is present).
void prepare_display_environment(const Environment& env);
// Whether the dynamic linker finds libxcb-cursor.
bool xcb_cursor_installed();

// The NZB files (names ending in ".nzb", any case, that are existing regular files
// relative to the current working folder) and the nzblnk: links (any case) of an
// argument list, each in argument order, duplicates kept, items unchanged.
struct HandOff {
    QStringList nzb_files;
    QStringList links;
};
HandOff classify_args(const QStringList& args);

// "['a', 'b']" ("[]" when empty), with the password of every nzblnk: link masked.
std::string describe_list(const QStringList& items);
// The first 60 characters of a link followed by "..." (always), password masked.
std::string cli_link_text(const QString& link);

// The CRITICAL log line and the fatal message of a failed tool check.
struct FatalReport {
    std::string log_line;
    std::string title;
    std::string text;
};
FatalReport tool_check_failure(const std::exception& error);

// The shutdown hook, in this order: release the single-instance guard (errors ignored);
// stop the controller (errors logged as "Controller stop error: ..."); unless a factory
// reset was done during this run: close the database, but only when every engine
// thread has ended, and save the settings, each on its own (a failing close never
// keeps the save from running); remove the verified tool copies; log "Corvan Uploader
// shut down cleanly.". Any argument may be null. Never throws.
// Why the program starts itself again after its event loop has ended.
enum class Relaunch { none, after_update, language_change };
// The arguments the new run gets behind its program path: none, after an update as after
// a language change, so the NZB files and links of the first start are not handed over a
// second time (a release cleared meanwhile is not fetched again).
std::vector<std::string> relaunch_arguments(Relaunch why, const std::vector<std::string>& original_args);

void run_shutdown_hook(SingleInstanceGuard* guard, AppController* controller, ConfigManager* config, Database* db,
                       SecurityManager* security) noexcept;

}  // namespace startup
}  // namespace corvan
