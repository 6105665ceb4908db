#include "app/feeds/feed_fetch.h"

#include <QString>
#include <QXmlStreamReader>

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "app/net/http_client.h"
#include "core/system/file_safety.h"
#include "core/system/logging.h"
#include "core/system/text.h"
#include "engine/codec/nzb_reader.h"
#include "i18n/translator.h"
#include "utils/nzb_handler.h"

CORVAN_MODULE_LOGGER("src.engine.newznab_poller")

namespace corvan::feeds {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t MAX_NZB_BYTES = 64ll * 1024 * 1024;
// Room kept below the file system's name limit when a name is cut: " (NNNNN)" before the
// extension, and the "." + ".tmp-XXXXXX" that the exclusive creation's temporary file adds.
constexpr std::size_t COUNTER_ROOM = 24;

bool http_scheme(const std::string& url) {
    const std::string lower = to_lower(url.substr(0, 8));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

net::HttpRequest feed_request(const std::string& url, std::chrono::seconds timeout, std::int64_t cap,
                              const FeedNet& net) {
    if (!http_scheme(url)) throw std::runtime_error("not an http or https address: " + mask_feed_secrets(url));
    net::HttpRequest r;
    r.url = url;
    r.headers.emplace_back("User-Agent", FEED_USER_AGENT);
    r.connect_timeout = std::min(timeout, net.silence);
    r.read_timeout = std::min(timeout, net.silence);
    // A server that sends a byte now and then passes the silence time-out: the whole
    // request has its bound too.
    r.total_timeout = net.total;
    // https stays https through every redirect; http may only redirect among http(s).
    r.https_only = to_lower(url.substr(0, 8)) == "https://";
    r.max_redirects = 5;
    r.max_body_bytes = cap;
    r.fail_on_status = true;
    r.stop = net.stop;
    r.ca_file = net.ca_file;
    return r;
}

// A Newznab error document (<error code=".." description=".."/> as root or first child).
std::optional<std::pair<std::string, std::string>> newznab_error(const std::string& body) {
    QXmlStreamReader xml(QByteArray::fromStdString(body));
    int depth = 0;
    while (!xml.atEnd()) {
        const auto tok = xml.readNext();
        if (tok == QXmlStreamReader::DTD) return std::nullopt;
        if (tok == QXmlStreamReader::EndElement) --depth;
        if (tok != QXmlStreamReader::StartElement) continue;
        ++depth;
        if (depth <= 2 && xml.name() == u"error") {
            const auto a = xml.attributes();
            const std::string code = a.hasAttribute(QStringLiteral("code")) ? a.value(QStringLiteral("code")).toString().toStdString() : "?";
            const std::string desc = a.hasAttribute(QStringLiteral("description"))
                                         ? a.value(QStringLiteral("description")).toString().toStdString()
                                         : std::string();
            return std::make_pair(code, desc);
        }
        if (depth >= 2) return std::nullopt;
    }
    return std::nullopt;
}

// Cuts `name` (UTF-8) to at most `max_bytes` without splitting a character.
std::string cut_utf8(const std::string& name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) return name;
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

std::size_t name_limit(const fs::path& dir) {
    const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

}  // namespace

std::string fetch_feed(const std::string& url, const FeedNet& net) {
    try {
        return net::HttpClient::fetch(feed_request(url, 30s, MAX_FEED_BYTES, net)).body;
    } catch (const std::exception& e) {
        throw std::runtime_error(mask_feed_secrets(e.what()));
    }
}

namespace {

// Letters and digits of any script and " ._-()[]" stay; every other character becomes "_".
std::string sanitise_name_part(const std::string& text) {
    const QString in = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    QString out;
    for (const char32_t c : in.toUcs4()) {
        bool keep = false;
        switch (QChar::category(c)) {
            case QChar::Letter_Uppercase:
            case QChar::Letter_Lowercase:
            case QChar::Letter_Titlecase:
            case QChar::Letter_Modifier:
            case QChar::Letter_Other:
            case QChar::Number_DecimalDigit:
            case QChar::Number_Letter:
            case QChar::Number_Other:
                keep = true;
                break;
            default:
                keep = c < 128 && std::string_view(" ._-()[]").find(static_cast<char>(c)) != std::string_view::npos;
        }
        if (keep) {
            out += QString::fromUcs4(&c, 1);
        } else {
            out += QLatin1Char('_');
        }
    }
    return out.toStdString();
}

std::string with_extension(std::string name) {
    // Only spaces are trimmed at the ends; other blanks were already "_".
    const auto first = name.find_first_not_of(' ');
    const auto last = name.find_last_not_of(' ');
    name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
    if (name.size() < 4 || to_lower(name.substr(name.size() - 4)) != ".nzb") name += ".nzb";
    return name;
}

}  // namespace

std::string address_host(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    std::string_view rest = url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    return to_lower(url.substr(0, scheme_end)) + "://" + to_lower(rest);
}

std::string keep_feed_scheme(std::string_view feed_url, std::string link) {
    if (to_lower(feed_url.substr(0, 8)) == "https://" && to_lower(std::string_view(link).substr(0, 7)) == "http://") {
        link.replace(0, 7, "https://");
    }
    return link;
}

std::string safe_nzb_name(const std::string& title) {
    // Every "{{password}}" tag is left out: the password travels in the entry's password
    // field, never in a name (a tag the sanitising turned into "__pw__" would be shown
    // by no masking).
    return with_extension(sanitise_name_part(NZBHandler::without_password(title)));
}

std::optional<std::string> title_password(const std::string& title) {
    auto pw = NZBHandler::password_from_name(title);
    if (!pw || pw->empty()) return std::nullopt;
    return pw;
}

std::string masked_title(const std::string& title, const std::string& password) {
    std::string out = password.empty() ? title : NZBHandler::hide_password(title, password);
    return escape_controls(NZBHandler::hide_password(out, title_password(title).value_or(std::string())));
}

namespace {

// A failure of one NZB fetch with its kind.
struct FetchError : std::runtime_error {
    FetchError(const std::string& what, FetchFault fault) : std::runtime_error(what), fault(fault) {}
    FetchFault fault;
};

FetchFault http_fault(const net::HttpError& e) {
    switch (e.kind()) {
        case net::HttpFailure::Status:
            if (e.status() == 404 || e.status() == 410) return FetchFault::Permanent;
            // A request limit is the indexer's; a 5xx or another status answers this NZB.
            return e.status() == 429 ? FetchFault::Indexer : FetchFault::Transient;
        case net::HttpFailure::Resolve:
        case net::HttpFailure::Connect:
        case net::HttpFailure::Timeout:
        case net::HttpFailure::Tls:
            return FetchFault::Host;
        default:
            // A redirect loop, a body over the cap, a broken transfer of this one NZB.
            return FetchFault::Transient;
    }
}

}  // namespace

NzbFetchResult download_nzb(const NewznabItem& item, const fs::path& dest_dir, const FeedNet& net) {
    NzbFetchResult result;
    // The item's password is masked wherever a text of this fetch is shown: the NZB's
    // address may carry it too ("?pass=..."), in clear or percent-encoded.
    const std::string password = title_password(item.title).value_or(std::string());
    const auto masked = [&password](const std::string& text) {
        return mask_feed_secrets(NZBHandler::hide_password(text, password), password);
    };
    try {
        try {
            fs::create_directories(dest_dir);
        } catch (const std::exception& e) {
            throw FetchError(e.what(), FetchFault::Local);
        }
        std::string body;
        try {
            net::HttpClient::fetch(feed_request(item.nzb_url, 30s, MAX_NZB_BYTES, net), {},
                                   [&body](const char* data, std::size_t size) { body.append(data, size); });
        } catch (const net::HttpError& e) {
            // A time-out. With bytes of the NZB arrived, an answer that trickled past the whole
            // request's bound: its host holds every NZB of it so. With none, the host took the
            // request and said nothing of the NZB (whichever bound ended it): a silence, which
            // on the feed's own host is this NZB's (fetch_items).
            if (e.kind() == net::HttpFailure::Timeout) {
                if (body.empty()) {
                    // Whichever bound the client's clock ended it by, the same reason.
                    throw FetchError(std::string("the NZB's host sent nothing of it in time (") + e.what() + ")",
                                     FetchFault::Silent);
                }
                throw FetchError("the NZB did not arrive within " + std::to_string(net.total.count()) + " s (" +
                                     e.what() + ")",
                                 FetchFault::Host);
            }
            throw FetchError(e.what(), http_fault(e));
        } catch (const std::exception& e) {
            // An address the client cannot ask (not http or https): it never will.
            throw FetchError(e.what(), FetchFault::Permanent);
        }
        if (auto err = newznab_error(body)) {
            // "No such item" (300) is final; a request limit, a suspended key and the
            // other indexer errors concern every item and may pass.
            throw FetchError("indexer error " + err->first + ": " +
                                 (err->second.empty() ? std::string("unknown error") : err->second),
                             err->first == "300" ? FetchFault::Permanent : FetchFault::Indexer);
        }
        try {
            if (const std::string nothing = nzb_nothing_to_fetch(parse_nzb_data(body)); !nothing.empty())
                throw std::runtime_error(nothing);
        } catch (const std::exception& e) {
            throw FetchError(std::string("the answer is not an NZB (") + e.what() + ")", FetchFault::Permanent);
        }
        const std::size_t limit = name_limit(dest_dir);
        std::string name = safe_nzb_name(item.title);
        if (name.size() > limit - COUNTER_ROOM) {
            name = cut_utf8(name.substr(0, name.size() - 4), limit - COUNTER_ROOM - 4) + ".nzb";
        }
        const std::string base = name.size() > 4 ? name.substr(0, name.size() - 4) : name;
        fs::path target = dest_dir / name;
        try {
            // Every fetch makes a file of its own, also when a file of the same name and
            // bytes lies there: that one may be a queued task's NZB or another entry's,
            // and the fate of each file is decided for its own entry alone
            // (feed_handoff.cpp, settle_fetched).
            for (int counter = 1; !file_safety::create_exclusive(target, body); ++counter) {
                if (counter > 100000) throw std::runtime_error("no free file name for " + name);
                target = dest_dir / (base + " (" + std::to_string(counter) + ").nzb");
            }
        } catch (const std::exception& e) {
            throw FetchError(e.what(), FetchFault::Local);
        }
        log()->info("NZB downloaded: {} ({})", log_text(masked(target.filename().string())),
                    size_text(item.size, NumberStyle{}));
        result.path = target;
    } catch (const FetchError& e) {
        result.error = masked(e.what());
        result.fault = e.fault;
        log()->error("NZB download error ({}): {}", masked_title(item.title), log_text(result.error));
    } catch (const std::exception& e) {
        result.error = masked(e.what());
        result.fault = FetchFault::Local;
        log()->error("NZB download error ({}): {}", masked_title(item.title), log_text(result.error));
    }
    return result;
}

std::pair<bool, std::string> test_connection(const std::string& api_url, const std::string& api_key,
                                             const FeedNet& net) {
    try {
        const auto response = net::HttpClient::fetch(feed_request(build_caps_url(api_url, api_key), 10s, 4 * 1024 * 1024, net));
        if (auto err = newznab_error(response.body)) {
            const TrArg why = err->second.empty() ? tr_nested("err", tr_message("feeds.test_unknown_error"))
                                                  : TrArg("err", err->second);
            return {false, tr_message("feeds.test_api_error", {{"code", err->first}, why})};
        }
        QXmlStreamReader xml(QByteArray::fromStdString(response.body));
        int depth = 0;
        std::optional<TrArg> server_title;
        while (!xml.atEnd()) {
            const auto tok = xml.readNext();
            if (tok == QXmlStreamReader::DTD) {
                xml.raiseError(QStringLiteral("DTD not allowed"));
                break;
            }
            if (tok == QXmlStreamReader::EndElement) --depth;
            if (tok != QXmlStreamReader::StartElement) continue;
            ++depth;
            if (depth == 2 && !server_title && xml.name() == u"server") {
                const auto a = xml.attributes();
                server_title = a.hasAttribute(QStringLiteral("title"))
                                   ? TrArg("server", a.value(QStringLiteral("title")).toString().toStdString())
                                   : tr_nested("server", tr_message("feeds.test_unknown_server"));
            }
        }
        if (xml.hasError()) return {false, tr_message("feeds.test_error", {{"err", xml.errorString().toStdString()}})};
        if (server_title) return {true, tr_message("feeds.test_connected", {*server_title})};
        return {true, tr_message("feeds.test_ok")};
    } catch (const net::HttpError& e) {
        if (e.status() >= 300) return {false, tr_message("feeds.test_http_error", {{"code", e.status()}})};
        return {false, tr_message("feeds.test_error", {{"err", mask_feed_secrets(e.what(), api_key)}})};
    } catch (const std::exception& e) {
        return {false, tr_message("feeds.test_error", {{"err", mask_feed_secrets(e.what(), api_key)}})};
    }
}

}  // namespace corvan::feeds
