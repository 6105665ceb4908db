#include "app/net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "core/system/text.h"
#include "core/system/tls_setup.h"

namespace corvan::net {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};

struct Transfer {
    const HttpRequest* request = nullptr;
    const HeadersReady* on_headers = nullptr;
    const BodySink* sink = nullptr;
    HttpResponse response;
    bool headers_delivered = false;
    std::string failure;  // why a callback stopped the transfer
    curl_off_t uploaded = 0;  // the most body bytes the progress reports saw sent
    bool answered = false;    // a status line arrived
};

bool parse_length(const std::string& text, std::int64_t& out) {
    const std::string value = trim(text);
    if (value.empty() || value.size() > 18) return false;
    if (!std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
    out = std::stoll(value);
    return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        t.answered = true;
        // A new response (after a redirect or a 100 Continue): its headers start afresh.
        t.response.headers.clear();
        t.response.content_length.reset();
        // "HTTP/1.1 404 Not Found": the reason phrase is what follows the code.
        const auto code_start = line.find(' ');
        const auto reason_start = code_start == std::string::npos ? code_start : line.find(' ', code_start + 1);
        t.response.reason = reason_start == std::string::npos ? std::string() : trim(line.substr(reason_start + 1));
        // The status is known to the header and body callbacks before the transfer ends.
        long code = 0;
        if (code_start != std::string::npos) {
            for (std::size_t i = code_start + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
                code = code * 10 + (line[i] - '0');
                if (code > 999) break;
            }
        }
        t.response.status = code;
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) return size * count;
    std::string name = trim(std::string_view(line).substr(0, colon));
    std::string value = trim(std::string_view(line).substr(colon + 1));
    if (to_lower(name) == "content-length") {
        std::int64_t length = 0;
        if (!parse_length(value, length)) {
            t.failure = "Invalid Content-Length: " + value;
            return 0;
        }
        t.response.content_length = length;
    }
    t.response.headers.emplace_back(std::move(name), std::move(value));
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    try {
        if (!t.headers_delivered) {
            t.headers_delivered = true;
            if (t.on_headers && *t.on_headers) (*t.on_headers)(t.response);
        }
        if (t.response.received + static_cast<std::int64_t>(n) > t.request->max_body_bytes) {
            t.failure = "Response larger than " + std::to_string(t.request->max_body_bytes) + " bytes";
            return 0;
        }
        t.response.received += static_cast<std::int64_t>(n);
        if (t.sink && *t.sink) {
            (*t.sink)(data, n);
        } else {
            t.response.body.append(data, n);
        }
    } catch (const std::exception& e) {
        t.failure = e.what();
        return 0;
    } catch (...) {
        t.failure = "body handler failed";
        return 0;
    }
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto& t = *static_cast<Transfer*>(user);
    t.uploaded = std::max(t.uploaded, ulnow);
    if (t.request->stop.stop_requested()) {
        t.failure = "Request cancelled";
        return 1;
    }
    return 0;
}

HttpFailure failure_kind(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return HttpFailure::Resolve;
        case CURLE_COULDNT_CONNECT:
            return HttpFailure::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpFailure::Timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_USE_SSL_FAILED:
            return HttpFailure::Tls;
        case CURLE_ABORTED_BY_CALLBACK:
            return HttpFailure::Cancelled;
        default:
            return HttpFailure::Other;
    }
}

template <class T>
void set(CURL* h, CURLoption option, T value) {
    if (curl_easy_setopt(h, option, value) != CURLE_OK) throw HttpError("HTTP client set-up failed");
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    const std::string wanted = to_lower(name);
    for (const auto& [key, value] : headers) {
        if (to_lower(key) == wanted) return value;
    }
    return std::nullopt;
}

HttpResponse HttpClient::fetch(const HttpRequest& request) { return fetch(request, {}, {}); }

HttpResponse HttpClient::fetch(const HttpRequest& request, const HeadersReady& on_headers, const BodySink& sink) {
    global_init();
    if (request.https_only && to_lower(request.url).rfind("https://", 0) != 0) {
        throw HttpError("Refusing a non-https address: " + request.url);
    }
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) throw HttpError("HTTP client could not be created");
    CURL* h = handle.get();
    Transfer t;
    t.request = &request;
    t.on_headers = &on_headers;
    t.sink = &sink;

    set(h, CURLOPT_URL, request.url.c_str());
    set(h, CURLOPT_NOSIGNAL, 1L);
    const char* protocols = request.https_only ? "https" : "http,https";
    set(h, CURLOPT_PROTOCOLS_STR, protocols);
    set(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    set(h, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
    set(h, CURLOPT_MAXREDIRS, request.max_redirects);
    set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count() * 1000));
    set(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long long>(1, request.read_timeout.count())));
    if (request.total_timeout) set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count() * 1000));
    set(h, CURLOPT_BUFFERSIZE, 65536L);
    set(h, CURLOPT_HEADERFUNCTION, &on_header);
    set(h, CURLOPT_HEADERDATA, &t);
    set(h, CURLOPT_WRITEFUNCTION, &on_body);
    set(h, CURLOPT_WRITEDATA, &t);
    set(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(h, CURLOPT_XFERINFODATA, &t);
    set(h, CURLOPT_NOPROGRESS, 0L);
    if (request.max_body_bytes >= 0) set(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));

    if (request.cookies) {
        set(h, CURLOPT_SHARE, static_cast<CURLSH*>(request.cookies->share_handle()));
        set(h, CURLOPT_COOKIEFILE, "");  // engine on, nothing read from disk
    }
    tls::apply_default_trust(h);
    if (request.ca_file) {
        set(h, CURLOPT_CAINFO, request.ca_file->c_str());
        set(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }

    std::unique_ptr<curl_slist, ListDeleter> header_list;
    for (const auto& [name, value] : request.headers) {
        if ((name + value).find_first_of("\r\n") != std::string::npos) throw HttpError("Invalid header: " + name);
        curl_slist* next = curl_slist_append(header_list.get(), (name + ": " + value).c_str());
        if (!next) throw HttpError("HTTP client set-up failed");
        header_list.release();
        header_list.reset(next);
    }
    if (header_list) set(h, CURLOPT_HTTPHEADER, header_list.get());
    if (request.method == "POST") {
        set(h, CURLOPT_POST, 1L);
        set(h, CURLOPT_POSTFIELDS, request.body.data());
        set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
        set(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    char error_buffer[CURL_ERROR_SIZE] = {};
    set(h, CURLOPT_ERRORBUFFER, error_buffer);
    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = status;
    if (char* effective = nullptr; curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
        t.response.effective_url = effective;
    }
    // Whether the peer may have acted on the request: all of it went out, or it answered.
    const auto request_sent = [&] {
        curl_off_t uploaded = t.uploaded;
        if (curl_off_t info = 0; curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &info) == CURLE_OK) {
            uploaded = std::max(uploaded, info);
        }
        long head = 0;
        curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &head);
        const auto body = static_cast<curl_off_t>(request.method == "GET" ? 0 : request.body.size());
        return t.answered || (head > 0 && uploaded >= body);
    };
    if (code != CURLE_OK) {
        if (!t.failure.empty()) {
            throw HttpError(t.failure, status,
                            request.stop.stop_requested() ? HttpFailure::Cancelled : HttpFailure::Other,
                            request_sent());
        }
        if (code == CURLE_FILESIZE_EXCEEDED) {
            throw HttpError("Response larger than " + std::to_string(request.max_body_bytes) + " bytes", status,
                            HttpFailure::Other, true);
        }
        throw HttpError(error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code)), status,
                        failure_kind(code), request_sent());
    }
    if (request.fail_on_status && (status < 200 || status > 299)) {
        throw HttpError("HTTP status " + std::to_string(status) + " from " + t.response.effective_url, status,
                        HttpFailure::Status, true);
    }
    if (t.response.content_length && *t.response.content_length != t.response.received) {
        throw HttpError("Received " + std::to_string(t.response.received) + " bytes of an announced " +
                            std::to_string(*t.response.content_length),
                        status, HttpFailure::Other, true);
    }
    if (!t.headers_delivered && on_headers) on_headers(t.response);
    return t.response;
}

CookieJar::CookieJar() {
    global_init();
    CURLSH* share = curl_share_init();
    if (!share) throw HttpError("Cookie store could not be created");
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &CookieJar::lock_cb);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CookieJar::unlock_cb);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    _share = share;
}

CookieJar::~CookieJar() { curl_share_cleanup(static_cast<CURLSH*>(_share)); }

void CookieJar::lock_cb(void*, int data, int, void* self) {
    static_cast<CookieJar*>(self)->_mu[static_cast<unsigned>(data) % 8].lock();
}
void CookieJar::unlock_cb(void*, int data, void* self) {
    static_cast<CookieJar*>(self)->_mu[static_cast<unsigned>(data) % 8].unlock();
}

std::vector<CookieJar::Cookie> CookieJar::cookies() const {
    std::vector<Cookie> out;
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) return out;
    curl_easy_setopt(handle.get(), CURLOPT_SHARE, static_cast<CURLSH*>(_share));
    curl_easy_setopt(handle.get(), CURLOPT_COOKIEFILE, "");
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(handle.get(), CURLINFO_COOKIELIST, &list) != CURLE_OK) return out;
    std::unique_ptr<curl_slist, ListDeleter> owned(list);
    for (curl_slist* item = list; item; item = item->next) {
        // Netscape format: domain, subdomains, path, secure, expiry, name, value (TABs).
        std::vector<std::string> fields;
        std::string_view line(item->data);
        std::size_t start = 0;
        for (;;) {
            const auto tab = line.find('\t', start);
            fields.emplace_back(line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
            if (tab == std::string_view::npos) break;
            start = tab + 1;
        }
        if (fields.size() < 7) continue;
        std::string domain = fields[0];
        if (domain.rfind("#HttpOnly_", 0) == 0) domain.erase(0, 10);
        out.push_back(Cookie{domain, fields[2], fields[5], fields[6]});
    }
    return out;
}

void CookieJar::clear() {
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) return;
    curl_easy_setopt(handle.get(), CURLOPT_SHARE, static_cast<CURLSH*>(_share));
    curl_easy_setopt(handle.get(), CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(handle.get(), CURLOPT_COOKIELIST, "ALL");
}

std::string file_name_from_url(const std::string& url) {
    std::string path;
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    char* part = nullptr;
    if (u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_PATH, &part, CURLU_URLDECODE) == CURLUE_OK && part) {
        path = part;
        curl_free(part);
    }
    const auto slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string out;
    for (unsigned char c : last) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') out += static_cast<char>(c);
        else out += '_';
    }
    while (!out.empty() && out.front() == '.') out.erase(out.begin());
    if (out.size() > 120) out.erase(0, out.size() - 120);  // keep the ending (the kind)
    if (std::all_of(out.begin(), out.end(), [](char c) { return c == '_'; })) out.clear();
    return out;
}

}  // namespace corvan::net
