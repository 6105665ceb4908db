#include "gui/tabs/webhooks/webhook_tab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <map>

#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "core/system/logging.h"
#include "gui/tabs/webhooks/webhook_dialog.h"
#include "gui/widgets/scroll_page.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.gui.tabs.webhook_tab")

namespace {

constexpr const char* ACCENT = "#00d4ff";
constexpr const char* BG_DARK = "#0d0d14";
constexpr const char* BG_CARD = "#12121e";
constexpr const char* BG_CARD_ALT = "#13132a";
constexpr const char* BG_CARD_HOVER = "#16162a";
constexpr const char* BORDER = "#2a2a44";
constexpr const char* TEXT = "#e8e8f0";
constexpr const char* TEXT_DIM = "#8888aa";
constexpr const char* RED = "#ff1744";
constexpr const char* GREEN = "#00e676";

const std::map<std::string, const char*> PROVIDER_ICONS{{"Discord", "\U0001F4AC"},
                                                         {"Telegram", "\U0001F4E8"},
                                                         {"E-Mail", "\u2709"},
                                                         {"ntfy", "\U0001F514"},
                                                         {"Custom", "\U0001F517"}};
const std::map<std::string, const char*> PROVIDER_COLORS{
    {"Discord", "#5865F2"}, {"Telegram", "#26A5E4"}, {"E-Mail", "#ff9800"}, {"ntfy", "#4CAF50"}, {"Custom", ACCENT}};

QString q(const std::string& s) { return QString::fromStdString(s); }

bool enabled_of(const Json& wh) {
    auto it = wh.find("enabled");
    return it == wh.end() || !it->is_boolean() || it->get<bool>();
}

std::string str(const Json& wh, const char* key, const std::string& fallback) {
    auto it = wh.find(key);
    if (it == wh.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

// A label that hands every press to a callback and keeps it (the status dot).
class PressLabel : public QLabel {
public:
    PressLabel(const QString& text, std::function<void()> on_press) : QLabel(text), _on_press(std::move(on_press)) {}

protected:
    void mousePressEvent(QMouseEvent* ev) override {
        ev->accept();
        _on_press();
    }

private:
    std::function<void()> _on_press;
};

}  // namespace

// ------------------------------------------------------------------------------------ card

WebhookCard::WebhookCard(const Json& wh, Callback on_edit, Callback on_toggle, Callback on_delete,
                         const TabContext& ctx)
    : _wid(str(wh, "id", "")), _on_edit(std::move(on_edit)) {
    setObjectName("whCard");
    const bool enabled = enabled_of(wh);
    const std::string provider = str(wh, "provider", "Custom");
    auto ci = PROVIDER_COLORS.find(provider);
    const QString colour = ci == PROVIDER_COLORS.end() ? ACCENT : ci->second;
    auto ii = PROVIDER_ICONS.find(provider);
    const QString icon = ii == PROVIDER_ICONS.end() ? QString("\U0001F517") : QString(ii->second);
    const std::string name = str(wh, "name", "Unnamed");
    auto ev = wh.find("events");
    const int count = ev != wh.end() && ev->is_array() ? static_cast<int>(ev->size()) : 0;

    setFixedHeight(68);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QString("QFrame { background: %1; border: 1px solid %2; border-radius: 10px; }"
                          "QFrame:hover { border-color: %3; background: %4; }"
                          "QLabel { border: none; background: transparent; }")
                      .arg(enabled ? BG_CARD : "#0a0a16", enabled ? colour : QString(BORDER), colour, BG_CARD_HOVER));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    auto* col = new QVBoxLayout;
    col->setSpacing(2);
    auto* title = new QLabel(icon + "  " + q(name));
    title->setObjectName("whCardTitle");
    title->setStyleSheet(QString("font-size: 14px; font-weight: bold; color: %1;").arg(TEXT));
    col->addWidget(title);
    const QString events = ctx.t("wh.events_count", {{"n", count}});
    auto* sub = new QLabel(q(provider) + QString::fromUtf8("  \u00B7  ") + events);
    sub->setObjectName("whCardSub");
    sub->setStyleSheet(QString("font-size: 11px; color: %1;").arg(TEXT_DIM));
    col->addWidget(sub);
    row->addLayout(col, 1);

    auto* badge = new QLabel(q(provider).left(3).toUpper());
    badge->setObjectName("whBadge");
    badge->setAlignment(Qt::AlignCenter);
    badge->setFixedSize(36, 22);
    badge->setStyleSheet(
        QString("background: %1; color: white; font-size: 9px; font-weight: bold; border-radius: 4px;").arg(colour));
    row->addWidget(badge);

    const std::string wid = _wid;
    auto* dot = new PressLabel(enabled ? QString("\u25CF") : QString("\u25CB"), [on_toggle, wid] { on_toggle(wid); });
    dot->setObjectName("whStatusDot");
    dot->setCursor(Qt::PointingHandCursor);
    dot->setStyleSheet(QString("color: %1; font-size: 16px; padding: 0px 4px;").arg(enabled ? GREEN : TEXT_DIM));
    row->addWidget(dot);

    auto* del = new QPushButton(QString("\u2715"));
    del->setObjectName("whDeleteBtn");
    del->setFixedSize(24, 24);
    del->setCursor(Qt::PointingHandCursor);
    del->setStyleSheet(QString("QPushButton#whDeleteBtn { background: %1; color: %2; border: 1px solid %3; "
                               "border-radius: 12px; font-size: 12px; font-weight: bold; padding: 0; min-height: "
                               "24px; max-height: 24px; min-width: 24px; max-width: 24px; }"
                               "QPushButton#whDeleteBtn:hover { color: %4; border-color: %4; background: #2a0a0a; }")
                           .arg(BG_DARK, TEXT_DIM, BORDER, RED));
    connect(del, &QPushButton::clicked, this, [on_delete, wid] { on_delete(wid); });
    row->addWidget(del);
}

void WebhookCard::mousePressEvent(QMouseEvent* ev) {
    if (ev->button() == Qt::LeftButton && _on_edit) _on_edit(_wid);
}

// ------------------------------------------------------------------------------------ page

WebhookTab::WebhookTab(const TabContext& ctx, QWidget* parent) : QWidget(parent), _ctx(ctx) {
    _setup_ui();
    _rebuild_cards();
}

void WebhookTab::_setup_ui() {
    QVBoxLayout* col = make_scroll_page(this, "whContent").layout;

    auto* header = new QWidget;
    auto* hrow = new QHBoxLayout(header);
    hrow->setContentsMargins(0, 0, 0, 0);
    auto* titles = new QVBoxLayout;
    auto* title = new QLabel(_t("wh.title"));
    title->setStyleSheet(QString("font-size: 22px; font-weight: bold; color: %1;").arg(ACCENT));
    titles->addWidget(title);
    auto* subtitle = new QLabel(_t("wh.subtitle"));
    subtitle->setStyleSheet(QString("font-size: 13px; color: %1;").arg(TEXT_DIM));
    titles->addWidget(subtitle);
    hrow->addLayout(titles);
    hrow->addStretch();
    auto* add = new QPushButton(_t("wh.add"));
    add->setObjectName("whAddBtn");
    add->setCursor(Qt::PointingHandCursor);
    add->setStyleSheet(
        "QPushButton { font-size: 12px; font-weight: bold; color: white; padding: 8px 18px; border: none; "
        "border-radius: 6px; background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #0f3460, stop:1 #00d4ff); }"
        "QPushButton:hover { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #1a4a80, stop:1 #00e8ff); }");
    connect(add, &QPushButton::clicked, this, [this] { _add_webhook(); });
    hrow->addWidget(add);
    col->addWidget(header);

    _cards_widget = new QWidget;
    _cards_widget->setStyleSheet("background: transparent;");
    _cards_layout = new QVBoxLayout(_cards_widget);
    _cards_layout->setContentsMargins(0, 0, 0, 0);
    _cards_layout->setSpacing(6);
    col->addWidget(_cards_widget);

    auto* hints = new QFrame;
    hints->setStyleSheet(QString("QFrame { background: %1; border: 1px solid %2; border-radius: 10px; }"
                                 "QLabel { border: none; background: transparent; }")
                             .arg(BG_CARD_ALT, BORDER));
    auto* hcol = new QVBoxLayout(hints);
    hcol->setContentsMargins(20, 16, 20, 16);
    hcol->setSpacing(6);
    auto* head = new QLabel(_t("wh.hints"));
    head->setStyleSheet(QString("font-size: 14px; font-weight: bold; color: %1;").arg(ACCENT));
    hcol->addWidget(head);
    for (const char* key : {"wh.hint_edit", "wh.hint_toggle", "wh.hint_multi", "wh.hint_events"}) {
        auto* l = new QLabel(_t(key));
        l->setWordWrap(true);
        l->setStyleSheet(QString("font-size: 12px; color: %1;").arg(TEXT_DIM));
        hcol->addWidget(l);
    }
    col->addWidget(hints);
    col->addStretch();
}

Json WebhookTab::_get_webhooks() const {
    if (!_ctx.config) return Json::array();
    Json list = settings::get(*_ctx.config, settings::WEBHOOKS);
    return list.is_array() ? list : Json::array();
}

void WebhookTab::_save_webhooks(const Json& list) {
    if (_ctx.config) _ctx.config->set(settings::WEBHOOKS.name, list);
}

void WebhookTab::_rebuild_cards() {
    while (_cards_layout->count() > 0) {
        QLayoutItem* item = _cards_layout->takeAt(0);
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    const Json list = _get_webhooks();
    int shown = 0;
    for (const auto& wh : list) {
        // A record without an id (edited by hand) cannot be addressed: it is not shown.
        if (!wh.is_object() || !wh.contains("id") || !wh["id"].is_string()) continue;
        _cards_layout->addWidget(new WebhookCard(
            wh, [this](const std::string& id) { _edit_webhook(id); },
            [this](const std::string& id) { _toggle_webhook(id); },
            [this](const std::string& id) { _delete_webhook(id); }, _ctx));
        ++shown;
    }
    if (shown == 0) {
        auto* empty = new QLabel(_t("wh.no_webhooks"));
        empty->setObjectName("whEmptyLabel");
        empty->setAlignment(Qt::AlignCenter);
        empty->setStyleSheet("color: #444466; font-size: 12px; padding: 32px;");
        _cards_layout->addWidget(empty);
    }
}

void WebhookTab::_open_dialog(const Json& record, const std::string& wid) {
    if (_dialog) return;
    auto* dialog = new AddWebhookDialog(this, record, _ctx);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    _dialog = dialog;
    connect(dialog, &QDialog::accepted, this, [this, dialog, wid] {
        const Json wh = dialog->get_webhook();
        Json list = _get_webhooks();
        if (wid.empty()) {
            list.push_back(wh);
            _save_webhooks(list);
            _rebuild_cards();
            log()->info("Webhook '{}' ({}) {}", str(wh, "name", ""), str(wh, "provider", ""),
                        _t("wh.log_added").toStdString());
            return;
        }
        for (auto& r : list) {
            if (r.is_object() && str(r, "id", "") == wid) {
                r = wh;
                break;
            }
        }
        _save_webhooks(list);
        _rebuild_cards();
        log()->info("Webhook '{}' {}", str(wh, "name", ""), _t("wh.log_edited").toStdString());
    });
    dialog->open();
}

void WebhookTab::_add_webhook() { _open_dialog(Json(), ""); }

void WebhookTab::_edit_webhook(const std::string& wid) {
    for (const auto& r : _get_webhooks()) {
        if (r.is_object() && str(r, "id", "") == wid) {
            _open_dialog(r, wid);
            return;
        }
    }
}

void WebhookTab::_toggle_webhook(const std::string& wid) {
    Json list = _get_webhooks();
    for (auto& r : list) {
        if (r.is_object() && str(r, "id", "") == wid) {
            const bool now = !enabled_of(r);
            r["enabled"] = now;
            log()->info("Webhook '{}' {}.", str(r, "name", ""), _t(now ? "wh.log_enabled" : "wh.log_disabled").toStdString());
            break;
        }
    }
    _save_webhooks(list);
    _rebuild_cards();
}

void WebhookTab::_delete_webhook(const std::string& wid) {
    std::string name = "?";
    for (const auto& r : _get_webhooks()) {
        if (r.is_object() && str(r, "id", "") == wid) {
            name = str(r, "name", "");
            break;
        }
    }
    auto* box = new QMessageBox(QMessageBox::Question, _t("wh.delete_title"), _t("wh.delete_confirm", {{"name", name}}),
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName("whDeleteQuestion");
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, box, wid](int) {
        _confirm_delete(wid, box->clickedButton() == box->button(QMessageBox::Yes));
    });
    box->open();
}

void WebhookTab::_confirm_delete(const std::string& wid, bool yes) {
    if (!yes) return;
    Json list = _get_webhooks();
    std::string name = "?";
    Json kept = Json::array();
    for (const auto& r : list) {
        if (r.is_object() && str(r, "id", "") == wid) {
            name = str(r, "name", "");
            continue;
        }
        kept.push_back(r);
    }
    _save_webhooks(kept);
    _rebuild_cards();
    log()->info("Webhook '{}' {}", name, _t("wh.log_deleted").toStdString());
}

}  // namespace corvan
