/*
 * Puts decoded parts at their offsets in pre-sized files and tracks, per file, which bytes count.
 * Two paths lead there: store() writes a whole part and then records it, while claim(),
 * write_claimed() and commit() write a part piece by piece and record it only at the end. Both get
 * their descriptor from _open(), which limits the open files, and record through _add_range().
 * `_mutex` guards the bookkeeping, a per-file mutex the disk writes. A thread may take `_mutex`
 * while holding a write mutex, but waits for a write mutex only after releasing `_mutex`; the
 * reverse could deadlock.
 */
#include "engine/download/segment_writer.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

namespace corvan {

SegmentWriter::SegmentWriter(std::filesystem::path folder) : _folder(std::move(folder)) {}

SegmentWriter::~SegmentWriter() { close_all(); }

// Must not run while parts are being written: push_back may move the File objects, and store(),
// write_claimed() and _release() keep a reference to one while the lock is released.
std::uint32_t SegmentWriter::add_file(std::string name, std::size_t segment_count) {
    std::lock_guard lock(_mutex);
    File f;
    f.name = std::move(name);
    f.listed = segment_count;
    f.stored.assign(segment_count, false);
    // The end iterator stands for "not in the open list"; _close() puts it back.
    f.lru = _open_order.end();
    _files.push_back(std::move(f));
    return static_cast<std::uint32_t>(_files.size() - 1);
}

// Returns a descriptor for a file of `total` bytes, or -1 with the reason in `why`. Call it with
// `_mutex` held and raise `busy` before releasing the lock, since another _open() may close a file
// whose `busy` is 0.
int SegmentWriter::_open(std::uint32_t index, std::uint64_t total, std::string* why) {
    File& f = _files[index];
    if (f.fd >= 0) {
        // splice moves the entry to the front without invalidating `f.lru`, so the stored iterator
        // stays usable.
        _open_order.splice(_open_order.begin(), _open_order, f.lru);
        // Created for a part that then failed, with a size no stored part confirmed.
        if (f.created && !f.size && f.disk_size != total && ::ftruncate(f.fd, static_cast<off_t>(total)) == 0) {
            f.disk_size = total;
        }
        return f.fd;
    }
    // Make room by closing the least recently used files no write is using; when
    // every one is in use (more writers than the limit) the limit gives way.
    for (auto it = _open_order.end(); _open_order.size() >= MAX_OPEN_FILES && it != _open_order.begin();) {
        --it;
        File& old = _files[*it];
        if (old.busy > 0) continue;
        it = std::next(it);  // `_close` erases the entry; keep the one after it
        _close(old);
    }
    const std::string p = path(index).string();
    int flags = O_WRONLY | O_CLOEXEC | O_CREAT;
    // Only the first open truncates; a file reopened after it was closed to make room must keep
    // the parts already in it.
    if (!f.created) flags |= O_TRUNC;
    const int fd = ::open(p.c_str(), flags, 0644);
    if (fd < 0) {
        if (why) *why = std::string("cannot open ") + f.name + ": " + std::strerror(errno);
        return -1;
    }
    // Until a part fixes `size`, the file may still have the length an earlier claim gave it, so a
    // reopen compares `disk_size` too. Once `size` is set, a reopen leaves the length alone.
    if (!f.created || (!f.size && f.disk_size != total)) {
        // Full size at once: a missing segment stays a hole of the right size.
        if (::ftruncate(fd, static_cast<off_t>(total)) != 0) {
            if (why) *why = std::string("cannot size ") + f.name + ": " + std::strerror(errno);
            ::close(fd);
            return -1;
        }
        // Set only after the sizing worked, so a failed first attempt starts over with O_TRUNC
        // next time.
        f.created = true;
        f.disk_size = total;
    }
    f.fd = fd;
    _open_order.push_front(index);
    f.lru = _open_order.begin();
    return fd;
}

void SegmentWriter::_close(File& f) noexcept {
    if (f.fd >= 0) {
        ::close(f.fd);
        f.fd = -1;
        _open_order.erase(f.lru);
        f.lru = _open_order.end();
    }
}

void SegmentWriter::close_all() noexcept {
    std::lock_guard lock(_mutex);
    for (auto& f : _files) _close(f);
}

// Adds [begin, end) to the merged ranges and keeps `covered` equal to their summed length, so
// bytes that arrive twice count once. With 0-100 and 200-300 present, adding 100-200 absorbs both:
// `covered` drops from 200 to 0, one range 0-300 is inserted, and it ends at 300.
void SegmentWriter::_add_range(File& f, std::uint64_t begin, std::uint64_t end) {
    if (begin >= end) return;
    // Merge with every range that touches [begin, end).
    auto it = f.ranges.upper_bound(begin);
    if (it != f.ranges.begin()) {
        auto prev = std::prev(it);
        // `>=` also joins a range that merely ends where the new one begins.
        if (prev->second >= begin) {
            begin = prev->first;
            end = std::max(end, prev->second);
            f.covered -= prev->second - prev->first;
            it = f.ranges.erase(prev);
        }
    }
    while (it != f.ranges.end() && it->first <= end) {
        end = std::max(end, it->second);
        f.covered -= it->second - it->first;
        it = f.ranges.erase(it);
    }
    f.ranges.emplace(begin, end);
    f.covered += end - begin;
}

SegmentWriter::StoreResult SegmentWriter::store(std::uint32_t file, std::uint32_t seg, std::uint64_t offset,
                                                const void* data, std::size_t len, std::uint64_t total,
                                                std::string* why) {
    std::unique_lock lock(_mutex);
    File& f = _files.at(file);
    if (total > MAX_FILE_SIZE) {
        if (why) *why = "announced file size too large";
        return StoreResult::Rejected;
    }
    if (f.size && *f.size != total) {
        // Nothing clears this flag, so complete() stays false for the file from here on.
        f.size_conflict = true;
        if (why) *why = "file size " + std::to_string(total) + " differs from " + std::to_string(*f.size);
        return StoreResult::Rejected;
    }
    // Testing `offset > total` first keeps `total - offset` from wrapping. With total 1000 and
    // offset 900, a length of 100 passes and 101 is rejected.
    if (offset > total || len > total - offset) {
        if (why) *why = "part lies outside the file";
        return StoreResult::Rejected;
    }
    if (seg >= f.listed) {
        if (why) *why = "unknown segment";
        return StoreResult::Rejected;
    }
    // A part stored whole wins over parts still arriving in its range (or with
    // another size while none is confirmed yet): their writes stop here.
    for (PartClaim* c : f.claims) {
        if ((c->_offset < offset + len && offset < c->_offset + c->_len) || c->_total != total) c->_shadowed = true;
    }
    const int fd = _open(file, total, why);
    if (fd < 0) return StoreResult::WriteFailed;
    // Set before the lock is released, so a part with another size that comes in during the write
    // is already rejected.
    if (!f.size) f.size = total;
    // The write runs outside the writer's lock, so other files are written and
    // checked meanwhile; `busy` keeps the descriptor open until it is done.
    ++f.busy;
    std::mutex& write_mutex = *f.write_mutex;
    lock.unlock();
    std::unique_lock write_lock(write_mutex);
    const char* p = static_cast<const char*>(data);
    std::size_t left = len;
    std::uint64_t at = offset;
    while (left > 0) {
        const ssize_t n = ::pwrite(fd, p, left, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved at once, because the calls that follow may change errno.
            const int err = errno;
            write_lock.unlock();
            if (why) *why = std::string("write ") + f.name + ": " + std::strerror(err);
            lock.lock();
            --f.busy;
            return StoreResult::WriteFailed;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    write_lock.unlock();
    lock.lock();
    --f.busy;
    // Recorded only after the last byte is written; a failed write returns above and leaves its
    // range uncovered.
    _add_range(f, offset, offset + len);
    // A second copy of the same segment must not raise the count again.
    if (!f.stored[seg]) {
        f.stored[seg] = true;
        ++f.stored_count;
    }
    return StoreResult::Stored;
}

// True if a stored range shares a byte with [begin, end). As ranges are merged and disjoint, only
// the neighbours on either side of `begin` need a look. Touching is no overlap: with 0-100 stored,
// 100-200 is free and 99-200 is not.
bool SegmentWriter::_overlaps(const File& f, std::uint64_t begin, std::uint64_t end) {
    auto it = f.ranges.upper_bound(begin);
    if (it != f.ranges.begin() && std::prev(it)->second > begin) return true;
    return it != f.ranges.end() && it->first < end;
}

std::unique_ptr<SegmentWriter::PartClaim> SegmentWriter::claim(std::uint32_t file, std::uint32_t seg,
                                                               std::uint64_t offset, std::uint64_t len,
                                                               std::uint64_t total) {
    std::lock_guard lock(_mutex);
    File& f = _files.at(file);
    // `offset >= total` is tested before the subtraction, so it cannot wrap.
    if (total > MAX_FILE_SIZE || seg >= f.listed || len == 0 || offset >= total || len > total - offset) {
        return nullptr;
    }
    if (f.size ? *f.size != total : false) return nullptr;
    if (_overlaps(f, offset, offset + len)) return nullptr;
    for (const PartClaim* c : f.claims) {
        // Live claims that are not shadowed thus share one total, and the file is not resized back
        // and forth between them.
        if (c->_total != total || (c->_offset < offset + len && offset < c->_offset + c->_len)) return nullptr;
    }
    if (_open(file, total, nullptr) < 0) return nullptr;
    std::unique_ptr<PartClaim> c(new PartClaim());
    c->_w = this;
    c->_file = file;
    c->_seg = seg;
    c->_offset = offset;
    c->_len = len;
    c->_total = total;
    // The list holds a plain pointer while the caller owns the claim; commit() or the claim's
    // destructor takes it out before it would dangle.
    f.claims.push_back(c.get());
    return c;
}

SegmentWriter::StoreResult SegmentWriter::write_claimed(PartClaim& c, std::uint64_t rel, const void* data,
                                                        std::size_t len, std::string* why) {
    if (len == 0) return StoreResult::Stored;
    std::unique_lock lock(_mutex);
    File& f = _files[c._file];
    // Reported as Stored although nothing is written; the caller learns of the refusal from
    // commit().
    if (c._shadowed) return StoreResult::Stored;
    const int fd = _open(c._file, c._total, why);
    if (fd < 0) return StoreResult::WriteFailed;
    ++f.busy;
    std::mutex& write_mutex = *f.write_mutex;
    lock.unlock();
    std::unique_lock write_lock(write_mutex);
    // A part stored whole meanwhile may have written this range: it wins.
    lock.lock();
    // Read again because store() may have marked the claim while this thread waited for the write
    // mutex. A mark set after this point belongs to a store whose own write has to wait for that
    // mutex, so its bytes land last.
    const bool shadowed = c._shadowed;
    lock.unlock();
    const char* p = static_cast<const char*>(data);
    std::size_t left = shadowed ? 0 : len;
    std::uint64_t at = c._offset + rel;
    int err = 0;
    while (left > 0) {
        const ssize_t n = ::pwrite(fd, p, left, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    write_lock.unlock();
    lock.lock();
    --f.busy;
    // Runs on failure too, since `at` stops after the last byte written and _release() must undo a
    // partial write. With offset 1000, 50 bytes written at `rel` 200 leave `at` at 1250 and
    // `_written` at 250.
    c._written = std::max(c._written, at - c._offset);
    if (err != 0) {
        if (why) *why = std::string("write ") + f.name + ": " + std::strerror(err);
        return StoreResult::WriteFailed;
    }
    return StoreResult::Stored;
}

// Does no disk writing: it makes the bytes already written count. Call it once at most per claim,
// as the erase below needs the claim to be still registered. After a refusal the claim stays
// registered until its destructor runs.
SegmentWriter::StoreResult SegmentWriter::commit(PartClaim& c, std::uint64_t len, std::string* why) {
    std::lock_guard lock(_mutex);
    File& f = _files[c._file];
    if (c._shadowed) {
        if (f.size && *f.size != c._total) {
            f.size_conflict = true;
            if (why) *why = "file size " + std::to_string(c._total) + " differs from " + std::to_string(*f.size);
        } else if (why) {
            *why = "another copy of the part was stored meanwhile";
        }
        return StoreResult::Rejected;
    }
    if (!f.size) f.size = c._total;
    // Only the decoded length counts; if it is shorter than the claim, the rest of the range stays
    // uncovered.
    _add_range(f, c._offset, c._offset + std::min(len, c._len));
    if (!f.stored[c._seg]) {
        f.stored[c._seg] = true;
        ++f.stored_count;
    }
    c._committed = true;
    f.claims.erase(std::find(f.claims.begin(), f.claims.end(), &c));
    return StoreResult::Stored;
}

SegmentWriter::PartClaim::~PartClaim() {
    // Calls back into the writer, which must therefore outlive its claims.
    if (!_committed && _w) _w->_release(*this);
}

// Turns what an unfinished claim wrote back into a hole, except where a part stored
// whole took the range over. The hole is made under the file's write lock and the
// claim stays registered until then, so a store into its range either marks it (and
// nothing is undone) or writes after the hole was made.
void SegmentWriter::_release(PartClaim& c) noexcept {
    std::unique_lock lock(_mutex);
    File& f = _files[c._file];
    auto unregister = [&] {
        auto it = std::find(f.claims.begin(), f.claims.end(), &c);
        if (it != f.claims.end()) f.claims.erase(it);
    };
    // Nothing was written, or the range now belongs to a whole part, so there is nothing to undo.
    if (c._written == 0 || c._shadowed) {
        unregister();
        return;
    }
    const int fd = _open(c._file, c._total, nullptr);
    if (fd < 0) {
        unregister();
        return;
    }
    ++f.busy;
    std::mutex& write_mutex = *f.write_mutex;
    lock.unlock();
    std::unique_lock write_lock(write_mutex);
    lock.lock();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> holes;
    // Checked again under the write mutex, since a store may have marked the claim and finished
    // its write during the wait.
    if (!c._shadowed) {
        std::uint64_t at = c._offset;
        const std::uint64_t end = c._offset + c._written;
        // Collects the gaps between stored ranges inside what the claim wrote. For a claim at 1000
        // with 300 bytes written and 1100-1200 stored, the holes are 1000-1100 and 1200-1300.
        for (auto it = f.ranges.begin(); it != f.ranges.end() && at < end; ++it) {
            if (it->second <= at) continue;
            if (it->first >= end) break;
            if (it->first > at) holes.emplace_back(at, it->first);
            at = std::max(at, it->second);
        }
        if (at < end) holes.emplace_back(at, end);
    }
    lock.unlock();
    static const char zeros[64 * 1024] = {};
    for (auto [b, e] : holes) {
        // Where the file system cannot punch holes, zeros are written instead: they read back the
        // same but keep their disk space.
        if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(b),
                        static_cast<off_t>(e - b)) == 0) {
            continue;
        }
        for (std::uint64_t at = b; at < e;) {
            const ssize_t n = ::pwrite(fd, zeros, static_cast<std::size_t>(std::min<std::uint64_t>(e - at, sizeof zeros)),
                                       static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += static_cast<std::uint64_t>(n);
        }
    }
    write_lock.unlock();
    lock.lock();
    --f.busy;
    // Last step, so that until now claim() refused the range and store() could still mark this
    // claim.
    unregister();
}

std::size_t SegmentWriter::open_claims() const {
    std::lock_guard lock(_mutex);
    std::size_t n = 0;
    for (const auto& f : _files) n += f.claims.size();
    return n;
}

bool SegmentWriter::complete(std::uint32_t file) const {
    std::lock_guard lock(_mutex);
    const File& f = _files.at(file);
    if (f.listed == 0) return true;
    // Comparing byte counts is enough because the ranges are disjoint and none reaches past
    // `size`.
    return !f.size_conflict && f.size && f.covered == *f.size;
}

std::size_t SegmentWriter::stored_segments(std::uint32_t file) const {
    std::lock_guard lock(_mutex);
    return _files.at(file).stored_count;
}
std::size_t SegmentWriter::listed_segments(std::uint32_t file) const { return _files.at(file).listed; }
std::uint64_t SegmentWriter::covered_bytes(std::uint32_t file) const {
    std::lock_guard lock(_mutex);
    return _files.at(file).covered;
}
std::optional<std::uint64_t> SegmentWriter::size(std::uint32_t file) const {
    std::lock_guard lock(_mutex);
    return _files.at(file).size;
}

bool SegmentWriter::written(std::uint32_t file) const {
    std::lock_guard lock(_mutex);
    const File& f = _files.at(file);
    return f.created;
}

void SegmentWriter::finish() {
    // Has to come before the lock below: close_all() takes the same non-recursive mutex.
    close_all();
    std::lock_guard lock(_mutex);
    for (std::uint32_t i = 0; i < _files.size(); ++i) {
        File& f = _files[i];
        // A file that lists segments but received none is not created here.
        if (f.listed == 0 && !f.created) {
            std::ofstream out(path(i), std::ios::binary | std::ios::trunc);
            if (!out) {
                throw std::filesystem::filesystem_error("cannot create file", path(i),
                                                        std::make_error_code(std::errc::io_error));
            }
            f.created = true;
            f.size = 0;
        }
    }
}

}  // namespace corvan
