/*
 * Shows the stored forum profiles as cards, runs login tests, and keeps a queue of posts the user
 * sends by hand. Cards are never updated in place: an operation changes the store or _post_queue
 * and then rebuilds the list from it. Network work runs in the workers of _threads, which get
 * copies of what they need and hand their result back to the page, where the widgets and the queue
 * are changed. Dialogs and questions do not block either, so their callbacks check through a
 * QPointer that the page still exists. shutdown has to end the workers before the page goes.
 */
#include "gui/tabs/autopost/forum_poster_tab.h"

#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "app/forum/forum_post.h"
#include "app/forum/forum_store.h"
#include "core/system/logging.h"
#include "core/system/queued_handover.h"
#include "gui/gui_text.h"
#include "gui/tabs/autopost/autopost_common.h"
#include "gui/tabs/autopost/forum_profile_dialog.h"
#include "gui/widgets/scroll_page.h"

CORVAN_MODULE_LOGGER("src.gui.tabs.poster_tab")

namespace corvan {

using namespace autopost;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Goes through compact JSON text, as the two libraries share no types. The last argument of parse
// turns exceptions off, so text that does not parse gives a discarded value instead of a throw.
Json to_json(const QVariantMap& map) {
    const QByteArray text = QJsonDocument::fromVariant(map).toJson(QJsonDocument::Compact);
    return Json::parse(text.toStdString(), nullptr, false);
}

// The names compared here are those effective_engine_name returns, and engine_colour tests the
// same five. A name added to only one of the two functions would get a neutral icon or the plain
// accent colour.
QString engine_icon(const std::string& engine) {
    if (engine == "vBulletin") return QStringLiteral("🔵");
    if (engine == "XenForo") return QStringLiteral("🟣");
    if (engine == "MyBB") return QStringLiteral("🟠");
    if (engine == "WoltLab Suite") return QStringLiteral("🔴");
    if (engine == "IP.Board") return QStringLiteral("🟢");
    return QStringLiteral("📝");
}

QString engine_colour(const std::string& engine) {
    if (engine == "vBulletin") return QStringLiteral("#4A90D9");
    if (engine == "XenForo") return QStringLiteral("#8E44AD");
    if (engine == "MyBB") return QStringLiteral("#E67E22");
    if (engine == "WoltLab Suite") return QStringLiteral("#C0392B");
    if (engine == "IP.Board") return QStringLiteral("#27AE60");
    return QString::fromLatin1(ACCENT);
}

// A profile card: a left press anywhere but on its buttons edits the profile.
class ForumProfileCard : public QFrame {
public:
    explicit ForumProfileCard(std::function<void()> on_edit) : _on_edit(std::move(on_edit)) {}

protected:
    // The labels on the card do not handle a press, so Qt passes it up to the card, while the
    // toggle and delete buttons keep theirs. That is why a click on a button does not open the
    // editor as well.
    void mousePressEvent(QMouseEvent* event) override {
        QFrame::mousePressEvent(event);
        if (event->button() == Qt::LeftButton && _on_edit) {
            // Queued: the edit may rebuild the cards, this one included.
            QMetaObject::invokeMethod(this, [f = _on_edit] { f(); }, Qt::QueuedConnection);
        }
    }

private:
    std::function<void()> _on_edit;
};

// The template data as the posters need them, in the placeholder order.
forum::TemplateData template_data(const QVariantMap& upload) {
    forum::TemplateData data;
    for (const char* key : forum::PLACEHOLDER_NAMES) {
        // A key the upload lacks still gets an entry, with an empty text, so the result has one
        // pair for each placeholder name.
        data.emplace_back(key, upload.value(QString::fromLatin1(key)).toString().toStdString());
    }
    return data;
}

}  // namespace

// _setup_ui has to run first, because it creates the layout that _rebuild_cards fills.
ForumPosterTab::ForumPosterTab(const TabContext& ctx, QWidget* parent) : QWidget(parent), _ctx(ctx) {
    setObjectName(QStringLiteral("forumPosterTab"));
    _setup_ui();
    _rebuild_cards();
}

// Ends the workers while the members are still intact; calling shutdown earlier as well does no
// harm, since it then finds only workers that have not ended.
ForumPosterTab::~ForumPosterTab() { shutdown(); }

// Null when no dialog is open: the dialog deletes itself on closing and the QPointer clears with
// it.
ForumProfileDialog* ForumPosterTab::profile_dialog() const { return _dialog.data(); }

// Without a translator the key itself is the text, which keeps the page usable and makes the gap
// visible.
std::string ForumPosterTab::_t(const char* key) const {
    return _ctx.tr ? _ctx.tr->t(key) : std::string(key);
}

// Builds the fixed frame of the page from top to bottom. Only the layouts of the cards and the
// queue and the result line are kept as members, because they are the parts that change later.
void ForumPosterTab::_setup_ui() {
    const ScrollPage page = make_scroll_page(this, QStringLiteral("posterContent"));
    page.scroll->viewport()->setAutoFillBackground(false);
    QVBoxLayout* layout = page.layout;

    auto* header = new QWidget;
    auto* hdr = new QHBoxLayout(header);
    hdr->setContentsMargins(0, 0, 0, 0);
    auto* titles = new QVBoxLayout;
    auto* title = new QLabel(q(_t("poster.title")));
    title->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: bold; color: %1;").arg(ACCENT));
    auto* subtitle = new QLabel(q(_t("poster.subtitle")));
    subtitle->setStyleSheet(QStringLiteral("font-size: 13px; color: %1;").arg(TEXT_DIM));
    titles->addWidget(title);
    titles->addWidget(subtitle);
    hdr->addLayout(titles);
    hdr->addStretch();
    auto* add = new QPushButton(q(_t("poster.add_profile")));
    add->setObjectName(QStringLiteral("addProfileButton"));
    add->setCursor(Qt::PointingHandCursor);
    add->setStyleSheet(gradient_button_style());
    connect(add, &QPushButton::clicked, this, &ForumPosterTab::_add_profile);
    hdr->addWidget(add);
    layout->addWidget(header);

    auto* cards = new QWidget;
    cards->setStyleSheet(QStringLiteral("background: transparent;"));
    _cards_layout = new QVBoxLayout(cards);
    _cards_layout->setContentsMargins(0, 0, 0, 0);
    _cards_layout->setSpacing(6);
    layout->addWidget(cards);

    auto* queue_title = new QLabel(q(_t("poster.queue_title")));
    queue_title->setStyleSheet(
        QStringLiteral("font-size: 14px; font-weight: bold; color: %1; margin-top: 12px;").arg(YELLOW));
    layout->addWidget(queue_title);
    _queue_result = new QLabel;
    _queue_result->setObjectName(QStringLiteral("queueResult"));
    // The line carries reasons sent by a board and titles of uploads, so markup in them must stay
    // plain characters.
    _queue_result->setTextFormat(Qt::PlainText);
    _queue_result->setWordWrap(true);
    _queue_result->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Hidden until _manual_post_done has a first outcome to show, so it takes up no room before.
    _queue_result->hide();
    layout->addWidget(_queue_result);
    auto* queue = new QWidget;
    queue->setStyleSheet(QStringLiteral("background: transparent;"));
    _queue_layout = new QVBoxLayout(queue);
    _queue_layout->setContentsMargins(0, 0, 0, 0);
    _queue_layout->setSpacing(4);
    layout->addWidget(queue);
    // Needs _queue_layout from the lines above; with nothing queued yet it puts the empty-queue
    // label in place.
    _rebuild_queue();

    auto* legend = new QFrame;
    legend->setStyleSheet(QStringLiteral("QFrame { background: %1; border: 1px solid %2; border-radius: 10px; }"
                                         "QLabel { border: none; background: transparent; }")
                              .arg(BG_CARD_ALT, BORDER));
    auto* lg = new QVBoxLayout(legend);
    lg->setContentsMargins(20, 16, 20, 16);
    lg->setSpacing(6);
    auto* lg_title = new QLabel(q(_t("poster.hints")));
    lg_title->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: bold; color: %1;").arg(ACCENT));
    lg->addWidget(lg_title);
    for (const char* key : {"poster.hint_url", "poster.hint_auto", "poster.hint_manual", "poster.hint_spam",
                            "poster.hint_engine"}) {
        auto* hint = new QLabel(q(_t(key)));
        hint->setWordWrap(true);
        hint->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(TEXT_DIM));
        lg->addWidget(hint);
    }
    layout->addWidget(legend);
    // Takes up the spare height, so the sections stay at the top instead of spreading over a tall
    // window.
    layout->addStretch();
}

// ---- profile cards ---------------------------------------------------------------------------

void ForumPosterTab::_rebuild_cards() {
    // takeAt hands over the layout item but not its widget, so both are released separately. The
    // widget goes through deleteLater because a rebuild can start from the clicked signal of a
    // button on the very card being removed; deleting it at once would destroy the sender in the
    // middle of its signal.
    while (QLayoutItem* item = _cards_layout->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    const Json profiles = forum::read_profiles(_ctx.config);
    if (profiles.empty()) {
        auto* empty = new QLabel(q(_t("poster.no_profiles")));
        empty->setObjectName(QStringLiteral("noProfilesLabel"));
        empty->setAlignment(Qt::AlignCenter);
        empty->setStyleSheet(QStringLiteral("color: #444466; font-size: 12px; padding: 32px;"));
        _cards_layout->addWidget(empty);
        return;
    }
    // The order auto, manual, disabled is what _build_card indexes with its mode_index; both have
    // to change together.
    const QStringList labels{q(_t("poster.mode_auto")), q(_t("poster.mode_manual")), q(_t("poster.mode_disabled"))};
    for (const auto& profile : profiles) {
        // An entry that is not a JSON object has no fields to show and is passed over.
        if (profile.is_object()) _cards_layout->addWidget(_build_card(profile, labels));
    }
}

// Builds one card from a profile record and wires its buttons. The card has no parent yet; the
// caller's addWidget gives it one.
QFrame* ForumPosterTab::_build_card(const Json& profile, const QStringList& mode_labels) {
    // The id becomes part of the object name and of the style selector, and the handlers capture
    // it instead of the record. They look the profile up again when clicked, so they work with
    // what is stored then.
    const QString id = q(forum::text_field(profile, "id", "x"));
    const std::string engine = forum::effective_engine_name(forum::text_field(profile, "engine"));
    const bool enabled = forum::profile_enabled(profile);
    const std::string mode = forum::normalize_mode(profile);
    auto* card = new ForumProfileCard([this, id] { _edit_profile(id); });
    card->setObjectName(QStringLiteral("profileCard_") + id);
    card->setCursor(Qt::PointingHandCursor);
    card->setFixedHeight(72);
    const QString colour = engine_colour(engine);
    // The selector names this one card on purpose: QLabel derives from QFrame, so a plain QFrame
    // rule would draw the border around the labels inside too.
    card->setStyleSheet(QStringLiteral("QFrame#profileCard_%1 { background: %2; border: 1px solid %3; border-left: "
                                       "3px solid %4%5; border-radius: 8px;}QFrame#profileCard_%1:hover { background: "
                                       "#1a1a30; border-color: %4%6;}QLabel { border: none; background: transparent; }")
                            .arg(id, BG_CARD, BORDER, colour, enabled ? "ff" : "55", "80"));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(14, 8, 14, 8);
    row->setSpacing(12);
    auto* dot = new QPushButton(enabled ? QStringLiteral("●") : QStringLiteral("○"));
    dot->setObjectName(QStringLiteral("profileToggle"));
    dot->setFixedSize(24, 24);
    dot->setCursor(Qt::PointingHandCursor);
    // No padding: the program's button padding would leave a 24 px button no room for its glyph.
    dot->setStyleSheet(QStringLiteral("QPushButton { color: %1; font-size: 16px; background: transparent; border: none; "
                                      "padding: 0; }")
                           .arg(enabled ? QString::fromLatin1(GREEN) : QStringLiteral("#444")));
    // Goes through the store and ends in a rebuild, so the dot itself is not repainted here but
    // replaced together with its card.
    connect(dot, &QPushButton::clicked, this, [this, id] { _toggle_profile(id); });
    row->addWidget(dot);
    auto* icon = new QLabel(engine_icon(engine));
    icon->setFixedWidth(28);
    icon->setStyleSheet(QStringLiteral("font-size: 20px;"));
    row->addWidget(icon);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    // Names and addresses are shown as typed: markup in them stays text.
    auto* name = new QLabel(q(forum::text_field(profile, "name", "?")));
    name->setObjectName(QStringLiteral("profileName"));
    name->setTextFormat(Qt::PlainText);
    name->setStyleSheet(QStringLiteral("color: %1; font-size: 13px; font-weight: bold;").arg(TEXT));
    QString url = q(forum::text_field(profile, "forum_url"));
    // An address of exactly 50 characters stays whole; one of 64 is cut to its first 50 plus the
    // ellipsis, 51 in all. Only the label is cut, not the stored address.
    if (url.size() > 50) url = url.left(50) + QStringLiteral("…");
    auto* address = new QLabel(q(engine) + QStringLiteral("  •  ") + url);
    address->setObjectName(QStringLiteral("profileAddress"));
    address->setTextFormat(Qt::PlainText);
    address->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(TEXT_DIM));
    text->addWidget(name);
    text->addWidget(address);
    row->addLayout(text, 1);
    // Whatever is neither auto nor manual counts as disabled, for the label as well as for the
    // colour and the icon below.
    const int mode_index = mode == "auto" ? 0 : mode == "manual" ? 1 : 2;
    const QString badge_colour = mode == "auto" ? GREEN : mode == "manual" ? YELLOW : TEXT_DIM;
    const QString mode_icon = mode == "auto" ? QStringLiteral("🤖") : mode == "manual" ? QStringLiteral("📋") : QStringLiteral("⏸");
    auto* badge = new QLabel(mode_icon + " " + mode_labels.value(mode_index));
    badge->setObjectName(QStringLiteral("profileMode"));
    badge->setFixedHeight(22);
    badge->setStyleSheet(QStringLiteral("color: %1; font-size: 11px; font-weight: bold; background: %2; padding: 3px "
                                        "10px; border-radius: 10px; border: 1px solid %3;")
                             .arg(badge_colour, BG_DARK, badge_colour + "40"));
    row->addWidget(badge);
    const std::string last = forum::text_field(profile, "last_post");
    // A profile without a last post gets no date label at all, and the text column, the only one
    // with a stretch factor, takes the room.
    if (!last.empty()) {
        auto* date = new QLabel(QStringLiteral("📅 ") + q(last));
        date->setObjectName(QStringLiteral("profileLastPost"));
        date->setFixedWidth(110);
        date->setStyleSheet(QStringLiteral("color: %1; font-size: 10px;").arg(TEXT_DIM));
        row->addWidget(date);
    }
    auto* del = new QPushButton(QStringLiteral("🗑"));
    del->setObjectName(QStringLiteral("profileDelete"));
    del->setFixedSize(28, 28);
    del->setCursor(Qt::PointingHandCursor);
    del->setStyleSheet(QStringLiteral("QPushButton { color: %1; font-size: 14px; background: transparent; border: none; "
                                      "padding: 0; }QPushButton:hover { background: rgba(255,23,68,0.15); border-radius: 14px; }")
                           .arg(RED));
    // Only opens the question; the profile goes when the user answers Yes.
    connect(del, &QPushButton::clicked, this, [this, id] { _delete_profile(id); });
    row->addWidget(del);
    return card;
}

// ---- profile operations -------------------------------------------------------------------

void ForumPosterTab::_add_profile() { _open_dialog(Json::object()); }

void ForumPosterTab::_edit_profile(const QString& pid) {
    // Reads the store again rather than relying on the card. If the id is no longer there, nothing
    // opens.
    for (const auto& p : forum::read_profiles(_ctx.config)) {
        if (forum::text_field(p, "id") == pid.toStdString()) {
            _open_dialog(p);
            return;
        }
    }
}

void ForumPosterTab::_open_dialog(const Json& profile) {
    // One profile dialog at a time: a second request brings the open one to the front, and the
    // profile passed in is not loaded into it.
    if (_dialog) {
        _dialog->raise();
        return;
    }
    const Json templates = forum::read_templates(_ctx.config);
    auto* dialog = new ForumProfileDialog(this, profile, templates);
    // Closing frees the dialog, which also clears _dialog and so lets the next request open a new
    // one.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    _dialog = dialog;
    // Read once and captured by value, so the saved handler knows whether to replace or to add
    // without asking the dialog again.
    const bool editing = dialog->editing();
    connect(dialog, &ForumProfileDialog::saved, this,
            [this, editing](const Json& record) { _on_dialog_saved(record, editing); });
    // Returns at once; the record arrives later through the saved signal.
    dialog->open();
}

// Writes the dialog's record to the store, by id when an existing profile was edited and as a new
// entry otherwise.
void ForumPosterTab::_on_dialog_saved(const Json& record, bool editing) {
    if (!_ctx.config) return;
    const std::string name = forum::text_field(record, "name", "?");
    // The store functions answer with a translation key for the error, and an empty string means
    // success.
    const std::string error = editing ? forum::replace_profile(*_ctx.config, forum::text_field(record, "id"), record)
                                      : forum::add_profile(*_ctx.config, record);
    if (!error.empty()) {
        // On an error the cards are left as they are, since they were built from a store this call
        // reports as not updated.
        open_box(this, QMessageBox::Warning, q(_t("poster.dlg_error")), q(_t(error.c_str())));
        return;
    }
    _rebuild_cards();
    if (editing) {
        log()->info("Forum profile '{}' updated.", name);
    } else {
        log()->info("Forum profile '{}' ({}) added.", name, forum::text_field(record, "engine"));
    }
}

void ForumPosterTab::_toggle_profile(const QString& pid) {
    if (!_ctx.config) return;
    const auto now = forum::toggle_profile(*_ctx.config, pid.toStdString());
    // Tests whether a new state was returned at all; the state itself is *now. A result without
    // one is not logged.
    if (now) {
        std::string name = "?";
        for (const auto& p : forum::read_profiles(_ctx.config)) {
            if (forum::text_field(p, "id") == pid.toStdString()) name = forum::text_field(p, "name", "?");
        }
        log()->info("Forum profile '{}' {}.", name, _t(*now ? "poster.toggle_enabled" : "poster.toggle_disabled"));
    }
    // Runs even when nothing was toggled, which brings the cards back in line with the store.
    _rebuild_cards();
}

void ForumPosterTab::_delete_profile(const QString& pid) {
    // The name is looked up before the question, because the log line after the deletion can no
    // longer get it from the store. The question mark remains if no profile has this id.
    std::string name = "?";
    for (const auto& p : forum::read_profiles(_ctx.config)) {
        if (forum::text_field(p, "id") == pid.toStdString()) {
            name = forum::text_field(p, "name", "?");
            break;
        }
    }
    const QString text = _ctx.tr ? q(_ctx.tr->t("poster.delete_confirm", {{"name", name}})) : q("poster.delete_confirm");
    // The answer comes after this method has returned, and the page may be gone by then; the
    // callback therefore holds a QPointer and copies of the id and the name.
    QPointer<ForumPosterTab> self(this);
    open_box(this, QMessageBox::Question, q(_t("poster.delete_profile")), text, QMessageBox::Yes | QMessageBox::No,
             [self, pid, name](QMessageBox::StandardButton answer) {
                 if (!self || answer != QMessageBox::Yes || !self->_ctx.config) return;
                 // Deletes by id, not by position, so changes to the list while the question was
                 // open cannot make it hit another profile.
                 forum::delete_profile(*self->_ctx.config, pid.toStdString());
                 self->_rebuild_cards();
                 log()->info("Forum profile '{}' deleted.", name);
             });
}

// Both conditions must hold: a profile that is switched off is left out even if its mode is
// manual. The result holds copies and is an empty array when nothing matches.
Json ForumPosterTab::get_manual_profiles() const {
    Json out = Json::array();
    for (const auto& p : forum::read_profiles(_ctx.config)) {
        if (forum::profile_enabled(p) && forum::normalize_mode(p) == "manual") out.push_back(p);
    }
    return out;
}

// The same selection for mode auto; since a profile has one normalized mode, none appears in both
// lists.
Json ForumPosterTab::get_auto_profiles() const {
    Json out = Json::array();
    for (const auto& p : forum::read_profiles(_ctx.config)) {
        if (forum::profile_enabled(p) && forum::normalize_mode(p) == "auto") out.push_back(p);
    }
    return out;
}

// ---- workers -----------------------------------------------------------------------------------

void ForumPosterTab::_reap_threads() {
    // Called before each new worker starts, so finished ones do not pile up in the list. Running
    // workers are skipped, which keeps the interface thread from waiting for a network call.
    for (auto it = _threads.begin(); it != _threads.end();) {
        if (!it->running()) {
            it->join();
            // erase returns the next element, so the iterator must not be advanced as well in this
            // branch.
            it = _threads.erase(it);
        } else {
            ++it;
        }
    }
}

void ForumPosterTab::shutdown() {
    // All workers are asked to stop before the first wait, so they wind down side by side instead
    // of one after the other.
    for (auto& t : _threads) t.request_stop();
    for (auto& t : _threads) {
        // The limit holds for each worker, not for the whole loop: two that do not react can hold
        // the caller for up to 70 seconds.
        if (!t.join_for(std::chrono::seconds(35))) log()->warn("Forum worker {} did not end in time.", t.name());
    }
    // A worker that is still joinable stays in the list, so a later call waits for it again.
    _threads.remove_if([](const OwnedThread& t) { return !t.joinable(); });
}

// Tries the login with the record passed in, not with a stored one, so values still being edited
// can be tested. The outcome goes to the dialog and out through login_test_finished.
void ForumPosterTab::start_login_test(const Json& profile, QPointer<ForumProfileDialog> dialog) {
    _reap_threads();
    QPointer<ForumPosterTab> self(this);
    // Copied on the calling thread, so the worker does not read the page's member while it runs.
    const std::string ca = _ca_file;
    _threads.emplace_back("forum-test", [self, dialog, profile, ca](std::stop_token stop) {
        bool ok = false;
        std::string message;
        try {
            forum::EngineOptions options;
            // Passes the worker's stop token to the engine, so a request from shutdown can reach a
            // test in progress.
            options.stop = stop;
            if (!ca.empty()) options.ca_file = ca;
            auto engine = forum::get_engine(forum::effective_engine_name(forum::text_field(profile, "engine")), options);
            const auto [base_url, forum_id] = forum::BaseForumEngine::parse_forum_url(forum::text_field(profile, "forum_url"));
            const auto result = engine->test_connection(base_url, forum::text_field(profile, "username"),
                                                        forum::text_field(profile, "password"));
            ok = result.ok;
            message = result.message;
        } catch (const std::exception& e) {
            // Whatever is thrown, such as by the address parser or the engine, becomes the reason
            // shown to the user, with ok still false.
            message = e.what();
        }
        const QString message_text = QString::fromStdString(message);
        if (!self) return;
        handover::post_to(
            self.data(),
            [self, dialog, ok, message_text] {
                // The message is translated in the handed-over call and not in the worker; without
                // the page the raw text is used.
                const QString text = self ? render_text(self->_ctx.tr, message_text) : message_text;
                // The dialog and the page are checked separately: the user may have closed the
                // dialog during the test, and the signal is still sent.
                if (dialog) dialog->show_test_result(ok, text);
                if (self) emit self->login_test_finished(ok, text);
            });
    });
}

// ---- manual post queue ------------------------------------------------------------------------

void ForumPosterTab::add_to_queue(const QVariantMap& upload_data, const QVariantMap& profile) {
    // Entries are shared pointers because a running worker refers to the same entry as the queue
    // and an open question watches it. The pointer also serves as identity: the same upload added
    // twice makes two independent entries.
    auto item = std::make_shared<ManualPostItem>();
    item->upload = upload_data;
    item->profile = profile;
    _post_queue.push_back(item);
    _rebuild_queue();
    log()->info("Post queued: '{}' → {}", upload_data.value("title", "?").toString().toStdString(),
                profile.value("name", "?").toString().toStdString());
}

void ForumPosterTab::_rebuild_queue() {
    // Emptied in the same way as the profile cards, with deferred deletion, since the post button
    // on a card leads here too.
    while (QLayoutItem* item = _queue_layout->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    if (_post_queue.empty()) {
        auto* empty = new QLabel(q(_t("poster.no_queue")));
        empty->setObjectName(QStringLiteral("noQueueLabel"));
        empty->setAlignment(Qt::AlignCenter);
        empty->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; padding: 12px;").arg(TEXT_DIM));
        _queue_layout->addWidget(empty);
        return;
    }
    // Each card carries its position in the queue, so any change to _post_queue has to be followed
    // by a rebuild; otherwise the buttons would act on a neighbouring entry.
    for (std::size_t i = 0; i < _post_queue.size(); ++i) {
        _queue_layout->addWidget(_build_queue_card(static_cast<int>(i), *_post_queue[i]));
    }
}

// The position is used in the object name, in the style selector and in both button handlers. It
// holds only until the next rebuild.
QFrame* ForumPosterTab::_build_queue_card(int idx, const ManualPostItem& item) {
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("queueCard_%1").arg(idx));
    card->setFixedHeight(56);
    card->setStyleSheet(QStringLiteral("QFrame#queueCard_%1 { background: %2; border: 1px solid %3; border-left: 3px "
                                       "solid %4; border-radius: 8px;}QLabel { border: none; background: transparent; }")
                            .arg(QString::number(idx), BG_CARD, BORDER, YELLOW));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(10);
    auto* text = new QVBoxLayout;
    text->setSpacing(1);
    auto* title = new QLabel(QStringLiteral("📄 ") + item.upload.value("title", "?").toString());
    title->setObjectName(QStringLiteral("queueTitle"));
    title->setTextFormat(Qt::PlainText);
    title->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; font-weight: bold;").arg(TEXT));
    auto* target = new QLabel(QStringLiteral("→ ") + item.profile.value("name", "?").toString() + " (" +
                              item.profile.value("engine", "?").toString() + ")");
    target->setObjectName(QStringLiteral("queueTarget"));
    target->setTextFormat(Qt::PlainText);
    target->setStyleSheet(QStringLiteral("color: %1; font-size: 10px;").arg(TEXT_DIM));
    text->addWidget(title);
    text->addWidget(target);
    row->addLayout(text, 1);
    // While the entry is being posted the button says so and is disabled, which shows the same
    // state that _post_from_queue checks.
    auto* post = new QPushButton(q(_t(item.in_flight ? "poster.posting" : "poster.post_btn")));
    post->setObjectName(QStringLiteral("queuePost"));
    post->setCursor(Qt::PointingHandCursor);
    post->setFixedSize(110, 30);
    post->setEnabled(!item.in_flight);
    post->setStyleSheet(QStringLiteral("QPushButton { background: %1%2; color: %1; border: 1px solid %1%3; "
                                       "border-radius: 6px; font-size: 11px; font-weight: bold; }QPushButton:hover { "
                                       "background: %1%3; }QPushButton:disabled { color: %4; border-color: %5; }")
                            .arg(GREEN, "20", "40", TEXT_DIM, BORDER));
    connect(post, &QPushButton::clicked, this, [this, idx] { _post_from_queue(idx); });
    auto* remove = new QPushButton(QStringLiteral("🗑 ") + q(_t("poster.queue_remove")));
    remove->setObjectName(QStringLiteral("queueRemove"));
    remove->setToolTip(q(_t("poster.queue_remove_tip")));
    remove->setFixedHeight(30);
    remove->setCursor(Qt::PointingHandCursor);
    remove->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: 1px solid %1%2; "
                                         "border-radius: 6px; padding: 0 10px; font-size: 11px; font-weight: bold; }"
                                         "QPushButton:hover { background: rgba(255,23,68,0.15); }")
                              .arg(RED, "40"));
    // Stays enabled during a post. Removing the entry then only takes it off the list: the worker
    // has its own reference and carries on.
    connect(remove, &QPushButton::clicked, this, [this, idx] { _ask_remove_from_queue(idx); });
    row->addWidget(post);
    row->addWidget(remove);
    return card;
}

void ForumPosterTab::_remove_from_queue(int idx) {
    // The negative test has to stand before the cast, because -1 as an unsigned value would be a
    // huge index.
    if (idx < 0 || static_cast<std::size_t>(idx) >= _post_queue.size()) return;
    _post_queue.erase(_post_queue.begin() + idx);
    _rebuild_queue();
}

void ForumPosterTab::_ask_remove_from_queue(int idx) {
    if (idx < 0 || static_cast<std::size_t>(idx) >= _post_queue.size()) return;
    // A weak pointer, so an open question does not keep an entry alive that has been posted and
    // dropped in the meantime.
    std::weak_ptr<ManualPostItem> entry = _post_queue[static_cast<std::size_t>(idx)];
    const auto& item = *_post_queue[static_cast<std::size_t>(idx)];
    const std::string title = item.upload.value("title", "?").toString().toStdString();
    const std::string name = item.profile.value("name", "?").toString().toStdString();
    const QString text = _ctx.tr ? q(_ctx.tr->t("poster.queue_remove_confirm", {{"title", title}, {"name", name}}))
                                 : q("poster.queue_remove_confirm");
    QPointer<ForumPosterTab> self(this);
    open_box(this, QMessageBox::Question, q(_t("poster.queue_remove_title")), text, QMessageBox::Yes | QMessageBox::No,
             [self, entry](QMessageBox::StandardButton answer) {
                 const auto target = entry.lock();
                 // An expired entry means it is already gone, so a late Yes does nothing.
                 if (!self || answer != QMessageBox::Yes || !target) return;
                 // The queue may have changed while the question was open: remove this entry.
                 const auto it = std::find(self->_post_queue.begin(), self->_post_queue.end(), target);
                 // The pointer can be valid although the entry has left the queue, because a
                 // worker may still hold it.
                 if (it == self->_post_queue.end()) return;
                 // The position is worked out afresh: if the question was about entry 2 and entry
                 // 0 was posted meanwhile, the entry is now found at 1.
                 self->_remove_from_queue(static_cast<int>(it - self->_post_queue.begin()));
             });
}

// Sends one queued entry in a worker. The entry stays in the queue until _manual_post_done learns
// the outcome, so a failed post can be tried again.
void ForumPosterTab::_post_from_queue(int idx) {
    if (idx < 0 || static_cast<std::size_t>(idx) >= _post_queue.size()) return;
    auto item = _post_queue[static_cast<std::size_t>(idx)];
    if (item->in_flight) return;  // one post per entry at a time
    // Set before the rebuild, so the new card already comes up with its button disabled. The flag
    // is cleared again in _manual_post_done.
    item->in_flight = true;
    _rebuild_queue();
    _reap_threads();
    forum::PostRequest request;
    // The whole request is put together before the worker starts, so profile, upload data and
    // templates are those of the moment of the click and the worker does not read the settings
    // store.
    request.profile = to_json(item->profile);
    request.data = template_data(item->upload);
    request.templates = forum::read_templates(_ctx.config);
    request.require_forum_id = false;
    if (!_ca_file.empty()) request.engine.ca_file = _ca_file;
    request.on_wait = [](long long seconds) { log()->info("Manual post: Waiting {}s (anti-spam)...", seconds); };
    QPointer<ForumPosterTab> self(this);
    // The lambda owns a copy of the request and is mutable because it writes its stop token into
    // that copy. Holding item keeps the entry alive even if the user removes it from the queue.
    _threads.emplace_back("manual-post", [self, item, request](std::stop_token stop) mutable {
        request.engine.stop = stop;
        const forum::PostOutcome outcome = forum::run_forum_post(request, forum::PostPacer::shared());
        bool ok = false;
        // The outcome is reduced to three flags for the page; if none of them is set, it is shown
        // as an ordinary failed post.
        const bool login_failed = outcome.kind == forum::PostOutcome::Kind::LoginFailed;
        const bool unconfirmed = outcome.kind == forum::PostOutcome::Kind::Unconfirmed;
        std::string message = outcome.message;
        switch (outcome.kind) {
            case forum::PostOutcome::Kind::Posted:
                ok = true;
                log()->info("Manual post: ✅ Thread posted → {}",
                            outcome.thread_url && !outcome.thread_url->empty() ? *outcome.thread_url : "OK");
                break;
            case forum::PostOutcome::Kind::LoginFailed:
                log()->warn("Manual post: Login failed — {}", log_text(outcome.message));
                break;
            case forum::PostOutcome::Kind::PostFailed: log()->warn("Manual post: ❌ {}", log_text(outcome.message)); break;
            case forum::PostOutcome::Kind::Unconfirmed: log()->warn("Manual post: ⚠ {}", log_text(outcome.message)); break;
            case forum::PostOutcome::Kind::Error: log()->error("Manual post error: {}", log_text(outcome.message)); break;
            // A stopped post lands here and is not logged.
            default: break;
        }
        // Stopped: the page is shutting down and shows nothing any more.
        if (!self || outcome.kind == forum::PostOutcome::Kind::Stopped) return;
        const QString text = QString::fromStdString(message);
        handover::post_to(
            self.data(),
            [self, item, ok, login_failed, unconfirmed, text] {
                // Checked once more, because the page can disappear between the hand-over and this
                // call.
                if (self) self->_manual_post_done(item, ok, login_failed, render_text(self->_ctx.tr, text), unconfirmed);
            });
    });
}

void ForumPosterTab::_manual_post_done(std::shared_ptr<ManualPostItem> item, bool ok, bool login_failed,
                                       const QString& message, bool unconfirmed) {
    // Cleared before the rebuild, so an entry that stays in the queue gets a usable post button
    // again.
    item->in_flight = false;
    if (ok) {
        // Searched by pointer, since positions may have shifted during the post. Not finding it is
        // normal when the user removed the entry meanwhile.
        const auto it = std::find(_post_queue.begin(), _post_queue.end(), item);
        if (it != _post_queue.end()) _post_queue.erase(it);
    }
    _rebuild_queue();
    // The outcome stays visible above the queue; a failure also opens a box with its reason.
    const std::string title = item->upload.value("title", "?").toString().toStdString();
    const std::string name = item->profile.value("name", "?").toString().toStdString();
    // A post the board had without answering stays queued, but is no failure: the thread
    // may exist, and the user looks on the board before posting it again.
    const char* key = ok             ? "poster.post_done"
                      : unconfirmed  ? "poster.post_unconfirmed"
                      : login_failed ? "poster.post_login_failed"
                                     : "poster.post_failed";
    // Called twice, with the cut and with the whole reason, so the two texts differ in nothing
    // else. Without a translator only the key is shown, and title, name and reason are missing
    // from it.
    auto compose = [&](const QString& reason) {
        return _ctx.tr ? q(_ctx.tr->t(key, {{"title", title}, {"name", name}, {"reason", reason.toStdString()}})) : q(key);
    };
    // A board's error box can hold hundreds of characters, also without a blank: the line
    // shows its start and wraps anywhere, so the page keeps its width; the whole text is in
    // the tip, the box's details and the log.
    const QString shown_reason = cut_text(message, REASON_SHOWN_CHARS);
    const QString whole = compose(message);
    const QString text = breakable_text(compose(shown_reason));
    _queue_result->setText(text);
    // The tip is set only when something was cut; the empty string otherwise removes the tip left
    // by an earlier post.
    _queue_result->setToolTip(shown_reason != message ? plain_tooltip(whole) : QString());
    _queue_result->setStyleSheet(
        QStringLiteral("color: %1; font-size: 12px; padding: 4px 0;").arg(ok ? GREEN : unconfirmed ? YELLOW : RED));
    _queue_result->show();
    // An unconfirmed post also opens the box, although its line is yellow and not red, as the user
    // has to look on the board.
    if (!ok) {
        QMessageBox* box = open_box(this, QMessageBox::Warning, q(_t("poster.post_result_title")), text);
        // Possible after opening, because open_box does not wait for an answer and the box lives
        // until it is closed.
        if (shown_reason != message) box->setDetailedText(whole);
    }
    // Sent last, with the uncut message, so a listener finds the queue and the result line already
    // updated.
    emit manual_post_finished(ok, message);
}

}  // namespace corvan
