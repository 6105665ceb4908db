#pragma once

// A stand-in forum board in the style of vBulletin 3 on 127.0.0.1 (port 0), plain HTTP or
// HTTPS with a fresh test certificate. It keeps guest and member sessions by cookie, asks
// for a security token and post hash on its new-thread form, answers in its charset
// (ISO-8859-1 or UTF-8), and can be switched to the board's error pages. Every request is
// recorded (method, target, headers, body) so tests check what was sent.
//
// Threads: the server thread answers one connection at a time; every accessor locks.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.h"

namespace corvan::testing {

class ForumBoard {
public:
    enum class LoginReply {
        Normal,        // member cookies on the redirect after a good password
        GuestOnly,     // a "thank you, redirecting" page, but only guest cookies
        Captcha,       // an image verification page
        StrikeLimit,   // too many failed logins
        English,       // an English board: "Thank you for logging in" + member cookies
        ErrorBox,      // the board's own error box (a locked account), 2 KB of text, guest cookies
    };
    enum class PostReply {
        Redirect,       // 302 to showthread.php?t=N
        Refresh,        // 200 page with a meta refresh to the thread
        ErrorWithLink,  // error div; a thread link elsewhere in the page
        LongPage,       // a long page with no thread and no error div
        FloodLimit,     // error div: wait between posts
        NoPermission,   // the form page says so
        HugeErrorBox,   // an error div of 200 KB that is never closed
        HugeFormValue,  // the form's security token is a value of 1 MB
        LongErrorRun,   // error div whose reason holds an address of 278 characters without a blank
        // The thread is made, then: no answer at all until release_answers() (or the board
        // goes); or the answer stops short of the length it announced and the connection closes.
        Silent,
        CutShort,
    };

    struct Request {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers;  // names lower-cased
        std::string body;                             // raw bytes as received
    };
    struct Thread {
        int id = 0;
        std::string forum;
        std::string subject;  // UTF-8, decoded from the board's charset
        std::string message;
        std::string raw_subject;  // as sent (board charset, form-decoded)
    };

    explicit ForumBoard(bool tls = false, std::string charset = "ISO-8859-1");
    ~ForumBoard();
    ForumBoard(const ForumBoard&) = delete;
    ForumBoard& operator=(const ForumBoard&) = delete;

    std::string base_url() const;  // "http(s)://127.0.0.1:PORT/forum"
    std::string forum_url(const std::string& forum_id) const { return base_url() + "/forumdisplay.php?f=" + forum_id; }
    void write_ca(const std::string& file) const;

    void set_account(std::string user, std::string password);
    void set_login_reply(LoginReply r);
    void set_post_reply(PostReply r);
    // Flood control as a board keeps it: a new thread within `gap` (the board's own clock)
    // of the last one it made is refused with the FloodLimit page; and the next `n` posts
    // are refused so whatever the time. Every refusal is counted.
    void set_flood_gap(std::chrono::milliseconds gap);
    void refuse_next_for_flooding(int n);
    int flood_refusals() const;
    // Whether the charset is named in the Content-Type header (else only in the page).
    void set_charset_in_header(bool on);
    // Lets the answers a Silent board holds go out (as the redirect to the thread).
    void release_answers();
    // Blocks until the board has received `n` new-thread posts (bounded against a hang).
    bool wait_for_posts(std::size_t n) const;

    // The text of the ErrorBox login reply's box, and the address in the LongErrorRun reply.
    static std::string locked_account_text();
    static std::string long_error_address();

    std::vector<Request> requests() const;
    std::vector<Thread> threads() const;
    // Form fields of a recorded body, form-decoded (bytes in the board charset).
    static std::map<std::string, std::string> form_fields(const std::string& body);
    // Bytes in the board's charset -> UTF-8.
    std::string to_utf8(const std::string& bytes) const;

private:
    struct Reply {
        int status = 200;
        std::string reason = "OK";
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;  // UTF-8; encoded to the charset when sent
    };
    Route handle(const HttpRequest& request);
    Reply answer(const Request& request);
    Reply page(const std::string& title, const std::string& body_html);

    bool _tls;
    std::string _charset;
    mutable std::mutex _mu;
    std::string _user = "anna";
    std::string _password = "geheim";
    LoginReply _login = LoginReply::Normal;
    PostReply _post = PostReply::Redirect;
    bool _charset_in_header = true;
    bool _answers_released = false;
    bool _closing = false;
    std::size_t _posts_received = 0;
    std::chrono::milliseconds _flood_gap{0};
    int _refuse_for_flooding = 0;
    int _flood_refusals = 0;
    std::optional<std::chrono::steady_clock::time_point> _last_thread_at;
    mutable std::condition_variable _cv;
    std::vector<Request> _requests;
    std::vector<Thread> _threads;
    int _next_session = 1;
    HttpServer _server;  // last: its thread ends before the board's state goes
};

}  // namespace corvan::testing
