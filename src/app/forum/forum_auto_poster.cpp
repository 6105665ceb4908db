#include "app/forum/forum_auto_poster.h"

#include "app/forum/forum_store.h"
#include "engine/codec/nzb_writer.h"
#include "core/settings/config_manager.h"
#include "core/settings/factory_reset.h"
#include "core/system/file_safety.h"
#include "core/system/logging.h"
#include "i18n/translator.h"

#include <fstream>

CORVAN_MODULE_LOGGER("src.core.app_controller")

namespace corvan::forum {

namespace {

constexpr const char* QUEUE_FILE = "forum_post_queue.json";

std::string upload_title(const TemplateData& data) {
    for (const auto& [key, value] : data) {
        if (key == "title") return value;
    }
    return "?";
}

}  // namespace

ForumAutoPoster::ForumAutoPoster(ConfigManager* config, PostPacer* pacer, std::filesystem::path queue_file)
    : _config(config), _pacer(pacer ? pacer : &PostPacer::shared()), _queue_file(std::move(queue_file)) {}

std::filesystem::path ForumAutoPoster::queue_file(const std::filesystem::path& data_dir) { return data_dir / QUEUE_FILE; }

ForumAutoPoster::~ForumAutoPoster() { stop(std::chrono::milliseconds(30000)); }

void ForumAutoPoster::set_engine_options(EngineOptions options) {
    std::lock_guard lock(_mu);
    _options = std::move(options);
}

void ForumAutoPoster::set_kill_switch(std::shared_ptr<KillSwitchLatch> latch) {
    std::lock_guard lock(_mu);
    _kill_switch = std::move(latch);
}

void ForumAutoPoster::set_outcome_hook(std::function<void(const std::string&, const PostOutcome&)> hook) {
    std::lock_guard lock(_mu);
    _hook = std::move(hook);
}

void ForumAutoPoster::set_space_wait(std::chrono::milliseconds wait, std::chrono::milliseconds step) {
    std::lock_guard lock(_mu);
    _space_wait = wait;
    _space_step = step;
}

void ForumAutoPoster::set_after_post_hook(std::function<void()> hook) {
    std::lock_guard lock(_mu);
    _after_post = std::move(hook);
}

void ForumAutoPoster::enqueue(TemplateData data, Json auto_profiles) {
    {
        std::lock_guard lock(_mu);
        // One post per profile, in the profiles' order; after stop() they only go to the
        // file, for the next start.
        for (auto& profile : auto_profiles) _posts.push_back(Post{data, std::move(profile)});
        if (!_stopped) _start_worker_locked();
    }
    _save();
}

void ForumAutoPoster::_start_worker_locked() {
    if (_posts.empty()) return;
    if (!_thread.joinable()) {
        _thread = OwnedThread("auto-post", [this](std::stop_token stop) { _run(stop); });
    }
    _cv.notify_all();
}

std::size_t ForumAutoPoster::restore() {
    if (_queue_file.empty()) return 0;
    std::vector<Post> kept;
    try {
        std::ifstream in(_queue_file, std::ios::binary);
        if (!in) return 0;
        const Json list = Json::parse(in);
        for (const auto& entry : list) {
            Post post;
            const std::string id = text_field(entry, "profile_id");
            const std::string name = text_field(entry, "profile_name", "?");
            post.profile = Json{{"id", id}, {"name", name}};
            for (const char* key : PLACEHOLDER_NAMES) {
                post.data.emplace_back(key, entry.contains("data") ? text_field(entry["data"], key) : std::string());
            }
            const std::string token = text_field(entry, "password_enc");
            if (!token.empty()) {
                const auto plain = _config ? _config->decrypt_secret(token) : std::nullopt;
                if (!plain) {
                    log()->warn("Auto-Post '{}': the post of '{}' kept from the last run is dropped: its password "
                                "cannot be read any more.",
                                name, upload_title(post.data));
                    continue;
                }
                for (auto& [key, value] : post.data) {
                    if (key == "password") value = *plain;
                }
            }
            if (id.empty()) continue;
            if (entry.value("in_flight", false)) {
                // Sent, or about to be, when the last run ended: the board may hold it.
                log()->warn("Auto-Post '{}': '{}' was being posted when the last run ended; it is not posted "
                            "again (the board may show it).",
                            name, upload_title(post.data));
                continue;
            }
            kept.push_back(std::move(post));
        }
    } catch (const std::exception& e) {
        log()->error("Auto-Post: the posts kept from the last run cannot be read: {}", e.what());
        return 0;
    }
    if (!kept.empty()) log()->info("Auto-Post: {} post(s) kept from the last run are posted now.", kept.size());
    {
        std::lock_guard lock(_mu);
        // Ahead of anything queued since the start: they are older.
        _posts.insert(_posts.begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
        if (!_stopped) _start_worker_locked();
    }
    _save();
    return kept.size();
}

bool ForumAutoPoster::_save() {
    try {
        _write_queue();
        return true;
    } catch (const std::exception& e) {
        log()->error("Auto-Post: the waiting posts cannot be kept for the next start: {}", e.what());
        return false;
    }
}

bool ForumAutoPoster::_mark_in_flight(std::stop_token stop) {
    if (_queue_file.empty()) return true;
    std::chrono::milliseconds wait, step;
    {
        std::lock_guard lock(_mu);
        if (_posts.empty()) return false;
        _posts.front().in_flight = true;
        wait = _space_wait;
        step = _space_step;
    }
    NzbSpaceWait room;
    room.space_wait = wait;
    room.waiting = [told = false](const std::string& error) mutable {
        if (std::exchange(told, true)) return;
        log()->warn("Auto-Post: no room to save the waiting posts ({}); the next post waits for space before it is "
                    "sent.",
                    error);
    };
    room.pause = [&] {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait_for(lock, stop, step, [] { return false; });
        return !stop.stop_requested();
    };
    std::optional<std::string> error;
    try {
        error = write_waiting_for_room([&] { _write_queue(); }, room);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error) return true;
    log()->error("Auto-Post: the waiting posts cannot be saved ({}); the next post is not sent until they can.",
                 *error);
    std::lock_guard lock(_mu);
    if (!_posts.empty()) _posts.front().in_flight = false;
    _held = true;
    return false;
}

void ForumAutoPoster::_write_queue() {
    if (_queue_file.empty()) return;
    std::lock_guard save_lock(_save_mu);
    Json list = Json::array();
    {
        std::lock_guard lock(_mu);
        for (const Post& post : _posts) {
            Json data = Json::object();
            std::string password;
            for (const auto& [key, value] : post.data) {
                if (key == "password") {
                    password = value;
                    data[key] = "";
                } else {
                    data[key] = value;
                }
            }
            Json entry{{"profile_id", text_field(post.profile, "id")},
                       {"profile_name", text_field(post.profile, "name", "?")},
                       {"data", std::move(data)}};
            // The archive password never goes into the file in the clear.
            if (!password.empty() && _config) entry["password_enc"] = _config->encrypt_secret(password);
            if (post.in_flight) entry["in_flight"] = true;
            list.push_back(std::move(entry));
        }
    }
    const std::filesystem::path dir = _queue_file.parent_path();
    write_unless_factory_reset(dir, [&] {
        if (list.empty()) {
            std::error_code ec;
            std::filesystem::remove(_queue_file, ec);
        } else {
            file_safety::write_atomic(_queue_file, list.dump(2, ' ', false, Json::error_handler_t::replace));
        }
    });
}

bool ForumAutoPoster::stop(std::chrono::milliseconds bound) {
    {
        std::lock_guard lock(_mu);
        _stopped = true;
    }
    if (!_thread.joinable()) return true;
    _thread.request_stop();
    _cv.notify_all();
    return _thread.join_for(bound);
}

void ForumAutoPoster::_run(std::stop_token stop) {
    for (;;) {
        Post post;
        {
            std::unique_lock lock(_mu);
            if (!_cv.wait(lock, stop, [this] { return !_posts.empty(); })) return;
            post = _posts.front();  // stays listed until it has ended
        }
        // Stopped: the post stays in the list (and the file) for the next start.
        if (_post_one(post, stop).kind == PostOutcome::Kind::Stopped) return;
        std::function<void()> after;
        std::chrono::milliseconds step;
        {
            std::lock_guard lock(_mu);
            if (std::exchange(_held, false)) {
                // Not sent (it could not be marked): it stays first and is tried again.
                step = _space_step;
                after = nullptr;
            } else {
                after = _after_post;
                step = std::chrono::milliseconds(-1);
            }
        }
        if (step.count() >= 0) {
            std::mutex mu;
            std::condition_variable_any cv;
            std::unique_lock lock(mu);
            cv.wait_for(lock, stop, step, [] { return false; });
            if (stop.stop_requested()) return;
            continue;
        }
        if (after) after();
        // A queue file that cannot be rewritten now keeps the post marked in flight: the
        // next start does not send it again.
        {
            std::lock_guard lock(_mu);
            _posts.pop_front();
        }
        _save();
    }
}

PostOutcome ForumAutoPoster::_post_one(const Post& post, std::stop_token stop) {
    const Json& profile = post.profile;
    const std::string name = text_field(profile, "name", "?");
    const std::string id = text_field(profile, "id");
    PostOutcome outcome;
    try {
        PostRequest request;
        // The profile as stored now: an edit or a `last_post` since the upload finished counts,
        // and a profile deleted, disabled or switched to manual meanwhile gets no post. Asked
        // here and again after the gap wait, right before the post.
        request.current_profile = [this, &profile, &id]() -> std::optional<Json> {
            if (!_config || id.empty()) return profile;
            for (const auto& current : read_profiles(_config)) {
                if (text_field(current, "id") != id) continue;
                if (!profile_enabled(current) || normalize_mode(current) != "auto") return std::nullopt;
                return current;
            }
            return std::nullopt;
        };
        const std::optional<Json> current = request.current_profile();
        if (current) {
            request.profile = *current;
            request.data = post.data;
            request.templates = read_templates(_config);
            request.require_forum_id = true;
            {
                std::lock_guard lock(_mu);
                request.engine = _options;
                request.kill_switch = _kill_switch;
            }
            request.on_hold = [&name] {
                log()->warn("Auto-Post '{}': held while the kill switch holds; it is posted once the hold ends.", name);
            };
            request.engine.stop = stop;
            request.on_wait = [&name](long long seconds) {
                log()->info("Auto-Post '{}': Waiting {}s (anti-spam)...", name, seconds);
            };
            request.before_send = [this, stop] { return _mark_in_flight(stop); };
            request.on_flood = [&name] {
                log()->warn("Auto-Post '{}': the forum refused the post as too soon after another; it waits one more "
                            "gap.",
                            name);
            };
            outcome = run_forum_post(request, *_pacer);
        } else {
            outcome = {PostOutcome::Kind::Skipped, "profile no longer posts automatically", {}};
        }
        switch (outcome.kind) {
            case PostOutcome::Kind::NoForumId: log()->warn("Auto-Post '{}': No forum ID in URL.", name); break;
            case PostOutcome::Kind::LoginFailed:
                log()->warn("Auto-Post '{}': Login failed — {}", name, log_text(outcome.message));
                break;
            case PostOutcome::Kind::Posted:
                log()->info("Auto-Post '{}': ✅ Thread posted → {}", name,
                            outcome.thread_url && !outcome.thread_url->empty() ? *outcome.thread_url : "OK");
                if (_config && !id.empty()) stamp_last_post(*_config, id, _pacer->now());
                break;
            case PostOutcome::Kind::PostFailed: log()->warn("Auto-Post '{}': ❌ {}", name, log_text(outcome.message)); break;
            case PostOutcome::Kind::Unconfirmed:
                // The thread may exist: it counts as the profile's last post, and is not posted again.
                log()->warn("Auto-Post '{}': ⚠ {}", name, log_text(outcome.message));
                if (_config && !id.empty()) stamp_last_post(*_config, id, _pacer->now());
                break;
            case PostOutcome::Kind::Error: log()->error("Auto-Post '{}': Error — {}", name, log_text(outcome.message)); break;
            case PostOutcome::Kind::Skipped:
                log()->info("Auto-Post '{}': skipped — the profile was deleted, disabled or set to manual.", name);
                break;
            case PostOutcome::Kind::Stopped:
                log()->warn("Auto-Post '{}': '{}' not posted before the program ended; {}.", name,
                            upload_title(post.data),
                            _queue_file.empty() ? "it is dropped" : "it is posted after the next start");
                break;
        }
    } catch (const std::exception& e) {
        log()->error("Auto-Post '{}': Error — {}", name, e.what());
        outcome = {PostOutcome::Kind::Error, e.what(), {}};
    }
    std::function<void(const std::string&, const PostOutcome&)> hook;
    {
        std::lock_guard lock(_mu);
        hook = _hook;
    }
    if (hook) hook(id, outcome);
    return outcome;
}

}  // namespace corvan::forum
