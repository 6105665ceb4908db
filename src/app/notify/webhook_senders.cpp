/*
 * Turns one event and its already chosen data fields into an HTTP request for ntfy, Discord,
 * Telegram or a custom address. These senders first check the settings they need and return a
 * false result with a readable reason if one is missing; they then build the body and send it
 * through one shared exchange function. Answers outside 200-299 leave that function as exceptions,
 * so a caller must handle both a false result and a throw. Nothing is kept between calls: record,
 * data, endpoints, stop token and translator come in as arguments.
 */
#include "app/notify/webhook_senders.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <QByteArray>

#include "app/net/http_client.h"
#include "core/system/text.h"
#include "i18n/translator.h"

namespace corvan::webhook {

namespace {

struct Entry {
    std::string_view key;
    std::string_view value;
};

// Titles and labels: the German text used without a translator and the key of the
// translated text.
struct Text {
    std::string_view key;
    std::string_view german;
    const char* tr_key;
};

// The array sizes are written by hand. One row too many does not compile, but a size larger than
// the rows leaves entries with an empty key and a null tr_key.
constexpr std::array<Text, 9> TITLES{{
    {"test", "Test-Benachrichtigung", "wh.title_test"},
    {"upload_done", "Upload abgeschlossen", "wh.title_upload_done"},
    {"upload_failed", "Upload fehlgeschlagen", "wh.title_upload_failed"},
    {"download_done", "Download abgeschlossen", "wh.title_download_done"},
    {"download_failed", "Download fehlgeschlagen", "wh.title_download_failed"},
    {"queue_empty", "Warteschlange leer", "wh.title_queue_empty"},
    {"vpn_lost", "VPN-Verbindung verloren", "wh.title_vpn_lost"},
    {"watchdog_new", "Neue Datei erkannt", "wh.title_watchdog_new"},
    {"disk_critical", "Speicherplatz kritisch", "wh.title_disk_critical"},
}};

constexpr std::array<Entry, 9> TAGS{{
    {"test", "white_check_mark"},
    {"upload_done", "rocket"},
    {"upload_failed", "x"},
    {"download_done", "inbox_tray"},
    {"download_failed", "x"},
    {"queue_empty", "checkered_flag"},
    {"vpn_lost", "warning"},
    {"watchdog_new", "eyes"},
    {"disk_critical", "rotating_light"},
}};

constexpr std::array<Text, 8> LABELS{{
    {"filename", "Datei", "wh.field_filename"},
    {"filesize", "Gr\u00f6sse", "wh.field_filesize"},
    {"duration", "Dauer", "wh.field_duration"},
    {"status", "Status", "wh.field_status"},
    {"error_details", "Fehler", "wh.field_error_details"},
    {"timestamp", "Zeit", "wh.field_timestamp"},
    {"speed", "Speed", "wh.field_speed"},
    {"nzb_name", "NZB", "wh.field_nzb_name"},
}};

template <std::size_t N>
std::string look_up(const std::array<Entry, N>& table, const std::string& key, const std::string& fallback) {
    for (const auto& e : table) {
        if (e.key == key) return std::string(e.value);
    }
    return fallback;
}

template <std::size_t N>
std::string text_for(const std::array<Text, N>& table, const std::string& key, const Translator* tr) {
    for (const auto& e : table) {
        if (e.key == key) return tr ? tr->t(e.tr_key) : std::string(e.german);
    }
    // An unknown key is shown as it is, so a new data field appears under its raw name until it
    // gets a row in the table.
    return key;
}

std::string value_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Field lines of the data map in its order, without "event".
template <typename Fn>
void for_fields(const Json& data, Fn&& fn) {
    if (!data.is_object()) return;
    for (auto it = data.begin(); it != data.end(); ++it) {
        if (it.key() == "event") continue;
        fn(it.key(), value_text(it.value()));
    }
}

// One request with the sender's time-outs; a status outside 200-299 is an error that
// names the code and the reason phrase (never the address, which may carry a secret).
net::HttpResponse exchange(const SendContext& ctx, const std::string& method, const std::string& url,
                           net::Headers headers, std::string body) {
    net::HttpRequest req;
    req.url = url;
    req.method = method;
    req.headers = std::move(headers);
    req.body = std::move(body);
    req.connect_timeout = ctx.endpoints.timeout;
    req.read_timeout = ctx.endpoints.timeout;
    // The status is left to the check below, which gives the error text a fixed form such as "HTTP
    // Error 404: Not Found".
    req.fail_on_status = false;
    req.max_body_bytes = 1024 * 1024;
    req.stop = ctx.stop;
    req.ca_file = ctx.endpoints.ca_file;
    net::HttpResponse resp = net::HttpClient::fetch(req);
    if (resp.status < 200 || resp.status > 299) {
        throw net::HttpError("HTTP Error " + std::to_string(resp.status) + ": " + resp.reason, resp.status);
    }
    return resp;
}

// The senders add their own slash when joining paths, so "host//" is cut to "host" first and no
// doubled slash results.
std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

std::string event_title(const std::string& key, const Translator* tr) { return text_for(TITLES, key, tr); }
std::string event_tag(const std::string& key) { return look_up(TAGS, key, "bell"); }
std::string field_label(const std::string& key, const Translator* tr) { return text_for(LABELS, key, tr); }

std::string say(const SendContext& ctx, const char* key, std::string_view german) {
    return ctx.tr ? ctx.tr->t(key) : std::string(german);
}

// The fallback covers a missing key, a null value and a record that is no object. A text that is
// present is returned even if it is empty, so callers that require a value test for that
// themselves.
std::string text_of(const Json& wh, const char* key, const std::string& fallback) {
    if (!wh.is_object()) return fallback;
    auto it = wh.find(key);
    if (it == wh.end() || it->is_null()) return fallback;
    return value_text(*it);
}

std::string header_value(const std::string& text) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // as ASCII.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return text;
    // Text outside ASCII travels as a MIME encoded word: "ü" becomes =?UTF-8?B?w7w=?=.
    return "=?UTF-8?B?" + QByteArray::fromStdString(text).toBase64().toStdString() + "?=";
}

std::string json_ascii(const Json& value) {
    if (value.is_object()) {
        std::string out = "{";
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += Json(it.key()).dump(-1, ' ', true);
            out += ": ";
            out += json_ascii(it.value());
        }
        return out + "}";
    }
    if (value.is_array()) {
        std::string out = "[";
        bool first = true;
        for (const auto& v : value) {
            if (!first) out += ", ";
            first = false;
            out += json_ascii(v);
        }
        return out + "]";
    }
    return value.dump(-1, ' ', true);
}

// Keeps the length and the first and last character of a longer secret: "abcdef" turns into
// "a****f". Up to four characters become "***", since showing two of them would give away half or
// more.
std::string mask_in(std::string text, const std::string& secret) {
    // An empty search text is found at every position, so the loop below would insert masks
    // without end.
    if (secret.empty()) return text;
    const std::string masked =
        secret.size() <= 4 ? std::string("***") : secret.front() + std::string(secret.size() - 2, '*') + secret.back();
    // The search goes on behind the inserted mask; a secret made of asterisks would otherwise be
    // found again in its own mask forever.
    for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + masked.size())) {
        text.replace(pos, secret.size(), masked);
    }
    return text;
}

// ---------------------------------------------------------------------------------- ntfy

SendResult send_ntfy(const Json& wh, const std::string& event_key, const Json& data, const SendContext& ctx) {
    const std::string base = strip_trailing_slashes(text_of(wh, "url", ctx.endpoints.ntfy_url));
    const std::string topic = text_of(wh, "topic");
    const std::string token = text_of(wh, "token");
    if (topic.empty()) return {false, say(ctx, "wh.err_no_topic", "Kein Topic konfiguriert.")};
    const std::string title = event_title(event_key, ctx.tr);
    std::string body;
    for_fields(data, [&](const std::string& key, const std::string& value) {
        if (!body.empty()) body += '\n';
        body += "\U0001F539 " + field_label(key, ctx.tr) + ": " + value;
    });
    // Happens when the record chose no fields or none of them occur in this event; the title then
    // serves as the message.
    if (body.empty()) body = title;
    net::Headers headers{{"Title", header_value("Corvan: " + title)}, {"Tags", event_tag(event_key)}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    const auto resp = exchange(ctx, "POST", base + "/" + topic, std::move(headers), std::move(body));
    // Only statuses from 200 to 299 get here, so a 202 gives {false, "HTTP 202"}.
    if (resp.status == 200 || resp.status == 201) return {true, "OK"};
    return {false, "HTTP " + std::to_string(resp.status)};
}

// ------------------------------------------------------------------------------- Discord

SendResult send_discord(const Json& wh, const std::string& event_key, const Json& data, const SendContext& ctx) {
    const std::string url = text_of(wh, "url");
    if (url.empty()) return {false, say(ctx, "wh.err_no_webhook_url", "Keine Webhook URL.")};
    Json fields = Json::array();
    for_fields(data, [&](const std::string& key, const std::string& value) {
        fields.push_back(Json{{"name", field_label(key, ctx.tr)}, {"value", value}, {"inline", true}});
    });
    // Keys containing "done", such as upload_done, get the first colour; other keys get the
    // second, test and queue_empty included.
    const int color = event_key.find("done") != std::string::npos ? 54527 : 16717636;
    Json embed;
    embed["title"] = "Corvan: " + event_title(event_key, ctx.tr);
    embed["color"] = color;
    embed["fields"] = std::move(fields);
    Json payload;
    payload["embeds"] = Json::array({std::move(embed)});
    const auto resp = exchange(ctx, "POST", url, {{"Content-Type", "application/json"}}, json_ascii(payload));
    // Discord answers a webhook post with 204 and no body unless asked to wait for the message.
    if (resp.status == 200 || resp.status == 204) return {true, "OK"};
    return {false, "HTTP " + std::to_string(resp.status)};
}

// ------------------------------------------------------------------------------ Telegram

SendResult send_telegram(const Json& wh, const std::string& event_key, const Json& data, const SendContext& ctx) {
    const std::string token = text_of(wh, "token");
    const std::string chat_id = text_of(wh, "chat_id");
    if (token.empty() || chat_id.empty()) return {false, say(ctx, "wh.err_no_token", "Token oder Chat ID fehlt.")};
    // With parse_mode Markdown the asterisks make the title bold and the backticks below set each
    // value as code.
    std::string text = "*Corvan: " + event_title(event_key, ctx.tr) + "*";
    for_fields(data, [&](const std::string& key, const std::string& value) {
        text += "\n\U0001F539 " + field_label(key, ctx.tr) + ": `" + value + "`";
    });
    Json payload;
    payload["chat_id"] = chat_id;
    payload["text"] = text;
    payload["parse_mode"] = "Markdown";
    const std::string url = strip_trailing_slashes(ctx.endpoints.telegram_api) + "/bot" + token + "/sendMessage";
    const auto resp = exchange(ctx, "POST", url, {{"Content-Type", "application/json"}}, json_ascii(payload));
    const Json answer = Json::parse(resp.body);  // not JSON: an error the dispatcher reports
    auto ok = answer.is_object() ? answer.find("ok") : answer.end();
    // Telegram reports the outcome in the field "ok"; a 2xx status alone does not count as sent.
    if (answer.is_object() && ok != answer.end() && ok->is_boolean() && ok->get<bool>()) return {true, "OK"};
    if (answer.is_object() && answer.contains("description")) return {false, value_text(answer["description"])};
    return {false, "Unknown error"};
}

// ---------------------------------------------------------------------------- custom HTTP

SendResult send_custom(const Json& wh, const std::string& event_key, const Json& data, const SendContext& ctx) {
    const std::string url = text_of(wh, "url");
    const std::string method = text_of(wh, "method", "POST");
    if (url.empty()) return {false, say(ctx, "wh.err_no_url", "Keine URL.")};
    net::Headers headers{{"Content-Type", "application/json"}};
    // Header names are compared without case and replaced in place: a record's "content-type"
    // overrides the preset "Content-Type" instead of being sent beside it.
    auto put_header = [&headers](const std::string& name, const std::string& value) {
        for (auto& [k, v] : headers) {
            if (to_lower(k) == to_lower(name)) {
                k = name;
                v = value;
                return;
            }
        }
        headers.emplace_back(name, value);
    };
    // text_of writes a JSON value back as text, so headers may be stored as a string or directly
    // as an object or list.
    std::string header_text = text_of(wh, "headers", "{}");
    if (trim(header_text).empty()) header_text = "{}";
    // With exceptions off, text that is no JSON yields a discarded value, and the request goes out
    // with the preset header alone.
    const Json extra = Json::parse(header_text, nullptr, false);
    if (!extra.is_discarded()) {
        if (extra.is_object()) {
            for (auto it = extra.begin(); it != extra.end(); ++it) put_header(it.key(), value_text(it.value()));
        } else if (extra.is_array()) {
            for (const auto& pair : extra) {
                if (!pair.is_array() || pair.size() != 2) throw std::invalid_argument(say(ctx, "wh.err_header_list", "Header-Liste ungültig."));
                put_header(value_text(pair[0]), value_text(pair[1]));
            }
        } else {
            throw std::invalid_argument(say(ctx, "wh.err_header_object", "Header müssen ein JSON-Objekt sein."));
        }
    }
    Json payload;
    payload["event"] = event_key;
    payload["source"] = "corvan-uploader";
    payload["data"] = data;
    // A GET carries no body, so the payload is not transmitted. The comparison is exact: "get"
    // would send the body.
    std::string body = method == "GET" ? std::string() : json_ascii(payload);
    const auto resp = exchange(ctx, method, url, std::move(headers), std::move(body));
    if (resp.status < 300) return {true, "OK"};
    return {false, "HTTP " + std::to_string(resp.status)};
}

}  // namespace corvan::webhook
