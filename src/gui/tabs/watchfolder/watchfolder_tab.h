#pragma once

// WatchfolderTab: the watch-folder sub-page of the settings page. It keeps the list of
// watched folders (`watch_folders`, at most MAX_WATCH_FOLDERS added here), shows one row
// per folder with its status (disabled, active, missing), its newsgroup chips and a box
// that assigns a newsgroup or explicitly none (`watch_folder_newsgroups`), and removes a
// folder from all three watch keys. Under each folder it names the entries the watch
// service refused for a link that leads out of the folder, and how many entries posted
// before its last start did not queue again. After every addition or removal it asks the
// controller's watch service to reload; the reload runs off the GUI thread, and the add
// button stays disabled until the service reports `reloaded` (or RELOAD_DEADLINE passed).
//
// Threads: interface thread only; the folder chooser and message boxes open with open().
// Rows are rebuilt whole after each change and released with deleteLater.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "app/watch/watch_service.h"
#include "app/watch/watchdog_manager.h"
#include "gui/tab_context.h"

class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace corvan {

class AppController;

class WatchfolderTab : public QWidget {
    Q_OBJECT

public:
    static constexpr int MAX_WATCH_FOLDERS = 10;
    static constexpr int RELOAD_DEADLINE_MS = 30000;
    static constexpr const char* NONE_MARKER = "__none__";
    // Entries refused for their links shown by name per folder; the rest as one count.
    static constexpr std::size_t MAX_SHOWN_REFUSALS = 5;

    explicit WatchfolderTab(const TabContext& ctx, QWidget* parent = nullptr);

    void set_controller(AppController* ctrl);

    // Rebuilds the rows from the settings.
    void _load_folders();
    // After the settings were replaced (factory reset): the rows and the running watcher
    // follow the settings as they are now.
    void reload_from_settings();
    // Opens the folder chooser (at most MAX_WATCH_FOLDERS folders).
    void _add_folder();
    // Takes a chosen folder: checked, stored, rows rebuilt, watcher reloaded.
    void _on_folder_chosen(const QString& path);
    void _remove_folder(const QString& path);
    void _on_ng_selected(const QString& folder_path, int index);
    void _remove_folder_newsgroup(const QString& folder_path, const QString& newsgroup);
    std::vector<std::string> _get_folder_newsgroups(const QString& folder_path) const;
    // Why the folder is no longer watched, while it is gone (none without a controller).
    // The folder's state as the watch service has it (null without one).
    std::optional<WatchFolderInfo> _folder_state(const std::string& folder) const;

    QLabel* count_label() const { return _count_label; }
    QPushButton* add_button() const { return _add_btn; }
    QVBoxLayout* folder_container() const { return _folder_container; }
    // The last message shown to the user (tests).
    QString last_message() const { return _last_message; }

private:
    QString _t(const char* key, const TrArgs& values = {}) const { return _ctx.t(key, values); }
    void _setup_ui();
    void _clear_folder_rows();
    void _update_count(int count = 0);
    QFrame* _create_folder_row(const QString& folder_path);
    // The watch service's notices for the folder: entries refused for a link that leads
    // outside, and how many entries its start did not queue again.
    void _add_notices(QVBoxLayout* info, const QString& folder_path);
    void _reload_watchdog();
    void _set_reloading(bool on);
    void _message(const QString& title, const QString& text, bool warning);

    TabContext _ctx;
    AppController* _controller = nullptr;
    QLabel* _count_label = nullptr;
    QLabel* _reload_label = nullptr;
    QVBoxLayout* _folder_container = nullptr;
    QPushButton* _add_btn = nullptr;
    QTimer* _reload_deadline = nullptr;
    bool _reloading = false;
    int _count = 0;
    QString _last_message;
    QPointer<QWidget> _open_dialog;
};

}  // namespace corvan
