/*
 * Builds the new-profile form and lets it close only after the chosen configuration file has
 * passed a check. OK leads to _validate, which tests the text fields at once and then hands the
 * file to the background job. Both outcomes of the job meet in _on_checked, which accepts the
 * dialog or shows a warning and leaves the form open for another try. A passed check is kept in
 * _checked, and get_profile prefers it to the live fields. The combo boxes are read by index, so
 * their order is tied to the shared tables and to the protocol tests.
 */
#include "gui/tabs/vpn/add_profile_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>

#include "app/vpn/vpn_profiles.h"
#include "gui/gui_text.h"
#include "gui/tabs/vpn/vpn_page_data.h"
#include "gui/widgets/line_icons.h"

namespace corvan {

namespace {

// A string_view need not end in a zero byte, so the length is passed along.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

}  // namespace

AddProfileDialog::AddProfileDialog(QWidget* parent, const Translator* tr) : QDialog(parent), _tr(tr) {
    _setup_form();
}

AddProfileDialog::~AddProfileDialog() = default;

QString AddProfileDialog::_t(std::string_view key, const TrArgs& values) const { return translate(_tr, key, values); }

void AddProfileDialog::_setup_form() {
    setObjectName("vpnAddProfileDialog");
    setWindowTitle(_t("vpn.dlg_title"));
    setMinimumWidth(460);
    setStyleSheet(QStringLiteral("QDialog { background: %1; }").arg(palette::BG_DARK));

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(14);
    auto* form = new QFormLayout;
    form->setSpacing(10);

    name_edit = new QLineEdit;
    name_edit->setObjectName("vpnProfileName");
    name_edit->setPlaceholderText(_t("vpn.dlg_placeholder_name"));
    form->addRow(_t("vpn.dlg_name"), name_edit);

    provider_combo = new QComboBox;
    provider_combo->setObjectName("vpnProfileProvider");
    // Items go in table order because get_profile uses the combo's index to look up VPN_PROVIDERS.
    // Sorting or filtering the list here would store the wrong service.
    for (const auto provider : vpn_page::VPN_PROVIDERS) provider_combo->addItem(qs(provider));
    form->addRow(_t("vpn.dlg_provider"), provider_combo);

    proto_combo = new QComboBox;
    proto_combo->setObjectName("vpnProfileProtocol");
    // Index 0 is OpenVPN and index 1 is WireGuard. _on_proto, browse_filter, _validate and
    // get_profile all depend on these positions.
    proto_combo->addItems({QStringLiteral("OpenVPN"), QStringLiteral("WireGuard")});
    // Connected after the items are added: filling an empty combo moves its index from -1 to 0,
    // and _on_proto would then use path_edit and the login fields while they are still null.
    connect(proto_combo, &QComboBox::currentIndexChanged, this, &AddProfileDialog::_on_proto);
    form->addRow(_t("vpn.dlg_protocol"), proto_combo);

    country_combo = new QComboBox;
    country_combo->setObjectName("vpnProfileCountry");
    // Same index rule as the providers, here with FLAGS. Only the shown text is translated;
    // without a translator the stored country name is shown.
    for (const auto& entry : vpn_page::FLAGS) {
        country_combo->addItem(qs(entry.flag) + QStringLiteral("  ") + (_tr ? _t(entry.key) : qs(entry.country)));
    }
    form->addRow(_t("vpn.dlg_country"), country_combo);

    auto* path_row = new QHBoxLayout;
    path_edit = new QLineEdit;
    path_edit->setObjectName("vpnProfilePath");
    path_edit->setPlaceholderText(_t("vpn.dlg_ph_ovpn"));
    auto* browse = make_folder_button(_t("vpn.dlg_choose_config"));
    browse->setObjectName("vpnProfileBrowse");
    connect(browse, &QPushButton::clicked, this, &AddProfileDialog::_browse);
    path_row->addWidget(path_edit);
    path_row->addWidget(browse);
    form->addRow(_t("vpn.dlg_config"), path_row);

    // The label is a member so that _on_proto can hide it together with its field. Both login rows
    // start visible, which fits the initial OpenVPN choice.
    user_label = new QLabel(_t("vpn.dlg_user_label"));
    user_edit = new QLineEdit;
    user_edit->setObjectName("vpnProfileUser");
    user_edit->setPlaceholderText(_t("vpn.dlg_optional"));
    form->addRow(user_label, user_edit);

    pass_label = new QLabel(_t("vpn.dlg_pass_label"));
    pass_edit = new QLineEdit;
    pass_edit->setObjectName("vpnProfilePass");
    pass_edit->setPlaceholderText(_t("vpn.dlg_optional"));
    pass_edit->setEchoMode(QLineEdit::Password);
    form->addRow(pass_label, pass_edit);
    layout->addLayout(form);

    _check_label = new QLabel;
    _check_label->setObjectName("vpnProfileCheck");
    _check_label->setTextFormat(Qt::PlainText);
    _check_label->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(palette::TEXT_DIM));
    _check_label->hide();
    layout->addWidget(_check_label);

    _buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // OK goes to _validate instead of accept, so pressing it does not close the dialog by itself.
    // Cancel rejects directly, without any check.
    connect(_buttons, &QDialogButtonBox::accepted, this, &AddProfileDialog::_validate);
    connect(_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(_buttons);
}

QMessageBox* AddProfileDialog::warning_box() const { return _warning; }

QFileDialog* AddProfileDialog::file_dialog() const { return _file_dialog; }

QPushButton* AddProfileDialog::ok_button() const { return _buttons->button(QDialogButtonBox::Ok); }

void AddProfileDialog::_on_proto(int idx) {
    const bool visible = idx == 0;
    user_edit->setVisible(visible);
    pass_edit->setVisible(visible);
    user_label->setVisible(visible);
    pass_label->setVisible(visible);
    path_edit->setPlaceholderText(_t(visible ? "vpn.dlg_ph_ovpn" : "vpn.dlg_ph_conf"));
}

// The ";;" separates entries in a Qt file filter. With WireGuard chosen, the list is "WireGuard
// (*.conf)" followed by the translated all-files entry.
QString AddProfileDialog::browse_filter() const {
    return (proto_combo->currentIndex() == 0 ? QStringLiteral("OpenVPN (*.ovpn);;") : QStringLiteral("WireGuard (*.conf);;")) +
           _t("unit.filter_all");
}

void AddProfileDialog::_browse() {
    if (_file_dialog) return;  // one chooser at a time
    auto* chooser = new QFileDialog(this, _t("vpn.dlg_choose_config"), QString(), browse_filter());
    chooser->setObjectName("vpnConfigChooser");
    chooser->setFileMode(QFileDialog::ExistingFile);
    // Closing deletes the chooser, which resets the QPointer in _file_dialog to null. Without this
    // the guard above would block every later browse.
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    // Cancelling emits no fileSelected, so the path typed earlier stays.
    connect(chooser, &QFileDialog::fileSelected, this, [this](const QString& file) {
        if (!file.isEmpty()) path_edit->setText(file);
    });
    _file_dialog = chooser;
    chooser->open();
}

void AddProfileDialog::_warn(const QString& text) {
    // At most one warning is open at a time: the older one is closed before its replacement is
    // made.
    if (_warning) _warning->close();
    auto* box = new QMessageBox(QMessageBox::Warning, _t("vpn.dlg_error"), text, QMessageBox::Ok, this);
    box->setObjectName("vpnProfileWarning");
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    _warning = box;
    box->open();
}

// Runs the cheap tests first and starts the job only when name and path are non-blank after
// trimming; a name of three spaces counts as missing. A call during a running check does nothing.
void AddProfileDialog::_validate() {
    if (_check.running()) return;
    if (name_edit->text().trimmed().isEmpty()) {
        _warn(_t("vpn.dlg_enter_name"));
        return;
    }
    const QString path = path_edit->text().trimmed();
    if (path.isEmpty()) {
        _warn(_t("vpn.dlg_choose_file"));
        return;
    }
    const std::string protocol = proto_combo->currentIndex() == 1 ? "wireguard" : "openvpn";
    ok_button()->setEnabled(false);
    _check_label->setText(_t("vpn.cfg_checking"));
    _check_label->show();
    const std::filesystem::path file = path.toStdString();
    // The worker gets copies of the protocol and path and reads no widgets, which belong to the
    // interface thread. The user can go on editing while it runs.
    _check.start([protocol, file](std::stop_token) { return check_vpn_config(protocol, file); },
                 [this, path, protocol](VpnConfigCheck result) {
                     // What was checked is what gets saved, whatever the fields say by now.
                     if (result.ok()) _checked = Checked{path, protocol};
                     // _checked must be set before this call, because accept() inside it emits
                     // accepted and the page may call get_profile at that moment.
                     _on_checked(result, path);
                 },
                 [this, path](const std::string& error) {
                     // An error from the job itself is turned into an Unreadable result, so it
                     // takes the same way back as a failed check: OK is enabled again and a
                     // warning appears.
                     VpnConfigCheck failed;
                     failed.problem = VpnConfigCheck::Problem::Unreadable;
                     failed.detail = error;
                     _on_checked(failed, path);
                 });
}

void AddProfileDialog::_on_checked(const VpnConfigCheck& result, const QString& path) {
    // The button and label are restored first, for success and failure alike. check_finished comes
    // last, so its listeners find the dialog already accepted or the warning already open.
    ok_button()->setEnabled(true);
    _check_label->hide();
    if (result.ok()) {
        accept();
    } else {
        _warn(problem_text(_tr, result, path));
    }
    emit check_finished();
}

// Most cases name the path. Invalid inserts the checker's detail as it is, while Refused passes
// the detail through render_text first.
QString AddProfileDialog::problem_text(const Translator* tr, const VpnConfigCheck& check, const QString& path) {
    using Problem = VpnConfigCheck::Problem;
    const std::string p = path.toStdString();
    switch (check.problem) {
        case Problem::None:
            return {};
        case Problem::Missing:
            return translate(tr, "vpn.cfg_missing", {{"path", p}});
        case Problem::NotAFile:
            return translate(tr, "vpn.cfg_not_file", {{"path", p}});
        case Problem::Unreadable:
            return translate(tr, "vpn.cfg_unreadable", {{"path", p}});
        case Problem::TooLarge:
            return translate(tr, "vpn.cfg_too_large", {{"path", p}});
        case Problem::Invalid:
            return translate(tr, "vpn.cfg_invalid", {{"detail", check.detail}});
        case Problem::Refused:
            return translate(tr, "vpn.cfg_refused",
                             {{"reason", render_text(tr, QString::fromStdString(check.detail)).toStdString()}});
    }
    // Reached only with a value outside the cases above.
    return {};
}

Json AddProfileDialog::get_profile() const {
    // An empty selection has index -1, which is mapped to the first table entry below instead of
    // becoming a huge array index.
    const int provider = provider_combo->currentIndex();
    const int country = country_combo->currentIndex();
    // After a passed check, path and protocol come from _checked: if a.ovpn was checked and the
    // field now says b.ovpn, the record holds a.ovpn. The other fields are read as they are now.
    // The country is stored under its table name, not its translation. The password is not
    // trimmed, since spaces can belong to it.
    return vpn_profiles::make_profile(
        vpn_profiles::new_id(), name_edit->text().trimmed().toStdString(),
        std::string(vpn_page::VPN_PROVIDERS[std::size_t(provider < 0 ? 0 : provider)]),
        _checked ? _checked->protocol : (proto_combo->currentIndex() == 1 ? "wireguard" : "openvpn"),
        std::string(vpn_page::FLAGS[std::size_t(country < 0 ? 0 : country)].country),
        (_checked ? _checked->path : path_edit->text().trimmed()).toStdString(),
        user_edit->text().trimmed().toStdString(),
        pass_edit->text().toStdString());
}

}  // namespace corvan
