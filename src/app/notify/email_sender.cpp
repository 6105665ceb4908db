// The e-mail sender: one multipart/alternative message (plain text, then HTML in the
// program's dark colours) through the user's SMTP server, with libcurl's SMTP support:
// implicit TLS on port 465, STARTTLS (required) on every other port when TLS is on, AUTH
// only over TLS. Server certificates are verified against the start-up trust store.

#include <curl/curl.h>

#include <memory>
#include <stdexcept>

#include "app/notify/webhook_senders.h"
#include "core/system/tls_setup.h"
#include "i18n/translator.h"

namespace corvan::webhook {

namespace {

// The three deleters let unique_ptr release libcurl's C objects on every way out of send_email,
// including the exceptions thrown halfway through the set-up.
struct EasyDeleter {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const noexcept { curl_mime_free(m); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

// Works character by character in one pass, so the ampersand of an entity it has just written is
// not escaped again: a<b becomes a&lt;b. Both quote characters are covered too, which keeps the
// result usable inside attribute values.
std::string html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Accepts the forms a setting may be stored in. Missing, null, array and object values give the
// fallback; a number is true unless it is 0; a text is true only when it is exactly "true" or "1",
// and any other text is false even where the fallback is true.
bool json_bool(const Json& wh, const char* key, bool fallback) {
    if (!wh.is_object()) return fallback;
    auto it = wh.find(key);
    if (it == wh.end() || it->is_null()) return fallback;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    if (it->is_string()) return it->get<std::string>() == "true" || it->get<std::string>() == "1";
    return fallback;
}

// The port as a number or as text; 587 when the field is missing or null. Everything that cannot
// be read ends as 0, so the range check below rejects it with the same message as a real
// out-of-range value: "465" gives 465, while "abc", true and 70000 all throw.
long json_port(const Json& wh, const SendContext& ctx) {
    if (!wh.is_object()) return 587;
    auto it = wh.find("smtp_port");
    if (it == wh.end() || it->is_null()) return 587;
    long port = 0;
    if (it->is_number_integer()) {
        port = it->get<long>();
    } else if (it->is_string()) {
        try {
            port = std::stol(it->get<std::string>());
        } catch (const std::exception&) {
            // std::stol throws for text without a number and for one too large for long; both take
            // the common error path.
            port = 0;
        }
    }
    if (port < 1 || port > 65535) throw std::invalid_argument(say(ctx, "wh.err_smtp_port", "Ungültiger SMTP-Port."));
    return port;
}

// Header values must not carry line breaks (they would start new header fields).
void check_header_value(const SendContext& ctx, const std::string& value, const char* field) {
    // Either character alone is enough to reject the value.
    if (value.find_first_of("\r\n") != std::string::npos) {
        const std::string text = say(ctx, "wh.err_line_break", "Ungültige Angabe (Zeilenumbruch) in {field}.");
        std::string filled;
        // If the placeholder cannot be filled, the unfilled text is still thrown, so the check
        // never passes silently.
        throw std::invalid_argument(fill_placeholders(text, {{"field", field}}, filled) ? filled : text);
    }
}


// libcurl calls this regularly during the transfer. A non-zero return makes curl_easy_perform end
// with CURLE_ABORTED_BY_CALLBACK, which send_email turns into the cancelled message.
int on_progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* stop = static_cast<const std::stop_token*>(clientp);
    return stop->stop_requested() ? 1 : 0;
}

}  // namespace

// Picks the colour by substring, first match wins: upload_done is green, vpn_lost red,
// watchdog_new falls through to blue. A key holding both "done" and "failed" would be green.
std::string email_accent(const std::string& event_key) {
    auto has = [&event_key](const char* s) { return event_key.find(s) != std::string::npos; };
    if (has("done")) return "#00e676";
    if (has("failed") || has("lost") || has("critical")) return "#ff1744";
    return "#00d4ff";
}

// One "label: value" line per field, in the iteration order of `data`. The "event" field is
// skipped because the title line already names the event.
std::string email_plain_text(const std::string& event_key, const Json& data, const Translator* tr) {
    std::string text = "Corvan: " + event_title(event_key, tr) + "\n";
    if (data.is_object()) {
        for (auto it = data.begin(); it != data.end(); ++it) {
            if (it.key() == "event") continue;
            // Texts are taken directly because dump() would put them in JSON quotes; other types
            // have no text form but dump().
            text += "\n" + field_label(it.key(), tr) + ": " + (it->is_string() ? it->get<std::string>() : it->dump());
        }
    }
    return text;
}

// Shows the same fields as the plain text, as table rows. Title, labels and values are escaped
// before they enter the markup; `accent` goes in as it is because it is one of the fixed colours
// of email_accent.
std::string email_html(const std::string& event_key, const Json& data, const Translator* tr) {
    const std::string accent = email_accent(event_key);
    const std::string title = html_escape(event_title(event_key, tr));
    std::string rows;
    if (data.is_object()) {
        for (auto it = data.begin(); it != data.end(); ++it) {
            if (it.key() == "event") continue;
            const std::string value = it->is_string() ? it->get<std::string>() : it->dump();
            rows += "<tr><td style=\"padding:8px 12px;color:#8888aa;font-size:13px;border-bottom:1px solid #2a2a44;\">" +
                    html_escape(field_label(it.key(), tr)) +
                    "</td><td style=\"padding:8px 12px;color:#e8e8f0;font-size:13px;border-bottom:1px solid "
                    "#2a2a44;font-weight:bold;\">" +
                    html_escape(value) + "</td></tr>";
        }
    }
    std::string html;
    html += "<html>\n";
    html += "<body style=\"margin:0;padding:0;background:#0d0d14;font-family:'Inter',Helvetica,Arial,sans-serif;\">\n";
    html += "<div style=\"max-width:520px;margin:24px auto;background:#12121e;border:1px solid #2a2a44;\n";
    html += "            border-radius:12px;overflow:hidden;\">\n";
    html += "  <div style=\"background:linear-gradient(135deg,#0f3460,#1a1a2e);padding:20px 24px;\n";
    html += "              border-bottom:2px solid " + accent + ";\">\n";
    html += "    <h2 style=\"margin:0;color:" + accent + ";font-size:18px;\">\u26A1 Corvan: " + title + "</h2>\n";
    html += "  </div>\n";
    html += "  <div style=\"padding:4px 0;\">\n";
    html += "    <table style=\"width:100%;border-collapse:collapse;\">\n";
    html += "      " + rows + "\n";
    html += "    </table>\n";
    html += "  </div>\n";
    html += "  <div style=\"padding:12px 24px;text-align:center;border-top:1px solid #2a2a44;\">\n";
    html += "    <span style=\"color:#555;font-size:11px;\">Corvan Usenet Uploader</span>\n";
    html += "  </div>\n";
    html += "</div>\n";
    html += "</body>\n";
    html += "</html>";
    return html;
}

// Missing settings and a login without TLS come back as a failed SendResult; a bad port, a line
// break in a header value and every libcurl failure throw, so a caller must handle both. Blocks
// until the transfer ends.
SendResult send_email(const Json& wh, const std::string& event_key, const Json& data, const SendContext& ctx) {
    const std::string host = text_of(wh, "smtp_host");
    const std::string user = text_of(wh, "smtp_user");
    const std::string pass = text_of(wh, "smtp_pass");
    const std::string to = text_of(wh, "email_to");
    const bool tls = json_bool(wh, "smtp_tls", true);
    if (host.empty()) return {false, say(ctx, "wh.err_no_smtp_host", "Kein SMTP Host konfiguriert.")};
    if (to.empty()) return {false, say(ctx, "wh.err_no_recipient", "Kein Empf\u00e4nger konfiguriert.")};
    const long port = json_port(wh, ctx);
    // Without a password there is no login, yet the user name still serves as the sender address
    // below.
    const bool login = !user.empty() && !pass.empty();
    if (login && !tls) {
        // The password would cross the network in the clear.
        return {false, say(ctx, "wh.err_login_needs_tls", "SMTP-Anmeldung ohne TLS wird verweigert: TLS / STARTTLS einschalten.")};
    }
    const std::string from = !user.empty() ? user : "corvan@" + host;
    const std::string subject = "Corvan: " + event_title(event_key, ctx.tr);
    // All values are checked before any of them reaches the URL, the envelope or the headers.
    check_header_value(ctx, host, "SMTP host");
    check_header_value(ctx, from, "From");
    check_header_value(ctx, to, "To");
    check_header_value(ctx, subject, "Subject");

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw std::runtime_error("SMTP client could not be created");
    CURL* h = easy.get();
    const bool implicit_tls = tls && port == ctx.endpoints.smtps_port;
    const std::string url = std::string(implicit_tls ? "smtps://" : "smtp://") + host + ":" + std::to_string(port);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Keeps libcurl from using signals for its time-outs, which would not suit a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(ctx.endpoints.timeout.count()));
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(ctx.endpoints.timeout.count()));
    // Less than one byte per second for the whole time-out counts as a stalled connection and ends
    // the transfer.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(ctx.endpoints.timeout.count()));
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::stop_token*>(&ctx.stop));
    // Progress reporting is off by default; without this line on_progress is never called and a
    // stop request has no effect.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    // CURLUSESSL_ALL fails the transfer when the server offers no STARTTLS, instead of going on
    // unencrypted.
    if (tls && !implicit_tls) curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    tls::apply_default_trust(h);
    // Must follow apply_default_trust, since the last value set for an option counts. Clearing
    // CAPATH keeps a certificate directory from adding further trust anchors to the named file.
    if (ctx.endpoints.ca_file) {
        curl_easy_setopt(h, CURLOPT_CAINFO, ctx.endpoints.ca_file->c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (login) {
        curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, pass.c_str());
    }
    const std::string mail_from = "<" + from + ">";
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
    std::unique_ptr<curl_slist, ListDeleter> rcpt(curl_slist_append(nullptr, ("<" + to + ">").c_str()));
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());

    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const std::string& line : {"Subject: " + header_value(subject), "From: " + from, "To: " + to}) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) throw std::runtime_error("SMTP client set-up failed");
        // Appending to a non-empty list returns the same head pointer. Without the release, reset
        // would free the very list it is about to keep. When the append fails, the old list is
        // still owned and gets freed.
        headers.release();
        headers.reset(next);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    // The message body is one multipart/alternative part (plain text first, HTML second);
    // libcurl's top level is always a multipart/mixed container around it.
    std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(h));
    curl_mime* alt = curl_mime_init(h);
    const std::string plain = email_plain_text(event_key, data, ctx.tr);
    const std::string html = email_html(event_key, data, ctx.tr);
    curl_mimepart* part = curl_mime_addpart(alt);
    curl_mime_data(part, plain.c_str(), plain.size());
    curl_mime_type(part, "text/plain; charset=utf-8");
    curl_mime_encoder(part, "quoted-printable");
    part = curl_mime_addpart(alt);
    curl_mime_data(part, html.c_str(), html.size());
    curl_mime_type(part, "text/html; charset=utf-8");
    curl_mime_encoder(part, "quoted-printable");
    part = curl_mime_addpart(mime.get());
    curl_mime_subparts(part, alt);  // the outer message owns `alt` from here on
    curl_mime_type(part, "multipart/alternative");
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());

    // Starts empty so that a failure without a detailed message can be told apart and falls back
    // to curl_easy_strerror.
    char error_buffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        std::string text = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
        if (code == CURLE_ABORTED_BY_CALLBACK) text = say(ctx, "wh.err_smtp_cancelled", "SMTP-Versand abgebrochen.");
        throw std::runtime_error("SMTP: " + text);
    }
    return {true, "OK"};
}

}  // namespace corvan::webhook
