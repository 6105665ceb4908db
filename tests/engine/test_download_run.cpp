// Whole download runs against a scripted reading server with the real par2 and
// 7zz programs: repair, extraction, the result and its truthfulness, the move
// into the output folder, and pause/resume/cancel.

#include <gtest/gtest.h>

#include <regex>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "engine/safeguards/connection_budget.h"
#include "engine/codec/crc32.h"
#include "core/system/file_safety.h"
#include "core/system/owned_folder.h"
#include "engine/download/download_run.h"
#include "engine/download/usenet_downloader.h"
#include "support/fake_nntp_reader.h"
#include "support/engine_text.h"
#include "support/log_capture.h"
#include "support/reply_gate.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using test::run_tool;
using test::FakeNntpReader;
using test::ReaderAction;
using K = test::ReaderAction::Kind;

// Articles are cut at this size, so the numbers in the tests follow from it: kPart * 3 + 5 is
// 120,005 bytes and needs four articles, and the second article of a file covers bytes 40,000 to
// 79,999. Changing it shifts the expected part counts, hole positions and repair sizes below.
constexpr std::size_t kPart = 40'000;


// Directory iteration has no defined order, so the paths are sorted. Callers index into the result
// and rely on Show.7z.001 coming before Show.7z.002. It doesn't descend into subfolders, but a
// subfolder itself is listed too.
std::vector<fs::path> sorted_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// One scripted server, the NZB written from what it serves, and a download.
struct World {
    // Declared first and therefore destroyed last, after the server, so the folder outlasts the
    // other members of the world.
    testing::ScratchDir dir{"corvan-dl"};
    FakeNntpReader server;
    // In the order of the serve calls. Tests reach the message ids of a file by its index here,
    // and write_nzb builds the NZB from the current content, so an id added before that call
    // becomes part of the NZB even when the server has no article for it.
    std::vector<test::NzbTestFile> files;
    // Guards lines and progress. The callbacks may fill them on the thread of the run while the
    // test thread polls logged(). Tests that read progress directly do so after the run has
    // returned.
    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<std::tuple<double, double, std::string>> progress;

    // The last argument differs for each file ("f0.", "f1.", and so on), which keeps two files
    // served under the same name, as in the first test, apart on the server.
    void serve(const std::string& name, const std::string& data) {
        files.push_back(test::serve_file(server, name, data, kPart, "f" + std::to_string(files.size()) + "."));
    }
    // With an empty second argument the file is served under its own name. Tests pass another name
    // to present a volume under a foreign or unpadded one while its bytes stay the same.
    void serve_path(const fs::path& p, const std::string& as = {}) {
        serve(as.empty() ? p.filename().string() : as, testing::read_file(p));
    }
    // Reflects only what has been served up to this call, so every serve() has to come before it.
    fs::path write_nzb(const std::string& name) { return dir.write(name, test::make_nzb_xml(files)); }
    // Read by provider() at the time of the call, so a test sets it before the run starts.
    // GatedWorld lowers it to 1.
    int conns = 3;
    // Asks the server for its port on each call. A test that stops the server before the run
    // therefore takes this record first.
    Json provider() const {
        return Json{{"host", "127.0.0.1"}, {"port", server.port()}, {"ssl", false}, {"connections", conns}};
    }
    // The options with this world's folders and callbacks.
    DownloadOptions options(DownloadOptions o = {}) {
        // A folder chosen by the test stays; the relative temp folder test depends on that.
        // temp_empty() looks at this default folder.
        if (!o.temp_base_dir) o.temp_base_dir = dir / "tmp";
        // Replaces a callback already present in the passed options. A test that needs its own
        // sets it on the result of options() and calls download() itself, as the live speed limit
        // and the cancel under a speed cap do. The lambda refers to this world, which must outlive
        // the run.
        o.progress_cb = [&](double p, double s, const std::string& st) {
            std::lock_guard lock(mu);
            progress.emplace_back(p, s, testing::shown_de(st));
        };
        o.log_cb = [&](const std::string& l) {
            std::lock_guard lock(mu);
            // Lines are kept in the German form that the tests compare with, either as literal
            // text or through de_text.
            lines.push_back(testing::shown_de(l));
        };
        return o;
    }
    // A null record stands for provider(), so a test passes its own only when the record itself is
    // under test. The call blocks until the download ends; tests that pause or cancel run it on a
    // thread of their own.
    DownloadResult run(UsenetDownloader& dl, const fs::path& nzb, DownloadOptions o = {}, Json prov = nullptr) {
        return dl.download(nzb, dir / "out", prov.is_null() ? provider() : prov, options(std::move(o)));
    }
    // Matches a part of a line, so a test can leave out figures that vary. It takes the lock and
    // can be polled while the run is still writing lines.
    bool logged(const std::string& needle) {
        std::lock_guard lock(mu);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    }
    // A base folder that was never created counts as empty; without the first check is_empty would
    // throw for a missing path. A run folder or a lock file left behind makes this false.
    bool temp_empty() { return !fs::exists(dir / "tmp") || fs::is_empty(dir / "tmp"); }
    std::string all_lines() {
        std::lock_guard lock(mu);
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        return all;
    }
};

// An empty optional tells the downloader that there is no 7-Zip program. Tests that need one skip
// themselves on it; the others pass it on as it is.
std::optional<fs::path> seven_zip() {
    auto p = find_executable("7zz");
    if (p.empty()) return std::nullopt;
    return p;
}

// A password-protected split 7z archive of a folder "Show" (with a payload zip and
// a hidden file), plus PAR2 files for its volumes. Returns the source folder.
fs::path make_archive_set(const fs::path& work, const std::string& pw, std::vector<fs::path>& volumes,
                          std::vector<fs::path>& pars) {
    const fs::path src = work / "src";
    fs::create_directories(src / "Show" / "sub");
    // The two payloads and the hidden file come to 170,014 bytes. Stored without compression and
    // cut at 50 KiB (51,200 bytes), they fill three volumes and part of a fourth, which is why
    // tests can lose a whole third volume.
    std::ofstream(src / "Show" / "episode.bin", std::ios::binary) << test::test_bytes(150'000, 1);
    std::ofstream(src / "Show" / "sub" / "setup.zip", std::ios::binary) << test::test_bytes(20'000, 2);
    std::ofstream(src / "Show" / ".hidden", std::ios::binary) << "hidden content";
    const fs::path arc = work / "arc";
    fs::create_directories(arc);
    // Level 0 stores the data, which keeps the volume count predictable. With header encryption
    // the names are encrypted as well, so even listing the archive takes the password. Running in
    // src makes the entries start at "Show".
    run_tool({"7zz", "a", "-mx0", "-v50k", "-mhe=on", "-p" + pw, (arc / "Show.7z").string(), "Show"}, src);
    // Collected before par2 writes into the same folder, so the list holds nothing but archive
    // volumes. The paths are appended; the caller passes empty vectors.
    for (const auto& p : sorted_files(arc)) volumes.push_back(p);
    // Blocks of 4,000 bytes divide an article of 40,000 bytes evenly into ten. With 70 percent
    // redundancy, roughly 30 recovery blocks stand against the 23 lost in the repair test: 10 for
    // one article and 13 for a volume of 51,200 bytes.
    std::vector<std::string> argv = {"par2", "create", "-q", "-s4000", "-r70", "-n2", "Show.par2"};
    for (const auto& v : volumes) argv.push_back(v.filename().string());
    run_tool(argv, arc);
    for (const auto& p : sorted_files(arc)) {
        if (p.extension() == ".par2") pars.push_back(p);
    }
    return src;
}

// Checks in one direction: everything in the expected tree must exist in the other with the same
// bytes, while extra entries there go unnoticed. Tests that care about leftovers look for them
// separately. A missing entry ends this helper, not the calling test.
void expect_same_tree(const fs::path& expected, const fs::path& got) {
    for (const auto& e : fs::recursive_directory_iterator(expected)) {
        const fs::path rel = fs::relative(e.path(), expected);
        ASSERT_TRUE(fs::exists(got / rel)) << rel;
        if (e.is_regular_file()) {
            EXPECT_EQ(testing::read_file(got / rel), testing::read_file(e.path())) << rel;
        }
    }
}

// Two different files share the name a.bin. The first keeps it and the second becomes "a (1).bin";
// comparing both contents shows that neither was written over or mixed with the other.
TEST(DownloadRun, PlainFilesArriveWholeAndSameNamesStayApart) {
    World w;
    const std::string a1 = test::test_bytes(kPart * 3 + 5, 1), a2 = test::test_bytes(kPart + 9, 2),
                      b = test::test_bytes(100, 3);
    w.serve("a.bin", a1);
    w.serve("a.bin", a2);
    w.serve("b.txt", b);
    UsenetDownloader dl(seven_zip());  // no archive among the files: nothing to extract
    auto res = w.run(dl, w.write_nzb("Plain.nzb"));
    EXPECT_EQ(res.ok, true);
    EXPECT_EQ(res.content_name, "Plain");
    // 120,005 + 40,009 + 100 bytes: the size of the decoded files, not of what went over the wire.
    EXPECT_EQ(res.bytes, static_cast<std::int64_t>(a1.size() + a2.size() + b.size()));
    EXPECT_EQ(testing::read_file(w.dir / "out" / "Plain" / "a.bin"), a1);
    EXPECT_EQ(testing::read_file(w.dir / "out" / "Plain" / "a (1).bin"), a2);
    EXPECT_EQ(testing::read_file(w.dir / "out" / "Plain" / "b.txt"), b);
    EXPECT_TRUE(w.temp_empty());
    ASSERT_FALSE(w.progress.empty());
    // The final report is part of the contract: 100 percent, speed zero and the closing status,
    // with no later report after it.
    EXPECT_EQ(w.progress.back(), std::make_tuple(100.0, 0.0, std::string("Fertig")));
    // Connections still logging in when the last segment arrives do not count; at least one did.
    EXPECT_TRUE(std::regex_search(w.all_lines(), std::regex("✅ [123]/3 Verbindungen\\."))) << w.all_lines();
    EXPECT_TRUE(w.logged("📄 3 Dateien"));
}

// Covers the whole chain: the password is taken from the NZB name, the gaps are found, PAR2 data
// is fetched and used, and the repaired volumes are extracted. The content is then named after the
// one folder in the archive.
TEST(DownloadRun, MissingArticlesAreRepairedWithPar2AndTheArchiveExtracted) {
    auto sz = seven_zip();
    if (!sz || find_executable("par2").empty()) GTEST_SKIP() << "7zz or par2 missing";
    World w;
    std::vector<fs::path> vols, pars;
    const fs::path src = make_archive_set(w.dir / "work", "pw 123", vols, pars);
    ASSERT_GE(vols.size(), 3u);
    for (const auto& v : vols) w.serve_path(v);
    for (const auto& p : pars) w.serve_path(p);
    // One article of the second volume and the whole third volume never arrive.
    std::set<std::string> gone = {w.files[1].message_ids[0]};
    for (const auto& id : w.files[2].message_ids) gone.insert(id);
    // The set is copied into the script. An id in it is refused on every request, so retries
    // cannot fill the gap and only the repair can.
    w.server.set_script([gone](int, const std::string& id, int) {
        ReaderAction a;
        if (gone.count(id)) a.kind = K::Missing;
        return a;
    });
    // An unrelated archive already in the output folder must stay untouched.
    fs::create_directories(w.dir / "out");
    std::ofstream(w.dir / "out" / "keep.zip") << "mine";
    testing::LogCapture logs;
    UsenetDownloader dl(sz);
    // The name carries the password between double braces. The checks on the log further down look
    // for this very text, both in the lines shown to the user and in the captured program log.
    auto res = w.run(dl, w.write_nzb("Show {{pw 123}}.nzb"));
    EXPECT_TRUE(res.ok);
    EXPECT_EQ(res.content_name, "Show");
    // The second and third volumes were incomplete on arrival, so an equal tree also proves that
    // the repair restored their exact bytes.
    expect_same_tree(src / "Show", w.dir / "out" / "Show");
    EXPECT_TRUE(fs::exists(w.dir / "out" / "Show" / "sub" / "setup.zip"));
    EXPECT_TRUE(fs::exists(w.dir / "out" / "Show" / ".hidden"));
    EXPECT_EQ(testing::read_file(w.dir / "out" / "keep.zip"), "mine");
    // Nothing of the transport is left over.
    for (const auto& e : fs::recursive_directory_iterator(w.dir / "out")) {
        EXPECT_FALSE(e.path().string().find(".7z.") != std::string::npos || e.path().extension() == ".par2")
            << e.path();
    }
    EXPECT_TRUE(w.temp_empty());
    EXPECT_TRUE(w.logged("🔑 Passwort erkannt: ***"));  // no part of it, nor its length
    // Two files, because the second volume lacks one article and the third lacks all of its
    // articles; a file with any gap counts once.
    EXPECT_TRUE(w.logged("🔧 2 Dateien unvollständig — PAR2 wird heruntergeladen..."));
    EXPECT_TRUE(w.logged(testing::de_text("dl.run_par2_ok")));
    // The password never reaches a log line or 7zz's command line.
    EXPECT_FALSE(w.logged("pw 123"));
    EXPECT_TRUE(logs.never_contains("pw 123"));
    // The list must not be empty, otherwise the loop below would pass without having looked at a
    // single command.
    auto cmds = logs.from("src.engine.usenet_downloader", "7zz cmd: ");
    ASSERT_FALSE(cmds.empty());
    for (const auto& c : cmds) EXPECT_EQ(c.message.find(" -p"), std::string::npos) << c.message;
}

// Each volume is served with an unrelated base name and its right number. The set can be extracted
// only after the volumes share one base name again.
TEST(DownloadRun, CompleteDataNeverFetchesPar2AndObfuscatedVolumesAreRenamed) {
    auto sz = seven_zip();
    if (!sz) GTEST_SKIP() << "7zz missing";
    World w;
    std::vector<fs::path> vols, pars;
    const fs::path src = make_archive_set(w.dir / "work", "pw", vols, pars);
    const char* bases[] = {"q8x2", "zz01", "a7b3", "m0n1", "k2k2", "p9p9", "r1r1", "s2s2"};
    for (std::size_t i = 0; i < vols.size(); ++i) {
        // Only the base name changes; the extension .001, .002 and so on stays and gives the
        // order. The modulo keeps the index inside the eight names.
        w.serve_path(vols[i], std::string(bases[i % 8]) + ".7z" + vols[i].extension().string());
    }
    for (const auto& p : pars) w.serve_path(p);
    UsenetDownloader dl(sz);
    auto res = w.run(dl, w.write_nzb("Obf.nzb"), {.password = "pw"});
    EXPECT_TRUE(res.ok) << res.content_name;
    EXPECT_EQ(res.content_name, "Show");
    expect_same_tree(src / "Show", w.dir / "out" / "Show");
    // The volumes were served first, so the entries from vols.size() on are the PAR2 files. Zero
    // requests for each of their articles shows that complete data costs no recovery traffic.
    for (std::size_t i = vols.size(); i < w.files.size(); ++i) {
        for (const auto& id : w.files[i].message_ids) EXPECT_EQ(w.server.body_requests(id), 0) << id;
    }
    // Every volume but the first takes the first one's name.
    EXPECT_TRUE(w.logged(testing::de_text("dl.run_renamed_7z", {{"count", vols.size() - 1}, {"pattern", "q8x2.7z.*"}})))
        << w.all_lines();
}

// The same loss is run twice. A normal run fails but leaves the fragment for the user, while
// mirror mode places nothing in the output folder.
TEST(DownloadRun, IncompleteWithoutRepairIsNoSuccessButKeepsWhatArrived) {
    for (bool mirror : {false, true}) {
        World w;
        const std::string data = test::test_bytes(kPart * 4, 9);
        w.serve("data.bin", data);
        // The second of four articles, so the hole lies inside the file with data on both sides,
        // and the log counts 3/4.
        const std::string lost = w.files[0].message_ids[1];
        w.server.set_script([lost](int, const std::string& id, int) {
            ReaderAction a;
            if (id == lost) a.kind = K::Missing;
            return a;
        });
        UsenetDownloader dl;
        auto res = w.run(dl, w.write_nzb("Part.nzb"), {.mirror_mode = mirror});
        EXPECT_FALSE(res.ok);
        EXPECT_EQ(res.content_name, "");
        EXPECT_TRUE(w.logged("⚠ data.bin: 3/4 unvollständig"));
        EXPECT_TRUE(w.logged("❌ 1 Datei unvollständig — Download fehlgeschlagen."));
        EXPECT_TRUE(w.logged("📊 0/1 Datei")) << w.all_lines();
        EXPECT_TRUE(w.temp_empty());
        // What arrived is kept under a name a watch folder holds as unfinished.
        const fs::path kept = w.dir / "out" / "Part.partial" / "data.bin";
        EXPECT_FALSE(fs::exists(w.dir / "out" / "Part"));
        if (mirror) {
            EXPECT_FALSE(fs::exists(kept));
        } else {
            // The hole sits where the lost article belongs; everything else is in place.
            std::string expected = data;
            // Bytes 40,000 to 79,999 read as zeros. Comparing with the full 160,000 bytes also
            // shows that the later parts did not move up into the gap.
            std::fill(expected.begin() + kPart, expected.begin() + 2 * kPart, '\0');
            EXPECT_EQ(testing::read_file(kept), expected);
        }
    }
}

// A download killed (kill -9) leaves its run folder and a lock file nobody holds in the
// temporary base folder (here a folder of the user's own, as `dl_temp_dir` names one):
// the next download removes it, never the run folder of a download that runs now.
TEST(DownloadRun, ARunFolderAKilledDownloadLeftGoesThatOfARunningOneStays) {
    World w;
    w.serve("data.bin", test::test_bytes(kPart * 2, 8));
    const fs::path base = w.dir / "tmp";
    // Imitates what a killed process leaves: a run folder with the known prefix, half a file in
    // it, and a lock file that no one holds.
    fs::create_directories(base / "corvan_dl_0badf00d");
    std::ofstream(base / "corvan_dl_0badf00d" / "data.bin") << "half";
    std::ofstream(owner_file_of(base / "corvan_dl_0badf00d")) << "";
    // Holds the lock of a second run folder until the end of the test, after the download. The
    // only difference to the folder above that matters to the sweep is this held lock.
    const auto running = OwnedFolder::make(base, DL_RUN_PREFIX);
    std::ofstream(running->path() / "other.bin") << "running";
    UsenetDownloader dl;
    ASSERT_TRUE(w.run(dl, w.write_nzb("Swept.nzb")).ok) << w.all_lines();
    EXPECT_FALSE(fs::exists(base / "corvan_dl_0badf00d"));
    EXPECT_FALSE(fs::exists(owner_file_of(base / "corvan_dl_0badf00d")));
    EXPECT_EQ(testing::read_file(running->path() / "other.bin"), "running");
    // The whole base folder is listed instead of testing single names, so a remainder under any
    // other name would show as well.
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(base)) left.push_back(e.path());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<fs::path>{running->path(), owner_file_of(running->path())}))
        << "the finished run's folder and lock file are gone";
}

// Partial copies in the output folder: a folder a delivery filled and a file a move across
// file systems copied, each with its lock file. One whose owner is gone (the program was
// killed) is removed by the next delivery into that folder, lock file and all; one a live
// run holds stays as it is.
TEST(DownloadRun, PartialCopiesOfADeadOwnerGoAtTheNextDeliveryThoseOfALiveOneStay) {
    // Folder and file are each tried with a live and a dead owner. The four cases share one
    // expectation: the partial copy and its lock file both survive exactly when the owner is
    // alive.
    enum class Kind { Folder, File };
    for (const Kind kind : {Kind::Folder, Kind::File}) {
        for (const bool live : {false, true}) {
            SCOPED_TRACE(std::string(kind == Kind::Folder ? "folder" : "file") + (live ? ", live owner" : ", dead owner"));
            World w;
            w.serve("data.bin", test::test_bytes(kPart * 2, 9));
            const fs::path out = w.dir / "out";
            fs::create_directories(out);
            // A live owner holds its lock (as another download running now does); a dead
            // one left its lock file behind unheld.
            std::unique_ptr<OwnedFolder> holder = OwnedFolder::claim(out, file_safety::PARTIAL_PREFIX);
            const fs::path partial = holder->path();
            // The claim supplies the name and the lock, and the test creates the entry itself,
            // which lets the same name become either a folder or a plain file.
            if (kind == Kind::Folder) {
                fs::create_directories(partial);
                std::ofstream(partial / "big.bin") << "half of it";
            } else {
                std::ofstream(partial) << "half of it";
            }
            if (!live) {
                // keep() comes before the reset so that dropping the owner doesn't take the
                // partial copy away with it; the copy has to be there for the next delivery to
                // find.
                holder->keep();
                holder.reset();  // the lock goes as with a killed process; the lock file stays
                std::ofstream(owner_file_of(partial)) << "";
            }
            UsenetDownloader dl;
            ASSERT_TRUE(w.run(dl, w.write_nzb("Swept.nzb")).ok) << w.all_lines();
            EXPECT_EQ(testing::read_file(out / "Swept" / "data.bin"), test::test_bytes(kPart * 2, 9));
            // symlink_status looks at the entry itself and doesn't follow a link, so the check is
            // about the name in the folder. The result must equal the live flag.
            EXPECT_EQ(fs::exists(fs::symlink_status(partial)), live);
            EXPECT_EQ(fs::exists(owner_file_of(partial)), live);
            // Nothing else hidden is left beside the delivered folder.
            std::vector<std::string> left;
            for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
            std::sort(left.begin(), left.end());
            std::vector<std::string> expected{"Swept"};
            // With a live owner three entries remain: the partial copy, its lock file and the
            // delivered folder. With a dead one the delivered folder stands alone.
            if (live) expected = {partial.filename().string(), owner_file_of(partial).filename().string(), "Swept"};
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(left, expected);
        }
    }
}

// The record is written out by hand because provider() sets a connection count. With that key
// absent, the log line must announce eight connections.
TEST(DownloadRun, AProviderRecordWithoutConnectionsUsesEight) {
    World w;
    w.serve("data.bin", test::test_bytes(kPart * 2, 2));
    UsenetDownloader dl;
    const Json prov = {{"host", "127.0.0.1"}, {"port", w.server.port()}, {"ssl", false}, {"usage", "Beides"}};
    auto res = w.run(dl, w.write_nzb("Eight.nzb"), {}, prov);
    EXPECT_TRUE(res.ok);
    EXPECT_TRUE(w.logged(testing::de_text(
        "dl.run_connecting", {{"server", "127.0.0.1:" + std::to_string(w.server.port())}, {"n", 8}})))
        << w.all_lines();
}

TEST(DownloadRun, NothingArrivedIsNoSuccess) {
    World w;
    w.serve("data.bin", test::test_bytes(kPart, 1));
    const auto nzb = w.write_nzb("Gone.nzb");
    // Taken while the server still runs, since the record needs its port. After the stop every
    // login fails, so the run ends with 0/3 connections and no bytes.
    Json prov = w.provider();
    w.server.stop();
    UsenetDownloader dl;
    auto res = w.run(dl, nzb, {}, prov);
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.bytes, 0);
    EXPECT_FALSE(w.logged("CRC32-Prüfung")) << "nothing arrived, so nothing was checked";
    EXPECT_TRUE(w.logged("📊 0/1 Datei"));
    EXPECT_TRUE(w.logged("✅ 0/3 Verbindungen."));
    EXPECT_TRUE(w.logged("❌ Keine Daten empfangen — Download fehlgeschlagen."));
    EXPECT_TRUE(w.temp_empty());
}

TEST(DownloadRun, TheBudgetDecidesTheConnections) {
    // Each case names what an upload already holds, what the provider allows and what is left for
    // the download. With 3 of 3 held by the upload the download still gets 1; without an upload it
    // gets all 3.
    struct Case {
        const char* label;
        int upload_holds;       // connections an upload holds on the server (0: none)
        int provider_conns;
        const char* usage;
        bool ok;
        int granted;  // connections the budget grants the download
    };
    // An upload holding every connection leaves the download its share at once; a
    // provider that allows no connection fails the run before any is opened.
    for (const Case c : {Case{"upload_holds_all", 3, 3, "both", true, 1}, Case{"no_upload", 0, 3, "both", true, 3},
                         Case{"no_connection_allowed", 0, 0, "download", false, 0}}) {
        SCOPED_TRACE(c.label);
        World w;
        w.serve("data.bin", test::test_bytes(kPart * 3, 1));
        const auto nzb = w.write_nzb("Busy.nzb");
        ConnectionBudget budget;
        // Declared outside the condition so that the grant lives through the run. It goes before
        // the budget does, because locals are destroyed in reverse order.
        ConnectionBudget::Grant upload;
        if (c.upload_holds > 0) upload = budget.acquire("127.0.0.1", c.upload_holds, "upload", "both");
        UsenetDownloader dl({.budget = &budget});
        Json prov = w.provider();
        prov["connections"] = c.provider_conns;
        prov["usage"] = c.usage;
        auto res = w.run(dl, nzb, {}, prov);
        EXPECT_EQ(res.ok, c.ok) << w.all_lines();
        const std::string where = "127.0.0.1:" + std::to_string(w.server.port());
        EXPECT_TRUE(w.logged(c.ok ? testing::de_text("dl.run_connecting_budget", {{"server", where}, {"n", c.granted}})
                                  : testing::de_text("dl.run_no_connection", {{"host", "127.0.0.1"}})))
            << w.all_lines();
        if (!c.ok) {
            // Looks at what the server received, not at the log, so a login attempt would be
            // noticed too.
            EXPECT_TRUE(w.server.commands().empty()) << "no connection may be opened";
        } else {
            EXPECT_LE(w.server.max_concurrent(), c.upload_holds > 0 ? 1 : 3);
        }
        // The download's share is back at zero also when the run failed, and the upload's share is
        // unchanged: the run returned its own connections and nothing else.
        EXPECT_EQ(budget.granted("127.0.0.1", "download"), 0) << "the run gave its grant back";
        EXPECT_EQ(budget.granted("127.0.0.1", "upload"), c.upload_holds);
        EXPECT_TRUE(w.temp_empty());
    }
}

// All articles arrive but the password is wrong, so the transfer succeeds and only the extraction
// fails. A normal run still counts as ok, with a warning in the content name; mirror mode counts
// it as a failure.
TEST(DownloadRun, FailedExtractionKeepsArchivesOrFailsInMirrorMode) {
    auto sz = seven_zip();
    if (!sz) GTEST_SKIP() << "7zz missing";
    for (bool mirror : {false, true}) {
        World w;
        std::vector<fs::path> vols, pars;
        make_archive_set(w.dir / "work", "right", vols, pars);
        for (const auto& v : vols) w.serve_path(v);
        UsenetDownloader dl(sz);
        auto res = w.run(dl, w.write_nzb("Locked.nzb"), {.password = "wrong", .mirror_mode = mirror});
        EXPECT_TRUE(w.logged("🔒 Falsches oder fehlendes Passwort: Show.7z.001"));
        EXPECT_TRUE(w.temp_empty());
        if (mirror) {
            // Time and byte count differ from run to run, so they are copied from the result
            // itself. The comparison then fixes the success flag and the marker.
            EXPECT_EQ(res, (DownloadResult{false, "__EXTRACT_FAILED__", res.seconds, res.bytes}));
            EXPECT_FALSE(fs::exists(w.dir / "out" / "Locked"));
        } else {
            EXPECT_TRUE(res.ok);
            // Kept for a repair by hand under a name a watch folder holds as unfinished.
            EXPECT_EQ(res.content_name, "__EXTRACT_WARN__Locked.partial");
            EXPECT_FALSE(fs::exists(w.dir / "out" / "Locked"));
            for (const auto& v : vols) EXPECT_TRUE(fs::exists(w.dir / "out" / "Locked.partial" / v.filename())) << v;
        }
    }
}

// A ZIP archive (stored entries) written by hand, so it may carry hostile paths.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out, central;
    // Numbers go out low byte first, whatever the byte order of the machine: 0x0102 becomes the
    // bytes 02 01. u32 writes its low half first in the same way.
    auto u16 = [](std::string& s, unsigned v) { s.push_back(char(v & 255)); s.push_back(char((v >> 8) & 255)); };
    auto u32 = [&](std::string& s, std::uint32_t v) { u16(s, v & 0xffff); u16(s, v >> 16); };
    for (const auto& [name, data] : entries) {
        const std::uint32_t crc = crc32(data.data(), data.size());
        // Taken before the entry is appended, because the central directory must point at the
        // start of the local header. For "ok.txt" holding "fine" that header, name and data take
        // 30 + 6 + 4 bytes, so the next entry starts at 40.
        const auto offset = static_cast<std::uint32_t>(out.size());
        u32(out, 0x04034b50); u16(out, 20); u16(out, 0); u16(out, 0); u16(out, 0); u16(out, 0x21);
        u32(out, crc); u32(out, data.size()); u32(out, data.size()); u16(out, name.size()); u16(out, 0);
        // The entry is stored uncompressed, so the data follows the name unchanged and both size
        // fields hold the same number.
        out += name + data;
        u32(central, 0x02014b50); u16(central, 20); u16(central, 20); u16(central, 0); u16(central, 0);
        u16(central, 0); u16(central, 0x21); u32(central, crc); u32(central, data.size()); u32(central, data.size());
        u16(central, name.size()); u16(central, 0); u16(central, 0); u16(central, 0); u16(central, 0);
        u32(central, 0); u32(central, offset);
        central += name;
    }
    // The central directory is built on the side and appended after the last entry, so its offset
    // is the length of the output before the append.
    const auto cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    u32(out, 0x06054b50); u16(out, 0); u16(out, 0); u16(out, entries.size()); u16(out, entries.size());
    u32(out, central.size()); u32(out, cd_offset); u16(out, 0);
    return out;
}

// One archive holds an entry that climbs two folders up next to a harmless one, the other is
// ordinary. The first is refused as a whole, while the second is still extracted, so one bad
// archive doesn't stop the rest.
TEST(DownloadRun, ArchiveEntriesCannotLeaveTheFolder) {
    auto sz = seven_zip();
    if (!sz) GTEST_SKIP() << "7zz missing";
    World w;
    w.serve("evil.zip", make_zip({{"ok.txt", "fine"}, {"../../escaped.txt", "bad"}}));
    w.serve("good.zip", make_zip({{"inner/setup.zip", "payload"}}));
    UsenetDownloader dl(sz);
    auto res = w.run(dl, w.write_nzb("Evil.nzb"));
    EXPECT_TRUE(w.logged("⚠ Entpacken verweigert (unsicherer Pfad im Archiv): evil.zip"));
    EXPECT_EQ(res.content_name, "__EXTRACT_WARN__Evil.partial");
    // Two levels up from a folder inside the output folder is the folder of the world, and one
    // level up is the output folder. Both places are looked at.
    EXPECT_FALSE(fs::exists(w.dir / "escaped.txt"));
    EXPECT_FALSE(fs::exists(w.dir / "out" / "escaped.txt"));
    // The good archive was extracted; its payload zip survives the clean-up. What did not
    // extract is kept under a name a watch folder holds as unfinished.
    EXPECT_EQ(testing::read_file(w.dir / "out" / "Evil.partial" / "inner" / "setup.zip"), "payload");
    EXPECT_TRUE(fs::exists(w.dir / "out" / "Evil.partial" / "evil.zip"));
}

// Runs the extraction step directly, without a server. The hostile entry is the last of 70,001, so
// a check that stopped reading the listing early would miss it, and one that gave up on size would
// refuse the harmless archive.
TEST(DownloadRun, AHugeListingIsCheckedWholeNotRefused) {
    auto sz = seven_zip();
    if (!sz) GTEST_SKIP() << "7zz missing";
    // So many entries that the listing outgrows 16 MiB; in the hostile archive
    // the one bad entry comes last.
    for (bool hostile : {false, true}) {
        SCOPED_TRACE(hostile);
        testing::ScratchDir dir("corvan-biglist");
        std::vector<std::pair<std::string, std::string>> entries;
        for (int i = 0; i < 70'000; ++i) entries.emplace_back(fmt::format("d/f{:05}.txt", i), "x");
        // The harmless entries are the same in both rounds, so the different outcome comes from
        // this one entry.
        if (hostile) entries.emplace_back("../../escaped.txt", "bad");
        const fs::path zip = dir.write("work/big.zip", make_zip(entries));
        std::vector<std::string> lines;
        // The archive lies in the folder it is extracted into. A climbing entry would therefore
        // land outside "work", where the check for escaped.txt looks.
        auto outcome = extract_archives({sz}, {zip}, dir / "work", std::nullopt,
                                        [&](const std::string& l) { lines.push_back(testing::shown_de(l)); });
        const bool refused =
            std::find(lines.begin(), lines.end(), "⚠ Entpacken verweigert (unsicherer Pfad im Archiv): big.zip") !=
            lines.end();
        EXPECT_EQ(outcome.ok, !hostile);
        EXPECT_EQ(refused, hostile);
        EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
        // The last of the harmless entries: it exists when the extraction ran to its end and is
        // absent when the archive was refused, which shows that nothing was unpacked before the
        // check.
        EXPECT_EQ(fs::exists(dir / "work" / "d" / "f69999.txt"), !hostile);
        EXPECT_EQ(fs::exists(zip), hostile) << "the archive goes only once it was extracted";
    }
}

TEST(DownloadRun, DiskGuardStopsBeforeAnyConnection) {
    World w;
    w.serve("data.bin", test::test_bytes(100, 1));
    // A limit of zero percent is reached by any disk, because a usage equal to the limit already
    // counts. The test thus needs no full disk and no replaced query.
    UsenetDownloader dl(std::nullopt, nullptr, nullptr, Json{{"enabled", true}, {"max_percent", 0}});
    auto res = w.run(dl, w.write_nzb("Guard.nzb"));
    EXPECT_EQ(res, (DownloadResult{false, "__DISK_GUARD__", 0.0, 0}));
    EXPECT_EQ(w.server.connections(), 0);
    EXPECT_TRUE(w.temp_empty());
    // The line names the guard and the limit that stopped the run (the usage is this disk's own).
    EXPECT_TRUE(w.logged(testing::de_text("dl.run_disk_guard", {{"reason", ""}}))) << w.all_lines();
    const std::string used = testing::de_text("dl.run_disk_used", {{"pct", 0.0}, {"limit", "0"}, {"free", 0.0}});
    // The usage before the percent sign and the free space after the dash depend on the machine.
    // Only the text between them, which carries the limit, is the same everywhere, so that piece
    // is cut out and searched for.
    const std::size_t from = used.find('%'), to = used.find("—");
    EXPECT_TRUE(w.logged(used.substr(from, to - from))) << w.all_lines();
}

TEST(DownloadRun, NzbErrorsAndEmptyNzb) {
    World w;
    UsenetDownloader dl;
    // Each ends before anything is written; its run folder goes with it.
    auto run_folders = [&] {
        // Counts the entries left in the temporary folder. The iterator throws if that folder is
        // missing, so the runs must have created it even though neither got as far as a download.
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(w.dir / "tmp")) {
            EXPECT_TRUE(fs::is_empty(e.path())) << e.path();
            out.push_back(e.path());
        }
        return out.size();
    };
    auto res = w.run(dl, w.dir / "missing.nzb");
    EXPECT_EQ(res, (DownloadResult{false, "", 0.0, 0}));
    EXPECT_TRUE(w.logged("❌ NZB-Fehler: "));
    EXPECT_EQ(run_folders(), 0u);
    auto empty = w.dir.write("Empty.nzb", test::make_nzb_xml({}));
    res = w.run(dl, empty);
    EXPECT_EQ(res, (DownloadResult{false, "", 0.0, 0}));
    EXPECT_TRUE(w.logged("❌ Keine Dateien."));
    EXPECT_EQ(run_folders(), 0u);
    // The output folder exists even though neither run delivered anything into it.
    EXPECT_TRUE(fs::is_directory(w.dir / "out"));
}

TEST(DownloadRun, APartAnnouncingAnotherSizeDoesNotMakeAFragmentComplete) {
    World w;
    // A single connection asks for the articles in order. The bogus part then fixes the file size
    // at 100 bytes, and the real second and third parts, which announce 120,000, no longer fit:
    // one part of three counts.
    w.conns = 1;  // the bogus first part is stored first
    const std::string data = test::test_bytes(kPart * 3, 5);
    w.serve("data.bin", data);
    // The first article carries a whole file of its own: a single part that
    // announces 100 bytes and covers them with a valid CRC.
    w.server.add_article(w.files[0].message_ids[0],
                         test::make_yenc_articles("data.bin", test::test_bytes(100, 6), 100).front());
    UsenetDownloader dl;
    auto res = w.run(dl, w.write_nzb("Bogus.nzb"), {.mirror_mode = true});
    // The 100 bytes are covered completely and their checksum is right, so neither coverage nor
    // CRC alone would reveal the fragment. Completeness must also take into account the three
    // segments the NZB lists.
    EXPECT_FALSE(res.ok);
    EXPECT_FALSE(w.logged("✅ data.bin"));
    EXPECT_TRUE(w.logged("⚠ data.bin: 1/3 unvollständig"));
    EXPECT_TRUE(w.temp_empty());
}

// The lost article belongs to the recovery file, not to the content. With repair switched off the
// PAR2 file is fetched like any other, and its gap is reported without turning the run into a
// failure.
TEST(DownloadRun, DamagedRecoveryVolumeFetchedWithoutRepairLeavesTheContentWhole) {
    World w;
    const std::string data = test::test_bytes(kPart * 2, 7);
    w.serve("data.bin", data);
    w.serve("data.vol0+1.par2", test::test_bytes(kPart * 2, 8));
    const std::string lost = w.files[1].message_ids[1];
    w.server.set_script([lost](int, const std::string& id, int) {
        ReaderAction a;
        if (id == lost) a.kind = K::Missing;
        return a;
    });
    UsenetDownloader dl;
    auto res = w.run(dl, w.write_nzb("NoRepair.nzb"), {.auto_extract = false, .par_repair = false});
    EXPECT_TRUE(res.ok);
    EXPECT_EQ(res.content_name, "NoRepair");
    EXPECT_TRUE(w.logged("⚠ data.vol0+1.par2: 1/2 unvollständig"));
    EXPECT_EQ(testing::read_file(w.dir / "out" / "NoRepair" / "data.bin"), data);
}

// The folder name comes from the NZB name without its extension. For "...nzb" that leaves "..",
// which would mean the parent folder, so a fixed name is used. "Show.S01" keeps its own dot, and
// "Name." has no NZB extension to lose.
TEST(DownloadRun, ContentFolderNamedAfterTheNzbStaysInsideTheOutputFolder) {
    struct Case {
        const char* nzb;
        const char* folder;
    };
    for (const Case c : {Case{"...nzb", "download"}, Case{"Show.S01.nzb", "Show.S01"}, Case{"Name.", "Name."}}) {
        World w;
        w.serve("data.bin", test::test_bytes(300, 3));
        UsenetDownloader dl;
        auto res = w.run(dl, w.write_nzb(c.nzb));
        EXPECT_EQ(res.content_name, c.folder) << c.nzb;
        EXPECT_EQ(testing::read_file(w.dir / "out" / c.folder / "data.bin"), test::test_bytes(300, 3)) << c.nzb;
        // This is where the file would land if the folder name were taken as "..".
        EXPECT_FALSE(fs::exists(w.dir / "data.bin")) << c.nzb;
    }
}

// Without the program the names of the files decide. The .mkv passes with a note that there are no
// archives, and the .7z fails a mirror run, although both carry the same 500 bytes.
TEST(DownloadRun, MissingSevenZipOnlyFailsADownloadWithArchives) {
    struct Case {
        const char* file;
        bool ok;
        const char* content;
        const char* line_key;
    };
    for (const Case c : {Case{"movie.mkv", true, "Mirror", "dl.run_no_archives"},
                         Case{"movie.7z", false, "__EXTRACT_FAILED__", "dl.run_7z_missing"}}) {
        World w;
        const std::string data = test::test_bytes(500, 4);
        w.serve(c.file, data);
        UsenetDownloader dl;  // no 7-Zip program
        auto res = w.run(dl, w.write_nzb("Mirror.nzb"), {.mirror_mode = true});
        EXPECT_EQ(res.ok, c.ok) << c.file;
        EXPECT_EQ(res.content_name, c.content) << c.file;
        EXPECT_TRUE(w.logged(testing::de_text(c.line_key))) << c.file;
        if (c.ok) {
            EXPECT_EQ(testing::read_file(w.dir / "out" / "Mirror" / c.file), data);
        }
    }
}


// One connection and many articles; the server holds every reply until the test
// opens the gate, so the test knows what the engine has received when it acts.
struct GatedWorld : World {
    // Shared with the script of the server, which holds its own copy, so the gate stays valid for
    // a reply that is still waiting.
    std::shared_ptr<test::ReplyGate> gate = std::make_shared<test::ReplyGate>();

    explicit GatedWorld(std::size_t parts) {
        // A single connection makes the number of requests on the way predictable, which the pause
        // test uses to compare it with the pipeline depth.
        conns = 1;
        serve("data.bin", test::test_bytes(kPart * parts, 4));
        server.set_script([g = gate](int, const std::string&, int) {
            ReaderAction a;
            a.before_reply = g->hold();
            return a;
        });
    }
    // Runs before the members of World are destroyed, so replies that are still held are released
    // while the server exists. Tests that opened the gate themselves open it a second time here.
    ~GatedWorld() { open_gate(); }
    void open_gate() { gate->open(); }
};

// The pause tests wait for this text in the captured log, since nothing on the server side marks
// the moment when the last reply has been handled. It has to match the engine's wording, or the
// wait runs out.
constexpr const char* kHoldLine = "Download paused: every request sent has been answered";

// ------------------------------------------------------------ faults mended

TEST(DownloadRun, UnpaddedSplitVolumesAreRecognisedExtractedAndNeverLost) {
    auto sz = seven_zip();
    if (!sz) GTEST_SKIP() << "7zz missing";
    // The first pattern gives x.7z.1, x.7z.2, and the second x.7z.0001, x.7z.0002. Both differ
    // from the three digits that 7zz writes itself.
    for (const char* pattern : {"{}", "{:04}"}) {
        SCOPED_TRACE(pattern);
        World w;
        std::vector<fs::path> vols, pars;
        const fs::path src = make_archive_set(w.dir / "work", "pw", vols, pars);
        ASSERT_GE(vols.size(), 3u);
        for (std::size_t i = 0; i < vols.size(); ++i) {
            // The pattern is a loop variable and not known at compile time, hence fmt::runtime.
            // Volume numbers start at 1 while the index starts at 0.
            w.serve_path(vols[i], "x.7z." + fmt::format(fmt::runtime(pattern), i + 1));
        }
        UsenetDownloader dl(sz);
        auto res = w.run(dl, w.write_nzb("Unpadded.nzb"), {.password = "pw"});
        EXPECT_TRUE(res.ok) << w.all_lines();
        EXPECT_EQ(res.content_name, "Show") << w.all_lines();
        expect_same_tree(src / "Show", w.dir / "out" / "Show");
        // The log names the first volume with three digits, so the numbers were brought into that
        // form before the extraction began.
        EXPECT_TRUE(w.logged("📦 Entpacken: x.7z.001")) << w.all_lines();
        EXPECT_FALSE(w.logged("Keine Archive zum Entpacken gefunden"));
    }
}

// Every article arrives, so the transfer is a success, but a set without its first volume cannot
// be opened. The volumes must reach the user unchanged, under the name for unfinished content,
// instead of being cleaned up.
TEST(DownloadRun, VolumesWithoutTheirFirstVolumeAreKeptNotDeleted) {
    auto sz = seven_zip();
    if (!sz) GTEST_SKIP() << "7zz missing";
    World w;
    std::vector<fs::path> vols, pars;
    make_archive_set(w.dir / "work", "pw", vols, pars);
    for (std::size_t i = 1; i < vols.size(); ++i) w.serve_path(vols[i]);  // no Show.7z.001
    UsenetDownloader dl(sz);
    auto res = w.run(dl, w.write_nzb("NoFirst.nzb"), {.password = "pw"});
    EXPECT_TRUE(res.ok);
    EXPECT_EQ(res.content_name, "__EXTRACT_WARN__NoFirst.partial") << w.all_lines();
    EXPECT_TRUE(w.logged(testing::de_text("dl.run_orphans", {{"count", vols.size() - 1}}))) << w.all_lines();
    for (std::size_t i = 1; i < vols.size(); ++i) {
        EXPECT_EQ(testing::read_file(w.dir / "out" / "NoFirst.partial" / vols[i].filename()), testing::read_file(vols[i]));
    }
}

TEST(DownloadRun, AFailedRepostDoesNotMakeAWholeFileIncomplete) {
    World w;
    const std::string data = test::test_bytes(kPart * 3, 21);
    w.serve("data.bin", data);
    w.serve("data.par2", test::test_bytes(900, 22));
    // A repost of a range the file already has, which the server no longer carries.
    w.files[0].message_ids.push_back("repost-gone@test");
    UsenetDownloader dl;
    auto res = w.run(dl, w.write_nzb("Repost.nzb"));
    // The extra id makes a fourth segment in the NZB for a file of three parts. It fails on every
    // try, yet the three stored parts cover all 120,000 bytes, so the file counts as whole.
    EXPECT_TRUE(res.ok) << w.all_lines();
    EXPECT_TRUE(w.logged("✅ data.bin (0,1 MB)")) << w.all_lines();
    EXPECT_FALSE(w.logged("lade PAR2 herunter"));
    // The total includes data.par2, which is listed in the NZB but was not fetched because nothing
    // needed repair. That is why one of two files is the expected count of a successful run.
    EXPECT_TRUE(w.logged("📊 1/2 Dateien")) << w.all_lines();
    EXPECT_EQ(testing::read_file(w.dir / "out" / "Repost" / "data.bin"), data);
}

TEST(DownloadRun, MessageIdsInAngleBracketsAreFetched) {
    World w;
    const std::string data = test::test_bytes(kPart * 2 + 7, 23);
    w.serve("data.bin", data);
    std::string xml = test::make_nzb_xml(w.files);
    for (const auto& id : w.files[0].message_ids) {
        // The search includes the closing bracket of the tag before the id and the opening one of
        // the tag after it, so an id that is only a piece of another isn't hit. The length plus
        // two replaces both, and the new text puts them back around the escaped id.
        const auto at = xml.find(">" + id + "<");
        ASSERT_NE(at, std::string::npos);
        xml.replace(at, id.size() + 2, ">&lt;" + id + "&gt;<");
    }
    UsenetDownloader dl;
    auto res = w.run(dl, w.dir.write("Brackets.nzb", xml));
    EXPECT_TRUE(res.ok) << w.all_lines();
    EXPECT_EQ(testing::read_file(w.dir / "out" / "Brackets" / "data.bin"), data);
}

TEST(DownloadRun, RepairWorksWithARelativeTempFolder) {
    if (find_executable("par2").empty()) GTEST_SKIP() << "par2 missing";
    World w;
    const fs::path work = w.dir / "work";
    const std::string data = test::test_bytes(kPart * 4, 24);
    const fs::path data_file = w.dir.write("work/data.bin", data);
    // The file has 40 blocks of 4,000 bytes, and 30 percent gives 12 recovery blocks. One lost
    // article of 40,000 bytes costs 10 blocks, so the repair has just enough.
    run_tool({"par2", "create", "-q", "-s4000", "-r30", "-n1", "data.par2", "data.bin"}, work);
    w.serve_path(data_file);
    for (const auto& p : sorted_files(work)) {
        if (p.extension() == ".par2") w.serve_path(p);
    }
    const std::string lost = w.files[0].message_ids[2];
    w.server.set_script([lost](int, const std::string& id, int) {
        ReaderAction a;
        if (id == lost) a.kind = K::Missing;
        return a;
    });
    UsenetDownloader dl;
    const fs::path relative_tmp = fs::relative(w.dir / "tmp", fs::current_path());
    ASSERT_TRUE(relative_tmp.is_relative());
    // options() keeps this folder. A relative path means something else to a program started in
    // another working directory, so a repair that succeeds shows that the paths still led to the
    // right files.
    auto res = w.run(dl, w.write_nzb("Relative.nzb"), {.temp_base_dir = relative_tmp});
    EXPECT_TRUE(res.ok) << w.all_lines();
    EXPECT_TRUE(w.logged(testing::de_text("dl.run_par2_ok"))) << w.all_lines();
    EXPECT_EQ(testing::read_file(w.dir / "out" / "Relative" / "data.bin"), data);
    EXPECT_TRUE(w.temp_empty());
}

// PAR2 files are normally fetched only when a repair needs them. Here they are the entire content,
// so leaving them out would deliver nothing.
TEST(DownloadRun, AnNzbOfPar2FilesOnlyIsFetchedAndKept) {
    World w;
    const std::string index = test::test_bytes(700, 25), vol = test::test_bytes(kPart + 3, 26);
    w.serve("set.par2", index);
    w.serve("set.vol00+01.par2", vol);
    UsenetDownloader dl(seven_zip());
    auto res = w.run(dl, w.write_nzb("Fill.nzb"));
    EXPECT_TRUE(res.ok) << w.all_lines();
    EXPECT_TRUE(w.logged("📄 2 Dateien"));
    EXPECT_EQ(testing::read_file(w.dir / "out" / "Fill" / "set.par2"), index);
    EXPECT_EQ(testing::read_file(w.dir / "out" / "Fill" / "set.vol00+01.par2"), vol);
}

TEST(DownloadRun, DiskGuardDuringTheFetchStopsTheRun) {
    GatedWorld w(40);
    // The gate isn't needed in this test; only the forty articles are, so that the fetch goes on
    // long enough for a check in the middle of it.
    w.open_gate();
    // Atomic because the query may be called from the threads of the run while the test reads the
    // count at the end.
    std::atomic<int> queries{0};
    DownloadEngineSetup setup;
    setup.disk_guard = Json{{"enabled", true}, {"max_percent", 80}, {"min_free_gb", 10}};
    // The pre-check finds room; the first check during the fetch finds the disk full.
    setup.disk_query = [&](const fs::path&) -> std::optional<DownloadDiskUsage> {
        const double gib = 1073741824.0;
        // Used and free space add up to 1,000 GiB. The first answer means 10 percent used, each
        // later one 90 percent, which is over the limit of 80 while the 100 GiB free still satisfy
        // the minimum.
        if (queries++ == 0) return DownloadDiskUsage{100 * gib, 900 * gib};
        return DownloadDiskUsage{900 * gib, 100 * gib};
    };
    // No waiting time between two checks, so the second query doesn't depend on how long the fetch
    // takes.
    setup.disk_check_interval = std::chrono::milliseconds(0);
    UsenetDownloader dl(setup);
    auto res = w.run(dl, w.write_nzb("Full.nzb"));
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.content_name, DISK_GUARD_MARKER);
    // At least one query before the fetch and one during it; a single query would mean that the
    // run was stopped for another reason.
    EXPECT_GE(queries.load(), 2);
    EXPECT_TRUE(w.logged(testing::de_text(
        "dl.run_disk_guard",
        {{"reason", testing::de_text("dl.run_disk_used", {{"pct", 90.0}, {"limit", "80"}, {"free", 100.0}})}})))
        << w.all_lines();
    EXPECT_TRUE(w.temp_empty());
}

TEST(DownloadRun, ARunningDownloadGivesConnectionsBackToAWaitingUpload) {
    GatedWorld w(200);
    w.conns = 4;
    ConnectionBudget budget;
    UsenetDownloader dl({.budget = &budget});
    const auto nzb = w.write_nzb("Shared.nzb");
    Json prov = w.provider();
    prov["usage"] = "both";
    DownloadResult res;
    // Declared after the budget, the downloader and the result it writes to, so it is destroyed,
    // and joined, before any of them.
    std::jthread t([&] { res = w.run(dl, nzb, {}, prov); });
    // Every connection is logged in and waits for its first reply.
    ASSERT_TRUE(test::wait_until([&] { return w.server.total_body_requests() >= 4; }));
    EXPECT_EQ(budget.granted("127.0.0.1", "download"), 4);
    // An upload to the same server asks for its share and gets it back from the download.
    const int upload = budget.request_budget("127.0.0.1", 4, "upload", "both", std::chrono::seconds(30));
    // Of the four connections each side ends up with two. The request is made while all replies
    // are held, so the budget moves the shares before the download has been able to close a
    // connection.
    EXPECT_EQ(upload, 2);
    EXPECT_EQ(budget.granted("127.0.0.1", "download"), 2);
    w.open_gate();
    // The download closes the connections it gave back once their requests are answered.
    EXPECT_TRUE(test::wait_until([&] { return w.server.open_connections() <= 2; }));
    t.join();
    EXPECT_TRUE(res.ok) << w.all_lines();
    // Giving up two connections in the middle of the run must not lose the articles they had asked
    // for; all 200 parts are compared.
    EXPECT_EQ(testing::read_file(w.dir / "out" / "Shared" / "data.bin"), test::test_bytes(kPart * 200, 4));
    budget.release_budget("127.0.0.1", "upload");
}

TEST(DownloadDiskGuard, ThresholdsAndConfig) {
    const double gib = 1073741824.0;
    // The percent limit counts as reached at equality, while the free space must fall below the
    // minimum. With 80 of 100 GiB used the guard speaks up; with 10 GiB free and a minimum of 10
    // it doesn't. If both apply, the percent line is the one reported.
    const Json guard{{"enabled", true}, {"max_percent", 80}, {"min_free_gb", 10}};
    struct Case {
        const char* label;
        std::optional<Json> config;
        DownloadDiskUsage usage;
        std::optional<std::string> message;
    };
    // The German lines with the figures the guard must report.
    const auto full = [](double pct, const char* limit, double free) {
        return testing::de_text("dl.run_disk_used", {{"pct", pct}, {"limit", limit}, {"free", free}});
    };
    const auto short_of_space = [](double free, const char* min, double pct) {
        return testing::de_text("dl.run_disk_free", {{"free", free}, {"min", min}, {"pct", pct}});
    };
    const std::vector<Case> cases = {
        {"percent_over", guard, {850 * gib, 150 * gib}, full(85.0, "80", 150.0)},
        {"exactly_80_percent", guard, {80 * gib, 20 * gib}, full(80.0, "80", 20.0)},
        {"free_equals_minimum", guard, {10 * gib, 10 * gib}, std::nullopt},
        {"free_below_minimum", guard, {5 * gib, 9.5 * gib}, short_of_space(9.5, "10", 34.5)},
        {"both_report_percent", guard, {95 * gib, 5 * gib}, full(95.0, "80", 5.0)},
        {"defaults_apply", Json{{"enabled", true}}, {80 * gib, 20 * gib}, full(80.0, "80", 20.0)},
        {"without_enabled_checks", Json{{"max_percent", 50}}, {60 * gib, 40 * gib}, full(60.0, "50", 40.0)},
        {"switched_off", Json{{"enabled", false}}, {99 * gib, 1 * gib}, std::nullopt},
        {"empty_config", Json::object(), {99 * gib, 1 * gib}, std::nullopt},
        {"no_config", std::nullopt, {99 * gib, 1 * gib}, std::nullopt},
    };
    // The percentage is used / (used + free), not a share of a separate total: 5 GiB used and 9.5
    // free give 5 / 14.5, shown as 34.5. A config with a limit but no "enabled" key is active, an
    // empty one is not.
    for (const auto& c : cases) EXPECT_EQ(testing::shown_de(disk_guard_message(c.config, c.usage)), c.message) << c.label;
    // A path the query cannot see is no objection.
    UsenetDownloader dl(std::nullopt, nullptr, nullptr, guard);
    EXPECT_EQ(dl._check_disk_space("/nonexistent/folder"), std::nullopt);
}

TEST(DownloadModule, DecodeTablesAndDefaults) {
    EXPECT_FALSE(_USE_FAST_YENC);
    // The entries checked here fit index minus 42 modulo 256: 42 gives 0, and 41 wraps round to
    // 255.
    EXPECT_EQ(_YDT[0], 214);
    EXPECT_EQ(_YDT[41], 255);
    EXPECT_EQ(_YDT[42], 0);
    EXPECT_EQ(_YDT[255], 213);
    // These fit index minus 106 modulo 256, that is 64 more than in the other table: 106 gives 0,
    // 105 wraps to 255, and 64 gives 214, the same as entry 0 there.
    EXPECT_EQ(_YET[0], 150);
    EXPECT_EQ(_YET[105], 255);
    EXPECT_EQ(_YET[106], 0);
    EXPECT_EQ(_YET[255], 149);
    // The bytes whose encoded form would be NUL, LF, CR or "=".
    EXPECT_EQ(_YET[64], 214);
    EXPECT_EQ(_YET[74], 224);
    EXPECT_EQ(_YET[77], 227);
    EXPECT_EQ(_YET[125], 19);
    const NZBFile f;
    EXPECT_EQ(f.subject, "");
    EXPECT_EQ(f.date, 0);
    EXPECT_EQ(f.total_bytes, 0);
    EXPECT_TRUE(f.groups.empty() && f.segments.empty());
}

// ---------------------------------------------------------------- control

TEST(DownloadControl, PauseHoldsNewRequestsAndCancelWhilePausedEndsTheRun) {
    // 150 articles are far more than one connection asks for ahead, so requests that were never
    // sent remain when the pause takes hold.
    GatedWorld w(150);
    testing::LogCapture logs;
    UsenetDownloader dl;
    const auto nzb = w.write_nzb("Slow.nzb");
    // Starts with values that no run here returns, so the comparison at the end shows that the run
    // really wrote its result.
    DownloadResult res{true, "x", 1, 1};
    std::atomic<bool> finished{false};
    std::jthread t([&] {
        res = w.run(dl, nzb);
        finished = true;
    });
    // The first batch of requests is out and its replies are held back.
    ASSERT_TRUE(test::wait_until([&] { return w.server.total_body_requests() > 0; }));
    dl.pause();
    EXPECT_TRUE(dl.is_paused());
    w.open_gate();
    // The requests already sent are answered; nothing new goes out.
    ASSERT_TRUE(test::wait_until([&] { return !logs.from("src.engine.usenet_downloader", kHoldLine).empty(); }));
    // Read after the engine has logged that everything sent was answered. From then on a higher
    // count would mean that a request went out during the pause.
    const int sent = w.server.total_body_requests();
    EXPECT_EQ(sent, FetchSettings{}.pipeline_depth);
    EXPECT_FALSE(finished.load());
    // A paused run waits, so the cancel must also lift the pause; otherwise the join below would
    // never return.
    dl.cancel();
    EXPECT_FALSE(dl.is_paused());
    t.join();
    EXPECT_EQ(res, (DownloadResult{false, CANCELLED_MARKER, 0.0, 0}));
    EXPECT_EQ(w.server.total_body_requests(), sent);
    EXPECT_TRUE(w.temp_empty());
}

TEST(DownloadControl, PauseAfterCancelCannotHoldTheRun) {
    GatedWorld w(150);
    UsenetDownloader dl;
    const auto nzb = w.write_nzb("Slow.nzb");
    DownloadResult res{true, "x", 1, 1};
    std::jthread t([&] { res = w.run(dl, nzb); });
    ASSERT_TRUE(test::wait_until([&] { return w.server.total_body_requests() > 0; }));
    dl.cancel();
    // The reverse order of the test before: the pause comes when the run is already ending. It
    // must be ignored, or the run would wait for a resume that no one sends.
    dl.pause();
    EXPECT_FALSE(dl.is_paused());
    w.open_gate();
    t.join();
    EXPECT_EQ(res.content_name, CANCELLED_MARKER);
}

TEST(DownloadControl, ResumeContinuesAndCancelBeforeTheRunIsForgotten) {
    GatedWorld w(60);
    testing::LogCapture logs;
    UsenetDownloader dl;
    // The request belongs to no run, so download() must start with a clean state instead of ending
    // at once.
    dl.cancel();  // before the run: no effect on it
    const auto nzb = w.write_nzb("Slow.nzb");
    DownloadResult res;
    std::jthread t([&] { res = w.run(dl, nzb); });
    ASSERT_TRUE(test::wait_until([&] { return w.server.total_body_requests() > 0; }));
    dl.pause();
    w.open_gate();
    ASSERT_TRUE(test::wait_until([&] { return !logs.from("src.engine.usenet_downloader", kHoldLine).empty(); }));
    // All 60 parts are compared afterwards, so articles that were waiting when the pause began
    // must be asked for once it is lifted.
    dl.resume();
    t.join();
    EXPECT_TRUE(res.ok) << res.content_name;
    EXPECT_EQ(testing::read_file(w.dir / "out" / "Slow" / "data.bin"), test::test_bytes(kPart * 60, 4));
}

TEST(DownloadControl, CancelStopsARunningPar2Repair) {
    World w;
    // A par2 that never finishes.
    const fs::path bin = w.dir / "bin";
    fs::create_directories(bin);
    {
        // The inner scope closes the script before it is started. Linux refuses to execute a file
        // that is still open for writing.
        std::ofstream s(bin / "par2");
        s << "#!/bin/sh\nsleep 600\n";
    }
    fs::permissions(bin / "par2", fs::perms::owner_all);
    w.serve("data.bin", test::test_bytes(kPart * 2, 1));
    // Its content is never read as PAR2, because the script above stands in for the program. The
    // file is there so that the gap in data.bin leads to a repair attempt.
    w.serve("data.par2", test::test_bytes(500, 2));
    const std::string lost = w.files[0].message_ids[0];
    w.server.set_script([lost](int, const std::string& id, int) {
        ReaderAction a;
        if (id == lost) a.kind = K::Missing;
        return a;
    });
    UsenetDownloader dl({.binary_par2 = bin / "par2"});
    const auto nzb = w.write_nzb("Repair.nzb");
    DownloadResult res{true, "x", 1, 1};
    const auto start = std::chrono::steady_clock::now();
    std::jthread t([&] { res = w.run(dl, nzb); });
    ASSERT_TRUE(test::wait_until([&] { return w.logged(testing::de_text("dl.run_par2_repair", {{"name", "data.par2"}})); }));
    dl.cancel();
    t.join();
    // The script sleeps for 600 seconds. Returning in under 60 shows that the cancel ended the
    // program rather than waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(res, (DownloadResult{false, CANCELLED_MARKER, 0.0, 0}));
    EXPECT_TRUE(w.temp_empty());
}

// ------------------------------------------------------- per-task settings

TEST(DownloadOptions, MaxConnectionsCapsTheProviderCountBeforeTheBudget) {
    // A cap of 0 means no cap. A cap of 1 lowers the provider's 3 to 1, a cap of 5 leaves it at 3,
    // and with a budget the cap of 2 is applied first, so the download asks for and gets 2.
    struct Case {
        const char* label;
        int cap;
        bool budget;
        int opened;
    };
    for (const Case c : {Case{"no_cap", 0, false, 3}, Case{"cap_below", 1, false, 1},
                         Case{"cap_above_never_adds", 5, false, 3}, Case{"cap_then_budget", 2, true, 2}}) {
        SCOPED_TRACE(c.label);
        World w;
        const std::string data = test::test_bytes(kPart * 6, 31);
        w.serve("data.bin", data);
        ConnectionBudget budget;
        UsenetDownloader dl({.budget = c.budget ? &budget : nullptr});
        auto res = w.run(dl, w.write_nzb("Cap.nzb"), {.max_connections = c.cap});
        EXPECT_TRUE(res.ok) << w.all_lines();
        EXPECT_EQ(testing::read_file(w.dir / "out" / "Cap" / "data.bin"), data);
        const std::string where = "127.0.0.1:" + std::to_string(w.server.port());
        EXPECT_TRUE(w.logged(testing::de_text(c.budget ? "dl.run_connecting_budget" : "dl.run_connecting",
                                              {{"server", where}, {"n", c.opened}})))
            << w.all_lines();
        // Counts the connections the server accepted over the whole run, so one that was opened
        // too many and closed again would show as well.
        EXPECT_EQ(w.server.connections(), c.opened);
        EXPECT_LE(w.server.max_concurrent(), c.opened);
        EXPECT_EQ(budget.granted("127.0.0.1", "download"), 0);
    }
}

TEST(DownloadOptions, RetryCountBoundsTheTriesOfAFailingSegment) {
    // The retry count is the number of tries after the first one: 0 gives one request, 1 gives
    // two, and the default gives four. The case with 100 refusals shows that the default stops
    // there.
    struct Case {
        const char* label;
        std::optional<int> retry_count;  // none: the default
        int refusals;                    // the segment is refused this many times first
        bool ok;
        int requests;                    // BODY requests the server saw for it
    };
    for (const Case c : {Case{"no_retry", 0, 1, false, 1}, Case{"one_retry", 1, 1, true, 2},
                         Case{"default_gives_four_tries", std::nullopt, 3, true, 4},
                         Case{"default_then_gives_up", std::nullopt, 100, false, 4}}) {
        SCOPED_TRACE(c.label);
        World w;
        const std::string data = test::test_bytes(kPart * 2, 32);
        w.serve("data.bin", data);
        const std::string flaky = w.files[0].message_ids[1];
        w.server.set_script([flaky, n = c.refusals](int, const std::string& id, int previous) {
            ReaderAction a;
            // The server passes the number of earlier requests for this id. With one refusal the
            // first request sees 0 and fails, the second sees 1 and is served.
            if (id == flaky && previous < n) a.kind = K::Missing;
            return a;
        });
        DownloadOptions o;
        // Left untouched when the case has no value, so the default of the options itself is
        // tested and not a copy of its number.
        if (c.retry_count) o.retry_count = *c.retry_count;
        UsenetDownloader dl;
        auto res = w.run(dl, w.write_nzb("Retry.nzb"), std::move(o));
        EXPECT_EQ(res.ok, c.ok) << w.all_lines();
        EXPECT_EQ(w.server.body_requests(flaky), c.requests);
        if (c.ok) {
            EXPECT_EQ(testing::read_file(w.dir / "out" / "Retry" / "data.bin"), data);
        } else {
            EXPECT_TRUE(w.logged("⚠ data.bin: 1/2 unvollständig")) << w.all_lines();
        }
    }
}

TEST(DownloadOptions, ASpeedCappedDownloadArrivesWhole) {
    World w;
    // Together 600,017 bytes, which at 1 MiB per second take at least 0.57 seconds. That is long
    // enough to measure and short enough for a test.
    const std::string a = test::test_bytes(kPart * 12 + 17, 33), b = test::test_bytes(kPart * 3, 34);
    w.serve("a.bin", a);
    w.serve("b.bin", b);
    UsenetDownloader dl;
    auto res = w.run(dl, w.write_nzb("Capped.nzb"), {.speed_limit_mbps = 1});
    ASSERT_TRUE(res.ok) << w.all_lines();
    EXPECT_EQ(testing::read_file(w.dir / "out" / "Capped" / "a.bin"), a);
    EXPECT_EQ(testing::read_file(w.dir / "out" / "Capped" / "b.bin"), b);
    // Not a speed goal but the cap's own bound: the bucket starts empty, so the
    // pass cannot have received more than 1 MiB per second it ran. Only the
    // limiter can make a loopback fetch of this size take that long.
    EXPECT_GE(res.seconds, static_cast<double>(res.bytes) / 1048576.0);
}

// The live cap is read by the running pass: a download that starts at 16 KiB/s (eight
// minutes for its 8 MB) and has its limit lifted at its first report goes on at once at
// full speed. The bucket's own bound shows it: under the first cap the pass could not have
// received more than 16 KiB per second it ran.
TEST(DownloadOptions, AChangedSpeedLimitReachesTheRunningDownload) {
    World w;
    const std::string data = test::test_bytes(kPart * 200, 36);
    w.serve("data.bin", data);
    UsenetDownloader dl;
    // Shared between the options and the callback, and atomic because the callback stores into it
    // while the running pass may be reading it.
    auto cap = std::make_shared<std::atomic<std::int64_t>>(16);
    // Built by hand instead of through run(), which would put the world's own progress callback
    // back in place of the one set below.
    DownloadOptions o = w.options();
    o.speed_limit_kib = cap;
    // Zero means no limit. Storing it again with each later report changes nothing.
    o.progress_cb = [&](double, double, const std::string&) { cap->store(0); };
    const auto res = dl.download(w.write_nzb("Live.nzb"), w.dir / "out", w.provider(), std::move(o));
    ASSERT_TRUE(res.ok) << w.all_lines();
    EXPECT_EQ(testing::read_file(w.dir / "out" / "Live" / "data.bin"), data);
    // 8,000,000 bytes at 16,384 per second would take about 488 seconds. The run must have been
    // faster than that on average, which is possible only if the new value reached it.
    EXPECT_GT(static_cast<double>(res.bytes), res.seconds * 16.0 * 1024.0);
}

TEST(DownloadOptions, ACancelWhileTheSpeedCapHoldsBackEndsTheRun) {
    World w;
    w.serve("data.bin", test::test_bytes(kPart * 200, 35));  // 8 MB: eight seconds at the cap
    UsenetDownloader dl;
    DownloadOptions o = w.options({.speed_limit_mbps = 1});
    // The first report comes right after the first grant was read, with the bucket
    // empty again: the cancel arrives while the pass is held back.
    o.progress_cb = [&](double, double, const std::string&) { dl.cancel(); };
    const auto res = dl.download(w.write_nzb("Held.nzb"), w.dir / "out", w.provider(), std::move(o));
    EXPECT_EQ(res, (DownloadResult{false, CANCELLED_MARKER, 0.0, 0}));
    // The file has 200 articles, so fewer requests than that prove that the pass stopped before it
    // had asked for everything.
    EXPECT_LT(w.server.total_body_requests(), 200) << "the pass went on after the cancel";
    EXPECT_TRUE(w.temp_empty());
}

TEST(DownloadOptions, KeepingArchivesMovesVolumesAndPar2FilesWithTheContent) {
    auto sz = seven_zip();
    if (!sz || find_executable("par2").empty()) GTEST_SKIP() << "7zz or par2 missing";
    // The same repaired download is run with and without the clean-up. With it the extracted
    // folder itself is the content; without it the folder named after the NZB holds the extracted
    // tree, the volumes and the PAR2 files.
    for (bool cleanup : {true, false}) {
        SCOPED_TRACE(cleanup ? "cleanup" : "keep");
        World w;
        std::vector<fs::path> vols, pars;
        const fs::path src = make_archive_set(w.dir / "work", "pw", vols, pars);
        for (const auto& v : vols) w.serve_path(v);
        for (const auto& p : pars) w.serve_path(p);
        // One lost article makes the run fetch the PAR2 files and repair.
        const std::string lost = w.files[0].message_ids[0];
        w.server.set_script([lost](int, const std::string& id, int) {
            ReaderAction a;
            if (id == lost) a.kind = K::Missing;
            return a;
        });
        UsenetDownloader dl(sz);
        auto res = w.run(dl, w.write_nzb("Kept.nzb"), {.password = "pw", .cleanup_archives = cleanup});
        ASSERT_TRUE(res.ok) << w.all_lines();
        EXPECT_TRUE(w.logged(testing::de_text("dl.run_par2_ok"))) << w.all_lines();
        std::vector<fs::path> expected;
        if (cleanup) {
            // The content is the one extracted folder; nothing of the transport is left.
            EXPECT_EQ(res.content_name, "Show");
            expect_same_tree(src / "Show", w.dir / "out" / "Show");
            expected = {w.dir / "out" / "Show"};
            EXPECT_FALSE(fs::exists(w.dir / "out" / "Kept"));
        } else {
            EXPECT_EQ(res.content_name, "Kept");
            const fs::path kept = w.dir / "out" / "Kept";
            expect_same_tree(src / "Show", kept / "Show");
            expected.push_back(kept / "Show");
            for (const auto& v : vols) {
                // Compared inside EXPECT_TRUE so that a failure prints the path and not two
                // volumes of binary data. The first volume lost an article, so for it this checks
                // the repaired bytes.
                EXPECT_TRUE(testing::read_file(kept / v.filename()) == testing::read_file(v)) << v;
                expected.push_back(kept / v.filename());
            }
            for (const auto& p : pars) {
                EXPECT_TRUE(testing::read_file(kept / p.filename()) == testing::read_file(p)) << p;
                expected.push_back(kept / p.filename());
            }
        }
        auto delivered = res.delivered;
        // Both lists are sorted because the order of the delivered entries isn't what this test is
        // about.
        std::sort(delivered.begin(), delivered.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(delivered, expected);
        EXPECT_TRUE(w.temp_empty());
    }
}

TEST(DownloadResult, DeliveredListsExactlyTheEntriesTheRunPlaced) {
    // The content folder already holds an a.bin in each case. A success goes into that folder and
    // gives way to "a (1).bin"; the failed run uses "Mine.partial", where the name is still free;
    // the mirror run delivers an empty list.
    struct Case {
        const char* label;
        bool lose_one;  // one article never arrives: the failure path keeps what did
        bool mirror;
        bool ok;
        const char* folder;                  // below out
        std::vector<std::string> delivered;  // below out/<folder>
    };
    // A failed run keeps what arrived under a name a watch folder holds as unfinished.
    for (const Case& c : {Case{"success", false, false, true, "Mine", {"a (1).bin", "b.txt"}},
                          Case{"incomplete_keeps_what_arrived", true, false, false, "Mine.partial", {"a.bin", "b.txt"}},
                          Case{"incomplete_mirror_places_nothing", true, true, false, "Mine", {}}}) {
        SCOPED_TRACE(c.label);
        World w;
        w.serve("a.bin", test::test_bytes(kPart * 2, 36));
        w.serve("b.txt", test::test_bytes(300, 37));
        // The content folder and a name in it exist already, as does a file beside it.
        fs::create_directories(w.dir / "out" / "Mine");
        // The older file and the loose one must be unchanged at the end and must not appear among
        // the delivered entries, since the run didn't place them.
        std::ofstream(w.dir / "out" / "Mine" / "a.bin") << "older";
        std::ofstream(w.dir / "out" / "loose.txt") << "mine";
        if (c.lose_one) {
            const std::string lost = w.files[0].message_ids[1];
            w.server.set_script([lost](int, const std::string& id, int) {
                ReaderAction a;
                if (id == lost) a.kind = K::Missing;
                return a;
            });
        }
        UsenetDownloader dl;
        auto res = w.run(dl, w.write_nzb("Mine.nzb"), {.mirror_mode = c.mirror});
        EXPECT_EQ(res.ok, c.ok) << w.all_lines();
        std::vector<fs::path> expected;
        for (const auto& n : c.delivered) expected.push_back(fs::absolute(w.dir / "out" / c.folder / n));
        // Neither list is sorted here, so the order counts too: the entries are expected in the
        // order of their names, as absolute paths.
        EXPECT_EQ(res.delivered, expected);
        for (const auto& p : res.delivered) EXPECT_TRUE(p.is_absolute() && fs::exists(p)) << p;
        EXPECT_EQ(testing::read_file(w.dir / "out" / "Mine" / "a.bin"), "older");
        EXPECT_EQ(testing::read_file(w.dir / "out" / "loose.txt"), "mine");
    }
}

}  // namespace
}  // namespace corvan
