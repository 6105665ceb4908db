#pragma once

// What the end-to-end upload benchmarks share: a source file of random bytes that the I/O
// check takes at once, the provider record of a loopback posting sink with its speed limit,
// and the settings of a quick local run against it (no RAM folders, disk guard or I/O check).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "core/settings/provider.h"
#include "core/system/json.h"

namespace corvan::bench {

inline void write_random_source(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t seed) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (std::uint64_t done = 0; done < bytes; done += 1 << 20) {
        for (auto& w : block) w = rng();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min<std::uint64_t>(1 << 20, bytes - done)));
    }
    out.close();
    // Older than the I/O check's stability window.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
}

inline ProviderRecord sink_provider(int port, int connections, int limit_kbps) {
    ProviderRecord sink;
    sink.name = "sink";
    sink.host = "127.0.0.1";
    sink.port = port;
    sink.ssl = false;
    sink.connections = connections;
    sink.speed_limit_kbps = limit_kbps;
    sink.usage = ProviderUsage::upload;
    return sink;
}

inline Json local_upload_settings(const std::filesystem::path& data_dir, const ProviderRecord& provider) {
    return Json{{"data_dir", data_dir.string()},
                {"providers", Json::array({provider.to_json()})},
                {"newsgroups", Json::array({"alt.binaries.test"})},
                {"ram_mode_enabled", false},
                {"disk_guard_enabled", false},
                {"io_protection_enabled", false}};
}

}  // namespace corvan::bench
