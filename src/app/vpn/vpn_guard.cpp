#include "app/vpn/vpn_guard.h"

#include <QMetaObject>
#include <QThread>

#include <nlohmann/json.hpp>

#include "app/net/http_client.h"
#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "app/settings_keys_app.h"
#include "core/system/logging.h"
#include "wrappers/openvpn_wrapper.h"
#include "wrappers/wireguard_wrapper.h"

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
// the object is handed back to its own thread to be deleted there.
std::shared_ptr<TunnelWrapper> owned_wrapper(TunnelWrapper* raw) {
    return std::shared_ptr<TunnelWrapper>(raw, [](TunnelWrapper* w) {
        if (!w) return;
        if (QThread::currentThread() == w->thread()) {
            delete w;
        } else {
            w->deleteLater();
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
        auto* raw = new OpenVPNWrapper(r.tool_dir / "openvpn");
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

// ---------------------------------------------------------------------------- guard

VpnGuard::VpnGuard(ConfigManager& config, fs::path tool_dir, KillSwitch kill_switch, Options options,
                   QObject* parent)
    : QObject(parent),
      _config(config),
      _tool_dir(std::move(tool_dir)),
      _kill(std::move(kill_switch)),
      _options(std::move(options)) {}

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
    if (path.empty()) return {false, "No VPN config file set. Choose one on the VPN page."};
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(path), ec)) return {false, "Config file not found: " + path};
    if (type == "wireguard" && !fs::is_regular_file(_tool_dir / "wireguard", ec)) {
        return {false, "wireguard-go binary not found in resources."};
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

    // A tunnel that is up is closed first (the old one's reports are then dropped by the
    // gate); one still starting or already failed is simply replaced.
    if (_vpn_wrapper && _vpn_connected) {
        _close_on_this_thread();
        _user_initiated_disconnect->store(false);
    }
    _was_up = false;
    _tripped = false;
    _gate.end();

    try {
        TunnelRequest request;
        request.type = type;
        request.config_path = config_path;
        request.tool_dir = _tool_dir;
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

        QVariantMap connecting = _record(false, type, {}, {});
        connecting.insert("connecting", true);
        _publish(connecting);

        if (handle.start) handle.start();
        log()->info("VPN connect initiated: {} with {}", type, config_path.filename().string());
    } catch (const std::exception& e) {
        log()->error("VPN connect error: {}", e.what());
        _publish(_record(false, type, {}, e.what()));
    } catch (...) {
        log()->error("VPN connect error: unknown error");
        _publish(_record(false, type, {}, "unknown error"));
    }
}

void VpnGuard::_close_on_this_thread() {
    // Asked for, so its reports are no loss; the WireGuard teardown normally runs on the
    // wrapper's own thread, here it runs to its end before the call returns.
    _user_initiated_disconnect->store(true);
    _vpn_connected = false;
    _was_up = false;
    try {
        if (auto* wg = dynamic_cast<WireGuardWrapper*>(_vpn_wrapper.get())) {
            wg->do_disconnect();
        } else {
            _vpn_wrapper->disconnect();
        }
    } catch (const std::exception& e) {
        log()->error("VPN disconnect error: {}", e.what());
    } catch (...) {
        log()->error("VPN disconnect error: unknown error");
    }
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
        QMetaObject::invokeMethod(
            this, [this, generation, type, address] { _on_address(generation, type, address); },
            Qt::QueuedConnection);
    });
}

void VpnGuard::_on_address(std::uint64_t generation, const std::string& type, const std::string& address) {
    // The tunnel went away (or was replaced) while its address was looked up: its up
    // record would tell a story that is over.
    if (!_gate.accept(generation) || !_vpn_connected || _stopped) return;
    log()->info("VPN external IP: {}", address);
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
    _publish(_record(false, _type(), {}, {}));
    const bool user = _user_initiated_disconnect->load();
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
    log()->error("VPN error: {}", message);
    _publish(_record(false, _type(), {}, message));
    // An error of a tunnel that was up is its loss (WireGuard reports "tunnel lost" before
    // it tears down): the kill switch acts now, not after the teardown.
    if (was_up && !_user_initiated_disconnect->load()) _trip("error");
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
    // The stale-tunnel clean-up first (it needs the PID record the purge would remove).
    try {
        std::error_code ec;
        if (fs::is_regular_file(_tool_dir / "openvpn", ec)) {
            OpenVPNWrapper stale(_tool_dir / "openvpn", Elevation::detect(), VpnRuntimeDir(_options.runtime_dir));
            stale.clean_up_stale();
        }
    } catch (const std::exception& e) {
        log()->warn("Stale VPN tunnel clean-up failed: {}", e.what());
    } catch (...) {
    }
    try {
        VpnRuntimeDir dir(_options.runtime_dir);
        dir.purge();
    } catch (const std::exception& e) {
        log()->warn("VPN runtime folder clean-up failed: {}", e.what());
    } catch (...) {
    }
}

bool VpnGuard::stop(std::chrono::milliseconds bound) noexcept {
    if (_stopped) return _threads.empty();
    _stopped = true;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    try {
        _gate.end();
        if (_vpn_wrapper && (_vpn_connected || _vpn_wrapper->is_connected())) _close_on_this_thread();
        for (auto& t : _threads) t.request_stop();
        bool all = true;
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
