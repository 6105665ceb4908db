#pragma once

// The engine for vBulletin 3.x boards: a browser-like session (cookie store, the board's
// charset for forms and pages, security token) over the program's HTTP client.
//
//   login:        GET /index.php (first cookies, charset), POST /login.php?do=login
//   post_thread:  GET /newthread.php?do=newthread&f=N (token, posthash), POST the form
//
// A login counts only on evidence of a logged-in session: a cookie the board sets for a
// member only (bbuserid/bbpassword with a user id other than 0) or a logout link on the
// board's answer or index page. The session cookies (bbsessionhash, bblastvisit) alone
// prove nothing, since guests get them too. A new thread counts only when the board's
// answer leads to the thread (a redirect to showthread.php or a refresh to it).
//
// Threads: one engine per job, used on that job's thread only. Failures: every board or
// network problem becomes a result with a German message; the password never reaches a
// log line or a message. Once the new thread's form has gone to the board whole, a
// time-out, a cut answer or a stop is no failure but "unconfirmed": the thread may exist.

#include <memory>
#include <optional>
#include <string>

#include "app/forum/charset.h"
#include "app/forum/forum_engine.h"

namespace corvan::net {
class CookieJar;
}

namespace corvan::forum {

class VBulletin3Engine : public BaseForumEngine {
public:
    static constexpr const char* ENGINE_NAME = "vBulletin";
    static constexpr const char* USER_AGENT =
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/125.0.0.0 "
        "Safari/537.36";

    explicit VBulletin3Engine(EngineOptions options = {});
    ~VBulletin3Engine() override;

    LoginResult login(const std::string& base_url, const std::string& username, const std::string& password) override;
    PostResult post_thread(const std::string& forum_id, const std::string& subject, const std::string& message) override;
    LoginResult test_connection(const std::string& base_url, const std::string& username,
                                const std::string& password) override;
    void logout() override;

    const std::string& charset() const { return _charset; }
    const std::string& security_token() const { return _security_token; }
    bool has_cookie(const std::string& name) const;

    // Page readers (public for tests).
    static std::string _extract_security_token(const std::string& html);
    static std::string _extract_hidden_field(const std::string& html, const std::string& field);
    std::optional<std::string> _extract_thread_url(const std::string& html, const std::string& final_url) const;
    void _detect_charset(const std::string& html);

    struct Page {
        std::string text;       // decoded to UTF-8
        std::string final_url;  // after redirects
    };
    // One request of the session; throws BoardHttpError for a status outside 200-299 and
    // std::runtime_error for any other failure.
    Page _request(const std::string& url, const std::optional<FormFields>& data = std::nullopt);

private:
    bool _member_session(const std::string& page) const;

    EngineOptions _options;
    std::shared_ptr<net::CookieJar> _cookie_jar;
    std::string _security_token;
    std::string _charset = "iso-8859-1";
};

}  // namespace corvan::forum
