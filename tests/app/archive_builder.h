/*
 * Both writers take the same list of members, build the whole archive in memory and then write it
 * out in one go. The tar path lays out a header block per member, followed by padded data, and
 * gzips the result through zlib. The ZIP path grows two buffers in step, the local entries and the
 * central directory, and joins them at the end. List order is archive order, and names and link
 * targets are stored as given apart from length limits and a folder's slash.
 */
#pragma once

// Writes small tar.gz and ZIP archives member by member, hostile members included
// ("../x", absolute names, links, devices), for the unpacking and update tests.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

namespace corvan::testing {

struct Member {
    Member(std::string n, std::string d = {}, char t = '0', unsigned m = 0644, std::string l = {})
        : name(std::move(n)), data(std::move(d)), type(t), mode(m), link(std::move(l)) {}
    std::string name;
    std::string data;
    char type = '0';  // tar type: '0' file, '5' folder, '2' symlink, '1' hard link, '3' char device
    unsigned mode = 0644;
    std::string link;  // target of a link
};

inline std::string tar_bytes(const std::vector<Member>& members) {
    std::string out;
    for (const auto& m : members) {
        char h[512] = {};
        // Holds 99 bytes and the terminator; a longer name is cut.
        std::snprintf(h, 100, "%s", m.name.c_str());
        std::snprintf(h + 100, 8, "%07o", m.mode);
        std::snprintf(h + 108, 8, "%07o", 0);
        std::snprintf(h + 116, 8, "%07o", 0);
        // Only a regular file announces a size, matching the data step below; otherwise a reader
        // would take the next header for content.
        std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(m.type == '0' ? m.data.size() : 0));
        std::snprintf(h + 136, 12, "%011o", 1700000000u);
        // The checksum is defined over the header with its own field filled with spaces, so this
        // must precede the sum.
        std::memset(h + 148, ' ', 8);
        h[156] = m.type;
        std::snprintf(h + 157, 100, "%s", m.link.c_str());
        std::memcpy(h + 257, "ustar", 6);
        std::memcpy(h + 263, "00", 2);
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        std::snprintf(h + 148, 8, "%06o", sum);
        h[155] = ' ';
        out.append(h, 512);
        if (m.type == '0') {
            out += m.data;
            // Pads to a full block: 700 bytes get 324 zeros, while 512 get none thanks to the
            // outer modulo.
            out.append((512 - m.data.size() % 512) % 512, '\0');
        }
    }
    // Two zero blocks mark the end of a tar archive.
    out.append(1024, '\0');
    return out;
}

inline void write_tar_gz(const std::filesystem::path& file, const std::vector<Member>& members) {
    const std::string raw = tar_bytes(members);
    gzFile gz = gzopen(file.c_str(), "wb");
    if (!gz) throw std::runtime_error("gzopen failed");
    gzwrite(gz, raw.data(), static_cast<unsigned>(raw.size()));
    gzclose(gz);
}

// Stored (uncompressed) ZIP with Unix modes; a symlink is a member whose mode says so.
inline void write_zip(const std::filesystem::path& file, const std::vector<Member>& members) {
    std::string out, cd;
    auto u16 = [](std::string& s, unsigned v) {
        s += static_cast<char>(v & 0xff);
        s += static_cast<char>((v >> 8) & 0xff);
    };
    auto u32 = [](std::string& s, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    for (const auto& m : members) {
        const std::string& data = m.type == '2' ? m.link : m.data;
        // A hard link has no kind here and becomes a regular file holding its data.
        const unsigned kind = m.type == '5' ? 0040000 : m.type == '2' ? 0120000 : m.type == '3' ? 0020000 : 0100000;
        // A folder needs a non-empty name, since back() is read.
        const std::string name = m.type == '5' && m.name.back() != '/' ? m.name + "/" : m.name;
        const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                          static_cast<uInt>(data.size())));
        // Taken before the local header is appended, as the central entry must point at its start.
        const auto offset = static_cast<std::uint32_t>(out.size());
        u32(out, 0x04034b50); u16(out, 20); u16(out, 0); u16(out, 0); u16(out, 0); u16(out, 0x5821);
        u32(out, crc); u32(out, static_cast<std::uint32_t>(data.size())); u32(out, static_cast<std::uint32_t>(data.size()));
        u16(out, static_cast<unsigned>(name.size())); u16(out, 0);
        out += name + data;
        // The 3 in the high byte declares a Unix host, which makes readers take the mode from the
        // attributes below.
        u32(cd, 0x02014b50); u16(cd, (3 << 8) | 20); u16(cd, 20); u16(cd, 0); u16(cd, 0); u16(cd, 0); u16(cd, 0x5821);
        u32(cd, crc); u32(cd, static_cast<std::uint32_t>(data.size())); u32(cd, static_cast<std::uint32_t>(data.size()));
        u16(cd, static_cast<unsigned>(name.size())); u16(cd, 0); u16(cd, 0); u16(cd, 0); u16(cd, 0);
        // The Unix mode sits in the upper half: a folder with 0755 gives 040755, stored as
        // 0x41ED0000.
        u32(cd, (kind | m.mode) << 16); u32(cd, offset);
        cd += name;
    }
    const auto cd_offset = static_cast<std::uint32_t>(out.size());
    out += cd;
    u32(out, 0x06054b50); u16(out, 0); u16(out, 0);
    u16(out, static_cast<unsigned>(members.size())); u16(out, static_cast<unsigned>(members.size()));
    u32(out, static_cast<std::uint32_t>(cd.size())); u32(out, cd_offset); u16(out, 0);
    std::ofstream(file, std::ios::binary) << out;
}

}  // namespace corvan::testing
