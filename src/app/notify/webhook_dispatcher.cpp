/*
 * Each event becomes one job per subscribed record; the job waits in its lane's queue until a
 * sender thread takes it, cuts the event's data to the record's fields and passes it to the
 * provider's sender. The jobs of one event share a single data object. One mutex guards queues,
 * busy counts, worker lists and the closed flag, and one condition variable wakes both idle
 * workers and a waiting stop(). Building data and sending run without that mutex. Test sends
 * bypass the queues and work even after stop().
 */
#include "app/notify/webhook_dispatcher.h"

#include <ctime>
#include <mutex>

#include "app/settings_keys_app.h"
#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "core/system/logging.h"
#include "core/system/secret_mask.h"
#include "i18n/shown_numbers.h"
#include "i18n/translator.h"

namespace corvan {

CORVAN_MODULE_LOGGER(WebhookDispatcher::LOGGER_NAME)

namespace {

// A missing or null value counts as enabled. A number is off only at 0, a text only when it is
// exactly "false" or "0", so "False" still counts as enabled.
bool enabled_of(const Json& wh) {
    auto it = wh.find("enabled");
    if (it == wh.end() || it->is_null()) return true;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    if (it->is_string()) return it->get<std::string>() != "false" && it->get<std::string>() != "0";
    return true;
}

// Texts are compared exactly. A missing list contains nothing, so a record without "events" gets
// no event and one without "data_fields" keeps no data field.
bool list_has(const Json& wh, const char* key, const std::string& value) {
    auto it = wh.find(key);
    if (it == wh.end() || !it->is_array()) return false;
    for (const auto& v : *it) {
        if (v.is_string() && v.get<std::string>() == value) return true;
    }
    return false;
}

std::string now_text() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

namespace {

// Every text of an event's data with the known secrets masked by value: a message (an
// error's text, a name) may carry a key or password the program knows.
void mask_texts(Json& j) {
    if (j.is_string()) {
        j = secret_mask::mask(j.get_ref<const std::string&>());
    } else if (j.is_structured()) {
        for (auto& v : j) mask_texts(v);
    }
}

}  // namespace

// Shared by an event's jobs, so it outlives the raiser's call and goes with the last job.
// Ready-made data is masked on the raiser's thread, data from a function on a sender thread.
struct WebhookDispatcher::EventData {
    explicit EventData(Json d) : data(std::move(d)), ready(true) { mask_texts(*data); }
    explicit EventData(DataFn fn) : make(std::move(fn)) {}

    // Built by the first sender that needs it, with that sender's stop token.
    const std::optional<Json>& get(std::stop_token stop) {
        // Workers of several records may arrive together: call_once lets one build while the
        // others wait. Afterwards the data is only read, so the returned reference needs no lock.
        std::call_once(once, [this, &stop] {
            if (ready) return;
            try {
                data = make ? make(stop) : std::optional<Json>(Json::object());
                if (data) mask_texts(*data);
            } catch (const std::exception& e) {
                log()->warn("Webhook data could not be built: {}", e.what());
                // A failed build still notifies, with the event key alone. Catching here also lets
                // call_once finish; an exception leaving it would make the next sender build
                // again.
                data = Json::object();
            }
            ready = true;
        });
        return data;
    }

    std::optional<Json> data = Json::object();
    DataFn make;
    bool ready = false;
    std::once_flag once;
};

WebhookDispatcher::WebhookDispatcher(ConfigManager* config, const Translator* translator)
    : _config(config), _tr(translator) {}

WebhookDispatcher::WebhookDispatcher(ConfigManager* config, webhook::Endpoints endpoints, const Translator* translator)
    : _config(config), _fixed_endpoints(true), _given(std::move(endpoints)), _tr(translator) {}

WebhookDispatcher::~WebhookDispatcher() { stop(std::chrono::milliseconds(5000)); }

webhook::Endpoints WebhookDispatcher::_endpoints() const {
    if (_fixed_endpoints) return _given;
    webhook::Endpoints ep;
    if (_config) {
        ep.ntfy_url = settings::get(*_config, settings::NTFY_DEFAULT_URL);
        ep.telegram_api = settings::get(*_config, settings::TELEGRAM_API_URL);
    }
    return ep;
}

Json WebhookDispatcher::_get_webhooks() const {
    if (!_config) return Json::array();
    Json list = settings::get(*_config, settings::WEBHOOKS);
    return list.is_array() ? list : Json::array();
}

Json WebhookDispatcher::_filter(const Json& wh, const std::string& event_key, const Json& data) {
    Json out = Json::object();
    if (data.is_object()) {
        for (auto it = data.begin(); it != data.end(); ++it) {
            if (list_has(wh, "data_fields", it.key())) out[it.key()] = it.value();
        }
    }
    // Written last, so a data field that is itself called "event" cannot replace the event key.
    out["event"] = event_key;
    return out;
}

std::string WebhookDispatcher::_mask_secrets(const Json& wh, std::string text) {
    if (!wh.is_object()) return text;
    for (const char* key : {"token", "url", "smtp_pass", "smtp_user", "chat_id"}) {
        const std::string secret = webhook::text_of(wh, key);
        // A bare public base address (ntfy) is no secret; a webhook address is.
        if (std::string_view(key) == "url" && webhook::text_of(wh, "provider") == "ntfy") continue;
        // Values under four characters are left alone, since masking something like "12" would
        // garble unrelated parts of the message.
        if (secret.size() >= 4) text = webhook::mask_in(std::move(text), secret);
    }
    return text;
}

void WebhookDispatcher::fire_event(const std::string& event_key, Json data) {
    _enqueue(event_key, std::make_shared<EventData>(std::move(data)));
}

void WebhookDispatcher::fire_event(const std::string& event_key, DataFn make_data) {
    _enqueue(event_key, std::make_shared<EventData>(std::move(make_data)));
}

void WebhookDispatcher::_enqueue(const std::string& event_key, std::shared_ptr<EventData> data) {
    try {
        const Json hooks = _get_webhooks();  // a copy: the sender threads own their records
        std::vector<Job> jobs;
        for (const auto& wh : hooks) {
            if (!wh.is_object() || !enabled_of(wh) || !list_has(wh, "events", event_key)) continue;
            jobs.push_back(Job{wh, event_key, data});
        }
        if (jobs.empty()) return;
        const Lane lane = is_announcement(event_key) ? ANNOUNCEMENTS : SINGLES;
        std::lock_guard lock(_lock);
        // Checked under the same mutex that stop() holds when it sets the flag, so no job can slip
        // into a queue after stop() has cleared it.
        if (_closed) {
            log()->debug("Webhook event {} after shutdown dropped.", event_key);
            return;
        }
        std::deque<Job>& queue = _jobs[lane];
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (queue.size() >= MAX_PENDING) {
                log()->warn("Webhook queue full: event {} dropped.", event_key);
                // The jobs from index i on are lost. With 3 jobs and room for 1, the first is
                // queued, i is 1 and the counter grows by 2.
                if (lane == ANNOUNCEMENTS) _dropped_announcements += jobs.size() - i;
                break;
            }
            queue.push_back(std::move(jobs[i]));
        }
        std::vector<OwnedThread>& workers = _workers[lane];
        const std::size_t most = static_cast<std::size_t>(lane == ANNOUNCEMENTS ? WORKERS : SINGLE_WORKERS);
        // Threads are added only while there is more work than workers, up to the lane's limit.
        // Three announcements on a new dispatcher start 3 threads; a fourth follows only once
        // queued plus busy jobs reach 4.
        while (workers.size() < most && workers.size() < queue.size() + _busy[lane]) {
            const std::string prefix = lane == ANNOUNCEMENTS ? "webhook-" : "webhook-single-";
            workers.emplace_back(prefix + std::to_string(workers.size() + 1),
                                 [this, lane](std::stop_token st) { _worker(st, lane); });
        }
        // Both lanes and stop() wait on the same condition variable, so notify_one could wake a
        // thread of the other lane and leave the job lying.
        _wake.notify_all();
    } catch (const std::exception& e) {
        log()->error("Webhook event {} not dispatched: {}", event_key, e.what());
    }
}

bool WebhookDispatcher::is_announcement(const std::string& event_key) { return event_key == "watchdog_new"; }

void WebhookDispatcher::_worker(std::stop_token stop, Lane lane) {
    std::deque<Job>& queue = _jobs[lane];
    for (;;) {
        Job job;
        {
            std::unique_lock lock(_lock);
            _wake.wait(lock, [&] { return !queue.empty() || _closed || stop.stop_requested(); });
            if (stop.stop_requested() || queue.empty()) return;  // closed and drained, or cancelled
            job = std::move(queue.front());
            queue.pop_front();
            // Raised under the same lock as the pop, so the job stays pending without a gap;
            // otherwise stop() could see zero while a job is on its way out.
            ++_busy[lane];
        }
        _send(job, stop);
        std::lock_guard lock(_lock);
        --_busy[lane];
        _wake.notify_all();
    }
}

void WebhookDispatcher::_send(const Job& job, std::stop_token stop) {
    const std::string name = webhook::text_of(job.record, "name");
    SendResult result{false, ""};
    try {
        const std::optional<Json>& built = job.data->get(stop);
        // A build that yields nullopt ends the job here, so the sent hook is not called for it.
        if (!built) {
            log()->debug("Webhook event {}: nothing to announce.", job.event_key);
            return;
        }
        if (stop.stop_requested()) {
            // Stopped while the data was built: nothing goes out after stop().
            result = {false, "Cancelled"};
        } else {
            const Json data = _filter(job.record, job.event_key, *built);
            result = _send_sync(job.record, job.event_key, data, stop);
        }
        if (result.first) {
            log()->info("Webhook '{}' sent: {}", name, job.event_key);
        } else {
            log()->warn("Webhook '{}' failed: {}", name, result.second);
        }
    } catch (const std::exception& e) {
        result = {false, _mask_secrets(job.record, e.what())};
        log()->error("Webhook '{}' error: {}", name, result.second);
    } catch (...) {
        result = {false, "unknown error"};
        log()->error("Webhook '{}' error: unknown error", name);
    }
    std::function<void(const Json&, const std::string&, const SendResult&)> hook;
    {
        std::lock_guard lock(_lock);
        // Copied under the lock and called without it, because the mutex is not recursive: a hook
        // that calls pending() would otherwise block itself.
        hook = _sent_hook;
    }
    if (hook) {
        try {
            hook(job.record, job.event_key, result);
        } catch (...) {
        }
    }
}

WebhookDispatcher::SendResult WebhookDispatcher::_send_sync(const Json& wh, const std::string& event_key,
                                                           const Json& data, std::stop_token stop) const {
    try {
        const webhook::SendContext ctx{_endpoints(), std::move(stop), _tr};
        const std::string provider = webhook::text_of(wh, "provider");
        SendResult r;
        if (provider == "ntfy") {
            r = webhook::send_ntfy(wh, event_key, data, ctx);
        } else if (provider == "Discord") {
            r = webhook::send_discord(wh, event_key, data, ctx);
        } else if (provider == "Telegram") {
            r = webhook::send_telegram(wh, event_key, data, ctx);
        } else if (provider == "E-Mail") {
            r = webhook::send_email(wh, event_key, data, ctx);
        } else if (provider == "Custom") {
            r = webhook::send_custom(wh, event_key, data, ctx);
        } else {
            const std::string text = webhook::say(ctx, "wh.err_unknown_provider", "Provider '{provider}' noch nicht implementiert.");
            std::string filled;
            return {false, fill_placeholders(text, {{"provider", provider}}, filled) ? filled : text};
        }
        r.second = _mask_secrets(wh, std::move(r.second));
        return r;
    } catch (const std::exception& e) {
        return {false, _mask_secrets(wh, e.what())};
    } catch (...) {
        return {false, "unknown error"};
    }
}

// Goes straight to _send_sync, so the record's enabled flag, its subscribed events and its
// data_fields are not consulted: the whole sample is sent.
WebhookDispatcher::SendResult WebhookDispatcher::send_test(const Json& webhook, std::stop_token stop) {
    Json sample = Json::object();
    sample["event"] = "test";
    sample["filename"] = "test_file.mkv";
    sample["filesize"] = "1.5 GB";
    sample["status"] = _tr ? _tr->t("wh.test_status") : std::string("\u2705 Erfolgreich");
    sample["timestamp"] = now_text();
    sample["duration"] = shown_numbers().duration(154);
    sample["speed"] = "12.4 MB/s";
    return _send_sync(webhook, "test", sample, std::move(stop));
}

// May be called again, as the destructor does after an explicit stop: queues and worker lists are
// empty by then, so the second call returns true at once.
bool WebhookDispatcher::stop(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::vector<OwnedThread> workers;
    {
        std::unique_lock lock(_lock);
        _closed = true;
        _wake.notify_all();
        // Drain: the workers finish what is queued until the bound.
        _wake.wait_until(lock, deadline, [&] { return _pending_locked() == 0; });
        const std::size_t left = _jobs[ANNOUNCEMENTS].size() + _jobs[SINGLES].size();
        if (left > 0) log()->warn("Webhook shutdown: {} notification(s) not sent.", left);
        for (int lane = 0; lane < LANES; ++lane) {
            _jobs[lane].clear();
            // Moved out so that joining happens without the mutex; a worker needs it to finish its
            // job and would otherwise never end.
            for (auto& w : _workers[lane]) workers.push_back(std::move(w));
            _workers[lane].clear();
        }
    }
    bool all = true;
    for (auto& w : workers) w.request_stop();
    {
        std::lock_guard lock(_lock);
        _wake.notify_all();
    }
    for (auto& w : workers) {
        // The joins share the deadline of the drain, but each gets at least 100 ms. If the drain
        // used up the whole bound, the waits for six workers can add about 600 ms.
        const auto left = std::max(std::chrono::milliseconds(100),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()));
        if (!w.join_for(left)) all = false;
    }
    // A worker still in a send keeps its thread object alive here; it is joined when the
    // vector goes (the request has been cancelled through its stop token).
    return all;
}

void WebhookDispatcher::set_sent_hook(std::function<void(const Json&, const std::string&, const SendResult&)> hook) {
    std::lock_guard lock(_lock);
    _sent_hook = std::move(hook);
}

std::size_t WebhookDispatcher::_pending_locked() const {
    // Jobs being sent count too, so the drain in stop() waits for running sends and not just for
    // empty queues.
    return _jobs[ANNOUNCEMENTS].size() + _jobs[SINGLES].size() + _busy[ANNOUNCEMENTS] + _busy[SINGLES];
}

std::size_t WebhookDispatcher::pending() const {
    std::lock_guard lock(_lock);
    return _pending_locked();
}

std::size_t WebhookDispatcher::dropped_announcements() const {
    std::lock_guard lock(_lock);
    return _dropped_announcements;
}

}  // namespace corvan
