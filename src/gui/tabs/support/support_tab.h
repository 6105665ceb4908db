#pragma once

// SupportTab (page 11): machine information cards, the live view of the program's own
// log (the last 1000 lines, search, level choice, errors-only switch, colour per level;
// a filtered view says how far back its lines reach),
// quick actions (bug-report mail, log folder, log folder path, system summary) and the
// support address.
//
// The log view reads only the tail of logs/corvan.log (support_log::read_tail, bounded to
// 1 MiB) and only when the file's stamp changed; while the page is hidden the ten-second
// timer reads nothing, and showing the page catches up. The view is a QPlainTextEdit (its
// layout is lazy, so a render of 1000 lines stays cheap); lines are inserted as plain text,
// so markup in a log line is shown literally. A rotated file is read afresh, a deleted one
// shows the "no log" message.
//
// Quick actions never wait on the interface thread: folders and the mail link go to the
// desktop's opener as a detached process; every failure is caught, logged and shown in a
// non-modal message box; when the log folder cannot be opened, the box names its path.
// The copy buttons confirm on the button for two seconds. The mail holds only the system
// line, runtime and CPU count.
//
// Threads: interface thread only.

#include <QString>
#include <QStringList>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "gui/tab_context.h"
#include "gui/tabs/support/log_tail.h"

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QPlainTextEdit;
class QTimer;

namespace corvan {

class SupportTab : public QWidget {
    Q_OBJECT

public:
    // Starts `program` with `args` without waiting; false when it could not be started.
    using Opener = std::function<bool(const QString& program, const QStringList& args)>;

    explicit SupportTab(const TabContext& ctx, QWidget* parent = nullptr);

    // Tests replace the desktop opener.
    void set_opener(Opener opener) { _opener = std::move(opener); }

    QString _t(std::string_view key, const TrArgs& values = {}) const;

    void _load_log();
    void _filter_log();
    void _toggle_errors_only(bool checked);
    static std::string _get_os_info();
    void _update_system_info();
    void _copy_system_info();
    void _report_bug();
    void _open_log_folder();
    void _copy_log_path();
    void _copy_log_content();

    std::filesystem::path log_dir() const;
    std::filesystem::path log_file() const;
    // How many times the log was read from disk and rendered (tests, benchmark).
    int reads() const { return _reads; }
    int renders() const { return _renders; }
    // One tick of the ten-second timer: reads only while the page is shown.
    void _on_timer();

    QStringList _log_lines;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _setup_ui();
    QFrame* _make_info_card(const QString& icon, const QString& title, const QString& value);
    QPushButton* _make_action_btn(const QString& icon, const QString& text);
    QFrame* _make_action_card(const QString& icon, const QString& title, const QString& description,
                              const QString& btn_text, const QString& btn_style, std::function<void()> callback);
    void _show_message(const QString& text);
    void _run_action(const char* name, const std::function<void()>& action);
    void _open(const QString& target);
    // Opens the log folder, or tells where it is when nothing can open it.
    void _open_folder_or_tell();
    // Shows a short "copied" confirmation on the named button.
    void _confirm_copied(const char* button_name);

    TabContext _ctx;
    std::filesystem::path _data_dir;
    Opener _opener;
    std::optional<support_log::FileStamp> _shown_stamp;
    bool _missing_shown = false;  // the viewer shows the "no log" message

    QFrame* _os_card = nullptr;
    QFrame* _runtime_card = nullptr;
    QFrame* _ram_card = nullptr;
    QFrame* _cpu_card = nullptr;
    QLineEdit* _log_search = nullptr;
    QComboBox* _log_level_filter = nullptr;
    QLabel* _line_count_label = nullptr;
    QLabel* _log_window_label = nullptr;  // how far back a filtered view looks
    QPlainTextEdit* _log_viewer = nullptr;
    QPushButton* _errors_btn = nullptr;
    QTimer* _auto_timer = nullptr;
    int _reads = 0;
    int _renders = 0;
};

// The plain card style of the page.
QString _card_style();

}  // namespace corvan
