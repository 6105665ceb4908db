// NZB reading: parse speed and peak memory of parse_nzb on a large NZB file.
//
//   bench_nzb [size_mb=100] [folder=/tmp]
//
// The NZB is written to disk piece by piece (the program never holds it whole),
// then read with parse_nzb. Printed: parse MB/s, and the peak resident memory of
// the parse (VmHWM, reset before it) against the memory the parsed records
// themselves occupy, so what the reader needs beyond its result shows.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "engine/codec/nzb_reader.h"

namespace fs = std::filesystem;
using namespace corvan;

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return -1;
}

// Resets VmHWM to the current resident size (Linux 4.0 and later).
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Heap and inline bytes of the parsed records.
double records_mib(const std::vector<NZBFile>& files) {
    auto str = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
    double bytes = static_cast<double>(files.capacity() * sizeof(NZBFile));
    for (const auto& f : files) {
        bytes += str(f.subject) + str(f.filename) + str(f.poster);
        bytes += static_cast<double>(f.groups.capacity() * sizeof(std::string));
        for (const auto& g : f.groups) bytes += str(g);
        bytes += static_cast<double>(f.segments.capacity() * sizeof(NzbSegment));
        for (const auto& s : f.segments) bytes += str(s.message_id);
    }
    return bytes / 1048576.0;
}

}  // namespace

int main(int argc, char** argv) {
    const double size_mb = argc > 1 ? std::atof(argv[1]) : 100.0;
    const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    const fs::path nzb = folder / ("bench-" + std::to_string(::getpid()) + ".nzb");

    // Files of 1000 segments of 716800 bytes, message-ids of a usual length.
    std::uint64_t written = 0;
    std::size_t files = 0;
    std::size_t segments = 0;
    {
        std::ofstream out(nzb, std::ios::binary);
        out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
               "<!DOCTYPE nzb PUBLIC \"-//newzBin//DTD NZB 1.1//EN\" \"http://www.newzbin.com/DTD/nzb/nzb-1.1.dtd\">\n"
               "<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n";
        std::string chunk;
        while (written < static_cast<std::uint64_t>(size_mb * 1e6)) {
            chunk = "  <file poster=\"poster &lt;p@example.test&gt;\" date=\"1700000000\" subject=\"[" +
                    std::to_string(files + 1) + "/999] - &quot;release.part" + std::to_string(files + 1) +
                    ".rar&quot; yEnc (1/1000)\">\n    <groups><group>alt.binaries.test</group></groups>\n"
                    "    <segments>\n";
            for (int i = 1; i <= 1000; ++i) {
                chunk += "      <segment bytes=\"739000\" number=\"" + std::to_string(i) + "\">" +
                         std::to_string(files) + "x" + std::to_string(i) +
                         ".a1b2c3d4e5f6a7b8c9d0@news.example.test</segment>\n";
            }
            chunk += "    </segments>\n  </file>\n";
            out << chunk;
            written += chunk.size();
            ++files;
            segments += 1000;
        }
        out << "</nzb>\n";
    }
    const double mb = static_cast<double>(fs::file_size(nzb)) / 1e6;

    const long base_kib = status_kib("VmRSS");
    reset_peak();
    const auto t0 = std::chrono::steady_clock::now();
    const auto parsed = parse_nzb(nzb);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long peak_kib = status_kib("VmHWM");
    const double rec = records_mib(parsed);
    fs::remove(nzb);

    const double peak_mib = static_cast<double>(peak_kib - base_kib) / 1024.0;
    std::printf("nzb bench: %.1f MB, %zu files, %zu segments\n", mb, parsed.size(), segments);
    std::printf("  parse      %8.1f MB/s  (%.2f s)\n", mb / secs, secs);
    std::printf("  peak RSS   %8.1f MiB above the start (records %.1f MiB, beyond them %.1f MiB)\n", peak_mib, rec,
                peak_mib - rec);
    return parsed.size() == files ? 0 : 1;
}
