#pragma once

// The five notification senders (ntfy, Discord, Telegram, e-mail, custom HTTP) and the
// fixed tables they share: event titles, ntfy tags and field labels.
//
// A sender takes one webhook record (a map as the webhook page stores it), the event key
// and the data map the dispatcher built (it holds "event" as its last entry) and returns
// a result pair: true and "OK", or false and why. Transport failures (refused
// connection, time-out, TLS failure, error status) come back as exceptions; the
// dispatcher turns them into a failed pair. HTTP goes through net::HttpClient with the
// start-up trust store; e-mail through libcurl's SMTP support.
//
// Threads: any; a sender keeps no state. Blocking: for the length of one exchange, each
// network wait bounded by `SendContext::timeout`, and cancelled through `stop`.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/system/json.h"

namespace corvan {
class Translator;
}

namespace corvan::webhook {

using SendResult = std::pair<bool, std::string>;

// Where the public services live and how long a network wait may take.
struct Endpoints {
    std::string ntfy_url = "https://ntfy.sh";
    std::string telegram_api = "https://api.telegram.org";
    std::chrono::seconds timeout{15};
    // The SMTP port on which TLS starts with the first byte (implicit TLS).
    long smtps_port = 465;
    // Trust anchors instead of the start-up trust store (tests).
    std::optional<std::filesystem::path> ca_file;
};

struct SendContext {
    Endpoints endpoints;
    std::stop_token stop;
    // Titles, labels and reasons in the user's language; none: the German texts.
    const Translator* tr = nullptr;
};

// The fixed tables: titles and labels in the language of `tr`, the German texts without
// a translator; the key itself when unknown.
std::string event_title(const std::string& key, const Translator* tr = nullptr);
std::string event_tag(const std::string& key);  // "bell" when unknown
std::string field_label(const std::string& key, const Translator* tr = nullptr);

// A sender's own text: `key` in the language of `ctx.tr`, `german` without a translator.
std::string say(const SendContext& ctx, const char* key, std::string_view german);

// A header value as it may travel: plain ASCII as it stands, any other text as one
// RFC 2047 encoded word (UTF-8, base64).
std::string header_value(const std::string& text);

// JSON text with ", " and ": " separators and every non-ASCII character as a \u escape.
std::string json_ascii(const Json& value);

// Masks `secret` (first character, stars, last character; "***" when short) in `text`.
std::string mask_in(std::string text, const std::string& secret);

SendResult send_ntfy(const Json& wh, const std::string& event_key, const Json& data, const SendContext& ctx);
SendResult send_discord(const Json& wh, const std::string& event_key, const Json& data, const SendContext& ctx);
SendResult send_telegram(const Json& wh, const std::string& event_key, const Json& data, const SendContext& ctx);
SendResult send_custom(const Json& wh, const std::string& event_key, const Json& data, const SendContext& ctx);
SendResult send_email(const Json& wh, const std::string& event_key, const Json& data, const SendContext& ctx);

// Message pieces of the e-mail sender (exposed for tests).
std::string email_accent(const std::string& event_key);
std::string email_plain_text(const std::string& event_key, const Json& data, const Translator* tr = nullptr);
std::string email_html(const std::string& event_key, const Json& data, const Translator* tr = nullptr);

// A text value of a record: the stored text, `fallback` when the key is absent, the
// JSON text of any other stored value.
std::string text_of(const Json& wh, const char* key, const std::string& fallback = {});

}  // namespace corvan::webhook
