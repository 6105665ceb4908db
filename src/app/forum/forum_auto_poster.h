#pragma once

// The controller's forum auto-post: finished uploads are queued here with the profiles
// in automatic mode, and one owned thread "auto-post" posts them one after another (each
// profile with a fresh engine, the gap kept by the shared PostPacer). A successful post
// stamps the profile's `last_post` through the settings store. Each post reads its profile
// from the store when it starts and again after the gap wait: a profile deleted, disabled
// or set to manual by then is skipped.
//
// Threads: enqueue() from any thread (the controller calls it on the GUI thread); the
// worker is started on the first job and joined by stop(). Failures: each profile's
// problem is logged ("Auto-Post '<name>': ...") and the next profile follows.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "app/forum/forum_post.h"
#include "core/system/json.h"
#include "core/system/owned_thread.h"

namespace corvan {
class ConfigManager;
}

namespace corvan::forum {

class ForumAutoPoster {
public:
    explicit ForumAutoPoster(ConfigManager* config, PostPacer* pacer = nullptr);
    ~ForumAutoPoster();
    ForumAutoPoster(const ForumAutoPoster&) = delete;
    ForumAutoPoster& operator=(const ForumAutoPoster&) = delete;

    // Engine options for every post (tests: the stand-in board's CA file).
    void set_engine_options(EngineOptions options);
    // Called on the worker after each profile, with the profile's id and the outcome.
    void set_outcome_hook(std::function<void(const std::string&, const PostOutcome&)> hook);

    void enqueue(TemplateData data, Json auto_profiles);
    // Ends the worker (a wait or a request in progress is cut short); true when joined
    // within `bound`.
    bool stop(std::chrono::milliseconds bound);

private:
    struct Job {
        TemplateData data;
        Json profiles;
    };
    void _run(std::stop_token stop);
    void _post_one(const Job& job, const Json& profile, std::stop_token stop);

    ConfigManager* _config;
    PostPacer* _pacer;
    std::mutex _mu;
    std::condition_variable_any _cv;
    std::deque<Job> _jobs;
    EngineOptions _options;
    std::function<void(const std::string&, const PostOutcome&)> _hook;
    bool _stopped = false;
    OwnedThread _thread;
};

}  // namespace corvan::forum
