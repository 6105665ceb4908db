#include "app/archive_unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <system_error>
#include <vector>

#include <zlib.h>

#include "core/system/text.h"

namespace corvan {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Writes the members of one archive below `dest`, enforcing the rules of the header.
class MemberWriter {
public:
    MemberWriter(fs::path dest, const UnpackLimits& limits) : _dest(std::move(dest)), _limits(limits) {}

    // The member's path relative to the target, or an UnpackError.
    fs::path checked(const std::string& raw_name) {
        if (raw_name.empty()) throw UnpackError("Refused archive member with an empty name");
        if (raw_name.find('\0') != std::string::npos || raw_name.find('\\') != std::string::npos) {
            throw UnpackError("Refused archive member: " + raw_name + " (invalid name)");
        }
        if (raw_name.front() == '/') throw UnpackError("Refused archive member: " + raw_name + " (absolute path)");
        fs::path rel;
        std::size_t start = 0;
        while (start <= raw_name.size()) {
            auto end = raw_name.find('/', start);
            if (end == std::string::npos) end = raw_name.size();
            const std::string part = raw_name.substr(start, end - start);
            if (part == "..") throw UnpackError("Refused archive member: " + raw_name + " (leaves the folder)");
            if (!part.empty() && part != ".") rel /= part;
            start = end + 1;
        }
        if (rel.empty()) throw UnpackError("Refused archive member: " + raw_name + " (empty path)");
        return rel;
    }

    void count_entry() {
        if (++_entries > _limits.max_entries) throw UnpackError("Archive holds too many members");
    }

    void add_bytes(std::int64_t n) {
        _total += n;
        if (n < 0 || _total > _limits.max_total_bytes) {
            throw UnpackError("Archive content larger than " + std::to_string(_limits.max_total_bytes) + " bytes");
        }
    }

    void make_dir(const fs::path& rel) {
        fs::path dir = _dest;
        for (const auto& part : rel) {
            dir /= part;
            if (::mkdir(dir.c_str(), 0755) == 0) continue;
            if (errno != EEXIST) throw_errno("cannot create " + dir.string());
            struct stat st {};
            if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                throw UnpackError("Refused archive member: " + rel.string() + " (a file is in the way)");
            }
        }
    }

    // A new file for the member; never replaces and never follows a link.
    int open_file(const fs::path& rel, unsigned mode) {
        if (!_names.insert(rel.string()).second) throw UnpackError("Refused archive member: " + rel.string() + " (duplicate)");
        if (rel.has_parent_path()) make_dir(rel.parent_path());
        const fs::path target = _dest / rel;
        const mode_t safe = static_cast<mode_t>((mode & 0555) | 0200);
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, safe);
        if (fd < 0) throw_errno("cannot create " + target.string());
        return fd;
    }

    static void write_all(int fd, const char* data, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd, data, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                throw_errno("cannot write an unpacked file");
            }
            data += w;
            n -= static_cast<std::size_t>(w);
        }
    }

    static void finish_file(int fd, std::time_t mtime, unsigned mode) {
        if (::fchmod(fd, static_cast<mode_t>((mode & 0555) | 0200)) != 0) throw_errno("cannot set a file mode");
        if (mtime > 0) {
            const timespec times[2] = {{mtime, 0}, {mtime, 0}};
            ::futimens(fd, times);
        }
    }

private:
    fs::path _dest;
    UnpackLimits _limits;
    std::int64_t _total = 0;
    std::int64_t _entries = 0;
    std::set<std::string> _names;
};

// ---------------------------------------------------------------------------- tar.gz

constexpr std::size_t BLOCK = 512;

struct GzDeleter {
    void operator()(gzFile_s* f) const noexcept { gzclose(f); }
};
using Gz = std::unique_ptr<gzFile_s, GzDeleter>;

void gz_read(gzFile file, char* out, std::size_t n) {
    while (n > 0) {
        const int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 20));
        const int got = gzread(file, out, static_cast<unsigned>(chunk));
        if (got <= 0) {
            int err = Z_OK;
            const char* text = gzerror(file, &err);
            throw UnpackError(std::string("Damaged archive: ") + (err != Z_OK && text ? text : "unexpected end"));
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
}

std::int64_t tar_number(const char* field, std::size_t size) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(field);
    if (bytes[0] & 0x80) {
        // Base-256: only what fits a signed 64-bit value.
        std::int64_t value = bytes[0] & 0x3f;
        for (std::size_t i = 1; i < size; ++i) {
            if (value > (INT64_MAX >> 8)) throw UnpackError("Damaged archive: number out of range");
            value = (value << 8) | bytes[i];
        }
        return value;
    }
    std::int64_t value = 0;
    std::size_t i = 0;
    while (i < size && (field[i] == ' ' || field[i] == '\0')) ++i;
    for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (value > (INT64_MAX >> 3)) throw UnpackError("Damaged archive: number out of range");
        value = value * 8 + (field[i] - '0');
    }
    for (; i < size; ++i) {
        if (field[i] != ' ' && field[i] != '\0') throw UnpackError("Damaged archive: bad number field");
    }
    return value;
}

std::string tar_text(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

bool checksum_ok(const std::array<char, BLOCK>& h) {
    const std::int64_t stored = tar_number(h.data() + 148, 8);
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < BLOCK; ++i) {
        sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    }
    return sum == stored;
}

// The "path" record of a pax header, when there is one.
std::optional<std::string> pax_path(const std::string& data) {
    std::optional<std::string> path;
    std::size_t pos = 0;
    while (pos < data.size()) {
        const auto space = data.find(' ', pos);
        if (space == std::string::npos) break;
        std::size_t len = 0;
        try {
            len = std::stoul(data.substr(pos, space - pos));
        } catch (...) {
            throw UnpackError("Damaged archive: bad pax header");
        }
        if (len == 0 || pos + len > data.size()) throw UnpackError("Damaged archive: bad pax header");
        const std::string record = data.substr(space + 1, pos + len - space - 2);
        const auto eq = record.find('=');
        if (eq != std::string::npos) {
            const std::string key = record.substr(0, eq);
            if (key == "path") path = record.substr(eq + 1);
            if (key == "linkpath") throw UnpackError("Refused archive member: link in a pax header");
        }
        pos += len;
    }
    return path;
}

void unpack_tar_gz(const fs::path& archive, MemberWriter& out) {
    Gz gz(gzopen(archive.c_str(), "rb"));
    if (!gz) throw_errno("cannot open " + archive.string());
    gzbuffer(gz.get(), 1 << 16);
    std::optional<std::string> long_name;
    std::array<char, BLOCK> header{};
    std::vector<char> buf(1 << 16);
    for (;;) {
        gz_read(gz.get(), header.data(), BLOCK);
        if (std::all_of(header.begin(), header.end(), [](char c) { return c == 0; })) return;  // end marker
        if (!checksum_ok(header)) throw UnpackError("Damaged archive: header checksum mismatch");
        const char type = header[156];
        const std::int64_t size = tar_number(header.data() + 124, 12);
        if (size < 0) throw UnpackError("Damaged archive: negative size");
        const std::int64_t padded = (size + static_cast<std::int64_t>(BLOCK) - 1) / BLOCK * BLOCK;

        if (type == 'x' || type == 'g' || type == 'L') {
            if (size > (1 << 20)) throw UnpackError("Damaged archive: oversized extended header");
            std::string data(static_cast<std::size_t>(padded), '\0');
            gz_read(gz.get(), data.data(), data.size());
            data.resize(static_cast<std::size_t>(size));
            if (type == 'L') long_name = tar_text(data.data(), data.size());
            if (type == 'x') {
                if (auto p = pax_path(data)) long_name = *p;
            }
            continue;
        }

        std::string name = tar_text(header.data(), 100);
        const bool ustar = std::memcmp(header.data() + 257, "ustar", 5) == 0;
        if (ustar) {
            const std::string prefix = tar_text(header.data() + 345, 155);
            if (!prefix.empty()) name = prefix + "/" + name;
        }
        if (long_name) name = *std::exchange(long_name, std::nullopt);
        out.count_entry();
        const auto mode = static_cast<unsigned>(tar_number(header.data() + 100, 8));
        const auto mtime = static_cast<std::time_t>(tar_number(header.data() + 136, 12));

        if (type == '5') {
            out.make_dir(out.checked(name));
            // A folder entry carries no data, but skip what a writer put there anyway.
        } else if (type == '0' || type == '\0' || type == '7') {
            const fs::path rel = out.checked(name);
            out.add_bytes(size);
            Fd fd(out.open_file(rel, mode));
            std::int64_t left = size;
            while (left > 0) {
                const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
                gz_read(gz.get(), buf.data(), n);
                MemberWriter::write_all(fd.fd, buf.data(), n);
                left -= static_cast<std::int64_t>(n);
            }
            MemberWriter::finish_file(fd.fd, mtime, mode);
            // Skip the padding only.
            const std::int64_t pad = padded - size;
            if (pad > 0) gz_read(gz.get(), buf.data(), static_cast<std::size_t>(pad));
            continue;
        } else {
            const char* what = (type == '1' || type == '2' || type == 'K') ? "link"
                               : (type == '3' || type == '4' || type == '6') ? "device or pipe"
                                                                              : "unsupported member type";
            throw UnpackError("Refused archive member: " + name + " (" + what + ")");
        }
        for (std::int64_t left = padded; left > 0;) {
            const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
            gz_read(gz.get(), buf.data(), n);
            left -= static_cast<std::int64_t>(n);
        }
    }
}

// ---------------------------------------------------------------------------- zip

std::uint32_t u16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t u32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void pread_all(int fd, void* out, std::size_t n, std::int64_t offset) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot read the archive");
        }
        if (got == 0) throw UnpackError("Damaged archive: unexpected end");
        p += got;
        n -= static_cast<std::size_t>(got);
        offset += got;
    }
}

std::time_t dos_time(std::uint32_t time, std::uint32_t date) {
    std::tm t{};
    t.tm_year = static_cast<int>(((date >> 9) & 0x7f) + 80);
    t.tm_mon = static_cast<int>(((date >> 5) & 0x0f)) - 1;
    t.tm_mday = static_cast<int>(date & 0x1f);
    t.tm_hour = static_cast<int>((time >> 11) & 0x1f);
    t.tm_min = static_cast<int>((time >> 5) & 0x3f);
    t.tm_sec = static_cast<int>((time & 0x1f) * 2);
    t.tm_isdst = -1;
    return std::mktime(&t);
}

struct ZipEntry {
    std::string name;
    std::uint32_t flags, method, crc, csize, usize, local_offset, mtime_dos, mdate_dos;
    unsigned mode;  // unix mode when the archive carries one, else 0
};

void unpack_zip(const fs::path& archive, MemberWriter& out) {
    Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) throw_errno("cannot open " + archive.string());
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) throw_errno("cannot read " + archive.string());
    const std::int64_t file_size = st.st_size;
    if (file_size < 22) throw UnpackError("Damaged archive: too short for a ZIP file");

    // End of central directory: the last 22 bytes plus a comment of up to 65535 bytes.
    const std::int64_t tail_size = std::min<std::int64_t>(file_size, 22 + 65535);
    std::vector<unsigned char> tail(static_cast<std::size_t>(tail_size));
    pread_all(fd.fd, tail.data(), tail.size(), file_size - tail_size);
    std::int64_t eocd = -1;
    for (std::int64_t i = tail_size - 22; i >= 0; --i) {
        if (u32(&tail[static_cast<std::size_t>(i)]) == 0x06054b50) {
            eocd = i;
            break;
        }
    }
    if (eocd < 0) throw UnpackError("Damaged archive: no ZIP directory");
    const unsigned char* e = &tail[static_cast<std::size_t>(eocd)];
    const std::uint32_t count = u16(e + 10);
    const std::uint32_t cd_size = u32(e + 12);
    const std::uint32_t cd_offset = u32(e + 16);
    if (count == 0xffff || cd_size == 0xffffffff || cd_offset == 0xffffffff) {
        throw UnpackError("Unsupported archive: ZIP64");
    }
    if (static_cast<std::int64_t>(cd_offset) + cd_size > file_size) throw UnpackError("Damaged archive: bad directory");

    std::vector<unsigned char> cd(cd_size);
    pread_all(fd.fd, cd.data(), cd.size(), cd_offset);
    std::vector<ZipEntry> entries;
    std::size_t pos = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (pos + 46 > cd.size() || u32(&cd[pos]) != 0x02014b50) throw UnpackError("Damaged archive: bad directory entry");
        const unsigned char* c = &cd[pos];
        const std::uint32_t name_len = u16(c + 28), extra_len = u16(c + 30), comment_len = u16(c + 32);
        if (pos + 46 + name_len + extra_len + comment_len > cd.size()) throw UnpackError("Damaged archive: bad directory entry");
        ZipEntry entry{std::string(reinterpret_cast<const char*>(c + 46), name_len),
                       u16(c + 8), u16(c + 10), u32(c + 16), u32(c + 20), u32(c + 24), u32(c + 42),
                       u16(c + 12), u16(c + 14), 0};
        const std::uint32_t made_by_os = u16(c + 4) >> 8;
        if (made_by_os == 3) entry.mode = u32(c + 38) >> 16;  // Unix
        entries.push_back(std::move(entry));
        pos += 46 + name_len + extra_len + comment_len;
        out.count_entry();
    }

    std::vector<char> in_buf(1 << 16), out_buf(1 << 16);
    for (const auto& entry : entries) {
        const unsigned type = entry.mode & S_IFMT;
        const bool folder = (!entry.name.empty() && entry.name.back() == '/') || type == S_IFDIR;
        if (type != 0 && type != S_IFREG && type != S_IFDIR) {
            throw UnpackError("Refused archive member: " + entry.name + (type == S_IFLNK ? " (link)" : " (device or pipe)"));
        }
        const fs::path rel = out.checked(entry.name);
        if (folder) {
            out.make_dir(rel);
            continue;
        }
        if (entry.flags & 0x1) throw UnpackError("Refused archive member: " + entry.name + " (encrypted)");
        if (entry.method != 0 && entry.method != 8) {
            throw UnpackError("Refused archive member: " + entry.name + " (unsupported compression)");
        }
        if (entry.csize == 0xffffffff || entry.usize == 0xffffffff) throw UnpackError("Unsupported archive: ZIP64");
        out.add_bytes(entry.usize);

        unsigned char local[30];
        pread_all(fd.fd, local, sizeof local, entry.local_offset);
        if (u32(local) != 0x04034b50) throw UnpackError("Damaged archive: bad member header");
        std::int64_t offset = static_cast<std::int64_t>(entry.local_offset) + 30 + u16(local + 26) + u16(local + 28);
        if (offset + entry.csize > file_size) throw UnpackError("Damaged archive: member beyond the end");

        const unsigned mode = entry.mode ? entry.mode : 0644;
        Fd file(out.open_file(rel, mode));
        std::uint32_t crc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
        std::int64_t written = 0;
        auto emit = [&](const char* data, std::size_t n) {
            written += static_cast<std::int64_t>(n);
            if (written > entry.usize) throw UnpackError("Damaged archive: member larger than announced");
            crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n)));
            MemberWriter::write_all(file.fd, data, n);
        };
        std::int64_t left = entry.csize;
        if (entry.method == 0) {
            while (left > 0) {
                const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(in_buf.size())));
                pread_all(fd.fd, in_buf.data(), n, offset);
                emit(in_buf.data(), n);
                offset += static_cast<std::int64_t>(n);
                left -= static_cast<std::int64_t>(n);
            }
        } else {
            z_stream z{};
            if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw UnpackError("Inflate could not start");
            struct End {
                z_stream* z;
                ~End() { inflateEnd(z); }
            } end{&z};
            int rc = Z_OK;
            while (rc != Z_STREAM_END) {
                if (z.avail_in == 0) {
                    if (left == 0) throw UnpackError("Damaged archive: compressed data ends early");
                    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(in_buf.size())));
                    pread_all(fd.fd, in_buf.data(), n, offset);
                    offset += static_cast<std::int64_t>(n);
                    left -= static_cast<std::int64_t>(n);
                    z.next_in = reinterpret_cast<Bytef*>(in_buf.data());
                    z.avail_in = static_cast<uInt>(n);
                }
                z.next_out = reinterpret_cast<Bytef*>(out_buf.data());
                z.avail_out = static_cast<uInt>(out_buf.size());
                rc = inflate(&z, Z_NO_FLUSH);
                if (rc != Z_OK && rc != Z_STREAM_END) throw UnpackError("Damaged archive: " + entry.name);
                emit(out_buf.data(), out_buf.size() - z.avail_out);
            }
        }
        if (written != entry.usize || crc != entry.crc) throw UnpackError("Damaged archive: CRC mismatch in " + entry.name);
        MemberWriter::finish_file(file.fd, dos_time(entry.mtime_dos, entry.mdate_dos), mode);
    }
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

ArchiveKind archive_kind(const fs::path& file) {
    const std::string name = to_lower(file.filename().string());
    if (ends_with(name, ".zip")) return ArchiveKind::Zip;
    if (ends_with(name, ".tar.gz") || ends_with(name, ".tgz")) return ArchiveKind::TarGz;
    return ArchiveKind::None;
}

void unpack_archive(const fs::path& archive, ArchiveKind kind, const fs::path& dest, const UnpackLimits& limits) {
    MemberWriter writer(dest, limits);
    switch (kind) {
        case ArchiveKind::Zip: unpack_zip(archive, writer); break;
        case ArchiveKind::TarGz: unpack_tar_gz(archive, writer); break;
        case ArchiveKind::None: throw UnpackError("Unknown archive format: " + archive.string());
    }
}

}  // namespace corvan
