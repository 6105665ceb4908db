#pragma once

// The controller's forum auto-post: finished uploads are queued here with the profiles
// in automatic mode, and one owned thread "auto-post" posts them one after another (each
// profile with a fresh engine, the gap kept by the shared PostPacer). A successful post
// stamps the profile's `last_post` through the settings store. Each post reads its profile
// from the store when it starts and again after the gap wait: a profile deleted, disabled
// or set to manual by then is skipped.
//
// While the kill switch holds (set_kill_switch), nothing goes to a board: a post waits for
// the hold's end, and one the trip cuts (in its gap or a request) starts over after it.
//
// The posts not made yet (waiting for their turn or their gap) are kept in a small file
// of the data folder (queue_file(), written atomically, 0600, the upload's password
// encrypted with the settings key) each time the list changes: a post the quit stops
// stays there with one line in the log, and restore() at the next start posts it. A post
// leaves the list once it ended any other way (posted, refused, skipped, or sent without
// an answer).
//
// Threads: enqueue() from any thread (the controller calls it on the GUI thread); the
// worker is started on the first job and joined by stop(). Failures: each profile's
// problem is logged ("Auto-Post '<name>': ...") and the next profile follows; a list that
// cannot be written or read is logged and the posting goes on.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "app/forum/forum_post.h"
#include "app/vpn/kill_switch_latch.h"
#include "core/system/json.h"
#include "core/system/owned_thread.h"

namespace corvan {
class ConfigManager;
}

namespace corvan::forum {

class ForumAutoPoster {
public:
    // `queue_file`: where the waiting posts are kept (empty: in memory only).
    explicit ForumAutoPoster(ConfigManager* config, PostPacer* pacer = nullptr, std::filesystem::path queue_file = {});
    ~ForumAutoPoster();
    ForumAutoPoster(const ForumAutoPoster&) = delete;
    ForumAutoPoster& operator=(const ForumAutoPoster&) = delete;

    // Engine options for every post (tests: the stand-in board's CA file).
    void set_engine_options(EngineOptions options);
    // The kill switch's hold: no post goes out while it holds (they wait for its end).
    void set_kill_switch(std::shared_ptr<KillSwitchLatch> latch);
    // Called on the worker after each profile, with the profile's id and the outcome.
    void set_outcome_hook(std::function<void(const std::string&, const PostOutcome&)> hook);
    // How long a post waits for room to mark itself in flight in the queue file before it
    // is sent (a post is never sent unmarked), and the step of that wait and of the retry.
    void set_space_wait(std::chrono::milliseconds wait, std::chrono::milliseconds step);
    // Test seam: called on the worker once the board has answered a post, before the post
    // leaves the queue file (what a kill -9 at that moment leaves behind).
    void set_after_post_hook(std::function<void()> hook);

    // The file of the waiting posts in a data folder.
    static std::filesystem::path queue_file(const std::filesystem::path& data_dir);

    void enqueue(TemplateData data, Json auto_profiles);
    // Takes up the posts the last run kept and starts posting them; the number taken.
    std::size_t restore();
    // Ends the worker (a wait or a request in progress is cut short); true when joined
    // within `bound`.
    bool stop(std::chrono::milliseconds bound);

private:
    // One upload for one profile.
    struct Post {
        TemplateData data;
        Json profile;
        // Marked in the queue file right before it is sent: a start that finds it so
        // does not send it again (the board may hold it).
        bool in_flight = false;
    };
    void _run(std::stop_token stop);
    PostOutcome _post_one(const Post& post, std::stop_token stop);
    void _start_worker_locked();
    // Writes the waiting posts to the queue file (the lock is not held).
    bool _save();
    // The same, throwing what the write met.
    void _write_queue();
    // Marks the front post in flight in the queue file, waiting for room; false (unmarked)
    // when the file cannot take it: the post is not sent then.
    bool _mark_in_flight(std::stop_token stop);

    ConfigManager* _config;
    PostPacer* _pacer;
    std::mutex _mu;
    std::condition_variable_any _cv;
    std::filesystem::path _queue_file;
    std::mutex _save_mu;  // one write of the queue file at a time
    std::deque<Post> _posts;  // the front one is being posted
    EngineOptions _options;
    std::shared_ptr<KillSwitchLatch> _kill_switch;
    std::function<void(const std::string&, const PostOutcome&)> _hook;
    bool _stopped = false;
    bool _held = false;  // the front post could not be marked: it waits one step and tries again
    std::chrono::milliseconds _space_wait{std::chrono::minutes(10)};
    std::chrono::milliseconds _space_step{std::chrono::seconds(5)};
    std::function<void()> _after_post;
    OwnedThread _thread;
};

}  // namespace corvan::forum
