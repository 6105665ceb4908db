// The program's entry: brings the system up in a fixed order on the GUI thread, runs the
// event loop and ends the process with the loop's result. Every way out ends the process
// at once (std::_Exit): after the shutdown hook has stopped and joined the controller's
// threads and saved the settings, no destructor runs under a thread that may still live.
//
// Order: display environment, program and data folder, the data folder's lock (a start
// that cannot take it is a second start: it forwards its arguments to the running program
// and ends with 0, having read or written nothing in the data folder), an update install
// left unfinished is finished or rolled back (and the program started again when that
// swapped its own file), logging, TLS trust store, tool check (a
// failure shows a fatal message and ends with 1), settings, old logs, translator,
// database, application object, single-instance socket, icon and style sheet,
// controller, main window, controller start, show or start hidden, update check (after
// 3 s), command-line hand-off (after 0.5 s), shutdown hook, event loop.

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>

#include "app/app_controller.h"
#include "app/security_manager.h"
#include "app/startup.h"
#include "app/update_check_step.h"
#include "app/update_checker.h"
#include "constants/constants.h"
#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "core/storage/database.h"
#include "core/system/app_paths.h"
#include "core/system/instance_lock.h"
#include "core/system/logging.h"
#include "core/system/secret_mask.h"
#include "core/system/single_instance.h"
#include "core/system/tls_setup.h"
#include "gui/dialogs/update_dialog.h"
#include "gui/fatal_message.h"
#include "gui/qt_language.h"
#include "gui/window_factory.h"
#include "i18n/shown_numbers.h"
#include "i18n/translator.h"
#include "utils/nzblnk_parser.h"

namespace fs = std::filesystem;
using namespace corvan;

namespace {

// Folder below the data folder that holds the per-run folders of verified tool copies.
constexpr const char* PRIVATE_TOOLS_DIR = "run";
// The file in the data folder whose lock the running program holds.
constexpr const char* DATA_LOCK_FILE = ".instance.lock";

[[noreturn]] void end_process(int code) {
    try {
        spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    } catch (...) {
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

// True when both paths name one file (links followed).
bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A text for standard error outside the log: its known secrets and what its addresses
// carry of the user's masked, as every log output has them (nothing on a failure).
std::string masked_for_stderr(std::string_view text) noexcept {
    try {
        return secret_mask::mask_address_text(text);
    } catch (...) {
        return "(message not shown)";
    }
}

// Qt's own messages go to standard error as before, masked; a fatal one (for example no
// display to connect to) ends the process with 1 instead of aborting it.
void qt_messages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    const QByteArray text = message.toLocal8Bit();
    std::fprintf(stderr, "%s\n", masked_for_stderr(std::string_view(text.constData(), static_cast<std::size_t>(text.size()))).c_str());
    if (type == QtFatalMsg) end_process(1);
}

QVariantMap link_map(const NzblnkLink& link) {
    return {{"title", QString::fromStdString(link.title)},
            {"header", QString::fromStdString(link.header)},
            {"password", QString::fromStdString(link.password)},
            {"group", QString::fromStdString(link.group)}};
}

// The tool check; on any failure the fatal message, then the end of the process.
std::unique_ptr<SecurityManager> check_tools(const fs::path& app_root, const fs::path& data_dir) {
    auto log = logging::get(startup::MAIN_LOGGER);
    std::unique_ptr<SecurityManager> security;
    try {
        const fs::path private_parent = data_dir / PRIVATE_TOOLS_DIR;
        SecurityManager::remove_stale_copies(private_parent);
        security = std::make_unique<SecurityManager>(app_root, private_parent);
        security->verify_all();
        log->info("{}", security->summary());
        return security;
    } catch (const std::exception& e) {
        const auto report = startup::tool_check_failure(e);
        log->critical("{}", report.log_line);
        if (security) security->remove_private_copies();
        _show_fatal_error(QString::fromStdString(report.title), QString::fromStdString(report.text));
        end_process(1);
    }
}

// Arguments forwarded by a later start: bring the window up, then hand over the files
// and links at once.
void on_secondary_args(QWidget& window, const QStringList& args) {
    logging::get(startup::MAIN_LOGGER)->info("Received args from secondary instance: {}", startup::describe_list(args));
    window.show();
    window.raise();
    window.activateWindow();
    const auto hand_off = startup::classify_args(args);
    if (!hand_off.nzb_files.isEmpty()) open_nzb_files(window, hand_off.nzb_files);
    for (const QString& link : hand_off.links) {
        if (auto parsed = parse_nzblnk(link.toStdString())) handle_nzblnk(window, link_map(*parsed));
    }
}

// The arguments of this start, handed over half a second after the loop runs.
void schedule_cli_hand_off(QWidget& window, const QStringList& args) {
    auto log = logging::get(startup::MAIN_LOGGER);
    const auto hand_off = startup::classify_args(args);
    if (!hand_off.nzb_files.isEmpty()) {
        log->info("NZB file(s) passed via CLI: {}", startup::describe_list(hand_off.nzb_files));
        QTimer::singleShot(startup::HAND_OFF_DELAY_MS, &window,
                           [&window, files = hand_off.nzb_files] { open_nzb_files(window, files); });
    }
    for (const QString& link : hand_off.links) {
        auto parsed = parse_nzblnk(link.toStdString());
        if (!parsed) continue;
        log->info("NZBLNK URI passed via CLI: {}", startup::cli_link_text(link));
        QTimer::singleShot(startup::HAND_OFF_DELAY_MS, &window,
                           [&window, data = link_map(*parsed)] { handle_nzblnk(window, data); });
    }
}

// A second start on a data folder that a running program holds: hands the arguments of
// this start to it and ends. It writes only to standard error: nothing of the data
// folder is read or written, so the running program's files (a settings save on its
// way, its log) are as they were. A program that is ending holds the lock a while after
// its socket is closed (its shutdown stops the transfers and saves the settings): the
// lock is tried again while no socket answers, and once taken this start goes on as the
// running program with it.
std::unique_ptr<InstanceLock> forward_to_primary(int argc, char** argv, const fs::path& data_dir) {
    // No log file: standard error alone, from the info level on.
    for (const auto& sink : logging::root_sink()->sinks()) sink->set_level(spdlog::level::info);
    auto log = logging::get(startup::MAIN_LOGGER);
    std::unique_ptr<InstanceLock> taken;
    {
        QCoreApplication app(argc, argv);
        QStringList args = QCoreApplication::arguments();
        if (!args.isEmpty()) args.removeFirst();
        log->info("Another instance running. Forwarding {} arg(s).", args.size());
        SingleInstanceGuard guard(SingleInstanceGuard::socket_names(QString::fromStdString(data_dir.string())), &app);
        const bool sent = guard.send_args(args, [&] {
            taken = InstanceLock::try_take(data_dir / DATA_LOCK_FILE);
            return !taken;
        });
        if (!sent && !taken) {
            log->error("Corvan Uploader is already running on {}, but it did not take the arguments of this start.",
                       data_dir.string());
            end_process(1);
        }
        if (sent) {
            log->info("Exiting secondary instance.");
            end_process(0);
        }
    }
    log->info("The running program has ended; this start goes on in its place.");
    return taken;
}

// Brings the program up and runs the event loop; never returns: the process ends with
// the loop's result, without unwinding the objects built here.
[[noreturn]] void run(int argc, char** argv) {
    startup::prepare_display_environment(startup::system_environment());
    const fs::path app_root = get_app_root();
    const fs::path data_dir = get_data_dir();
    // Held until the process ends: one program per data folder, whatever the environment.
    std::unique_ptr<InstanceLock> data_lock = InstanceLock::try_take(data_dir / DATA_LOCK_FILE);
    if (!data_lock) data_lock = forward_to_primary(argc, argv, data_dir);
    // A restart starts the program without the arguments of this start (relaunch_arguments).
    // The program file is read before an install is settled: once its file is swapped,
    // the link names the old one as deleted.
    const std::vector<std::string> original_args(argv, argv + argc);
    const fs::path program_file = fs::read_symlink("/proc/self/exe");
    const std::string install = UpdateChecker::finish_interrupted_install(app_root);

    logging::setup_logging(data_dir);
    auto log = logging::get(startup::MAIN_LOGGER);
    if (!install.empty()) {
        log->warn("{}", install);
        // An install finished here may have swapped the program file under this very
        // process: the new version's code must run with its own tools and texts.
        if (!same_file("/proc/self/exe", program_file)) {
            try {
                UpdateChecker::restart_app(program_file, original_args);
            } catch (const std::exception& e) {
                log->error("Restart failed: {}", e.what());
            }
        }
    }
    const std::string rule(60, '=');
    log->info("{}", rule);
    log->info("  CORVAN UPLOADER \u2014 Starting up");
    log->info("  App root: {}", app_root.string());
    log->info("  Data dir: {}", data_dir.string());
    log->info("{}", rule);

    tls::patch_urllib_ssl();
    auto security = check_tools(app_root, data_dir);

    ConfigManager config(data_dir);
    const std::string language = settings::get(config, settings::LANGUAGE);
    log->info("Config loaded. Language: {}", language);
    logging::cleanup_old_logs(data_dir, settings::get(config, settings::CLEANUP_LOGS_DAYS));
    Translator translator(app_root / "src" / "i18n" / "locales", language);
    set_shown_numbers(NumberStyle::of(translator));
    Database db(data_dir);
    log->info("Database initialized.");

    std::optional<LanguageDates> dates(std::in_place, translator.language());
    QApplication app(argc, argv);
    dates.reset();
    QApplication::setApplicationName(QString::fromUtf8(APP_NAME));
    QApplication::setOrganizationName(QStringLiteral("Corvan"));
    QApplication::setDesktopFileName(QStringLiteral("corvan-uploader"));
    install_qt_translations(app, translator.language());
    QStringList args = QApplication::arguments();
    if (!args.isEmpty()) args.removeFirst();

    auto* guard = new SingleInstanceGuard(SingleInstanceGuard::socket_names(QString::fromStdString(data_dir.string())), &app);
    // This process holds the data folder: a failure here only keeps later starts from
    // handing over their arguments (they say so and end).
    if (!guard->listen()) log->error("Single instance: no socket could be opened; later starts cannot hand over.");

    AppController controller(app_root, data_dir, &config, &db, security.get(), &translator);
    std::unique_ptr<QWidget> window = create_main_window(controller);
    QObject::connect(guard, &SingleInstanceGuard::message_received, window.get(),
                     [w = window.get()](const QStringList& forwarded) { on_secondary_args(*w, forwarded); });
    controller.start();

    if (settings::get(config, settings::START_MINIMIZED)) {
        window->hide();
        log->info("Started minimized to system tray.");
    } else {
        window->show();
    }
    log->info("GUI launched. Corvan Uploader is ready.");

    UpdateChecker updater(APP_VERSION, data_dir, app_root, UpdateChecker::settings_from(config));
    // Restarting after an install or for a new language quits the loop first, so the
    // shutdown hook runs; a new language starts without the first start's NZB files and
    // links. A quit refused at the question about running work restarts nothing.
    RestartOnQuit restart(*window);
    UpdateCheckStep update_step(updater, [&](const UpdateInfo& info) {
        UpdateDialog dialog(updater, info, &translator, window.get());
        dialog.set_restart_handler([&restart] { restart.request(startup::Relaunch::after_update); });
        dialog.exec();
    });
    QTimer::singleShot(startup::UPDATE_CHECK_DELAY_MS, &update_step, [&update_step] { update_step.run(); });

    schedule_cli_hand_off(*window, args);

    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&] {
        update_step.stop();
        startup::run_shutdown_hook(guard, &controller, &config, &db, security.get());
    });
    const int code = QApplication::exec();
    if (const startup::Relaunch relaunch = restart.reason(); relaunch != startup::Relaunch::none) {
        try {
            UpdateChecker::restart_app(program_file, startup::relaunch_arguments(relaunch, original_args));
        } catch (const std::exception& e) {
            log->error("Restart failed: {}", e.what());
        }
    }
    end_process(code);
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that closes a socket gives EPIPE instead of ending the program.
    std::signal(SIGPIPE, SIG_IGN);
    qInstallMessageHandler(qt_messages);
    try {
        run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Corvan Uploader could not start: %s\n", masked_for_stderr(e.what()).c_str());
    } catch (...) {
        std::fprintf(stderr, "Corvan Uploader could not start: unknown error\n");
    }
    end_process(1);
}
