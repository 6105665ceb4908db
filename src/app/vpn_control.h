#pragma once

// VpnControl: what a page needs of the VPN guard to switch the tunnel: the availability
// check and the connect and disconnect requests. The guard implements it; until one is
// bound, the dashboard's VPN switch shows the "not available" state. Status changes reach
// the pages through AppController::vpn_status_changed.
//
// Threads: called on the interface thread; every call returns at once (the outcome
// arrives as a status).

#include <string>

namespace corvan {

struct VpnAvailability {
    bool available = false;
    std::string reason;  // empty when available; a message (tr_message) for the window to render
};

class VpnControl {
public:
    virtual ~VpnControl() = default;
    virtual VpnAvailability vpn_can_connect() = 0;
    virtual void vpn_connect() = 0;
    virtual void vpn_disconnect() = 0;
};

}  // namespace corvan
