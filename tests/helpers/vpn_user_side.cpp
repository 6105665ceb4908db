// The program's side of a WireGuard tunnel behind the root helper, as a user runs it: the
// VPN tests start this as a real user (not root), with the root helper behind a pkexec
// stand-in that runs it as root. It drives the real VpnGuard (the page's status records,
// the kill switch) and WireGuardWrapper through one story and prints what it finds.
//
// Usage: vpn_user_side <mode> <work dir> <wg.conf> <wireguard program> <pkexec> <helper> <iface>
//   mode "refused":  before each stop the test arms the stand-in to refuse one run (the
//                    user dismisses the disconnect's password dialog), and the quit comes
//                    while a disconnect's dialog is open;
//   mode "replaced": before each stop the test replaces the helper's program file (an
//                    upgrade while the tunnel is up).
// Output lines: "need <action> <n>" (the test acts, then creates <work dir>/ack-<n>),
// "check <name> pass|fail <detail>", and "end" once the story is told.

#include <QCoreApplication>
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

#include "app/settings_keys_app.h"
#include "app/vpn/vpn_guard.h"
#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "i18n/translator.h"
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
    if (argc != 8) {
        say("usage: vpn_user_side <mode> <work dir> <wg.conf> <wireguard> <pkexec> <helper> <iface>");
        return 2;
    }
    const std::string mode = argv[1];
    const fs::path work = argv[2], conf = argv[3], program = argv[4];
    const Elevation user{false, argv[5], argv[6]};
    const std::string iface = argv[7];
    const bool refused = mode == "refused";
    const auto iface_up = [&] { return ::if_nametoindex(iface.c_str()) != 0; };

    int needs = 0;
    const auto need = [&](const std::string& action) {
        const int n = ++needs;
        say("need " + action + " " + std::to_string(n));
        const fs::path ack = work / ("ack-" + std::to_string(n));
        std::error_code ec;
        wait_until([&] { return fs::exists(ack, ec); }, std::chrono::seconds(120));
    };
    // What the test does before each stop: arm one refusal, or replace the helper's file.
    const auto before_stop = [&] { need(refused ? "refuse" : "replace"); };

    ConfigManager config(work / "cfg");
    settings::set(config, settings::VPN_TYPE, std::string("wireguard"));
    settings::set(config, settings::VPN_CONFIG_PATH, conf.string());
    // No address service in the test's network: refused at once.
    settings::set(config, settings::VPN_IP_GEO_URL, std::string("http://127.0.0.1:9"));
    settings::set(config, settings::VPN_IP_ECHO_URL, std::string("http://127.0.0.1:9"));

    // Every `disconnected` of a wrapper, with whether the interface still stood then.
    std::atomic<int> down_while_up{0};
    const auto watch_wrapper = [&](TunnelWrapper* w) {
        QObject::connect(
            w, &TunnelWrapper::disconnected, w, [&] { if (iface_up()) ++down_while_up; }, Qt::DirectConnection);
    };

    VpnGuard::Options options;
    options.runtime_dir = work / "run";
    options.stale_interface = "";
    options.address_timeout = std::chrono::seconds(2);
    options.factory = [&](const TunnelRequest&) {
        auto* raw = new WireGuardWrapper(program, user);
        watch_wrapper(raw);
        TunnelHandle handle;
        handle.wrapper = std::shared_ptr<TunnelWrapper>(raw);
        handle.start = [raw, conf, iface] { raw->connect(conf, iface); };
        return handle;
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
    const auto is_up = [](const QVariantMap& m) {
        return m.value("connected").toBool() && m.value("error").toString().isEmpty();
    };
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
    // says why; after an upgrade, it is down, and only once its interface is gone.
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
        auto* wg = dynamic_cast<WireGuardWrapper*>(guard->wrapper().get());
        const auto t0 = Clock::now();
        std::thread t([wg] { wg->do_disconnect(); });
        t.join();
        const long long took = ms_since(t0);
        check("do_disconnect_bound", std::chrono::milliseconds(took) <= WireGuardWrapper::SHUTDOWN_BOUND + SLACK,
              std::to_string(took) + " ms");
        check("do_disconnect_undone", !iface_up());
    }

    // 5. The wrapper's destructor within its bound, its tunnel up.
    {
        auto w = std::make_unique<WireGuardWrapper>(program, user);
        std::atomic<bool> up{false}, still{false};
        QObject::connect(w.get(), &TunnelWrapper::connected, w.get(), [&] { up = true; }, Qt::DirectConnection);
        QObject::connect(
            w.get(), &TunnelWrapper::still_up, w.get(), [&](const QString&) { still = true; }, Qt::DirectConnection);
        watch_wrapper(w.get());
        w->connect(conf, iface);
        check("own_wrapper_up", wait_until([&] { return up.load(); }, UP_WAIT) && iface_up());
        before_stop();
        if (refused) {
            w->disconnect();
            check("own_wrapper_disconnect_refused", wait_until([&] { return still.load(); }, UP_WAIT) && iface_up() &&
                                                        w->is_connected());
            check("own_wrapper_no_disconnected_while_up", down_while_up == 0);
        }
        const auto t0 = Clock::now();
        w.reset();
        const long long took = ms_since(t0);
        check("destructor_bound", std::chrono::milliseconds(took) <= WireGuardWrapper::SHUTDOWN_BOUND + SLACK,
              std::to_string(took) + " ms");
        check("destructor_undone", !iface_up());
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
              wait_until([&] { return fs::exists(fs::path(argv[5]).parent_path() / "holding", ec); }, UP_WAIT));
    }
    {
        const auto bound = std::chrono::milliseconds(15000);
        const auto t0 = Clock::now();
        const bool stopped = guard->stop(bound);
        const long long took = ms_since(t0);
        check("quit_bound", std::chrono::milliseconds(took) <= bound + SLACK, std::to_string(took) + " ms");
        check("quit_stopped", stopped);
        check("quit_undone", !iface_up());
        const auto t1 = Clock::now();
        guard.reset();
        check("guard_gone_bound", std::chrono::milliseconds(ms_since(t1)) <= WireGuardWrapper::SHUTDOWN_BOUND + SLACK,
              std::to_string(ms_since(t1)) + " ms");
    }
    say("end");
    return 0;
}
