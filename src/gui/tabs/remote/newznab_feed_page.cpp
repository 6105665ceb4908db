/*
 * Builds the Newznab editor page on top of FeedEditorPage and runs its connection test and manual
 * poll. Both actions start from the form: record_from_form reads it, _form_ready checks it and
 * reports what is wrong, then a worker does the network call and posts its result back to the
 * page. The button of the running action stays disabled until that result has been handled, and a
 * worker that was asked to stop posts nothing. The base class's record_from_form, fill_form and
 * row_texts are extended here, with the base version called first, so the shared fields stay in
 * one place.
 */
#include "gui/tabs/remote/newznab_feed_page.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QVBoxLayout>

#include "core/system/queued_handover.h"
#include "core/system/text.h"
#include "gui/gui_text.h"
#include "gui/widgets/info_tooltip.h"

namespace corvan {

using feeds::FeedKind;
using feeds::FeedRecord;

NewznabFeedPage::NewznabFeedPage(const TabContext& ctx, QWidget* parent) : FeedEditorPage(ctx, FeedKind::Newznab, parent) {
    setObjectName("remote_newznab_page");
    // Two columns, so that every control is in view on a 1366 x 768 screen: the feed list
    // with its buttons on the left, the editor on the right (each scrolls only when the
    // window is smaller still); the status line below both.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* columns = new QHBoxLayout;
    columns->setContentsMargins(16, 8, 16, 4);
    columns->setSpacing(14);
    outer->addLayout(columns, 1);
    // Makes a frameless scroll area and hands its inner widget back through the reference, so the
    // caller can lay out that widget afterwards. The horizontal bar is off, so contents that need
    // more width than the column gets are cut off and cannot be scrolled to.
    auto scrolling = [this](QWidget*& content) {
        auto* scroll = new QScrollArea(this);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        content = new QWidget(scroll);
        scroll->setWidget(content);
        return scroll;
    };
    QWidget* content = nullptr;
    // The columns share the width by stretch factors 10 and 11: of 1050 spare pixels the list gets
    // about 500 and the editor about 550, unless a minimum width asks for more.
    columns->addWidget(scrolling(content), 10);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 4, 0);
    col->setSpacing(8);

    auto* title = new QLabel(QStringLiteral("🔍  Newznab"), content);
    title->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: bold; color: #00d4ff; background: transparent; border: none;"));
    col->addWidget(title);

    QWidget* editor = nullptr;
    columns->addWidget(scrolling(editor), 11);
    auto* editor_col = new QVBoxLayout(editor);
    editor_col->setContentsMargins(0, 0, 4, 0);
    auto* group = new QGroupBox(t("feeds.feed_settings"), editor);
    auto* form = new QFormLayout(group);
    form->setSpacing(6);
    // Fills both layouts with the shared list and editor. It has to come before the lines below,
    // which adjust _table and insert rows between those it put into the form.
    build_common(col, form, QStringLiteral("#00d4ff"));
    // Lifts any height limit on the list, and the stretch factor then gives it the column's spare
    // height. setStretchFactor finds only widgets that are already in this layout.
    _table->setMaximumHeight(QWIDGETSIZE_MAX);
    col->setStretchFactor(_table, 1);

    _api_key = new QLineEdit(this);
    _api_key->setObjectName("nzn_api_key");
    _api_key->setEchoMode(QLineEdit::Password);
    _api_key->setPlaceholderText(t("feeds.ph_api_key"));
    // Form rows count from 0, so the key becomes the third row and the categories, inserted at 3,
    // follow directly below it. A change in the rows of build_common moves both.
    form->insertRow(2, t("feeds.api_key"), _api_key);
    _categories = new QLineEdit(this);
    _categories->setObjectName("nzn_categories");
    _categories->setPlaceholderText(QStringLiteral("2000,5000"));
    form->insertRow(3, t("feeds.categories"), _categories);
    _auto_start = new QCheckBox(t("feeds.auto_queue"), this);
    // Ticked for a fresh form; fill_form overwrites it with the record's own value.
    _auto_start->setChecked(true);
    form->addRow(_auto_start);
    editor_col->addWidget(group);
    editor_col->addStretch();

    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    auto button = [this, content](const QString& text, const char* name) {
        auto* b = new QPushButton(text, content);
        b->setObjectName(name);
        b->setCursor(Qt::PointingHandCursor);
        b->setMinimumHeight(34);
        return b;
    };
    auto* save = button(t("feeds.save_feed"), "nznSaveBtn");
    save->setStyleSheet(QStringLiteral("QPushButton { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #0f3460, stop:1 #00d4ff);"
                                       " color: white; border: none; font-size: 12px; font-weight: bold; border-radius: 6px; padding: 6px 16px; }"));
    connect(save, &QPushButton::clicked, this, [this] { save_feed(); });
    _test_btn = button(t("feeds.test_connection"), "nznTestBtn");
    connect(_test_btn, &QPushButton::clicked, this, [this] { test_connection(); });
    _poll_btn = button(t("feeds.poll_now"), "nznPollBtn");
    connect(_poll_btn, &QPushButton::clicked, this, [this] { poll_now(); });
    const QString plain = QStringLiteral("QPushButton { background: #1a1a2e; color: #aaaacc; border: 1px solid #2a2a44; font-size: 12px;"
                                         " font-weight: bold; border-radius: 6px; padding: 6px 16px; }"
                                         " QPushButton:hover { background: #2a2a44; color: #00d4ff; border-color: #00d4ff; }"
                                         " QPushButton:disabled { color: #555566; }");
    _test_btn->setStyleSheet(plain);
    _poll_btn->setStyleSheet(plain);
    actions->addWidget(save);
    actions->addWidget(_test_btn);
    actions->addWidget(_poll_btn);
    actions->addStretch();
    col->addLayout(actions);
    // The status line stays in sight below both columns.
    auto* status_row = new QWidget(this);
    auto* sr = new QVBoxLayout(status_row);
    sr->setContentsMargins(16, 4, 16, 8);
    sr->addWidget(_log);
    outer->addWidget(status_row);
}

// Key and categories are trimmed, so a pasted key with a trailing blank works and one made of
// blanks counts as missing in _form_ready. A field added here needs its counterpart in fill_form,
// or loading a record and saving it again would lose the value.
FeedRecord NewznabFeedPage::record_from_form() const {
    FeedRecord r = FeedEditorPage::record_from_form();
    r.api_key = trim(_api_key->text().toStdString());
    r.categories = trim(_categories->text().toStdString());
    r.auto_start = _auto_start->isChecked();
    return r;
}

void NewznabFeedPage::fill_form(const FeedRecord& r) {
    FeedEditorPage::fill_form(r);
    _api_key->setText(QString::fromStdString(r.api_key));
    _categories->setText(QString::fromStdString(r.categories));
    _auto_start->setChecked(r.auto_start);
}

// The texts stand in column order, so the target folder has to come after those of the base. A
// record without a "dl_dir" entry shows the text for the default target.
QStringList NewznabFeedPage::row_texts(const Json& record) const {
    QStringList texts = FeedEditorPage::row_texts(record);
    texts << (record.contains("dl_dir") ? QString::fromStdString(FeedRecord::from_json(record, FeedKind::Newznab).dl_dir)
                                        : t("feeds.table_target_default"));
    return texts;
}

// The test for missing values comes first, so an empty address is reported as missing and not as
// malformed. On false the status line already holds the reason, and callers just return.
bool NewznabFeedPage::_form_ready(const FeedRecord& r) {
    if (r.url.empty() || r.api_key.empty()) {
        set_log(t("feeds.nzn_test_required"), QStringLiteral("#ff5252"));
        return false;
    }
    if (!feeds::is_feed_address(r.url)) {
        set_log(t("feeds.err_url"), QStringLiteral("#ff5252"));
        return false;
    }
    return true;
}

void NewznabFeedPage::test_connection() {
    // A copy of the form as it is now: editing the fields while the test runs does not change what
    // is tested.
    const FeedRecord r = record_from_form();
    if (!_form_ready(r)) return;
    set_log(t("feeds.nzn_testing"), QStringLiteral("#ffab00"));
    // Disabled until the posted result arrives, so a second click cannot start another test
    // alongside this one.
    _test_btn->setEnabled(false);
    start_worker("nzn-test", [this, r](std::stop_token stop) {
        // The network settings are made inside the worker because they take its stop token, which
        // does not exist before the worker starts.
        const auto [ok, message] = feeds::test_connection(r.url, r.api_key, net(stop));
        if (stop.stop_requested()) return;
        // Widgets may be touched on the GUI thread only, hence the posted call. The init-captures
        // copy the two bindings into it, since the worker's own variables may be gone when it
        // runs.
        handover::post_to(this, [this, ok = ok, message = message] {
            _test_btn->setEnabled(true);
            set_log(QString::fromUtf8(ok ? "✅ " : "❌ ") + render_text(_ctx.tr, QString::fromStdString(message)),
                    ok ? QStringLiteral("#00e676") : QStringLiteral("#ff5252"));
        });
    });
}

void NewznabFeedPage::poll_now() {
    FeedRecord r = record_from_form();
    if (!_form_ready(r)) return;
    set_log(t("feeds.nzn_polling"), QStringLiteral("#ffab00"));
    _poll_btn->setEnabled(false);
    feeds::PollOptions options;
    options.data_dir = data_dir();
    // The form's output folder goes in as the fallback and the record's own dl_dir is cleared, so
    // that the record names no folder that could compete with it.
    options.fallback_dl_dir = form_output_dir();
    r.dl_dir.clear();
    // The lambda is mutable because options.net is filled in on its own copy of the options, once
    // the stop token is known.
    start_worker("nzn-manual-poll", [this, r, options](std::stop_token stop) mutable {
        options.net = net(stop);
        const feeds::PollOutcome out = feeds::poll_feed(r, options);
        if (stop.stop_requested()) return;
        handover::post_to(this, [this, out] {
            // After a problem there is no hand-off and so no answer to wait for: the button has to
            // be enabled here, or it would stay disabled.
            if (show_poll_problem(out, "feeds.nzn_error")) {
                _poll_btn->setEnabled(true);
                return;
            }
            // The poll ends when the download queue has answered its hand-off.
            show_queued(out.fetched, out.new_count, out.failures.size(),
                        [this, failures = out.failures](const feeds::HandoffResult&) {
                            // Runs when the hand-off has been answered. Enabling the button
                            // earlier would allow a new poll while this one's NZBs are still on
                            // their way into the queue.
                            _poll_btn->setEnabled(true);
                            show_failures(failures);
                        });
        });
    });
}

}  // namespace corvan
