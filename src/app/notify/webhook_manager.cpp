/*
 * Stores webhook records in a map under rising ids and sends one message to the enabled ones in
 * turn on the caller's thread, choosing the request by the record's type. Field names and value
 * types are checked when a record is added, but an unknown type or an empty address shows up only
 * at sending, where it is logged and the next record follows. The notifier function at the end
 * builds a fresh manager for each call, so no records carry over between notices.
 */
#include "app/notify/webhook_manager.h"

#include <stdexcept>

#include "app/net/http_client.h"
#include "core/system/logging.h"

namespace corvan {

CORVAN_MODULE_LOGGER(WebhookManager::LOGGER_NAME)

namespace {

void post_json(const webhook::Endpoints& ep, const std::string& url, const Json& body) {
    if (url.empty()) throw std::invalid_argument("empty address");
    net::HttpRequest req;
    req.url = url;
    req.method = "POST";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = webhook::json_ascii(body);
    req.connect_timeout = std::chrono::seconds(10);
    req.read_timeout = std::chrono::seconds(10);
    // Caps the whole exchange, so one record holds up the caller of notify_all for about ten
    // seconds at most.
    req.total_timeout = std::chrono::seconds(10);
    req.fail_on_status = false;  // the answer's status is not examined
    req.max_body_bytes = 1024 * 1024;
    req.ca_file = ep.ca_file;
    net::HttpClient::fetch(req);
}

std::string text_field(const Json& v, const std::string& name) {
    if (!v.is_string()) throw std::invalid_argument("field " + name + " must be a text");
    return v.get<std::string>();
}

}  // namespace

WebhookManager::WebhookManager(webhook::Endpoints endpoints) : _endpoints(std::move(endpoints)) {}

std::int64_t WebhookManager::add(const Json& fields) {
    const std::int64_t wid = _next_id++;
    WebhookConfig wh;
    wh.id = wid;
    if (fields.is_object()) {
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            const std::string& k = it.key();
            if (k == "name") {
                wh.name = text_field(*it, k);
            } else if (k == "type") {
                wh.type = text_field(*it, k);
            } else if (k == "url") {
                wh.url = text_field(*it, k);
            } else if (k == "token") {
                wh.token = text_field(*it, k);
            } else if (k == "chat_id") {
                // Chat ids may arrive as numbers: 12345 is stored as the text "12345".
                wh.chat_id = it->is_string() ? it->get<std::string>() : it->dump();
            } else if (k == "enabled") {
                // Only a boolean false disables a record; a value of another type counts as
                // enabled.
                wh.enabled = it->is_boolean() ? it->get<bool>() : true;
            } else {
                throw std::invalid_argument("unexpected keyword argument '" + k + "'");
            }
        }
    } else if (!fields.is_null()) {
        throw std::invalid_argument("fields must be a map");
    }
    _webhooks[wid] = wh;
    return wid;
}

void WebhookManager::remove(std::int64_t webhook_id) { _webhooks.erase(webhook_id); }

void WebhookManager::notify_all(const std::string& message, const Json& data) {
    for (const auto& [id, wh] : _webhooks) {
        if (wh.enabled) _send(wh, message, data);
    }
}

void WebhookManager::_send(const WebhookConfig& wh, const std::string& message, const Json& data) {
    try {
        if (wh.type == "discord") {
            post_json(_endpoints, wh.url, Json{{"content", message}});
        } else if (wh.type == "telegram") {
            std::string base = _endpoints.telegram_api;
            while (!base.empty() && base.back() == '/') base.pop_back();
            post_json(_endpoints, base + "/bot" + wh.token + "/sendMessage",
                      Json{{"chat_id", wh.chat_id}, {"text", message}});
        } else if (wh.type == "custom") {
            Json body = Json::object();
            body["message"] = message;
            if (data.is_object()) {
                // Copied after the message, so a data field named "message" replaces the text.
                for (auto it = data.begin(); it != data.end(); ++it) body[it.key()] = it.value();
            }
            post_json(_endpoints, wh.url, body);
        } else {
            // Nothing was delivered: say so instead of claiming a send.
            log()->warn("Webhook skipped ({}): unknown type '{}'", wh.name, wh.type);
            return;
        }
        log()->info("Webhook sent: {} ({})", wh.name, wh.type);
    } catch (const std::exception& e) {
        // The Telegram address contains the token, so an error text that quotes the address would
        // carry it into the log.
        std::string text = webhook::mask_in(e.what(), wh.token);
        // Shorter addresses are skipped, because replacing a few characters would garble the rest
        // of the text.
        if (wh.url.size() >= 4) text = webhook::mask_in(std::move(text), wh.url);
        log()->error("Webhook failed ({}): {}", wh.name, text);
    }
}

WebhookNotifier legacy_webhook_notifier(webhook::Endpoints endpoints) {
    return [endpoints](const Json& hooks, const std::string& message) {
        WebhookManager manager(endpoints);
        if (hooks.is_array()) {
            // An exception from add leaves the function before notify_all, so one record that
            // cannot be taken means that none is notified. The endpoints were captured by value
            // and do not depend on the caller's object.
            for (const auto& h : hooks) manager.add(h);
        }
        manager.notify_all(message);
    };
}

}  // namespace corvan
