#pragma once

// ForumPosterTab: the forum poster sub-page of the auto-post page. Cards of the forum
// profiles (click: edit; dot: on/off; bin: delete), the profile dialog with its login
// test, and the manual post queue of finished uploads for profiles in manual mode.
//
// Threads: a view on the GUI thread. Login tests and manual posts run on page-owned
// OwnedThreads ("forum-test", "manual-post") and report back by queued calls through a
// QPointer; shutdown() stops and joins them (the destructor too). Dialogs and boxes open
// with open() and free themselves when closed. An entry being posted is in flight: its
// button is disabled and a second press does nothing. The outcome of a manual post shows
// above the queue, a failure with its reason also in a message box; a long reason is cut
// there (whole in the tip, the box's details and the log) and wraps, so the page never
// grows wider than its window. Profiles change only through the
// settings store's record operations (app/forum/forum_store).

#include <QFrame>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/system/json.h"
#include "core/system/owned_thread.h"
#include "gui/tab_context.h"

class QVBoxLayout;
class QLabel;
class QPushButton;

namespace corvan {

class ForumProfileDialog;

class ForumPosterTab : public QWidget {
    Q_OBJECT

public:
    struct ManualPostItem {
        QVariantMap upload;
        QVariantMap profile;
        bool in_flight = false;
    };

    // How much of a failed post's reason the page's status line and message box show.
    static constexpr qsizetype REASON_SHOWN_CHARS = 160;

    explicit ForumPosterTab(const TabContext& ctx, QWidget* parent = nullptr);
    ~ForumPosterTab() override;

    // One finished upload for one manual-mode profile (the controller's forum_post_queued).
    void add_to_queue(const QVariantMap& upload_data, const QVariantMap& profile);
    const std::vector<std::shared_ptr<ManualPostItem>>& queue() const { return _post_queue; }

    // Profile operations (the card and dialog actions call these).
    void _add_profile();
    void _edit_profile(const QString& pid);
    void _toggle_profile(const QString& pid);
    void _delete_profile(const QString& pid);
    void _post_from_queue(int idx);
    void _remove_from_queue(int idx);
    // The entry's remove button: asks first, then removes that entry (wherever it stands by then).
    void _ask_remove_from_queue(int idx);

    Json get_manual_profiles() const;
    Json get_auto_profiles() const;

    // The open profile dialog (tests), or null.
    ForumProfileDialog* profile_dialog() const;
    // Starts the login test of the dialog's values on a page-owned thread.
    void start_login_test(const Json& profile, QPointer<ForumProfileDialog> dialog);
    // Stops and joins every worker (bounded).
    void shutdown();

    // Tests: engine options (the stand-in board's CA) for tests and posts.
    void set_engine_ca_file(const std::string& path) { _ca_file = path; }
    std::string _t(const char* key) const;

signals:
    // A manual post ended (success flag and message); the queue is already updated.
    void manual_post_finished(bool ok, QString message);
    void login_test_finished(bool ok, QString message);

private:
    void _setup_ui();
    void _rebuild_cards();
    void _rebuild_queue();
    QFrame* _build_card(const Json& profile, const QStringList& mode_labels);
    QFrame* _build_queue_card(int idx, const ManualPostItem& item);
    void _open_dialog(const Json& profile);
    void _on_dialog_saved(const Json& record, bool editing);
    void _reap_threads();
    // `unconfirmed`: the board had the post but never answered (the thread may exist).
    void _manual_post_done(std::shared_ptr<ManualPostItem> item, bool ok, bool login_failed, const QString& message,
                           bool unconfirmed = false);

    TabContext _ctx;
    std::vector<std::shared_ptr<ManualPostItem>> _post_queue;
    QVBoxLayout* _cards_layout = nullptr;
    QVBoxLayout* _queue_layout = nullptr;
    QLabel* _queue_result = nullptr;  // the outcome of the last manual post
    QPointer<ForumProfileDialog> _dialog;
    std::list<OwnedThread> _threads;
    std::string _ca_file;
};

}  // namespace corvan
