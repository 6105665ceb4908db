#include "app/forum/forum_post.h"

#include <ctime>
#include <iomanip>
#include <sstream>

#include "app/forum/forum_store.h"
#include "core/system/text.h"

namespace corvan::forum {

PostPacer::PostPacer()
    : PostPacer([] { return std::chrono::system_clock::now(); },
                [](std::chrono::system_clock::duration d, std::stop_token stop) {
                    std::mutex m;
                    std::condition_variable_any cv;
                    std::unique_lock lock(m);
                    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
                }) {}

PostPacer::PostPacer(Clock clock, Sleeper sleeper) : _clock(std::move(clock)), _sleeper(std::move(sleeper)) {}

PostPacer& PostPacer::shared() {
    static PostPacer pacer;
    return pacer;
}

bool PostPacer::acquire(const std::string& forum, std::chrono::seconds gap,
                        std::optional<std::chrono::system_clock::time_point> stored_last, std::stop_token stop,
                        const std::function<void(long long)>& on_wait) {
    // A stamp later than now (a clock set back, an edited file) counts as now: the wait is
    // never longer than the gap. Clamped once, so the gap runs from the time of this call.
    if (const auto start = _clock(); stored_last && *stored_last > start) stored_last = start;
    std::unique_lock lock(_mu);
    for (;;) {
        if (!_cv.wait(lock, stop, [&] { return !_forums[forum].busy; })) return false;
        Forum& f = _forums[forum];
        const auto now = _clock();
        if (f.last && *f.last > now) f.last = now;
        std::optional<std::chrono::system_clock::time_point> last = f.last;
        if (!last || (stored_last && *stored_last > *last)) last = stored_last ? stored_last : last;
        const auto due = last ? *last + gap : now;
        if (gap.count() <= 0 || due <= now) {
            f.busy = true;
            return true;
        }
        // Hold the forum while waiting, so a second post queues behind this one.
        f.busy = true;
        const auto wait = due - now;
        lock.unlock();
        if (on_wait) on_wait(std::chrono::ceil<std::chrono::seconds>(wait).count());
        const bool slept = _sleeper(wait, stop);
        lock.lock();
        _forums[forum].busy = false;
        if (!slept) {
            _cv.notify_all();
            return false;
        }
        // Loop: the time is checked again (the clock may have been adjusted).
    }
}

void PostPacer::finish(const std::string& forum, bool posted) {
    {
        std::lock_guard lock(_mu);
        Forum& f = _forums[forum];
        f.busy = false;
        if (posted) f.last = _clock();
    }
    _cv.notify_all();
}

std::string format_last_post(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%d.%m.%Y %H:%M", &tm);
    return buffer;
}

std::optional<std::chrono::system_clock::time_point> last_post_of(const Json& profile) {
    if (const auto it = profile.find("last_post_at"); it != profile.end() && it->is_number_integer()) {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(it->get<std::int64_t>()));
    }
    return parse_last_post(text_field(profile, "last_post"));
}

std::optional<std::chrono::system_clock::time_point> parse_last_post(const std::string& text) {
    std::tm tm{};
    std::istringstream in(text);
    in >> std::get_time(&tm, "%d.%m.%Y %H:%M");
    if (in.fail()) return std::nullopt;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return std::chrono::system_clock::from_time_t(t);
}

namespace {

// The fields that decide where a post goes and as whom.
bool same_account(const Json& a, const Json& b) {
    for (const char* key : {"engine", "forum_url", "username", "password"}) {
        if (text_field(a, key) != text_field(b, key)) return false;
    }
    return true;
}

}  // namespace

PostOutcome run_forum_post(const PostRequest& request, PostPacer& pacer) {
    // A profile whose account changes during the wait is started over with; a few rounds
    // at most, then the post ends as an error. A post the kill switch cuts starts over too,
    // once its hold ends (that takes no round).
    constexpr int MAX_ROUNDS = 3;
    // A refusal by the board's flood control keeps the post for the next gap, a few times.
    constexpr int MAX_FLOOD_REFUSALS = 3;
    int flood_refusals = 0;
    const std::stop_token stop = request.engine.stop;
    const auto& latch = request.kill_switch;
    Json profile = request.profile;
    try {
        for (int round = 1;;) {
            if (latch && latch->held()) {
                if (request.on_hold) request.on_hold();
                if (!latch->wait_clear(stop)) return {PostOutcome::Kind::Stopped, "stopped", {}};
            }
            // Every request and the gap wait of this attempt end at the stop and at a trip
            // of the kill switch.
            std::stop_source cut;
            std::stop_callback cut_on_stop(stop, [&cut] { cut.request_stop(); });
            KillSwitchLatch::Watch watch;
            if (latch) watch = latch->watch([&cut] { cut.request_stop(); });
            // Cut short before the board had the post: nothing was posted. Stopped, or (the
            // kill switch) once more after its hold.
            const auto cut_short = [&] { return cut.stop_requested(); };
            EngineOptions options = request.engine;
            options.stop = cut.get_token();

            auto engine = get_engine(effective_engine_name(text_field(profile, "engine")), options);
            const auto [base_url, forum_id] = BaseForumEngine::parse_forum_url(text_field(profile, "forum_url"));
            if (request.require_forum_id && forum_id.empty()) return {PostOutcome::Kind::NoForumId, {}, {}};
            const LoginResult login =
                engine->login(base_url, text_field(profile, "username"), text_field(profile, "password"));
            if (!login.ok && cut_short()) {
                if (stop.stop_requested()) return {PostOutcome::Kind::Stopped, "stopped", {}};
                continue;
            }
            if (!login.ok) return {PostOutcome::Kind::LoginFailed, login.message, {}};
            const std::string forum = to_lower(base_url) + "?f=" + forum_id;
            const std::chrono::seconds gap{int_field(profile, "anti_spam_timer", 30)};
            if (!pacer.acquire(forum, gap, last_post_of(profile), cut.get_token(), request.on_wait)) {
                engine->logout();
                if (stop.stop_requested()) return {PostOutcome::Kind::Stopped, "stopped", {}};
                continue;
            }
            if (cut_short()) {
                pacer.finish(forum, false);
                engine->logout();
                if (stop.stop_requested()) return {PostOutcome::Kind::Stopped, "stopped", {}};
                continue;
            }
            if (request.current_profile) {
                std::optional<Json> current;
                try {
                    current = request.current_profile();
                } catch (...) {
                    pacer.finish(forum, false);
                    engine->logout();
                    throw;
                }
                if (!current || !same_account(*current, profile)) {
                    pacer.finish(forum, false);
                    engine->logout();
                    if (!current) return {PostOutcome::Kind::Skipped, "profile no longer posts automatically", {}};
                    if (round == MAX_ROUNDS) return {PostOutcome::Kind::Error, "profile changed while waiting", {}};
                    ++round;
                    profile = *current;
                    continue;
                }
                profile = *current;
            }
            PostResult result;
            try {
                const auto [content, format] = choose_template(request.templates, profile);
                const std::string message = render_template(content, request.data, format);
                std::string subject_format = trim(text_field(profile, "subject_format", "{filename}"));
                if (subject_format.empty()) subject_format = "{filename}";
                const std::string subject = render_template(subject_format, request.data, TemplateFormat::Text);
                if (request.before_send && !request.before_send()) {
                    pacer.finish(forum, false);
                    engine->logout();
                    return {PostOutcome::Kind::Error, "not sent: the waiting posts could not be saved", {}};
                }
                result = engine->post_thread(forum_id, subject, message);
            } catch (...) {
                pacer.finish(forum, false);
                throw;
            }
            // A thread that may exist counts for the gap as one that does; so does a refusal
            // for flooding (the board saw a post a moment ago): the next try waits a gap.
            pacer.finish(forum, result.ok || result.unconfirmed || result.flood);
            engine->logout();
            if (result.flood && ++flood_refusals < MAX_FLOOD_REFUSALS) {
                if (request.on_flood) request.on_flood();
                continue;
            }
            if (result.unconfirmed) return {PostOutcome::Kind::Unconfirmed, result.message, {}};
            if (!result.ok && cut_short()) {
                if (stop.stop_requested()) return {PostOutcome::Kind::Stopped, "stopped", {}};
                continue;
            }
            return {result.ok ? PostOutcome::Kind::Posted : PostOutcome::Kind::PostFailed, result.message,
                    result.thread_url};
        }
    } catch (const std::exception& e) {
        return {PostOutcome::Kind::Error, e.what(), {}};
    } catch (...) {
        return {PostOutcome::Kind::Error, "unknown error", {}};
    }
}

}  // namespace corvan::forum
