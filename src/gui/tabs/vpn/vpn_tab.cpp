/*
 * Builds the VPN page and keeps it in step with two sources, the stored profiles and the statuses
 * published by the controller. A change of selection updates _selected_id, rebuilds the cards from
 * the settings and asks for a configuration check, whose result is shown only if it still belongs
 * to the selected profile. Connect and Disconnect just pass the request to _vpn; what came of it
 * returns through _on_vpn_status_changed, which brings the status card and the buttons to their
 * next state. A control has to be bound, by set_controller or set_vpn_control, before a connect is
 * possible.
 */
#include "gui/tabs/vpn/vpn_tab.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <exception>
#include <filesystem>

#include "app/app_controller.h"
#include "app/vpn/vpn_guard.h"
#include "app/vpn/vpn_profiles.h"
#include "app/vpn_control.h"
#include "core/settings/settings_keys.h"
#include "gui/gui_text.h"
#include "gui/palette.h"
#include "gui/tabs/vpn/add_profile_dialog.h"
#include "gui/tabs/vpn/vpn_page_data.h"
#include "gui/tabs/vpn/vpn_profile_card.h"
#include "gui/widgets/card_frame.h"
#include "gui/widgets/kill_switch_notice.h"
#include "gui/widgets/page_log.h"
#include "gui/widgets/scroll_page.h"
#include "gui/widgets/styled_button.h"

namespace corvan {

using namespace palette;

namespace {

// The first arg() call fills %1 to %3 together, and each later call fills the lowest placeholder
// left. The radius therefore has to come before the font size, against the order of the
// parameters. For ("vpnConnectBtn", 14, "10px 28px", 8) the result has border-radius 8px,
// font-size 14px and padding 10px 28px.
QString gradient_button_style(const char* name, int font_px, const char* padding, int radius) {
    return QStringLiteral(
               "QPushButton#%1 { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 %2, stop:1 %3); "
               "color: white; border: none; border-radius: %4px; font-size: %5px; font-weight: bold; padding: %6; }"
               "QPushButton#%1:hover { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #1a4a80, "
               "stop:1 #00e8ff); }")
        .arg(QLatin1String(name), GRADIENT_DARK, ACCENT)
        .arg(radius)
        .arg(font_px)
        .arg(QLatin1String(padding));
}

QString section_title_style() {
    return QStringLiteral("font-size: 15px; font-weight: bold; color: %1; margin-top: 4px;").arg(ACCENT);
}

// The second rule strips border and background from direct children of the type named in
// `children`. Labels inside nested layouts are covered too, because a layout is no widget and its
// labels become children of the card itself. A widget inside another widget of the card would not
// match.
QString card_style(const char* name, const char* background, int radius, const char* children) {
    return QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: %4px; }"
                          "QFrame#%1 > %5 { border: none; background: transparent; }")
        .arg(QLatin1String(name), background, BORDER)
        .arg(radius)
        .arg(QLatin1String(children));
}

// The label has no parent yet; the layout it is added to hands it to that layout's widget, which
// then owns it.
QLabel* text_label(const QString& text, const QString& style) {
    auto* label = new QLabel(text);
    label->setStyleSheet(style);
    return label;
}

}  // namespace

// The widgets must exist before the profiles are loaded, since loading fills _profiles_layout and
// may hide _root_warning.
VPNTab::VPNTab(const TabContext& ctx, QWidget* parent) : QWidget(parent), _config(ctx.config), _tr(ctx.tr) {
    setObjectName("vpnTab");
    _setup_ui();
    _load_profiles();
}

VPNTab::~VPNTab() = default;

QString VPNTab::_t(std::string_view key, const TrArgs& values) const { return translate(_tr, key, values); }

AppController* VPNTab::controller() const { return _controller; }

AddProfileDialog* VPNTab::add_dialog() const { return _dialog; }

void VPNTab::set_controller(AppController* controller) {
    _controller = controller;
    if (!controller) return;
    // Replaces a control given earlier through set_vpn_control, so a test that wants its own
    // control has to set it after this call.
    _vpn = controller->vpn_guard();
    // Qt::UniqueConnection makes a second call with the same controller harmless; otherwise each
    // status would be rendered and logged twice. It works only with a member function as the slot,
    // so this cannot become a lambda.
    connect(controller, &AppController::vpn_status_changed, this, &VPNTab::_on_vpn_status_changed,
            Qt::UniqueConnection);
    _kill_notice->bind(controller);
}

// ---- layout -------------------------------------------------------------------------------------

void VPNTab::_setup_ui() {
    QVBoxLayout* layout = make_scroll_page(this).layout;

    // Header.
    auto* header = new QWidget;
    auto* hdr_lay = new QHBoxLayout(header);
    hdr_lay->setContentsMargins(0, 0, 0, 0);
    auto* title_col = new QVBoxLayout;
    title_col->addWidget(
        text_label(_t("vpn.title"), QStringLiteral("font-size: 22px; font-weight: bold; color: %1;").arg(ACCENT)));
    title_col->addWidget(text_label(_t("vpn.subtitle"), QStringLiteral("font-size: 13px; color: %1;").arg(TEXT_DIM)));
    hdr_lay->addLayout(title_col);
    hdr_lay->addStretch();
    layout->addWidget(header);

    // Warning line: findings of the selected profile's configuration check.
    _root_warning = new QLabel;
    _root_warning->setObjectName("vpnWarning");
    // The findings contain paths and names from the user's files, which a label would otherwise
    // take for rich text if they look like markup.
    _root_warning->setTextFormat(Qt::PlainText);
    _root_warning->setAlignment(Qt::AlignCenter);
    _root_warning->setWordWrap(true);
    // %1 appears twice, so one argument colours both the text and the border.
    _root_warning->setStyleSheet(QStringLiteral("color: %1; font-size: 11px; font-weight: bold; padding: 8px; "
                                                "background: #2a1a00; border: 1px solid %1; border-radius: 6px;")
                                     .arg(YELLOW));
    _root_warning->hide();
    layout->addWidget(_root_warning);

    // Status card: the shield and the state on the left, the buttons on the right with the
    // line that says what the last click came to (the log may be out of view).
    auto* status_card = new QFrame;
    status_card->setObjectName("vpnStatusCard");
    status_card->setStyleSheet(card_style("vpnStatusCard", vpn_page::BG_CARD_ALT, 14, "QLabel"));
    auto* sc_lay = new QHBoxLayout(status_card);
    sc_lay->setContentsMargins(24, 16, 24, 16);
    sc_lay->setSpacing(16);
    _status_icon = text_label(QString::fromUtf8("\U0001F6E1"), QStringLiteral("font-size: 36px;"));
    _status_icon->setAlignment(Qt::AlignCenter);
    _status_label = new QLabel;
    _status_label->setObjectName("vpnStatusWord");
    _status_detail = new QLabel;
    _status_detail->setObjectName("vpnStatusDetail");
    _status_detail->setTextFormat(Qt::PlainText);  // tunnel errors and the address service's reply
    _status_detail->setWordWrap(true);
    // Needs both status labels, hence its place after their creation. It shows the same state as
    // the last branch of _on_vpn_status_changed, but writes no log line.
    _set_status(_t("vpn.status_inactive"), _t("vpn.no_vpn"), TEXT_DIM, false);
    // Shown from a loss that tripped the kill switch until the user resumes or reconnects.
    _kill_notice = new KillSwitchNotice(
        [this](const QString& time) { return _t("vpn.kill_switch_tripped", {{"time", time.toStdString()}}); });
    _kill_notice->setObjectName("vpnKillSwitchNotice");
    // _log_output is created further down, so this handler must not run during the setup. It does
    // not, because the notice gets its controller only in set_controller, after the constructor.
    connect(_kill_notice, &KillSwitchNotice::changed, this, [this](bool shown) {
        if (shown) _log(_kill_notice->text());
    });
    auto* state_col = new QVBoxLayout;
    state_col->setSpacing(4);
    state_col->addWidget(_status_label);
    state_col->addWidget(_status_detail);
    state_col->addWidget(_kill_notice);
    sc_lay->addWidget(_status_icon);
    // The stretch gives the spare width to the state column, so long wrapped errors have room
    // while the icon and the buttons keep their size.
    sc_lay->addLayout(state_col, 1);

    // Width, radius, font size and padding repeat the values given to the Connect button below;
    // the two buttons stay the same size only if both places are changed together.
    const QString big_button = QStringLiteral("min-width: 160px; border-radius: 8px; font-size: 14px; "
                                              "font-weight: bold; padding: 10px 28px;");
    // The .arg(BORDER) belongs to the second literal alone, as a member call binds tighter than +.
    // The :disabled rule is needed because the gradient set for the button's id would otherwise
    // also apply while it is disabled, that is during a connect and while connected.
    _connect_btn = styled_button(
        _t("vpn.connect_btn"), "vpnConnectBtn",
        gradient_button_style("vpnConnectBtn", 14, "10px 28px", 8) +
            QStringLiteral("QPushButton#vpnConnectBtn { min-width: 160px; }"
                           "QPushButton#vpnConnectBtn:disabled { background: %1; color: #555577; }")
                .arg(BORDER),
        44);
    _disconnect_btn = styled_button(
        _t("vpn.disconnect_btn"), "vpnDisconnectBtn",
        QStringLiteral("QPushButton#vpnDisconnectBtn { background: transparent; color: %1; border: 1px solid #3a0a0a; %2 }"
                       "QPushButton#vpnDisconnectBtn:hover { background: rgba(255,23,68,0.1); border-color: %1; }"
                       "QPushButton#vpnDisconnectBtn:disabled { background: transparent; color: #333355; "
                       "border-color: #1e1e30; }")
            .arg(RED_STRONG, big_button),
        44);
    // Nothing can be disconnected until a status with `connected` arrives, which is what enables
    // the button.
    _disconnect_btn->setEnabled(false);
    connect(_connect_btn, &QPushButton::clicked, this, &VPNTab::_connect_vpn);
    connect(_disconnect_btn, &QPushButton::clicked, this, &VPNTab::_disconnect_vpn);
    auto* btn_col = new QVBoxLayout;
    btn_col->setSpacing(6);
    auto* btn_row = new QHBoxLayout;
    btn_row->setSpacing(12);
    btn_row->addWidget(_connect_btn);
    btn_row->addWidget(_disconnect_btn);
    // Together with the stretch added after the note, this keeps the buttons and their note
    // vertically centred in the card.
    btn_col->addStretch();
    btn_col->addLayout(btn_row);
    _connect_note = outcome_note("vpnConnectNote");
    btn_col->addWidget(_connect_note);
    btn_col->addStretch();
    sc_lay->addLayout(btn_col);
    layout->addWidget(status_card);

    // Below the status: the profiles on the left, the kill switch and the log on the right,
    // the log taking the height the window has.
    auto* body = new QHBoxLayout;
    body->setSpacing(16);
    auto* left = new QVBoxLayout;
    left->setSpacing(8);
    auto* right = new QVBoxLayout;
    right->setSpacing(8);
    body->addLayout(left, 1);
    body->addLayout(right, 1);

    // Profiles.
    auto* prof_header = new QHBoxLayout;
    prof_header->addWidget(text_label(_t("vpn.profiles_title"), section_title_style()));
    prof_header->addStretch();
    _add_btn = styled_button(_t("vpn.add_profile"), "vpnAddProfileBtn",
                             gradient_button_style("vpnAddProfileBtn", 12, "6px 16px", 6), 0);
    connect(_add_btn, &QPushButton::clicked, this, &VPNTab::_add_profile);
    prof_header->addWidget(_add_btn);
    left->addLayout(prof_header);
    _profile_note = outcome_note("vpnProfileNote");
    left->addWidget(_profile_note);

    _profiles_widget = new QWidget;
    _profiles_widget->setStyleSheet(QStringLiteral("background: transparent;"));
    _profiles_layout = new QVBoxLayout(_profiles_widget);
    _profiles_layout->setContentsMargins(0, 0, 0, 0);
    _profiles_layout->setSpacing(6);
    // The stretch keeps a short list at the top. _rebuild_profiles removes it along with the cards
    // and adds a new one at the end.
    _profiles_layout->addStretch();
    left->addWidget(_profiles_widget, 1);

    // Settings: the kill switch.
    right->addWidget(text_label(_t("vpn.settings_title"), section_title_style()));
    auto* settings_card = new QFrame;
    settings_card->setObjectName("vpnSettingsCard");
    // card_style covers one child type per call, so it is called twice to reach the checkbox as
    // well as the description. The frame rule is merely repeated with the same values.
    settings_card->setStyleSheet(card_style("vpnSettingsCard", BG, 10, "QLabel") +
                                 card_style("vpnSettingsCard", BG, 10, "QCheckBox"));
    auto* s_lay = new QVBoxLayout(settings_card);
    s_lay->setContentsMargins(20, 16, 20, 16);
    s_lay->setSpacing(8);
    _kill_switch_cb = new QCheckBox(label_text(_t("vpn.kill_switch")));
    _kill_switch_cb->setObjectName("vpnKillSwitch");
    _kill_switch_cb->setStyleSheet(QStringLiteral("font-size: 13px; font-weight: bold; color: %1;").arg(TEXT));
    // The stored value is applied before the signal is connected, so showing it does not write it
    // back. Without a settings document the box shows the switch as on.
    _kill_switch_cb->setChecked(_config ? settings::get(*_config, settings::VPN_KILL_SWITCH) : true);
    connect(_kill_switch_cb, &QCheckBox::stateChanged, this, &VPNTab::_save_kill_switch);
    auto* ks_desc = text_label(_t("vpn.kill_switch_desc"), QStringLiteral("color: %1; font-size: 11px;").arg(TEXT_DIM));
    ks_desc->setWordWrap(true);
    s_lay->addWidget(_kill_switch_cb);
    s_lay->addWidget(ks_desc);
    right->addWidget(settings_card);

    // Log.
    auto* log_card = new QFrame;
    log_card->setObjectName("vpnLogCard");
    log_card->setStyleSheet(QStringLiteral("QFrame#vpnLogCard { background: %1; border: 1px solid %2; "
                                           "border-radius: 10px; } QFrame#vpnLogCard QLabel { border: none; "
                                           "background: transparent; }")
                                .arg(BG, BORDER));
    auto* log_lay = new QVBoxLayout(log_card);
    log_lay->setContentsMargins(20, 16, 20, 16);
    log_lay->setSpacing(8);
    log_lay->addWidget(
        text_label(_t("vpn.log_title"), QStringLiteral("font-size: 14px; font-weight: bold; color: %1;").arg(ACCENT)));
    _log_output = new QTextEdit;
    _log_output->setObjectName("vpnLog");
    setup_page_log(_log_output, 0);  // the log lasts as long as the page
    _log_output->setMinimumHeight(90);
    _log_output->setStyleSheet(QStringLiteral("QTextEdit { background: %1; color: %2; font-family: monospace; "
                                              "font-size: 11px; border: 1px solid %3; border-radius: 8px; "
                                              "padding: 8px; }")
                                   .arg(BG_DARK, TEXT_DIM, BORDER));
    log_lay->addWidget(_log_output);
    right->addWidget(log_card, 1);

    layout->addLayout(body, 1);
}

// Both labels take the same colour, and each call replaces their whole style sheet, so nothing of
// the previous state remains. `bold` concerns the detail line only; the state word is bold in any
// case.
void VPNTab::_set_status(const QString& word, const QString& detail, const char* colour, bool bold) {
    _status_label->setText(word);
    _status_label->setStyleSheet(
        QStringLiteral("color: %1; font-size: 28px; font-weight: bold; letter-spacing: 3px;").arg(colour));
    _status_detail->setText(detail);
    _status_detail->setStyleSheet(
        QStringLiteral("color: %1; font-size: 12px;%2").arg(colour, bold ? " font-weight: bold;" : ""));
}

void VPNTab::_log(const QString& msg) { append_page_log_line(_log_output, msg, TEXT_DIM); }

void VPNTab::_report(QLabel* note, const QString& msg, Outcome outcome) {
    _log(msg);
    show_outcome(note, msg, outcome);
}

void VPNTab::_save_kill_switch() {
    if (!_config) return;
    // Qt does not support exceptions that leave a slot, so a failed write has to end here, as a
    // line in the log.
    try {
        settings::set(*_config, settings::VPN_KILL_SWITCH, _kill_switch_cb->isChecked());
    } catch (const std::exception& e) {
        _log(_t("vpn.error_line", {{"err", std::string(e.what())}}));
    }
}

// ---- profile list -------------------------------------------------------------------------------

std::vector<VpnProfileCard*> VPNTab::cards() const {
    // The layout is the only list of cards. Its stretch has no widget and the "no profiles" label
    // is of another type, so the cast drops both. Cards replaced by a rebuild are already out of
    // the layout and are not returned, even if they still await deletion.
    std::vector<VpnProfileCard*> out;
    for (int i = 0; i < _profiles_layout->count(); ++i) {
        if (auto* card = qobject_cast<VpnProfileCard*>(_profiles_layout->itemAt(i)->widget())) out.push_back(card);
    }
    return out;
}

void VPNTab::_load_profiles() {
    if (!_config) return;
    // Has to be read first, since the rebuild marks the card with this id and the check looks its
    // record up.
    _selected_id = QString::fromStdString(settings::get(*_config, settings::VPN_ACTIVE_PROFILE_ID));
    _rebuild_profiles();
    _check_selected();
}

void VPNTab::_rebuild_profiles() {
    while (QLayoutItem* item = _profiles_layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // The old card stays a child of _profiles_widget until the event loop deletes it; left
            // visible, it would be painted among the new ones.
            w->hide();
            w->deleteLater();  // a rebuild runs from inside a card's own handlers
        }
        // takeAt hands the item over to the caller, and deleting an item does not delete its
        // widget, so the two are released separately. For the stretch there is only the item.
        delete item;
    }
    const Json profiles = vpn_profiles::list(_config);
    if (profiles.empty()) {
        auto* empty = new QLabel(_t("vpn.no_profiles"));
        empty->setObjectName("vpnNoProfiles");
        empty->setAlignment(Qt::AlignCenter);
        empty->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; padding: 24px;").arg(vpn_page::EMPTY_TEXT));
        _profiles_layout->addWidget(empty);
    } else {
        for (const auto& record : profiles) {
            // The test for an empty selection keeps every card unmarked when nothing is selected,
            // even if a record yields an empty id.
            const bool selected =
                !_selected_id.isEmpty() && QString::fromStdString(vpn_profiles::field(record, "id")) == _selected_id;
            // The cards end up as children of this page's widgets, so `this` outlives their
            // callbacks.
            _profiles_layout->addWidget(new VpnProfileCard(
                record, selected, [this](const QString& pid) { _select_profile(pid); },
                [this](const QString& pid) { _delete_profile(pid); }, _tr));
        }
    }
    _profiles_layout->addStretch();
}

void VPNTab::_select_profile(const QString& pid) {
    // `pid` may be _selected_id itself, as in _connect_vpn. There is no early return for an id
    // that is already selected, because that caller counts on the settings being written again.
    _selected_id = pid;
    if (_config) {
        try {
            vpn_profiles::select(*_config, pid.toStdString());
        } catch (const std::exception& e) {
            _report(_profile_note, _t("vpn.error_line", {{"err", std::string(e.what())}}), Outcome::Failed);
        }
    }
    _rebuild_profiles();
    _check_selected();
}

void VPNTab::_add_profile() {
    // At most one dialog is open; another click on Add brings the existing one to the front with
    // what was typed so far.
    if (_dialog) {
        _dialog->raise();
        _dialog->activateWindow();
        return;
    }
    auto* dialog = new AddProfileDialog(this, _tr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The dialog can still be read here: WA_DeleteOnClose only schedules its deletion, which
    // happens once control is back in the event loop.
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        const Json record = dialog->get_profile();
        const QString name = QString::fromStdString(vpn_profiles::field(record, "name"));
        if (_config) {
            try {
                vpn_profiles::add(*_config, record);
            } catch (const std::exception& e) {
                _report(_profile_note, _t("vpn.error_line", {{"err", std::string(e.what())}}), Outcome::Failed);
                // Leaves before the selection changes, so _selected_id does not point to a profile
                // whose storing failed.
                return;
            }
        }
        // No select() is called here; _connect_vpn passes the id through _select_profile before it
        // connects.
        _selected_id = QString::fromStdString(vpn_profiles::field(record, "id"));
        _rebuild_profiles();
        _check_selected();
        _report(_profile_note, _t("vpn.profile_added", {{"name", name.toStdString()}}), Outcome::Done);
    });
    // A closed dialog is deleted later; from its end on, the button opens a new one.
    connect(dialog, &QDialog::finished, this, [this] { _dialog = nullptr; });
    _dialog = dialog;
    // open() returns at once, so the outcome arrives only through the two connections above.
    dialog->open();
}

void VPNTab::_delete_profile(const QString& pid) {
    // Taken before _selected_id is cleared below; it also tells remove() whether the active
    // profile is the one that goes.
    const bool was_active = !pid.isEmpty() && pid == _selected_id;
    if (_config) {
        try {
            vpn_profiles::remove(*_config, pid.toStdString(), was_active);
        } catch (const std::exception& e) {
            _report(_profile_note, _t("vpn.error_line", {{"err", std::string(e.what())}}), Outcome::Failed);
        }
    }
    if (was_active) {
        _selected_id.clear();
        // With the selection gone no record is found, which takes down a warning that belonged to
        // the deleted profile.
        _check_selected();
    }
    _rebuild_profiles();
}

// ---- configuration check of the selected profile ---------------------------------------------------

void VPNTab::_check_selected() {
    const Json record = vpn_profiles::find(vpn_profiles::list(_config), _selected_id.toStdString());
    if (record.is_null()) {
        // Forgetting the finding lets the same text be logged again if a later selection brings it
        // back.
        _shown_finding.clear();
        _root_warning->hide();
        return;
    }
    // One check runs at a time, and requests made meanwhile collapse into a single flag. Example:
    // A is being checked and the user picks B, then C; A's result is dropped in _show_check and
    // the next check reads C, while B is never checked.
    if (_check.running()) {
        _check_again = true;
        return;
    }
    // The worker gets copies of the two strings and touches no member of the page. A record
    // without a protocol is checked as OpenVPN.
    const std::string protocol = vpn_profiles::field(record, "protocol", "openvpn");
    const std::string path = vpn_profiles::field(record, "config_path");
    // Travels with the check so that _show_check can tell whether the result still belongs to the
    // selection.
    const QString pid = _selected_id;
    _check.start([protocol, path](std::stop_token) { return check_vpn_config(protocol, path); },
                 [this, pid, path](VpnConfigCheck result) { _show_check(pid, result, QString::fromStdString(path)); },
                 [this](const std::string&) {
                     // This callback shows nothing, but it has to start the check asked for in the
                     // meantime, which would otherwise wait for the next change of selection.
                     if (_check_again) {
                         _check_again = false;
                         _check_selected();
                     }
                 });
}

void VPNTab::_show_check(const QString& pid, const VpnConfigCheck& result, const QString& path) {
    // The flag counts even if the id is the same, because the profile was selected again after the
    // check had started. It is cleared before the call since _check_selected may set it anew. A
    // dropped result emits no profile_checked.
    if (_check_again || pid != _selected_id) {
        _check_again = false;
        _check_selected();
        return;
    }
    QString finding;
    // A problem with the file itself is shown alone; the two warnings below apply to a file that
    // passed, and both may appear, separated by a space.
    if (!result.ok()) {
        finding = AddProfileDialog::problem_text(_tr, result, path);
    } else {
        const auto listed = [](const std::vector<std::string>& items) {
            std::string out;
            // Puts the separator before each item but the first: {"up", "down"} becomes "up,
            // down".
            for (const auto& d : items) out += (out.empty() ? "" : ", ") + d;
            return out;
        };
        if (!result.script_directives.empty())
            finding = _t("vpn.script_warning", {{"names", listed(result.script_directives)}});
        if (!result.root_paths.empty()) {
            if (!finding.isEmpty()) finding += QLatin1Char(' ');
            finding += _t("vpn.root_paths_warning", {{"paths", listed(result.root_paths)}});
        }
    }
    if (finding.isEmpty()) {
        _root_warning->hide();
    } else {
        _root_warning->setText(QString::fromUtf8("\u26A0 ") + finding);
        _root_warning->show();
        // Each connect selects the profile again and so repeats the check; an unchanged finding
        // stays on show without another log line.
        if (finding != _shown_finding) _log(finding);
    }
    // Stored even when empty, so a finding that goes away and comes back is logged again.
    _shown_finding = finding;
    emit profile_checked();
}

// ---- connect, disconnect, status -------------------------------------------------------------------

void VPNTab::_connect_vpn() {
    if (!_vpn) {
        _report(_connect_note, _t("vpn.controller_not_ready"), Outcome::Failed);
        return;
    }
    if (_selected_id.isEmpty()) {
        _report(_connect_note, _t("vpn.select_profile_first"), Outcome::Failed);
        return;
    }
    _connect_note->hide();
    // Writes the profile into the settings that the control reads, so it must come before
    // vpn_connect.
    _select_profile(_selected_id);
    // Done before vpn_connect, so that a status published during that call is not overwritten
    // afterwards. The button comes back with the first status that reports an error or no
    // connection.
    _connect_btn->setEnabled(false);
    _connect_btn->setText(_t("vpn.connecting_label"));
    const std::string name = vpn_profiles::name_of(vpn_profiles::list(_config), _selected_id.toStdString());
    _log(_t("vpn.connect_to_name", {{"name", name}}));
    _vpn->vpn_connect();
}

void VPNTab::_disconnect_vpn() {
    if (!_vpn) return;
    _log(_t("vpn.disconnecting"));
    _vpn->vpn_disconnect();
}

// A key missing from the map reads as false or as an empty text, so an empty map is rendered as
// inactive. The order of the branches decides mixed cases: {connecting, error} shows as
// connecting, and {connected, error} shows the error with both buttons enabled.
void VPNTab::_on_vpn_status_changed(const QVariantMap& status) {
    const bool connected = status.value("connected").toBool();
    const bool connecting = status.value("connecting").toBool();
    const QString type = status.value("type").toString().toUpper();
    const QString ip = status.value("ip").toString();
    // A reason of the guard may be a message: shown in the user's language.
    const QString error = render_text(_tr, status.value("error").toString());

    if (connecting && !connected) {
        // Leaves the buttons as they are and logs nothing; a click on Connect has already done
        // both.
        _set_status(_t("vpn.status_connecting"), _t("vpn.connecting_to", {{"type", type.toStdString()}}), YELLOW, false);
    } else if (!error.isEmpty()) {
        // Connected with an error: a disconnect that failed, and the tunnel still stands
        // (it can be disconnected again).
        _set_status(_t("vpn.status_error"), error, RED_STRONG, false);
        _log(_t("vpn.error_line", {{"err", error.toStdString()}}));
        _connect_btn->setEnabled(true);
        _connect_btn->setText(_t("vpn.connect_btn"));
        _disconnect_btn->setEnabled(connected);
    } else if (connected) {
        // The tunnel may be up before its address is known. The placeholder then stands in the
        // card and in the log line, and a later status that carries the address replaces it in the
        // card.
        const QString address = ip.isEmpty() ? _t("vpn.determining_ip") : ip;
        _set_status(_t("vpn.status_connected"), type + QString::fromUtf8("  \u00B7  IP: ") + address, GREEN, true);
        _connect_btn->setEnabled(false);
        _connect_btn->setText(_t("vpn.connected_label"));
        _disconnect_btn->setEnabled(true);
        _log(_t("vpn.connected_via", {{"type", type.toStdString()}, {"ip", address.toStdString()}}));
    } else {
        _set_status(_t("vpn.status_inactive"), _t("vpn.no_vpn"), TEXT_DIM, false);
        _connect_btn->setEnabled(true);
        _connect_btn->setText(_t("vpn.connect_btn"));
        _disconnect_btn->setEnabled(false);
        _log(_t("vpn.disconnected"));
    }
}

}  // namespace corvan
