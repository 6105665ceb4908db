// PAR2 2.0 packets, volume plan and layout, and the output files of a recovery set.

#include "par2_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace corvan::par2 {

namespace fs = std::filesystem;

namespace {

// Builds the packets of a recovery set as byte strings, decides how recovery slices divide into
// volumes and at which offset each packet sits, and puts bytes on disk through temporary files.
// Packets share a 64-byte header whose MD5 covers everything from byte 32 on, so the set id has to
// be known before a packet is built. Planning and layout work only with counts and sizes; no
// packet contents are needed beyond their lengths. The offsets they give are meant for positioned
// writes, and a file gets its final name only on commit.
constexpr char MAGIC[8] = {'P', 'A', 'R', '2', '\0', 'P', 'K', 'T'};
// The types are spelled out as exact 16-byte arrays because they contain zero bytes and are copied
// with sizeof, which for a string literal would also count a terminator.
constexpr char TYPE_MAIN[16] = {'P', 'A', 'R', ' ', '2', '.', '0', '\0', 'M', 'a', 'i', 'n', '\0', '\0', '\0', '\0'};
constexpr char TYPE_FILE_DESC[16] = {'P', 'A', 'R', ' ', '2', '.', '0', '\0', 'F', 'i', 'l', 'e', 'D', 'e', 's', 'c'};
constexpr char TYPE_IFSC[16] = {'P', 'A', 'R', ' ', '2', '.', '0', '\0', 'I', 'F', 'S', 'C', '\0', '\0', '\0', '\0'};
constexpr char TYPE_RECOVERY[16] = {'P', 'A', 'R', ' ', '2', '.', '0', '\0', 'R', 'e', 'c', 'v', 'S', 'l', 'i', 'c'};
constexpr char TYPE_CREATOR[16] = {'P', 'A', 'R', ' ', '2', '.', '0', '\0', 'C', 'r', 'e', 'a', 't', 'o', 'r', '\0'};
constexpr std::string_view CREATOR = "Corvan Uploader parpar 1.0";

// The fetch runs once, under the thread-safe initialisation of a local static, and every digest
// reuses the result, which spares a provider lookup each time.
const EVP_MD* md5_method() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (!md) {
        throw std::runtime_error("MD5 is not available from OpenSSL");
    }
    return md;
}

void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

void put_le(std::uint8_t* out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
    }
}

void put_hash(std::string& out, const Md5Hash& h) {
    out.append(reinterpret_cast<const char*>(h.data()), h.size());
}

// Rounds up to the next multiple of 4 with zero bytes: 26 becomes 28, while 28 stays as it is.
void pad4(std::string& out) {
    out.resize((out.size() + 3) / 4 * 4, '\0');
}

// A whole packet: header (magic, length, packet MD5, set id, type) and body.
std::string packet(const Md5Hash& set_id, const char (&type)[16], std::string_view body) {
    std::string p;
    p.reserve(PACKET_HEADER_SIZE + body.size());
    p.append(MAGIC, sizeof MAGIC);
    put_le(p, PACKET_HEADER_SIZE + body.size(), 8);
    // Placeholder for the packet MD5 at offset 16, filled in below once the set id, type and body
    // it covers are in place.
    p.append(16, '\0');
    put_hash(p, set_id);
    p.append(type, sizeof type);
    p.append(body);
    const Md5Hash h = md5_of(p.data() + 32, p.size() - 32);
    std::memcpy(p.data() + 16, h.data(), h.size());
    return p;
}

unsigned bit_count(std::uint32_t v) {  // number of bits up to the highest set one
    unsigned n = 0;
    for (; v; v >>= 1) {
        ++n;
    }
    return n;
}

// The width test keeps the unsigned subtraction from wrapping when the number is already longer
// than the field.
std::string padded_number(std::uint32_t v, std::size_t width) {
    std::string s = std::to_string(v);
    return std::string(width > s.size() ? width - s.size() : 0, '0') + s;
}

}  // namespace

Md5::Md5() : _ctx(EVP_MD_CTX_new()) {
    if (!_ctx || EVP_DigestInit_ex2(_ctx, md5_method(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is released here;
        // freeing a null one is harmless.
        EVP_MD_CTX_free(_ctx);
        throw std::runtime_error("cannot start MD5");
    }
}

Md5::~Md5() {
    EVP_MD_CTX_free(_ctx);
}

void Md5::update(const void* data, std::size_t size) {
    EVP_DigestUpdate(_ctx, data, size);
}

Md5Hash Md5::finish() {
    Md5Hash h{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(_ctx, h.data(), &len);
    // A finalised context takes no more data until it is initialised again.
    EVP_DigestInit_ex2(_ctx, md5_method(), nullptr);
    return h;
}

Md5Hash md5_of(const void* data, std::size_t size) {
    Md5 md5;
    md5.update(data, size);
    return md5.finish();
}

std::uint32_t crc32_of(const void* data, std::size_t size) {
    // crc32_z takes a size_t length, where plain crc32 would cut it to 32 bits.
    return static_cast<std::uint32_t>(crc32_z(0, static_cast<const Bytef*>(data), size));
}

Md5Hash file_id(const Md5Hash& hash_16k, std::uint64_t size, std::string_view name) {
    std::string in;
    put_hash(in, hash_16k);
    put_le(in, size, 8);
    in.append(name);
    return md5_of(in.data(), in.size());
}

bool id_less(const Md5Hash& a, const Md5Hash& b) {
    // Walks from the last byte to the first because the last is the most significant: an id of 01
    // 00 ... 00 sorts before 00 ... 00 01.
    return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend());
}

// The ids are written in the order given, so the caller must sort first; another order would yield
// another set id. Two files make 8 + 4 + 2 * 16 = 44 bytes.
std::string main_packet_body(std::uint64_t slice_size, const std::vector<SourceFile>& files) {
    std::string body;
    put_le(body, slice_size, 8);
    put_le(body, files.size(), 4);
    for (const auto& f : files) {
        put_hash(body, f.id);
    }
    return body;
}

std::vector<std::string> critical_packets(const Md5Hash& set_id, std::uint64_t slice_size,
                                          const std::vector<SourceFile>& files) {
    std::vector<std::string> out;
    out.push_back(packet(set_id, TYPE_MAIN, main_packet_body(slice_size, files)));
    for (const auto& f : files) {
        std::string desc;
        put_hash(desc, f.id);
        put_hash(desc, f.hash_full);
        put_hash(desc, f.hash_16k);
        put_le(desc, f.size, 8);
        desc.append(f.name);
        // Only the name can leave the body off a 4-byte boundary, as the fields before it take 56
        // bytes. The checksum packet needs no padding: 16 bytes plus 20 per slice.
        pad4(desc);
        out.push_back(packet(set_id, TYPE_FILE_DESC, desc));
        if (!f.slices.empty()) {
            std::string ifsc;
            put_hash(ifsc, f.id);
            for (const auto& s : f.slices) {
                put_hash(ifsc, s.md5);
                put_le(ifsc, s.crc, 4);
            }
            out.push_back(packet(set_id, TYPE_IFSC, ifsc));
        }
    }
    return out;
}

std::string creator_packet(const Md5Hash& set_id) {
    std::string body(CREATOR);
    pad4(body);
    return packet(set_id, TYPE_CREATOR, body);
}

// Same header layout as packet(), but the slice is hashed where it lies instead of being copied
// into a string. The exponent at offset 64 is the start of the body, so the MD5 takes in 36 header
// bytes and then the data.
void recovery_packet_header(std::uint8_t (&out)[RECOVERY_HEADER_SIZE], const Md5Hash& set_id, std::uint32_t exponent,
                            const std::uint8_t* data, std::uint64_t slice_size) {
    std::memcpy(out, MAGIC, sizeof MAGIC);
    put_le(out + 8, RECOVERY_HEADER_SIZE + slice_size, 8);
    std::memcpy(out + 32, set_id.data(), set_id.size());
    std::memcpy(out + 48, TYPE_RECOVERY, sizeof TYPE_RECOVERY);
    put_le(out + 64, exponent, 4);
    Md5 md5;
    md5.update(out + 32, RECOVERY_HEADER_SIZE - 32);
    md5.update(data, slice_size);
    const Md5Hash h = md5.finish();
    std::memcpy(out + 16, h.data(), h.size());
}

// For 10 slices, bit_count gives 4 files: Pow2 yields 1, 2, 4 and the remaining 3, Uniform yields
// 3, 3, 2, 2. The Pow2 names end in vol00+1, vol01+2, vol03+4 and vol07+3. Zero slices give no
// volumes, and the division by `files` is never reached.
std::vector<Volume> plan_volumes(std::uint32_t recovery_count, VolumeScheme scheme, const std::string& base) {
    std::vector<Volume> volumes;
    const unsigned files = bit_count(recovery_count);
    std::uint32_t first = 0;
    for (unsigned k = 0; k < files; ++k) {
        std::uint32_t count = 0;
        if (scheme == VolumeScheme::Uniform) {
            count = recovery_count / files + (k < recovery_count % files ? 1 : 0);
        } else {
            count = k + 1 < files ? (1u << k) : recovery_count - first;
        }
        volumes.push_back({first, count, {}});
        first += count;
    }
    std::uint32_t largest = 0;
    for (const auto& v : volumes) {
        largest = std::max(largest, v.count);
    }
    const std::size_t first_width = std::to_string(recovery_count).size();
    const std::size_t count_width = std::to_string(largest).size();
    for (auto& v : volumes) {
        v.name = base + ".vol" + padded_number(v.first, first_width) + "+" + padded_number(v.count, count_width) +
                 ".par2";
    }
    return volumes;
}

VolumeLayout layout_volume(std::uint32_t count, std::uint64_t slice_size, const std::vector<std::string>& critical,
                           std::size_t creator_size) {
    VolumeLayout layout;
    const std::size_t copies = std::max(1u, bit_count(count));
    const std::size_t total = copies * critical.size();
    std::uint64_t pos = 0;
    std::size_t placed = 0;
    // Continues from `placed` up to `end`, cycling through the packets, so a copy may be split by
    // recovery packets but the order is kept.
    auto place_critical_until = [&](std::size_t end) {
        for (; placed < end; ++placed) {
            const std::size_t index = placed % critical.size();
            layout.critical_at.emplace_back(pos, index);
            pos += critical[index].size();
        }
    };
    for (std::uint32_t j = 0; j < count; ++j) {
        layout.recovery_at.push_back(pos);
        pos += RECOVERY_HEADER_SIZE + slice_size;
        // Spreads the copies evenly by rounding down a running share: 4 slices and 3 critical
        // packets make 3 copies, 9 packets, with 2, 4, 6 and 9 placed after each slice.
        place_critical_until(total * (j + 1) / count);
    }
    // Matters only when count is 0: the loop above is skipped and one copy is still placed,
    // followed by the creator packet.
    place_critical_until(total);
    layout.creator_at = pos;
    layout.size = pos + creator_size;
    return layout;
}

OutputFile::OutputFile(fs::path target) : _target(std::move(target)) {
    // The temporary file shares the target's folder so that the later rename stays within one file
    // system. A bare file name has no parent path and means the current folder.
    const fs::path dir = _target.parent_path().empty() ? fs::path(".") : _target.parent_path();
    std::string tmpl = (dir / ("." + _target.filename().string() + ".tmp-XXXXXX")).string();
    // mkostemp overwrites the X characters in place, so `tmpl` holds the real name afterwards.
    _fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (_fd < 0) {
        throw std::runtime_error("cannot create " + _target.string() + ": " + std::strerror(errno));
    }
    _temp = tmpl;
    ::fchmod(_fd, 0644);
}

OutputFile::~OutputFile() {
    if (_fd >= 0) {
        ::close(_fd);
    }
    if (!_temp.empty()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove(_temp, ec);
    }
}

// pwrite takes its own offset and leaves the descriptor's position alone, which is what lets
// threads write different ranges together. Short writes are continued from where they stopped.
void OutputFile::write_at(std::uint64_t offset, const void* data, std::size_t size) const {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(_fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A return of 0 sets no errno, so it is reported as a full disk.
            throw std::runtime_error("cannot write " + _target.string() + ": " + std::strerror(n < 0 ? errno : ENOSPC));
        }
        p += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
}

void OutputFile::commit() {
    // Syncing comes before the rename, so the final name is not given to data whose write-out
    // failed. Close is attempted even then, and the first error is the one reported.
    int failed = ::fsync(_fd) != 0 ? errno : 0;
    if (::close(_fd) != 0 && failed == 0) {
        failed = errno;
    }
    // Cleared before any throw so the destructor does not close the descriptor a second time;
    // `_temp` stays set, so it still removes the file.
    _fd = -1;
    if (failed != 0) {
        throw std::runtime_error("cannot write " + _target.string() + ": " + std::strerror(failed));
    }
    std::error_code ec;
    fs::rename(_temp, _target, ec);
    if (ec) {
        throw std::runtime_error("cannot write " + _target.string() + ": " + ec.message());
    }
    // After the rename nothing is left under the temporary name, and an empty path tells the
    // destructor to remove nothing.
    _temp.clear();
}

}  // namespace corvan::par2
