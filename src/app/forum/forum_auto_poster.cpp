#include "app/forum/forum_auto_poster.h"

#include "app/forum/forum_store.h"
#include "core/settings/config_manager.h"
#include "core/system/logging.h"
#include "i18n/translator.h"

CORVAN_MODULE_LOGGER("src.core.app_controller")

namespace corvan::forum {

ForumAutoPoster::ForumAutoPoster(ConfigManager* config, PostPacer* pacer)
    : _config(config), _pacer(pacer ? pacer : &PostPacer::shared()) {}

ForumAutoPoster::~ForumAutoPoster() { stop(std::chrono::milliseconds(30000)); }

void ForumAutoPoster::set_engine_options(EngineOptions options) {
    std::lock_guard lock(_mu);
    _options = std::move(options);
}

void ForumAutoPoster::set_outcome_hook(std::function<void(const std::string&, const PostOutcome&)> hook) {
    std::lock_guard lock(_mu);
    _hook = std::move(hook);
}

void ForumAutoPoster::enqueue(TemplateData data, Json auto_profiles) {
    std::lock_guard lock(_mu);
    if (_stopped) return;
    _jobs.push_back(Job{std::move(data), std::move(auto_profiles)});
    if (!_thread.joinable()) {
        _thread = OwnedThread("auto-post", [this](std::stop_token stop) { _run(stop); });
    }
    _cv.notify_all();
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
        Job job;
        {
            std::unique_lock lock(_mu);
            if (!_cv.wait(lock, stop, [this] { return !_jobs.empty(); })) return;
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        for (const auto& profile : job.profiles) {
            if (stop.stop_requested()) return;
            _post_one(job, profile, stop);
        }
    }
}

void ForumAutoPoster::_post_one(const Job& job, const Json& profile, std::stop_token stop) {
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
            request.data = job.data;
            request.templates = read_templates(_config);
            request.require_forum_id = true;
            {
                std::lock_guard lock(_mu);
                request.engine = _options;
            }
            request.engine.stop = stop;
            request.on_wait = [&name](long long seconds) {
                log()->info("Auto-Post '{}': Waiting {}s (anti-spam)...", name, seconds);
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
                if (_config && !id.empty()) stamp_last_post(*_config, id, format_last_post(_pacer->now()));
                break;
            case PostOutcome::Kind::PostFailed: log()->warn("Auto-Post '{}': ❌ {}", name, log_text(outcome.message)); break;
            case PostOutcome::Kind::Error: log()->error("Auto-Post '{}': Error — {}", name, log_text(outcome.message)); break;
            case PostOutcome::Kind::Skipped:
                log()->info("Auto-Post '{}': skipped — the profile was deleted, disabled or set to manual.", name);
                break;
            case PostOutcome::Kind::Stopped: break;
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
}

}  // namespace corvan::forum
