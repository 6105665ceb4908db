#pragma once

// The forum engine interface: an engine logs into one kind of board, opens a new thread
// in one forum of it and tests an account. `get_engine` makes a fresh engine by name;
// only the engines listed by `available_engines()` exist (today "vBulletin").
//
// Threads: an engine belongs to the one thread that made it (the auto-post worker, a
// manual post, a login test); nothing is shared. Failures: board problems come back as
// results with a finished message for the user; `get_engine` throws
// std::invalid_argument("Unknown forum engine: <name>").

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace corvan::forum {

struct LoginResult {
    bool ok = false;
    std::string message;
};

struct PostResult {
    bool ok = false;
    std::string message;
    std::optional<std::string> thread_url;
    // Not ok, but the new thread went to the board whole and no answer came (a time-out,
    // a cut answer, a stop): the thread may exist.
    bool unconfirmed = false;
    // Not ok: the board refused the post as too soon after another one (flood control);
    // nothing was posted, and it may go out once the board's gap has passed.
    bool flood = false;
};

// How an engine reaches its board: time-outs, a CA file instead of the start-up trust
// store (tests), and a stop token that cuts a request short at shutdown.
struct EngineOptions {
    std::chrono::seconds timeout{30};
    std::optional<std::filesystem::path> ca_file;
    std::stop_token stop;
};

class BaseForumEngine {
public:
    static constexpr const char* ENGINE_NAME = "Base";

    BaseForumEngine() = default;
    virtual ~BaseForumEngine() = default;
    BaseForumEngine(const BaseForumEngine&) = delete;
    BaseForumEngine& operator=(const BaseForumEngine&) = delete;

    // (base address, forum number) of a forum page address: the query's first non-empty
    // "f", and the address up to its path's last "/" ("https://h/board/forumdisplay.php?f=8"
    // -> ("https://h/board", "8")). Checks nothing.
    static std::pair<std::string, std::string> parse_forum_url(const std::string& url);

    virtual LoginResult login(const std::string& base_url, const std::string& username, const std::string& password) = 0;
    virtual PostResult post_thread(const std::string& forum_id, const std::string& subject, const std::string& message) = 0;
    virtual LoginResult test_connection(const std::string& base_url, const std::string& username,
                                        const std::string& password) = 0;
    virtual void logout() { _logged_in = false; }
    bool is_logged_in() const { return _logged_in; }

protected:
    std::string _base_url;
    bool _logged_in = false;
};

// The engines that exist, in the order the profile dialog offers them.
std::vector<std::string> available_engines();
// The engine a profile uses: its stored name when that engine exists, else the first
// engine that exists (a profile without engine, or with one that was never built).
std::string effective_engine_name(const std::string& stored);
std::unique_ptr<BaseForumEngine> get_engine(const std::string& engine_name, const EngineOptions& options = {});

}  // namespace corvan::forum
