#include "engine/codec/article_encoder.h"

#include <array>
#include <cstring>

#include <openssl/rand.h>

#include "engine/codec/crc32.h"
#include "engine/codec/yenc.h"

namespace corvan {

namespace {

// Uniform random index below `n` from the OpenSSL generator (rejection sampling).
std::size_t random_index(std::size_t n) {
    const unsigned limit = 256u - (256u % static_cast<unsigned>(n));
    for (;;) {
        unsigned char b = 0;
        if (RAND_bytes(&b, 1) != 1) throw std::runtime_error("random source failed");
        if (b < limit) return b % n;
    }
}

int digits(long long v) {
    int d = 1;
    while (v >= 10) {
        v /= 10;
        ++d;
    }
    return d;
}

void append_padded(std::string& out, long long v, int width) {
    std::string s = std::to_string(v);
    if (static_cast<int>(s.size()) < width) out.append(static_cast<std::size_t>(width) - s.size(), '0');
    out += s;
}

}  // namespace

void check_header_value(std::string_view what, std::string_view value) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) return;
    std::string shown;
    for (char c : value) {
        if (c == '\r') shown += "\\r";
        else if (c == '\n') shown += "\\n";
        else if (c == '\0') shown += "\\0";
        else shown += c;
    }
    throw HeaderValueError(std::string(what) + " contains a line break or NUL character: \"" +
                           shown + "\"");
}

std::string new_message_id() {
    std::array<unsigned char, 16> u{};
    if (RAND_bytes(u.data(), static_cast<int>(u.size())) != 1) {
        throw std::runtime_error("random source failed");
    }
    u[6] = static_cast<unsigned char>((u[6] & 0x0F) | 0x40);  // version 4
    u[8] = static_cast<unsigned char>((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    id.reserve(32 + 1 + std::strlen(MESSAGE_ID_HOST));
    for (unsigned char b : u) {
        id += hex[b >> 4];
        id += hex[b & 15];
    }
    id += '@';
    id += MESSAGE_ID_HOST;
    return id;
}

const std::vector<std::string>& random_email_domains() {
    static const std::vector<std::string> domains{"newsmail.invalid", "postbox-relay.invalid",
                                                  "usenet-drop.invalid", "quietpost.invalid"};
    return domains;
}

std::string random_email_address() {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string user;
    for (int i = 0; i < 12; ++i) user += alphabet[random_index(36)];
    const auto& domains = random_email_domains();
    return user + "@" + domains[random_index(domains.size())];
}

std::string rfc2822_date_gmt(std::time_t t) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                  tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

std::string make_subject(int file_num, int total_files, std::string_view filename, int seg_num,
                         int file_segments, std::uint64_t file_size) {
    std::string s;
    s.reserve(filename.size() + 64);
    s += '[';
    append_padded(s, file_num, digits(total_files));
    s += '/';
    s += std::to_string(total_files);
    s += "] - \"";
    s.append(filename);
    s += "\" yEnc (";
    append_padded(s, seg_num, digits(file_segments));
    s += '/';
    s += std::to_string(file_segments);
    s += ") ";
    s += std::to_string(file_size);
    return s;
}

std::string to_latin1(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + static_cast<std::size_t>(len) > in.size()) {
            out += '?';
            ++i;
            continue;
        }
        std::uint32_t cp = c & (0x7F >> len);
        bool ok = true;
        for (int k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(in[i + static_cast<std::size_t>(k)]);
            if ((cc & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // An overlong form ("\xC0\x8A" for LF) is malformed too: decoding it would turn
        // a name that passed the CR/LF/NUL check into a line break on the wire.
        static constexpr std::uint32_t MIN_FOR_LEN[] = {0, 0, 0x80, 0x800, 0x10000};
        if (!ok || cp < MIN_FOR_LEN[len]) {
            out += '?';
            ++i;
            continue;
        }
        out += cp <= 0xFF ? static_cast<char>(cp) : '?';
        i += static_cast<std::size_t>(len);
    }
    return out;
}

std::string make_head_prefix(std::string_view poster, const std::vector<std::string>& newsgroups) {
    std::string h = "From: ";
    h += to_latin1(poster);
    h += "\r\nNewsgroups: ";
    for (std::size_t i = 0; i < newsgroups.size(); ++i) {
        if (i) h += ',';
        h += to_latin1(newsgroups[i]);
    }
    h += "\r\n";
    return h;
}

void build_article(QueuedArticle& out, const ArticleFileInfo& file, int seg_num,
                   std::uint64_t offset, std::span<const std::uint8_t> chunk,
                   std::string_view date) {
    out.message_id = new_message_id();
    out.subject = make_subject(file.file_num, file.total_files, file.filename, seg_num,
                               file.file_segments, file.file_size);
    out.filename = file.filename;
    out.number = seg_num;
    out.raw_bytes = static_cast<std::int64_t>(chunk.size());
    out._requeue_count = 0;

    std::string head;
    head.reserve(file.head_prefix.size() + 2 * file.filename_wire.size() + 320);
    head += file.head_prefix;
    head += "Subject: ";
    head += make_subject(file.file_num, file.total_files, file.filename_wire, seg_num,
                         file.file_segments, file.file_size);
    head += "\r\nMessage-ID: <";
    head += out.message_id;
    head += ">\r\nDate: ";
    head += date;
    head += "\r\nUser-Agent: ";
    head += USER_AGENT;
    head += "\r\n\r\n=ybegin part=";
    head += std::to_string(seg_num);
    head += " total=";
    head += std::to_string(file.file_segments);
    head += " line=";
    head += std::to_string(YENC_LINE_LENGTH);
    head += " size=";
    head += std::to_string(file.file_size);
    head += " name=";
    head += file.filename_wire;
    head += "\r\n=ypart begin=";
    head += std::to_string(offset + 1);
    head += " end=";
    head += std::to_string(offset + chunk.size());
    head += "\r\n";

    // The "=yend" line, given the part's CRC.
    const auto yend = [&](std::uint32_t crc) {
        std::string tail = "\r\n=yend size=";
        tail += std::to_string(chunk.size());
        tail += " part=";
        tail += std::to_string(seg_num);
        tail += " pcrc32=";
        tail += crc32_hex(crc);
        tail += "\r\n";
        return tail;
    };

    ArticleBuffer& a = out.article;
    if (const YencNativeLibrary* lib = _yenc_lib()) {
        // The optional library hands back its own buffer; it passed a self-check
        // against the own encoder, so its text escapes "." like ours.
        auto [text, crc_hex] = lib->encode(chunk);
        const std::string tail = yend(crc32(chunk.data(), chunk.size()));
        char* p = a.prepare(head.size() + text.size() + tail.size());
        std::memcpy(p, head.data(), head.size());
        std::memcpy(p + head.size(), text.data(), text.size());
        std::memcpy(p + head.size() + text.size(), tail.data(), tail.size());
        a.set_size(head.size() + text.size() + tail.size());
    } else {
        // The CRC is taken by the encoder along the way; the "=yend" line's length
        // is known before (its CRC has eight digits).
        const std::size_t tail_size = yend(0).size();
        char* const begin = a.prepare(head.size() + yenc_encode_bound(chunk.size()) + tail_size);
        char* p = begin;
        std::memcpy(p, head.data(), head.size());
        p += head.size();
        std::uint32_t crc = 0;
        p += yenc_encode_crc(chunk.data(), chunk.size(), reinterpret_cast<std::uint8_t*>(p), crc);
        const std::string tail = yend(crc);
        std::memcpy(p, tail.data(), tail.size());
        p += tail.size();
        a.set_size(static_cast<std::size_t>(p - begin));
    }
    out.bytes = static_cast<std::int64_t>(a.size());
}

}  // namespace corvan
