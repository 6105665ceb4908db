#include "app/forum/vbulletin3.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "app/forum/board_page.h"
#include "app/net/http_client.h"
#include "core/system/logging.h"
#include "core/system/text.h"
#include "i18n/translator.h"

CORVAN_MODULE_LOGGER("src.automation.forum_engines.vbulletin3")

namespace corvan::forum {

namespace {

// A status outside 200-299 after redirects.
class BoardHttpError : public std::runtime_error {
public:
    BoardHttpError(long status, std::string reason)
        : std::runtime_error(tr_message("autopost.forum_http_error",
                                        {{"code", status}, {"reason", board_page::cap_text(reason, 200)}})) {}
};

// A request that failed on its way (time-out, cut answer, stop, refused connection).
class BoardTransportError : public std::runtime_error {
public:
    BoardTransportError(const std::string& what, bool sent) : std::runtime_error(what), _sent(sent) {}
    // The request reached the board whole: the board may have acted on it.
    bool request_sent() const noexcept { return _sent; }

private:
    bool _sent;
};

std::string lower(std::string s) { return to_lower(s); }

// The charset parameter of a Content-Type header, lower-cased; empty when none.
std::string header_charset(const std::optional<std::string>& content_type) {
    if (!content_type) return {};
    const std::string ct = lower(*content_type);
    const auto pos = ct.find("charset=");
    if (pos == std::string::npos) return {};
    std::string value = ct.substr(pos + 8);
    if (const auto end = value.find(';'); end != std::string::npos) value.erase(end);
    value = trim(value);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
    return value;
}

bool has_logout_link(const std::string& page) { return page.find("do=logout") != std::string::npos; }

}  // namespace

VBulletin3Engine::VBulletin3Engine(EngineOptions options)
    : _options(std::move(options)), _cookie_jar(std::make_shared<net::CookieJar>()) {}

VBulletin3Engine::~VBulletin3Engine() = default;

VBulletin3Engine::Page VBulletin3Engine::_request(const std::string& url, const std::optional<FormFields>& data) {
    net::HttpRequest request;
    request.url = url;
    request.method = data ? "POST" : "GET";
    request.headers = {{"User-Agent", USER_AGENT},
                       {"Accept", "text/html,application/xhtml+xml,*/*"},
                       {"Accept-Language", "de-DE,de;q=0.9,en;q=0.8"}};
    if (data) {
        request.body = form_urlencode(*data, _charset);
        request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=" + _charset);
    }
    request.connect_timeout = _options.timeout;
    request.read_timeout = _options.timeout;
    request.max_redirects = 10;
    request.fail_on_status = false;
    request.stop = _options.stop;
    request.ca_file = _options.ca_file;
    request.cookies = _cookie_jar;
    net::HttpResponse response;
    try {
        response = net::HttpClient::fetch(request);
    } catch (const net::HttpError& e) {
        throw BoardTransportError(e.what(), e.request_sent());
    }
    if (response.status < 200 || response.status > 299) throw BoardHttpError(response.status, response.reason);
    std::string charset = header_charset(response.header("Content-Type"));
    if (charset.empty()) charset = _charset;
    Page page{decode_charset(response.body, charset), response.effective_url.empty() ? url : response.effective_url};
    _detect_charset(page.text);
    return page;
}

void VBulletin3Engine::_detect_charset(const std::string& html) {
    const std::string name = board_page::charset_name(std::string_view(html).substr(0, 2000));
    if (name.empty()) return;
    static const char* known[] = {"utf-8", "iso-8859-1", "iso-8859-15", "windows-1252", "latin-1"};
    if (std::find(std::begin(known), std::end(known), name) == std::end(known)) return;
    _charset = name == "latin-1" ? "iso-8859-1" : name;
    log()->debug("Forum charset detected: {}", name);
}

bool VBulletin3Engine::has_cookie(const std::string& name) const {
    for (const auto& c : _cookie_jar->cookies()) {
        if (c.name == name) return true;
    }
    return false;
}

bool VBulletin3Engine::_member_session(const std::string& page) const {
    for (const auto& c : _cookie_jar->cookies()) {
        const std::string name = lower(c.name);
        const bool user_id = name.size() >= 6 && name.compare(name.size() - 6, 6, "userid") == 0;
        const bool password = name.size() >= 8 && name.compare(name.size() - 8, 8, "password") == 0;
        if (user_id && !c.value.empty() && c.value != "0") return true;
        if (password && !c.value.empty()) return true;
    }
    return has_logout_link(page);
}

LoginResult VBulletin3Engine::login(const std::string& base_url, const std::string& username,
                                    const std::string& password) {
    _base_url = base_url;
    while (!_base_url.empty() && _base_url.back() == '/') _base_url.pop_back();
    _logged_in = false;
    try {
        _request(_base_url + "/index.php");
    } catch (...) {
        // The first visit only brings cookies and the charset; the login POST decides.
    }
    try {
        const Page answer = _request(_base_url + "/login.php?do=login", FormFields{{"vb_login_username", username},
                                                                                   {"vb_login_password", password},
                                                                                   {"do", "login"},
                                                                                   {"cookieuser", "1"},
                                                                                   {"s", ""},
                                                                                   {"securitytoken", "guest"}});
        const std::string lowered = lower(answer.text);
        if (answer.text.find("Ungültige") != std::string::npos || lowered.find("invalid") != std::string::npos ||
            lowered.find("wrong") != std::string::npos) {
            return {false, tr_message("autopost.forum_login_bad_credentials")};
        }
        bool member = _member_session(answer.text);
        if (!member) member = _member_session(_request(_base_url + "/index.php").text);
        if (!member) {
            // A board that refuses with an error box of its own (a locked account, a ban)
            // says why: its text, cut as the new-thread errors are.
            if (const auto text = board_page::error_text(answer.text); text && text->size() > 5) {
                return {false, tr_message("autopost.forum_login_board_error", {{"err", *text}})};
            }
            return {false, tr_message("autopost.forum_login_no_session")};
        }
        _logged_in = true;
        log()->info("vBulletin login OK: {} (charset={})", _base_url, _charset);
        return {true, tr_message("autopost.forum_login_ok")};
    } catch (const BoardHttpError& e) {
        return {false, e.what()};
    } catch (const std::exception& e) {
        return {false, tr_message("autopost.forum_connection_error", {{"err", std::string(e.what())}})};
    }
}

LoginResult VBulletin3Engine::test_connection(const std::string& base_url, const std::string& username,
                                              const std::string& password) {
    LoginResult result = login(base_url, username, password);
    logout();
    if (!result.ok) return result;
    return {true, tr_message("autopost.forum_logged_in_as", {{"user", username}, {"charset", _charset}})};
}

void VBulletin3Engine::logout() {
    _cookie_jar->clear();
    _security_token.clear();
    _logged_in = false;
    log()->debug("vBulletin session cleared.");
}

std::string VBulletin3Engine::_extract_security_token(const std::string& html) {
    return board_page::security_token(html);
}

std::string VBulletin3Engine::_extract_hidden_field(const std::string& html, const std::string& field) {
    return board_page::hidden_field(html, field);
}

std::optional<std::string> VBulletin3Engine::_extract_thread_url(const std::string& html,
                                                                  const std::string& final_url) const {
    // The board redirected to the new thread.
    if (final_url.find("showthread.php?") != std::string::npos) return final_url;
    // Or its answer refreshes to it (vBulletin's "thank you for posting" page).
    if (const auto refresh = board_page::refresh_target(html)) {
        std::string target = decode_html_references(*refresh);
        if (target.find("showthread.php?") == std::string::npos) return std::nullopt;
        if (target.rfind("http", 0) != 0) target = _base_url + "/" + target;
        return target;
    }
    return std::nullopt;
}

PostResult VBulletin3Engine::post_thread(const std::string& forum_id, const std::string& subject,
                                         const std::string& message) {
    if (!_logged_in) return {false, tr_message("autopost.forum_not_logged_in"), std::nullopt};
    try {
        const std::string f = percent_encode(forum_id);
        const Page form = _request(_base_url + "/newthread.php?do=newthread&f=" + f);
        _security_token = _extract_security_token(form.text);
        if (_security_token.empty()) {
            log()->warn("No securitytoken found in newthread form.");
            return {false, tr_message("autopost.forum_no_security_token"), std::nullopt};
        }
        // The token is a session secret: only that it was found goes to the log.
        log()->debug("Security token found ({} characters).", _security_token.size());
        const std::string posthash = _extract_hidden_field(form.text, "posthash");
        std::string poststarttime = _extract_hidden_field(form.text, "poststarttime");
        if (poststarttime.empty()) {
            poststarttime = std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count());
        }
        log()->debug("posthash={}..., poststarttime={}", posthash.empty() ? std::string("NONE") : posthash.substr(0, 10),
                     poststarttime);
        if (form.text.find("Berechtigung") != std::string::npos && form.text.find("nicht") != std::string::npos) {
            return {false, tr_message("autopost.forum_no_permission"), std::nullopt};
        }
        const FormFields thread{{"subject", subject},
                                {"message", message},
                                {"do", "postthread"},
                                {"f", forum_id},
                                {"securitytoken", _security_token},
                                {"posthash", posthash},
                                {"poststarttime", poststarttime},
                                {"iconid", "0"},
                                {"parseurl", "1"},
                                {"emailupdate", "0"},
                                {"sbutton", "Thema erstellen"}};
        Page answer;
        try {
            answer = _request(_base_url + "/newthread.php?do=postthread&f=" + f, thread);
        } catch (const BoardTransportError& e) {
            if (!e.request_sent()) throw;
            // The board has the new thread, but its answer timed out, was cut off or the stop
            // came first: the thread may exist, and posting it again may make a second one.
            log()->warn("New thread sent, but the forum's answer did not come: {}", e.what());
            return {false, tr_message("autopost.forum_post_unconfirmed", {{"err", std::string(e.what())}}),
                    std::nullopt, true};
        }
        if (auto url = _extract_thread_url(answer.text, answer.final_url)) {
            log()->info("Thread posted: {}", *url);
            return {true, tr_message("autopost.forum_thread_posted"), url};
        }
        // The error box's text arrives cut to a few hundred characters: it goes into a
        // message box and the log.
        if (const auto text = board_page::error_text(answer.text); text && text->size() > 5) {
            PostResult refused{false, tr_message("autopost.forum_board_error", {{"err", *text}}), std::nullopt};
            refused.flood = board_page::is_flood_refusal(*text);
            return refused;
        }
        return {false, tr_message("autopost.forum_thread_no_link"), std::nullopt};
    } catch (const BoardHttpError& e) {
        return {false, e.what(), std::nullopt};
    } catch (const std::exception& e) {
        return {false, tr_message("autopost.forum_error", {{"err", std::string(e.what())}}), std::nullopt};
    }
}

}  // namespace corvan::forum
