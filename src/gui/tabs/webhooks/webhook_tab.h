#pragma once

// WebhookTab: page 9 of the main window. Every stored webhook (settings list `webhooks`)
// is a card (WebhookCard): provider icon and name, provider and event count, a badge, a
// status dot that switches it on or off, and a delete button (after a question). A click
// on a card edits it in AddWebhookDialog; the add button creates one. Every change writes
// the whole list at once and rebuilds the cards; the dispatchers read the list at each
// event, so nothing else needs telling.
//
// Threads: interface thread only; the dialog and the question open with open().

#include <QFrame>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>

#include "core/system/json.h"
#include "gui/tab_context.h"
#include "gui/tabs/webhooks/webhook_dialog.h"

class QVBoxLayout;

namespace corvan {

class WebhookCard : public QFrame {
    Q_OBJECT

public:
    using Callback = std::function<void(const std::string& id)>;
    WebhookCard(const Json& wh, Callback on_edit, Callback on_toggle, Callback on_delete, const TabContext& ctx);

protected:
    void mousePressEvent(QMouseEvent* ev) override;

private:
    std::string _wid;
    Callback _on_edit;
};

class WebhookTab : public QWidget {
    Q_OBJECT

public:
    explicit WebhookTab(const TabContext& ctx, QWidget* parent = nullptr);

    Json _get_webhooks() const;
    void _save_webhooks(const Json& list);
    void _rebuild_cards();
    void _add_webhook();
    void _edit_webhook(const std::string& wid);
    void _toggle_webhook(const std::string& wid);
    void _delete_webhook(const std::string& wid);
    // Called when the delete question was answered (tests call it directly).
    void _confirm_delete(const std::string& wid, bool yes);

    QVBoxLayout* cards_layout() const { return _cards_layout; }
    // The dialog that is open (add or edit), if any.
    AddWebhookDialog* open_dialog() const { return _dialog; }

private:
    QString _t(const char* key, const TrArgs& values = {}) const { return _ctx.t(key, values); }
    void _setup_ui();
    void _open_dialog(const Json& record, const std::string& wid);

    TabContext _ctx;
    QWidget* _cards_widget = nullptr;
    QVBoxLayout* _cards_layout = nullptr;
    QPointer<AddWebhookDialog> _dialog;
};

}  // namespace corvan
