#include "engine/codec/nzb_reader.h"

#include <memory>
#include <limits>

#include <QByteArray>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QXmlStreamReader>

#include "core/system/logging.h"
#include "core/system/name_chars.h"
#include "utils/nzb_handler.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.engine.usenet_downloader")
namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string us(const QString& s) { return s.toStdString(); }


// Decimal integer with surrounding white space and an optional sign; read from
// the attribute as it stands (no copy for the usual short ASCII number).
std::int64_t parse_int_attr(const QStringView text, const char* what) {
    auto is_space = [](char16_t c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    qsizetype i = 0;
    qsizetype end = text.size();
    while (i < end && is_space(text[i].unicode())) ++i;
    while (end > i && is_space(text[end - 1].unicode())) --end;
    bool negative = false;
    if (i < end && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    std::uint64_t value = 0;
    bool ok = i < end;
    for (; ok && i < end; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9' || value > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) -
                                             static_cast<std::uint64_t>(c - u'0')) / 10) {
            ok = false;
            break;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - u'0');
    }
    if (!ok) {
        throw NzbError(std::string("invalid literal for int() with base 10 in segment ") + what + ": '" +
                       text.toString().toStdString() + "'");
    }
    auto v = static_cast<std::int64_t>(value);
    return negative ? -v : v;
}

// A segment's declared size: never negative, never absurd.
std::int64_t parse_segment_bytes(const QStringView text) {
    const std::int64_t v = parse_int_attr(text, "bytes");
    if (v < 0 || v > MAX_SEGMENT_BYTES) {
        throw NzbError("NZB refused: segment size out of range: '" + text.toString().toStdString() + "'");
    }
    return v;
}

// The message-id as the NZB gives it: trimmed, without one enclosing pair of
// angle brackets (some writers keep them; the wire form adds its own).
std::string message_id_from(const QString& text) {
    std::string id = us(text.trimmed());
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
    return id;
}

// Replaces the characters that file names cannot hold.
QString replace_bad_chars(QString s) {
    static const QString bad = QStringLiteral("<>:/\\|?*\"");
    for (auto& ch : s) {
        if (bad.contains(ch)) ch = QChar('_');
    }
    return s;
}

// First `n` code points of `s`.
QString first_code_points(const QString& s, int n) {
    QString out;
    int count = 0;
    for (qsizetype i = 0; i < s.size() && count < n; ++i) {
        out.append(s[i]);
        if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) out.append(s[++i]);
        ++count;
    }
    return out;
}

QString stem_of(const std::filesystem::path& p) {
    const QString name = QString::fromStdString(p.filename().string());
    const qsizetype dot = name.lastIndexOf(QChar('.'));
    if (dot > 0 && dot < name.size() - 1) return name.left(dot);
    return name;
}

// Opens the NZB for streaming; the reader pulls it in small blocks.
std::unique_ptr<QFile> open_nzb(const std::filesystem::path& path) {
    auto file = std::make_unique<QFile>(QString::fromStdString(path.string()));
    if (!file->open(QIODevice::ReadOnly)) {
        throw NzbError("[Errno 2] No such file or directory: '" + path.string() + "'");
    }
    return file;
}

QString xml_error_text(const QXmlStreamReader& xml) {
    return QStringLiteral("%1: line %2, column %3")
        .arg(xml.errorString())
        .arg(xml.lineNumber())
        .arg(xml.columnNumber());
}

// The standard NZB document type line (a public identifier, no internal subset)
// is harmless: the reader never fetches the DTD it names. A declaration with an
// internal subset could declare entities (entity expansion, external entities)
// and is refused.
bool harmless_dtd(const QXmlStreamReader& xml) {
    return xml.entityDeclarations().isEmpty() && xml.notationDeclarations().isEmpty() &&
           !xml.text().contains(QLatin1Char('['));
}

// Skips the element the reader stands on (its start tag already read).
void skip_element(QXmlStreamReader& xml) { xml.skipCurrentElement(); }

// Reads the text content of the element the reader stands on; child elements
// are skipped, only the text directly inside counts.
QString element_text(QXmlStreamReader& xml, bool* present) {
    QString text;
    bool any = false;
    int depth = 1;
    while (depth > 0 && !xml.atEnd()) {
        auto tok = xml.readNext();
        if (tok == QXmlStreamReader::StartElement) {
            ++depth;
        } else if (tok == QXmlStreamReader::EndElement) {
            --depth;
        } else if (tok == QXmlStreamReader::Characters && depth == 1) {
            text += xml.text();
            any = true;
        } else if (tok == QXmlStreamReader::DTD) {
            break;
        }
    }
    if (present) *present = any;
    return text;
}

}  // namespace

std::string filename_from_subject(const std::string& subject) {
    static const QRegularExpression quoted(QStringLiteral("\"([^\"]+)\""));
    static const QRegularExpression counter(QStringLiteral("\\s*\\(\\d+/\\d+\\)\\s*$"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression yenc(QStringLiteral("\\s*yEnc\\s*$"),
                                         QRegularExpression::UseUnicodePropertiesOption |
                                             QRegularExpression::CaseInsensitiveOption);
    const QString subj = qs(subject);
    auto m = quoted.match(subj);
    if (m.hasMatch()) return us(replace_bad_chars(m.captured(1)));

    QString cleaned = subj;
    cleaned.replace(counter, QString());
    cleaned = cleaned.trimmed();
    cleaned.replace(yenc, QString());
    cleaned = cleaned.trimmed();
    if (!cleaned.isEmpty()) return us(replace_bad_chars(cleaned));
    return us(replace_bad_chars(first_code_points(subj, 100)));
}

namespace {

std::vector<NZBFile> parse_nzb_stream(QXmlStreamReader& xml) {
    // Entity declarations could only come from a DTD, and any DTD is refused below,
    // so no entity is ever expanded beyond the predefined ones.
    std::vector<NZBFile> files;
    QString root_ns;
    bool have_root = false;
    std::size_t total_segments = 0;

    auto fail_on_dtd = [&]() {
        if (!harmless_dtd(xml)) throw NzbError("NZB refused: document type declarations with an internal subset are not allowed");
    };

    while (!xml.atEnd()) {
        auto tok = xml.readNext();
        if (tok == QXmlStreamReader::DTD) fail_on_dtd();
        if (tok == QXmlStreamReader::EntityReference) throw NzbError("NZB refused: entity reference");
        if (tok != QXmlStreamReader::StartElement) continue;
        if (!have_root) {
            have_root = true;
            root_ns = xml.namespaceUri().toString();
            continue;
        }
        // A direct child of the root (deeper levels are consumed below).
        if (xml.namespaceUri() != root_ns || xml.name() != QLatin1String("file")) {
            skip_element(xml);
            continue;
        }
        NZBFile nf;
        nf.subject = us(xml.attributes().value(QLatin1String("subject")).toString());
        nf.filename = filename_from_subject(nf.subject);
        bool seen_groups = false;
        bool seen_segments = false;
        // Children of the file element.
        while (!xml.atEnd()) {
            auto t = xml.readNext();
            if (t == QXmlStreamReader::DTD) fail_on_dtd();
            if (t == QXmlStreamReader::EndElement) break;  // end of <file>
            if (t != QXmlStreamReader::StartElement) continue;
            const bool in_ns = xml.namespaceUri() == root_ns;
            const bool is_groups = in_ns && xml.name() == QLatin1String("groups") && !seen_groups;
            const bool is_segments = in_ns && xml.name() == QLatin1String("segments") && !seen_segments;
            if (!is_groups && !is_segments) {
                skip_element(xml);
                continue;
            }
            if (is_groups) seen_groups = true;
            if (is_segments) seen_segments = true;
            while (!xml.atEnd()) {
                auto c = xml.readNext();
                if (c == QXmlStreamReader::DTD) fail_on_dtd();
                if (c == QXmlStreamReader::EndElement) break;  // end of groups/segments
                if (c != QXmlStreamReader::StartElement) continue;
                const bool child_ns = xml.namespaceUri() == root_ns;
                if (is_groups && child_ns && xml.name() == QLatin1String("group")) {
                    bool present = false;
                    QString text = element_text(xml, &present);
                    if (present && !text.isEmpty()) nf.groups.push_back(us(text.trimmed()));
                } else if (is_segments && child_ns && xml.name() == QLatin1String("segment")) {
                    NzbSegment seg;
                    const auto attrs = xml.attributes();
                    if (attrs.hasAttribute(QLatin1String("number")))
                        seg.number = parse_int_attr(attrs.value(QLatin1String("number")), "number");
                    if (attrs.hasAttribute(QLatin1String("bytes")))
                        seg.bytes = parse_segment_bytes(attrs.value(QLatin1String("bytes")));
                    seg.message_id = message_id_from(element_text(xml, nullptr));
                    nf.segments.push_back(std::move(seg));
                } else {
                    skip_element(xml);
                }
            }
        }
        std::stable_sort(nf.segments.begin(), nf.segments.end(),
                         [](const NzbSegment& a, const NzbSegment& b) { return a.number < b.number; });
        for (const auto& s : nf.segments) {
            if (__builtin_add_overflow(nf.total_bytes, s.bytes, &nf.total_bytes)) {
                throw NzbError("NZB refused: total size of '" + nf.filename + "' overflows");
            }
        }
        total_segments += nf.segments.size();
        files.push_back(std::move(nf));
    }
    if (xml.hasError()) throw NzbError(us(xml_error_text(xml)));
    if (!have_root) throw NzbError("no element found: line 1, column 0");
    log()->info("NZB parsed: {} file(s), {} total segments", files.size(), total_segments);
    return files;
}

}  // namespace

std::string nzb_nothing_to_fetch(const std::vector<NZBFile>& files) {
    if (files.empty()) return "no file entries";
    for (const NZBFile& f : files) {
        if (!f.segments.empty()) return {};
    }
    return "no file lists an article";
}

std::vector<NZBFile> parse_nzb_data(std::string_view data) {
    QXmlStreamReader xml(QByteArray::fromRawData(data.data(), static_cast<qsizetype>(data.size())));
    return parse_nzb_stream(xml);
}

std::vector<NZBFile> parse_nzb(const std::filesystem::path& path) {
    auto file = open_nzb(path);
    QXmlStreamReader xml(file.get());
    auto files = parse_nzb_stream(xml);
    if (file->error() != QFileDevice::NoError) {
        throw NzbError("cannot read '" + path.string() + "': " + file->errorString().toStdString());
    }
    return files;
}


std::optional<std::string> detect_password(const std::filesystem::path& p) {
    using RE = QRegularExpression;
    const auto U = RE::UseUnicodePropertiesOption;
    const auto UI = RE::UseUnicodePropertiesOption | RE::CaseInsensitiveOption;
    static const RE single_brace(QStringLiteral("\\{(.+?)\\}"), U);
    static const RE bracket(QStringLiteral("\\[([^\\[\\]]+)\\]\\s*$"), U);
    static const RE bracket_reject(QStringLiteral("^(?:\\d{4}$|\\d+p$)"), U);
    static const RE later[] = {
        RE(QStringLiteral("\\(pw[\\s=_-]+(.+?)\\)"), UI),
        RE(QStringLiteral("\\(pass[\\s=_-]+(.+?)\\)"), UI),
        RE(QStringLiteral("[._]pw[\\s=_-]+([^\\s._]+)"), UI),
        RE(QStringLiteral("[._]pass[\\s=_-]+([^\\s._]+)"), UI),
        RE(QStringLiteral("-pass([A-Za-z0-9!@#$%^&*]{4,})"), U),
    };
    const QString stem = stem_of(p);
    // The "{{ ... }}" tag is read as the NZB naming reads it back (a "}}" inside stays).
    if (auto tagged = NZBHandler::password_from_name(us(stem))) return tagged;
    if (auto m = single_brace.match(stem); m.hasMatch()) return us(m.captured(1).trimmed());
    auto b = bracket.match(stem);
    if (b.hasMatch() && !bracket_reject.match(b.captured(1)).hasMatch()) return us(b.captured(1).trimmed());
    for (const auto& re : later) {
        auto m = re.match(stem);
        if (m.hasMatch()) return us(m.captured(1).trimmed());
    }
    return std::nullopt;
}

std::optional<std::string> detect_password_from_nzb(const std::filesystem::path& nzb_path) {
    try {
        auto file = open_nzb(nzb_path);
        QXmlStreamReader xml(file.get());
        QString root_ns;
        bool have_root = false;
        bool seen_head = false;
        while (!xml.atEnd()) {
            auto tok = xml.readNext();
            if (tok == QXmlStreamReader::DTD && !harmless_dtd(xml)) return std::nullopt;
            if (tok != QXmlStreamReader::StartElement) continue;
            if (!have_root) {
                have_root = true;
                root_ns = xml.namespaceUri().toString();
                continue;
            }
            if (seen_head || xml.namespaceUri() != root_ns || xml.name() != QLatin1String("head")) {
                xml.skipCurrentElement();
                continue;
            }
            seen_head = true;
            while (!xml.atEnd()) {
                auto c = xml.readNext();
                if (c == QXmlStreamReader::EndElement) break;
                if (c != QXmlStreamReader::StartElement) continue;
                if (xml.namespaceUri() != root_ns || xml.name() != QLatin1String("meta")) {
                    xml.skipCurrentElement();
                    continue;
                }
                const QString type = xml.attributes().value(QLatin1String("type")).toString();
                bool present = false;
                const QString text = element_text(xml, &present);
                if (type.toLower() == QLatin1String("password") && present && !text.isEmpty())
                    return us(text.trimmed());
            }
            return std::nullopt;  // only the first head counts
        }
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

// Any part of a password, even its first and last character or its length, narrows a
// guess; a log line only says that there is one.
std::string _mask_pw(const std::optional<std::string>& /*pw*/) { return "***"; }

bool is_valid_message_id(std::string_view id) {
    if (id.empty() || id.size() > MAX_MESSAGE_ID_LENGTH) return false;
    for (unsigned char c : id) {
        if (c < 0x21 || c == 0x7f || c == '<' || c == '>') return false;
    }
    return true;
}

std::string safe_path_component(std::string_view name, std::string_view fallback) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') {
            out.push_back('_');
        } else if (const std::size_t n = unsafe_name_char_length(name, i)) {
            out.push_back('_');  // a C1 control, a bidirectional control, a line separator
            i += n - 1;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    if (out.empty() || out == "." || out == "..") return std::string(fallback);
    constexpr std::size_t kMax = 255;
    if (out.size() > kMax) {
        // Keep a short extension and cut the stem at a character boundary.
        std::string ext;
        const auto dot = out.rfind('.');
        if (dot != std::string::npos && dot > 0 && out.size() - dot <= 16) ext = out.substr(dot);
        std::size_t cut = kMax - ext.size();
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out = out.substr(0, cut) + ext;
    }
    return out;
}

}  // namespace corvan
