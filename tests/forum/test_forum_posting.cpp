// Forum profiles and templates in the settings store, and the auto-post worker against
// the stand-in board: the gap between posts to one forum, last_post stamps that never
// overwrite an edit, and the failures that leave the next profile its turn.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <utility>

#include "app/forum/forum_auto_poster.h"
#include "app/forum/forum_store.h"
#include "core/settings/config_manager.h"
#include "support/eventually.h"
#include "support/forum_board.h"
#include "support/log_capture.h"
#include "support/log_file.h"
#include "support/scratch_dir.h"
#include "support/full_tmpfs.h"
#include "support/eventually.h"

namespace corvan::forum {
namespace {

using namespace std::chrono_literals;
using testing::ForumBoard;

struct Store {
    testing::ScratchDir dir{"corvan-forum"};
    ConfigManager config{dir.path()};
};

Json profile(const std::string& id, const std::string& url, const std::string& mode = "auto") {
    return Json{{"id", id},           {"name", "Board " + id}, {"engine", "vBulletin"}, {"forum_url", url},
                {"username", "anna"}, {"password", "geheim"},  {"template_name", ""},   {"subject_format", "{title}"},
                {"mode", mode},       {"anti_spam_timer", 30}, {"enabled", true},       {"last_post", ""}};
}

// The profile "p1" for `url` whose anti-spam gap of 120 s runs from `last_post`. The stamp is
// kept to the minute, so it may read up to 60 s back: a gap of 120 s still holds the next post.
Json profile_in_its_gap(const std::string& url, std::chrono::system_clock::time_point last_post) {
    Json p = profile("p1", url);
    p["last_post"] = format_last_post(last_post);
    p["anti_spam_timer"] = 120;
    return p;
}

TEST(ForumStore, ProfileOperationsRefuseBadInput) {
    Store s;
    Json p = profile("a1", "https://board.example/forumdisplay.php?f=1");
    EXPECT_EQ(add_profile(s.config, p), "");
    Json bad = p;
    bad["forum_url"] = "ftp://board.example/f=1";
    EXPECT_EQ(add_profile(s.config, bad), "poster.dlg_bad_url");
    bad["forum_url"] = "javascript:alert(1)";
    EXPECT_EQ(add_profile(s.config, bad), "poster.dlg_bad_url");
    bad["forum_url"] = "  ";
    EXPECT_EQ(add_profile(s.config, bad), "poster.dlg_enter_url");
    bad = p;
    bad["name"] = "   ";
    EXPECT_EQ(add_profile(s.config, bad), "poster.dlg_enter_name");
    EXPECT_EQ(read_profiles(&s.config).size(), 1u);

    EXPECT_EQ(toggle_profile(s.config, "a1"), std::optional<bool>(false));
    EXPECT_EQ(toggle_profile(s.config, "a1"), std::optional<bool>(true));
    EXPECT_EQ(toggle_profile(s.config, "zz"), std::nullopt);

    const auto stamped_at = *parse_last_post("17.12.2026 10:00") + 28s + 250ms;
    stamp_last_post(s.config, "a1", stamped_at);
    Json edited = p;
    edited["name"] = "Renamed";
    edited["last_post"] = "";
    EXPECT_EQ(replace_profile(s.config, "a1", edited), "");
    const Json stored = read_profiles(&s.config).at(0);
    EXPECT_EQ(stored["name"], "Renamed");
    EXPECT_EQ(stored["last_post"], "17.12.2026 10:00");  // the stamp survives an edit
    EXPECT_EQ(last_post_of(stored), stamped_at);         // and so does the exact time
    EXPECT_TRUE(delete_profile(s.config, "a1"));
    EXPECT_FALSE(delete_profile(s.config, "a1"));
    EXPECT_TRUE(read_profiles(&s.config).empty());
    // The password stays inside the encrypted settings document.
    EXPECT_EQ(add_profile(s.config, p), "");
    std::ifstream in(s.dir / "config.json", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(raw.find("geheim"), std::string::npos);
}

TEST(ForumStore, TemplateOperations) {
    Store s;
    const Json seeded = load_or_seed_templates(&s.config);
    ASSERT_EQ(seeded.size(), 1u);
    EXPECT_EQ(seeded[0]["id"], "default");
    EXPECT_EQ(seeded[0]["name"], "vBulletin 3");
    EXPECT_EQ(std::string(DEFAULT_TEMPLATE).size(), 549u);  // bytes; 543 characters
    EXPECT_EQ(delete_template(s.config, "default"), "tpl.min_one");
    EXPECT_EQ(save_template(s.config, "default", "X", "BBCode", "  \n "), "tpl.empty_content");
    EXPECT_EQ(save_template(s.config, "default", "  ", "BBCode", "x"), "tpl.enter_name");
    EXPECT_EQ(save_template(s.config, "", "n", "BBCode", "x"), "tpl.no_selected");
    for (int i = 2; i <= 10; ++i) EXPECT_EQ(add_template(s.config, "T" + std::to_string(i)), "");
    EXPECT_EQ(add_template(s.config, "T11"), "tpl.limit_msg");
    EXPECT_EQ(read_templates(&s.config).size(), 10u);

    // Profiles follow their template by id through a rename.
    Json added;
    ASSERT_EQ(delete_template(s.config, read_templates(&s.config)[9]["id"]), "");
    ASSERT_EQ(add_template(s.config, "Mine", &added), "");
    ASSERT_EQ(save_template(s.config, added["id"], "Renamed", "HTML", "<b>{title}</b>"), "");
    Json p = profile("p", "https://b/forumdisplay.php?f=1");
    p["template_id"] = added["id"];
    p["template_name"] = "Mine";
    const auto [content, format] = choose_template(read_templates(&s.config), p);
    EXPECT_EQ(content, "<b>{title}</b>");
    EXPECT_EQ(format, TemplateFormat::HTML);
    // Older records by name; no match or empty content: the first template.
    Json old = profile("o", "https://b/forumdisplay.php?f=1");
    old["template_name"] = "T5";
    EXPECT_EQ(choose_template(read_templates(&s.config), old).first, DEFAULT_TEMPLATE);
    old["template_name"] = "gone";
    EXPECT_EQ(choose_template(read_templates(&s.config), old).first, DEFAULT_TEMPLATE);
    EXPECT_EQ(choose_template(Json::array(), old).first, "");
}

TEST(ForumStore, ModesAndEnabled) {
    EXPECT_EQ(normalize_mode(Json{{"mode", "Manuell"}}), "manual");
    EXPECT_EQ(normalize_mode(Json{{"mode", "Automatisch"}}), "auto");
    EXPECT_EQ(normalize_mode(Json::object()), "");
    EXPECT_TRUE(profile_enabled(Json::object()));
    EXPECT_FALSE(profile_enabled(Json{{"enabled", false}}));
    EXPECT_EQ(new_record_id().size(), 8u);
}

// Fake time for the pacer: a wait moves the clock on at once and is recorded.
struct FakeTime {
    std::mutex mu;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    std::vector<long long> waits;
    std::function<void()> on_sleep;
    PostPacer pacer{[this] {
                        std::lock_guard lock(mu);
                        return now;
                    },
                    [this](std::chrono::system_clock::duration d, std::stop_token) {
                        std::function<void()> hook;
                        {
                            std::lock_guard lock(mu);
                            waits.push_back(std::chrono::ceil<std::chrono::seconds>(d).count());
                            now += d;
                            hook = on_sleep;
                        }
                        if (hook) hook();
                        return true;
                    }};
};

struct Outcomes {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, PostOutcome>> list;
    void attach(ForumAutoPoster& poster) {
        poster.set_outcome_hook([this](const std::string& id, const PostOutcome& o) {
            std::lock_guard lock(mu);
            list.emplace_back(id, o);
            cv.notify_all();
        });
    }
    void wait_for(std::size_t n) {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return list.size() >= n; }));
    }
};

TemplateData upload(const std::string& title) {
    return {{"title", title},     {"filename", title + ".mkv"}, {"password", "pw"},  {"header", "h" + title},
            {"filesize", "1 MB"}, {"nzb_name", "h.nzb"},        {"date", "d"},       {"newsgroup", "alt.binaries.test"},
            {"description", ""},  {"nfo_content", ""}};
}

TEST(ForumAutoPoster, TwoUploadsTogetherKeepTheGapAndStampLastPost) {
    Store s;
    ForumBoard board;
    load_or_seed_templates(&s.config);
    ASSERT_EQ(add_profile(s.config, profile("p1", board.forum_url("5"))), "");
    FakeTime time;
    // While the second post waits for its turn, the user renames the profile.
    time.on_sleep = [&] {
        Json edited = read_profiles(&s.config).at(0);
        edited["name"] = "Edited meanwhile";
        replace_profile(s.config, "p1", edited);
    };
    ForumAutoPoster poster(&s.config, &time.pacer);
    Outcomes outcomes;
    outcomes.attach(poster);
    const Json autos = read_profiles(&s.config);
    poster.enqueue(upload("First"), autos);
    poster.enqueue(upload("Second"), autos);
    outcomes.wait_for(2);
    ASSERT_TRUE(poster.stop(10s));

    for (const auto& [id, o] : outcomes.list) EXPECT_EQ(o.kind, PostOutcome::Kind::Posted) << o.message;
    const auto threads = board.threads();
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[0].subject, "First");
    EXPECT_EQ(threads[1].subject, "Second");
    // The first post had no earlier one; the second waited the whole gap after it.
    EXPECT_EQ(time.waits, std::vector<long long>{30});
    const Json stored = read_profiles(&s.config).at(0);
    EXPECT_EQ(stored["name"], "Edited meanwhile");
    EXPECT_EQ(stored["last_post"], format_last_post(time.now));
}

TEST(ForumAutoPoster, StoredLastPostCountsAndFailuresLeaveTheNextProfileItsTurn) {
    Store s;
    ForumBoard board;
    load_or_seed_templates(&s.config);
    FakeTime time;
    const Json recent = profile_in_its_gap(board.forum_url("5"), time.now - 10s);
    Json no_forum = profile("p2", board.base_url() + "/index.php");
    Json wrong = profile("p3", board.forum_url("6"));
    wrong["password"] = "falsch";
    Json unknown = profile("p4", board.forum_url("7"));
    unknown["engine"] = "XenForo";
    Json no_engine = profile("p5", board.forum_url("8"));
    no_engine.erase("engine");
    no_engine["anti_spam_timer"] = 0;
    for (const auto& p : {recent, no_forum, wrong, unknown, no_engine}) ASSERT_EQ(add_profile(s.config, p), "");
    ForumAutoPoster poster(&s.config, &time.pacer);
    Outcomes outcomes;
    outcomes.attach(poster);
    poster.enqueue(upload("One"), read_profiles(&s.config));
    outcomes.wait_for(5);
    ASSERT_TRUE(poster.stop(10s));

    using K = PostOutcome::Kind;
    ASSERT_EQ(outcomes.list.size(), 5u);
    EXPECT_EQ(outcomes.list[0].second.kind, K::Posted);
    EXPECT_EQ(outcomes.list[1].second.kind, K::NoForumId);
    EXPECT_EQ(outcomes.list[2].second.kind, K::LoginFailed);
    EXPECT_EQ(outcomes.list[3].second.kind, K::Error);
    EXPECT_EQ(outcomes.list[3].second.message, "Unknown forum engine: XenForo");
    EXPECT_EQ(outcomes.list[4].second.kind, K::Posted);  // no engine stored: the one that exists
    // The stored stamp (10 s ago, kept to the minute) leaves between 50 and 110 seconds of the gap.
    ASSERT_EQ(time.waits.size(), 1u);
    EXPECT_GE(time.waits[0], 50);
    EXPECT_LE(time.waits[0], 110);
    ASSERT_EQ(board.threads().size(), 2u);
    EXPECT_EQ(board.threads()[1].forum, "8");
    // Only successful profiles are stamped.
    const Json stored = read_profiles(&s.config);
    EXPECT_NE(stored[0]["last_post"], "");
    EXPECT_EQ(stored[2]["last_post"], "");
}

// What the board answers when a post does not go through reaches the log in English, as
// the log's other lines, with its reason: no message key in any line.
TEST(ForumAutoPoster, FailedPostsAreLoggedInEnglishWithTheirReason) {
    struct Case {
        const char* name;
        std::optional<ForumBoard::LoginReply> login;
        std::optional<ForumBoard::PostReply> post;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"login without a session", ForumBoard::LoginReply::GuestOnly, std::nullopt,
         "Auto-Post 'Board p1': Login failed — Login state unclear — no session received."},
        {"board error", std::nullopt, ForumBoard::PostReply::ErrorWithLink,
         "Auto-Post 'Board p1': ❌ Forum error: Der Titel ist zu kurz."},
        {"no thread link", std::nullopt, ForumBoard::PostReply::LongPage,
         "Auto-Post 'Board p1': ❌ The thread could not be created: the forum's answer held neither a redirect "
         "nor a link to a thread."},
    };
    // The program's own log file, written through all cases.
    testing::ScratchDir log_dir{"corvan-forum-log"};
    testing::LogFile log_file(log_dir / "corvan.log");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store s;
        ForumBoard board;
        if (c.login) board.set_login_reply(*c.login);
        if (c.post) board.set_post_reply(*c.post);
        load_or_seed_templates(&s.config);
        ASSERT_EQ(add_profile(s.config, profile("p1", board.forum_url("5"))), "");
        FakeTime time;
        testing::LogCapture logs;
        {
            ForumAutoPoster poster(&s.config, &time.pacer);
            Outcomes outcomes;
            outcomes.attach(poster);
            poster.enqueue(upload("One"), read_profiles(&s.config));
            outcomes.wait_for(1);
            ASSERT_TRUE(poster.stop(10s));
        }
        const auto lines = logs.from("src.core.app_controller", "Auto-Post 'Board p1': ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, c.line);
        for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("@@"), std::string::npos) << r.message;
    }
    const auto written = log_file.lines();
    for (const Case& c : cases) {
        EXPECT_TRUE(std::any_of(written.begin(), written.end(),
                                [&](const std::string& line) { return line.ends_with("\u2502 " + c.line); }))
            << c.line;
    }
    EXPECT_EQ(log_file.lines_with_keys(), std::vector<std::string>{});
}

// A stored last_post ahead of the clock (two days) counts as now: each post waits one gap.
TEST(ForumAutoPoster, FutureLastPostWaitsNoLongerThanTheGap) {
    Store s;
    ForumBoard board;
    load_or_seed_templates(&s.config);
    FakeTime time;
    Json ahead = profile("p1", board.forum_url("5"));
    ahead["last_post"] = format_last_post(time.now + 48h);
    ASSERT_EQ(add_profile(s.config, ahead), "");
    ForumAutoPoster poster(&s.config, &time.pacer);
    Outcomes outcomes;
    outcomes.attach(poster);
    poster.enqueue(upload("One"), read_profiles(&s.config));
    poster.enqueue(upload("Two"), read_profiles(&s.config));
    outcomes.wait_for(2);
    ASSERT_TRUE(poster.stop(10s));
    for (const auto& [id, o] : outcomes.list) EXPECT_EQ(o.kind, PostOutcome::Kind::Posted) << o.message;
    EXPECT_EQ(time.waits, (std::vector<long long>{30, 30}));
    EXPECT_EQ(board.threads().size(), 2u);
}

// A profile deleted, disabled or set to manual while its post waits for the gap gets no post.
TEST(ForumAutoPoster, ProfileChangedDuringTheWaitIsSkipped) {
    struct Case {
        const char* name;
        std::function<void(ConfigManager&)> change;
    };
    const Case cases[] = {
        {"disabled", [](ConfigManager& c) { ASSERT_EQ(toggle_profile(c, "p1"), std::optional<bool>(false)); }},
        {"set to manual",
         [](ConfigManager& c) {
             Json p = read_profiles(&c).at(0);
             p["mode"] = "manual";
             ASSERT_EQ(replace_profile(c, "p1", p), "");
         }},
        {"deleted", [](ConfigManager& c) { ASSERT_TRUE(delete_profile(c, "p1")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store s;
        ForumBoard board;
        load_or_seed_templates(&s.config);
        FakeTime time;
        // Kept to the minute, the stamp lies 10 to 70 s back: with a gap of 120 s the post waits.
        const Json recent = profile_in_its_gap(board.forum_url("5"), time.now - 10s);
        ASSERT_EQ(add_profile(s.config, recent), "");
        time.on_sleep = [&] { c.change(s.config); };
        ForumAutoPoster poster(&s.config, &time.pacer);
        Outcomes outcomes;
        outcomes.attach(poster);
        poster.enqueue(upload("One"), read_profiles(&s.config));
        outcomes.wait_for(1);
        ASSERT_TRUE(poster.stop(10s));
        ASSERT_EQ(time.waits.size(), 1u);
        EXPECT_EQ(outcomes.list.at(0).second.kind, PostOutcome::Kind::Skipped);
        EXPECT_TRUE(board.threads().empty());
    }
}

// The forum address edited during the wait: the post goes where the profile points now.
TEST(ForumAutoPoster, AddressEditedDuringTheWaitPostsToTheStoredOne) {
    Store s;
    ForumBoard board;
    load_or_seed_templates(&s.config);
    FakeTime time;
    const Json recent = profile_in_its_gap(board.forum_url("5"), time.now - 10s);
    ASSERT_EQ(add_profile(s.config, recent), "");
    bool edited = false;
    time.on_sleep = [&] {
        if (std::exchange(edited, true)) return;
        Json p = read_profiles(&s.config).at(0);
        p["forum_url"] = board.forum_url("6");
        ASSERT_EQ(replace_profile(s.config, "p1", p), "");
    };
    ForumAutoPoster poster(&s.config, &time.pacer);
    Outcomes outcomes;
    outcomes.attach(poster);
    poster.enqueue(upload("One"), read_profiles(&s.config));
    outcomes.wait_for(1);
    ASSERT_TRUE(poster.stop(10s));
    EXPECT_EQ(outcomes.list.at(0).second.kind, PostOutcome::Kind::Posted) << outcomes.list.at(0).second.message;
    ASSERT_EQ(board.threads().size(), 1u);
    EXPECT_EQ(board.threads()[0].forum, "6");
}

TEST(ForumAutoPoster, StopCutsAWaitShort) {
    Store s;
    ForumBoard board;
    ASSERT_EQ(add_profile(s.config, profile("p1", board.forum_url("5"))), "");
    std::mutex mu;
    std::condition_variable cv;
    bool waiting = false;
    // The real clock; the sleeper tells the test when it starts to wait, then waits until stopped.
    PostPacer pacer([] { return std::chrono::system_clock::now(); },
                    [&](std::chrono::system_clock::duration, std::stop_token stop) {
                        {
                            std::lock_guard lock(mu);
                            waiting = true;
                        }
                        cv.notify_all();
                        std::mutex m;
                        std::condition_variable_any wait;
                        std::unique_lock lock(m);
                        wait.wait(lock, stop, [] { return false; });
                        return false;
                    });
    ForumAutoPoster poster(&s.config, &pacer);
    Outcomes outcomes;
    outcomes.attach(poster);
    poster.enqueue(upload("A"), read_profiles(&s.config));
    poster.enqueue(upload("B"), read_profiles(&s.config));
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return waiting; }));
    }
    ASSERT_TRUE(poster.stop(10s));
    ASSERT_EQ(outcomes.list.size(), 2u);
    EXPECT_EQ(outcomes.list[1].second.kind, PostOutcome::Kind::Stopped);
    EXPECT_EQ(board.threads().size(), 1u);
}

}  // namespace
}  // namespace corvan::forum

namespace corvan::forum {
namespace {

namespace fs = std::filesystem;

// A pacer on the real clock whose gap waits block until the stop, and say when one starts.
struct BlockingGap {
    std::mutex mu;
    std::condition_variable cv;
    int waits = 0;
    PostPacer pacer{[] { return std::chrono::system_clock::now(); },
                    [this](std::chrono::system_clock::duration, std::stop_token stop) {
                        {
                            std::lock_guard lock(mu);
                            ++waits;
                        }
                        cv.notify_all();
                        std::mutex m;
                        std::condition_variable_any wait;
                        std::unique_lock lock(m);
                        wait.wait(lock, stop, [] { return false; });
                        return false;
                    }};
    bool wait_for_waits(int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 60s, [&] { return waits >= n; });
    }
};

// The board's flood control refuses a post: it is not dropped but waits one more gap and
// goes out then; refused every time, it fails after its third try. Each try is one request
// to the board, and the log says why the post waits again.
TEST(ForumAutoPoster, AFloodRefusalKeepsThePostForTheNextGap) {
    struct Case {
        int refusals;
        PostOutcome::Kind kind;
        std::vector<long long> waits;
        std::size_t threads;
    };
    for (const Case& c : {Case{1, PostOutcome::Kind::Posted, {30}, 1u}, Case{2, PostOutcome::Kind::Posted, {30, 30}, 1u},
                         Case{3, PostOutcome::Kind::PostFailed, {30, 30}, 0u}}) {
        SCOPED_TRACE(c.refusals);
        Store s;
        ForumBoard board;
        board.refuse_next_for_flooding(c.refusals);
        load_or_seed_templates(&s.config);
        ASSERT_EQ(add_profile(s.config, profile("p1", board.forum_url("5"))), "");
        FakeTime time;
        testing::LogCapture logs;
        ForumAutoPoster poster(&s.config, &time.pacer);
        Outcomes outcomes;
        outcomes.attach(poster);
        poster.enqueue(upload("One"), read_profiles(&s.config));
        outcomes.wait_for(1);
        ASSERT_TRUE(poster.stop(10s));
        EXPECT_EQ(outcomes.list.at(0).second.kind, c.kind) << outcomes.list.at(0).second.message;
        EXPECT_EQ(time.waits, c.waits);
        EXPECT_EQ(board.threads().size(), c.threads);
        EXPECT_EQ(board.flood_refusals(), c.refusals);
        EXPECT_EQ(logs.from("src.core.app_controller", "the forum refused the post as too soon after another").size(),
                  c.waits.size());
    }
}

// On the real clock, against a board that keeps its own flood gap: the program ends while
// the second of two posts waits its gap, and starts again at once. The kept post waits
// what is left of the gap after the first post (kept to the millisecond, not the minute),
// is never refused for flooding and goes out once.
TEST(ForumAutoPoster, APostKeptAcrossAQuitInItsGapWaitsTheGapAndIsPostedOnce) {
    Store s;
    ForumBoard board;
    board.set_flood_gap(3s);
    load_or_seed_templates(&s.config);
    Json p = profile("p1", board.forum_url("5"));
    p["anti_spam_timer"] = 3;
    ASSERT_EQ(add_profile(s.config, p), "");
    const auto file = ForumAutoPoster::queue_file(s.dir.path());
    {
        BlockingGap gap;
        ForumAutoPoster poster(&s.config, &gap.pacer, file);
        poster.enqueue(upload("First"), read_profiles(&s.config));
        poster.enqueue(upload("Second"), read_profiles(&s.config));
        ASSERT_TRUE(gap.wait_for_waits(1));  // "First" is posted, "Second" waits its gap
        ASSERT_TRUE(poster.stop(10s));
    }
    ASSERT_EQ(board.threads().size(), 1u);

    testing::LogCapture logs;
    PostPacer fresh;  // a new program run: only the stored last post counts
    ForumAutoPoster next(&s.config, &fresh, file);
    Outcomes outcomes;
    outcomes.attach(next);
    EXPECT_EQ(next.restore(), 1u);
    outcomes.wait_for(1);
    ASSERT_TRUE(next.stop(10s));
    EXPECT_EQ(outcomes.list.at(0).second.kind, PostOutcome::Kind::Posted) << outcomes.list.at(0).second.message;
    EXPECT_EQ(logs.from("src.core.app_controller", "Auto-Post 'Board p1': Waiting").size(), 1u);
    EXPECT_EQ(board.flood_refusals(), 0);
    const auto threads = board.threads();
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[0].subject, "First");
    EXPECT_EQ(threads[1].subject, "Second");
}

// The program ends while a post waits for its gap and a second one waits behind it: both
// stay in the data folder's post file (the archive password not in the clear), each with
// one line naming the upload and the profile; the next start posts both, in order, with
// the password, and the file goes once nothing waits.
TEST(ForumAutoPoster, PostsTheQuitCutShortArePostedAfterTheNextStart) {
    Store s;
    ForumBoard board;
    load_or_seed_templates(&s.config);
    const Json recent = profile_in_its_gap(board.forum_url("5"), std::chrono::system_clock::now());
    ASSERT_EQ(add_profile(s.config, recent), "");
    const auto file = ForumAutoPoster::queue_file(s.dir.path());
    testing::LogCapture logs;
    {
        BlockingGap gap;
        ForumAutoPoster poster(&s.config, &gap.pacer, file);
        poster.enqueue(upload("First"), read_profiles(&s.config));
        poster.enqueue(upload("Second"), read_profiles(&s.config));
        ASSERT_TRUE(gap.wait_for_waits(1));
        ASSERT_TRUE(poster.stop(10s));
    }
    EXPECT_TRUE(board.threads().empty());
    const auto kept = logs.from("src.core.app_controller", "not posted before the program ended");
    ASSERT_EQ(kept.size(), 1u);  // the one cut in its gap; the second never started
    EXPECT_EQ(kept[0].message,
              "Auto-Post 'Board p1': 'First' not posted before the program ended; it is posted after the next start.");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    {
        std::ifstream in(file, std::ios::binary);
        const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(raw.find("\"pw\""), std::string::npos) << raw;
        EXPECT_NE(raw.find("Second"), std::string::npos);
    }

    // The next start: the gap has passed meanwhile.
    Json edited = read_profiles(&s.config).at(0);
    edited["anti_spam_timer"] = 0;
    ASSERT_EQ(replace_profile(s.config, "p1", edited), "");
    FakeTime time;
    ForumAutoPoster next(&s.config, &time.pacer, file);
    Outcomes outcomes;
    outcomes.attach(next);
    EXPECT_EQ(next.restore(), 2u);
    outcomes.wait_for(2);
    ASSERT_TRUE(next.stop(10s));
    for (const auto& [id, o] : outcomes.list) EXPECT_EQ(o.kind, PostOutcome::Kind::Posted) << o.message;
    const auto threads = board.threads();
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[0].subject, "First");
    EXPECT_EQ(threads[1].subject, "Second");
    EXPECT_NE(threads[0].message.find("p=pw"), std::string::npos) << threads[0].message;
    EXPECT_FALSE(fs::exists(file));
}

// A post is marked in flight in the queue file before it is sent, and leaves the file
// once the board has answered. The queue file's folder is a full file system: the post is
// not sent while the mark cannot be written (the log says it waits), and is sent once
// when room comes back. A kill -9 right after the board's answer leaves the file as the
// seam copies it: the next start does not post it again and says so.
TEST(ForumAutoPoster, APostIsNeverSentTwiceAcrossAFullDiskOrAKill) {
    Store s;
    ForumBoard board;
    load_or_seed_templates(&s.config);
    Json p = profile("p1", board.forum_url("5"));
    p["anti_spam_timer"] = 0;
    ASSERT_EQ(add_profile(s.config, p), "");
    testing::FullTmpfs disk(s.dir / "data", "256k", false);
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    const auto file = ForumAutoPoster::queue_file(s.dir / "data");
    const fs::path left = s.dir / "as-a-kill-leaves-it.json";
    testing::LogCapture logs;
    {
        FakeTime time;
        ForumAutoPoster poster(&s.config, &time.pacer, file);
        poster.set_space_wait(std::chrono::minutes(5), 10ms);
        poster.set_after_post_hook([&] {
            std::error_code ec;
            fs::copy_file(file, left, fs::copy_options::overwrite_existing, ec);
        });
        Outcomes outcomes;
        outcomes.attach(poster);
        disk.fill();
        poster.enqueue(upload("First"), read_profiles(&s.config));
        ASSERT_TRUE(testing::eventually([&] {
            return !logs.from("src.core.app_controller", "no room to save the waiting posts").empty();
        }));
        EXPECT_TRUE(board.threads().empty());  // not sent unmarked
        disk.make_room();
        outcomes.wait_for(1);
        ASSERT_TRUE(poster.stop(10s));
        EXPECT_EQ(outcomes.list.at(0).second.kind, PostOutcome::Kind::Posted) << outcomes.list.at(0).second.message;
    }
    ASSERT_EQ(board.threads().size(), 1u);
    EXPECT_FALSE(fs::exists(file));  // nothing waits
    ASSERT_TRUE(fs::exists(left));
    EXPECT_NE(testing::read_file(left).find("\"in_flight\": true"), std::string::npos);

    // The next start over the file a kill -9 after the board's answer leaves.
    fs::copy_file(left, file);
    FakeTime time;
    ForumAutoPoster next(&s.config, &time.pacer, file);
    EXPECT_EQ(next.restore(), 0u);
    ASSERT_TRUE(next.stop(10s));
    EXPECT_EQ(board.threads().size(), 1u);
    EXPECT_EQ(logs.from("src.core.app_controller",
                        "Auto-Post 'Board p1': 'First' was being posted when the last run ended; it is not posted again")
                  .size(),
              1u);
}

}  // namespace
}  // namespace corvan::forum

namespace corvan::forum {
namespace {

// The board takes the new thread, but its answer never comes (the read time-out ends the
// wait) or breaks off: the outcome is "unconfirmed", never a failure. The log says the
// thread may exist and should be checked, the profile's last_post is stamped, the next
// post to the forum waits its gap after it, and the post is not made again.
TEST(ForumAutoPoster, APostTheBoardTookWithoutAnAnswerIsUnconfirmedAndCountsForTheGap) {
    for (const auto reply : {ForumBoard::PostReply::Silent, ForumBoard::PostReply::CutShort}) {
        SCOPED_TRACE(static_cast<int>(reply));
        Store s;
        ForumBoard board;
        board.set_post_reply(reply);
        load_or_seed_templates(&s.config);
        ASSERT_EQ(add_profile(s.config, profile("p1", board.forum_url("5"))), "");
        FakeTime time;
        testing::LogCapture logs;
        ForumAutoPoster poster(&s.config, &time.pacer);
        EngineOptions options;
        options.timeout = 1s;
        poster.set_engine_options(options);
        std::string stamped;
        Outcomes outcomes;
        poster.set_outcome_hook([&](const std::string& id, const PostOutcome& o) {
            std::lock_guard lock(outcomes.mu);
            if (outcomes.list.empty()) {
                stamped = read_profiles(&s.config).at(0).value("last_post", "");
                // The board answers again from now on.
                board.set_post_reply(ForumBoard::PostReply::Redirect);
                board.release_answers();
            }
            outcomes.list.emplace_back(id, o);
            outcomes.cv.notify_all();
        });
        poster.enqueue(upload("One"), read_profiles(&s.config));
        poster.enqueue(upload("Two"), read_profiles(&s.config));
        outcomes.wait_for(2);
        ASSERT_TRUE(poster.stop(10s));

        EXPECT_EQ(outcomes.list[0].second.kind, PostOutcome::Kind::Unconfirmed) << outcomes.list[0].second.message;
        EXPECT_EQ(outcomes.list[1].second.kind, PostOutcome::Kind::Posted) << outcomes.list[1].second.message;
        EXPECT_NE(stamped, "");
        EXPECT_EQ(time.waits, std::vector<long long>{30});
        const auto threads = board.threads();
        ASSERT_EQ(threads.size(), 2u);  // each upload once
        EXPECT_EQ(threads[0].subject, "One");
        EXPECT_EQ(threads[1].subject, "Two");
        const auto lines = logs.from("src.core.app_controller", "Auto-Post 'Board p1': ⚠ ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].message.starts_with(
            "Auto-Post 'Board p1': ⚠ The forum did not confirm the new thread ("))
            << lines[0].message;
        EXPECT_TRUE(lines[0].message.ends_with("It may have been created: check the forum before you post it again."))
            << lines[0].message;
    }
}

// The program ends while the board holds its answer to a post it took: no stop (which would
// post it again after the next start) but unconfirmed, and nothing is kept for the restart.
TEST(ForumAutoPoster, AStopWhileTheBoardHoldsItsAnswerLeavesNothingToPostAgain) {
    Store s;
    ForumBoard board;
    board.set_post_reply(ForumBoard::PostReply::Silent);
    load_or_seed_templates(&s.config);
    ASSERT_EQ(add_profile(s.config, profile("p1", board.forum_url("5"))), "");
    FakeTime time;
    const auto file = ForumAutoPoster::queue_file(s.dir.path());
    ForumAutoPoster poster(&s.config, &time.pacer, file);
    Outcomes outcomes;
    outcomes.attach(poster);
    poster.enqueue(upload("One"), read_profiles(&s.config));
    ASSERT_TRUE(board.wait_for_posts(1));
    ASSERT_TRUE(poster.stop(10s));
    ASSERT_EQ(outcomes.list.size(), 1u);
    EXPECT_EQ(outcomes.list[0].second.kind, PostOutcome::Kind::Unconfirmed) << outcomes.list[0].second.message;
    EXPECT_NE(read_profiles(&s.config).at(0).value("last_post", ""), "");
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace corvan::forum

namespace corvan::forum {
namespace {

// While the kill switch holds, nothing of a post goes to the board: a post that finds it
// holding does not even log in, and one whose gap the trip ends is logged out before it
// posts. Once the hold ends, each is posted, once.
TEST(ForumAutoPoster, PostsWaitWhileTheKillSwitchHoldsAndGoOutOnceItEnds) {
    enum class Trip { BeforeTheUpload, DuringTheGap };
    for (const Trip trip : {Trip::BeforeTheUpload, Trip::DuringTheGap}) {
        SCOPED_TRACE(static_cast<int>(trip));
        Store s;
        ForumBoard board;
        load_or_seed_templates(&s.config);
        const Json recent = profile_in_its_gap(board.forum_url("5"), std::chrono::system_clock::now());
        ASSERT_EQ(add_profile(s.config, recent), "");
        const auto latch = KillSwitchLatch::make();
        FakeTime time;
        if (trip == Trip::BeforeTheUpload) latch->trip();
        if (trip == Trip::DuringTheGap) time.on_sleep = [&] { latch->trip(); };
        testing::LogCapture logs;
        ForumAutoPoster poster(&s.config, &time.pacer);
        poster.set_kill_switch(latch);
        Outcomes outcomes;
        outcomes.attach(poster);
        poster.enqueue(upload("One"), read_profiles(&s.config));
        ASSERT_TRUE(testing::eventually([&] {
            return !logs.from("src.core.app_controller", "Auto-Post 'Board p1': held while the kill switch holds").empty();
        }));
        const auto sent = board.requests();
        if (trip == Trip::BeforeTheUpload) EXPECT_TRUE(sent.empty());
        for (const auto& r : sent) EXPECT_EQ(r.target.find("postthread"), std::string::npos) << r.target;
        EXPECT_TRUE(board.threads().empty());
        {
            std::lock_guard lock(outcomes.mu);
            EXPECT_TRUE(outcomes.list.empty());
        }

        {
            std::lock_guard lock(time.mu);
            time.on_sleep = nullptr;
        }
        latch->clear();
        outcomes.wait_for(1);
        ASSERT_TRUE(poster.stop(10s));
        EXPECT_EQ(outcomes.list.at(0).second.kind, PostOutcome::Kind::Posted) << outcomes.list.at(0).second.message;
        EXPECT_EQ(board.threads().size(), 1u);
    }
}

}  // namespace
}  // namespace corvan::forum
