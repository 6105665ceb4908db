#include "support/forum_board.h"

#include <iconv.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <stdexcept>

namespace corvan::testing {

namespace {

constexpr const char* MEMBER_ID = "7";

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string convert(const std::string& in, const std::string& to, const std::string& from) {
    iconv_t cd = iconv_open((to + "//TRANSLIT").c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv");
    std::string src = in;
    char* ip = src.data();
    std::size_t il = src.size();
    std::string out;
    char buf[4096];
    while (il > 0) {
        char* op = buf;
        std::size_t ol = sizeof buf;
        const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
        out.append(buf, sizeof buf - ol);
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
            out += '?';
            ++ip;
            --il;
        }
    }
    iconv_close(cd);
    return out;
}

int hexv(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string url_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hexv(s[i + 1]) >= 0 && hexv(s[i + 2]) >= 0) {
            out += static_cast<char>(hexv(s[i + 1]) * 16 + hexv(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::map<std::string, std::string> cookies_of(const ForumBoard::Request& r) {
    std::map<std::string, std::string> out;
    const auto it = r.headers.find("cookie");
    if (it == r.headers.end()) return out;
    std::size_t start = 0;
    const std::string& text = it->second;
    while (start < text.size()) {
        auto end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(start, end - start);
        while (!piece.empty() && piece.front() == ' ') piece.erase(0, 1);
        if (const auto eq = piece.find('='); eq != std::string::npos) out[piece.substr(0, eq)] = piece.substr(eq + 1);
        start = end + 1;
    }
    return out;
}

}  // namespace

ForumBoard::ForumBoard(bool tls, std::string charset)
    : _tls(tls), _charset(std::move(charset)), _server(tls ? HttpServer::Tls::Yes : HttpServer::Tls::No) {
    _server.set_handler([this](const HttpRequest& request) { return handle(request); });
}

ForumBoard::~ForumBoard() {
    // A held answer ends before the server thread is joined.
    {
        std::lock_guard lock(_mu);
        _closing = true;
    }
    _cv.notify_all();
}

void ForumBoard::release_answers() {
    {
        std::lock_guard lock(_mu);
        _answers_released = true;
    }
    _cv.notify_all();
}

bool ForumBoard::wait_for_posts(std::size_t n) const {
    std::unique_lock lock(_mu);
    return _cv.wait_for(lock, std::chrono::seconds(60), [&] { return _posts_received >= n; });
}

std::string ForumBoard::base_url() const {
    return _server.url("/forum");
}

void ForumBoard::write_ca(const std::string& file) const {
    if (_tls) _server.write_ca(file);
}

void ForumBoard::set_account(std::string user, std::string password) {
    std::lock_guard lock(_mu);
    _user = std::move(user);
    _password = std::move(password);
}
void ForumBoard::set_login_reply(LoginReply r) {
    std::lock_guard lock(_mu);
    _login = r;
}
void ForumBoard::set_post_reply(PostReply r) {
    std::lock_guard lock(_mu);
    _post = r;
}
void ForumBoard::set_flood_gap(std::chrono::milliseconds gap) {
    std::lock_guard lock(_mu);
    _flood_gap = gap;
}
void ForumBoard::refuse_next_for_flooding(int n) {
    std::lock_guard lock(_mu);
    _refuse_for_flooding = n;
}
int ForumBoard::flood_refusals() const {
    std::lock_guard lock(_mu);
    return _flood_refusals;
}
void ForumBoard::set_charset_in_header(bool on) {
    std::lock_guard lock(_mu);
    _charset_in_header = on;
}
std::vector<ForumBoard::Request> ForumBoard::requests() const {
    std::lock_guard lock(_mu);
    return _requests;
}
std::vector<ForumBoard::Thread> ForumBoard::threads() const {
    std::lock_guard lock(_mu);
    return _threads;
}

std::map<std::string, std::string> ForumBoard::form_fields(const std::string& body) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start <= body.size()) {
        auto end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string piece = body.substr(start, end - start);
        if (const auto eq = piece.find('='); eq != std::string::npos) {
            out[url_decode(piece.substr(0, eq))] = url_decode(piece.substr(eq + 1));
        }
        start = end + 1;
    }
    return out;
}

std::string ForumBoard::to_utf8(const std::string& bytes) const { return convert(bytes, "UTF-8", _charset); }

Route ForumBoard::handle(const HttpRequest& http) {
    Request request;
    request.method = http.method;
    request.target = http.target;
    for (const auto& [k, v] : http.headers) request.headers[lower(k)] = v;
    request.body = http.body;
    Reply reply;
    bool in_header;
    bool cut_short = false;
    {
        std::unique_lock lock(_mu);
        _requests.push_back(request);
        const std::size_t threads = _threads.size();
        reply = answer(request);
        in_header = _charset_in_header;
        if (_threads.size() > threads) {
            ++_posts_received;
            _cv.notify_all();
            if (_post == PostReply::Silent) _cv.wait(lock, [this] { return _answers_released || _closing; });
            cut_short = _post == PostReply::CutShort;
        }
    }
    Route route{reply.status, convert(reply.body, _charset, "UTF-8")};
    if (cut_short) {
        // The thread's page was on its way when the connection broke.
        route = Route{200, std::string(100, ' ')};
        route.announced = 4096;
    }
    route.reason = reply.reason;
    route.headers.emplace_back("Content-Type", "text/html" + (in_header ? "; charset=" + _charset : std::string()));
    for (auto& h : reply.headers) route.headers.push_back(std::move(h));
    return route;
}

ForumBoard::Reply ForumBoard::page(const std::string& title, const std::string& body_html) {
    Reply r;
    r.body = "<!DOCTYPE html><html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=" + _charset +
             "\"><title>" + title + "</title></head><body>" + body_html + "</body></html>";
    return r;
}

// Called under _mu.
ForumBoard::Reply ForumBoard::answer(const Request& request) {
    const auto cookies = cookies_of(request);
    const bool member = cookies.count("bbuserid") && cookies.at("bbuserid") == MEMBER_ID;
    std::string path = request.target;
    const std::string query = path.find('?') == std::string::npos ? "" : path.substr(path.find('?') + 1);
    path = path.substr(0, path.find('?'));
    const auto args = form_fields(query);
    Reply reply;
    auto guest_cookies = [&](Reply& r) {
        if (!cookies.count("bbsessionhash")) {
            r.headers.emplace_back("Set-Cookie", "bbsessionhash=guest" + std::to_string(_next_session++) + "; path=/");
            r.headers.emplace_back("Set-Cookie", "bblastvisit=1700000000; path=/");
        }
    };

    if (path == "/forum/index.php") {
        reply = page("Forum", member ? "<a href=\"login.php?do=logout&amp;logouthash=x\">Abmelden</a> Willkommen zurück"
                                     : "<form action=\"login.php?do=login\">Anmelden</form>");
        guest_cookies(reply);
        return reply;
    }
    if (path == "/forum/login.php" && request.method == "POST") {
        const auto form = form_fields(request.body);
        const bool good = form.count("vb_login_username") && to_utf8(form.at("vb_login_username")) == _user &&
                          form.count("vb_login_password") && to_utf8(form.at("vb_login_password")) == _password;
        switch (_login) {
            case LoginReply::Captcha:
                reply = page("Anmelden", "Bitte geben Sie den Code aus dem Bild ein: <img src=\"image.php\">");
                guest_cookies(reply);
                return reply;
            case LoginReply::StrikeLimit:
                reply = page("Anmelden",
                             "Sie haben die maximale Anzahl von 5 Anmeldeversuchen überschritten. Bitte warten Sie 15 "
                             "Minuten.");
                guest_cookies(reply);
                return reply;
            case LoginReply::ErrorBox:
                reply = page("Anmelden", "<div class=\"standard_error\"><div class=\"blockrow\">" +
                                             locked_account_text() + "</div></div>");
                guest_cookies(reply);
                return reply;
            case LoginReply::GuestOnly:
                reply = page("Weiterleitung", "Danke für Ihre Anmeldung. redirect ...");
                guest_cookies(reply);
                return reply;
            default: break;
        }
        if (!good) {
            reply = page("Anmelden", "Sie haben einen Ungültige Benutzernamen oder ein falsches Kennwort angegeben.");
            if (_login == LoginReply::English) reply = page("Login", "You have entered an invalid username or password.");
            guest_cookies(reply);
            return reply;
        }
        if (_login == LoginReply::English) {
            reply = page("Login", "<meta http-equiv=\"Refresh\" content=\"2; URL=index.php\">Thank you for logging in, " +
                                      _user + ".");
        } else {
            reply.status = 302;
            reply.reason = "Found";
            reply.headers.emplace_back("Location", "index.php");
        }
        reply.headers.emplace_back("Set-Cookie", std::string("bbuserid=") + MEMBER_ID + "; path=/");
        reply.headers.emplace_back("Set-Cookie", "bbpassword=5f4dcc3b; path=/");
        reply.headers.emplace_back("Set-Cookie", "bbsessionhash=member" + std::to_string(_next_session++) + "; path=/");
        return reply;
    }
    if (path == "/forum/newthread.php" && request.method == "GET") {
        if (!member) return page("Fehler", "Sie sind nicht angemeldet oder haben keine Rechte.");
        const std::string token =
            _post == PostReply::HugeFormValue ? std::string(1024 * 1024, 't') : "1700000000-abcdef0123456789";
        std::string form = "<form action=\"newthread.php?do=postthread&amp;f=" + (args.count("f") ? args.at("f") : "") +
               "\" method=\"post\"><input type=\"hidden\" name=\"securitytoken\" value=\"" + token + "\" />"
               "<input type=\"hidden\" name=\"posthash\" value=\"0123456789abcdef0123456789abcdef\" />"
               "<input type=\"hidden\" name=\"poststarttime\" value=\"1700000001\" /></form>";
        if (_post == PostReply::NoPermission) form += "Sie haben keine Berechtigung, diese Seite zu sehen, oder nicht angemeldet.";
        return page("Neues Thema erstellen", form);
    }
    if (path == "/forum/newthread.php" && request.method == "POST") {
        const auto form = form_fields(request.body);
        if (!member || !form.count("securitytoken") || form.at("securitytoken") != "1700000000-abcdef0123456789") {
            reply.status = 403;
            reply.reason = "Forbidden";
            reply.body = "no";
            return reply;
        }
        const auto now = std::chrono::steady_clock::now();
        const bool too_soon = _flood_gap.count() > 0 && _last_thread_at && now - *_last_thread_at < _flood_gap;
        if (too_soon || _refuse_for_flooding > 0) {
            if (_refuse_for_flooding > 0) --_refuse_for_flooding;
            ++_flood_refusals;
            return page("Fehler", "<div class=\"standard_error\"><div class=\"blockrow\">Dieses Forum erfordert, dass Sie "
                                  "30 Sekunden zwischen den Beiträgen warten.</div></div>");
        }
        if (_post == PostReply::FloodLimit) {
            return page("Fehler", "<div class=\"standard_error\"><div class=\"blockrow\">Dieses Forum erfordert, dass Sie "
                                  "30 Sekunden zwischen den Beiträgen warten.</div></div>");
        }
        if (_post == PostReply::HugeErrorBox) {
            std::string words;
            while (words.size() < 200 * 1024) words += "Fehler <b>im</b> Beitrag. ";
            return page("Fehler", "<div class=\"standard_error\">" + words);
        }
        if (_post == PostReply::LongErrorRun) {
            return page("Fehler", "<div class=\"standard_error\"><div class=\"blockrow\">Gesperrte Adresse: " +
                                  long_error_address() + "</div></div>");
        }
        if (_post == PostReply::ErrorWithLink) {
            return page("Fehler", "<div class=\"errorblock\">Der Titel ist zu kurz.</div><div>Neueste Themen: <a "
                                  "href=\"showthread.php?t=99\">alt</a></div>");
        }
        if (_post == PostReply::LongPage) {
            return page("Forum", "<div>" + std::string(800, 'x') + "</div><a href=\"forumdisplay.php?f=1\">zurück</a>");
        }
        Thread t;
        t.id = 100 + static_cast<int>(_threads.size());
        t.forum = args.count("f") ? args.at("f") : "";
        t.raw_subject = form.count("subject") ? form.at("subject") : "";
        t.subject = to_utf8(t.raw_subject);
        t.message = to_utf8(form.count("message") ? form.at("message") : "");
        _threads.push_back(t);
        _last_thread_at = now;
        const std::string target = "showthread.php?t=" + std::to_string(t.id);
        if (_post == PostReply::Refresh) {
            return page("Weiterleitung", "<meta http-equiv=\"refresh\" content=\"1; url=" + target +
                                             "&amp;goto=newpost\">Danke für Ihren Beitrag.");
        }
        reply.status = 302;
        reply.reason = "Found";
        reply.headers.emplace_back("Location", target);
        return reply;
    }
    if (path == "/forum/showthread.php") {
        return page("Thema", "Thema " + (args.count("t") ? args.at("t") : std::string()));
    }
    reply.status = 404;
    reply.reason = "Not Found";
    reply.body = "not found";
    return reply;
}

std::string ForumBoard::locked_account_text() {
    std::string text;
    while (text.size() < 2048) text += "Ihr Konto ist gesperrt, bis ein Moderator es freigibt. ";
    return text;
}

// With the text before it, the whole box fits the 300 characters the board reader keeps.
std::string ForumBoard::long_error_address() { return "https://cdn.example.invalid/" + std::string(250, 'q'); }

}  // namespace corvan::testing
