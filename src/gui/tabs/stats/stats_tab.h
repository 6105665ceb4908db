#pragma once

// StatsTab (page 4): upload and download statistics for a chosen period: twelve cards,
// two painted volume charts (per day, month or year), the ten latest uploads and
// downloads, a statistics reset and a separate, explicitly confirmed deletion of the
// upload and download history.
//
// Threads: the page lives on the interface thread. Every refresh (construction, every
// 5 s, a period change, after a reset) runs its queries on an owned worker thread
// (`BackgroundJob`) and applies the result here; a refresh asked for while one runs is
// done once after it. The reset and the history deletion also run off the interface
// thread. Dialogs open with open(); nothing waits on them.
//
// Failures: a failed refresh is logged at debug level ("Stats refresh error: ...") and
// leaves the page as it was; a failed reset or deletion is logged at error level and
// changes nothing (one transaction each).

#include <QDate>
#include <QWidget>

#include <functional>
#include <optional>

#include "app/stats/stats_model.h"
#include "gui/background_job.h"
#include "gui/tab_context.h"

class QComboBox;
class QFrame;
class QLabel;
class QMessageBox;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace corvan {

class BarChartWidget;

class StatsTab : public QWidget {
    Q_OBJECT

public:
    static constexpr int REFRESH_INTERVAL_MS = 5000;

    explicit StatsTab(const TabContext& ctx, QWidget* parent = nullptr);
    ~StatsTab() override;

    QString _t(std::string_view key, const TrArgs& values = {}) const;

    // Test seam: "today" of the period arithmetic.
    void set_today(std::function<QDate()> today) { _today = std::move(today); }
    // Days of the selected period (7, 30, 365 or 9999).
    int _get_period_days() const;
    // Starts a refresh (or remembers one while a refresh runs).
    void _refresh_stats();
    // Asks for confirmation, then empties the daily statistics only.
    void _reset_stats();
    // Asks for confirmation, then deletes the upload and download history.
    void _delete_history();

    // ---- members read by tests ------------------------------------------------------------
    QComboBox* period_combo() const { return _period_combo; }
    QString card_value(const QString& card) const;  // object name of the card, e.g. "ul_total"
    BarChartWidget* upload_chart() const { return _ul_chart; }
    BarChartWidget* download_chart() const { return _dl_chart; }
    QVBoxLayout* history_container() const { return _history_container; }
    QVBoxLayout* dl_history_container() const { return _dl_history_container; }
    // Rows shown in a recent list, and whether its empty-state text is shown.
    int recent_rows(bool uploads) const;
    bool recent_empty_shown(bool uploads) const;
    QPushButton* reset_button() const { return _reset_btn; }
    QPushButton* delete_history_button() const { return _history_btn; }
    QMessageBox* open_dialog() const { return _dialog; }
    QTimer* refresh_timer() const { return _refresh_timer; }
    const std::optional<stats::Snapshot>& last_snapshot() const { return _last; }

signals:
    // A refresh has been applied to the page.
    void refreshed();
    // A reset or history deletion has ended (ok: committed).
    void data_deleted(bool ok);

private:
    void _setup_ui();
    QFrame* _stat_card(const QString& name, const char* icon, const QString& title, const QString& value,
                       const char* accent);
    QFrame* _chart_card(const QString& title);
    void _apply(const stats::Snapshot& snap);
    void _fill_list(const std::vector<stats::RecentItem>& items, bool uploads);
    void _set_card(const QString& name, const QString& text);
    void _confirm(const QString& title, const QString& text, const QString& detail, std::function<void()> then);
    void _run_delete(bool history);

    TabContext _ctx;
    Database* _db = nullptr;
    std::function<QDate()> _today;
    QComboBox* _period_combo = nullptr;
    BarChartWidget* _ul_chart = nullptr;
    BarChartWidget* _dl_chart = nullptr;
    QVBoxLayout* _history_container = nullptr;
    QVBoxLayout* _dl_history_container = nullptr;
    // The recent lists' rows are made once and refilled (index 0 uploads, 1 downloads).
    struct RecentRow {
        QFrame* frame;
        QLabel* name;
        QLabel* size;
        QLabel* status;
        QLabel* time;
    };
    std::vector<RecentRow> _recent_rows[2];
    QLabel* _recent_empty[2] = {nullptr, nullptr};
    QPushButton* _reset_btn = nullptr;
    QPushButton* _history_btn = nullptr;
    QMessageBox* _dialog = nullptr;
    QTimer* _refresh_timer = nullptr;
    bool _again = false;
    std::optional<stats::Snapshot> _last;
    BackgroundJob<stats::Snapshot> _query{this, "stats-query"};
    BackgroundJob<bool> _writer{this, "stats-delete"};
};

}  // namespace corvan
