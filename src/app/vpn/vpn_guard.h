#pragma once

// VpnGuard: the controller's VPN service. It opens and closes one tunnel (OpenVPN or
// WireGuard, as the flat settings `vpn_type` / `vpn_config_path` / `vpn_auth_user` /
// `vpn_auth_pass` describe), publishes the tunnel's state as status records, looks up
// the external address once a tunnel is up, and is the kill switch: when a tunnel that
// was up is lost without the user asking, it cuts the uploads at once (callback given by
// the controller: queue paused, every upload NNTP connection aborted) and sends the
// `vpn_lost` event. `vpn_kill_switch` is read anew at each loss.
//
// Status records (the one argument of `status_changed`, relayed by the controller as
// AppController::vpn_status_changed); every field is always present except `connecting`:
//   refused     {connected:false, type:"",   ip:"",       error:<reason>}
//   connecting  {connected:false, type:<t>,  ip:"",       error:"", connecting:true}
//   failed      {connected:false, type:<t>,  ip:"",       error:<message>}
//   idle        {connected:false, type:"",   ip:"",       error:""}
//   down        {connected:false, type:<t>,  ip:"",       error:""}
//   error       {connected:false, type:<t>,  ip:"",       error:<tunnel's text>}
//   up          {connected:true,  type:<t>,  ip:<address>, error:""}
//   still up    {connected:true,  type:<t>,  ip:<address>, error:<why the disconnect failed>}
// `ip` and `error` are plain text from outside (tunnel output, address services): a
// reader shows them as plain text, never as rich text.
//
// Generations. Each tunnel carries its wrapper's generation; the guard's
// TunnelGenerationGate names the current one. Reports of a replaced or given-up tunnel
// (a late "up", "down" or error) and the address lookup of such a tunnel are dropped, so
// the pages only ever see the current tunnel's story.
//
// Threads. Everything public runs on the GUI thread, where every record is emitted.
// Teardown (vpn_disconnect) and the address lookup run on owned threads
// ("vpn-teardown", "vpn-address"), which report back by queued calls; stop() hands the
// tunnel's teardown to the reaper and joins them all within its bound. A teardown thread holds its own reference to the wrapper it
// ends. A replaced tunnel is handed to the guard's reaper ("vpn-reaper", one owned thread,
// jobs in order): its reports are cut off, it loses its thread affinity, and the reaper
// takes it down and deletes it there (root commands may take many seconds); the new
// tunnel starts by a queued call once the old one is gone, so two tunnels never work on
// one interface at once. The GUI thread never waits on a replaced tunnel. The start-up
// clean-up of an earlier run is the reaper's first job, so a first tunnel waits for it too.
//
// Failures: nothing throws out of the public calls; errors become records and log lines.
// No password is ever logged.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "app/app_service.h"
#include "app/vpn_control.h"
#include "core/system/owned_thread.h"
#include "wrappers/tunnel_wrapper.h"
#include "wrappers/wireguard_config.h"

namespace corvan {

class ConfigManager;

// What vpn_connect asks the tunnel factory for.
struct TunnelRequest {
    std::string type;  // "wireguard" or anything else (OpenVPN)
    std::filesystem::path config_path;
    std::string auth_user;  // only for type "openvpn"
    std::string auth_pass;
    std::filesystem::path tool_dir;  // holds "openvpn" and "wireguard" (root's own folder)
    std::filesystem::path runtime_dir;  // the private runtime folder of this data folder
};

// A built tunnel: its wrapper and how to start it. Building may throw (a missing OpenVPN
// program); the start reports its problems through the wrapper's `error`.
struct TunnelHandle {
    std::shared_ptr<TunnelWrapper> wrapper;
    std::function<void()> start;
};
using TunnelFactory = std::function<TunnelHandle(const TunnelRequest&)>;

// The real wrappers: WireGuardWrapper for "wireguard", OpenVPNWrapper otherwise.
TunnelHandle make_system_tunnel(const TunnelRequest& request);

// The external address text of the up record from the two services' answers.
struct AddressServices {
    std::string geo_url;   // asked with GEO_QUERY appended
    std::string echo_url;  // asked as it stands
    std::chrono::seconds timeout{10};
    std::optional<std::filesystem::path> ca_file;  // trust anchors (tests); none: the store
    std::stop_token stop;
};
inline constexpr const char* GEO_QUERY = "/json/?fields=query,country,countryCode";
// "203.0.113.7 (Germany)", the echo's trimmed reply, or "Unavailable". Never throws.
// `debug_note` receives the first service's failure text (for the debug log line).
std::string lookup_external_address(const AddressServices& services, std::string* debug_note = nullptr);
// The address text of one geolocation reply body; throws when it is not a JSON object.
std::string address_from_geo_reply(const std::string& body);

class VpnGuard : public QObject, public AppService, public VpnControl {
    Q_OBJECT

public:
    static constexpr const char* LOGGER_NAME = "src.core.app_controller";

    // What a loss does besides the record: the controller pauses the queue and aborts
    // every upload connection (`cut_uploads`), and sends `vpn_lost` (`send_lost`).
    struct KillSwitch {
        std::function<void()> cut_uploads;
        std::function<void()> send_lost;
    };
    struct Options {
        TunnelFactory factory = make_system_tunnel;
        std::optional<std::filesystem::path> address_ca_file;
        std::chrono::seconds address_timeout{10};
        // The private folder of tunnel secrets, emptied by start().
        std::filesystem::path runtime_dir = VpnRuntimeDir::default_path();
        // The WireGuard interface start() removes when an earlier run left it ("": none).
        std::string stale_interface = IFACE_NAME;
        // How start()'s clean-up gets root rights (tests hand in their own; none: detect()).
        std::optional<Elevation> elevation;
    };

    VpnGuard(ConfigManager& config, std::filesystem::path tool_dir, KillSwitch kill_switch, Options options,
             QObject* parent = nullptr);
    VpnGuard(ConfigManager& config, std::filesystem::path tool_dir, KillSwitch kill_switch,
             QObject* parent = nullptr);
    ~VpnGuard() override;

    // ---- VpnControl (GUI thread) ----------------------------------------------------------
    VpnAvailability vpn_can_connect() override;
    void vpn_connect() override;
    void vpn_disconnect() override;

    bool vpn_connected() const { return _vpn_connected; }
    // Losses that tripped the kill switch (for tests and the log).
    int kill_switch_trips() const { return _trips; }
    // The last record published (empty map before the first).
    QVariantMap last_status() const { return _last_status; }
    // Test seam: how tunnels are built from now on (default make_system_tunnel).
    void set_tunnel_factory(TunnelFactory factory) { _options.factory = std::move(factory); }
    void set_address_ca_file(std::optional<std::filesystem::path> ca_file) { _options.address_ca_file = std::move(ca_file); }
    // The current tunnel's wrapper (null before the first connect).
    std::shared_ptr<TunnelWrapper> wrapper() const { return _vpn_wrapper; }

    // ---- AppService -----------------------------------------------------------------------
    std::string name() const override { return "vpn-guard"; }
    // Removes what an earlier run of this data folder left: its OpenVPN (through its
    // recorded management socket first, then one root request that stop() gives up), the
    // WireGuard interface, the secrets in the private runtime folder; on the reaper
    // thread, start() returns at once. A stale tunnel that still runs keeps its record and
    // socket, and a failed record says so (vpn.earlier_tunnel_still_up).
    void start() noexcept override;
    // Takes a tunnel down (blocking) and joins the guard's threads within `bound`.
    bool stop(std::chrono::milliseconds bound) noexcept override;

signals:
    void status_changed(QVariantMap status);

private:
    // The body of start(), on the reaper.
    // Empty, or why a tunnel of an earlier run still stands (then its record stays).
    static std::string clean_up_earlier_run(const std::filesystem::path& runtime_dir, const std::string& iface,
                                            const Elevation& elevation,
                                            const std::shared_ptr<std::atomic<bool>>& closing);
    void _publish(QVariantMap status);
    QVariantMap _record(bool connected, const std::string& type, const std::string& ip, const std::string& error);
    void _on_vpn_connected(std::uint64_t generation);
    void _on_vpn_disconnected(std::uint64_t generation);
    void _on_vpn_error(std::uint64_t generation, const QString& text);
    void _on_vpn_still_up(std::uint64_t generation, const QString& reason);
    void _on_address(std::uint64_t generation, const std::string& type, const std::string& address);
    void _trip(const char* why);
    // Hands the current tunnel's teardown to the reaper (stop).
    void _close_on_reaper();
    void _reap_threads();
    // Hands the current wrapper to the reaper, which takes it down and deletes it.
    void _replace_current();
    std::string _type() const;

    ConfigManager& _config;
    std::filesystem::path _tool_dir;
    KillSwitch _kill;
    Options _options;

    std::shared_ptr<TunnelWrapper> _vpn_wrapper;
    bool _vpn_connected = false;
    std::string _address;  // the current tunnel's external address, once looked up
    // The current tunnel reported "up" and was not given up since: a loss of it trips the
    // kill switch (also when its loss came as an error first).
    bool _was_up = false;
    bool _tripped = false;  // the current tunnel's loss already tripped
    // The current tunnel's last report was an error: its end keeps that record (the reason
    // stays shown) instead of a plain "down".
    bool _error_shown = false;
    std::shared_ptr<std::atomic<bool>> _user_initiated_disconnect = std::make_shared<std::atomic<bool>>(false);
    // The last teardown started on a "vpn-teardown" thread: its tunnel, and whether it ended.
    struct Teardown {
        const TunnelWrapper* wrapper = nullptr;
        std::atomic<bool> done{false};
    };
    std::shared_ptr<Teardown> _teardown;
    TunnelGenerationGate _gate;
    int _trips = 0;
    QVariantMap _last_status;
    bool _stopped = false;
    // Set by stop(): the start-up clean-up on the reaper gives its root requests up.
    std::shared_ptr<std::atomic<bool>> _closing = std::make_shared<std::atomic<bool>>(false);
    std::list<OwnedThread> _threads;
    // The tunnel start waiting for the reaper (0: none); a disconnect cancels it.
    std::uint64_t _pending_start = 0;
    class Reaper;
    std::unique_ptr<Reaper> _reaper;
};

}  // namespace corvan
