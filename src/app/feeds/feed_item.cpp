/*
 * Turns the text of an RSS document into item records and builds the request addresses for an
 * indexer. Parsing is a chain of pull-reader loops: parse_rss finds the channel, read_channel
 * finds its items, read_item gathers the fields. They share one reader, and each called function
 * must consume its element up to and including the end tag, so that the next end tag its caller
 * sees is the caller's own. An error raised at any depth ends all the loops and is turned into a
 * result only in parse_rss.
 */
#include "app/feeds/feed_item.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QXmlStreamReader>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/system/secret_mask.h"
#include "core/system/text.h"
#include "utils/system_utils.h"
#include "i18n/shown_numbers.h"

namespace corvan::feeds {

namespace {

// A decimal integer with optional sign and surrounding blanks; 0 for anything else.
std::int64_t whole_number(std::string_view text) {
    const std::string t = trim(text);
    if (t.empty()) return 0;
    std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (i == t.size()) return 0;
    // Every character is checked first because strtoll stops quietly at the first bad one: "12x"
    // would give 12, but here gives 0.
    for (std::size_t k = i; k < t.size(); ++k) {
        if (t[k] < '0' || t[k] > '9') return 0;
    }
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would turn
    // a good number into 0.
    errno = 0;
    const long long v = std::strtoll(t.c_str(), nullptr, 10);
    return errno == ERANGE ? 0 : v;
}

// Copies into an owned UTF-8 string; the views the reader hands out do not outlive its next token.
std::string to_std(QStringView s) { return s.toString().toStdString(); }

// The text directly inside the current element up to its first child element; the rest
// of the element (children included) is skipped. Leaves the reader on the end element.
std::string own_text(QXmlStreamReader& xml) {
    std::string text;
    bool child_seen = false;
    int depth = 1;
    while (depth > 0 && !xml.atEnd()) {
        const auto tok = xml.readNext();
        if (tok == QXmlStreamReader::DTD) {
            xml.raiseError(QStringLiteral("DTD not allowed"));
            return text;
        }
        if (tok == QXmlStreamReader::StartElement) {
            ++depth;
            child_seen = true;
        } else if (tok == QXmlStreamReader::EndElement) {
            --depth;
        } else if (tok == QXmlStreamReader::Characters && depth == 1 && !child_seen) {
            // Appended, not assigned: a comment or CDATA section can split one text into several
            // tokens.
            text += to_std(xml.text());
        }
    }
    return text;
}

// Skips the rest of the current element.
void skip(QXmlStreamReader& xml) { (void)own_text(xml); }

// Called on the item's start tag. The fields may come in any order, so they are collected first
// and the fallbacks applied only after the end tag.
void read_item(QXmlStreamReader& xml, ParsedFeed& out) {
    std::string title, link, guid, pub_date, nzb_url, category;
    bool have_title = false, have_link = false, have_guid = false, have_date = false, have_enclosure = false;
    std::int64_t size = 0;
    const QString ns = QString::fromUtf8(NEWZNAB_ATTR_NS.data(), static_cast<qsizetype>(NEWZNAB_ATTR_NS.size()));
    while (!xml.atEnd()) {
        const auto tok = xml.readNext();
        if (tok == QXmlStreamReader::DTD) {
            xml.raiseError(QStringLiteral("DTD not allowed"));
            return;
        }
        // Children are consumed whole by own_text or skip, so this end tag is the item's own.
        if (tok == QXmlStreamReader::EndElement) break;
        if (tok != QXmlStreamReader::StartElement) continue;
        const QStringView name = xml.name();
        // Keeps elements such as media:title from being taken for the item's own title.
        const bool plain = xml.namespaceUri().isEmpty();
        // The flag, not the text, marks the first title: an empty first one still shuts out later
        // ones. The other flags work alike.
        if (plain && name == u"title" && !have_title) {
            have_title = true;
            title = own_text(xml);
        } else if (plain && name == u"link" && !have_link) {
            have_link = true;
            link = own_text(xml);
        } else if (plain && name == u"guid" && !have_guid) {
            have_guid = true;
            guid = own_text(xml);
        } else if (plain && name == u"pubDate" && !have_date) {
            have_date = true;
            pub_date = own_text(xml);
        } else if (plain && name == u"enclosure" && !have_enclosure) {
            have_enclosure = true;
            const auto attrs = xml.attributes();
            nzb_url = to_std(attrs.value(QStringLiteral("url")));
            size = whole_number(to_std(attrs.value(QStringLiteral("length"))));
            // The attributes are already read, but the reader is still on the start tag; without
            // this the enclosure's end tag would end the item.
            skip(xml);
        } else if (name == u"attr" && xml.namespaceUri() == ns) {
            const auto attrs = xml.attributes();
            const QStringView attr_name = attrs.value(QStringLiteral("name"));
            if (attr_name == u"size") {
                // A size already found, from the enclosure or an earlier attribute, is kept.
                if (size == 0) size = whole_number(to_std(attrs.value(QStringLiteral("value"))));
            } else if (attr_name == u"category") {
                category = to_std(attrs.value(QStringLiteral("value")));
            }
            skip(xml);
        } else {
            skip(xml);
        }
    }
    // Must come before the guid fallback, which hashes the address finally chosen.
    if (nzb_url.empty()) nzb_url = link;
    if (guid.empty()) {
        const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(title + nzb_url),
                                                           QCryptographicHash::Md5);
        guid = digest.toHex().toStdString();
    }
    if (!title.empty() && !nzb_url.empty()) {
        // The values are matched to the struct's fields by position; several are strings, so a
        // swapped pair would still compile.
        out.items.push_back(NewznabItem{std::move(title), std::move(nzb_url), std::move(guid), size,
                                        std::move(category), std::move(pub_date)});
    }
}

void read_channel(QXmlStreamReader& xml, ParsedFeed& out) {
    while (!xml.atEnd()) {
        const auto tok = xml.readNext();
        if (tok == QXmlStreamReader::DTD) {
            xml.raiseError(QStringLiteral("DTD not allowed"));
            return;
        }
        // read_item and skip consume their own end tags, so this one closes the channel.
        if (tok == QXmlStreamReader::EndElement) return;
        if (tok != QXmlStreamReader::StartElement) continue;
        if (xml.namespaceUri().isEmpty() && xml.name() == u"item") {
            read_item(xml, out);
        } else {
            skip(xml);
        }
    }
}

std::string base_of(std::string_view api_url) {
    std::string base(api_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string enc(std::string_view s) { return system_utils::percent_encode(std::string(s)); }

// Categories are "5000,5040": the commas stay, every other character is encoded.
std::string enc_categories(std::string_view cats) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const auto comma = cats.find(',', start);
        out += enc(cats.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        out += ',';
        start = comma + 1;
    }
    return out;
}

}  // namespace

std::string size_text(std::int64_t bytes) { return size_text(bytes, shown_numbers()); }

std::string size_text(std::int64_t bytes, const NumberStyle& style) {
    constexpr double KB = 1024, MB = KB * 1024, GB = MB * 1024;
    const auto b = static_cast<double>(bytes);
    // The unit is chosen before rounding: 1048575 bytes is still below MB and shows as 1024 KB,
    // not 1 MB. Negative values fall through to bytes.
    if (b >= GB) return style.amount(b / GB, 1, ByteUnit::GB);
    if (b >= MB) return style.amount(b / MB, 0, ByteUnit::MB);
    if (b >= KB) return style.amount(b / KB, 0, ByteUnit::KB);
    return style.amount(b, 0, ByteUnit::B);
}

std::string NewznabItem::size_str() const { return size_text(size); }

ParsedFeed parse_rss(std::string_view data) {
    ParsedFeed out;
    QXmlStreamReader xml(QByteArray(data.data(), static_cast<qsizetype>(data.size())));
    bool root_seen = false;
    bool channel_done = false;
    while (!xml.atEnd()) {
        const auto tok = xml.readNext();
        if (tok == QXmlStreamReader::DTD) {
            xml.raiseError(QStringLiteral("DTD not allowed"));
            break;
        }
        if (tok != QXmlStreamReader::StartElement) continue;
        if (!root_seen) {
            // The root's name is not checked; only its position counts.
            root_seen = true;  // the root: look at its children
            continue;
        }
        // Only the first channel is read; a later one is skipped like any other element.
        if (!channel_done && xml.namespaceUri().isEmpty() && xml.name() == u"channel") {
            channel_done = true;
            read_channel(xml, out);
        } else {
            skip(xml);
        }
    }
    if (xml.hasError()) {
        // Items read before the error are dropped too, so a document cut off halfway yields none
        // rather than a partial list.
        out.items.clear();
        out.well_formed = false;
        out.error = xml.errorString().toStdString() + " (line " + std::to_string(xml.lineNumber()) + ")";
    } else if (!root_seen) {
        out.well_formed = false;
        out.error = "empty document";
    }
    return out;
}

std::string build_rss_feed_url(std::string_view api_url, std::string_view api_key, std::string_view categories,
                               int limit) {
    // The key is encoded so that a "&" or "=" in it cannot start another parameter.
    std::string url = base_of(api_url) + "/rss?t=-2&dl=1&i=1&r=" + enc(api_key) + "&num=" + std::to_string(limit);
    if (!categories.empty()) url += "&cat=" + enc_categories(categories);
    return url;
}

std::string build_rss_url(std::string_view api_url, std::string_view api_key, std::string_view categories,
                          int limit) {
    std::string url = base_of(api_url) + "/api?t=search&apikey=" + enc(api_key) + "&limit=" + std::to_string(limit) +
                      "&o=json";
    // An empty list leaves the parameter out altogether instead of sending it without a value.
    if (!categories.empty()) url += "&cat=" + enc_categories(categories);
    return url;
}

std::string build_caps_url(std::string_view api_url, std::string_view api_key) {
    return base_of(api_url) + "/api?t=caps&apikey=" + enc(api_key);
}

std::string mask_feed_secrets(std::string_view text, std::string_view secret) {
    // By value first (a key as a path segment has no shape to find it by), then by shape.
    return secret_mask::mask_addresses(secret_mask::mask(text, secret));
}

}  // namespace corvan::feeds
