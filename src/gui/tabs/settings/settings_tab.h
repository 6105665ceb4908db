#pragma once

// SettingsTab: the upload settings sub-page of the settings page. Five standard groups
// (general, processing, disk guard, clean-up, resources) and, while expert mode is on,
// three expert groups (archive, PAR2, posting), each control bound to its typed settings
// key. Every change saves all upload settings in one atomic write (spin boxes after a
// short pause, see SettingsForm); the values are the ones read_upload_settings and the
// archive and PAR2 wrappers read.
//
// Expert mode: leaving it keeps the expert values in `expert_snapshot` (the manual archive
// password is never copied there: it stays in its own key only) and puts the standard
// values in place; entering it brings the snapshot back.
//
// The factory reset asks first (and for the admin password when one is set), resets the
// settings store, reloads this page and announces `settings_reset`, so the other pages
// reload too. The restart button saves and announces `restart_requested`; the window
// hands that to start-up, which shuts the program down in order and starts it again.
//
// Threads: interface thread only. Dialogs are opened window-modal with open(), never
// exec(). Failures while saving are logged ("Failed to save settings: ...") and the
// page goes on.

#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "core/settings/settings_keys.h"
#include "gui/tab_context.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace corvan {

class ChipList;
class ConfigManager;
class SettingsForm;

class SettingsTab : public QWidget {
    Q_OBJECT

public:
    explicit SettingsTab(const TabContext& ctx, QWidget* parent = nullptr);
    // The form's fields outlive this object's own part (QWidget deletes its children
    // later): a field losing the focus as the window goes must not reach a slot here.
    ~SettingsTab() override;

    // Stores every upload setting now (also a pending spin box change and line edits whose
    // editing is not finished). Does nothing while the page loads.
    void save_all();
    // Shows the stored values again (after a reset of the settings store elsewhere).
    void reload();

    // Newsgroup editor (also driven by Return in its field and the chips' remove buttons).
    // Returns false and shows the reason under the field when the name is refused.
    bool add_newsgroup(const QString& name);
    bool remove_newsgroup(int index);
    // Include-file editor: adds files (each once), removes one.
    void add_include_files(const QStringList& paths);
    void remove_include_file(int index);

    // Why `name` cannot be a newsgroup name, as a translation key (empty when it can).
    static QString newsgroup_problem(const QString& name);

    // Texts of the choices the archive and PAR2 groups offer.
    static const QStringList& COMPRESSION_METHODS();
    static const QStringList& DICTIONARY_SIZES();
    static const QStringList& PAR_BLOCK_SIZES();
    static const QStringList& PAR_DISTRIBUTIONS();

signals:
    void restart_requested();
    void settings_reset();
    // The upload settings were stored (after each change).
    void saved();

private:
    void _show_save_state(bool saved, const QString& reason);
    QString _t(const char* key) const;
    void _setup_ui();
    QGroupBox* _build_general();
    QGroupBox* _build_processing();
    QGroupBox* _build_disk();
    QGroupBox* _build_cleanup();
    QGroupBox* _build_resources();
    QGroupBox* _build_archive();
    QGroupBox* _build_par();
    QGroupBox* _build_posting();
    void _bind();
    void _load_values();
    void _connect_auto_save();
    void _save_all();
    void _store_folder(QLineEdit* edit, const settings::Key<std::string>& key, Json& updates);

    void _toggle_expert_mode(int state);
    Json _take_snapshot() const;
    void _apply_standard_values();
    void _restore_snapshot(const Json& snap);
    void _on_part_mode_changed(int index);
    void _on_pipeline_mode_changed(int index);
    void _on_pw_mode_changed(int index);
    // Why the typed manual password cannot be saved (see _manual_pw_problem), or none.
    std::optional<QString> _manual_pw_problem_text() const;
    void _show_manual_pw_problem();
    void _toggle_email_field(int state);

    void _factory_reset();
    void _confirm_admin_then_reset();
    void _do_factory_reset();
    void _reload_app();
    void _browse_dir(QLineEdit* target);
    void _add_include_file();
    void _show_problem(const QString& text);

    std::vector<std::string> _newsgroups() const;
    void _set_newsgroups(const std::vector<std::string>& groups);
    void _rebuild_ng_tags(const std::vector<std::string>& groups);
    void _rebuild_include_tags(const std::vector<std::string>& files);

    TabContext _ctx;
    ConfigManager* _config;
    bool _loading = true;
    SettingsForm* _form;
    QPointer<QWidget> _open_dialog;

    QCheckBox* _expert_cb;
    QPushButton* _reset_btn;
    QWidget* _expert_widget;
    // General
    QComboBox* _lang_combo;
    QPushButton* _reload_btn;
    QCheckBox* _autostart_cb;
    QCheckBox* _tray_cb;
    QCheckBox* _start_min_cb;
    QLineEdit* _nzb_dir_input;
    QLineEdit* _mapping_dir_input;
    QLineEdit* _tmp_dir_input;
    // Processing
    QComboBox* _mode_combo;
    QComboBox* _upload_order_combo;
    QSpinBox* _concurrency_spin;
    // Why the number of concurrent tasks cannot be set: shown in pipelined mode.
    QLabel* _concurrency_note = nullptr;
    // Says when the settings file does not hold the last change (a full disk), and when a
    // later write caught up.
    QLabel* _save_status = nullptr;
    QCheckBox* _force_reupload_cb;
    QPushButton* _include_file_btn;
    ChipList* _include_tags;
    // Disk guard, clean-up, resources
    QCheckBox* _disk_guard_cb;
    QDoubleSpinBox* _min_free_spin;
    QSpinBox* _emergency_spin;
    QCheckBox* _ram_mode_cb;
    QCheckBox* _ram_only_cb;
    QCheckBox* _io_protection_cb;
    QCheckBox* _cleanup_archives_cb;
    QCheckBox* _cleanup_originals_cb;
    QCheckBox* _auto_remove_ul_cb;
    QSpinBox* _cleanup_days_spin;
    QComboBox* _niceness_combo;
    // Archive
    QGroupBox* _zip_group;
    QComboBox* _pw_mode_combo;
    QWidget* _pw_auto_widget;
    QSpinBox* _pw_length_spin;
    QCheckBox* _pw_letters_cb;
    QCheckBox* _pw_digits_cb;
    QCheckBox* _pw_special_cb;
    QLineEdit* _manual_pw_input;
    QWidget* _manual_pw_label = nullptr;
    QLabel* _manual_pw_problem = nullptr;
    QComboBox* _comp_method;
    QSpinBox* _comp_level;
    QComboBox* _dict_size;
    QSpinBox* _word_size;
    QCheckBox* _solid_cb;
    QComboBox* _part_size_mode;
    QSpinBox* _custom_part_size;
    QSpinBox* _part_count_divider;
    QCheckBox* _encrypt_headers_cb;
    // PAR2
    QGroupBox* _par_group;
    QSpinBox* _par_redundancy;
    QComboBox* _par_block_size;
    QComboBox* _par_distribution;
    QSpinBox* _par_threads;
    // Posting
    QGroupBox* _nntp_group;
    QSpinBox* _article_size;
    QLineEdit* _newsgroups_input;
    QLabel* _ng_problem_label;
    ChipList* _ng_tags;
    QCheckBox* _header_obf_cb;
    QSpinBox* _nntp_check_conns;
    QCheckBox* _email_auto_cb;
    QLineEdit* _email_input;
    QLineEdit* _poster_name_input;
};

}  // namespace corvan
