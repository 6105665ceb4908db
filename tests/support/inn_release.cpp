/*
 * Builds a small release on disk, packs it with 7zz, adds PAR2 files and uploads the lot to the
 * test server. Both post_protected functions follow the same order: write the content, create the
 * split archive, create recovery data over its volumes, then hand the whole archive folder to
 * post_to_inn. The returned content path is the unpacked original to compare a download with.
 * with_missing_articles works on NZB text alone and touches neither disk nor server.
 */
#include "support/inn_release.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "engine/upload/native_uploader.h"
#include "support/inn.h"
#include "support/inn_fetch.h"
#include "utils/process.h"

namespace corvan::test {

namespace fs = std::filesystem;

namespace {

void run_or_throw(std::vector<std::string> argv, const fs::path& cwd) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.working_dir = cwd;
    const auto r = run_process(std::move(o));
    // The exception carries the tail of the tool's output, so the failing test shows why the tool
    // stopped.
    if (!r.ok()) throw std::runtime_error(r.describe() + "\n" + r.tail());
}

}  // namespace

fs::path post_to_inn(const std::vector<fs::path>& files, const fs::path& nzb_out) {
    NativeUploader up;
    UploadParams p;
    p.input_files = files;
    p.host = INN_TLS_HOST;
    p.port = INN_TLS_PORT;
    p.username = INN_USER;
    p.password = INN_PASSWORD;
    p.ssl = true;
    p.connections = 4;
    p.newsgroups = {INN_GROUP};
    p.article_size = 100000;
    p.connect_options.extra_ca_file = INN_CA_FILE;
    p.connect_options.connect_timeout = std::chrono::seconds(10);
    p.connect_options.io_timeout = std::chrono::seconds(30);
    p.nzb_output = nzb_out;
    const auto r = up.upload(p);
    // A partial upload counts as a failure even if an NZB was written, because later tests rely on
    // every listed article being there.
    if (!r.complete() || !r.nzb_path) {
        throw std::runtime_error("upload to INN incomplete: " + std::to_string(r.posted) + "/" +
                                 std::to_string(r.total) + " " + r.error);
    }
    return *r.nzb_path;
}

PostedRelease post_protected_release(const fs::path& work, const std::string& password, unsigned seed) {
    const fs::path seven_zip = find_executable("7zz");
    // Both tools are looked up before anything is written, so a missing one leaves no half-built
    // release in `work`.
    if (seven_zip.empty() || find_executable("par2").empty()) throw std::runtime_error("7zz or par2 missing");

    const fs::path src = work / "src";
    fs::create_directories(src / "Release" / "extras");
    std::ofstream(src / "Release" / "movie.bin", std::ios::binary) << random_bytes(900'000, seed);
    // The other seed matters: with the same one, this file would repeat the first 50,000 bytes of
    // movie.bin.
    std::ofstream(src / "Release" / "extras" / "setup.zip", std::ios::binary) << random_bytes(50'000, seed + 1);
    std::ofstream(src / "Release" / ".nfo", std::ios::binary) << "release notes";

    // -mx0 stores without compression, so the size is predictable: about 950,000 bytes in volumes
    // of 300 KiB (307,200 bytes) make four. Running in `src` with the relative name "Release"
    // makes that folder the top entry of the archive.
    const fs::path arc = work / "arc";
    fs::create_directories(arc);
    // The password goes on 7zz's command line here only because this is test data.
    run_or_throw({seven_zip.string(), "a", "-mx0", "-v300k", "-mhe=on", "-p" + password,
                  (arc / "Release.7z").string(), "Release"},
                 src);
    std::vector<std::string> volumes;
    // The volumes must be listed before par2 runs, since its files land in the same folder and
    // would otherwise become inputs too.
    for (const auto& e : fs::directory_iterator(arc)) volumes.push_back(e.path().filename().string());
    std::sort(volumes.begin(), volumes.end());
    // With 20,000-byte blocks, three full volumes take 16 blocks each and the last about 2, so
    // roughly 50 in all; -r40 then gives about 20 recovery blocks, spread over three files.
    std::vector<std::string> par_cmd = {"par2", "create", "-q", "-s20000", "-r40", "-n3", "Release.par2"};
    par_cmd.insert(par_cmd.end(), volumes.begin(), volumes.end());
    run_or_throw(par_cmd, arc);
    std::vector<fs::path> posted;
    // This second listing takes in the volumes and the PAR2 files. Directory order is unspecified,
    // so sorting fixes the posting order.
    for (const auto& e : fs::directory_iterator(arc)) posted.push_back(e.path());
    std::sort(posted.begin(), posted.end());

    return {src / "Release", post_to_inn(posted, work / "posted.nzb")};
}

PostedRelease post_protected_loose_release(const fs::path& work, const std::string& password, unsigned seed) {
    const fs::path seven_zip = find_executable("7zz");
    if (seven_zip.empty() || find_executable("par2").empty()) throw std::runtime_error("7zz or par2 missing");

    const fs::path src = work / "loose";
    fs::create_directories(src);
    std::ofstream(src / "payload.bin", std::ios::binary) << random_bytes(400'000, seed);
    std::ofstream(src / "notes.txt", std::ios::binary) << "loose release notes";

    const fs::path arc = work / "loose-arc";
    fs::create_directories(arc);
    // The password goes on 7zz's command line here only because this is test data.
    run_or_throw({seven_zip.string(), "a", "-mx0", "-v150k", "-mhe=on", "-p" + password, (arc / "Loose.7z").string(),
                  "payload.bin", "notes.txt"},
                 src);
    std::vector<std::string> volumes;
    for (const auto& e : fs::directory_iterator(arc)) volumes.push_back(e.path().filename().string());
    std::sort(volumes.begin(), volumes.end());
    // About 400,000 bytes in 150 KiB volumes make three, protected here at 20 percent in two
    // recovery files.
    std::vector<std::string> par_cmd = {"par2", "create", "-q", "-s20000", "-r20", "-n2", "Loose.par2"};
    par_cmd.insert(par_cmd.end(), volumes.begin(), volumes.end());
    run_or_throw(par_cmd, arc);
    std::vector<fs::path> posted;
    for (const auto& e : fs::directory_iterator(arc)) posted.push_back(e.path());
    std::sort(posted.begin(), posted.end());

    // The content is `src` itself, as the archive has no top folder.
    return {src, post_to_inn(posted, work / "loose-posted.nzb")};
}

std::string with_missing_articles(std::string nzb, const std::vector<std::pair<std::string, int>>& holes) {
    int replaced = 0;
    for (const auto& [file, number] : holes) {
        // The search is repeated for each hole because an earlier replacement can change the
        // text's length and shift later positions.
        const auto file_pos = nzb.find(file);
        if (file_pos == std::string::npos) throw std::runtime_error("no file " + file + " in the NZB");
        const std::regex seg_re("number=\"" + std::to_string(number) + "\">([^<]+)<");
        std::smatch m;
        // The match results point into this string, so it must stay alive until the positions are
        // read.
        const std::string tail = nzb.substr(file_pos);
        if (!std::regex_search(tail, m, seg_re)) {
            throw std::runtime_error("no segment " + std::to_string(number) + " of " + file);
        }
        // Positions are relative to the tail: a file name at 500 and an id at 220 in the tail give
        // 720 in the NZB.
        const auto at = file_pos + static_cast<std::size_t>(m.position(1));
        // Counter and process id keep the made-up ids distinct within a call and between test
        // processes running at the same time.
        nzb.replace(at, static_cast<std::size_t>(m.length(1)),
                    "never-posted-" + std::to_string(replaced++) + "." + std::to_string(::getpid()) + "@corvan.test");
    }
    return nzb;
}

}  // namespace corvan::test
