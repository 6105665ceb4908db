// The HTTP senders against a loopback HTTPS server: the exact request of each provider for
// a table of events, and their failure paths.

#include <gtest/gtest.h>

#include "app/notify/webhook_senders.h"
#include "notify/notify_rig.h"

using namespace corvan;
using namespace corvan::testing;
using corvan::webhook::SendResult;

namespace {

Json upload_done_data() {
    Json d = Json::object();
    d["filename"] = "movie.mkv";
    d["speed"] = "12.4 MB/s";
    d["event"] = "upload_done";
    return d;
}

}  // namespace

TEST(WebhookTables, TitlesTagsLabels) {
    EXPECT_EQ(webhook::event_title("upload_done"), "Upload abgeschlossen");
    EXPECT_EQ(webhook::event_title(""), "");
    EXPECT_EQ(webhook::event_title("odd_event"), "odd_event");
    EXPECT_EQ(webhook::event_tag("test"), "white_check_mark");
    EXPECT_EQ(webhook::event_tag("queue_empty"), "checkered_flag");
    EXPECT_EQ(webhook::event_tag("Upload_Done"), "bell");
    EXPECT_EQ(webhook::field_label("filesize"), "Gr\u00f6sse");
    EXPECT_EQ(webhook::field_label("event"), "event");
}

TEST(WebhookJson, AsciiEscapesWithCommaSpaceAndColonSpaceSeparators) {
    Json j = Json::object();
    j["a"] = "Gr\u00f6sse \u2705";
    j["n"] = Json::array({1, true});
    EXPECT_EQ(webhook::json_ascii(j), R"({"a": "Gr\u00f6sse \u2705", "n": [1, true]})");
}

// ---------------------------------------------------------------------------------- ntfy

TEST(NtfySender, RequestForATableOfEvents) {
    NotifyRig rig;
    rig.server.set("/alerts", Route{200, "{}"});
    struct Case {
        std::string event;
        Json data;
        std::string title, tag, body;
    };
    Json only_event = Json::object();
    only_event["event"] = "upload_done";
    Json odd = Json::object();
    odd["event"] = "odd";
    const std::vector<Case> cases{
        {"upload_done", upload_done_data(), "Corvan: Upload abgeschlossen", "rocket",
         "\U0001F539 Datei: movie.mkv\n\U0001F539 Speed: 12.4 MB/s"},
        {"upload_done", only_event, "Corvan: Upload abgeschlossen", "rocket", "Upload abgeschlossen"},
        {"odd", odd, "Corvan: odd", "bell", "odd"},
    };
    Json wh{{"provider", "ntfy"}, {"url", rig.server.url("///")}, {"topic", "alerts"}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const SendResult r = webhook::send_ntfy(wh, c.event, c.data, rig.context());
        EXPECT_EQ(r, (SendResult{true, "OK"}));
        ASSERT_TRUE(rig.server.wait_for_requests(i + 1));
        const std::string head = rig.server.heads()[i];
        EXPECT_EQ(request_line(head), "POST /alerts HTTP/1.1");
        EXPECT_EQ(header_of(head, "Title"), c.title);
        EXPECT_EQ(header_of(head, "Tags"), c.tag);
        EXPECT_EQ(header_of(head, "Authorization"), "");
        EXPECT_EQ(rig.server.bodies()[i], c.body);
    }
}

TEST(NtfySender, TokenDefaultServerAndStatuses) {
    NotifyRig rig;
    rig.server.set("/t", Route{200, ""});
    // No url: the configured public service address (here the loopback server).
    Json wh{{"provider", "ntfy"}, {"topic", "t"}, {"token", "tk_secret"}};
    EXPECT_TRUE(webhook::send_ntfy(wh, "test", Json::object(), rig.context()).first);
    ASSERT_TRUE(rig.server.wait_for_requests(1));
    EXPECT_EQ(header_of(rig.server.heads()[0], "Authorization"), "Bearer tk_secret");

    EXPECT_EQ(webhook::send_ntfy(Json{{"topic", ""}}, "test", Json::object(), rig.context()),
              (SendResult{false, "Kein Topic konfiguriert."}));
    rig.server.set("/t", Route{202, ""});
    EXPECT_EQ(webhook::send_ntfy(wh, "test", Json::object(), rig.context()), (SendResult{false, "HTTP 202"}));
    Route bad{500, "boom"};
    bad.reason = "Internal Server Error";
    rig.server.set("/t", bad);
    try {
        webhook::send_ntfy(wh, "test", Json::object(), rig.context());
        FAIL() << "an error status must throw";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "HTTP Error 500: Internal Server Error");
    }
}

// ------------------------------------------------------------------------------- Discord

TEST(DiscordSender, EmbedColourAndFields) {
    NotifyRig rig;
    rig.server.set("/api/webhooks/1/abc", Route{204, ""});
    Json wh{{"provider", "Discord"}, {"url", rig.server.url("/api/webhooks/1/abc")}};
    EXPECT_EQ(webhook::send_discord(wh, "upload_done", upload_done_data(), rig.context()), (SendResult{true, "OK"}));
    Json failed = Json::object();
    failed["filesize"] = "1 GB";
    failed["event"] = "upload_failed";
    EXPECT_TRUE(webhook::send_discord(wh, "upload_failed", failed, rig.context()).first);
    Json none = Json::object();
    none["event"] = "Something_DONE";
    EXPECT_TRUE(webhook::send_discord(wh, "Something_DONE", none, rig.context()).first);
    ASSERT_TRUE(rig.server.wait_for_requests(3));
    const auto bodies = rig.server.bodies();
    EXPECT_EQ(header_of(rig.server.heads()[0], "Content-Type"), "application/json");
    EXPECT_EQ(bodies[0],
              R"({"embeds": [{"title": "Corvan: Upload abgeschlossen", "color": 54527, "fields": [{"name": "Datei", )"
              R"("value": "movie.mkv", "inline": true}, {"name": "Speed", "value": "12.4 MB/s", "inline": true}]}]})");
    EXPECT_EQ(bodies[1],
              R"({"embeds": [{"title": "Corvan: Upload fehlgeschlagen", "color": 16717636, "fields": [{"name": )"
              R"("Gr\u00f6sse", "value": "1 GB", "inline": true}]}]})");
    EXPECT_EQ(bodies[2], R"({"embeds": [{"title": "Corvan: Something_DONE", "color": 16717636, "fields": []}]})");

    EXPECT_EQ(webhook::send_discord(Json{{"provider", "Discord"}}, "test", none, rig.context()),
              (SendResult{false, "Keine Webhook URL."}));
    rig.server.set("/api/webhooks/1/abc", Route{201, ""});
    EXPECT_EQ(webhook::send_discord(wh, "test", none, rig.context()), (SendResult{false, "HTTP 201"}));
}

// ------------------------------------------------------------------------------ Telegram

TEST(TelegramSender, MessageAndAnswers) {
    NotifyRig rig;
    const std::string path = "/tg/bot123:ABC-def/sendMessage";
    rig.server.set(path, Route{200, R"({"ok": true})"});
    Json wh{{"provider", "Telegram"}, {"token", "123:ABC-def"}, {"chat_id", "-100200"}};
    EXPECT_EQ(webhook::send_telegram(wh, "upload_done", upload_done_data(), rig.context()), (SendResult{true, "OK"}));
    ASSERT_TRUE(rig.server.wait_for_requests(1));
    EXPECT_EQ(request_line(rig.server.heads()[0]), "POST " + path + " HTTP/1.1");
    EXPECT_EQ(rig.server.bodies()[0],
              R"({"chat_id": "-100200", "text": "*Corvan: Upload abgeschlossen*\n\ud83d\udd39 Datei: `movie.mkv`\n)"
              R"(\ud83d\udd39 Speed: `12.4 MB/s`", "parse_mode": "Markdown"})");

    rig.server.set(path, Route{200, R"({"ok": false, "description": "chat not found"})"});
    EXPECT_EQ(webhook::send_telegram(wh, "test", Json::object(), rig.context()),
              (SendResult{false, "chat not found"}));
    rig.server.set(path, Route{200, R"({"ok": false})"});
    EXPECT_EQ(webhook::send_telegram(wh, "test", Json::object(), rig.context()), (SendResult{false, "Unknown error"}));
    EXPECT_EQ(webhook::send_telegram(Json{{"token", "x"}}, "test", Json::object(), rig.context()),
              (SendResult{false, "Token oder Chat ID fehlt."}));
    EXPECT_EQ(rig.server.requests().size(), 3u);
}

// ---------------------------------------------------------------------------- custom HTTP

TEST(CustomSender, HeadersMethodsAndPayload) {
    NotifyRig rig;
    rig.server.set("/hook", Route{201, ""});
    Json wh{{"provider", "Custom"},
            {"url", rig.server.url("/hook")},
            {"headers", R"({"Authorization": "Bearer xyz", "content-type": "text/x-mine"})"}};
    EXPECT_EQ(webhook::send_custom(wh, "upload_done", upload_done_data(), rig.context()), (SendResult{true, "OK"}));
    ASSERT_TRUE(rig.server.wait_for_requests(1));
    std::string head = rig.server.heads()[0];
    EXPECT_EQ(request_line(head), "POST /hook HTTP/1.1");
    EXPECT_EQ(header_of(head, "Authorization"), "Bearer xyz");
    EXPECT_EQ(header_of(head, "content-type"), "text/x-mine");
    EXPECT_EQ(header_of(head, "Content-Type"), "");
    EXPECT_EQ(rig.server.bodies()[0],
              R"({"event": "upload_done", "source": "corvan-uploader", "data": {"filename": "movie.mkv", )"
              R"("speed": "12.4 MB/s", "event": "upload_done"}})");

    // GET: no body; a header text that is no JSON is ignored.
    Json get{{"url", rig.server.url("/hook")}, {"method", "GET"}, {"headers", "{"}};
    rig.server.set("/hook", Route{204, ""});
    EXPECT_TRUE(webhook::send_custom(get, "test", Json::object(), rig.context()).first);
    ASSERT_TRUE(rig.server.wait_for_requests(2));
    head = rig.server.heads()[1];
    EXPECT_EQ(request_line(head), "GET /hook HTTP/1.1");
    EXPECT_EQ(header_of(head, "Content-Type"), "application/json");
    EXPECT_EQ(rig.server.bodies()[1], "");

    // A JSON value of an unusable shape fails before any request.
    Json numbers{{"url", rig.server.url("/hook")}, {"headers", "[1, 2]"}};
    EXPECT_THROW(webhook::send_custom(numbers, "test", Json::object(), rig.context()), std::exception);
    EXPECT_EQ(webhook::send_custom(Json::object(), "test", Json::object(), rig.context()),
              (SendResult{false, "Keine URL."}));
    EXPECT_EQ(rig.server.requests().size(), 2u);
}

// ------------------------------------------------------------------------- failure paths

TEST(HttpSenders, RefusedConnectionAndTimeOut) {
    NotifyRig rig;
    Json refused{{"provider", "Custom"}, {"url", "https://127.0.0.1:1/x"}};
    EXPECT_THROW(webhook::send_custom(refused, "test", Json::object(), rig.context()), std::exception);

    Route silent{200, "never"};
    silent.hold_after = 0;
    rig.server.set("/slow", silent);
    Json slow{{"provider", "ntfy"}, {"url", rig.server.url("")}, {"topic", "slow"}};
    EXPECT_THROW(webhook::send_ntfy(slow, "test", Json::object(), rig.context(std::chrono::seconds(1))),
                 std::exception);
    rig.server.release();
}
