#pragma once

// ScriptedTunnels: the controller's VPN guard on tunnels the test drives, for page tests
// that need real guard records and a real kill switch without root. Every vpn_connect
// builds a ScriptedTunnel (kept in `made`); the test reports it up or down. The address
// check after "up" asks a closed loopback port and ends at once with "Unavailable".
//
// Threads: GUI thread only (the tunnels report on it, as the guard expects).

#include <QMetaObject>

#include <filesystem>
#include <memory>
#include <vector>

#include "app/app_controller.h"
#include "app/vpn/vpn_guard.h"
#include "core/settings/config_manager.h"
#include "support/scratch_dir.h"
#include "wrappers/tunnel_wrapper.h"

namespace corvan::testing {

class ScriptedTunnel : public TunnelWrapper {
public:
    bool is_connected() const override { return up; }
    void do_disconnect() override { disconnect(); }
    void disconnect() override {
        up = false;
        QMetaObject::invokeMethod(this, [this] { emit disconnected(); }, Qt::QueuedConnection);
    }
    void report_up() {
        up = true;
        emit connected();
    }
    // The tunnel ends by itself (not asked for): a loss.
    void report_down() {
        up = false;
        emit disconnected();
    }
    // A loss reported as an error before the tunnel is undone.
    void report_lost(const QString& text) { emit error(text); }
    // A stop that did not end the root side: the tunnel stands.
    void report_still_up(const QString& reason) { emit still_up(reason); }
    bool up = false;
};

struct ScriptedTunnels {
    std::vector<std::shared_ptr<ScriptedTunnel>> made;

    ScriptedTunnels(AppController& controller, ConfigManager& config, const ScratchDir& dir) {
        const auto conf = dir.write("scripted/client.conf", "client\n");
        config.update(Json{{"vpn_type", "openvpn"},
                           {"vpn_config_path", conf.string()},
                           {"vpn_ip_geo_url", "http://127.0.0.1:9"},
                           {"vpn_ip_echo_url", "http://127.0.0.1:9/echo"}});
        controller.vpn_guard()->set_tunnel_factory([this](const TunnelRequest&) {
            auto tunnel = std::make_shared<ScriptedTunnel>();
            made.push_back(tunnel);
            return TunnelHandle{tunnel, {}};
        });
    }
    ScriptedTunnel& last() { return *made.back(); }
};

}  // namespace corvan::testing
