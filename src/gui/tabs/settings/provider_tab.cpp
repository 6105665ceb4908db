/*
 * Turns stored provider records into table rows and every user edit back into stored records. Cell
 * edits and the row controls end in one save path, which reads the stored list again, rebuilds it
 * from the rows, writes it, and hands the connection counts to the budget if one is set. Filling
 * cells from code raises the same change signal as typing does, so code that fills or corrects
 * text cells holds the loading flag, and saves return early while it is set. A connection test
 * works on a copy of its input on a worker thread, and its result is posted back to the page,
 * which then allows the next test.
 */
#include "gui/tabs/settings/provider_tab.h"

#include "engine/safeguards/connection_budget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "core/system/logging.h"
#include "core/system/queued_handover.h"
#include "gui/gui_text.h"
#include "gui/widgets/info_tooltip.h"
#include "gui/widgets/line_icons.h"
#include "gui/widgets/header_fit.h"
#include "i18n/shown_numbers.h"

CORVAN_MODULE_LOGGER(corvan::ProviderTab::LOGGER_NAME)

namespace corvan {
namespace {

// These limits serve both the form's spin boxes and the check of typed table cells, so a value the
// form accepts is also accepted when its row is saved.
constexpr int PORT_MIN = 1, PORT_MAX = 65535, PORT_DEFAULT = 563;
constexpr int PORT_PLAIN = 119;  // NNTP without TLS; PORT_DEFAULT is NNTP over TLS
constexpr int CONN_MIN = 1, CONN_MAX = 100, CONN_DEFAULT = 10;
// In KB/s, the unit a limit is stored in. A cell in MB is converted before the check: 976 MB gives
// 999424 and passes, 977 MB gives 1000448 and is refused.
constexpr int SPEED_MAX = 1000000;

// Sets a flag for the lifetime of the object and restores the earlier value after it.
class FlagScope {
public:
    // The old value is copied in the initializer list, before the body sets the flag. Because that
    // value and not plain false comes back, an inner scope that ends inside an outer one leaves
    // the flag set.
    explicit FlagScope(bool& flag) : _flag(flag), _old(flag) { _flag = true; }
    ~FlagScope() { _flag = _old; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& _flag;
    bool _old;
};

QString qtext(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

const QString ProviderTab::DELETE_BUTTON_STYLE = QStringLiteral(
    "QPushButton { color: #ff4444; background: #2a1a1a; border: 1px solid #ff4444; border-radius: 3px; "
    "padding: 2px 6px; font-weight: bold; font-size: 11px; }QPushButton:hover { background: #ff4444; color: white; }");

// Upload and download return at once; `both` leaves the switch and shares the final return with
// any value the switch does not name.
const char* ProviderTab::usage_text_key(ProviderUsage usage) {
    switch (usage) {
        case ProviderUsage::upload: return "prov.usage_upload";
        case ProviderUsage::download: return "prov.usage_download";
        case ProviderUsage::both: break;
    }
    return "prov.usage_both";
}

ProviderTab::ProviderTab(const TabContext& ctx, QWidget* parent) : QWidget(parent), _config(ctx.config), _tr(ctx.tr) {
    // The widgets come first: loading inserts rows into the table that the setup creates.
    _setup_ui();
    _load_providers();
}

ProviderTab::~ProviderTab() {
    // A test in progress is cancelled through its stop token and joined; its queued
    // report is dropped with this object.
    _test_worker.reset();
}

QString ProviderTab::_t(std::string_view key, const TrArgs& values) const { return translate(_tr, key, values); }

// ---------------------------------------------------------------------------- layout

void ProviderTab::_setup_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);
    layout->setContentsMargins(20, 20, 20, 20);

    // The labels follow the order of the Column enum, whose values index the cells everywhere
    // else; a new column has to be added in both places and in the count of 8.
    _table = new QTableWidget(0, 8);
    _table->setHorizontalHeaderLabels({_t("prov.col_name"), _t("prov.col_host"), _t("prov.col_port"),
                                       _t("prov.col_ssl"), _t("prov.col_connections"), _t("prov.col_speed"),
                                       _t("prov.col_usage"), _t("prov.col_actions")});
    QHeaderView* hdr = _table->horizontalHeader();
    hdr->setSectionResizeMode(COL_NAME, QHeaderView::Stretch);
    hdr->setSectionResizeMode(COL_HOST, QHeaderView::Stretch);
    // The short columns are as wide as their widest text (header or cell) in the chosen
    // language; the actions column holds its fixed buttons.
    for (int col = COL_PORT; col < COL_USAGE; ++col) hdr->setSectionResizeMode(col, QHeaderView::ResizeToContents);
    // The usage column holds a choice box: room for its longest word, the box's padding and arrow.
    int usage_text = 0;
    for (const ProviderUsage key : _USAGE_KEYS) {
        usage_text = std::max(usage_text, _table->fontMetrics().horizontalAdvance(_t(usage_text_key(key))));
    }
    hdr->setSectionResizeMode(COL_USAGE, QHeaderView::Fixed);
    // The 70 pixels are added to the longest word, with 110 as the floor: a word 30 pixels wide
    // gives 110, one of 60 gives 130.
    _table->setColumnWidth(COL_USAGE, std::max(110, usage_text + 70));
    hdr->setSectionResizeMode(COL_ACTIONS, QHeaderView::Fixed);
    _table->setColumnWidth(COL_ACTIONS, std::max(70, header_text_width(hdr, COL_ACTIONS)));
    // This signal also fires when code puts an item into a cell, not only when the user types.
    // That is why rows are filled under the loading flag.
    connect(_table, &QTableWidget::cellChanged, this, &ProviderTab::_on_cell_changed);
    layout->addWidget(_table);

    auto* form_group = new QGroupBox(_t("prov.form_title"));
    auto* form = new QFormLayout(form_group);
    _name_input = new QLineEdit;
    _name_input->setPlaceholderText(_t("prov.name_placeholder"));
    form->addRow(_t("prov.lbl_name"), _name_input);
    _host_input = new QLineEdit;
    _host_input->setPlaceholderText("news.example.com");
    form->addRow(_t("prov.lbl_host"), _host_input);
    _port_spin = new QSpinBox;
    _port_spin->setRange(PORT_MIN, PORT_MAX);
    _port_spin->setValue(PORT_DEFAULT);
    form->addRow(_t("prov.lbl_port"), _port_spin);
    _user_input = new QLineEdit;
    form->addRow(_t("prov.lbl_username"), _user_input);
    _pass_input = new QLineEdit;
    add_reveal_toggle(_pass_input, _t("fx.reveal_password"));
    form->addRow(_t("prov.lbl_password"), _pass_input);
    _ssl_cb = new QCheckBox(_t("prov.use_ssl"));
    _ssl_cb->setChecked(true);
    form->addRow(_ssl_cb);
    // A port left at the default of one side follows the box to the default of the other
    // (a plain connection to the TLS port only ends in a time-out); any other port stays.
    connect(_ssl_cb, &QCheckBox::toggled, this, [this](bool tls) {
        // At most one of the two lines can act, since each needs the opposite state of the box.
        // Unticking with 563 gives 119, ticking again gives 563; a port such as 8000 passes both
        // untouched.
        if (tls && _port_spin->value() == PORT_PLAIN) _port_spin->setValue(PORT_DEFAULT);
        if (!tls && _port_spin->value() == PORT_DEFAULT) _port_spin->setValue(PORT_PLAIN);
    });

    // Pairs an input with its help icon in one form row. The row layout has no parent here; the
    // form takes it over in addRow, and its widgets with it.
    auto with_tip = [this](QWidget* input, const char* tip_key) {
        auto* row = new QHBoxLayout;
        row->addWidget(input);
        row->addWidget(new InfoTooltip(_t(tip_key)));
        return row;
    };
    _conn_spin = new QSpinBox;
    _conn_spin->setRange(CONN_MIN, CONN_MAX);
    _conn_spin->setValue(CONN_DEFAULT);
    form->addRow(_t("prov.lbl_connections"), with_tip(_conn_spin, "prov.tip_connections"));
    _speed_spin = new QSpinBox;
    _speed_spin->setRange(0, SPEED_MAX);
    _speed_spin->setSuffix(QString::fromStdString(" " + shown_numbers().unit(ByteUnit::KB, true)));
    // Qt shows this text in place of the number when the box is at its minimum. The minimum is 0,
    // so "no limit" reads as a word, the same one the table's speed cell uses.
    _speed_spin->setSpecialValueText(_t("prov.unlimited"));
    _speed_spin->setValue(0);
    form->addRow(_t("prov.lbl_speed"), with_tip(_speed_spin, "prov.tip_speed"));
    _usage_combo = new QComboBox;
    for (const ProviderUsage usage : _USAGE_KEYS) {
        // The translated word is only shown; the usage key travels as item data and is what gets
        // parsed when the provider is added, so the language never reaches the settings.
        _usage_combo->addItem(_t(usage_text_key(usage)), qtext(std::string(usage_key(usage))));
    }
    _usage_combo->setCurrentIndex(0);
    form->addRow(_t("prov.lbl_usage"), with_tip(_usage_combo, "prov.tip_usage"));
    layout->addWidget(form_group);

    auto* btn_row = new QHBoxLayout;
    _add_btn = new QPushButton(_t("prov.btn_add"));
    _add_btn->setObjectName("primaryButton");
    connect(_add_btn, &QPushButton::clicked, this, [this] { _add_provider(); });
    btn_row->addWidget(_add_btn);
    _test_btn = new QPushButton(_t("prov.btn_test"));
    connect(_test_btn, &QPushButton::clicked, this, [this] { _test_connection(); });
    btn_row->addWidget(_test_btn);
    btn_row->addStretch();
    layout->addLayout(btn_row);
}

// ---------------------------------------------------------------------------- rows

QString ProviderTab::_speed_text(int kbps) const { return kbps == 0 ? _t("prov.unlimited") : QString::number(kbps); }

void ProviderTab::_set_text_cell(int row, int col, const QString& text) {
    // The table owns its items, and setting a new one deletes the item that was in the cell. A
    // pointer to the old item must not be used after this call.
    _table->setItem(row, col, new QTableWidgetItem(text));
}

void ProviderTab::_set_ssl_checkbox(int row, bool checked) {
    // A cell widget fills its cell, so the box sits in a container whose stretches on both sides
    // keep it centred. Reading the state back therefore means searching inside the container.
    auto* container = new QWidget;
    auto* box = new QCheckBox;
    box->setChecked(checked);
    box->setObjectName("sslCheckbox");
    // Connected after setChecked, so the initial state triggers no save. The handler carries no
    // row number because it saves the whole table, and so it stays right when rows above are
    // removed.
    connect(box, &QCheckBox::toggled, this, [this] { _save_providers(); });
    auto* centre = new QHBoxLayout(container);
    centre->addStretch();
    centre->addWidget(box);
    centre->addStretch();
    centre->setContentsMargins(0, 0, 0, 0);
    centre->setSpacing(0);
    container->setStyleSheet("background: transparent;");
    _table->setCellWidget(row, COL_SSL, container);
}

bool ProviderTab::_get_ssl_checked(int row) const {
    const QWidget* cell = _table->cellWidget(row, COL_SSL);
    const auto* box = cell ? cell->findChild<QCheckBox*>() : nullptr;
    // A row without its box counts as using TLS.
    return box ? box->isChecked() : true;
}

void ProviderTab::_set_usage_combo(int row, ProviderUsage usage) {
    auto* combo = new QComboBox;
    for (const ProviderUsage key : _USAGE_KEYS) combo->addItem(_t(usage_text_key(key)), qtext(std::string(usage_key(key))));
    // findData gives -1 for a key that is not in the box; max turns that into index 0, which is
    // `both`.
    combo->setCurrentIndex(std::max(0, combo->findData(qtext(std::string(usage_key(usage))))));
    // As with the TLS box, connecting after the choice is set keeps the filling of a row from
    // saving.
    connect(combo, &QComboBox::currentTextChanged, this, [this] { _save_providers(); });
    _table->setCellWidget(row, COL_USAGE, combo);
}

std::string ProviderTab::_get_usage(int row) const {
    const auto* combo = qobject_cast<const QComboBox*>(_table->cellWidget(row, COL_USAGE));
    const QString data = combo ? combo->currentData().toString() : QString();
    // Returns the stored key, not the shown word; a row without its box, or without data in it,
    // counts as "both".
    return data.isEmpty() ? std::string("both") : data.toStdString();
}

void ProviderTab::_set_del_btn(int row) {
    auto* btn = new QPushButton(_t("prov.btn_del"));
    btn->setStyleSheet(DELETE_BUTTON_STYLE);
    // The row number is fixed when the button is made. After a removal the rows below move up, so
    // `_remove_provider` gives every row a new button.
    connect(btn, &QPushButton::clicked, this, [this, row] { _ask_remove_provider(row); });
    _table->setCellWidget(row, COL_ACTIONS, btn);
}

// ---------------------------------------------------------------------------- load and save

void ProviderTab::_load_providers() {
    // Without a settings store the table stays as it is, and nothing is ever saved.
    if (!_config) return;
    // Each text cell set below raises cellChanged. Without the flag the first one would save a
    // half-filled table over the stored list.
    const FlagScope loading(_loading);
    _table->setRowCount(0);  // a reload (after a settings reset) starts from the stored list alone
    for (const ProviderRecord& p : read_providers(*_config)) {
        const int row = _table->rowCount();
        _table->insertRow(row);
        _set_text_cell(row, COL_NAME, qtext(p.name));
        _set_text_cell(row, COL_HOST, qtext(p.host));
        _set_text_cell(row, COL_PORT, QString::number(p.port));
        _set_ssl_checkbox(row, p.ssl);
        // `_write_rows` falls back to the same call when it refuses a typed count, so a refused
        // cell returns to the number shown here.
        _set_text_cell(row, COL_CONNECTIONS, QString::number(p.connection_count(CONN_DEFAULT)));
        _set_text_cell(row, COL_SPEED, _speed_text(p.speed_limit_kbps));
        _set_usage_combo(row, p.usage);
        _set_del_btn(row);
    }
}

// Works in four steps: squeeze the text, split it into number and unit, find the unit's factor,
// then multiply and round. "1,5 MB/s" becomes "1,5mb/s", splits into "1.5" and "mb/s", takes the
// factor 1024 and gives 1536.
std::optional<std::int64_t> ProviderTab::speed_from_text(const QString& text, const Translator* tr) {
    // Blanks and letter case never matter: "500 kb/s" is "500KB/s".
    const auto squeeze = [](const QString& s) {
        QString out;
        for (const QChar c : s) {
            if (!c.isSpace()) out += c.toLower();
        }
        return out;
    };
    const QString squeezed = squeeze(text);
    // The English word is accepted in every language, the translated one only when a translator is
    // given. An empty cell means no limit, not an error.
    if (squeezed.isEmpty() || squeezed == QLatin1String("unlimited") ||
        (tr && squeezed == squeeze(translate(tr, "prov.unlimited")))) {
        return 0;
    }
    qsizetype digits = 0;
    while (digits < squeezed.size() && squeezed[digits].isDigit() && squeezed[digits].unicode() < 128) ++digits;
    // The text must start with an ASCII digit, so "-5", ".5" and "fast" all end here as
    // unreadable.
    if (digits == 0) return std::nullopt;
    qsizetype end = digits;
    QString number = squeezed.left(digits);
    if (end < squeezed.size() && (squeezed[end] == u'.' || squeezed[end] == u',')) {
        qsizetype f = end + 1;
        while (f < squeezed.size() && squeezed[f].isDigit() && squeezed[f].unicode() < 128) ++f;
        number += u'.' + squeezed.mid(end + 1, f - end - 1);
        end = f;
    }
    const QString unit = squeezed.mid(end);
    // Counts the digits after the separator, which itself is taken off by the last term: "1.5" has
    // size 3 with one leading digit, so 3 - 1 - 1 = 1; "500" has 3 - 3 - 0 = 0.
    const qsizetype decimals = number.size() - digits - (number.size() > digits ? 1 : 0);

    // The units a cell may carry: KB (the column's, 1024 bytes) and MB, each as a prefix
    // letter, with B or iB, with or without "/s", and as the language writes them.
    const auto names = [tr, &squeeze](const char* letter, std::string_view shown_key) {
        // For the letter "k" the fixed forms are k, k/s, kb, kb/s, kib and kib/s. The comparison
        // is with the whole unit, so "kbx" matches none of them.
        std::vector<QString> out;
        for (const QString& base : {QString::fromLatin1(letter), QString::fromLatin1(letter) + u'b',
                                    QString::fromLatin1(letter) + QStringLiteral("ib")}) {
            out.push_back(base);
            out.push_back(base + QStringLiteral("/s"));
        }
        // The translated names are squeezed like the typed text; otherwise their capitals or
        // blanks would keep them from ever matching.
        if (tr) {
            const QString shown = squeeze(translate(tr, shown_key));
            const QString per_second = squeeze(translate(tr, "unit.per_second"));
            out.push_back(shown);
            out.push_back(shown + per_second);
            out.push_back(shown + QStringLiteral("/s"));
        }
        return out;
    };
    const auto is_one_of = [&unit](const std::vector<QString>& forms) {
        return std::find(forms.begin(), forms.end(), unit) != forms.end();
    };
    double factor = 0.0;
    // A bare number is taken as KB/s, the unit the column shows.
    if (unit.isEmpty() || is_one_of(names("k", "unit.kb"))) {
        factor = 1.0;
    } else if (is_one_of(names("m", "unit.mb"))) {
        factor = 1024.0;
    } else {
        return std::nullopt;
    }
    // A whole number of KB/s; MB/s may have up to two decimals. "1,000" or "1.000" could be
    // a thousand or one: refused rather than read the wrong way.
    if (number.size() > digits && (factor == 1.0 || decimals == 0 || decimals > 2)) return std::nullopt;
    bool ok = false;
    const double value = number.toDouble(&ok);
    if (!ok) return std::nullopt;
    // Rounds to whole KB/s: "0.01 MB" is 10.24 and gives 10. The cap at 1e15 keeps a very long
    // number within what a 64-bit integer holds; it is still far above the allowed range, so the
    // caller refuses it.
    return static_cast<std::int64_t>(std::llround(std::min(value * factor, 1e15)));
}

int ProviderTab::_cell_speed(int row, int kept) {
    const QTableWidgetItem* item = _table->item(row, COL_SPEED);
    if (!item) return kept;
    const std::optional<std::int64_t> kbps = speed_from_text(item->text(), _tr);
    // The range is checked on the 64-bit value before it is narrowed, so a huge entry cannot wrap
    // around into a valid limit.
    if (kbps && *kbps >= 0 && *kbps <= SPEED_MAX) return static_cast<int>(*kbps);
    // Refused, and said so: the cell shows the limit that stays.
    // The message names the field by its label ("Speed limit"), not by the column's short header.
    QString label = _t("prov.lbl_speed").trimmed();
    while (label.endsWith(QLatin1Char(':')) || (!label.isEmpty() && label.back().isSpace())) label.chop(1);
    // The form label may end in a colon, with or without blanks around it; it is cut so that the
    // name reads well inside a sentence.
    const std::string field = label.toStdString();
    // Copied now, because showing the kept value below replaces the item this text comes from.
    const std::string typed = item->text().trimmed().toStdString();
    const std::string stays = _speed_text(kept).toStdString();
    // A value here means the text was a speed but too large, such as "2000000"; no value means it
    // could not be read, such as "fast". Each gets its own message.
    if (kbps) {
        _show_box(QMessageBox::Warning, _t("prov.form_title"),
                  _t("fx.prov_out_of_range",
                     {{"field", field}, {"value", typed}, {"low", 0}, {"high", SPEED_MAX}, {"kept", stays}}));
    } else {
        _show_box(QMessageBox::Warning, _t("prov.form_title"),
                  _t("fx.prov_speed_unreadable", {{"field", field}, {"value", typed}, {"kept", stays}}));
    }
    const FlagScope quiet(_loading);  // shows the kept value again without a second save
    _set_text_cell(row, COL_SPEED, _speed_text(kept));
    return kept;
}

int ProviderTab::_cell_number(int row, int col, int low, int high, int kept) {
    const QTableWidgetItem* item = _table->item(row, col);
    if (!item) return kept;
    bool ok = false;
    const int value = item->text().trimmed().toInt(&ok);
    // toInt also reports failure for text that overflows an int, so "99999999999" is refused like
    // "abc" or an empty cell.
    if (ok && value >= low && value <= high) return value;
    // Refused, and said so: the cell shows the value that stays.
    const QTableWidgetItem* header = _table->horizontalHeaderItem(col);
    _show_box(QMessageBox::Warning, _t("prov.form_title"),
              _t("fx.prov_out_of_range", {{"field", header ? header->text().toStdString() : std::string()},
                                          {"value", item->text().trimmed().toStdString()},
                                          {"low", low},
                                          {"high", high},
                                          {"kept", kept}}));
    const FlagScope quiet(_loading);  // shows the kept value again without a second save
    _set_text_cell(row, col, QString::number(kept));
    return kept;
}

void ProviderTab::_write_rows(const std::vector<ProviderRecord>& stored) {
    std::vector<ProviderRecord> list;
    list.reserve(static_cast<std::size_t>(_table->rowCount()));
    for (int r = 0; r < _table->rowCount(); ++r) {
        const auto index = static_cast<std::size_t>(r);
        // Row and stored entry are matched by position alone, so the caller must pass a list
        // already in the table's order. A row beyond its end gets a default record, and with it no
        // saved login to carry over.
        const ProviderRecord before = index < stored.size() ? stored[index] : ProviderRecord{};
        auto text = [this, r](int col) {
            const QTableWidgetItem* item = _table->item(r, col);
            return item ? item->text().toStdString() : std::string();
        };
        ProviderRecord p;
        p.name = text(COL_NAME);
        p.host = text(COL_HOST);
        // A refused cell does not stop the save: it yields the earlier value and every other row
        // and column is still written.
        p.port = _cell_number(r, COL_PORT, PORT_MIN, PORT_MAX, before.port);
        p.ssl = _get_ssl_checked(r);
        p.connections = _cell_number(r, COL_CONNECTIONS, CONN_MIN, CONN_MAX, before.connection_count(CONN_DEFAULT));
        p.speed_limit_kbps = _cell_speed(r, before.speed_limit_kbps);
        p.usage = parse_usage(Json(_get_usage(r)));
        // The table has no cells for the login, so it can only come from the earlier entry.
        // Leaving these two lines out would erase every login at the next cell edit.
        p.username = before.username;
        p.password = before.password;
        list.push_back(std::move(p));
    }
    write_providers(*_config, list);  // one atomic write of the settings document
    if (_budget) _budget->set_counts(list);  // running users follow a changed count at once
}

void ProviderTab::_save_providers() {
    if (!_config || _loading) return;
    // The list is read afresh at each save, so logins come from what is stored now and no second
    // copy has to be kept in step.
    _write_rows(read_providers(*_config));
}

void ProviderTab::_on_cell_changed(int row, int col) {
    if (_loading) return;
    log()->info("Provider table cell [{},{}] changed \u2014 saving.", row, col);
    _save_providers();
    if (col == COL_SPEED && _config) {
        // The cell shows the limit as stored: "Unlimited" for a 0 (typed or left empty),
        // the number alone for "500 KB/s".
        const std::vector<ProviderRecord> stored = read_providers(*_config);
        if (row >= 0 && static_cast<std::size_t>(row) < stored.size()) {
            // Setting the cell raises cellChanged again; the flag ends that second call at once
            // instead of saving and formatting in a loop.
            const FlagScope quiet(_loading);
            _set_text_cell(row, COL_SPEED, _speed_text(stored[static_cast<std::size_t>(row)].speed_limit_kbps));
        }
    }
}

void ProviderTab::_add_provider() {
    const QString name = _name_input->text().trimmed();
    const QString host = _host_input->text().trimmed();
    if (name.isEmpty() || host.isEmpty()) {
        _show_box(QMessageBox::Warning, _t("prov.form_title"), _t("prov.err_required"));
        return;
    }
    const int speed = _speed_spin->value();
    const ProviderUsage usage = parse_usage(Json(_usage_combo->currentData().toString().toStdString()));
    const int row = _table->rowCount();
    {
        // The row is built cell by cell, and a save in the middle would store it without its
        // login. The record below is written in one piece once the row is complete.
        const FlagScope loading(_loading);
        _table->insertRow(row);
        _set_text_cell(row, COL_NAME, name);
        _set_text_cell(row, COL_HOST, host);
        _set_text_cell(row, COL_PORT, QString::number(_port_spin->value()));
        _set_ssl_checkbox(row, _ssl_cb->isChecked());
        _set_text_cell(row, COL_CONNECTIONS, QString::number(_conn_spin->value()));
        _set_text_cell(row, COL_SPEED, _speed_text(speed));
        _set_usage_combo(row, usage);
        _set_del_btn(row);
    }
    if (_config) {
        std::vector<ProviderRecord> list = read_providers(*_config);
        ProviderRecord p;
        p.name = name.toStdString();
        p.host = host.toStdString();
        p.port = _port_spin->value();
        p.ssl = _ssl_cb->isChecked();
        p.connections = _conn_spin->value();
        p.username = _user_input->text().trimmed().toStdString();
        p.password = _pass_input->text().toStdString();  // as typed
        p.speed_limit_kbps = speed;
        p.usage = usage;
        // Appended at the end, just as the row was inserted last, so both have the same index.
        list.push_back(std::move(p));
        write_providers(*_config, list);
        if (_budget) _budget->set_counts(list);
    }
    // The form is emptied only after a successful check of name and host; a refused entry leaves
    // everything typed in place.
    _name_input->clear();
    _host_input->clear();
    _user_input->clear();
    _pass_input->clear();
    _ssl_cb->setChecked(true);  // the form starts again as built: TLS on its port
    _port_spin->setValue(PORT_DEFAULT);
    _conn_spin->setValue(CONN_DEFAULT);
    _speed_spin->setValue(0);
    _usage_combo->setCurrentIndex(0);
    log()->info("Provider added: {} ({})", name.toStdString(), host.toStdString());
}

// The delete button asks first: a provider's login and password go with it.
void ProviderTab::_ask_remove_provider(int row) {
    if (row < 0 || row >= _table->rowCount()) return;
    const QTableWidgetItem* item = _table->item(row, 0);
    // A provider without a name is called by its place, counted from 1: the first row becomes "1".
    // The answer handler forms the name the same way, so the two can be compared.
    const QString name = item && !item->text().isEmpty() ? item->text() : QString::number(row + 1);
    if (_box) _box->close();
    auto* box = new QMessageBox(QMessageBox::Question, _t("prov.del_title"),
                                _t("prov.del_confirm", {{"name", name.toStdString()}}), QMessageBox::Yes | QMessageBox::No,
                                this);
    box->setObjectName("provDeleteQuestion");
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::No);
    // Pressing Escape or closing the window therefore never counts as a yes.
    box->setEscapeButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The row is found again by its place at the answer; a row that holds another provider
    // by then is not the one asked about, and the answer removes nothing.
    connect(box, &QMessageBox::finished, this, [this, row, name](int result) {
        const QTableWidgetItem* now = _table->item(row, 0);
        const QString now_name = now && !now->text().isEmpty() ? now->text() : QString::number(row + 1);
        if (result == QMessageBox::Yes && now_name == name) _remove_provider(row);
    });
    // A QPointer, so it turns null by itself once the closed box is deleted.
    _box = box;
    box->open();
}

void ProviderTab::_remove_provider(int row) {
    // The row number may come from a button or an answer given later, so it is checked against the
    // table as it is now.
    if (row < 0 || row >= _table->rowCount()) return;
    _table->removeRow(row);
    if (_config && !_loading) {
        std::vector<ProviderRecord> stored = read_providers(*_config);
        // The entry is taken out before the rows are written, at the index the row had. With A, B,
        // C and row 1 removed, the table holds A, C and so must this list; otherwise C would be
        // saved with B's login.
        if (static_cast<std::size_t>(row) < stored.size()) stored.erase(stored.begin() + row);
        _write_rows(stored);
    }
    // The buttons of the rows that moved up still carry their old numbers: after row 1 of three is
    // removed, the last provider sits in row 1 but its button says 2.
    for (int r = 0; r < _table->rowCount(); ++r) _set_del_btn(r);
    log()->info("Provider removed at row {}", row);
}

// ---------------------------------------------------------------------------- connection test

void ProviderTab::_show_box(int icon, const QString& title, const QString& text) {
    // Only one box is open at a time. If one save refuses several cells, each message replaces the
    // one before and the last stays, while every refused cell shows its kept value.
    if (_box) _box->close();
    // The icon arrives as an int because the header only forward-declares QMessageBox, which
    // leaves its nested enum unknown there.
    auto* box = new QMessageBox(static_cast<QMessageBox::Icon>(icon), title, text, QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);  // server replies and host names stay text
    box->setAttribute(Qt::WA_DeleteOnClose);
    _box = box;
    box->open();
}

QMessageBox* ProviderTab::message_box() const { return _box; }

bool ProviderTab::test_running() const { return _testing; }

std::optional<int> ProviderTab::_selected_row() const {
    std::optional<int> row;
    for (const QModelIndex& index : _table->selectionModel()->selectedIndexes()) {
        // The selection is made of cells, so several cells of one row still name that row. Cells
        // in rows 2 and 4 name none.
        if (row && *row != index.row()) return std::nullopt;  // several rows: none is meant
        row = index.row();
    }
    return row;
}

void ProviderTab::_test_connection() {
    // The button is disabled during a test, but this method is public and can also be called
    // directly.
    if (_testing) return;
    ProviderTestInput input;
    input.host = _host_input->text().trimmed().toStdString();
    input.port = _port_spin->value();
    input.username = _user_input->text().trimmed().toStdString();
    input.password = _pass_input->text().trimmed().toStdString();
    input.ssl = _ssl_cb->isChecked();
    input.connections = _conn_spin->value();
    input.budget = _budget;
    // A form that names no server tests the saved provider selected in the list, with its
    // stored login.
    const std::optional<int> row = _selected_row();
    // A host typed into the form wins over any selection. The saved entry replaces the form's
    // values as a whole, so a login typed without a host is not mixed with a stored server.
    if (input.host.empty() && row && _config) {
        const std::vector<ProviderRecord> stored = read_providers(*_config);
        // As the engine would connect to it.
        if (static_cast<std::size_t>(*row) < stored.size() && stored[static_cast<std::size_t>(*row)].has_host()) {
            const ProviderRecord& p = stored[static_cast<std::size_t>(*row)];
            input.host = p.host;
            input.port = p.port;
            input.username = p.username;
            input.password = p.password;
            input.ssl = p.ssl;
            input.connections = p.connection_count(CONN_DEFAULT);
        }
    }
    // Reached with an empty form when no row or more than one is selected, or when the selected
    // entry has no host.
    if (input.host.empty()) {
        _show_box(QMessageBox::Warning, _t("prov.btn_test"), _t("prov.err_no_host"));
        return;
    }
    log()->info("Testing NNTP connection to {}:{} (SSL={})", input.host, input.port, input.ssl ? "True" : "False");
    _testing = true;
    _test_btn->setEnabled(false);
    _test_worker.reset();  // the previous test has shown its result; join its thread
    // The worker gets its own copies of the input and the options, so edits in the form do not
    // affect a running test and the thread reads no widget.
    _test_worker = std::make_unique<OwnedThread>(
        "provider-test", [this, input, options = _connect_options](std::stop_token stop) mutable {
            options.stop = stop;  // the page's end cancels a test still waiting
            ProviderTestResult result = run_provider_test(input, options);
            // A cancelled test reports nothing: the stop comes from the worker being torn down,
            // when no result is awaited.
            if (result.cancelled) return;
            // Widgets may be touched only on the interface thread, so the result is copied into a
            // call that runs there.
            handover::post_to(this, [this, input, result] { _on_test_finished(input, result); });
        });
}

void ProviderTab::_on_test_finished(const ProviderTestInput& input, const ProviderTestResult& result) {
    // The test has ended once its result is shown, whether or not its thread has returned yet.
    _testing = false;
    _test_btn->setEnabled(true);
    const std::string where = input.host + ":" + std::to_string(input.port);
    QString text;
    if (result.ok) {
        const std::string ms = fixed(result.latency_ms, 0);
        text = _t("prov.test_ok_msg",
                  {{"host", input.host}, {"port", input.port}, {"ms", ms}, {"welcome", result.welcome}});
        _show_box(QMessageBox::Information, _t("prov.test_ok_title"), text);
        log()->info("NNTP test OK: {} ({}ms)", where, ms);
    } else {
        // A time-out gets a translated sentence with the limit in seconds, rounded up so that a
        // short one never reads as 0: 500 gives 1, 1500 gives 2, 10000 gives 10. Other failures
        // show their error text unchanged.
        const std::string why =
            result.timed_out
                ? _t("fx.prov_test_timeout",
                     {{"seconds", static_cast<long long>((_connect_options.connect_timeout.count() + 999) / 1000)},
                      {"step", result.error}})
                      .toStdString()
                : result.error;
        text = _t("prov.test_fail_msg", {{"host", input.host}, {"port", input.port}, {"err", why}});
        _show_box(QMessageBox::Critical, _t("prov.test_fail_title"), text);
        log()->error("NNTP test FAILED: {} \u2014 {}", where, result.error);
    }
    // Sent last, so a listener already finds the box open and the test marked as ended, and may
    // start the next one.
    emit connection_test_finished(result.ok, text);
}

}  // namespace corvan
