// The program's side of a tunnel (WireGuard behind the root helper, OpenVPN behind
// pkexec), as a user runs it: the VPN tests start this as a real user (not root), with a
// pkexec stand-in that runs the root side as root. It drives the real VpnGuard (the
// page's status records, the kill switch) and the real wrapper through one story and
// prints what it finds.
//
// Usage: vpn_user_side <kind> <mode> <work dir> <config> <program> <pkexec> <helper> <iface>
//   kind "wireguard" or "openvpn" (OpenVPN with user alice, password secret);
//   mode "refused":  before each stop the test arms the stand-in to refuse one run (the
//                    user dismisses the disconnect's password dialog), and the quit comes
//                    while a disconnect's dialog is open;
//   mode "replaced": before each stop the test replaces the helper's program file (an
//                    upgrade while the tunnel is up; WireGuard);
//   mode "slow":     a disconnect while the set-up still runs, slower than the close wait
//                    (the test holds a set-up tool until asked to let it go);
//   mode "killed":   the root side is killed while the disconnect's dialog is open;
//   mode "setup_killed": the root helper is killed while a set-up step runs (WireGuard);
//   mode "profile_script": the profile runs a program as root through a quoted or included
//                    directive (OpenVPN): the warning is given before the start;
//   mode "profile_refused": the profile holds a directive that takes away the way to watch
//                    or stop the tunnel (OpenVPN): nothing starts, the page says why.
//   mode "main":     the program wired as main wires it: <program> is the installed
//                    program root, checked by main's SecurityManager with its private
//                    copies below <work dir>/data/run, the controller built on that data
//                    folder and started; a connect comes up through the tool folder the
//                    controller hands the guard (only the elevation is the test's);
//   mode "leave":    brings an OpenVPN tunnel up with the runtime folder <work dir>/run,
//                    says "up" and waits to be killed (the run a kill -9 ends);
//   modes "stale", "stale_refused", "stale_allowed", "stale_quit": such a run is killed
//                    with its tunnel up, then the next start of the same data folder
//                    cleans up: through the recorded management socket, or (its socket
//                    lost) one request the test refuses, allows or holds across a quit;
//   mode "second_folder": a tunnel up in data folder A, then a program of data folder B
//                    starts beside it and connects: A's tunnel is left alone;
//   mode "daemon":   the profile tells OpenVPN to fork into the background (refused
//                    before the start; were it run, its process behind pkexec would end at
//                    once while the daemon goes on);
//   mode "long_path": a runtime folder whose socket path does not fit sun_path;
//   mode "way_out_lost": the management socket of an up tunnel is lost, then the
//                    shutdown's stop: the tunnel is reported still up, not disconnected.
// Output lines: "need <action> <n>" (the test acts, then creates <work dir>/ack-<n>),
// "check <name> pass|fail <detail>", and "end" once the story is told.

#include <QCoreApplication>

#include <csignal>
#include <fstream>
#include <QThread>

#include <net/if.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_controller.h"
#include "app/security_manager.h"
#include "app/settings_keys_app.h"
#include "app/vpn/vpn_guard.h"
#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "core/storage/database.h"
#include "wrappers/root_tools.h"
#include "i18n/translator.h"
#include "wrappers/openvpn_wrapper.h"
#include "wrappers/wireguard_wrapper.h"

namespace fs = std::filesystem;
using namespace corvan;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds a "returns within its bound" check allows: the stated bound plus slack for a
// busy machine.
constexpr auto SLACK = std::chrono::seconds(10);
constexpr auto UP_WAIT = std::chrono::seconds(90);

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void check(const std::string& name, bool ok, const std::string& detail = {}) {
    say("check " + name + (ok ? " pass " : " fail ") + detail);
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

long long ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 9) {
        say("usage: vpn_user_side <kind> <mode> <work dir> <config> <program> <pkexec> <helper> <iface>");
        return 2;
    }
    const std::string kind = argv[1], mode = argv[2];
    const fs::path work = argv[3], conf = argv[4], program = argv[5];
    const Elevation user{false, argv[6], argv[7]};
    const std::string iface = argv[8];
    const bool openvpn = kind == "openvpn";
    const bool refused = mode == "refused";
    const auto iface_up = [&] { return ::if_nametoindex(iface.c_str()) != 0; };

    if (mode == "main") {
        // main's own start steps (src/main/main.cpp: check_tools, the settings, the
        // database, the controller, start()) on the data folder <work dir>/data.
        const fs::path app_root = program, data = work / "data";
        SecurityManager::remove_stale_copies(data / "run");
        SecurityManager security(app_root, data / "run");
        security.verify_all();
        check("private_copies", security.bin_dir() != security.source_bin_dir() &&
                                    security.bin_dir().string().starts_with(data.string()),
              security.bin_dir().string());
        ConfigManager config(data);
        settings::set(config, settings::VPN_TYPE, kind);
        settings::set(config, settings::VPN_CONFIG_PATH, conf.string());
        settings::set(config, settings::VPN_AUTH_USER, std::string("alice"));
        settings::set(config, settings::VPN_AUTH_PASS, std::string("secret"));
        settings::set(config, settings::VPN_IP_GEO_URL, std::string("http://127.0.0.1:9"));
        settings::set(config, settings::VPN_IP_ECHO_URL, std::string("http://127.0.0.1:9"));
        Database db(data);
        auto controller = std::make_unique<AppController>(app_root, data, &config, &db, &security);
        VpnGuard* guard = controller->vpn_guard();
        // The tunnel the controller's guard asks for, with the test's pkexec.
        std::vector<TunnelRequest> requests;
        guard->set_tunnel_factory([&](const TunnelRequest& r) {
            requests.push_back(r);
            if (openvpn) {
                auto w = std::make_shared<OpenVPNWrapper>(r.tool_dir / "openvpn", user, VpnRuntimeDir(r.runtime_dir));
                return TunnelHandle{w, [raw = w.get(), conf] { raw->connect(conf, "alice", "secret"); }};
            }
            auto w = std::make_shared<WireGuardWrapper>(r.tool_dir / "wireguard", user);
            return TunnelHandle{w, [raw = w.get(), conf, iface] { raw->connect(conf, iface); }};
        });
        std::vector<QVariantMap> records;
        QObject::connect(guard, &VpnGuard::status_changed, [&](const QVariantMap& m) { records.push_back(m); });
        controller->start();
        const std::size_t from = records.size();
        controller->vpn_connect();
        const bool up = wait_until(
            [&] {
                for (std::size_t i = from; i < records.size(); ++i) {
                    const QVariantMap& m = records[i];
                    if (m.value("connected").toBool() && m.value("error").toString().isEmpty()) return true;
                    if (!m.value("error").toString().isEmpty()) return true;  // failed: reported below
                }
                return false;
            },
            UP_WAIT);
        const QVariantMap last = records.empty() ? QVariantMap() : records.back();
        check("main_up", up && last.value("connected").toBool() && last.value("error").toString().isEmpty() && iface_up(),
              plain_message(last.value("error").toString().toStdString()));
        const fs::path tool = requests.empty() ? fs::path() : requests.front().tool_dir / (openvpn ? "openvpn" : "wireguard");
        check("main_root_program", !tool.empty() && root_program_problem(tool).empty(),
              tool.string() + " " + (tool.empty() ? std::string() : root_program_problem(tool)));
        check("main_own_runtime", !requests.empty() && requests.front().runtime_dir == VpnRuntimeDir::default_path(data),
              requests.empty() ? std::string() : requests.front().runtime_dir.string());
        const auto t0 = Clock::now();
        controller->stop();
        check("main_quit_bound", std::chrono::milliseconds(ms_since(t0)) <= std::chrono::milliseconds(15000) + SLACK,
              std::to_string(ms_since(t0)) + " ms");
        check("main_quit_undone", wait_until([&] { return !iface_up(); }, std::chrono::seconds(10)));
        controller.reset();
        security.remove_private_copies();
        say("end");
        return 0;
    }

    if (mode == "leave") {
        OpenVPNWrapper w(program, user, VpnRuntimeDir(work / "run"));
        std::atomic<bool> up{false};
        QObject::connect(&w, &TunnelWrapper::connected, &w, [&] { up = true; }, Qt::DirectConnection);
        w.connect(conf, "alice", "secret");
        if (!wait_until([&] { return up.load(); }, UP_WAIT)) return 1;
        say("up");
        wait_until([] { return false; }, std::chrono::seconds(300));  // killed here
        return 0;
    }
    int needs = 0;
    const auto need = [&](const std::string& action) {
        const int n = ++needs;
        say("need " + action + " " + std::to_string(n));
        const fs::path ack = work / ("ack-" + std::to_string(n));
        std::error_code ec;
        wait_until([&] { return fs::exists(ack, ec); }, std::chrono::seconds(120));
    };
    // What the test does before each stop: arm one refusal, or replace the helper's file.
    const auto before_stop = [&] {
        if (refused || mode == "replaced") need(refused ? "refuse" : "replace");
    };

    ConfigManager config(work / "cfg");
    settings::set(config, settings::VPN_TYPE, kind);
    settings::set(config, settings::VPN_CONFIG_PATH, conf.string());
    settings::set(config, settings::VPN_AUTH_USER, std::string("alice"));
    settings::set(config, settings::VPN_AUTH_PASS, std::string("secret"));
    // No address service in the test's network: refused at once.
    settings::set(config, settings::VPN_IP_GEO_URL, std::string("http://127.0.0.1:9"));
    settings::set(config, settings::VPN_IP_ECHO_URL, std::string("http://127.0.0.1:9"));

    // Every `disconnected` of a wrapper, with whether the interface still stood then, and
    // the wrappers' log lines.
    std::atomic<int> down_while_up{0};
    std::atomic<bool> waiting_for_helper{false};
    std::atomic<int> warned_before_start{0};  // the programs warning, given before the "Running:" line
    std::atomic<bool> started{false};
    const auto watch_wrapper = [&](TunnelWrapper* w) {
        QObject::connect(
            w, &TunnelWrapper::disconnected, w, [&] { if (iface_up()) ++down_while_up; }, Qt::DirectConnection);
        QObject::connect(
            w, &TunnelWrapper::log_line, w,
            [&](const QString& line) {
                if (line.startsWith("The cancelled set-up still runs")) waiting_for_helper = true;
                if (line.startsWith("Running: ")) started = true;
                if (!started && line.contains("asks to run programs (script-security, up)")) ++warned_before_start;
            },
            Qt::DirectConnection);
    };
    int runtime_dirs = 0;
    // A wrapper of the kind under test, and how it starts.
    const auto make_wrapper = [&]() -> std::pair<std::shared_ptr<TunnelWrapper>, std::function<void()>> {
        if (openvpn) {
            auto w = std::make_shared<OpenVPNWrapper>(program, user,
                                                      VpnRuntimeDir(work / ("run" + std::to_string(++runtime_dirs))));
            watch_wrapper(w.get());
            return {w, [raw = w.get(), conf] { raw->connect(conf, "alice", "secret"); }};
        }
        auto w = std::make_shared<WireGuardWrapper>(program, user);
        watch_wrapper(w.get());
        return {w, [raw = w.get(), conf, iface] { raw->connect(conf, iface); }};
    };

    VpnGuard::Options options;
    options.runtime_dir = work / "run";
    options.stale_interface = "";
    options.address_timeout = std::chrono::seconds(2);
    options.elevation = user;
    options.factory = [&](const TunnelRequest&) {
        auto [wrapper, start] = make_wrapper();
        return TunnelHandle{wrapper, start};
    };
    int cuts = 0;
    auto guard = std::make_unique<VpnGuard>(config, program.parent_path(),
                                            VpnGuard::KillSwitch{[&] { ++cuts; }, {}}, options);
    std::vector<QVariantMap> records;
    QObject::connect(guard.get(), &VpnGuard::status_changed, [&](const QVariantMap& m) { records.push_back(m); });
    const auto describe = [&] {
        if (records.empty()) return std::string("no record");
        const QVariantMap& m = records.back();
        return std::string("connected=") + (m.value("connected").toBool() ? "1" : "0") +
               " error=" + plain_message(m.value("error").toString().toStdString());
    };
    // The first record from `from` on that `pred` accepts.
    const auto record_after = [&](std::size_t from, const std::function<bool(const QVariantMap&)>& pred) {
        return wait_until(
            [&] {
                for (std::size_t i = from; i < records.size(); ++i) {
                    if (pred(records[i])) return true;
                }
                return false;
            },
            UP_WAIT);
    };
    const auto any_record = [&](std::size_t from, const std::function<bool(const QVariantMap&)>& pred) {
        for (std::size_t i = from; i < records.size(); ++i) {
            if (pred(records[i])) return true;
        }
        return false;
    };
    const auto is_up = [](const QVariantMap& m) {
        return m.value("connected").toBool() && m.value("error").toString().isEmpty();
    };
    const auto is_connected = [](const QVariantMap& m) { return m.value("connected").toBool(); };
    const auto is_still_up = [](const QVariantMap& m) {
        const std::string e = m.value("error").toString().toStdString();
        return m.value("connected").toBool() && is_tr_message(e) &&
               plain_message(e).starts_with("@@vpn.tunnel_still_up");
    };
    const auto is_down = [](const QVariantMap& m) {
        return !m.value("connected").toBool() && m.value("error").toString().isEmpty() && !m.contains("connecting");
    };

    const auto connect_up = [&](const std::string& name) {
        const std::size_t from = records.size();
        guard->vpn_connect();
        const bool ok = record_after(from, is_up) && iface_up();
        check(name, ok, describe());
        return ok;
    };
    // A user's disconnect after before_stop(): refused, the tunnel stands and the page
    // says why; otherwise it is down, and only once its interface is gone.
    const auto user_disconnect = [&](const std::string& name) {
        const std::size_t from = records.size();
        guard->vpn_disconnect();
        if (refused) {
            const bool ok = record_after(from, is_still_up);
            check(name, ok && iface_up() && guard->vpn_connected(), describe());
        } else {
            const bool ok = record_after(from, is_down);
            check(name, ok && !iface_up(), describe());
        }
        check(name + "_no_disconnected_while_up", down_while_up == 0);
    };
    // The guard's quit and its destruction, each within its bound, the tunnel undone.
    const auto quit = [&] {
        const auto bound = std::chrono::milliseconds(15000);
        const auto t0 = Clock::now();
        const bool stopped = guard->stop(bound);
        const long long took = ms_since(t0);
        check("quit_bound", std::chrono::milliseconds(took) <= bound + SLACK, std::to_string(took) + " ms");
        check("quit_stopped", stopped);
        check("quit_undone", wait_until([&] { return !iface_up(); }, std::chrono::seconds(5)));
        const auto t1 = Clock::now();
        guard.reset();
        check("guard_gone_bound", std::chrono::milliseconds(ms_since(t1)) <= TunnelWrapper::SHUTDOWN_BOUND + SLACK,
              std::to_string(ms_since(t1)) + " ms");
    };

    // A run of this data folder killed with its tunnel up (kill -9: nothing of it ends its
    // tunnel), its root OpenVPN left running.
    const auto killed_run = [&]() -> bool {
        ProcessOptions o;
        o.argv = {fs::read_symlink("/proc/self/exe").string(), "openvpn", "leave", argv[3], argv[4], argv[5],
                  argv[6], argv[7], argv[8]};
        std::atomic<bool> up{false};
        o.on_line = [&](std::string_view line, ProcessStream) {
            if (line == "up") up = true;
        };
        Process run(std::move(o));
        if (!run.start()) return false;
        const bool ok = wait_until([&] { return up.load() || !run.running(); }, UP_WAIT) && up.load();
        ::kill(run.pid(), SIGKILL);
        run.wait_for(std::chrono::seconds(10));
        return ok && iface_up();
    };
    const auto is_earlier_still_up = [](const QVariantMap& m) {
        const std::string e = m.value("error").toString().toStdString();
        return is_tr_message(e) && plain_message(e).starts_with("@@vpn.earlier_tunnel_still_up");
    };
    if (mode.starts_with("stale")) {
        check("killed_run_left_its_tunnel", killed_run());
        const fs::path record = work / "run" / "openvpn.pid";
        std::string socket_text;
        {
            std::ifstream in(record);
            pid_t pid = 0;
            unsigned long long started = 0;
            in >> pid >> started >> socket_text;
        }
        check("socket_recorded", !socket_text.empty() && fs::exists(socket_text), socket_text);
        if (mode != "stale") {
            // The way out is lost (as an older version's clean-up purged it): only a root
            // request can end that tunnel now.
            std::error_code ec;
            fs::remove(socket_text, ec);
            need(mode == "stale_refused" ? "refuse" : mode == "stale_quit" ? "hold" : "allow");
        }
        const std::size_t from = records.size();
        guard->start();
        if (mode == "stale" || mode == "stale_allowed") {
            check("stale_ended", wait_until([&] { return !iface_up(); }, UP_WAIT));
            check("stale_record_gone", wait_until([&] { return !fs::exists(record); }, std::chrono::seconds(20)));
            check("stale_no_still_up", !any_record(from, is_earlier_still_up), describe());
            if (!connect_up("stale_reconnect_up")) return 1;
        } else if (mode == "stale_refused") {
            check("stale_reported_still_up", record_after(from, is_earlier_still_up), describe());
            check("stale_still_up", iface_up());
            check("stale_way_kept", fs::exists(record));
            check("stale_no_trip", guard->kill_switch_trips() == 0 && cuts == 0);
        } else {
            std::error_code ec;
            check("stale_dialog_open",
                  wait_until([&] { return fs::exists(fs::path(argv[6]).parent_path() / "holding", ec); }, UP_WAIT));
        }
        const auto bound = std::chrono::milliseconds(15000);
        const auto t0 = Clock::now();
        const bool stopped = guard->stop(bound);
        check("stale_quit_bound", std::chrono::milliseconds(ms_since(t0)) <= bound + SLACK,
              std::to_string(ms_since(t0)) + " ms");
        check("stale_quit_stopped", stopped);
        guard.reset();
        if (mode == "stale_refused" || mode == "stale_quit") need("break");  // the test ends what was left
        say("end");
        return 0;
    }
    if (mode == "second_folder") {
        // Two data folders of one user, each with its own runtime folder as the controller
        // picks it; B starts (its clean-up) and connects beside A's live tunnel.
        VpnGuard::Options a_options = options, b_options = options;
        a_options.runtime_dir = VpnRuntimeDir::default_path(work / "data-a");
        b_options.runtime_dir = VpnRuntimeDir::default_path(work / "data-b");
        check("second_folder_own_places", a_options.runtime_dir != b_options.runtime_dir);
        a_options.factory = [&](const TunnelRequest&) {
            auto w = std::make_shared<OpenVPNWrapper>(program, user, VpnRuntimeDir(a_options.runtime_dir));
            watch_wrapper(w.get());
            return TunnelHandle{w, [raw = w.get(), conf] { raw->connect(conf, "alice", "secret"); }};
        };
        guard = std::make_unique<VpnGuard>(config, program.parent_path(),
                                           VpnGuard::KillSwitch{[&] { ++cuts; }, {}}, a_options);
        QObject::connect(guard.get(), &VpnGuard::status_changed, [&](const QVariantMap& m) { records.push_back(m); });
        guard->start();
        if (!connect_up("a_up")) return 1;
        ConfigManager b_config(work / "cfg-b");
        settings::set(b_config, settings::VPN_TYPE, kind);
        settings::set(b_config, settings::VPN_CONFIG_PATH, std::string("/nonexistent/b.ovpn"));
        std::vector<QVariantMap> b_records;
        {
            VpnGuard b(b_config, program.parent_path(), VpnGuard::KillSwitch{[&] { ++cuts; }, {}}, b_options);
            QObject::connect(&b, &VpnGuard::status_changed, [&](const QVariantMap& m) { b_records.push_back(m); });
            b.start();
            b.vpn_connect();  // refused (no profile) after its clean-up
            wait_until([&] { return !b_records.empty(); }, UP_WAIT);
            check("b_quit", b.stop(std::chrono::milliseconds(15000)));
        }
        check("a_untouched", iface_up() && guard->vpn_connected() && guard->kill_switch_trips() == 0 && cuts == 0,
              describe());
        check("a_record_kept", fs::exists(a_options.runtime_dir / "openvpn.pid"));
        quit();
        say("end");
        return 0;
    }
    if (mode == "long_path") {
        // Refused before pkexec runs, naming why: OpenVPN would cut the name silently.
        const fs::path deep = work / std::string(100, 'r');
        guard->set_tunnel_factory([&](const TunnelRequest&) {
            auto w = std::make_shared<OpenVPNWrapper>(program, user, VpnRuntimeDir(deep));
            watch_wrapper(w.get());
            return TunnelHandle{w, [raw = w.get(), conf] { raw->connect(conf, "alice", "secret"); }};
        });
        const std::size_t from = records.size();
        guard->vpn_connect();
        const auto names_the_path = [](const QVariantMap& m) {
            const std::string e = m.value("error").toString().toStdString();
            return !m.value("connected").toBool() && is_tr_message(e) &&
                   plain_message(e).starts_with("@@vpn.openvpn_socket_path_long");
        };
        check("long_path_refused", record_after(from, names_the_path), describe());
        check("long_path_never_up", !any_record(from, is_up) && !iface_up(), describe());
        quit();
        say("end");
        return 0;
    }
    if (mode == "daemon") {
        // The page never says down while the daemon's tunnel stands, and never up.
        const std::size_t from = records.size();
        guard->vpn_connect();
        const auto is_error = [](const QVariantMap& m) { return !m.value("error").toString().isEmpty(); };
        check("daemon_reported", record_after(from, is_error), describe());
        check("daemon_ended", wait_until([&] { return !iface_up(); }, UP_WAIT));
        check("daemon_never_up", !any_record(from, is_up), describe());
        check("daemon_no_disconnected_while_up", down_while_up == 0);
        quit();
        say("end");
        return 0;
    }
    if (mode == "way_out_lost") {
        auto [w, start] = make_wrapper();
        std::atomic<bool> up{false}, still{false}, down{false};
        QObject::connect(w.get(), &TunnelWrapper::connected, w.get(), [&] { up = true; }, Qt::DirectConnection);
        QObject::connect(
            w.get(), &TunnelWrapper::still_up, w.get(), [&](const QString&) { still = true; }, Qt::DirectConnection);
        QObject::connect(w.get(), &TunnelWrapper::disconnected, w.get(), [&] { down = true; }, Qt::DirectConnection);
        start();
        check("lost_up", wait_until([&] { return up.load(); }, UP_WAIT) && iface_up());
        std::error_code ec;
        fs::remove(static_cast<OpenVPNWrapper*>(w.get())->management_socket(), ec);
        const auto t0 = Clock::now();
        std::thread t([&w] { w->do_disconnect(); });
        t.join();
        check("lost_bound", std::chrono::milliseconds(ms_since(t0)) <= TunnelWrapper::SHUTDOWN_BOUND + SLACK,
              std::to_string(ms_since(t0)) + " ms");
        check("lost_still_up", wait_until([&] { return still.load(); }, std::chrono::seconds(10)) && iface_up() &&
                                   w->is_connected() && !down.load());
        need("break");
        check("lost_watched_end", wait_until([&] { return down.load(); }, UP_WAIT));
        w.reset();
        say("end");
        return 0;
    }
    if (mode == "slow") {
        // A disconnect while a set-up step hangs, longer than the close wait: the set-up
        // never reports up, the page never says connected (which would end the kill
        // switch's hold), and the tunnel ends down once the helper has undone it.
        const std::size_t from = records.size();
        guard->vpn_connect();
        need("set_up_hangs");
        guard->vpn_disconnect();
        if (!openvpn) {
            // The close wait is over and the wrapper waits for the helper's end: let the
            // step go on (the helper then sees this side gone and undoes the set-up).
            check("waits_for_helper", wait_until([&] { return waiting_for_helper.load(); }, UP_WAIT));
            need("release");
        }
        check("slow_down", record_after(from, is_down), describe());
        check("slow_never_connected", !any_record(from, is_connected), describe());
        check("slow_undone", wait_until([&] { return !iface_up(); }, std::chrono::seconds(30)));
        check("slow_no_trip", guard->kill_switch_trips() == 0 && cuts == 0);
        if (!connect_up("slow_reconnect_up")) return 1;
        quit();
        say("end");
        return 0;
    }
    if (mode == "setup_killed") {
        // The root helper killed while a set-up step runs: the page names the helper's
        // end, not the last line of its protocol.
        const std::size_t from = records.size();
        guard->vpn_connect();
        need("set_up_hangs");
        need("kill_and_release");
        const auto names_the_end = [](const QVariantMap& m) {
            const std::string e = m.value("error").toString().toStdString();
            return !m.value("connected").toBool() && e == tr_message("vpn.wireguard_helper_killed", {{"signal", 9}});
        };
        check("setup_killed_named", record_after(from, names_the_end), describe());
        check("setup_killed_never_connected", !any_record(from, is_connected), describe());
        check("setup_killed_undone", wait_until([&] { return !iface_up(); }, std::chrono::seconds(30)));
        if (!connect_up("setup_killed_reconnect_up")) return 1;
        quit();
        say("end");
        return 0;
    }
    if (mode == "killed") {
        // The root side killed while the disconnect's password dialog is open: the stop
        // request then finds nothing to stop; the disconnect is done all the same.
        if (!connect_up("up")) return 1;
        need("hold");
        const std::size_t from = records.size();
        guard->vpn_disconnect();
        std::error_code ec;
        check("dialog_open",
              wait_until([&] { return fs::exists(fs::path(argv[6]).parent_path() / "holding", ec); }, UP_WAIT));
        need("kill_and_release");
        check("killed_down", record_after(from, is_down), describe());
        check("killed_no_still_up", !any_record(from, is_still_up), describe());
        check("killed_no_trip", guard->kill_switch_trips() == 0 && cuts == 0,
              std::to_string(guard->kill_switch_trips()) + " trips");
        if (!connect_up("killed_reconnect_up")) return 1;
        quit();
        say("end");
        return 0;
    }

    if (mode == "profile_script") {
        // The profile's program runs as root (the test looks at what it wrote), and the
        // user was told so before OpenVPN started.
        if (!connect_up("up")) return 1;
        check("profile_warned", warned_before_start == 1, std::to_string(warned_before_start) + " warnings");
        quit();
        say("end");
        return 0;
    }
    if (mode == "profile_refused") {
        // Nothing starts (no password is asked), and the page names the line.
        const std::size_t from = records.size();
        guard->vpn_connect();
        const auto names_the_line = [](const QVariantMap& m) {
            const std::string e = m.value("error").toString().toStdString();
            return !m.value("connected").toBool() && plain_message(e).starts_with("@@vpn.profile_takes_way_out");
        };
        check("profile_refused", record_after(from, names_the_line), describe());
        check("profile_nothing_started", !started && !iface_up() && !any_record(from, is_connected), describe());
        quit();
        say("end");
        return 0;
    }

    // 1. Up, then the user's disconnect.
    if (!connect_up("up")) return 1;
    before_stop();
    user_disconnect("disconnect");
    if (refused) {
        // 2. The tunnel that stood after the refusal is still watched: its loss trips the
        //    kill switch.
        need("break");
        check("kill_switch_holds", wait_until([&] { return guard->kill_switch_trips() == 1 && cuts == 1; }, UP_WAIT),
              describe());
    }
    // 3. The next connect comes up.
    if (!connect_up("next_connect_up")) return 1;

    // 4. do_disconnect() (the shutdown's teardown) within its bound.
    before_stop();
    if (refused) user_disconnect("disconnect_before_do_disconnect");
    {
        TunnelWrapper* w = guard->wrapper().get();
        const auto t0 = Clock::now();
        std::thread t([w] { w->do_disconnect(); });
        t.join();
        const long long took = ms_since(t0);
        check("do_disconnect_bound", std::chrono::milliseconds(took) <= TunnelWrapper::SHUTDOWN_BOUND + SLACK,
              std::to_string(took) + " ms");
        check("do_disconnect_undone", wait_until([&] { return !iface_up(); }, std::chrono::seconds(5)));
    }

    // 5. The wrapper's destructor within its bound, its tunnel up.
    {
        auto [w, start] = make_wrapper();
        std::atomic<bool> up{false}, still{false};
        QObject::connect(w.get(), &TunnelWrapper::connected, w.get(), [&] { up = true; }, Qt::DirectConnection);
        QObject::connect(
            w.get(), &TunnelWrapper::still_up, w.get(), [&](const QString&) { still = true; }, Qt::DirectConnection);
        start();
        check("own_wrapper_up", wait_until([&] { return up.load(); }, UP_WAIT) && iface_up());
        before_stop();
        if (refused) {
            // OpenVPN's disconnect blocks its caller: on a thread, as the guard runs it.
            std::thread t([&w] { w->disconnect(); });
            check("own_wrapper_disconnect_refused", wait_until([&] { return still.load(); }, UP_WAIT) && iface_up() &&
                                                        w->is_connected());
            t.join();
            check("own_wrapper_no_disconnected_while_up", down_while_up == 0);
        }
        const auto t0 = Clock::now();
        w.reset();
        const long long took = ms_since(t0);
        check("destructor_bound", std::chrono::milliseconds(took) <= TunnelWrapper::SHUTDOWN_BOUND + SLACK,
              std::to_string(took) + " ms");
        check("destructor_undone", wait_until([&] { return !iface_up(); }, std::chrono::seconds(5)));
    }
    if (!connect_up("connect_after_destructor")) return 1;

    // 6. A quit: VpnGuard::stop(bound) within its bound, with the tunnel undone.
    before_stop();
    if (refused) {
        user_disconnect("disconnect_before_quit");
        // And once more, its password dialog still open as the program quits.
        need("hold");
        guard->vpn_disconnect();
        std::error_code ec;
        check("dialog_open_at_quit",
              wait_until([&] { return fs::exists(fs::path(argv[6]).parent_path() / "holding", ec); }, UP_WAIT));
    }
    quit();
    say("end");
    return 0;
}
