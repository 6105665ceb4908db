#pragma once

// What the VPN page tests are built from: the page over a scratch settings store and the
// English translator (with a real controller for the status signal), configuration files
// of both kinds, a stand-in for the VPN guard that counts its calls, and a driver that
// fills the add-profile dialog and waits for its file check.

#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextEdit>

#include <memory>
#include <ostream>
#include <string>

#include "app/vpn_control.h"
#include "gui/gui_text.h"
#include "gui/tabs/vpn/add_profile_dialog.h"
#include "gui/tabs/vpn/vpn_tab.h"
#include "gui_pages/page_fixture.h"

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace corvan::testing {

inline constexpr const char* WG_KEY_A = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline constexpr const char* WG_KEY_B = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

inline std::string wireguard_text() {
    return std::string("[Interface]\nPrivateKey = ") + WG_KEY_A + "\nAddress = 10.66.0.2/32\n\n[Peer]\nPublicKey = " +
           WG_KEY_B + "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 10.0.0.1:51820\n";
}

struct FakeGuard : VpnControl {
    int connects = 0;
    int disconnects = 0;
    VpnAvailability vpn_can_connect() override { return {true, ""}; }
    void vpn_connect() override { ++connects; }
    void vpn_disconnect() override { ++disconnects; }
};

struct DialogInput {
    QString name;
    int protocol = 0;  // 0 OpenVPN, 1 WireGuard
    QString path;
    QString user;
    QString pass;
    int provider = 0;
    int country = 0;
};

// The page with the controller's status signal; its connect and disconnect go to `guard`
// (no tunnel is started) unless a test binds the controller's own guard again.
struct VpnRig {
    PageRig rig;
    FakeGuard guard;
    std::unique_ptr<VPNTab> page;

    explicit VpnRig(bool translated = true, bool with_store = true) {
        TabContext ctx = rig.context(translated);
        if (!with_store) ctx.config = nullptr;
        page = std::make_unique<VPNTab>(ctx);
        page->set_controller(rig.controller.get());
        page->set_vpn_control(&guard);
    }

    QString t(std::string_view key, const TrArgs& values = {}) const { return translate(&rig.tr, key, values); }
    Json get(const char* key) const { return rig.config.get(key); }
    std::filesystem::path write(const std::string& name, const std::string& text) const {
        return rig.dir.write(name, text);
    }
    QString log_text() const { return page->log_output()->toPlainText(); }

    // Opens the page's dialog, fills it in and presses OK. Returns the dialog when it is
    // still open afterwards (a warning was shown), null when it accepted.
    AddProfileDialog* add(const DialogInput& in) {
        page->_add_profile();
        AddProfileDialog* dlg = page->add_dialog();
        if (!dlg) return nullptr;
        dlg->name_edit->setText(in.name);
        dlg->provider_combo->setCurrentIndex(in.provider);
        dlg->proto_combo->setCurrentIndex(in.protocol);
        dlg->country_combo->setCurrentIndex(in.country);
        dlg->path_edit->setText(in.path);
        dlg->user_edit->setText(in.user);
        dlg->pass_edit->setText(in.pass);
        QPointer<AddProfileDialog> alive(dlg);
        QSignalSpy checked(dlg, &AddProfileDialog::check_finished);
        QSignalSpy accepted(dlg, &QDialog::accepted);
        dlg->ok_button()->click();
        if (alive && alive->checking()) checked.wait(20000);
        return accepted.count() > 0 ? nullptr : alive.data();
    }
};

}  // namespace corvan::testing
