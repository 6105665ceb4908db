#pragma once

// Writes the decoded segments of a download straight into their files, each at
// the offset its yEnc part header names, as they arrive. A file is created at
// its full size on its first segment (sparse), so a segment that never arrives
// leaves a gap of the right size in the right place and PAR2 can repair the
// file in place. Memory stays flat however large the download: nothing is held
// back until the fetch ends.
//
// The writer also keeps, per file, which byte ranges have arrived, which tells
// after the fetch whether a file is complete: every byte of its size covered,
// whichever of its listed segments (a repost of the same range, say) carried
// them. A file whose parts announced two different sizes is never complete: its
// size is not known. The count of stored listed segments is kept for the log. `store` may be called from several threads at once (the
// fetch's decode workers); the writes themselves run outside the lock, and a
// descriptor in use by a write is never closed under it. `add_file` belongs to
// the set-up before the fetch, `finish` after it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvan {

class SegmentWriter {
public:
    // Largest file size a part header may announce (1 TiB).
    static constexpr std::uint64_t MAX_FILE_SIZE = 1ULL << 40;
    // Files kept open at once; older ones are closed and reopened when needed.
    static constexpr std::size_t MAX_OPEN_FILES = 64;

    enum class StoreResult {
        Stored,       // written at its offset
        Rejected,     // the part does not fit the file (size or range mismatch)
        WriteFailed,  // the operating system refused the write (disk full, I/O error)
    };

    explicit SegmentWriter(std::filesystem::path folder);
    ~SegmentWriter();
    SegmentWriter(const SegmentWriter&) = delete;
    SegmentWriter& operator=(const SegmentWriter&) = delete;

    // Registers a file of `segment_count` listed segments; `name` must be one safe
    // path component, unique within the writer. Returns the file's index.
    std::uint32_t add_file(std::string name, std::size_t segment_count);

    // Writes `len` decoded bytes of segment `seg` (index in the file's segment
    // list) at byte `offset` of file `file`, whose full size is `total`. The first
    // stored part fixes the size; a part announcing another size, or one that
    // would reach beyond the end, is rejected with the reason in `why`.
    StoreResult store(std::uint32_t file, std::uint32_t seg, std::uint64_t offset, const void* data,
                      std::size_t len, std::uint64_t total, std::string* why = nullptr);

    // A part that is written while it arrives: its range [offset, offset + len) of
    // file `file` (of full size `total`) is reserved for it, its decoded bytes go
    // there as they come (write_claimed), and only commit() makes them count, once
    // the whole part is checked. A claim that ends without commit() (the part
    // failed, the connection broke, the pass stopped) turns what it wrote back
    // into a hole, so a failed part leaves the file as if it had never arrived.
    // A part stored whole by store() over a range a claim holds wins: the claim's
    // further writes are dropped and its commit is refused.
    class PartClaim {
    public:
        ~PartClaim();
        PartClaim(const PartClaim&) = delete;
        PartClaim& operator=(const PartClaim&) = delete;
        std::uint64_t offset() const { return _offset; }
        std::uint64_t length() const { return _len; }
        std::uint64_t total() const { return _total; }

    private:
        friend class SegmentWriter;
        PartClaim() = default;
        SegmentWriter* _w = nullptr;
        std::uint32_t _file = 0;
        std::uint32_t _seg = 0;
        std::uint64_t _offset = 0;
        std::uint64_t _len = 0;
        std::uint64_t _total = 0;
        std::uint64_t _written = 0;  // end of what was written, relative to the offset
        bool _committed = false;
        bool _shadowed = false;      // guarded by the writer's lock
    };

    // Reserves the range for segment `seg`, or returns nullptr when the part cannot
    // be written while it arrives: the range is not free (already stored, or held
    // by another claim), the size disagrees with the file's, the range leaves the
    // file, or the file cannot be opened. Such a part is stored whole with store().
    std::unique_ptr<PartClaim> claim(std::uint32_t file, std::uint32_t seg, std::uint64_t offset,
                                     std::uint64_t len, std::uint64_t total);
    // Writes `len` bytes at `rel` bytes into the claimed range (rel + len <= length).
    StoreResult write_claimed(PartClaim& c, std::uint64_t rel, const void* data, std::size_t len,
                              std::string* why = nullptr);
    // The part checked out with `len` decoded bytes (<= length) written: they count as
    // stored, as store() would count them.
    StoreResult commit(PartClaim& c, std::uint64_t len, std::string* why = nullptr);
    // Claims alive now (for tests and the pass's accounting).
    std::size_t open_claims() const;

    // Every byte of the file's size arrived and no part announced another size
    // (a file without segments counts as complete).
    bool complete(std::uint32_t file) const;
    // Listed segments stored so far.
    std::size_t stored_segments(std::uint32_t file) const;
    std::size_t listed_segments(std::uint32_t file) const;
    // Bytes of the file that arrived.
    std::uint64_t covered_bytes(std::uint32_t file) const;
    // The full size announced by the file's parts, when one arrived.
    std::optional<std::uint64_t> size(std::uint32_t file) const;
    // The file exists on disk (it received at least one part, or was finished empty).
    bool written(std::uint32_t file) const;

    const std::string& name(std::uint32_t file) const { return _files.at(file).name; }
    std::filesystem::path path(std::uint32_t file) const { return _folder / _files.at(file).name; }
    std::size_t file_count() const { return _files.size(); }

    // Creates the empty files of entries that list no segment, closes every open
    // file and flushes nothing further; call once the fetch is over. Throws
    // std::filesystem::filesystem_error when an empty file cannot be created.
    void finish();
    // Closes every open file (also done by the destructor).
    void close_all() noexcept;

private:
    struct File {
        std::string name;
        std::size_t listed = 0;
        std::vector<bool> stored;
        std::size_t stored_count = 0;
        std::optional<std::uint64_t> size;
        bool size_conflict = false;  // a part announced another size than the first one
        std::map<std::uint64_t, std::uint64_t> ranges;  // begin -> end (exclusive), merged
        std::uint64_t covered = 0;
        bool created = false;
        int fd = -1;
        int busy = 0;  // writes running on `fd` outside the lock
        // Writes to one file go one at a time: the kernel serialises them anyway
        // (inode lock) and would spin the waiting writers instead of letting them sleep.
        std::unique_ptr<std::mutex> write_mutex = std::make_unique<std::mutex>();
        std::list<std::uint32_t>::iterator lru;
        std::uint64_t disk_size = 0;      // length the file was given on disk
        std::vector<PartClaim*> claims;   // parts being written while they arrive
    };

    int _open(std::uint32_t index, std::uint64_t total, std::string* why);
    void _release(PartClaim& c) noexcept;
    static bool _overlaps(const File& f, std::uint64_t begin, std::uint64_t end);
    void _close(File& f) noexcept;
    void _add_range(File& f, std::uint64_t begin, std::uint64_t end);

    std::filesystem::path _folder;
    mutable std::mutex _mutex;  // guards every File field but the name, and the open list
    std::vector<File> _files;
    std::list<std::uint32_t> _open_order;  // most recently used at the front
};

}  // namespace corvan
