// The e-mail sender against a real SMTP server (aiosmtpd) in its three modes, with the
// delivered MIME parts checked.

#include <gtest/gtest.h>

#include "app/notify/webhook_dispatcher.h"
#include "app/notify/webhook_senders.h"
#include "i18n/translator.h"
#include "notify/smtp_rig.h"

using namespace corvan;
using namespace corvan::testing;
using corvan::webhook::SendResult;

namespace {

webhook::SendContext smtp_context(const SmtpRig& rig) {
    webhook::Endpoints ep;
    ep.ca_file = rig.ca;
    ep.smtps_port = rig.implicit_port;
    ep.timeout = std::chrono::seconds(15);
    return webhook::SendContext{ep, {}};
}

Json record(int port, bool tls, const std::string& user = "mailer", const std::string& pass = "s3cret") {
    return Json{{"provider", "E-Mail"}, {"smtp_host", "127.0.0.1"}, {"smtp_port", port}, {"smtp_tls", tls},
                {"smtp_user", user},    {"smtp_pass", pass},        {"email_to", "ops@example.test"}};
}

Json failed_data() {
    Json d = Json::object();
    d["filename"] = "<b>evil & co</b>.bin";
    d["error_details"] = "disk full";
    d["event"] = "upload_failed";
    return d;
}

}  // namespace

TEST(EmailSender, MessageBuildingRules) {
    EXPECT_EQ(webhook::email_accent("download_done"), "#00e676");
    EXPECT_EQ(webhook::email_accent("vpn_lost"), "#ff1744");
    EXPECT_EQ(webhook::email_accent("watchdog_new"), "#00d4ff");
    Json only = Json::object();
    only["event"] = "test";
    EXPECT_EQ(webhook::email_plain_text("test", only), "Corvan: Test-Benachrichtigung\n");
    const std::string html = webhook::email_html("upload_failed", failed_data());
    EXPECT_NE(html.find("&lt;b&gt;evil &amp; co&lt;/b&gt;.bin"), std::string::npos);
    EXPECT_EQ(html.find("<b>evil"), std::string::npos);
    EXPECT_NE(html.find("border-bottom:2px solid #ff1744;"), std::string::npos);
    EXPECT_EQ(std::count(html.begin(), html.end(), '\n'), 18);
}

TEST(EmailSender, StartTlsWithAuthDeliversBothParts) {
    SmtpRig rig;
    const SendResult r = webhook::send_email(record(rig.starttls_port, true), "upload_failed", failed_data(),
                                             smtp_context(rig));
    ASSERT_EQ(r, (SendResult{true, "OK"}));
    const Json mail = rig.mail(1);
    ASSERT_FALSE(mail.is_null());
    EXPECT_TRUE(mail["tls"].get<bool>());
    EXPECT_TRUE(mail["auth"].get<bool>());
    EXPECT_EQ(mail["mail_from"], "mailer");
    EXPECT_EQ(mail["rcpt_tos"], Json::array({"ops@example.test"}));
    EXPECT_EQ(mail["subject"], "Corvan: Upload fehlgeschlagen");
    EXPECT_EQ(mail["from"], "mailer");
    EXPECT_EQ(mail["to"], "ops@example.test");
    std::vector<std::string> types;
    std::string plain, html;
    for (const auto& p : mail["parts"]) {
        types.push_back(p["type"].get<std::string>());
        if (p["type"] == "text/plain") plain = p["text"].get<std::string>();
        if (p["type"] == "text/html") html = p["text"].get<std::string>();
    }
    EXPECT_EQ(types, (std::vector<std::string>{"multipart/mixed", "multipart/alternative", "text/plain", "text/html"}));
    EXPECT_EQ(plain, "Corvan: Upload fehlgeschlagen\n\nDatei: <b>evil & co</b>.bin\nFehler: disk full");
    EXPECT_EQ(html, webhook::email_html("upload_failed", failed_data()));
}

TEST(EmailSender, ImplicitTlsAndPlainModes) {
    SmtpRig rig;
    EXPECT_TRUE(webhook::send_email(record(rig.implicit_port, true), "test", failed_data(), smtp_context(rig)).first);
    Json m = rig.mail(1);
    ASSERT_FALSE(m.is_null());
    EXPECT_TRUE(m["tls"].get<bool>());
    EXPECT_TRUE(m["auth"].get<bool>());

    // Plain without a login: delivered, sender built from the host.
    EXPECT_TRUE(webhook::send_email(record(rig.plain_port, false, "", ""), "test", failed_data(), smtp_context(rig)).first);
    m = rig.mail(2);
    ASSERT_FALSE(m.is_null());
    EXPECT_FALSE(m["tls"].get<bool>());
    EXPECT_FALSE(m["auth"].get<bool>());
    EXPECT_EQ(m["mail_from"], "corvan@127.0.0.1");
}

TEST(EmailSender, RefusalsAndFailures) {
    SmtpRig rig;
    const auto ctx = smtp_context(rig);
    // AUTH without TLS is refused before any connection, although the server offers it.
    const SendResult plain_auth = webhook::send_email(record(rig.plain_port, false), "test", failed_data(), ctx);
    EXPECT_FALSE(plain_auth.first);
    EXPECT_NE(plain_auth.second.find("ohne TLS"), std::string::npos);
    // TLS wanted but the server has no STARTTLS; wrong password; refused connection.
    EXPECT_THROW(webhook::send_email(record(rig.plain_port, true), "test", failed_data(), ctx), std::exception);
    // (The server answers a refused login slowly: a short wait keeps the test quick; the
    // send fails either way.)
    auto quick = ctx;
    quick.endpoints.timeout = std::chrono::seconds(2);
    EXPECT_THROW(webhook::send_email(record(rig.starttls_port, true, "mailer", "wrong"), "test", failed_data(), quick),
                 std::exception);
    EXPECT_THROW(webhook::send_email(record(1, true), "test", failed_data(), ctx), std::exception);
    EXPECT_TRUE(rig.mail(1).is_null());

    Json no_host = record(rig.starttls_port, true);
    no_host["smtp_host"] = "";
    no_host["email_to"] = "";
    EXPECT_EQ(webhook::send_email(no_host, "test", failed_data(), ctx), (SendResult{false, "Kein SMTP Host konfiguriert."}));
    Json no_to = record(rig.starttls_port, true);
    no_to["email_to"] = "";
    EXPECT_EQ(webhook::send_email(no_to, "test", failed_data(), ctx),
              (SendResult{false, "Kein Empf\u00e4nger konfiguriert."}));
    Json bad_to = record(rig.starttls_port, true);
    bad_to["email_to"] = "a@b.test\r\nBcc: x@y.test";
    EXPECT_THROW(webhook::send_email(bad_to, "test", failed_data(), ctx), std::invalid_argument);
}

// The subject, the labels, the test's status and the sender's own reasons are in the
// language the user chose; a subject outside ASCII travels as an encoded word.
TEST(EmailSender, TextsFollowTheChosenLanguage) {
    SmtpRig rig;
    webhook::Endpoints ep;
    ep.ca_file = rig.ca;
    ep.smtps_port = rig.implicit_port;
    ep.timeout = std::chrono::seconds(15);
    struct Case {
        const char* lang;
        std::string subject, file_line, status_line, refusal;
    };
    const Case cases[] = {
        {"en", "Corvan: Test notification", "File: test_file.mkv", "Status: \u2705 Successful",
         "SMTP login without TLS is refused: switch on TLS / STARTTLS."},
        {"de", "Corvan: Test-Benachrichtigung", "Datei: test_file.mkv", "Status: \u2705 Erfolgreich",
         "SMTP-Anmeldung ohne TLS wird verweigert: TLS / STARTTLS einschalten."},
        {"ru", "Corvan: \u0422\u0435\u0441\u0442\u043e\u0432\u043e\u0435 \u0443\u0432\u0435\u0434\u043e\u043c\u043b\u0435\u043d\u0438\u0435",
         "\u0424\u0430\u0439\u043b: test_file.mkv", "\u0421\u0442\u0430\u0442\u0443\u0441: \u2705 \u0423\u0441\u043f\u0435\u0448\u043d\u043e",
         ""},
    };
    int sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        const Translator tr(std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", c.lang);
        WebhookDispatcher d(nullptr, ep, &tr);
        ASSERT_TRUE(d.send_test(record(rig.starttls_port, true)).first);
        const Json mail = rig.mail(++sent);
        ASSERT_FALSE(mail.is_null());
        EXPECT_EQ(mail["subject"], c.subject);
        std::string plain;
        for (const auto& p : mail["parts"]) {
            if (p["type"] == "text/plain") plain = p["text"].get<std::string>();
        }
        EXPECT_NE(plain.find("\n" + c.file_line + "\n"), std::string::npos) << plain;
        EXPECT_NE(plain.find("\n" + c.status_line + "\n"), std::string::npos) << plain;
        if (!c.refusal.empty()) {
            const webhook::SendContext ctx{ep, {}, &tr};
            EXPECT_EQ(webhook::send_email(record(rig.plain_port, false), "test", failed_data(), ctx),
                      (SendResult{false, c.refusal}));
        }
    }
}

TEST(EmailSender, DispatcherMasksThePasswordInErrors) {
    SmtpRig rig;
    webhook::Endpoints ep;
    ep.ca_file = rig.ca;
    ep.smtps_port = rig.implicit_port;
    WebhookDispatcher d(nullptr, ep);
    Json wh = record(1, true, "mailer", "VerySecretPass");
    const auto r = d.send_test(wh);
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second.find("VerySecretPass"), std::string::npos);
}
