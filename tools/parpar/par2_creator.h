#pragma once

// Makes a PAR2 2.0 recovery set (index file plus volume files) for a list of input
// files, the way par2cmdline lays it out, at memory speed on all cores: the input is
// read once per pass in large sequential pieces, a group of slices at a time, and
// multiplied into recovery buffers that stay in memory; its checksums are taken in
// the same pass. Memory stays within `memory_limit` whatever the input size; when
// the recovery data alone would not fit, the input is read again for each share of
// the recovery slices.
//
// Threads: create_recovery_set runs on the caller's thread, which reads the input;
// it owns a pool of worker threads (joined before it returns) that hash, multiply and
// write. `progress` is called from those workers, one call at a time.
// Failure: std::runtime_error (input unreadable or changed while read, output not
// writable, set already there without `overwrite`, cancelled). The set's files are
// written under temporary names and only renamed into place once all are complete,
// so a failed run leaves nothing behind.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gf16.h"
#include "par2_writer.h"

namespace corvan::par2 {

inline constexpr std::uint64_t MAX_INPUT_SLICES = 32768;
inline constexpr std::uint32_t MAX_RECOVERY_SLICES = 65535;

// Empty files are left out of the set, as par2cmdline does.
struct InputFile {
    std::filesystem::path path;
    std::string name;  // recorded in the set
};

struct CreateJob {
    std::vector<InputFile> inputs;
    std::uint64_t slice_size = 0;  // a multiple of 4
    std::uint32_t recovery_count = 0;
    VolumeScheme scheme = VolumeScheme::Pow2;
    std::filesystem::path index_file;  // "<folder>/<base>.par2"
    bool overwrite = false;            // replace an existing set (and drop its other volumes)
    unsigned threads = 0;              // 0: one per core
    const Gf16Kernel* kernel = nullptr;  // multiply kernel; null: gf16_best_kernel()
    std::uint64_t memory_limit = 512ull << 20;
    std::function<void(double)> progress;  // percent of the work done
    const std::atomic<bool>* cancel = nullptr;
};

// Paths of the files written, the index file first.
std::vector<std::filesystem::path> create_recovery_set(const CreateJob& job);

}  // namespace corvan::par2
