#pragma once

// WebhookManager: the older, small notifier behind the processor's completion notice. It
// keeps records in memory under numeric ids and sends one text to every enabled record,
// synchronously, one after the other: a Discord message, a Telegram bot message or a JSON
// POST to a custom address. Its requests go through the same HTTP code as the webhook
// dispatcher's senders (net::HttpClient, start-up trust store).
//
// Threads: none of its own; one manager belongs to one caller. Failures: a failed send is
// logged (token and address masked) and the next record is served; nothing throws out of
// notify_all.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "app/notify/webhook_senders.h"
#include "core/system/json.h"
#include "engine/tasks/webhook_notice.h"

namespace corvan {

struct WebhookConfig {
    std::int64_t id = 0;
    std::string name;
    std::string type;  // "discord", "telegram" or "custom"
    std::string url;
    std::string token;
    std::string chat_id;
    bool enabled = true;
};

class WebhookManager {
public:
    static constexpr const char* LOGGER_NAME = "src.automation.webhook_manager";

    explicit WebhookManager(webhook::Endpoints endpoints = {});

    // `fields` names fields of WebhookConfig other than `id`; an unknown name (or `id`)
    // throws std::invalid_argument after the id was used up.
    std::int64_t add(const Json& fields);
    void remove(std::int64_t webhook_id);
    void notify_all(const std::string& message, const Json& data = Json());

    const std::map<std::int64_t, WebhookConfig>& records() const { return _webhooks; }

private:
    void _send(const WebhookConfig& wh, const std::string& message, const Json& data);

    webhook::Endpoints _endpoints;
    std::map<std::int64_t, WebhookConfig> _webhooks;
    std::int64_t _next_id = 1;
};

// The processor's completion-notice sender: one manager per notice, `add` for every
// record it is handed (a record it cannot take ends the notice with an error, which the
// processor logs), then notify_all.
WebhookNotifier legacy_webhook_notifier(webhook::Endpoints endpoints = {});

}  // namespace corvan
