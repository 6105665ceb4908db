#pragma once

// PAR2 2.0 on disk: the packets of a recovery set (main, file description, input file
// slice checksums, creator, recovery slice), the split of the recovery slices into
// volume files named "<base>.vol<first>+<count>.par2" as par2cmdline names them, the
// place of every packet inside a volume, and the output files themselves (written
// under a temporary name and renamed into place when the set is complete).
//
// Threads: the functions are pure; an OutputFile may be written at distinct offsets
// from several threads at once, and is committed or dropped by its owner.
// Failure: I/O errors throw std::runtime_error with the file name and the reason.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

namespace corvan::par2 {

using Md5Hash = std::array<std::uint8_t, 16>;

// Incremental MD5 (OpenSSL EVP).
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void update(const void* data, std::size_t size);
    Md5Hash finish();  // the digest; the object starts over

private:
    EVP_MD_CTX* _ctx;
};

Md5Hash md5_of(const void* data, std::size_t size);
std::uint32_t crc32_of(const void* data, std::size_t size);

struct SliceCheck {
    Md5Hash md5{};
    std::uint32_t crc = 0;
};

struct SourceFile {
    std::string name;  // as recorded in the set ('/' between folders)
    std::uint64_t size = 0;
    Md5Hash hash_16k{};   // of the first 16 KiB
    Md5Hash hash_full{};  // of the whole file
    Md5Hash id{};
    std::vector<SliceCheck> slices;  // one per slice, the last one padded with zeros
};

inline constexpr std::size_t PACKET_HEADER_SIZE = 64;
inline constexpr std::size_t RECOVERY_HEADER_SIZE = PACKET_HEADER_SIZE + 4;  // + exponent
inline constexpr std::size_t HASH_16K_SIZE = 16384;

Md5Hash file_id(const Md5Hash& hash_16k, std::uint64_t size, std::string_view name);

// True when a's id comes before b's: ids compare as little-endian 128-bit numbers.
bool id_less(const Md5Hash& a, const Md5Hash& b);

// The body of the main packet for files already in id order; its MD5 is the set id.
std::string main_packet_body(std::uint64_t slice_size, const std::vector<SourceFile>& files);

// The packets every file of the set carries: the main packet, then per file its
// description and (when it has slices) its slice checksums. Their sizes do not depend
// on the hash values, so a set with hashes still unknown gives the final sizes.
std::vector<std::string> critical_packets(const Md5Hash& set_id, std::uint64_t slice_size,
                                          const std::vector<SourceFile>& files);
std::string creator_packet(const Md5Hash& set_id);

// Fills the header of a recovery slice packet, its MD5 taken over `data`.
void recovery_packet_header(std::uint8_t (&out)[RECOVERY_HEADER_SIZE], const Md5Hash& set_id, std::uint32_t exponent,
                            const std::uint8_t* data, std::uint64_t slice_size);

// How the recovery slices are spread over volume files: "uniform" gives files of
// equal size, "pow2" files of 1, 2, 4, ... slices and the rest in the last one;
// both use as many files as the slice count has bits.
enum class VolumeScheme { Uniform, Pow2 };

struct Volume {
    std::uint32_t first = 0;  // exponent of its first recovery slice
    std::uint32_t count = 0;
    std::string name;  // file name
};

std::vector<Volume> plan_volumes(std::uint32_t recovery_count, VolumeScheme scheme, const std::string& base);

// Where the packets of one volume go: its recovery packets, copies of the critical
// packets spread between them (as many copies as the volume's slice count has bits),
// and the creator packet at the end.
struct VolumeLayout {
    std::vector<std::uint64_t> recovery_at;
    std::vector<std::pair<std::uint64_t, std::size_t>> critical_at;  // offset, index of the packet
    std::uint64_t creator_at = 0;
    std::uint64_t size = 0;
};

VolumeLayout layout_volume(std::uint32_t count, std::uint64_t slice_size, const std::vector<std::string>& critical,
                           std::size_t creator_size);

// A file written under a temporary name in its target folder; commit() syncs it and
// renames it to its name, the destructor removes it when it was never committed.
class OutputFile {
public:
    explicit OutputFile(std::filesystem::path target);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write_at(std::uint64_t offset, const void* data, std::size_t size) const;
    void commit();
    const std::filesystem::path& target() const { return _target; }

private:
    std::filesystem::path _target;
    std::filesystem::path _temp;
    int _fd = -1;
};

}  // namespace corvan::par2
