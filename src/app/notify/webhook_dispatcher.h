#pragma once

// WebhookDispatcher: turns one event of the program into notifications. At each event it
// reads the settings list `webhooks` afresh, picks the enabled records subscribed to the
// event, cuts the event's data down to the fields each record chose (then adds "event"),
// and hands each notification to a small pool of owned sender threads, which route it by
// provider (ntfy, Discord, Telegram, E-Mail, Custom) and log one line per outcome.
// `send_test` sends the test event for one record synchronously on the caller's thread.
//
// Threads. fire_event may be called from any thread and never blocks on the network:
// it copies each record and queues one job per notification. Two lanes, each with its
// own queue (at most MAX_PENDING wait; beyond that a notification is dropped with a
// warning) and its own sender threads, started on the lane's first event: the
// announcements of new watch-folder entries (one per entry, thousands at a start;
// WORKERS threads), and every other notice (vpn_lost, failures, completions;
// SINGLE_WORKERS threads), which so never waits behind announcements nor is crowded out
// by them. Dropped announcements are counted (dropped_announcements). stop() refuses new
// events, lets the workers drain the queues until its bound, then cancels what is left
// and joins; no notification starts after it.
//
// Failures never reach the raiser: a failed send ends in one warning line, an error in
// one error line. Secrets of a record (tokens, webhook addresses, passwords) are masked
// in every line.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/notify/webhook_senders.h"
#include "core/system/json.h"
#include "core/system/owned_thread.h"

namespace corvan {

class ConfigManager;
class Translator;

class WebhookDispatcher {
public:
    static constexpr const char* LOGGER_NAME = "src.core.webhook_dispatcher";
    static constexpr int WORKERS = 4;         // senders of announcements
    static constexpr int SINGLE_WORKERS = 2;  // senders of the other notices
    static constexpr std::size_t MAX_PENDING = 10000;  // per lane

    // Whether `event_key` is a per-entry announcement (the lane of many) rather than a
    // single notice.
    static bool is_announcement(const std::string& event_key);

    using SendResult = webhook::SendResult;
    // Builds an event's data map; runs once, on a sender thread, only when some record
    // is subscribed (so costly values such as a folder's size are measured off the caller).
    // It gets the sending thread's stop token and must give up soon once stop is
    // requested (stop() is bounded); nothing (nullopt) means there is nothing to announce:
    // no record is sent this event.
    using DataFn = std::function<std::optional<Json>(std::stop_token)>;

    // `config` may be null (no events are sent then; send_test still works). Endpoints
    // given here win; without them they are read from the settings (or the defaults).
    // `translator` (may be null: the German texts) gives the messages' titles, labels and
    // the senders' reasons in the user's language; it must outlive the dispatcher.
    explicit WebhookDispatcher(ConfigManager* config = nullptr, const Translator* translator = nullptr);
    WebhookDispatcher(ConfigManager* config, webhook::Endpoints endpoints, const Translator* translator = nullptr);
    ~WebhookDispatcher();
    WebhookDispatcher(const WebhookDispatcher&) = delete;
    WebhookDispatcher& operator=(const WebhookDispatcher&) = delete;

    void fire_event(const std::string& event_key, Json data);
    void fire_event(const std::string& event_key, DataFn make_data);
    // `stop` cancels the send (a dialog closed during its test).
    SendResult send_test(const Json& webhook, std::stop_token stop = {});

    // Drains the queue within `bound`, then cancels the rest; true when every worker ended.
    bool stop(std::chrono::milliseconds bound);

    // The three fixed lookups.
    static std::string _event_title(const std::string& key) { return webhook::event_title(key); }
    static std::string _event_tag(const std::string& key) { return webhook::event_tag(key); }
    static std::string _field_label(const std::string& key) { return webhook::field_label(key); }

    // The stored list `webhooks` (empty without a settings store).
    Json _get_webhooks() const;
    // Routes to the sender of the record's provider; never throws.
    SendResult _send_sync(const Json& wh, const std::string& event_key, const Json& data,
                          std::stop_token stop = {}) const;
    // `data` with only the chosen fields, in the data's order, then "event".
    static Json _filter(const Json& wh, const std::string& event_key, const Json& data);
    // The masked form of `text` for a log line or a message shown to the user.
    static std::string _mask_secrets(const Json& wh, std::string text);

    // Test seam: called on the sender thread after each fired notification's outcome.
    void set_sent_hook(std::function<void(const Json& wh, const std::string& event, const SendResult&)> hook);
    // Notifications waiting or being sent.
    std::size_t pending() const;
    // Announcements dropped because their lane was full, since the dispatcher was made.
    std::size_t dropped_announcements() const;

private:
    struct EventData;
    struct Job {
        Json record;
        std::string event_key;
        std::shared_ptr<EventData> data;
    };

    enum Lane : int { ANNOUNCEMENTS = 0, SINGLES = 1, LANES = 2 };

    void _enqueue(const std::string& event_key, std::shared_ptr<EventData> data);
    void _worker(std::stop_token stop, Lane lane);
    void _send(const Job& job, std::stop_token stop);
    webhook::Endpoints _endpoints() const;
    std::size_t _pending_locked() const;  // with _lock held

    ConfigManager* _config;
    bool _fixed_endpoints = false;
    webhook::Endpoints _given;
    const Translator* _tr = nullptr;

    mutable std::mutex _lock;
    std::condition_variable _wake;
    std::deque<Job> _jobs[LANES];
    std::size_t _busy[LANES] = {0, 0};
    std::size_t _dropped_announcements = 0;
    bool _closed = false;
    std::vector<OwnedThread> _workers[LANES];
    std::function<void(const Json&, const std::string&, const SendResult&)> _sent_hook;
};

}  // namespace corvan
