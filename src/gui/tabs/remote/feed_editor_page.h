#pragma once

// FeedEditorPage: what the RSS and the Newznab sub-pages of the remote input page share:
// the feed table (enable box, name, address, delete button), the editor form with its
// common fields, the list operations (add, save with validation, toggle, delete after a
// question), the status line, the owned workers and the hand-off of fetched NZBs to the
// download queue with each feed's output folder as an argument.
//
// The list is the stored settings list (`remote_rss_feeds` / `remote_nzn_feeds`), kept
// as the stored records (keys the page does not know survive a toggle) and written back
// after every change. Workers get copies of their inputs, never touch a widget and report
// by queued calls; shutdown() stops and joins them (the destructor calls it).
//
// Threads: GUI thread, except the worker bodies. Failures: a worker's error becomes a
// status line; nothing escapes a slot.

#include <QLabel>
#include <QStringList>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/feeds/feed_fetch.h"
#include "app/feeds/feed_handoff.h"
#include "app/feeds/feed_poll.h"
#include "app/feeds/feed_record.h"
#include "core/system/json.h"
#include "core/system/owned_thread.h"
#include "gui/tab_context.h"

class QCheckBox;
class QFormLayout;
class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QVBoxLayout;

namespace corvan {

class FeedEditorPage : public QWidget {
    Q_OBJECT

public:
    FeedEditorPage(const TabContext& ctx, feeds::FeedKind kind, QWidget* parent = nullptr);
    ~FeedEditorPage() override;

    // Where fetched NZBs go (the download page's batch queue, answering on the interface
    // thread); without one nothing is queued.
    void set_queue(feeds::QueueBatch queue) { _queue = std::move(queue); }
    // Where the seen lists changed by the page's hand-offs are written (off the interface
    // thread); without one they are written by the hand-off itself.
    void set_history_writer(std::weak_ptr<feeds::HistoryWriter> writer) { _writer = std::move(writer); }
    feeds::FeedKind kind() const { return _kind; }
    // What a background poll of one of these feeds could not deliver, on the status line:
    // entries the download queue refused (their NZBs are kept and handed over again at the
    // next poll), and items given up for good or parked (maps: feed, title, reason, count,
    // parked). The reports of several feeds in one round are all listed, each feed's lines
    // after the others', until the status line shows something else.
    void show_background_refusals(const std::vector<std::pair<feeds::PollEntry, std::string>>& refused);
    // The seen list of this kind could not be written; its writer tries again.
    void show_history_save_failure(const std::string& file, const std::string& error);
    void show_background_give_ups(const QVariantList& items);
    // The items of this kind parked after their NZB kept failing (feeds::parked_items), with
    // their reasons, and the retry button, shown while there are any.
    void refresh_parked();
    // The user's retry of the parked items: un-parked and fetched on a worker, then queued.
    void retry_parked();
    QLabel* parked_label() const { return _parked; }
    QPushButton* retry_parked_button() const { return _retry_parked; }
    // Trust anchors for the page's requests instead of the start-up store (tests).
    void set_ca_file(std::optional<std::filesystem::path> ca) { _ca_file = std::move(ca); }
    // Fills the table from the settings (nothing is written).
    virtual void load();
    // Stops and joins the workers (bounded).
    void shutdown();

    QTableWidget* feed_table() const { return _table; }
    QPushButton* history_reset_button() const { return _reset_history; }
    // The user's reset of an unreadable seen list (the file is kept as "<name>.broken").
    void reset_history();
    QLabel* status_label() const { return _log; }
    const Json& feeds() const { return _feeds; }
    int selected() const { return _selected; }
    bool workers_idle();
    const std::filesystem::path& data_dir() const { return _data_dir; }

    void set_log(const QString& text, const QString& color = QStringLiteral("#6688aa"));

    // List operations (buttons and row widgets).
    void add_feed();
    void save_feed();
    void toggle_feed(int idx, bool checked);
    void delete_feed(int idx);

    // Form fields (tests fill them as a user would).
    QLineEdit* name_field() const { return _name; }
    QLineEdit* url_field() const { return _url; }
    QLineEdit* dl_dir_field() const { return _dl_dir; }
    QLineEdit* filter_field() const { return _name_filter; }
    QSpinBox* min_size_field() const { return _min_size; }
    QSpinBox* max_size_field() const { return _max_size; }
    QSpinBox* limit_field() const { return _limit; }
    QCheckBox* auto_dl_field() const { return _auto_dl; }

protected:
    QString t(std::string_view key, const TrArgs& args = {}) const { return _ctx.t(key, args); }
    const char* list_key() const;

    // Builds the table (into `top`) and the common form rows (into `form`).
    void build_common(QVBoxLayout* top, QFormLayout* form, const QString& accent);
    // The record the form describes (trimmed), without `enabled`.
    virtual feeds::FeedRecord record_from_form() const;
    virtual void fill_form(const feeds::FeedRecord& record);
    virtual QStringList row_texts(const Json& record) const;
    virtual QString default_name(int number) const = 0;
    // Called when a feed of the table was selected (its form is filled).
    virtual void feed_selected(const feeds::FeedRecord& /*record*/) {}
    // Writes each failed NZB fetch (title, reason; given up after repeated failures) under
    // the status line's text.
    void show_failures(const std::vector<feeds::FetchFailure>& failures);
    // An error of a poll on the status line (`error_key` with {err}); an unreadable seen
    // list says so and offers its reset. False when the poll had no error.
    bool show_poll_problem(const feeds::PollOutcome& out, const char* error_key);
    // Shows the reset button while the kind's seen list cannot be read (and says so). The
    // list is read on a worker; the page shows the answer on a later turn.
    void check_history();

    void refresh_table();
    void on_select(int row);
    void save_list();

    // The output folder of a manual action: the form's folder, else `download_dir`.
    std::string form_output_dir() const;
    feeds::FeedNet net(std::stop_token stop) const { return feeds::FeedNet{stop, _ca_file}; }
    void start_worker(const std::string& name, std::function<void(std::stop_token)> body);
    using HandoffDone = std::function<void(const feeds::HandoffResult&)>;
    // Hands fetched NZBs to the download queue as one batch and returns; `done` gets the
    // result when the queue answered, and only while this page still exists.
    void queue_entries(const std::vector<feeds::PollEntry>& entries, HandoffDone done);
    // Hands them over, says so on the status line while the queue takes them, and once it
    // answered writes there what was queued and each entry that was not with its reason,
    // then runs `after` (at once when there is nothing to hand over).
    // `failed`: new items of the same poll whose NZB could not be fetched; they were new
    // all the same, so the status does not say that nothing new came.
    void show_queued(const std::vector<feeds::PollEntry>& entries, int total, std::size_t failed = 0,
                     HandoffDone after = {});

    TabContext _ctx;
    feeds::FeedKind _kind;
    std::filesystem::path _data_dir;
    feeds::QueueBatch _queue;
    std::weak_ptr<feeds::HistoryWriter> _writer;
    std::optional<std::filesystem::path> _ca_file;

    Json _feeds = Json::array();
    int _selected = -1;
    // The row "+ Add feed" made and no save has filled yet: the next save fills it.
    int _fresh_row = -1;
    bool _loading = false;

    QTableWidget* _table = nullptr;
    QLineEdit* _name = nullptr;
    QLineEdit* _url = nullptr;
    QLineEdit* _dl_dir = nullptr;
    QSpinBox* _interval = nullptr;
    QSpinBox* _limit = nullptr;
    QLineEdit* _name_filter = nullptr;
    QSpinBox* _min_size = nullptr;
    QSpinBox* _max_size = nullptr;
    QCheckBox* _auto_dl = nullptr;
    QLabel* _log = nullptr;
    QString _log_colour;  // the colour the status line shows now
    QPushButton* _reset_history = nullptr;
    QLabel* _parked = nullptr;
    QPushButton* _retry_parked = nullptr;

private:
    // The status line without forgetting the background reports it shows.
    void show_status(const QString& text, const QString& color);
    // The status line after the download queue answered a hand-off of show_queued.
    void show_handoff(const feeds::HandoffResult& result);

    QStringList _background_lines;  // background failures, give-ups and parks the status line shows
    QStringList _background_items;  // the feed and item of each line
    std::list<OwnedThread> _workers;
};

}  // namespace corvan
