#pragma once

// One forum post of a finished upload for one profile, the same for the automatic and the
// manual post: engine, login, template, gap, new thread, logout. And the pacer that keeps
// the profile's gap (`anti_spam_timer` seconds) between two posts to one forum, measured
// from the last post there (this run's, or the profile's stored last post, to the
// millisecond), also when several posts want the same forum at once: they take turns. A
// post the board's flood control refuses waits the gap again (a few times) instead of
// being dropped.
//
// Threads: run_forum_post blocks its caller's worker thread; the pacer is shared by every
// poster thread and locks. Failures: every problem is an outcome; nothing throws.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "app/forum/forum_engine.h"
#include "app/forum/post_template.h"
#include "app/vpn/kill_switch_latch.h"
#include "core/system/json.h"

namespace corvan::forum {

class PostPacer {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // Sleeps for the duration unless stopped first; false when stopped.
    using Sleeper = std::function<bool(std::chrono::system_clock::duration, std::stop_token)>;

    PostPacer();
    PostPacer(Clock clock, Sleeper sleeper);

    // The program's pacer, shared by the auto-post worker and the manual posts.
    static PostPacer& shared();

    // Waits until no other post to `forum` is in flight and `gap` has passed since the last
    // post to it (or since `stored_last` when this run has none); `on_wait` gets the
    // seconds before a wait. A stamp later than now counts as now, so no wait is longer
    // than `gap`. Then the caller holds the forum until finish(). False when
    // stopped (the caller then holds nothing).
    bool acquire(const std::string& forum, std::chrono::seconds gap,
                 std::optional<std::chrono::system_clock::time_point> stored_last, std::stop_token stop,
                 const std::function<void(long long)>& on_wait = {});
    void finish(const std::string& forum, bool posted);

    std::chrono::system_clock::time_point now() const { return _clock(); }

private:
    struct Forum {
        bool busy = false;
        std::optional<std::chrono::system_clock::time_point> last;
    };
    Clock _clock;
    Sleeper _sleeper;
    std::mutex _mu;
    std::condition_variable_any _cv;
    std::map<std::string, Forum> _forums;
};

// "%d.%m.%Y %H:%M" in local time, and back (none when the text is no such stamp).
std::string format_last_post(std::chrono::system_clock::time_point when);
std::optional<std::chrono::system_clock::time_point> parse_last_post(const std::string& text);
// A profile's last post: the exact time kept beside the shown stamp ("last_post_at",
// milliseconds since the epoch), else the shown stamp (to the minute, as older versions
// kept it); none when neither is there.
std::optional<std::chrono::system_clock::time_point> last_post_of(const Json& profile);

struct PostOutcome {
    // Skipped: the profile was deleted, disabled or switched from automatic meanwhile.
    // Unconfirmed: the board had the new thread but never answered; it may exist, so it
    // counts as a post for the gap and is not posted again without a look at the board.
    // Stopped: cut short before the board had the post.
    enum class Kind { Posted, PostFailed, LoginFailed, NoForumId, Error, Stopped, Skipped, Unconfirmed };
    Kind kind = Kind::Error;
    std::string message;  // the engine's message, or the error's text
    std::optional<std::string> thread_url;
};

struct PostRequest {
    Json profile;
    TemplateData data;
    Json templates;
    bool require_forum_id = true;  // the automatic post skips a profile without forum number
    EngineOptions engine;
    std::function<void(long long)> on_wait;  // before a gap wait, with its seconds
    // Asked after the gap wait, right before the post: the profile as stored now, or none
    // when it is not to be posted to any more. The post then uses the stored profile's
    // template and subject; a changed board address or account starts over with it.
    // Unset: the post uses `profile` as it stands.
    std::function<std::optional<Json>()> current_profile;
    // The kill switch's hold: while it holds, nothing is sent to the board (no login, no
    // post). A post it finds holding waits for its end; one it cuts (a trip during the gap
    // or a request) logs out and starts over once the hold ends. Unset: nothing holds.
    std::shared_ptr<KillSwitchLatch> kill_switch;
    std::function<void()> on_hold;  // once per hold a post waits for
    // When the board refused the post for flooding and it waits one more gap.
    std::function<void()> on_flood;
    // Called right before the post is sent; false: it is not sent (outcome Error).
    std::function<bool()> before_send;
};

PostOutcome run_forum_post(const PostRequest& request, PostPacer& pacer);

}  // namespace corvan::forum
