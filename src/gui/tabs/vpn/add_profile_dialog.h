#pragma once

// AddProfileDialog: the VPN page's form for one new profile: name, VPN service and server
// country (for display), protocol, configuration file and, for OpenVPN, an optional user
// name and password (password echo). OK checks the input before the dialog accepts: a
// name and a path are required, and the configuration file is checked on an owned worker
// thread (it must exist and be readable; a WireGuard file must carry a private key and a
// peer with well-formed keys). A problem is shown in a warning box and the dialog stays
// open, so nothing is saved. The dialog stores nothing itself: the page takes
// get_profile() after `accepted`.
//
// No nested event loops: the dialog, its file chooser and its warning boxes are opened
// with open(). Interface thread only; a check still running when the dialog closes is
// joined by the destructor and its result dropped.

#include <QDialog>
#include <QPointer>

#include <optional>
#include <string>

#include "app/vpn/vpn_config_check.h"
#include "core/system/json.h"
#include "gui/background_job.h"
#include "i18n/translator.h"

class QComboBox;
class QDialogButtonBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;

namespace corvan {

class AddProfileDialog : public QDialog {
    Q_OBJECT

public:
    explicit AddProfileDialog(QWidget* parent = nullptr, const Translator* tr = nullptr);
    ~AddProfileDialog() override;

    QString _t(std::string_view key, const TrArgs& values = {}) const;

    // The record for the current input, with a new id at every call.
    Json get_profile() const;

    // The translated message for a failed configuration check (also used by the page).
    static QString problem_text(const Translator* tr, const VpnConfigCheck& check, const QString& path);

    // ---- slots and widgets (public for tests) ------------------------------------------------
    void _on_proto(int idx);
    void _browse();
    void _validate();

    QLineEdit* name_edit = nullptr;
    QComboBox* provider_combo = nullptr;
    QComboBox* proto_combo = nullptr;
    QComboBox* country_combo = nullptr;
    QLineEdit* path_edit = nullptr;
    QLineEdit* user_edit = nullptr;
    QLabel* user_label = nullptr;
    QLineEdit* pass_edit = nullptr;
    QLabel* pass_label = nullptr;

    QPushButton* ok_button() const;
    QLabel* check_label() const { return _check_label; }
    QMessageBox* warning_box() const;
    QFileDialog* file_dialog() const;
    bool checking() const { return _check.running(); }
    // The filter the file chooser would offer now.
    QString browse_filter() const;

signals:
    // The configuration check ended (accepted or a warning shown).
    void check_finished();

private:
    void _setup_form();
    void _warn(const QString& text);
    void _on_checked(const VpnConfigCheck& result, const QString& path);

    // The file and protocol of the check that passed: the record carries these, not what
    // the fields hold when the page reads it.
    struct Checked {
        QString path;
        std::string protocol;
    };
    std::optional<Checked> _checked;

    const Translator* _tr;
    QDialogButtonBox* _buttons = nullptr;
    QLabel* _check_label = nullptr;
    QPointer<QMessageBox> _warning;
    QPointer<QFileDialog> _file_dialog;
    BackgroundJob<VpnConfigCheck> _check{this, "vpn-config-check"};
};

}  // namespace corvan
