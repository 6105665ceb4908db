#pragma once

// VPNTab (page 5): the user's saved VPN profiles as cards, the add-profile dialog, connect
// and disconnect, the kill-switch flag, the tunnel's status card and the page's own log.
//
// The page starts and stops no tunnel: connect and disconnect go to the bound VpnControl
// (the controller's VPN guard), and every VpnStatus the controller publishes through
// AppController::vpn_status_changed is rendered on its own (connecting, error, connected,
// inactive); a loss that tripped the kill switch shows a banner with its time in the
// status card until the user resumes the queue or a tunnel comes up. Choosing a profile copies it into the flat keys the guard reads
// (`vpn_type`, `vpn_config_path`, `vpn_auth_user`, `vpn_auth_pass`; app/vpn/vpn_profiles),
// again right before each connect; deleting the active profile clears that copy. The
// kill switch reaches the guard only as the stored `vpn_kill_switch`.
//
// Texts from outside (the tunnel's error, the address service's reply, names and paths
// from the user's files) are shown and logged as plain text. Passwords are never shown or
// logged; they live only in the encrypted settings document.
//
// Threads: interface thread only. The check of the selected profile's configuration file
// (missing file, WireGuard problems, an OpenVPN file that runs programs as root) runs on
// an owned worker (`vpn-profile-check`) and shows its finding in the warning line under
// the header and in the log. Dialogs are opened with open().

#include <QPointer>
#include <QVariantMap>
#include <QWidget>

#include "app/vpn/vpn_config_check.h"
#include "gui/background_job.h"
#include "gui/tab_context.h"
#include "gui/widgets/card_frame.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTextEdit;
class QVBoxLayout;

namespace corvan {

class AddProfileDialog;
class AppController;
class KillSwitchNotice;
class VpnControl;
class VpnProfileCard;

class VPNTab : public QWidget {
    Q_OBJECT

public:
    explicit VPNTab(const TabContext& ctx, QWidget* parent = nullptr);
    ~VPNTab() override;

    QString _t(std::string_view key, const TrArgs& values = {}) const;

    // ---- called by the window --------------------------------------------------------------
    // Binds the controller's VPN guard and connects its vpn_status_changed to the status card.
    void set_controller(AppController* controller);
    AppController* controller() const;
    // Replaces the guard's controls (tests); null: connecting logs that the guard is not ready.
    void set_vpn_control(VpnControl* control) { _vpn = control; }

    // ---- handlers (public for tests) ---------------------------------------------------------
    void _load_profiles();
    void _rebuild_profiles();
    void _select_profile(const QString& pid);
    void _add_profile();
    void _delete_profile(const QString& pid);
    void _connect_vpn();
    void _disconnect_vpn();
    void _save_kill_switch();
    void _on_vpn_status_changed(const QVariantMap& status);
    void _log(const QString& msg);

    // ---- widgets and state read by tests -------------------------------------------------------
    const QString& selected_id() const { return _selected_id; }
    QLabel* status_icon() const { return _status_icon; }
    QLabel* status_label() const { return _status_label; }
    QLabel* status_detail() const { return _status_detail; }
    // The kill switch's banner in the status card (hidden unless it holds).
    KillSwitchNotice* kill_notice() const { return _kill_notice; }
    QLabel* warning_label() const { return _root_warning; }
    QPushButton* connect_button() const { return _connect_btn; }
    QPushButton* disconnect_button() const { return _disconnect_btn; }
    QPushButton* add_button() const { return _add_btn; }
    // What the last click on Connect or Disconnect came to, beside the buttons.
    QLabel* connect_note() const { return _connect_note; }
    // What the last change of the profile list came to, under the Add button.
    QLabel* profile_note() const { return _profile_note; }
    QCheckBox* kill_switch() const { return _kill_switch_cb; }
    QTextEdit* log_output() const { return _log_output; }
    QVBoxLayout* profiles_layout() const { return _profiles_layout; }
    std::vector<VpnProfileCard*> cards() const;
    AddProfileDialog* add_dialog() const;
    bool checking_config() const { return _check.running(); }

signals:
    // The check of the selected profile's configuration ended and its finding is shown.
    void profile_checked();

private:
    void _setup_ui();
    void _check_selected();
    void _show_check(const QString& pid, const VpnConfigCheck& result, const QString& path);
    void _set_status(const QString& word, const QString& detail, const char* colour, bool bold);
    // Logs `msg` and shows it in `note`, beside the button whose click it answers.
    void _report(QLabel* note, const QString& msg, Outcome outcome);

    ConfigManager* _config = nullptr;
    Translator* _tr = nullptr;
    QPointer<AppController> _controller;
    VpnControl* _vpn = nullptr;
    QString _selected_id;

    QLabel* _root_warning = nullptr;
    QLabel* _status_icon = nullptr;
    QLabel* _status_label = nullptr;
    QLabel* _status_detail = nullptr;
    KillSwitchNotice* _kill_notice = nullptr;
    QPushButton* _connect_btn = nullptr;
    QPushButton* _disconnect_btn = nullptr;
    QPushButton* _add_btn = nullptr;
    QLabel* _connect_note = nullptr;
    QLabel* _profile_note = nullptr;
    QWidget* _profiles_widget = nullptr;
    QVBoxLayout* _profiles_layout = nullptr;
    QCheckBox* _kill_switch_cb = nullptr;
    QTextEdit* _log_output = nullptr;

    QPointer<AddProfileDialog> _dialog;
    BackgroundJob<VpnConfigCheck> _check{this, "vpn-profile-check"};
    bool _check_again = false;  // the selection changed while a check ran
    QString _shown_finding;     // the warning now shown, so it is logged once
};

}  // namespace corvan
