/*
 * Holds the stateless helpers with which the download clients build requests, encode parameters,
 * decode answers and clean log texts. A client typically passes a URL through `make_request`, adds
 * body and headers, fetches, and gives the body to `decode_json`; an exception's text goes through
 * `mask` before it is logged. URL questions are answered by libcurl's own parser through
 * `url_part`. The one piece of shared state is the atomic flag of `PlainHttpWarning`.
 */
#include "app/api/remote_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "app/download/nzb_fetch.h"
#include "core/system/logging.h"
#include "core/system/text.h"
#include "utils/system_utils.h"

namespace corvan::remote {

namespace {

constexpr int MAX_JSON_DEPTH = 64;
constexpr std::int64_t MAX_BODY_BYTES = 16 * 1024 * 1024;

// Lets `unique_ptr` release the handle on each return path of `url_part`.
struct UrlDeleter {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};

std::string url_part(std::string_view url, CURLUPart which) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return {};
    // libcurl wants a NUL-terminated string, which a `string_view` does not promise. Every failure
    // in this function gives an empty string, so callers cannot tell a bad URL from a missing
    // part.
    const std::string text(url);
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
    char* part = nullptr;
    if (curl_url_get(u.get(), which, &part, 0) != CURLUE_OK || !part) return {};
    // libcurl allocated `part`, so it is copied first and then released with `curl_free`.
    std::string out = part;
    curl_free(part);
    return out;
}

}  // namespace

std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string with_query(const std::string& base, const Params& params) {
    std::string url = base;
    // The first pair gets "?", later ones "&". `base` is not searched for a "?", so it must come
    // without a query.
    char sep = '?';
    for (const auto& [key, value] : params) {
        url += sep + system_utils::percent_encode(key) + "=" + system_utils::percent_encode(value);
        sep = '&';
    }
    return url;
}

std::string form_encode(const Params& params) {
    std::string out;
    for (const auto& [key, value] : params) {
        // Tests the output, not a counter. This holds even for an empty key, because the "=" is
        // appended regardless and `out` is no longer empty after the first pair.
        if (!out.empty()) out += '&';
        for (const std::string* part : {&key, &value}) {
            std::string encoded = system_utils::percent_encode(*part);
            // The search resumes behind the "+" just written; the text has shrunk by two
            // characters, so "a%20b" becomes "a+b".
            for (auto at = encoded.find("%20"); at != std::string::npos; at = encoded.find("%20", at + 1)) {
                encoded.replace(at, 3, "+");
            }
            out += encoded;
            // Compares addresses, not texts, so a key and a value that are both "a" still give
            // "a=a".
            if (part == &key) out += '=';
        }
    }
    return out;
}

net::HttpRequest make_request(const std::string& method, const std::string& url, std::chrono::seconds timeout,
                              const ClientNet& net) {
    net::HttpRequest r;
    r.url = url;
    r.method = method;
    // A client's `time_limit` wins over the operation's own time-out, whether it is shorter or
    // longer.
    const auto limit = net.time_limit.value_or(timeout);
    r.connect_timeout = limit;
    r.read_timeout = limit;
    // The bound is the whole exchange's, not only a silence's: an answer that comes slowly, or
    // is held after a request body went out (libcurl's silence check averages over several
    // seconds then), ends at the bound too.
    r.total_timeout = limit;
    r.max_redirects = 5;
    r.max_body_bytes = MAX_BODY_BYTES;
    // Lets the callers' own status checks run instead of having an error status end the fetch with
    // an exception.
    r.fail_on_status = false;
    r.stop = net.stop;
    r.ca_file = net.ca_file;
    return r;
}

std::string handoff_unconfirmed(const std::exception& e, const std::string& client) {
    const auto* http = dynamic_cast<const net::HttpError*>(&e);
    // Another exception type, such as a JSON error, says nothing about the sending and gives no
    // hint.
    if (!http || !http->request_sent()) return {};
    return "; the NZB may have reached " + client + ": check its queue before sending it again";
}

Multipart multipart_body(const Params& fields, const std::string& file_field, const std::string& file_name,
                         const std::string& content) {
    // A boundary that occurs nowhere in the parts.
    std::random_device rd;
    std::string boundary;
    // Draws again while the boundary occurs in the file or in a field value; a match there would
    // end that part early at the receiver.
    do {
        std::ostringstream b;
        b << "----corvan" << std::hex << rd() << rd() << rd();
        boundary = b.str();
    } while (content.find(boundary) != std::string::npos ||
             std::any_of(fields.begin(), fields.end(),
                         [&](const auto& f) { return f.second.find(boundary) != std::string::npos; }));
    // Names go into quoted header parameters: quotes and line ends cannot stand there.
    auto quoted = [](std::string s) {
        for (char& c : s) {
            // Replaced, not escaped, so the length stays: `a"b.nzb` is sent as `a_b.nzb`. Field
            // values and the file content go in unchanged.
            if (c == '"' || c == '\r' || c == '\n' || c == '\\') c = '_';
        }
        return s;
    };
    Multipart m;
    for (const auto& [name, value] : fields) {
        m.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoted(name) + "\"\r\n\r\n" + value +
                  "\r\n";
    }
    m.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoted(file_field) + "\"; filename=\"" +
              quoted(file_name) + "\"\r\n\r\n";
    m.body += content;
    // The two dashes after the boundary mark the end of the whole body.
    m.body += "\r\n--" + boundary + "--\r\n";
    m.content_type = "multipart/form-data; boundary=" + boundary;
    return m;
}

Json decode_json(const std::string& body) {
    Json j = Json::parse(body);
    if (nested_deeper_than(j, MAX_JSON_DEPTH)) throw std::runtime_error("JSON answer nested too deeply");
    return j;
}

std::string read_file_bytes(const std::filesystem::path& path) {
    std::error_code ec;
    // Opening a folder can succeed on some systems and fail only on reading, so it is ruled out
    // first. With `ec` the query itself does not throw; a missing file passes on to the open
    // below.
    if (std::filesystem::is_directory(path, ec)) throw std::runtime_error("Is a directory: " + path.string());
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open " + path.string() + ": " + std::strerror(errno));
    std::ostringstream out;
    out << in.rdbuf();
    // The input stream is tested, not `out`: inserting an empty buffer sets the fail bit on `out`,
    // yet an empty file is valid and gives an empty string.
    if (in.bad()) throw std::runtime_error("Cannot read " + path.string());
    return out.str();
}

std::string base64(std::string_view bytes) {
    static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as `i + 2 < size` because `size - 2` would wrap around for fewer than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += A[(v >> 18) & 63];
        out += A[(v >> 12) & 63];
        out += A[(v >> 6) & 63];
        out += A[v & 63];
    }
    // One or two bytes are left. For "M" (0x4D) `v` is 0x4D0000, its top two groups are 19 and 16,
    // and the result is "TQ=="; with two bytes the third group is real and one "=" remains.
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += A[(v >> 18) & 63];
        out += A[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? A[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string mask(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) text = nzb_fetch::mask_secret(std::move(text), secret);
    // Passes no secret, which leaves the masking of key-like query values; it therefore happens
    // even when `secrets` is empty.
    return nzb_fetch::mask_secret(std::move(text), {});
}

bool plain_http_to_remote_host(std::string_view url) {
    if (to_lower(url.substr(0, 7)) != "http://") return false;
    std::string host = to_lower(url_part(url, CURLUPART_HOST));
    if (host.empty()) return false;  // not a URL the client can send anything to
    // An IPv6 host comes with its brackets: "[::1]" becomes "::1" for the comparison below.
    if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host == "::1") return false;
    // The prefix alone is not enough: "127.0.0.1.example.com" starts the same way but is a name
    // that can lead anywhere, and its letters fail the digit test.
    if (host.rfind("127.", 0) == 0 &&
        std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
        return false;
    }
    return true;
}

void PlainHttpWarning::check(const char* logger_name, const char* service, const std::string& url) {
    if (_warned.load() || !plain_http_to_remote_host(url)) return;
    // Several threads can pass the test above together; `exchange` gives false to one of them, and
    // that one logs. A URL that needs no warning returns earlier and leaves the flag unset.
    if (_warned.exchange(true)) return;
    logging::get(logger_name)
        ->warn("{}: credentials go over plain http to {} — anyone on the network can read them; use https.",
                  service, url_part(url, CURLUPART_HOST));
}

}  // namespace corvan::remote
