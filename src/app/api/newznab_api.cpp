/*
 * Talks to a Newznab indexer: checks the connection, searches, fetches NZB files and lists
 * categories. Requests go through get(), which blocks the caller, and carry the API key in the
 * address, so error texts are masked before they are logged. Search answers are read as JSON and
 * turned into records by result_from(), while categories are read as XML. download_nzb() builds on
 * fetch_nzb() and writes only a body that was accepted as an NZB. Request failures give false, an
 * empty list or nothing, but search() lets an answer of the wrong shape reach its caller as an
 * exception.
 */
#include "app/api/newznab_api.h"

#include <QChar>
#include <QList>
#include <QString>
#include <QXmlStreamReader>

#include "app/download/nzb_fetch.h"
#include "core/system/file_safety.h"
#include "core/system/logging.h"
#include "utils/system_utils.h"

CORVAN_MODULE_LOGGER("src.api.newznab_api")

namespace corvan {

namespace {

using namespace std::chrono_literals;
using Params = std::vector<std::pair<std::string, std::string>>;

// Deeper JSON than this is no Newznab answer.
constexpr int MAX_JSON_DEPTH = 64;

// The member `key` of the map `parent`, an empty map when missing; anything but maps
// is an answer of another shape.
const Json& map_member(const Json& parent, const char* key) {
    // Static because a reference to it is returned; a local map would be gone by then. In the
    // other case the reference points into `parent`, which must outlive it.
    static const Json empty = Json::object();
    if (!parent.is_object()) throw std::runtime_error(std::string("Newznab answer: no map around '") + key + "'");
    const auto it = parent.find(key);
    if (it == parent.end()) return empty;
    // Only a missing member counts as empty. A member that is present but null is not a map and
    // throws.
    if (!it->is_object()) throw std::runtime_error(std::string("Newznab answer: '") + key + "' is not a map");
    return *it;
}

// A text field of an item as it stands; other values in their JSON form.
std::string text_member(const Json& item, const char* key) {
    const auto it = item.find(key);
    if (it == item.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Missing fields simply stay empty, but an item of the wrong type throws, and with it the whole
// result list of search() is lost.
NewznabSearchResult result_from(const Json& item) {
    if (!item.is_object()) throw std::runtime_error("Newznab answer: an item is not a map");
    NewznabSearchResult r;
    r.title = text_member(item, "title");
    r.guid = text_member(item, "guid");
    r.link = text_member(item, "link");
    // Without an "enclosure" the inner call gives the shared empty map, and the outer call then
    // finds no "@attributes" in it and gives the same map, so the lookup below needs no check of
    // its own.
    const Json& attributes = map_member(map_member(item, "enclosure"), "@attributes");
    if (const auto it = attributes.find("length"); it != attributes.end()) r.size = *it;
    r.category = text_member(item, "category");
    r.pubDate = text_member(item, "pubDate");
    return r;
}

}  // namespace

// get() appends "/api", so a base that kept its trailing slash would produce a double one.
NewznabAPI::NewznabAPI(std::string url, std::string api_key) : _url(std::move(url)), _api_key(std::move(api_key)) {
    while (!_url.empty() && _url.back() == '/') _url.pop_back();
}

namespace {

net::HttpResponse get(const std::string& base, const Params& params, std::chrono::seconds timeout,
                      const NzbNetOptions& net) {
    std::string url = base + "/api";
    char sep = '?';
    for (const auto& [key, value] : params) {
        // The first pair follows "?" and the later ones "&": t=caps and o=json give
        // "/api?t=caps&o=json". Only values are encoded, so keys must be plain names that can
        // stand in an address as they are.
        url += sep + key + "=" + system_utils::percent_encode(value);
        sep = '&';
    }
    return net::HttpClient::fetch(nzb_fetch::get_request(url, {}, timeout, net));
}

}  // namespace

bool NewznabAPI::test_connection() const {
    try {
        const auto answer = get(_url, {{"t", "caps"}, {"apikey", _api_key}, {"o", "json"}}, 10s, {_stop, _ca_file});
        // The status alone decides; the body is not read.
        if (answer.status != 200) return false;
        log()->info("Newznab: Connected to {}", nzb_fetch::mask_secret(_url, _api_key));
        return true;
    } catch (const net::HttpError& e) {
        log()->error("Newznab: Connection error: {}", nzb_fetch::mask_secret(e.what(), _api_key));
    }
    return false;
}

std::vector<NewznabSearchResult> NewznabAPI::search(const std::string& query, const std::string& category,
                                                    int limit) const {
    Params params{{"t", "search"}, {"q", query}, {"apikey", _api_key}, {"o", "json"}, {"limit", std::to_string(limit)}};
    // Without a category the parameter is left out altogether instead of being sent empty.
    if (!category.empty()) params.emplace_back("cat", category);
    // Declared outside the try block because `channel` and `items` below refer into it.
    Json answer;
    try {
        const auto response = get(_url, params, 15s, {_stop, _ca_file});
        if (response.status != 200) return {};
        answer = Json::parse(response.body);
        // Checked before the shape of the answer is examined; the throw lands in the handler below
        // and ends as an empty list.
        if (nested_deeper_than(answer, MAX_JSON_DEPTH)) throw std::runtime_error("JSON nested too deeply");
    } catch (const std::exception& e) {
        // Transport failures and answers that are not JSON.
        log()->error("Newznab: Search error: {}", nzb_fetch::mask_secret(e.what(), _api_key));
        return {};
    }
    // Outside the try block, so shape errors from here on reach the caller. A missing "channel" is
    // not one of them: it gives the empty map, which has no "item", and so an empty result.
    const Json& channel = map_member(answer, "channel");
    std::vector<NewznabSearchResult> results;
    const auto items = channel.find("item");
    if (items == channel.end()) return results;
    // A single hit may come as a bare map instead of a list with one element.
    if (items->is_object()) {
        results.push_back(result_from(*items));
    } else if (items->is_array()) {
        for (const auto& item : *items) results.push_back(result_from(item));
    } else {
        throw std::runtime_error("Newznab answer: 'item' is neither a list nor a map");
    }
    return results;
}

// Drops every character that is neither a letter, a digit nor in the short list, path separators
// included: "a/b?id=7" becomes "abid7.nzb". Different identifiers can therefore share a name, and
// one with nothing to keep gives just ".nzb".
std::string NewznabAPI::nzb_file_name(const std::string& guid) {
    QString kept;
    // Whole code points are tested, so a letter outside the 16-bit range is not split into two
    // surrogates that would both be dropped.
    for (const uint c : QString::fromStdString(guid).toUcs4()) {
        // The range test must come before the cast to char: U+2020, a dagger, would otherwise be
        // cut to 0x20 and pass as a blank.
        if (QChar::isLetterOrNumber(c) || (c < 0x80 && std::string_view(" ._-()[]").find(char(c)) != std::string_view::npos)) {
            kept += QString::fromUcs4(reinterpret_cast<const char32_t*>(&c), 1);
        }
    }
    return kept.toStdString() + ".nzb";
}

std::optional<std::string> NewznabAPI::fetch_nzb(const std::string& guid) const {
    try {
        auto response = get(_url, {{"t", "get"}, {"id", guid}, {"apikey", _api_key}}, 30s, {_stop, _ca_file});
        if (response.status != 200) return std::nullopt;
        // A service can answer 200 with an error text; this check keeps such a body from being
        // returned and then written under an .nzb name.
        if (!nzb_fetch::parse_nzb_body(response.body)) {
            log()->error("Newznab: Download error: the answer is not an NZB");
            return std::nullopt;
        }
        // The move is spelled out because a member of a local object is not moved automatically on
        // return.
        return std::move(response.body);
    } catch (const net::HttpError& e) {
        log()->error("Newznab: Download error: {}", nzb_fetch::mask_secret(e.what(), _api_key));
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> NewznabAPI::download_nzb(const std::string& guid,
                                                              const std::filesystem::path& output_dir) const {
    const auto body = fetch_nzb(guid);
    if (!body) return std::nullopt;
    // Covers the file system part: a folder that cannot be created or a failed write is logged and
    // gives nothing, like a failed fetch.
    try {
        const std::string name = nzb_file_name(guid);
        std::filesystem::create_directories(output_dir);
        const auto target = output_dir / name;
        file_safety::write_atomic(target, *body);
        log()->info("Newznab: Downloaded NZB → {}", name);
        return target;
    } catch (const std::exception& e) {
        log()->error("Newznab: Download error: {}", nzb_fetch::mask_secret(e.what(), _api_key));
    }
    return std::nullopt;
}

std::vector<NewznabCategory> NewznabAPI::get_categories() const {
    try {
        // No "o" parameter here, unlike in test_connection(), because the answer is read as XML.
        const auto response = get(_url, {{"t", "caps"}, {"apikey", _api_key}}, 10s, {_stop, _ca_file});
        if (response.status != 200) return {};
        // fromRawData copies nothing, so `response` has to stay alive and unchanged while the
        // reader is in use.
        QXmlStreamReader xml(QByteArray::fromRawData(response.body.data(), static_cast<qsizetype>(response.body.size())));
        std::vector<NewznabCategory> categories;
        while (!xml.atEnd()) {
            const auto token = xml.readNext();
            // Refused before any entity declared there can be expanded; the handler below logs it
            // and the result is empty.
            if (token == QXmlStreamReader::DTD) throw std::runtime_error("document type declarations are refused");
            // Matches the exact element name at any depth, so elements such as "subcat" are passed
            // over.
            if (token != QXmlStreamReader::StartElement || xml.name() != QLatin1String("category")) continue;
            const auto attributes = xml.attributes();
            categories.push_back({attributes.value(QLatin1String("id")).toString().toStdString(),
                                  attributes.value(QLatin1String("name")).toString().toStdString()});
        }
        // The loop also ends on a parse error. Without this check a document that was cut off
        // would give the categories read so far as if they were the full list.
        if (xml.hasError()) throw std::runtime_error(xml.errorString().toStdString());
        return categories;
    } catch (const std::exception& e) {
        log()->error("Newznab: Categories error: {}", nzb_fetch::mask_secret(e.what(), _api_key));
    }
    return {};
}

}  // namespace corvan
