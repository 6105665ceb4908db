// The recovery set maker: reads the input a group of slices at a time, hashes it,
// multiplies it into the recovery buffers on all cores and writes the set.
//
// One pass per share of the recovery slices that fits the memory limit; per group
// of input slices (main thread and workers overlap as shown):
//   main: read group g into `raw` (the pass's first group: the pool reads it)
//   pool: A  raw -> prep (the kernel's layout), factors of (recovery, input) pairs
//   pool: M  (first pass) slice MD5s (eight on vector lanes at once) + CRC32 from `raw`
//   pool: C  multiply-accumulate prep into the recovery buffers
//   main: after A and M, read group g + 1 into `raw` while C runs; M of group g + 1
//         is queued behind C of group g, so that the workers C leaves idle while its
//         last tasks run out take it up.
// The whole-file MD5s are serial by nature: threads of their own (one per four
// workers, each taking whole files; parts of one size eight at a time on vector
// lanes) read the files a second time (from the page
// cache, just behind the groups) and hash them from the start of the first pass on,
// so they take no part in the group steps and the set is done after max(file MD5s,
// everything else) rather than their sum.

#include "par2_creator.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gf16.h"
#include "md5_lanes.h"
#include "worker_pool.h"

namespace corvan::par2 {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t STRIP = 8192;             // bytes of a slice one multiply task covers
constexpr std::size_t RECOVERY_CHUNK = 32;      // recovery slices one multiply task covers
constexpr std::size_t SOURCE_CHUNK = 16;        // sources per kernel call
constexpr std::size_t PIECE = 2048;             // bytes per kernel call
constexpr std::size_t SLICES_PER_TASK = 16;     // slices per hashing / layout task
constexpr std::uint64_t GROUP_CAP = 128ull << 20;  // input buffers: larger only costs fresh pages
constexpr std::size_t READ_PIECE = 32u << 20;
constexpr std::size_t READ_SLICES = 16;  // slices per read task of a pass's first group

std::uint64_t round_up(std::uint64_t v, std::uint64_t unit) {
    return (v + unit - 1) / unit * unit;
}

std::uint64_t div_up(std::uint64_t a, std::uint64_t b) {
    return (a + b - 1) / b;
}

// Page-aligned, zero-filled anonymous memory.
class Memory {
public:
    explicit Memory(std::size_t size) : _size(std::max<std::size_t>(size, 1)) {
        void* p = ::mmap(nullptr, _size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            throw std::runtime_error("out of memory (" + std::to_string(_size >> 20) + " MiB)");
        }
        ::madvise(p, _size, MADV_HUGEPAGE);
        _data = static_cast<std::uint8_t*>(p);
    }
    ~Memory() { ::munmap(_data, _size); }
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;
    std::uint8_t* data() const { return _data; }

private:
    std::size_t _size;
    std::uint8_t* _data = nullptr;
};

class InputFd {
public:
    explicit InputFd(const fs::path& path) : _path(path), _fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st {};
        if (_fd < 0 || ::fstat(_fd, &st) != 0) {
            throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
        }
        if (!S_ISREG(st.st_mode)) {
            throw std::runtime_error("not a regular file: " + path.string());
        }
        _size = static_cast<std::uint64_t>(st.st_size);
        ::posix_fadvise(_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~InputFd() {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    InputFd(const InputFd&) = delete;
    InputFd& operator=(const InputFd&) = delete;

    std::uint64_t size() const { return _size; }

    void read_at(std::uint64_t offset, std::uint8_t* out, std::size_t size) const {
        while (size > 0) {
            const ssize_t n = ::pread(_fd, out, std::min(size, READ_PIECE), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw std::runtime_error("cannot read " + _path.string() + ": " + std::strerror(errno));
            }
            if (n == 0) {
                throw std::runtime_error("file changed while being read: " + _path.string());
            }
            out += n;
            offset += static_cast<std::uint64_t>(n);
            size -= static_cast<std::size_t>(n);
        }
    }

private:
    fs::path _path;
    int _fd;
    std::uint64_t _size = 0;
};

// The n-th input slice is multiplied by 2^log[n], the n-th exponent coprime to 65535.
std::vector<std::uint32_t> input_logs(std::uint64_t count) {
    std::vector<std::uint32_t> logs;
    logs.reserve(count);
    for (std::uint32_t l = 0; logs.size() < count; ++l) {
        if (std::gcd(l, GF16_ORDER) == 1) {
            logs.push_back(l);
        }
    }
    return logs;
}

// A run of consecutive slices of one file inside a group.
struct Run {
    std::size_t file = 0;
    std::uint64_t first_slice = 0;  // index inside the file
    std::uint64_t slices = 0;
    std::uint64_t group_index = 0;  // index of its first slice inside the group
};

class Creator {
public:
    explicit Creator(const CreateJob& job)
        : _job(job), _kernel(job.kernel ? *job.kernel : gf16_best_kernel()), _slice(job.slice_size),
          _padded(round_up(job.slice_size, _kernel.block)), _stride(_padded + 64), _pool(job.threads ? job.threads : std::max(1u, std::thread::hardware_concurrency())) {}

    std::vector<fs::path> run();

private:
    void open_inputs();
    void plan_outputs();
    void plan_memory();
    void run_pass(std::uint32_t first, std::uint32_t count, bool hash);
    std::vector<Run> runs_of(std::uint64_t first, std::uint64_t count) const;
    void read_group(const std::vector<Run>& runs, bool parallel);
    std::vector<std::function<void()>> layout_tasks(std::uint64_t count, std::uint32_t first_exp, std::uint32_t rows);
    std::vector<std::function<void()>> hash_tasks(const std::vector<Run>& runs);
    std::vector<std::function<void()>> multiply_tasks(std::uint64_t count, std::uint32_t rows);
    void write_recovery(std::uint32_t first_exp, std::uint32_t rows);
    struct FileQueue {
        std::mutex mutex;
        std::size_t next = 0;  // the first file no hasher has taken
    };
    void hash_files(const std::atomic<bool>& stop, FileQueue& queue);
    void write_critical();
    void commit();
    void check_cancel() const;
    void add_progress(std::uint64_t work);

    const CreateJob& _job;
    const Gf16Kernel& _kernel;  // its layout is the one of `prep` and the recovery buffers
    const std::uint64_t _slice;
    const std::uint64_t _padded;
    // Distance between slices in `prep` and in the recovery buffers: one cache line
    // more than a slice, so that the same offset of many slices does not fall into
    // the same cache sets (slice sizes are mostly powers of two).
    const std::uint64_t _stride;

    std::vector<std::unique_ptr<InputFd>> _fds;      // in set order
    std::vector<SourceFile> _files;                  // in set order
    std::vector<std::uint64_t> _first_slice;         // per file, global index
    std::uint64_t _total_slices = 0;
    std::vector<std::uint32_t> _logs;
    Md5Hash _set_id{};

    std::vector<std::unique_ptr<OutputFile>> _outputs;  // index, then volumes
    std::vector<Volume> _volumes;
    std::vector<VolumeLayout> _layouts;                 // per output
    std::vector<std::pair<std::size_t, std::uint64_t>> _recovery_place;  // per exponent

    std::uint32_t _rows_per_pass = 0;
    std::uint64_t _group_slices = 0;
    std::uint64_t _group_first = 0;  // global index of the current group's first slice
    std::unique_ptr<Memory> _raw, _prep, _recovery, _coeffs;
    std::vector<const std::uint8_t*> _sources;

    std::mutex _progress_mutex;
    std::atomic<std::uint64_t> _work_done{0};
    std::uint64_t _work_total = 0;
    double _last_reported = -1;

    WorkerPool _pool;  // last: its workers are joined before anything they use goes away
};

void Creator::check_cancel() const {
    if (_job.cancel && _job.cancel->load()) {
        throw std::runtime_error("cancelled");
    }
}

void Creator::add_progress(std::uint64_t work) {
    const std::uint64_t done = _work_done += work;
    if (!_job.progress || _work_total == 0) {
        return;
    }
    std::lock_guard lock(_progress_mutex);
    const double pct = 100.0 * static_cast<double>(done) / static_cast<double>(_work_total);
    if (pct > _last_reported) {
        _last_reported = pct;
        _job.progress(pct);
    }
}

void Creator::open_inputs() {
    std::vector<std::pair<SourceFile, std::unique_ptr<InputFd>>> items;
    for (const auto& in : _job.inputs) {
        auto fd = std::make_unique<InputFd>(in.path);
        if (fd->size() == 0) {
            continue;  // nothing to protect, and par2cmdline takes such entries for damaged files
        }
        SourceFile f;
        f.name = in.name;
        f.size = fd->size();
        std::vector<std::uint8_t> head(std::min<std::uint64_t>(f.size, HASH_16K_SIZE));
        fd->read_at(0, head.data(), head.size());
        f.hash_16k = md5_of(head.data(), head.size());
        f.id = file_id(f.hash_16k, f.size, f.name);
        f.slices.resize(div_up(f.size, _slice));
        items.emplace_back(std::move(f), std::move(fd));
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return id_less(a.first.id, b.first.id); });
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0 && items[i].first.id == items[i - 1].first.id) {
            throw std::runtime_error("file given twice: " + items[i].first.name);
        }
        _first_slice.push_back(_total_slices);
        _total_slices += items[i].first.slices.size();
        _files.push_back(std::move(items[i].first));
        _fds.push_back(std::move(items[i].second));
    }
    if (_total_slices > MAX_INPUT_SLICES) {
        throw std::runtime_error("too many input slices (" + std::to_string(_total_slices) + ", at most " +
                                 std::to_string(MAX_INPUT_SLICES) + ")");
    }
    _logs = input_logs(_total_slices);
    const std::string main_body = main_packet_body(_slice, _files);
    _set_id = md5_of(main_body.data(), main_body.size());
}

void Creator::plan_outputs() {
    const fs::path& index = _job.index_file;
    std::string base = index.filename().string();
    if (index.extension() != ".par2" || base.size() <= 5) {
        throw std::runtime_error("the index file must be named <name>.par2: " + index.string());
    }
    base.resize(base.size() - 5);
    const std::uint32_t recovery = _total_slices ? _job.recovery_count : 0;
    _volumes = plan_volumes(recovery, _job.scheme, base);

    std::vector<fs::path> targets = {index};
    for (const auto& v : _volumes) {
        targets.push_back(index.parent_path() / v.name);
    }
    if (!_job.overwrite) {
        for (const auto& t : targets) {
            std::error_code ec;
            if (fs::exists(fs::symlink_status(t, ec))) {
                throw std::runtime_error("output file already exists: " + t.string());
            }
        }
    }
    // Packet sizes do not depend on the hashes still to come.
    const auto critical = critical_packets(_set_id, _slice, _files);
    const std::size_t creator = creator_packet(_set_id).size();
    _layouts.push_back(layout_volume(0, _slice, critical, creator));
    for (const auto& v : _volumes) {
        _layouts.push_back(layout_volume(v.count, _slice, critical, creator));
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        _outputs.push_back(std::make_unique<OutputFile>(targets[i]));
        if (i > 0) {
            for (std::uint64_t at : _layouts[i].recovery_at) {
                _recovery_place.emplace_back(i, at);
            }
        }
    }
}

void Creator::plan_memory() {
    const std::uint32_t recovery = static_cast<std::uint32_t>(_recovery_place.size());
    const std::uint64_t limit = _job.memory_limit;
    if (recovery > 0) {
        const std::uint64_t rec_room = limit - std::min(limit / 2, GROUP_CAP);
        std::uint64_t rows = std::clamp<std::uint64_t>(rec_room / _stride, 1, recovery);
        const std::uint64_t passes = div_up(recovery, rows);
        _rows_per_pass = static_cast<std::uint32_t>(div_up(recovery, passes));
    }
    const std::uint64_t rec_bytes = std::uint64_t{_rows_per_pass} * _stride;
    const std::uint64_t group_room = std::min(GROUP_CAP, limit > rec_bytes ? limit - rec_bytes : 0);
    const std::uint64_t per_slice = _slice + _stride + std::uint64_t{_rows_per_pass} * _kernel.coeff_size;
    _group_slices = std::clamp<std::uint64_t>(group_room / per_slice, 1, std::max<std::uint64_t>(_total_slices, 1));

    _raw = std::make_unique<Memory>(_group_slices * _slice);
    if (_rows_per_pass > 0) {
        _prep = std::make_unique<Memory>(_group_slices * _stride);
        _recovery = std::make_unique<Memory>(rec_bytes);
        _coeffs = std::make_unique<Memory>(_group_slices * _rows_per_pass * _kernel.coeff_size);
    }
    _work_total = _total_slices * _padded * recovery;
}

std::vector<Run> Creator::runs_of(std::uint64_t first, std::uint64_t count) const {
    std::vector<Run> runs;
    std::size_t f = static_cast<std::size_t>(std::upper_bound(_first_slice.begin(), _first_slice.end(), first) -
                                             _first_slice.begin()) - 1;
    for (std::uint64_t s = first; s < first + count; ++f) {
        const std::uint64_t end = _first_slice[f] + _files[f].slices.size();
        if (end <= s) {
            continue;  // an empty file
        }
        const std::uint64_t n = std::min(end, first + count) - s;
        runs.push_back({f, s - _first_slice[f], n, s - first});
        s += n;
    }
    return runs;
}

// Reads the group's slices into `raw`, zero-padding each file's last slice: on this
// thread, or, with `parallel` (nothing else for the workers to do), in pieces on the
// pool, which copies out of the page cache several times as fast.
void Creator::read_group(const std::vector<Run>& runs, bool parallel) {
    std::vector<std::function<void()>> pieces;
    for (const auto& r : runs) {
        const std::uint64_t end = std::min(_files[r.file].size, (r.first_slice + r.slices) * _slice);
        for (std::uint64_t k = 0; k < r.slices; k += READ_SLICES) {
            const std::uint64_t offset = (r.first_slice + k) * _slice;
            const std::uint64_t slices = std::min<std::uint64_t>(READ_SLICES, r.slices - k);
            const std::uint64_t bytes = std::min(end, offset + slices * _slice) - offset;
            std::uint8_t* out = _raw->data() + (r.group_index + k) * _slice;
            pieces.emplace_back([this, file = r.file, offset, bytes, out, padded = slices * _slice] {
                check_cancel();
                _fds[file]->read_at(offset, out, bytes);
                std::memset(out + bytes, 0, padded - bytes);
            });
        }
    }
    if (parallel) {
        _pool.wait(_pool.submit(std::move(pieces)));
        return;
    }
    for (auto& piece : pieces) {
        piece();
    }
}

std::vector<std::function<void()>> Creator::layout_tasks(std::uint64_t count, std::uint32_t first_exp,
                                                         std::uint32_t rows) {
    std::vector<std::function<void()>> tasks;
    for (std::uint64_t s0 = 0; s0 < count; s0 += SLICES_PER_TASK) {
        tasks.emplace_back([this, s0, count] {
            check_cancel();
            const std::uint64_t block = _kernel.block;
            const std::uint64_t whole = _slice / block * block;
            for (std::uint64_t s = s0; s < std::min(count, s0 + SLICES_PER_TASK); ++s) {
                const std::uint8_t* in = _raw->data() + s * _slice;
                std::uint8_t* out = _prep->data() + s * _stride;
                _kernel.to_layout(out, in, whole);
                if (whole < _padded) {
                    std::uint8_t tail[GF16_MAX_BLOCK] = {};
                    std::memcpy(tail, in + whole, _slice - whole);
                    _kernel.to_layout(out + whole, tail, block);
                }
            }
        });
    }
    for (std::uint32_t r0 = 0; r0 < rows; r0 += RECOVERY_CHUNK) {
        tasks.emplace_back([this, r0, rows, count, first_exp] {
            check_cancel();
            for (std::uint32_t r = r0; r < std::min(rows, r0 + std::uint32_t(RECOVERY_CHUNK)); ++r) {
                const std::uint64_t exponent = first_exp + r;
                std::uint8_t* out = _coeffs->data() + r * count * _kernel.coeff_size;
                for (std::uint64_t i = 0; i < count; ++i, out += _kernel.coeff_size) {
                    _kernel.prepare(out, gf16_exp(static_cast<unsigned>(_logs[_group_first + i] * exponent %
                                                                        GF16_ORDER)));
                }
            }
        });
    }
    return tasks;
}

std::vector<std::function<void()>> Creator::hash_tasks(const std::vector<Run>& runs) {
    std::vector<std::function<void()>> tasks;
    for (const auto& r : runs) {
        for (std::uint64_t k0 = 0; k0 < r.slices; k0 += SLICES_PER_TASK) {
            tasks.emplace_back([this, r, k0] {
                check_cancel();
                const std::uint64_t end = std::min(r.slices, k0 + SLICES_PER_TASK);
                // The MD5s of up to MD5_LANES slices side by side, then their CRCs.
                for (std::uint64_t k = k0; k < end; k += MD5_LANES) {
                    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(MD5_LANES, end - k));
                    const std::uint8_t* data[MD5_LANES];
                    Md5Hash md5[MD5_LANES];
                    for (std::size_t i = 0; i < n; ++i) {
                        data[i] = _raw->data() + (r.group_index + k + i) * _slice;
                    }
                    md5_lanes(data, n, _slice, md5);
                    for (std::size_t i = 0; i < n; ++i) {
                        _files[r.file].slices[r.first_slice + k + i] = {md5[i], crc32_of(data[i], _slice)};
                    }
                }
            });
        }
    }
    return tasks;
}

std::vector<std::function<void()>> Creator::multiply_tasks(std::uint64_t count, std::uint32_t rows) {
    _sources.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        _sources[i] = _prep->data() + i * _stride;
    }
    std::vector<std::function<void()>> tasks;
    const std::uint64_t strip = std::max<std::uint64_t>(STRIP, _kernel.strip);
    for (std::uint64_t off = 0; off < _padded; off += strip) {
        for (std::uint32_t r0 = 0; r0 < rows; r0 += RECOVERY_CHUNK) {
            tasks.emplace_back([this, off, r0, rows, count, strip] {
                check_cancel();
                const std::uint64_t len = std::min<std::uint64_t>(strip, _padded - off);
                const std::uint32_t r1 = std::min<std::uint32_t>(rows, r0 + RECOVERY_CHUNK);
                std::uint8_t* dsts[RECOVERY_CHUNK];
                const std::uint64_t row_stride = count * _kernel.coeff_size;
                // A piece of SOURCE_CHUNK sources stays in L1 while it goes into every row.
                // A kernel with set-up per set of factors (generated code) takes the whole
                // strip in one call, so that set-up is paid once per strip.
                // Such a kernel also takes all the sources in one call: it makes its
                // programs for as many of them as they hold, none for a remainder of a
                // fixed chunk of ours.
                const std::uint64_t step = _kernel.strip != 0 ? len : PIECE;
                const std::uint64_t chunk = _kernel.strip != 0 ? count : SOURCE_CHUNK;
                for (std::uint64_t at = off; at < off + len; at += step) {
                    const std::uint64_t piece = std::min<std::uint64_t>(step, off + len - at);
                    for (std::uint32_t r = r0; r < r1; ++r) {
                        dsts[r - r0] = _recovery->data() + r * _stride + at;
                    }
                    for (std::uint64_t i0 = 0; i0 < count; i0 += chunk) {
                        const std::uint64_t n = std::min<std::uint64_t>(chunk, count - i0);
                        _kernel.muladd(dsts, r1 - r0, _sources.data() + i0, at,
                                       _coeffs->data() + r0 * row_stride + i0 * _kernel.coeff_size, row_stride, n,
                                       piece);
                    }
                }
                add_progress((r1 - r0) * len * count);
            });
        }
    }
    return tasks;
}

void Creator::write_recovery(std::uint32_t first_exp, std::uint32_t rows) {
    constexpr std::uint32_t ROWS_PER_TASK = 4;
    std::vector<std::function<void()>> tasks;
    for (std::uint32_t r0 = 0; r0 < rows; r0 += ROWS_PER_TASK) {
        tasks.emplace_back([this, r0, rows, first_exp] {
            check_cancel();
            std::vector<std::uint8_t> data(_padded);
            for (std::uint32_t r = r0; r < std::min(rows, r0 + ROWS_PER_TASK); ++r) {
                _kernel.from_layout(data.data(), _recovery->data() + r * _stride, _padded);
                std::uint8_t header[RECOVERY_HEADER_SIZE];
                recovery_packet_header(header, _set_id, first_exp + r, data.data(), _slice);
                const auto& [output, at] = _recovery_place[first_exp + r];
                _outputs[output]->write_at(at, header, sizeof header);
                _outputs[output]->write_at(at + sizeof header, data.data(), _slice);
            }
        });
    }
    _pool.wait(_pool.submit(std::move(tasks)));
}

void Creator::write_critical() {
    const auto critical = critical_packets(_set_id, _slice, _files);
    const std::string creator = creator_packet(_set_id);
    for (std::size_t i = 0; i < _outputs.size(); ++i) {
        for (const auto& [at, index] : _layouts[i].critical_at) {
            _outputs[i]->write_at(at, critical[index].data(), critical[index].size());
        }
        _outputs[i]->write_at(_layouts[i].creator_at, creator.data(), creator.size());
    }
}

void Creator::commit() {
    std::vector<std::function<void()>> syncs;
    for (auto& out : _outputs) {
        syncs.emplace_back([&out] { out->commit(); });
    }
    _pool.wait(_pool.submit(std::move(syncs)));
    if (!_job.overwrite) {
        return;
    }
    // Volumes of an earlier set of the same name that this set did not replace.
    const fs::path dir = _job.index_file.parent_path();
    std::string base = _job.index_file.filename().string();
    base.resize(base.size() - 5);
    auto is_number = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        const std::string head = base + ".vol";
        if (name.size() <= head.size() + 5 || name.compare(0, head.size(), head) != 0 ||
            name.compare(name.size() - 5, 5, ".par2") != 0) {
            continue;
        }
        const std::string_view mid = std::string_view(name).substr(head.size(), name.size() - head.size() - 5);
        const auto plus = mid.find('+');
        const bool ours = std::any_of(_volumes.begin(), _volumes.end(), [&](const Volume& v) { return v.name == name; });
        if (!ours && plus != std::string_view::npos && is_number(mid.substr(0, plus)) &&
            is_number(mid.substr(plus + 1))) {
            fs::remove(entry.path(), ec);
        }
    }
}

// The whole-file MD5s. Each hasher thread takes the next files not yet taken, in set
// order: a run of up to eight of the same size (the parts of a split archive) is hashed
// side by side on the vector lanes (one MD5 chain keeps a core's vector units mostly
// idle: eight parts cost about what two take one by one), any other file alone.
// Files are read through buffers small enough that the bytes the kernel copies into
// them are still in the core's cache when MD5 reads them: larger reads are copied past
// the cache, and then MD5 reads every byte back from memory (256 MiB from the page
// cache: 0.50 s with 64 KiB reads, 0.67 s with 256 KiB or 4 MiB reads; `openssl md5`
// 0.56 s; eight parts side by side: 0.5 s of system time per GiB with 16 KiB reads,
// twice that with 32 KiB or more).
void Creator::hash_files(const std::atomic<bool>& stop, FileQueue& queue) {
    constexpr std::size_t PIECE_SIZE = 64u << 10;
    constexpr std::size_t LANE_PIECE = 16u << 10;  // per file of a run on the lanes: 128 KiB in all
    static_assert(LANE_PIECE % 64 == 0);
    const bool lanes = md5_lanes_have_avx2();
    std::vector<std::uint8_t> buffer(std::max(PIECE_SIZE, LANE_PIECE * MD5_LANES));
    for (;;) {
        std::size_t first = 0;
        std::size_t count = 0;
        {
            std::lock_guard lock(queue.mutex);
            first = queue.next;
            while (first + count < _files.size() && (count == 0 || (lanes && count < MD5_LANES &&
                                                                     _files[first + count].size == _files[first].size))) {
                ++count;
            }
            queue.next = first + count;
        }
        if (count == 0) {
            return;
        }
        const std::uint64_t size = _files[first].size;
        if (count == 1) {
            Md5 md5;
            for (std::uint64_t at = 0; at < size; at += PIECE_SIZE) {
                if (stop.load(std::memory_order_relaxed)) {
                    return;
                }
                check_cancel();
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE_SIZE, size - at));
                _fds[first]->read_at(at, buffer.data(), n);
                md5.update(buffer.data(), n);
            }
            _files[first].hash_full = md5.finish();
            continue;
        }
        Md5LaneStream stream;
        const std::uint8_t* pieces[MD5_LANES];
        for (std::size_t i = 0; i < count; ++i) {
            pieces[i] = buffer.data() + i * LANE_PIECE;
        }
        for (std::uint64_t at = 0; at < size; at += LANE_PIECE) {
            if (stop.load(std::memory_order_relaxed)) {
                return;
            }
            check_cancel();
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(LANE_PIECE, size - at));
            for (std::size_t i = 0; i < count; ++i) {
                _fds[first + i]->read_at(at, buffer.data() + i * LANE_PIECE, n);
            }
            stream.update(pieces, count, n);
        }
        Md5Hash md5[MD5_LANES];
        stream.finish(count, md5);
        for (std::size_t i = 0; i < count; ++i) {
            _files[first + i].hash_full = md5[i];
        }
    }
}

void Creator::run_pass(std::uint32_t first_exp, std::uint32_t rows, bool hash) {
    if (rows > 0) {
        std::vector<std::function<void()>> clear;
        for (std::uint32_t r0 = 0; r0 < rows; r0 += RECOVERY_CHUNK) {
            const std::uint32_t n = std::min<std::uint32_t>(RECOVERY_CHUNK, rows - r0);
            clear.emplace_back([this, r0, n] { std::memset(_recovery->data() + r0 * _stride, 0, n * _stride); });
        }
        _pool.wait(_pool.submit(std::move(clear)));
    }
    WorkerPool::BatchPtr multiply;
    for (std::uint64_t g0 = 0; g0 < _total_slices; g0 += _group_slices) {
        const std::uint64_t count = std::min(_group_slices, _total_slices - g0);
        const std::vector<Run> runs = runs_of(g0, count);
        // `raw` is free: the previous group's layout and hash tasks are done. The first
        // group is read with the whole pool: nothing else could run yet.
        read_group(runs, !multiply);
        auto hash_batch = [&] {
            return _pool.submit(hash ? hash_tasks(runs) : std::vector<std::function<void()>>{});
        };
        WorkerPool::BatchPtr hashes;
        if (multiply) {
            // The hashes need only `raw`: queued behind the previous group's multiply
            // tasks, they keep the workers busy while its last tasks run out.
            hashes = hash_batch();
            _pool.wait(multiply);  // `prep`, the factors and the sources are free
        }
        _group_first = g0;
        const auto layout = _pool.submit(rows > 0 ? layout_tasks(count, first_exp, rows)
                                                  : std::vector<std::function<void()>>{});
        if (!hashes) {
            hashes = hash_batch();  // the first group: behind the layout, which the multiply waits for
        }
        _pool.wait(layout);
        multiply = _pool.submit(rows > 0 ? multiply_tasks(count, rows) : std::vector<std::function<void()>>{});
        _pool.wait(hashes);
    }
    if (multiply) {
        _pool.wait(multiply);
    }
    write_recovery(first_exp, rows);
}

std::vector<fs::path> Creator::run() {
    open_inputs();
    plan_outputs();
    plan_memory();
    const auto recovery = static_cast<std::uint32_t>(_recovery_place.size());
    {
        // The hashers are joined before anything they use goes away, also when a pass
        // throws. Each file's MD5 is one serial chain, so with many files one hasher
        // per four workers keeps that chain shorter than the multiply (a single
        // hasher on 1 GiB of files of different sizes takes about 2 s, which alone
        // would be the set's time).
        const unsigned workers = _pool.size();
        const auto hashers = static_cast<unsigned>(
            std::clamp<std::size_t>(_files.size(), 1, std::max(1u, workers / 4)));
        std::atomic<bool> stop{false};
        FileQueue queue;
        std::mutex error_mutex;
        std::exception_ptr hash_error;
        std::vector<std::jthread> file_hashers;
        // A pass that throws stops the hashing at once; else it runs to its end.
        struct StopOnThrow {
            std::atomic<bool>& stop;
            std::vector<std::jthread>& threads;
            ~StopOnThrow() {
                if (!threads.empty()) {
                    stop = true;
                    threads.clear();  // joins
                }
            }
        };
        {
            StopOnThrow guard{stop, file_hashers};
            for (unsigned i = 0; i < hashers; ++i) {
                file_hashers.emplace_back([this, &stop, &queue, &error_mutex, &hash_error] {
                    try {
                        hash_files(stop, queue);
                    } catch (...) {
                        std::lock_guard lock(error_mutex);
                        if (!hash_error) {
                            hash_error = std::current_exception();
                        }
                    }
                });
            }
            std::uint32_t first = 0;
            do {
                const std::uint32_t rows = std::min(_rows_per_pass, recovery - first);
                run_pass(first, rows, first == 0);
                first += rows;
            } while (first < recovery);
            file_hashers.clear();  // joins: every file hashed
        }
        if (hash_error) {
            std::rethrow_exception(hash_error);
        }
    }
    write_critical();
    commit();
    std::vector<fs::path> written;
    for (const auto& out : _outputs) {
        written.push_back(out->target());
    }
    return written;
}

}  // namespace

std::vector<fs::path> create_recovery_set(const CreateJob& job) {
    Creator creator(job);
    return creator.run();
}

}  // namespace corvan::par2
