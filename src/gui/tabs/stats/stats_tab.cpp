/*
 * Builds the statistics page and keeps its figures current from the database. The layout is made
 * once; after that a timer tick, a change of period or a finished deletion leads to
 * _refresh_stats, which collects a snapshot on a worker and hands it to _apply to fill cards,
 * charts and lists. Both deletions go through _confirm to _run_delete, which uses a second worker
 * and asks for a refresh when it succeeds. Cards are found by object name, so the names given at
 * layout time must match those used when filling. Two members carry state between events: _again
 * for a postponed refresh and _dialog for the open question.
 */
#include "gui/tabs/stats/stats_tab.h"

#include <QAbstractButton>
#include <QIcon>
#include <QComboBox>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/system/logging.h"
#include "core/system/number_text.h"
#include "gui/gui_text.h"
#include "gui/tabs/stats/bar_chart.h"
#include "gui/widgets/scroll_page.h"
#include "i18n/shown_numbers.h"

CORVAN_MODULE_LOGGER("src.gui.tabs.stats_tab")

namespace corvan {

namespace {
constexpr const char* ACCENT = "#00d4ff";
constexpr const char* BG_CARD = "#12121e";
constexpr const char* BG_DARK = "#0d0d14";
constexpr const char* BORDER = "#2a2a44";
constexpr const char* TEXT = "#e8e8f0";
constexpr const char* TEXT_DIM = "#8888aa";
constexpr const char* GREEN = "#00e676";
constexpr const char* RED = "#ff1744";
constexpr const char* YELLOW = "#ffab00";
constexpr const char* PURPLE = "#bb86fc";

QString css(std::initializer_list<const char*> parts) {
    QString out;
    for (const char* p : parts) out += QString::fromUtf8(p);
    return out;
}
QString q(const std::string& s) { return QString::fromStdString(s); }

// The label has no parent yet; the layout it is added to gives it one, and with it an owner.
QLabel* styled_label(const QString& text, const QString& style) {
    auto* l = new QLabel(text);
    l->setStyleSheet(style);
    return l;
}

// The order of both arrays must match stats::PERIOD_DAYS: _get_period_days goes by the position
// chosen in the combo box, not by the strings stored with the items.
const char* const PERIOD_KEYS[] = {"stats.period_7d", "stats.period_30d", "stats.period_yearly", "stats.period_total"};
const char* const PERIOD_DATA[] = {"7d", "30d", "yearly", "total"};
}  // namespace

// _today is set before _setup_ui because the layout code ends with a first refresh, which already
// reads it. A date source passed to set_today therefore counts from the next refresh on.
StatsTab::StatsTab(const TabContext& ctx, QWidget* parent)
    : QWidget(parent), _ctx(ctx), _db(ctx.database), _today([] { return QDate::currentDate(); }) {
    _setup_ui();
    _refresh_timer = new QTimer(this);
    _refresh_timer->setObjectName("_refresh_timer");
    connect(_refresh_timer, &QTimer::timeout, this, &StatsTab::_refresh_stats);
    _refresh_timer->start(REFRESH_INTERVAL_MS);
}

// Both jobs are stopped here, while the page's members still exist, because their callbacks use
// this page. The tasks do not look at their stop token, so a query or deletion under way runs to
// its own end instead of breaking off early.
StatsTab::~StatsTab() {
    _query.stop_and_join(std::chrono::seconds(30));
    _writer.stop_and_join(std::chrono::seconds(30));
}

QString StatsTab::_t(std::string_view key, const TrArgs& values) const { return translate(_ctx.tr, key, values); }

void StatsTab::_setup_ui() {
    QVBoxLayout* col = make_scroll_page(this, "statsContent").layout;

    auto* header = new QHBoxLayout;
    header->addWidget(styled_label(_t("stats.title"), css({"font-size: 22px; font-weight: bold; color: ", ACCENT, ";"})));
    header->addStretch();
    header->addWidget(styled_label(_t("stats.period"), css({"color: ", TEXT_DIM, "; font-size: 12px;"})));
    _period_combo = new QComboBox;
    _period_combo->setObjectName("statsPeriodCombo");
    // At least 140 px, wider where a language names the periods at more length.
    _period_combo->setMinimumWidth(140);
    _period_combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    for (int i = 0; i < 4; ++i) _period_combo->addItem(_t(PERIOD_KEYS[i]), QString(PERIOD_DATA[i]));
    // Connected only after the items are in: adding the first one moves the index from -1 to 0,
    // which would otherwise start a refresh before the charts and lists exist.
    connect(_period_combo, &QComboBox::currentIndexChanged, this, [this] { _refresh_stats(); });
    header->addWidget(_period_combo);
    col->addLayout(header);

    // name becomes the card's object name, the key by which _set_card and card_value find it
    // again; value is the text shown until the first refresh is applied.
    struct CardDef {
        const char* name;
        const char* icon;
        const char* key;
        const char* value;
        const char* accent;
    };
    // Adds one half of the page: a heading, a row of six cards and a chart. chart refers to the
    // caller's member pointer, so the call itself sets _ul_chart or _dl_chart.
    auto section = [&](const char* title_key, const char* colour, const char* extra, const CardDef (&defs)[6],
                       const char* chart_key, const char* grad_start, const char* grad_end, BarChartWidget*& chart) {
        col->addWidget(styled_label(_t(title_key), css({"font-size: 13px; font-weight: bold; color: ", colour,
                                                         "; letter-spacing: 2px;", extra})));
        auto* row = new QHBoxLayout;
        row->setSpacing(12);
        for (const CardDef& d : defs) row->addWidget(_stat_card(d.name, d.icon, _t(d.key), d.value, d.accent));
        col->addLayout(row);
        QFrame* card = _chart_card(_t(chart_key));
        chart = new BarChartWidget(grad_start, grad_end);
        // "stats.uploads" gives the object name "uploadsChart".
        chart->setObjectName(QString(title_key).replace("stats.", "") + "Chart");
        chart->set_no_data_text(_t("stats.no_data"));
        card->layout()->addWidget(chart);
        col->addWidget(card);
    };
    const CardDef ul[6] = {{"ul_total", "\U0001F4E6", "stats.total_volume", "0 GB", ACCENT},
                           {"ul_files", "\U0001F4C4", "stats.files", "0", GREEN},
                           {"ul_failed", "\u274C", "stats.failed", "0", RED},
                           {"ul_today", "\U0001F4C5", "stats.today", "0", YELLOW},
                           {"ul_time", "\u23F1", "stats.upload_time", "0s", ACCENT},
                           {"ul_speed", "\u26A1", "stats.avg_speed", "0 MB/s", GREEN}};
    const CardDef dl[6] = {{"dl_total", "\U0001F4E6", "stats.total_volume", "0 GB", PURPLE},
                           {"dl_files", "\U0001F4C4", "stats.files", "0", GREEN},
                           {"dl_failed", "\u274C", "stats.failed", "0", RED},
                           {"dl_today", "\U0001F4C5", "stats.today", "0", YELLOW},
                           {"dl_time", "\u23F1", "stats.download_time", "0s", PURPLE},
                           {"dl_speed", "\u26A1", "stats.avg_speed", "0 MB/s", GREEN}};
    section("stats.uploads", ACCENT, "", ul, "stats.upload_volume", "#0f3460", ACCENT, _ul_chart);
    section("stats.downloads", PURPLE, " margin-top: 8px;", dl, "stats.download_volume", "#3a1078", PURPLE, _dl_chart);

    // box points at the member pointer, so the loop body sets _history_container and
    // _dl_history_container. They start empty; _fill_list adds the rows.
    for (auto [key, box] : {std::pair{"stats.recent_uploads", &_history_container},
                            std::pair{"stats.recent_downloads", &_dl_history_container}}) {
        QFrame* card = _chart_card(_t(key));
        *box = new QVBoxLayout;
        (*box)->setSpacing(2);
        // The cast holds because _chart_card installs a QVBoxLayout; QLayout itself has no
        // addLayout.
        static_cast<QVBoxLayout*>(card->layout())->addLayout(*box);
        col->addWidget(card);
    }

    // The buttons that empty the figures stand in the header, above the cards and lists they
    // empty, so what a click did is in view where the click was.
    header->addSpacing(12);
    auto make_red = [&](const QString& text, const char* name) {
        auto* b = new QPushButton(text);
        b->setObjectName(name);
        b->setCursor(Qt::PointingHandCursor);
        // The selector names this one button, so the object name and the style must come from the
        // same string.
        const QString sel = QString("QPushButton#") + name;
        b->setStyleSheet(sel + " {  background: " + BG_DARK +
                         "; color: #ff5252;  border: 1px solid #3a0a0a; border-radius: 8px;  padding: 6px 16px; "
                         "font-size: 12px; font-weight: bold;}" +
                         sel + ":hover {  background: rgba(255,82,82,0.15);  border-color: #ff5252; color: " + RED +
                         ";}");
        header->addWidget(b);
        return b;
    };
    _reset_btn = make_red(_t("stats.reset_btn"), "statsResetBtn");
    connect(_reset_btn, &QPushButton::clicked, this, &StatsTab::_reset_stats);
    _history_btn = make_red(_t("stats.history_btn"), "statsHistoryBtn");
    connect(_history_btn, &QPushButton::clicked, this, &StatsTab::_delete_history);
    col->addStretch();

    // Comes last because applying a snapshot needs the charts and list containers made above.
    _refresh_stats();
}

QFrame* StatsTab::_stat_card(const QString& name, const char* icon, const QString& title, const QString& value,
                             const char* accent) {
    auto* card = new QFrame;
    // The name serves twice: the style sheet selects the card by it, and _set_card looks the card
    // up by it.
    card->setObjectName(name);
    // Addressed to the card alone: its labels are frames too and would take its padding.
    card->setStyleSheet(css({"QFrame#", name.toUtf8().constData(), " { background: ", BG_CARD, "; border: 1px solid ",
                             BORDER, "; border-radius: 10px; padding: 10px; }QFrame > QLabel { border: none; background: "
                             "transparent; }"}));
    // The fixed height leaves spare vertical room to the charts, whose size policy is expanding.
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* lay = new QVBoxLayout(card);
    lay->setContentsMargins(8, 8, 8, 8);
    lay->setSpacing(4);
    lay->addWidget(styled_label(QString::fromUtf8(icon), "font-size: 20px;"));
    lay->addWidget(styled_label(title, css({"color: ", TEXT_DIM, "; font-size: 11px; font-weight: bold;"})));
    auto* v = styled_label(value, QString("color: ") + accent + "; font-size: 22px; font-weight: bold;");
    // The same name is used in each card, so a lookup has to find the card's frame first and
    // search only inside it.
    v->setObjectName("cardValue");
    lay->addWidget(v);
    return card;
}

// A QLabel is itself a QFrame and would match the first rule, so the second one takes border and
// background off the labels again. The returned card holds only its title; the caller appends the
// content below it.
QFrame* StatsTab::_chart_card(const QString& title) {
    auto* card = new QFrame;
    card->setStyleSheet(css({"QFrame { background: ", BG_CARD, "; border: 1px solid ", BORDER,
                             "; border-radius: 10px; }QFrame > QLabel { border: none; background: transparent; }"}));
    auto* lay = new QVBoxLayout(card);
    lay->setContentsMargins(16, 14, 16, 14);
    lay->setSpacing(8);
    lay->addWidget(styled_label(QString::fromUtf8("\U0001F4C8  ") + title,
                                css({"font-size: 14px; font-weight: bold; color: ", ACCENT, ";"})));
    return card;
}

// With no combo box or no selection (index -1) the whole history counts as the period.
int StatsTab::_get_period_days() const {
    const int i = _period_combo ? _period_combo->currentIndex() : -1;
    return i >= 0 && i < 4 ? stats::PERIOD_DAYS[i] : stats::PERIOD_TOTAL;
}

// Only one query runs at a time. A request that comes in meanwhile sets _again, and the callback
// that ends the running query clears the flag and starts over. However many requests arrive, one
// follow-up results, and it reads period and date anew: switching from 7 to 30 days during a query
// first shows the 7-day result, then the 30-day one.
void StatsTab::_refresh_stats() {
    if (!_db) return;
    // Read here and captured by value, so the worker touches neither the widgets nor this page.
    Database* db = _db;
    const int days = _get_period_days();
    const QDate today = _today();
    const bool started = _query.start([db, days, today](std::stop_token) { return stats::collect(*db, days, today); },
                                      [this](stats::Snapshot snap) {
                                          // Applied before the follow-up starts, so refreshed()
                                          // for this snapshot is emitted first.
                                          _apply(snap);
                                          if (std::exchange(_again, false)) _refresh_stats();
                                      },
                                      [this](const std::string& error) {
                                          // A failed query must honour the flag too, or a period
                                          // chosen in the meantime would wait for the next timer
                                          // tick.
                                          log()->debug("Stats refresh error: {}", error);
                                          if (std::exchange(_again, false)) _refresh_stats();
                                      });
    if (!started) _again = true;
}

QString StatsTab::card_value(const QString& card) const {
    const auto* frame = findChild<QFrame*>(card);
    const auto* label = frame ? frame->findChild<QLabel*>("cardValue") : nullptr;
    return label ? label->text() : QString();
}

// A name that matches no card is ignored without a message, so a misspelt one shows only as a card
// that keeps its old text.
void StatsTab::_set_card(const QString& name, const QString& text) {
    if (auto* frame = findChild<QFrame*>(name)) {
        if (auto* label = frame->findChild<QLabel*>("cardValue")) label->setText(text);
    }
}

// Runs on the interface thread, since it writes to widgets. The snapshot is stored before
// refreshed() is emitted, so a slot on that signal already finds it in last_snapshot().
void StatsTab::_apply(const stats::Snapshot& snap) {
    const stats::Totals& t = snap.totals;
    _set_card("ul_total", q(stats::format_bytes(static_cast<double>(t.ul_bytes))));
    _set_card("ul_files", QString::number(t.ul_files));
    _set_card("ul_failed", QString::number(t.ul_failed));
    _set_card("ul_today", QString::number(t.today_ul));
    _set_card("dl_total", q(stats::format_bytes(static_cast<double>(t.dl_bytes))));
    _set_card("dl_files", QString::number(t.dl_files));
    _set_card("dl_failed", QString::number(t.dl_failed));
    _set_card("dl_today", QString::number(t.today_dl));
    _set_card("ul_time", q(stats::format_duration(t.ul_secs)));
    _set_card("dl_time", q(stats::format_duration(t.dl_secs)));
    const NumberStyle numbers = shown_numbers();
    _set_card("ul_speed", q(numbers.amount(t.ul_avg_mib_s(), 1, ByteUnit::MB, true)));
    _set_card("dl_speed", q(numbers.amount(t.dl_avg_mib_s(), 1, ByteUnit::MB, true)));
    // Each series is converted by itself, so values and unit caption always go to a chart as a
    // pair. The snapshot keeps its unconverted series.
    for (auto [chart, series] : {std::pair{_ul_chart, &snap.charts.upload}, std::pair{_dl_chart, &snap.charts.download}}) {
        stats::ChartSeries shown = stats::in_chart_unit(*series);
        chart->set_data(std::move(shown.values), q(numbers.unit(shown.unit)));
    }
    _fill_list(snap.recent_uploads, true);
    _fill_list(snap.recent_downloads, false);
    _last = snap;
    emit refreshed();
}

// isHidden() reports only an explicit hide. isVisible() would also be false for rows on a page
// that is not on screen, and the count would drop to 0 there.
int StatsTab::recent_rows(bool uploads) const {
    int n = 0;
    for (const RecentRow& r : _recent_rows[uploads ? 0 : 1]) n += r.frame->isHidden() ? 0 : 1;
    return n;
}

bool StatsTab::recent_empty_shown(bool uploads) const {
    const QLabel* l = _recent_empty[uploads ? 0 : 1];
    return l && !l->isHidden();
}

// Rows are added up to the longest list seen and never removed: after 10 items a list of 3 refills
// rows 0 to 2 and hides rows 3 to 9. This spares rebuilding the widgets at each timer tick.
void StatsTab::_fill_list(const std::vector<stats::RecentItem>& items, bool uploads) {
    const int side = uploads ? 0 : 1;
    QVBoxLayout* box = uploads ? _history_container : _dl_history_container;
    std::vector<RecentRow>& rows = _recent_rows[side];
    // Made on the first call, before any row, so it stands at the top of the container.
    if (!_recent_empty[side]) {
        _recent_empty[side] = styled_label(_t(uploads ? "stats.no_uploads" : "stats.no_downloads"),
                                           css({"color: ", TEXT_DIM, "; font-size: 12px; padding: 8px;"}));
        box->addWidget(_recent_empty[side]);
    }
    _recent_empty[side]->setVisible(items.empty());
    while (rows.size() < items.size()) {
        RecentRow r;
        r.frame = new QFrame;
        r.frame->setStyleSheet(css({"QFrame { background: ", BG_DARK, "; border: 1px solid ", BORDER,
                                    "; border-radius: 6px; padding: 6px 12px; }QFrame > QLabel { border: none; "
                                    "background: transparent; padding: 0; }"}));
        auto* lay = new QHBoxLayout(r.frame);
        lay->setContentsMargins(8, 4, 8, 4);
        lay->setSpacing(12);
        r.name = styled_label({}, css({"color: ", TEXT, "; font-size: 12px;"}));
        r.name->setMinimumWidth(200);
        // Plain text, because a label would otherwise guess the format and could render a file
        // name containing tags as markup.
        r.name->setTextFormat(Qt::PlainText);
        lay->addWidget(r.name, 1);
        r.size = styled_label({}, css({"color: ", TEXT_DIM, "; font-size: 11px;"}));
        // Fixed widths for size, status and time keep these columns aligned from row to row; the
        // name takes the remaining space.
        r.size->setFixedWidth(80);
        lay->addWidget(r.size);
        r.status = styled_label({}, {});
        r.status->setFixedWidth(30);
        r.status->setTextFormat(Qt::PlainText);
        lay->addWidget(r.status);
        r.time = styled_label({}, css({"color: ", TEXT_DIM, "; font-size: 11px;"}));
        r.time->setFixedWidth(120);
        lay->addWidget(r.time);
        box->addWidget(r.frame);
        rows.push_back(r);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        RecentRow& r = rows[i];
        // Left over from a longer list; the row is kept for later use.
        if (i >= items.size()) {
            r.frame->hide();
            continue;
        }
        const stats::RecentItem& item = items[i];
        r.name->setText(item.name.empty() ? QString("?") : q(item.name));
        // Only downloads show a dash for a size of zero or less; an upload's size is always
        // formatted.
        r.size->setText(!uploads && item.size <= 0 ? QString::fromUtf8("\u2014")
                                                   : q(stats::format_bytes(static_cast<double>(item.size))));
        QString symbol;
        // The order of the tests matters. A download that is not completed gets the red cross
        // whatever its status, even "pending"; the hourglass and the raw status text are reached
        // by uploads alone. Yellow stays for those two cases.
        const char* colour = YELLOW;
        if (item.status == "completed") {
            symbol = QString::fromUtf8("\u2705");
            colour = GREEN;
        } else if (item.status == "failed" || !uploads) {
            symbol = QString::fromUtf8("\u274C");
            colour = RED;
        } else if (item.status == "pending") {
            symbol = QString::fromUtf8("\u23F3");
        } else {
            symbol = item.status.empty() ? QString("?") : q(item.status);
        }
        r.status->setText(symbol);
        const QString style = QString("color: ") + colour + "; font-size: 12px;";
        // Setting a style sheet makes the label restyle itself even if the text is the same, so an
        // unchanged one is skipped.
        if (r.status->styleSheet() != style) r.status->setStyleSheet(style);
        r.status->setToolTip(q(item.status));
        // when counts seconds since the epoch, with fractions: 1.5 becomes 1500 ms. Exactly 0
        // stands for no time and shows a dash; other values are shown in local time.
        r.time->setText(item.when == 0.0 ? QString::fromUtf8("\u2014")
                                         : QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(item.when * 1000))
                                               .toString("dd.MM.yyyy HH:mm"));
        // Needed for reused rows too, which a shorter list may have hidden.
        r.frame->show();
    }
}

// One question at a time: while a dialog is open, a further request only raises it, and its own
// action is dropped. then runs solely after a click on Yes; Cancel is the default button, so
// pressing Enter straight away deletes nothing.
void StatsTab::_confirm(const QString& title, const QString& text, const QString& detail, std::function<void()> then) {
    if (_dialog) {
        _dialog->raise();
        return;
    }
    _dialog = new QMessageBox(this);
    // The dialog deletes itself after closing, so _dialog must be cleared when it finishes;
    // otherwise the check above would use a dead pointer.
    _dialog->setAttribute(Qt::WA_DeleteOnClose);
    _dialog->setWindowTitle(title);
    _dialog->setText(text);
    _dialog->setInformativeText(detail);
    _dialog->setIcon(QMessageBox::Warning);
    _dialog->setStandardButtons(QMessageBox::Yes | QMessageBox::Cancel);
    _dialog->setDefaultButton(QMessageBox::Cancel);
    _dialog->button(QMessageBox::Yes)->setText(_t("stats.reset_yes"));
    _dialog->button(QMessageBox::Cancel)->setText(_t("stats.reset_cancel"));
    // Without the platform's button icons: under the style sheet's padding a button is
    // sized for its text alone, and an icon beside it cut the text ("Yes, dele").
    for (QAbstractButton* b : _dialog->buttons()) b->setIcon(QIcon());
    // The handler needs its own copy of the pointer because it clears _dialog. The clicked button
    // is read first, and then runs last, when a new dialog could already be opened.
    QMessageBox* box = _dialog;
    connect(box, &QMessageBox::finished, this, [this, box, then = std::move(then)] {
        const bool yes = box->clickedButton() == box->button(QMessageBox::Yes);
        _dialog = nullptr;
        if (yes) then();
    });
    // Returns at once; the answer arrives through the finished handler, which is why that is
    // connected beforehand.
    _dialog->open();
}

void StatsTab::_reset_stats() {
    _confirm(_t("stats.reset_title"), _t("stats.reset_confirm"), _t("stats.reset_detail"),
             [this] { _run_delete(false); });
}

void StatsTab::_delete_history() {
    _confirm(_t("stats.history_title"), _t("stats.history_confirm"), _t("stats.history_detail"),
             [this] { _run_delete(true); });
}

// Has its own job, so a deletion need not wait for a running refresh. Without a database it
// returns early and data_deleted is not emitted.
void StatsTab::_run_delete(bool history) {
    if (!_db) return;
    Database* db = _db;
    _writer.start(
        [db, history](std::stop_token) {
            if (history) {
                stats::delete_history(*db);
            } else {
                stats::reset_statistics(*db);
            }
            // The value only satisfies the job's result type; the success handler ignores it, and
            // a failure arrives in the error handler instead.
            return true;
        },
        [this, history](bool) {
            log()->info(history ? "Upload and download history deleted by user." : "Statistics reset by user.");
            // Emitted before the refresh, so a listener that wants the page's new figures has to
            // wait for refreshed(). If a query begun before the deletion is still running, _again
            // makes sure another one follows it.
            emit data_deleted(true);
            _refresh_stats();
        },
        [this](const std::string& error) {
            log()->error("Stats reset error: {}", error);
            emit data_deleted(false);
        });
}

}  // namespace corvan
