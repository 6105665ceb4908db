#include "app/vpn/vpn_guard.h"

#include <QMetaObject>
#include <QThread>

#include <net/if.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/net/http_client.h"
#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "app/settings_keys_app.h"
#include "core/system/logging.h"
#include "core/system/queued_handover.h"
#include "wrappers/openvpn_wrapper.h"
#include "wrappers/wireguard_wrapper.h"
#include "i18n/translator.h"

namespace corvan {
namespace fs = std::filesystem;

CORVAN_MODULE_LOGGER(VpnGuard::LOGGER_NAME)

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

std::string trim(std::string_view s) {
    const auto ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// Wrappers are QObjects of the GUI thread: the last owner may be a teardown thread, so
// the object is handed back to its own thread to be deleted there. A replaced wrapper has
// no thread any more (the reaper's): it is deleted where its last owner lets it go.
std::shared_ptr<TunnelWrapper> owned_wrapper(TunnelWrapper* raw) {
    return std::shared_ptr<TunnelWrapper>(raw, [](TunnelWrapper* w) {
        if (!w) return;
        if (w->thread() == nullptr || QThread::currentThread() == w->thread()) {
            delete w;
        } else {
            handover::delete_later(w);  // TunnelWrapper marks the receiving side
        }
    });
}

}  // namespace

// ---------------------------------------------------------------------------- tunnel factory

TunnelHandle make_system_tunnel(const TunnelRequest& r) {
    TunnelHandle handle;
    if (r.type == "wireguard") {
        auto* raw = new WireGuardWrapper(r.tool_dir / "wireguard");
        handle.wrapper = owned_wrapper(raw);
        handle.start = [raw, path = r.config_path] { raw->connect(path); };
    } else {
        // Throws "OpenVPN binary not found: <path>" when the program is missing.
        auto* raw = new OpenVPNWrapper(r.tool_dir / "openvpn", Elevation::detect(),
                                       r.runtime_dir.empty() ? VpnRuntimeDir() : VpnRuntimeDir(r.runtime_dir));
        handle.wrapper = owned_wrapper(raw);
        const bool creds = r.type == "openvpn";
        handle.start = [raw, path = r.config_path, user = creds ? r.auth_user : std::string(),
                        pass = creds ? r.auth_pass : std::string()] { raw->connect(path, user, pass); };
    }
    return handle;
}

// ---------------------------------------------------------------------------- address check

std::string address_from_geo_reply(const std::string& body) {
    const Json doc = Json::parse(body);  // throws on anything that is not JSON
    if (!doc.is_object()) throw std::runtime_error("geolocation reply is not a JSON object");
    auto text_of = [&doc](const char* key, const std::string& fallback) {
        const auto it = doc.find(key);
        if (it == doc.end() || it->is_null()) return fallback;
        return it->is_string() ? it->get<std::string>() : it->dump();
    };
    const std::string address = text_of("query", "Unknown");
    const std::string country = text_of("country", "");
    return country.empty() ? address : address + " (" + country + ")";
}

std::string lookup_external_address(const AddressServices& s, std::string* debug_note) {
    auto get = [&s](const std::string& url) {
        net::HttpRequest request;
        request.url = url;
        request.connect_timeout = s.timeout;
        request.read_timeout = s.timeout;
        request.max_body_bytes = 64 * 1024;  // an address, not a download
        request.ca_file = s.ca_file;
        request.stop = s.stop;
        return net::HttpClient::fetch(request).body;
    };
    try {
        std::string base = s.geo_url;
        while (!base.empty() && base.back() == '/') base.pop_back();
        return address_from_geo_reply(get(base + GEO_QUERY));
    } catch (const std::exception& e) {
        if (debug_note) *debug_note = e.what();
    } catch (...) {
        if (debug_note) *debug_note = "unknown error";
    }
    try {
        return trim(get(s.echo_url));
    } catch (...) {
        return "Unavailable";
    }
}

// ---------------------------------------------------------------------------- reaper

// One owned thread that runs jobs in the order they came (taking replaced tunnels down).
class VpnGuard::Reaper {
public:
    ~Reaper() { stop(std::chrono::milliseconds(15000)); }

    void post(std::function<void()> job) {
        {
            std::lock_guard lock(_mutex);
            _jobs.push_back(std::move(job));
            ++_pending;
        }
        _wake.notify_one();
        if (!_thread.joinable()) {
            _thread = OwnedThread("vpn-reaper", [this](std::stop_token stop) { run(stop); });
        }
    }
    bool idle() const {
        std::lock_guard lock(_mutex);
        return _pending == 0;
    }
    // Finishes the jobs already posted within `bound`, then ends the thread.
    bool stop(std::chrono::milliseconds bound) {
        {
            std::lock_guard lock(_mutex);
            _closing = true;
        }
        _wake.notify_all();
        if (!_thread.joinable()) return true;
        return _thread.join_for(bound);
    }

private:
    void run(std::stop_token) {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(_mutex);
                _wake.wait(lock, [this] { return !_jobs.empty() || _closing; });
                if (_jobs.empty()) return;
                job = std::move(_jobs.front());
                _jobs.pop_front();
            }
            try {
                job();
            } catch (const std::exception& e) {
                log()->error("VPN: ending a replaced tunnel failed: {}", e.what());
            } catch (...) {
                log()->error("VPN: ending a replaced tunnel failed: unknown error");
            }
            std::lock_guard lock(_mutex);
            --_pending;
        }
    }

    mutable std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _jobs;
    int _pending = 0;
    bool _closing = false;
    OwnedThread _thread;
};

// ---------------------------------------------------------------------------- guard

VpnGuard::VpnGuard(ConfigManager& config, fs::path tool_dir, KillSwitch kill_switch, Options options,
                   QObject* parent)
    : QObject(parent),
      _config(config),
      _tool_dir(std::move(tool_dir)),
      _kill(std::move(kill_switch)),
      _options(std::move(options)),
      _reaper(std::make_unique<Reaper>()) {}

VpnGuard::VpnGuard(ConfigManager& config, fs::path tool_dir, KillSwitch kill_switch, QObject* parent)
    : VpnGuard(config, std::move(tool_dir), std::move(kill_switch), Options(), parent) {}

VpnGuard::~VpnGuard() { stop(std::chrono::milliseconds(15000)); }

std::string VpnGuard::_type() const { return settings::get(_config, settings::VPN_TYPE); }

QVariantMap VpnGuard::_record(bool connected, const std::string& type, const std::string& ip,
                              const std::string& error) {
    QVariantMap m;
    m.insert("connected", connected);
    m.insert("type", q(type));
    m.insert("ip", q(ip));
    m.insert("error", q(error));
    return m;
}

void VpnGuard::_publish(QVariantMap status) {
    _last_status = status;
    emit status_changed(std::move(status));
}

VpnAvailability VpnGuard::vpn_can_connect() {
    const std::string type = _type();
    const std::string path = settings::get(_config, settings::VPN_CONFIG_PATH);
    // The reasons are messages: the window shows them in the user's language.
    if (path.empty()) return {false, tr_message("vpn.reason_no_config")};
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(path), ec)) return {false, tr_message("vpn.reason_config_missing", {{"path", path}})};
    if (type == "wireguard" && !fs::is_regular_file(_tool_dir / "wireguard", ec)) {
        return {false, tr_message("vpn.reason_wireguard_missing")};
    }
    return {true, {}};
}

void VpnGuard::vpn_connect() {
    if (_stopped) return;
    _reap_threads();
    VpnAvailability can;
    try {
        can = vpn_can_connect();
    } catch (const std::exception& e) {
        can = {false, e.what()};
    }
    if (!can.available) {
        _publish(_record(false, {}, {}, can.reason));
        return;
    }
    const std::string type = _type();
    const fs::path config_path(settings::get(_config, settings::VPN_CONFIG_PATH));

    // The tunnel this one replaces is taken down and deleted by the reaper; the new one
    // starts once that is over (below), so they never share an interface.
    if (_vpn_wrapper) _replace_current();
    _user_initiated_disconnect->store(false);
    _vpn_connected = false;
    _was_up = false;
    _tripped = false;
    _error_shown = false;
    _address.clear();
    _gate.end();

    try {
        TunnelRequest request;
        request.type = type;
        request.config_path = config_path;
        request.tool_dir = _tool_dir;
        request.runtime_dir = _options.runtime_dir;
        if (type == "openvpn") {
            request.auth_user = settings::get(_config, settings::VPN_AUTH_USER);
            request.auth_pass = settings::get(_config, settings::VPN_AUTH_PASS);
        }
        TunnelHandle handle = _options.factory(request);
        if (!handle.wrapper) throw std::runtime_error("no tunnel was built");
        _vpn_wrapper = handle.wrapper;
        const std::uint64_t gen = _vpn_wrapper->generation();
        _gate.begin(gen);
        TunnelWrapper* w = _vpn_wrapper.get();
        // Automatic connections: direct for the input checks made inside start(), queued
        // from the wrappers' own threads. Each report carries its tunnel's generation.
        connect(w, &TunnelWrapper::connected, this, [this, gen] { _on_vpn_connected(gen); });
        connect(w, &TunnelWrapper::disconnected, this, [this, gen] { _on_vpn_disconnected(gen); });
        connect(w, &TunnelWrapper::error, this, [this, gen](const QString& text) { _on_vpn_error(gen, text); });
        connect(w, &TunnelWrapper::still_up, this, [this, gen](const QString& why) { _on_vpn_still_up(gen, why); });

        QVariantMap connecting = _record(false, type, {}, {});
        connecting.insert("connecting", true);
        _publish(connecting);

        if (!_reaper->idle()) {
            // Started by a queued call once the reaper has ended the replaced tunnel; a
            // disconnect or another connect meanwhile cancels it.
            _pending_start = gen;
            _reaper->post([this, gen, start = std::move(handle.start)]() mutable {
                handover::post_to(
                    this,
                    [this, gen, start = std::move(start)] {
                        if (_stopped || _pending_start != gen || !_gate.accept(gen)) return;
                        _pending_start = 0;
                        if (start) start();
                    });
            });
        } else if (handle.start) {
            handle.start();
        }
        log()->info("VPN connect initiated: {} with {}", type, config_path.filename().string());
    } catch (const std::exception& e) {
        log()->error("VPN connect error: {}", e.what());
        _publish(_record(false, type, {}, e.what()));
    } catch (...) {
        log()->error("VPN connect error: unknown error");
        _publish(_record(false, type, {}, "unknown error"));
    }
}

void VpnGuard::_replace_current() {
    std::shared_ptr<TunnelWrapper> old = std::move(_vpn_wrapper);
    const bool was_up = _vpn_connected || old->is_connected();
    // Its reports reach nobody from now on, and it belongs to no thread: the reaper may
    // take it down and delete it.
    QObject::disconnect(old.get(), nullptr, this, nullptr);
    old->moveToThread(nullptr);
    _reaper->post([old = std::move(old), was_up]() mutable {
        // The shutdown's teardown: it asks for no password and keeps its bound.
        if (was_up) old->do_disconnect();
        old.reset();  // the last owner (normally): its destructor joins its threads here
    });
}

void VpnGuard::_close_on_reaper() {
    // Asked for, so its reports are no loss. The teardown runs on the reaper, never on the
    // calling (GUI) thread: stop() waits for it only within its bound.
    _user_initiated_disconnect->store(true);
    _vpn_connected = false;
    _was_up = false;
    _reaper->post([wrapper = _vpn_wrapper] { wrapper->do_disconnect(); });
}

void VpnGuard::vpn_disconnect() {
    _reap_threads();
    if (!_vpn_wrapper) {
        _vpn_connected = false;
        _publish(_record(false, {}, {}, {}));
        return;
    }
    _user_initiated_disconnect->store(true);
    _vpn_connected = false;
    _was_up = false;  // whatever the tunnel reports now is no loss
    _pending_start = 0;  // a tunnel still waiting for the reaper never starts
    if (_stopped) return;
    // One teardown of a tunnel at a time: asked again while it runs (the button clicked
    // twice), the running one brings the down record. A wrapper's disconnect() is not made
    // for two callers at once (WireGuard's replaces its own teardown thread).
    if (_teardown && !_teardown->done.load() && _teardown->wrapper == _vpn_wrapper.get()) return;
    auto teardown = std::make_shared<Teardown>();
    teardown->wrapper = _vpn_wrapper.get();
    _teardown = teardown;
    _threads.emplace_back("vpn-teardown", [wrapper = _vpn_wrapper, flag = _user_initiated_disconnect,
                                           teardown](std::stop_token) {
        try {
            wrapper->disconnect();
        } catch (const std::exception& e) {
            log()->error("VPN disconnect error: {}", e.what());
        } catch (...) {
            log()->error("VPN disconnect error: unknown error");
        }
        flag->store(false);
        teardown->done.store(true);
    });
}

void VpnGuard::_on_vpn_connected(std::uint64_t generation) {
    if (!_gate.accept(generation) || _stopped) {
        log()->debug("VPN: late 'up' of tunnel generation {} dropped.", generation);
        return;
    }
    _vpn_connected = true;
    _was_up = true;
    _tripped = false;
    _error_shown = false;
    _user_initiated_disconnect->store(false);
    const std::string type = _type();
    log()->info("VPN connected ({}).", type);

    AddressServices services;
    services.geo_url = settings::get(_config, settings::VPN_IP_GEO_URL);
    services.echo_url = settings::get(_config, settings::VPN_IP_ECHO_URL);
    services.timeout = _options.address_timeout;
    services.ca_file = _options.address_ca_file;
    _reap_threads();
    auto& thread = _threads.emplace_back();
    thread = OwnedThread("vpn-address", [this, generation, type, services](std::stop_token stop) mutable {
        services.stop = stop;
        std::string note;
        const std::string address = lookup_external_address(services, &note);
        if (!note.empty()) log()->debug("IP fetch failed: {}", note);
        if (stop.stop_requested()) return;
        handover::post_to(
            this, [this, generation, type, address] { _on_address(generation, type, address); });
    });
}

void VpnGuard::_on_address(std::uint64_t generation, const std::string& type, const std::string& address) {
    // The tunnel went away (or was replaced) while its address was looked up: its up
    // record would tell a story that is over.
    if (!_gate.accept(generation) || !_vpn_connected || _stopped) return;
    log()->info("VPN external IP: {}", address);
    _address = address;
    _publish(_record(true, type, address, {}));
}

void VpnGuard::_on_vpn_disconnected(std::uint64_t generation) {
    if (!_gate.accept(generation)) {
        log()->debug("VPN: 'down' of replaced tunnel generation {} dropped.", generation);
        return;
    }
    const bool was_up = _was_up;
    _vpn_connected = false;
    _was_up = false;
    _gate.end();  // this tunnel's story is over
    const bool user = _user_initiated_disconnect->load();
    // After an error the tunnel's end says nothing new: the error record, with the tunnel's
    // own reason, stays the last word (a plain "down" would hide why it ended).
    if (!_error_shown || user) _publish(_record(false, _type(), {}, {}));
    _error_shown = false;
    if (was_up && !user) {
        _trip("disconnected");
    } else if (user) {
        log()->info("VPN disconnected by user request.");
    }
}

void VpnGuard::_on_vpn_error(std::uint64_t generation, const QString& text) {
    if (!_gate.accept(generation)) return;
    const bool was_up = _was_up;
    _vpn_connected = false;
    const std::string message = text.toStdString();
    log()->error("VPN error: {}", log_text(message));
    _publish(_record(false, _type(), {}, message));
    _error_shown = true;
    // An error of a tunnel that was up is its loss (WireGuard reports "tunnel lost" before
    // it tears down): the kill switch acts now, not after the teardown.
    if (was_up && !_user_initiated_disconnect->load()) _trip("error");
}

void VpnGuard::_on_vpn_still_up(std::uint64_t generation, const QString& reason) {
    if (!_gate.accept(generation) || _stopped) return;
    // The disconnect did not happen: the tunnel stands, so it is up again for the guard,
    // and a loss of it from now on trips the kill switch. The record keeps the reason.
    _vpn_connected = true;
    _was_up = true;
    _tripped = false;
    _error_shown = false;
    _user_initiated_disconnect->store(false);
    const std::string message = reason.toStdString();
    log()->error("VPN disconnect failed: {}", log_text(message));
    _publish(_record(true, _type(), _address, message));
}

void VpnGuard::_trip(const char* why) {
    if (_tripped) return;  // once per tunnel (error and down of one loss)
    if (!settings::get(_config, settings::VPN_KILL_SWITCH)) return;
    _tripped = true;
    ++_trips;
    log()->warn("VPN KILL-SWITCH: VPN disconnected \u2014 pausing all uploads!");
    log()->debug("Kill switch tripped by tunnel {}.", why);
    try {
        if (_kill.cut_uploads) _kill.cut_uploads();
    } catch (const std::exception& e) {
        log()->error("Kill switch: cutting the uploads failed: {}", e.what());
    }
    try {
        if (_kill.send_lost) _kill.send_lost();
    } catch (const std::exception& e) {
        log()->error("Kill switch: vpn_lost event failed: {}", e.what());
    }
}

void VpnGuard::_reap_threads() {
    for (auto it = _threads.begin(); it != _threads.end();) {
        if (it->joinable() && !it->running()) {
            it->join();
            it = _threads.erase(it);
        } else {
            ++it;
        }
    }
}

// ---------------------------------------------------------------------------- service

void VpnGuard::start() noexcept {
    // What an earlier run left is removed on the reaper, never on the GUI thread: ending a
    // root OpenVPN or removing the WireGuard interface needs root rights, and without root
    // that means an authentication dialog and calls of many seconds. In this order: the
    // stale OpenVPN first (it needs the PID record the purge removes), then the interface,
    // then the secrets. A connect meanwhile starts its tunnel only once the reaper is idle
    // (vpn_connect), so the purge never takes a new tunnel's secrets and the interface
    // clean-up never hits a new tunnel.
    try {
        _reaper->post([this, runtime_dir = _options.runtime_dir,
                       iface = _options.stale_interface, closing = _closing,
                       elevation = _options.elevation ? *_options.elevation : Elevation::detect()] {
            const std::string standing = clean_up_earlier_run(runtime_dir, iface, elevation, closing);
            if (standing.empty() || closing->load()) return;
            // The page says what is true: a tunnel of an earlier run still stands.
            handover::post_to(this, [this, standing] {
                if (_stopped || _vpn_wrapper) return;
                _publish(_record(false, _type(), {}, standing));
            });
        });
    } catch (const std::exception& e) {
        log()->warn("Stale VPN clean-up could not be started: {}", e.what());
    } catch (...) {
    }
}

std::string VpnGuard::clean_up_earlier_run(const fs::path& runtime_dir,
                                           const std::string& iface, const Elevation& elevation,
                                           const std::shared_ptr<std::atomic<bool>>& closing) {
    std::string standing;
    try {
        // Read from the record alone: the OpenVPN program may be gone from the tool folder
        // while the tunnel it started still runs.
        standing = OpenVPNWrapper::clean_up_stale_run(elevation, VpnRuntimeDir(runtime_dir),
                                                      [closing] { return closing->load(); });
    } catch (const std::exception& e) {
        log()->warn("Stale VPN tunnel clean-up failed: {}", e.what());
    } catch (...) {
    }
    // A WireGuard interface left by a crash: removed only when its recorded owner has
    // ended (it may be another user's live tunnel); remove_stale_interface logs which.
    try {
        if (!closing->load() && !iface.empty() && ::if_nametoindex(iface.c_str()) != 0) {
            if (WireGuardWrapper::remove_stale_interface(elevation, iface) &&
                ::if_nametoindex(iface.c_str()) == 0) {
                log()->info("VPN: stale interface {} removed.", iface);
            }
        }
    } catch (const std::exception& e) {
        log()->warn("Stale VPN interface clean-up failed: {}", e.what());
    } catch (...) {
    }
    // The secrets an earlier run left; not while its tunnel still stands (its record and
    // management socket are the only way to stop it without a password).
    if (!standing.empty()) return standing;
    try {
        VpnRuntimeDir dir(runtime_dir);
        dir.purge();
    } catch (const std::exception& e) {
        log()->warn("VPN runtime folder clean-up failed: {}", e.what());
    } catch (...) {
    }
    return standing;
}

bool VpnGuard::stop(std::chrono::milliseconds bound) noexcept {
    if (_stopped) return _threads.empty();
    _stopped = true;
    _closing->store(true);  // the start-up clean-up's requests are given up
    const auto deadline = std::chrono::steady_clock::now() + bound;
    try {
        _gate.end();
        if (_vpn_wrapper && (_vpn_connected || _vpn_wrapper->is_connected())) _close_on_reaper();
        for (auto& t : _threads) t.request_stop();
        bool all = _reaper->stop(bound);
        for (auto& t : _threads) {
            const auto left = std::max(std::chrono::milliseconds(0),
                                       std::chrono::duration_cast<std::chrono::milliseconds>(
                                           deadline - std::chrono::steady_clock::now()));
            if (!t.join_for(left)) all = false;
        }
        if (all) _threads.clear();
        return all;
    } catch (...) {
        return false;
    }
}

}  // namespace corvan
