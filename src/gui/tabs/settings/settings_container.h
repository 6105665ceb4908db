#pragma once

// SettingsContainer: page 7 of the main window. A header and four sub-tabs: providers,
// upload settings (SettingsTab), download settings (built here) and watch folders.
//
// The download settings sub-page saves every download setting on each change, in one
// atomic write of the settings file (spin boxes after a short pause), in the form that
// the download tasks read. Folder fields are made absolute and created on save; a
// folder that cannot be created is refused with a message and the stored one is kept.
//
// save_all() stores the upload settings and any pending download change. After a factory
// reset on the upload sub-page every sub-page reloads and `settings_reset` is announced,
// so the window can reload the other pages. `restart_requested` is announced when the
// user asks for a restart to apply a new language.
//
// Threads: interface thread only; dialogs open with open(), never exec().

#include <string>
#include <utility>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "gui/tab_context.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QTabWidget;

namespace corvan {

class AppController;
class ProviderTab;
class SettingsForm;
class SettingsTab;

class SettingsContainer : public QWidget {
    Q_OBJECT

public:
    QLineEdit* dl_speed_limit_input() const { return _dl_speed_limit; }
    QLabel* dl_speed_limit_error() const { return _dl_speed_error; }
    explicit SettingsContainer(const TabContext& ctx, QWidget* parent = nullptr);

    // Also hands the controller to the watch-folder sub-page.
    void set_controller(AppController* controller);
    AppController* controller() const { return _controller; }

    SettingsTab* settings_tab() const { return _settings_tab; }
    ProviderTab* provider_tab() const { return _provider_tab; }
    QWidget* watchfolder_tab() const { return _watchfolder_tab; }
    QWidget* download_settings() const { return _download_settings; }
    QTabWidget* tabs() const { return _tabs; }

    void save_all();
    void load_watch_folders() { emit watch_folders_loaded(); }
    // Shows the stored download settings again.
    void reload_download_settings();

    static const std::vector<const char*>& JUNK_EXTENSIONS();

signals:
    void saved();
    void watch_folders_loaded();
    void settings_reset();
    void restart_requested();

private:
    QString _t(const char* key) const { return _ctx.t(key); }
    void _setup_ui();
    QWidget* _build_download_settings();
    void _bind_download_settings();
    void _save_dl_settings();
    void _browse(QLineEdit* target, const char* title_key);
    void _on_tab_changed(int index);

    TabContext _ctx;
    AppController* _controller = nullptr;
    QTabWidget* _tabs = nullptr;
    SettingsTab* _settings_tab = nullptr;
    ProviderTab* _provider_tab = nullptr;
    QWidget* _watchfolder_tab = nullptr;
    QWidget* _download_settings = nullptr;
    SettingsForm* _dl_form = nullptr;
    bool _dl_loading = false;
    QPointer<QWidget> _open_dialog;

    QLineEdit* _dl_dir_input = nullptr;
    QLineEdit* _dl_temp_dir_input = nullptr;
    QLineEdit* _dl_nzb_dir_input = nullptr;
    QCheckBox* _dl_cleanup_archives_cb = nullptr;
    QCheckBox* _dl_delete_nzb_cb = nullptr;
    QCheckBox* _dl_rename_nzb_cb = nullptr;
    QCheckBox* _dl_nzb_password_cb = nullptr;
    QCheckBox* _dl_clipboard_cb = nullptr;
    QCheckBox* _dl_auto_extract_cb = nullptr;
    QCheckBox* _dl_par_repair_cb = nullptr;
    QCheckBox* _dl_crc_check_cb = nullptr;
    QCheckBox* _auto_remove_dl_cb = nullptr;
    QCheckBox* _dl_delete_junk_cb = nullptr;
    std::vector<std::pair<std::string, QCheckBox*>> _junk_ext_cbs;
    QSpinBox* _dl_max_conns = nullptr;
    // The download speed limit as text in KB/s (the provider cell's reader: "500",
    // "500 KB/s", "1,5 MB/s", empty for none); a text it cannot read is refused, its
    // reason shown beside the box, and the stored limit stays.
    QLineEdit* _dl_speed_limit = nullptr;
    QLabel* _dl_speed_error = nullptr;
    QSpinBox* _dl_retry_count = nullptr;
    QCheckBox* _dl_disk_guard_cb = nullptr;
    QSpinBox* _dl_disk_emergency_spin = nullptr;
    QSpinBox* _dl_min_free_spin = nullptr;
    QCheckBox* _dl_mirror_mode_cb = nullptr;
};

}  // namespace corvan
