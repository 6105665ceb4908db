/*
 * Turns the stored JSON feed lists into FeedRecord values and back, checks a record before it is
 * saved, and filters feed items by title and size. Stored fields go through lenient readers that
 * trim, convert or clamp, so a malformed one falls back to a default instead of throwing.
 * FeedItemFilter::of derives a filter from a record and apply_filter runs it. The check and the
 * filter compile the title pattern through the same helper, so both agree on which patterns are
 * valid.
 */
#include "app/feeds/feed_record.h"

#include <QRegularExpression>

#include "core/settings/config_manager.h"
#include "core/system/text.h"

namespace corvan::feeds {

namespace {

// A name stored as the integer 123 reads as "123"; a float, a boolean, null or a container gives
// an empty text, the same as a missing key.
std::string text_of(const Json& j, const char* key) {
    if (!j.contains(key)) return {};
    const Json& v = j[key];
    if (v.is_string()) return trim(v.get<std::string>());
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    return {};
}

bool flag_of(const Json& j, const char* key, bool fallback) {
    if (!j.contains(key)) return fallback;
    const Json& v = j[key];
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) {
        const std::string t = to_lower(trim(v.get<std::string>()));
        if (t == "true" || t == "1" || t == "yes" || t == "on") return true;
        if (t == "false" || t == "0" || t == "no" || t == "off" || t.empty()) return false;
    }
    return fallback;
}

// The value is clamped to lo..hi, so a stored interval of 0 becomes 1, not the default 30. A
// fallback returned early is not clamped, so callers pass one that lies in the range.
std::int64_t number_of(const Json& j, const char* key, std::int64_t fallback, std::int64_t lo, std::int64_t hi) {
    if (!j.contains(key)) return fallback;
    const Json& v = j[key];
    std::int64_t n = fallback;
    if (v.is_number_integer()) {
        n = v.get<std::int64_t>();
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        // Only NaN differs from itself. Huge values and infinities are cut to 1e15 either way
        // before the cast, because casting a double outside the int64 range is undefined.
        if (!(d == d)) return fallback;
        n = static_cast<std::int64_t>(std::max(-1e15, std::min(1e15, d)));
    } else if (v.is_string()) {
        try {
            // stoll stops at the first character after the number, so "45 min" gives 45; a text
            // without a leading number, or with one too large, throws and takes the fallback.
            n = std::stoll(trim(v.get<std::string>()));
        } catch (...) {
            return fallback;
        }
    } else {
        return fallback;
    }
    return std::max(lo, std::min(hi, n));
}

QRegularExpression compile(const std::string& pattern) {
    return QRegularExpression(QString::fromStdString(pattern),
                              QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
}

}  // namespace

FeedRecord FeedRecord::from_json(const Json& j, FeedKind kind) {
    FeedRecord r;
    r.kind = kind;
    if (!j.is_object()) return r;
    r.enabled = flag_of(j, "enabled", true);
    r.auto_dl = flag_of(j, "auto_dl", false);
    // Null counts as no name, an empty text as a name: poll_key and display_name go by this flag,
    // not by whether the name is empty.
    r.has_name = j.contains("name") && !j["name"].is_null();
    r.name = text_of(j, "name");
    r.url = text_of(j, "url");
    r.api_key = text_of(j, "api_key");
    r.categories = text_of(j, "categories");
    r.interval = static_cast<int>(number_of(j, "interval", 30, 1, 100000));
    const int default_limit = kind == FeedKind::Rss ? 25 : 100;
    r.limit = static_cast<int>(number_of(j, "limit", default_limit, 1, 10000));
    r.name_filter = text_of(j, "name_filter");
    r.min_size = number_of(j, "min_size", 0, 0, 100'000'000);
    r.max_size = number_of(j, "max_size", 0, 0, 100'000'000);
    r.dl_dir = text_of(j, "dl_dir");
    // A record stored without the key shows the box ticked, and behaves so.
    r.auto_start = flag_of(j, "auto_start", true);
    return r;
}

Json FeedRecord::to_json() const {
    Json j = Json::object();
    j["enabled"] = enabled;
    j["name"] = name;
    j["url"] = url;
    // An RSS record is stored without api_key, categories and auto_start, so reading it back gives
    // auto_start its default of true.
    if (kind == FeedKind::Newznab) {
        j["api_key"] = api_key;
        j["interval"] = interval;
        j["categories"] = categories;
        j["limit"] = limit;
        j["name_filter"] = name_filter;
        j["min_size"] = min_size;
        j["max_size"] = max_size;
        j["dl_dir"] = dl_dir;
        j["auto_dl"] = auto_dl;
        j["auto_start"] = auto_start;
    } else {
        j["dl_dir"] = dl_dir;
        j["interval"] = interval;
        j["limit"] = limit;
        j["name_filter"] = name_filter;
        j["min_size"] = min_size;
        j["max_size"] = max_size;
        j["auto_dl"] = auto_dl;
    }
    return j;
}

// Feeds of both kinds named "Films" get the keys "Films" and "rss-Films", which keeps their poll
// times apart. Renaming a feed changes its key, so the time stored under the old name no longer
// applies to it.
std::string FeedRecord::poll_key() const {
    const std::string base = has_name ? name : url;
    return kind == FeedKind::Rss ? "rss-" + base : base;
}

bool FeedRecord::auto_active() const {
    if (!enabled || !auto_dl || url.empty()) return false;
    return kind == FeedKind::Rss || !api_key.empty();
}

std::vector<FeedRecord> feeds_from_json(const Json& list, FeedKind kind) {
    std::vector<FeedRecord> out;
    if (!list.is_array()) return out;
    for (const Json& j : list) {
        if (j.is_object()) out.push_back(FeedRecord::from_json(j, kind));
    }
    return out;
}

std::vector<FeedRecord> read_feeds(const ConfigManager& config, FeedKind kind) {
    return feeds_from_json(config.get(kind == FeedKind::Rss ? RSS_FEEDS_KEY : NZN_FEEDS_KEY, Json::array()), kind);
}

bool is_feed_address(const std::string& url) {
    const std::string lower = to_lower(url);
    std::size_t start = 0;
    if (lower.rfind("https://", 0) == 0) {
        start = 8;
    } else if (lower.rfind("http://", 0) == 0) {
        start = 7;
    } else {
        return false;
    }
    const auto end = url.find_first_of("/?#", start);
    const std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string host = authority.substr(authority.find('@') == std::string::npos ? 0 : authority.find('@') + 1);
    if (host.empty() || host[0] == ':') return false;
    return url.find_first_of(" \t\r\n") == std::string::npos;
}

bool regex_compiles(const std::string& pattern) { return compile(pattern).isValid(); }

std::optional<std::string> validate(const FeedRecord& r) {
    if (r.name.empty() || r.url.empty() || (r.kind == FeedKind::Newznab && r.api_key.empty())) {
        return std::string("feeds.err_required");
    }
    if (!is_feed_address(r.url)) return std::string("feeds.err_url");
    if (!r.name_filter.empty() && !regex_compiles(r.name_filter)) return std::string("feeds.err_regex");
    if (r.min_size > 0 && r.max_size > 0 && r.min_size > r.max_size) return std::string("feeds.err_sizes");
    return std::nullopt;
}

FeedItemFilter FeedItemFilter::of(const FeedRecord& record, bool with_limit) {
    FeedItemFilter f;
    f.title_regex = record.name_filter;
    f.min_bytes = record.min_size * MEBIBYTE;
    f.max_bytes = record.max_size * MEBIBYTE;
    f.limit = with_limit ? record.limit : 0;
    return f;
}

FilterResult apply_filter(const std::vector<NewznabItem>& items, const FeedItemFilter& filter) {
    FilterResult out;
    QRegularExpression re;
    bool title_test = false;
    if (!filter.title_regex.empty()) {
        re = compile(filter.title_regex);
        // A pattern that does not compile switches the title test off instead of rejecting
        // everything. A valid one is not anchored: it may match anywhere in the title.
        title_test = re.isValid();
        if (title_test) re.optimize();
    }
    for (const NewznabItem& item : items) {
        // Tested before the item is counted, so items past the limit land in neither list. With
        // limit 2 and items that pass, fail, pass, pass, examined ends at 3 with two accepted and
        // one rejected; the fourth is left out.
        if (filter.limit > 0 && out.accepted.size() >= static_cast<std::size_t>(filter.limit)) break;
        ++out.examined;
        bool ok = true;
        if (title_test && !re.match(QString::fromStdString(item.title)).hasMatch()) ok = false;
        if (ok && filter.min_bytes != 0 && item.size < filter.min_bytes) ok = false;
        if (ok && filter.max_bytes != 0 && item.size > filter.max_bytes) ok = false;
        (ok ? out.accepted : out.rejected).push_back(item);
    }
    return out;
}

}  // namespace corvan::feeds
