/*
 * Turns the text of a directory listing into entries, sorts them for display, and supplies the
 * path, name, size and encoding helpers around them. parse_list cuts the text into lines and gives
 * each to parse_entry_line, whose second result tells a skipped entry from a line that is no entry
 * at all. The functions keep no state between calls. Names stay as the server sent them; replacing
 * characters for local use is a separate step in local_file_name, and is_safe_local_name is meant
 * for its result.
 */
#include "app/remote/ftp_listing.h"
#include "i18n/shown_numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <QString>

#include "core/system/name_chars.h"

namespace corvan::remote {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string fixed(double value, int decimals) {
    // printf rounds with the current rounding mode (to nearest, ties to even on the
    // binary value), which is what the size texts want.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

// Sort key only. Qt lowers letters beyond ASCII too, and bytes that are not valid UTF-8 change
// just the key, never the entry's name.
std::string lower_key(const std::string& name) {
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toLower().toStdString();
}

}  // namespace

namespace {

// parse_list_line, and whether the line had the nine fields of an entry at all ("." and
// ".." have them and still give nothing).
std::optional<FtpListingEntry> parse_entry_line(std::string_view line, bool& entry_shaped) {
    entry_shaped = false;
    std::string_view fields[9];
    std::size_t pos = 0;
    int count = 0;
    while (count < 9) {
        if (count == 8) {
            // The name starts after the one blank that ends the date: blanks of its own,
            // leading ones included, are part of it.
            if (pos < line.size() && is_blank(line[pos])) ++pos;
            if (pos >= line.size()) break;
            fields[count++] = line.substr(pos);
            break;
        }
        while (pos < line.size() && is_blank(line[pos])) ++pos;
        if (pos >= line.size()) break;
        std::size_t end = pos;
        while (end < line.size() && !is_blank(line[end])) ++end;
        fields[count++] = line.substr(pos, end - pos);
        pos = end;
    }
    // Lines such as "total 12" end here with entry_shaped still false, which parse_list relies on
    // to spot the rest of a broken name.
    if (count < 9) return std::nullopt;
    entry_shaped = true;
    FtpListingEntry entry;
    entry.name = std::string(fields[8]);
    if (entry.name == "." || entry.name == "..") return std::nullopt;
    entry.is_dir = !line.empty() && line.front() == 'd';
    std::int64_t size = 0;
    const auto& sf = fields[4];
    auto [ptr, ec] = std::from_chars(sf.data(), sf.data() + sf.size(), size);
    // The number must fill the whole field: "4096" counts, while "12K" or a value too large for 64
    // bits gives 0. The entry is kept either way.
    entry.size = (ec == std::errc() && ptr == sf.data() + sf.size()) ? size : 0;
    entry.date_str = std::string(fields[5]) + " " + std::string(fields[6]) + " " + std::string(fields[7]);
    return entry;
}

}  // namespace

std::optional<FtpListingEntry> parse_list_line(std::string_view line) {
    bool entry_shaped = false;
    return parse_entry_line(line, entry_shaped);
}

std::vector<FtpListingEntry> parse_list(std::string_view text) {
    std::vector<FtpListingEntry> out;
    std::size_t pos = 0;
    // Starts false, so a heading such as "total 12" before the first entry is dropped and not
    // glued to a name.
    bool after_entry = false;  // the line before was an entry (or the rest of its name)
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        bool entry_shaped = false;
        if (auto entry = parse_entry_line(line, entry_shaped)) {
            out.push_back(std::move(*entry));
            after_entry = true;
        } else if (after_entry && !entry_shaped && !line.empty()) {
            // A server writes a name as it is: a line break in it splits the entry's line,
            // and what follows is the rest of that name, not an entry of its own.
            out.back().name += '\n';
            out.back().name += line;
        } else {
            // Reached by "." and "..", by empty lines and by stray text. Clearing the flag keeps a
            // following fragment from being added to an entry it does not belong to.
            after_entry = false;
        }
        pos = end + 1;
    }
    return out;
}

// Directories first, then by lower-case name; names equal in lower case keep the server's order. A
// file "b", a directory "Z" and a file "A" come out as Z, A, b.
void sort_listing(std::vector<FtpListingEntry>& entries) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(entries.size());
    // Each key is computed once here, not in every comparison. The index leads back to the entry,
    // which must stay in place while the comparison reads is_dir from it; entries are moved only
    // after the sort.
    for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(lower_key(entries[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        bool da = entries[a.second].is_dir, db = entries[b.second].is_dir;
        if (da != db) return da;
        // Code point order: UTF-8 byte order is code point order.
        return a.first < b.first;
    });
    std::vector<FtpListingEntry> sorted;
    sorted.reserve(entries.size());
    for (auto& k : keys) sorted.push_back(std::move(entries[k.second]));
    entries = std::move(sorted);
}

// A name that starts with "/" replaces the current folder, and an empty folder gives the name
// alone. remote_file_path differs in both: it always appends, and an empty folder gives "/name".
std::string join_remote(std::string_view current, std::string_view name) {
    if (!name.empty() && name.front() == '/') return std::string(name);
    if (current.empty() || current.back() == '/') return std::string(current) + std::string(name);
    return std::string(current) + "/" + std::string(name);
}

// "/a/b/" gives "/a" and "/a//b" gives "/a" as well. "/a", "/", an empty path and a bare "a" all
// give "/", so going up repeatedly ends at the root.
std::string parent_dir(std::string_view current) {
    std::string_view rest = current;
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::size_t slash = rest.rfind('/');
    if (slash == std::string_view::npos) return "/";
    std::string_view parent = rest.substr(0, slash);
    // A parent made of slashes alone is kept as it is: "//a" gives "/". For an empty parent the
    // test is true too, and the last line turns it into "/".
    bool only_slashes = std::all_of(parent.begin(), parent.end(), [](char c) { return c == '/'; });
    if (!only_slashes)
        while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    return parent.empty() ? "/" : std::string(parent);
}

std::string remote_file_path(std::string_view dir, std::string_view name) {
    if (!dir.empty() && dir.back() == '/') return std::string(dir) + std::string(name);
    return std::string(dir) + "/" + std::string(name);
}

bool has_line_break(std::string_view text) {
    // The length is given because the set includes the NUL character, at which a plain C string
    // would end. A NUL in a name therefore counts as a line break.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Accepts one path component only. Both slashes are refused on every platform, so a name cannot
// lead into another folder.
bool is_safe_local_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (has_line_break(name)) return false;
    return name.find_first_of("/\\") == std::string_view::npos;
}

// One underscore for each replaced character, not for each byte. Different remote names can meet
// in one local name: "a\nb" and "a\tb" both become "a_b".
std::string local_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f) {
            out.push_back('_');
        } else if (const std::size_t n = unsafe_name_char_length(name, i)) {
            out.push_back('_');  // a C1 control, a bidirectional control, a line separator
            // The loop adds the last step itself, so a character of 2 bytes moves i on by 1 here
            // and by 1 there.
            i += n - 1;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string table_size_text(std::int64_t s) {
    const double d = static_cast<double>(s);
    if (s >= 1073741824LL) return shown_numbers().amount(d / 1073741824.0, 2, ByteUnit::GB);
    if (s >= 1048576LL) return shown_numbers().amount(d / 1048576.0, 1, ByteUnit::MB);
    if (s >= 1024LL) return shown_numbers().amount(d / 1024.0, 0, ByteUnit::KB);
    return shown_numbers().amount(static_cast<double>(s), 0, ByteUnit::B);
}

// Uses just two units: 512 bytes are passed on as 0.5 KB without decimals, and 3 GB as 3072 MB.
std::string progress_size_text(std::int64_t n) {
    const double d = static_cast<double>(n);
    if (n >= 1048576LL) return shown_numbers().amount(d / 1048576.0, 1, ByteUnit::MB);
    return shown_numbers().amount(d / 1024.0, 0, ByteUnit::KB);
}

std::string progress_percent_text(std::int64_t done, std::int64_t total) {
    // Capped because a file can grow past its listed size: 150 of 100 bytes shows 100 percent.
    double pct = std::min(static_cast<double>(done) / static_cast<double>(total) * 100.0, 100.0);
    return shown_numbers().percent(pct, 0);
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // Latin-1 values equal the code points, so two bytes are enough: 0xE4 becomes 0xC3
            // 0xA4.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// The reverse of latin1_to_utf8; one character outside Latin-1 makes the whole text fail, so
// nothing is dropped silently.
std::optional<std::string> utf8_to_latin1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
            unsigned char n = static_cast<unsigned char>(text[i + 1]);
            if ((n & 0xC0) != 0x80) return std::nullopt;
            out.push_back(static_cast<char>(((c & 0x1F) << 6) | (n & 0x3F)));
            ++i;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace corvan::remote
