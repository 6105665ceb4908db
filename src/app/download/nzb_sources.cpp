/*
 * Obtains an NZB over the network or from local folders and yields the path of the file on disk.
 * For network sources a body passes through fixed stages: get_request sets the limits for requests
 * made here, parse_nzb_body decides whether the answer counts as an NZB, and store_nzb writes it
 * only after that. The searches also hold the parsed subjects against `must_match` before anything
 * is stored, so a wrong hit leaves no file. A failed source ends as an empty result, which lets
 * first_found go on to the next one.
 */
#include "app/download/nzb_sources.h"

#include <QList>
#include <QString>

#include <cctype>
#include <charconv>
#include <system_error>

#include "app/api/newznab_api.h"
#include "app/download/nzb_fetch.h"
#include "core/system/file_safety.h"
#include "core/system/secret_mask.h"
#include "core/system/text.h"
#include "utils/system_utils.h"

namespace corvan {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace nzb_fetch {

bool is_http_url(std::string_view url) {
    const std::string lower = to_lower(url.substr(0, 8));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

net::HttpRequest get_request(const std::string& url, const std::string& user_agent, std::chrono::seconds timeout,
                             const NzbNetOptions& net) {
    net::HttpRequest request;
    request.url = url;
    if (!user_agent.empty()) request.headers.emplace_back("User-Agent", user_agent);
    request.connect_timeout = timeout;
    request.read_timeout = timeout;
    // Set from the address itself: an https request must not be led to plain http by a redirect,
    // while a request that starts as http may still be redirected to either scheme.
    request.https_only = to_lower(url.substr(0, 8)) == "https://";
    request.max_redirects = 5;
    request.max_body_bytes = MAX_NZB_BODY_BYTES;
    // An error status such as 404 comes back as an ordinary answer instead of an exception, so
    // each caller has to test `status` before it uses the body.
    request.fail_on_status = false;
    request.stop = net.stop;
    request.ca_file = net.ca_file;
    return request;
}

// Unparsable input and a parse that finds no file entries both give nullopt, so a caller that gets
// a value can rely on at least one entry.
std::optional<std::vector<NZBFile>> parse_nzb_body(std::string_view body) {
    try {
        auto files = parse_nzb_data(body);
        if (!files.empty()) return files;
    } catch (const std::exception&) {
        // Not XML, or XML of another kind: not an NZB.
    }
    return std::nullopt;
}

// An empty needle accepts the NZB, which is how a search without a `must_match` text switches the
// test off. The comparison goes through QString so that case is ignored for non-ASCII letters too,
// not just A to Z.
bool subjects_contain(const std::vector<NZBFile>& files, std::string_view needle) {
    if (needle.empty()) return true;
    const QString wanted = QString::fromUtf8(needle.data(), static_cast<qsizetype>(needle.size()));
    for (const auto& f : files) {
        if (QString::fromStdString(f.subject).contains(wanted, Qt::CaseInsensitive)) return true;
    }
    return false;
}

// The order matters: the known secret is replaced by value first, wherever it stands in the text,
// and the address pass then works on that result.
std::string mask_secret(std::string text, const std::string& secret) {
    return secret_mask::mask_addresses(secret_mask::mask(text, secret));
}

}  // namespace nzb_fetch

namespace {

using nzb_fetch::get_request;
using nzb_fetch::parse_nzb_body;

constexpr const char* URL_FETCH_AGENT = "Mozilla/5.0 (Corvan Uploader)";
constexpr const char* PUBLIC_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/125.0";
constexpr auto URL_FETCH_TIMEOUT = 30s;
constexpr auto PUBLIC_SEARCH_TIMEOUT = 15s;
constexpr auto PUBLIC_NZB_TIMEOUT = 20s;
// Shorter bodies count as empty.
constexpr std::size_t MIN_NZB_BYTES = 50;
constexpr std::size_t STORED_NAME_CHARS = 60;

// Every text value comes from outside (the link's header and title, a search page, an
// indexer's answer, an error): its control characters are escaped, so a value can never
// start a log line of its own.
void log_line(const NzbLog& log, const std::string& key, const TrArgs& values = {}) {
    // Calling an empty std::function throws std::bad_function_call, so a caller without a log is
    // served by returning here.
    if (!log) return;
    TrArgs safe = values;
    for (TrArg& arg : safe) {
        // Only text values are rewritten; numbers such as a status code or a size pass through
        // unchanged. The work is done on a copy because `values` is const.
        if (auto* text = std::get_if<std::string>(&arg.value)) *text = escape_controls(*text);
    }
    log(key, safe);
}

std::string error_text(const std::exception& e) { return secret_mask::mask_address_text(e.what()); }

// A body accepted as an NZB, with its file entries.
struct FetchedNzb {
    // Kept beside the entries because the file is stored from these bytes as received; the parsed
    // form serves only the checks.
    std::string body;
    std::vector<NZBFile> files;
};

bool ends_with_nzb(std::string_view name) {
    // The length test must come first: for a shorter name, `size() - 4` would wrap around and
    // substr would throw std::out_of_range.
    return name.size() >= 4 && to_lower(name.substr(name.size() - 4)) == ".nzb";
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" sequences to bytes, read as UTF-8 (undecodable bytes become U+FFFD); "+" stays.
std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist and be hexadecimal, otherwise the "%" is copied as it stands:
        // "a%20b%zz" becomes "a b%zz", and a "%4" at the very end stays "%4". The `i += 2` below
        // together with the loop's own step skips the whole sequence.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

// The file name an NZB address stands for: the last segment of its path, decoded, cut
// after the last "/", "\" or ":" so that it is one component, ".nzb" appended if missing.
std::string name_from_url(std::string_view url) {
    const auto scheme = url.find("://");
    // The search for the path starts behind "://", otherwise the slashes of the scheme would be
    // taken for its beginning.
    const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
    // "?" and "#" are searched along with "/" so that a slash inside the query of an address
    // without a path is not mistaken for one. The path then stays empty and the name becomes just
    // ".nzb".
    const auto path_start = url.find_first_of("/?#", authority);
    std::string_view path;
    if (path_start != std::string_view::npos && url[path_start] == '/') {
        // With no query or fragment the search gives npos; the difference is then still larger
        // than the rest of the text, and substr clamps it to the end.
        path = url.substr(path_start, url.find_first_of("?#", path_start) - path_start);
    }
    // For a path and query of "/get/My%20File?id=7" the path is "/get/My%20File", its last segment
    // decodes to "My File", and the result is "My File.nzb". With no slash, rfind gives npos and
    // npos + 1 wraps to 0, which takes the whole text.
    std::string name = percent_decode(path.substr(path.rfind('/') + 1));
    // This has to follow the decoding, since "%2F" turns into a real separator only there:
    // "a%2Fb.nzb" decodes to "a/b.nzb" and is cut to "b.nzb".
    if (const auto cut = name.find_last_of("/\\:"); cut != std::string::npos) name.erase(0, cut + 1);
    if (!ends_with_nzb(name)) name += ".nzb";
    return name;
}

std::string kib_one_decimal(std::size_t bytes) {
    char buf[64];
    // to_chars ignores the locale, so the decimal mark is a point everywhere: 1536 bytes give
    // "1.5". The result code is not looked at because even the largest size_t divided by 1024
    // needs about 17 digits plus the fraction, far less than the buffer holds.
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(bytes) / 1024.0, std::chars_format::fixed, 1);
    return std::string(buf, r.ptr);
}

// Writes `body` as `name` directly inside `dir` (created), replacing a file of that name.
fs::path store_nzb(const fs::path& dir, const std::string& name, std::string_view body) {
    // The name must be a single component: with a "/" in it the target could lie in another
    // folder, and an absolute path on the right of `dir / name` would replace `dir` altogether.
    // The exception ends in the catch blocks of the public functions, which log it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        throw std::runtime_error("Unusable file name: " + name);
    }
    fs::create_directories(dir);
    const fs::path target = dir / fs::path(name);
    file_safety::write_atomic(target, body);
    return target;
}

// One NZB by address with the log keys of the address fetch; nothing after a logged failure.
std::optional<FetchedNzb> fetch_nzb_logged(const std::string& url, const NzbLog& log, const NzbNetOptions& net) {
    // The address is the user's: its credentials are masked by value for the rest of the run.
    log_line(log, "dl.downloading_nzb", {{"url", secret_mask::take_addresses(url)}});
    // Tested before any request is made, so an address of another scheme never reaches the HTTP
    // client.
    if (!nzb_fetch::is_http_url(url)) {
        log_line(log, "dl.url_error", {{"reason", std::string("not an http or https address")}});
        return std::nullopt;
    }
    net::HttpResponse answer;
    try {
        // Only HttpError is sorted into log keys here. Any other exception leaves the function and
        // is logged by the caller, download_nzb_url or search_newznab, under that caller's own
        // key.
        answer = net::HttpClient::fetch(get_request(url, URL_FETCH_AGENT, URL_FETCH_TIMEOUT, net));
    } catch (const net::HttpError& e) {
        const long status = e.status();
        if (status >= 400) {
            log_line(log, "dl.http_error", {{"code", status}, {"reason", std::string()}});
        } else if (status == 0 || (status >= 300 && status < 400)) {
            // No answer at all, or a redirect that could not be followed.
            log_line(log, "dl.url_error", {{"reason", error_text(e)}});
        } else {
            // What is left is an error whose status lies below 300 but is not 0, for example a
            // fetch that broke off after a 200 had arrived.
            log_line(log, "dl.nzb_dl_failed", {{"err", error_text(e)}});
        }
        return std::nullopt;
    }
    // Needed although exceptions were handled above, because get_request turns `fail_on_status`
    // off. Any 2xx passes here, whereas search_public insists on exactly 200.
    if (answer.status < 200 || answer.status > 299) {
        log_line(log, "dl.http_error", {{"code", answer.status}, {"reason", answer.reason}});
        return std::nullopt;
    }
    // Comes before the parse so that a tiny body is reported as empty rather than as something
    // that is not an NZB: 49 bytes stop here, 50 go on to the parser.
    if (answer.body.size() < MIN_NZB_BYTES) {
        log_line(log, "dl.nzb_empty");
        return std::nullopt;
    }
    auto files = parse_nzb_body(answer.body);
    if (!files) {
        log_line(log, "dl.nzb_not_nzb", {{"code", answer.status}});
        return std::nullopt;
    }
    return FetchedNzb{std::move(answer.body), std::move(*files)};
}

// Stores an accepted NZB and logs it with its size in KiB to one decimal.
fs::path store_logged(const fs::path& dir, const std::string& name, std::string_view body, const NzbLog& log) {
    // Storing comes first: if the write throws, the line that reports the download is never
    // logged.
    fs::path stored = store_nzb(dir, name, body);
    log_line(log, "dl.nzb_downloaded", {{"name", name}, {"size", kib_one_decimal(body.size())}});
    return stored;
}

// The authority ("host[:port]") of "scheme://host[:port][/...]".
std::string_view authority_of(std::string_view base) {
    const auto scheme = base.find("://");
    if (scheme != std::string_view::npos) base.remove_prefix(scheme + 3);
    return base.substr(0, base.find('/'));
}

// First "/details/<id>" of a Binsearch result page, id of [A-Za-z0-9=_-].
std::optional<std::string> first_binsearch_id(std::string_view page) {
    constexpr std::string_view marker = "/details/";
    for (auto at = page.find(marker); at != std::string_view::npos; at = page.find(marker, at + 1)) {
        const std::size_t begin = at + marker.size();
        std::size_t end = begin;
        while (end < page.size()) {
            // std::isalnum is undefined for negative values, hence the unsigned char. The `c <
            // 0x80` test keeps the id to ASCII even where the locale counts higher bytes as
            // letters.
            const unsigned char c = static_cast<unsigned char>(page[end]);
            if (!(std::isalnum(c) && c < 0x80) && c != '=' && c != '_' && c != '-') break;
            ++end;
        }
        // A marker directly followed by another character, as in "/details/?x", gives an empty id
        // and the search moves on to the next marker.
        if (end > begin) return std::string(page.substr(begin, end - begin));
    }
    return std::nullopt;
}

// First <link>http(s)://HOST/download/....nzb</link> of an NZBIndex feed, unchanged.
std::optional<std::string> first_nzbindex_link(std::string_view feed, std::string_view host) {
    constexpr std::string_view open = "<link>";
    constexpr std::string_view close = "</link>";
    // Ties the accepted link to the host that was asked, port included, so feed links to other
    // sites or to other paths of the same host are passed over.
    const std::string tail = std::string(host) + "/download/";
    for (auto at = feed.find(open); at != std::string_view::npos; at = feed.find(open, at + 1)) {
        std::string_view rest = feed.substr(at + open.size());
        std::size_t scheme = 0;
        if (rest.substr(0, 8) == "https://") scheme = 8;
        else if (rest.substr(0, 7) == "http://") scheme = 7;
        else continue;
        if (rest.substr(scheme, tail.size()) != tail) continue;
        const std::size_t path_begin = scheme + tail.size();
        const auto lt = rest.find('<', path_begin);
        // `rest` reaches to the end of the feed, so when no "<" follows there cannot be another
        // "<link>" either, and looking further is pointless.
        if (lt == std::string_view::npos) break;
        const std::string_view file = rest.substr(path_begin, lt - path_begin);
        // Five characters mean at least one before ".nzb". The tag that ends the text must be
        // "</link>" itself, so an address interrupted by other markup is skipped.
        if (file.size() < 5 || file.substr(file.size() - 4) != ".nzb" || rest.substr(lt, close.size()) != close) continue;
        return std::string(rest.substr(0, lt));
    }
    return std::nullopt;
}

// An NZB address found through an https source keeps https: an "http://" address in an
// https answer would carry its keys (`apikey`, `r`) in clear text otherwise.
std::string keep_source_scheme(std::string_view source_url, std::string link) {
    if (to_lower(source_url.substr(0, 8)) == "https://" && to_lower(std::string_view(link).substr(0, 7)) == "http://") {
        link.replace(0, 7, "https://");
    }
    return link;
}

using FindNzbAddress = std::function<std::optional<std::string>(std::string_view page)>;

// One public service: the search page, its first hit, the hit's NZB, the checks, the store.
std::optional<fs::path> search_public(const NzbSearch& s, const std::string& source, const std::string& search_url,
                                      const FindNzbAddress& find) {
    const NzbLog& log = s.log;
    try {
        const auto page = net::HttpClient::fetch(get_request(search_url, PUBLIC_AGENT, PUBLIC_SEARCH_TIMEOUT, s.net));
        if (page.status != 200) {
            log_line(log, "dl.search_http_error", {{"source", source}, {"code", page.status}});
            return std::nullopt;
        }
        // `find` hides the difference between the services: it turns the page into the full
        // address of the first hit, or nothing when there is none.
        const auto nzb_url = find(page.body);
        if (!nzb_url) {
            log_line(log, "dl.search_no_results", {{"source", source}, {"query", s.query}});
            return std::nullopt;
        }
        log_line(log, "dl.search_found", {{"source", source}});
        const auto nzb = net::HttpClient::fetch(
            get_request(keep_source_scheme(search_url, *nzb_url), PUBLIC_AGENT, PUBLIC_NZB_TIMEOUT, s.net));
        // A bad status and a body that does not parse share one outcome, so the line logged below
        // can carry code 200 when the service answered with a web page instead of an NZB.
        const auto files = nzb.status == 200 ? parse_nzb_body(nzb.body) : std::nullopt;
        if (!files) {
            log_line(log, "dl.search_dl_failed", {{"source", source}, {"code", nzb.status}});
            return std::nullopt;
        }
        if (!nzb_fetch::subjects_contain(*files, s.must_match)) {
            log_line(log, "dl.search_mismatch", {{"source", source}});
            return std::nullopt;
        }
        // The name depends on the query alone, so a later hit for the same query in the same
        // folder replaces the earlier file, whichever public service it came from.
        const std::string name = stored_nzb_name(s.query);
        fs::path stored = store_nzb(s.cache_dir, name, nzb.body);
        // Integer division gives whole KiB here, so 2047 bytes are logged as 1; store_logged shows
        // one decimal instead.
        log_line(log, "dl.nzb_downloaded", {{"name", name}, {"size", static_cast<long long>(nzb.body.size() / 1024)}});
        return stored;
    } catch (const std::exception& e) {
        log_line(log, "dl.search_error", {{"source", source}, {"err", error_text(e)}});
    } catch (...) {
        log_line(log, "dl.search_error", {{"source", source}, {"err", std::string("unknown error")}});
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> download_nzb_url(const std::string& url, const fs::path& temp_dir, const NzbLog& log,
                                         const NzbNetOptions& net) {
    try {
        // An empty result has already been logged by fetch_nzb_logged, so it is passed on without
        // a second line. The catch blocks below serve what that function lets through and failures
        // while storing.
        const auto nzb = fetch_nzb_logged(url, log, net);
        if (!nzb) return std::nullopt;
        // The name comes from the address as given, not from the one a redirect may have led to.
        return store_logged(temp_dir, name_from_url(url), nzb->body, log);
    } catch (const std::exception& e) {
        log_line(log, "dl.nzb_dl_failed", {{"err", error_text(e)}});
    } catch (...) {
        log_line(log, "dl.nzb_dl_failed", {{"err", std::string("unknown error")}});
    }
    return std::nullopt;
}

// Works on whole code points, so the limit of 60 counts characters rather than bytes and cannot
// split one in the middle. "My Show (2024)" becomes "My_Show__2024_.nzb". Separators turn into "_"
// and the suffix is added after the cut, so the result passes the name check of store_nzb.
std::string stored_nzb_name(std::string_view query) {
    const QList<uint> chars = QString::fromUtf8(query.data(), static_cast<qsizetype>(query.size())).toUcs4();
    QList<uint> kept;
    for (const uint c : chars) {
        if (kept.size() == static_cast<qsizetype>(STORED_NAME_CHARS)) break;
        const bool kept_as_is = QChar::isLetterOrNumber(c) || c == '_' || c == '-' || c == '.';
        kept.push_back(kept_as_is ? c : uint('_'));
    }
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(kept.constData()), kept.size()).toStdString() + ".nzb";
}

std::optional<fs::path> search_newznab(const NzbSearch& s, const std::string& url, const std::string& api_key) {
    const NzbLog& log = s.log;
    log_line(log, "dl.search_newznab");
    try {
        if (s.net.stop.stop_requested()) return std::nullopt;
        NewznabAPI api(url, api_key);
        api.set_ca_file(s.net.ca_file);
        api.set_stop_token(s.net.stop);
        const auto hits = api.search(s.query, {}, 5);
        if (hits.empty()) {
            log_line(log, "dl.newznab_no_results", {{"query", s.query}});
            return std::nullopt;
        }
        // Only the first hit is tried. If its NZB cannot be had or does not match, the search ends
        // without falling back to the others.
        const NewznabSearchResult& hit = hits.front();
        log_line(log, "dl.newznab_found", {{"title", hit.title}});

        std::optional<FetchedNzb> nzb;
        std::string name;
        // A link is preferred and fetched like any address, with its own failure lines; the guid
        // is used only when the link is empty. A hit with neither leaves `nzb` empty and ends at
        // the check below.
        if (!hit.link.empty()) {
            nzb = fetch_nzb_logged(keep_source_scheme(url, hit.link), log, s.net);
            name = stored_nzb_name(s.query);
        } else if (!hit.guid.empty()) {
            if (auto body = api.fetch_nzb(hit.guid)) {
                // fetch_nzb gives only bodies that parse as an NZB.
                auto files = parse_nzb_body(*body);
                // The entries are parsed before the body is moved out, since the move leaves
                // `body` without its content.
                if (files) nzb = FetchedNzb{std::move(*body), std::move(*files)};
            }
            name = NewznabAPI::nzb_file_name(hit.guid);
        }
        if (!nzb) return std::nullopt;
        if (!nzb_fetch::subjects_contain(nzb->files, s.must_match)) {
            log_line(log, "dl.search_mismatch", {{"source", std::string("Newznab")}});
            return std::nullopt;
        }
        return store_logged(s.cache_dir, name, nzb->body, log);
    } catch (const std::exception& e) {
        // The text of an error may hold the request address, and with it the key, so the key is
        // masked by value here in addition to the address masking that error_text does.
        log_line(log, "dl.newznab_error", {{"err", nzb_fetch::mask_secret(e.what(), api_key)}});
    } catch (...) {
        log_line(log, "dl.newznab_error", {{"err", std::string("unknown error")}});
    }
    return std::nullopt;
}

std::optional<fs::path> search_binsearch(const NzbSearch& s, const PublicSearchHosts& hosts) {
    log_line(s.log, "dl.search_binsearch");
    if (s.net.stop.stop_requested()) return std::nullopt;
    const std::string base = hosts.binsearch;
    // The lambda holds `base` by reference, which is sound because search_public calls it before
    // returning and does not keep it.
    return search_public(s, "Binsearch", base + "/search?q=" + system_utils::percent_encode(s.query),
                         [&base](std::string_view page) -> std::optional<std::string> {
                             auto id = first_binsearch_id(page);
                             if (!id) return std::nullopt;
                             // The id can be appended without encoding, as first_binsearch_id lets
                             // only letters, digits, "=", "_" and "-" through.
                             return base + "/nzb?id=" + *id;
                         });
}

std::optional<fs::path> search_nzbindex(const NzbSearch& s, const PublicSearchHosts& hosts) {
    log_line(s.log, "dl.search_nzbindex");
    if (s.net.stop.stop_requested()) return std::nullopt;
    // A copy of the authority without the scheme, since a feed link may use http or https
    // whichever scheme the service was asked with.
    const std::string host(authority_of(hosts.nzbindex));
    return search_public(s, "NZBIndex", hosts.nzbindex + "/rss?q=" + system_utils::percent_encode(s.query) + "&max=10",
                         [&host](std::string_view feed) { return first_nzbindex_link(feed, host); });
}

std::optional<fs::path> search_local_nzb(const std::string& header, const std::string& title,
                                         const std::vector<fs::path>& folders) {
    const QString h = QString::fromStdString(header).toLower();
    const QString t = QString::fromStdString(title).toLower();
    for (const auto& folder : folders) {
        std::error_code ec;
        // The error_code form makes a missing or unreadable folder a skipped one instead of an
        // exception.
        if (!fs::is_directory(folder, ec)) continue;
        // An error while listing ends this folder only, and the next one is still searched. `!ec`
        // is tested before the iterator is used. The listing order is up to the file system, so
        // among several matches in one folder the first one met wins.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // "*.nzb": the extension exactly in lower case; hidden entries are not listed.
            if (name.size() < 4 || name.front() == '.' || name.compare(name.size() - 4, 4, ".nzb") != 0) continue;
            const QString stem = QString::fromStdString(name.substr(0, name.size() - 4)).toLower();
            // The emptiness tests are essential: every stem contains the empty text, so without
            // them an empty header or title would match the first NZB found.
            if ((!h.isEmpty() && stem.contains(h)) || (!t.isEmpty() && stem.contains(t))) return it->path();
        }
    }
    return std::nullopt;
}

std::optional<fs::path> first_found(const std::vector<NzbSource>& sources, const std::stop_token& stop) {
    for (const auto& source : sources) {
        // Tested before each source, so a stop set while one is running keeps the next from
        // starting.
        if (stop.stop_requested()) break;
        if (!source) continue;
        // An empty path counts as not found, just like no value, and an unset source is skipped
        // above because calling it would throw. Sources after the first hit are never called.
        if (auto found = source(); found && !found->empty()) return found;
    }
    return std::nullopt;
}

}  // namespace corvan
