#include "app/startup.h"

#include <dlfcn.h>

#include <cstdlib>

#include <QFileInfo>

#include "app/app_controller.h"
#include "app/security_manager.h"
#include "core/settings/config_manager.h"
#include "core/settings/factory_reset.h"
#include "core/storage/database.h"
#include "core/system/logging.h"
#include "core/system/secret_mask.h"
#include "core/system/single_instance.h"

namespace corvan::startup {

CORVAN_MODULE_LOGGER(MAIN_LOGGER)

namespace {

// An argument as a log line shows it: an NZBLNK link's password registered by value for the
// run and hidden, and every address
// the argument holds taken over as the user's (its credentials registered by value for the
// run) and masked by shape.
std::string mask_arg(const QString& arg) {
    return secret_mask::take_addresses(logging::take_nzblnk(arg.toStdString()));
}

void log_noexcept(spdlog::level::level_enum level, const std::string& text) noexcept {
    try {
        log()->log(level, "{}", text);
    } catch (...) {
    }
}

}  // namespace

Environment system_environment() {
    return {[](const char* name) -> const char* { return std::getenv(name); },
            [](const char* name, const char* value) { ::setenv(name, value, 1); }, &xcb_cursor_installed};
}

bool xcb_cursor_installed() {
    for (const char* name : {"libxcb-cursor.so.0", "libxcb-cursor.so"}) {
        if (void* handle = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL)) {
            ::dlclose(handle);
            return true;
        }
    }
    return false;
}

void prepare_display_environment(const Environment& env) {
    const char* session = env.get("XDG_SESSION_TYPE");
    if (!session || std::string_view(session) != "wayland") return;
    if (env.get("QT_QPA_PLATFORM")) return;  // present, even empty: left alone
    if (env.has_xcb_cursor()) {
        env.set("QT_QPA_PLATFORM", "xcb");
        return;
    }
    env.set("QT_QPA_PLATFORM", "wayland");
    if (!env.get("QT_WAYLAND_DISABLE_WINDOWDECORATION")) env.set("QT_WAYLAND_DISABLE_WINDOWDECORATION", "1");
}

HandOff classify_args(const QStringList& args) {
    HandOff out;
    for (const QString& arg : args) {
        if (arg.endsWith(QStringLiteral(".nzb"), Qt::CaseInsensitive) && QFileInfo(arg).isFile()) {
            out.nzb_files << arg;
        }
    }
    for (const QString& arg : args) {
        if (arg.startsWith(QStringLiteral("nzblnk:"), Qt::CaseInsensitive)) out.links << arg;
    }
    return out;
}

std::string describe_list(const QStringList& items) {
    std::string out = "[";
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += "'" + mask_arg(items[i]) + "'";
    }
    return out + "]";
}

std::string cli_link_text(const QString& link) {
    // Masked first, so a password never shows, not even cut.
    const QString masked = QString::fromStdString(mask_arg(link));
    return masked.left(60).toStdString() + "...";
}

FatalReport tool_check_failure(const std::exception& error) {
    const std::string text = error.what();
    if (dynamic_cast<const BinaryIntegrityError*>(&error)) {
        return {"SECURITY VIOLATION: " + text, "Security Violation",
                "Binary integrity check failed!\n\n" + text +
                    "\n\nThe application cannot start. This may indicate tampering."};
    }
    if (dynamic_cast<const BinaryMissingError*>(&error)) {
        return {"MISSING BINARY: " + text, "Missing Binary",
                "A required binary was not found:\n\n" + text + "\n\nPlease reinstall the application."};
    }
    return {"Security check failed unexpectedly: " + text, "Startup Error",
            "Security check encountered an unexpected error:\n\n" + text};
}

void run_shutdown_hook(SingleInstanceGuard* guard, AppController* controller, ConfigManager* config, Database* db,
                       SecurityManager* security) noexcept {
    // Each step on its own: whatever one of them throws, the next ones still run.
    auto attempt = [](const char* warning_prefix, auto&& step) noexcept {
        try {
            step();
        } catch (const std::exception& e) {
            if (warning_prefix) log_noexcept(spdlog::level::warn, std::string(warning_prefix) + e.what());
        } catch (...) {
            if (warning_prefix) log_noexcept(spdlog::level::warn, std::string(warning_prefix) + "unknown error");
        }
    };

    if (guard) attempt(nullptr, [&] { guard->cleanup(); });
    if (controller) attempt("Controller stop error: ", [&] { controller->stop(); });

    if (factory_reset_done()) {
        log_noexcept(spdlog::level::info, "Factory reset was performed \u2014 skipping config save.");
    } else {
        // A thread that outlived the controller's bounded stop may still use the
        // database; it stays open then (SQLite's journal keeps it consistent) and the
        // settings are saved all the same.
        const bool threads_ended = !controller || controller->threads_stopped();
        if (db && threads_ended) attempt("Config/DB save error on exit: ", [&] { db->close(); });
        if (db && !threads_ended) log_noexcept(spdlog::level::warn, "Database left open: engine threads are still running.");
        if (config) attempt("Config/DB save error on exit: ", [&] { config->save(); });
    }
    if (security) security->remove_private_copies();
    log_noexcept(spdlog::level::info, "Corvan Uploader shut down cleanly.");
}

}  // namespace corvan::startup

namespace corvan::startup {

std::vector<std::string> relaunch_arguments(Relaunch, const std::vector<std::string>&) {
    // The first start's arguments are NZB files and nzblnk: links it has handed over
    // already; a restart never hands them over again.
    return {};
}

}  // namespace corvan::startup
