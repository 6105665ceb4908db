// Runs one download as the download page's worker does, so that a test can kill it at a
// chosen point (CORVAN_TEST_CRASH_AT, see download_run.cpp) and run it again.
//
//   download_peer <nzb> <output folder> <temp base folder> <provider JSON> <space wait ms>
//
// Prints each line the engine reports as "line <message>" and at the end
// "result <1|0> <content name>" and "kept <folder>". Ends with 0 after a result, 1 when
// the run threw, 2 on wrong arguments.

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "engine/download/usenet_downloader.h"

int main(int argc, char** argv) {
    if (argc != 6) return 2;
    try {
        corvan::UsenetDownloader dl(corvan::DownloadEngineSetup{});
        corvan::DownloadOptions opts;
        opts.temp_base_dir = std::filesystem::path(argv[3]);
        opts.log_cb = [](const std::string& line) {
            std::printf("line %s\n", line.c_str());
            std::fflush(stdout);
        };
        opts.space_wait = std::chrono::milliseconds(std::stoll(argv[5]));
        opts.space_wait_step = std::chrono::milliseconds(20);
        opts.keep_delivery_record = true;  // as the download page runs it
        const corvan::DownloadResult r = dl.download(argv[1], argv[2], corvan::Json::parse(argv[4]), opts);
        std::printf("result %d %s\nkept %s\n", r.ok ? 1 : 0, r.content_name.c_str(), r.kept.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
        return 1;
    }
}
