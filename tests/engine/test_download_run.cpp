// Whole download runs against a scripted reading server with the real par2 and
// 7zz programs: repair, extraction, the result and its truthfulness, the move
// into the output folder, and pause/resume/cancel.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "engine/safeguards/connection_budget.h"
#include "engine/codec/crc32.h"
#include "engine/download/usenet_downloader.h"
#include "support/fake_nntp_reader.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using test::FakeNntpReader;
using test::ReaderAction;
using K = test::ReaderAction::Kind;

constexpr std::size_t kPart = 40'000;

void run_tool(std::vector<std::string> argv, const fs::path& cwd) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.working_dir = cwd;
    auto r = run_process(std::move(o));
    ASSERT_TRUE(r.ok()) << r.describe() << "\n" << r.tail();
}

std::vector<fs::path> sorted_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// One scripted server, the NZB written from what it serves, and a download.
struct World {
    testing::ScratchDir dir{"corvan-dl"};
    FakeNntpReader server;
    std::vector<test::NzbTestFile> files;
    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<std::tuple<double, double, std::string>> progress;

    void serve(const std::string& name, const std::string& data) {
        files.push_back(test::serve_file(server, name, data, kPart, "f" + std::to_string(files.size()) + "."));
    }
    void serve_path(const fs::path& p, const std::string& as = {}) {
        serve(as.empty() ? p.filename().string() : as, testing::read_file(p));
    }
    fs::path write_nzb(const std::string& name) { return dir.write(name, test::make_nzb_xml(files)); }
    int conns = 3;
    Json provider() const {
        return Json{{"host", "127.0.0.1"}, {"port", server.port()}, {"ssl", false}, {"connections", conns}};
    }
    DownloadResult run(UsenetDownloader& dl, const fs::path& nzb, std::optional<std::string> pw = std::nullopt,
                       bool auto_extract = true, bool par_repair = true, bool mirror = false, Json prov = nullptr) {
        return dl.download(
            nzb, dir / "out", prov.is_null() ? provider() : prov, std::move(pw), auto_extract, par_repair, dir / "tmp",
            true,
            [&](double p, double s, const std::string& st) {
                std::lock_guard lock(mu);
                progress.emplace_back(p, s, st);
            },
            [&](const std::string& l) {
                std::lock_guard lock(mu);
                lines.push_back(l);
            },
            mirror);
    }
    bool logged(const std::string& needle) {
        std::lock_guard lock(mu);
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    }
    bool temp_empty() { return !fs::exists(dir / "tmp") || fs::is_empty(dir / "tmp"); }
};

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
    std::ofstream(src / "Show" / "episode.bin", std::ios::binary) << test::test_bytes(150'000, 1);
    std::ofstream(src / "Show" / "sub" / "setup.zip", std::ios::binary) << test::test_bytes(20'000, 2);
    std::ofstream(src / "Show" / ".hidden", std::ios::binary) << "hidden content";
    const fs::path arc = work / "arc";
    fs::create_directories(arc);
    run_tool({"7zz", "a", "-mx0", "-v50k", "-mhe=on", "-p" + pw, (arc / "Show.7z").string(), "Show"}, src);
    for (const auto& p : sorted_files(arc)) volumes.push_back(p);
    std::vector<std::string> argv = {"par2", "create", "-q", "-s4000", "-r70", "-n2", "Show.par2"};
    for (const auto& v : volumes) argv.push_back(v.filename().string());
    run_tool(argv, arc);
    for (const auto& p : sorted_files(arc)) {
        if (p.extension() == ".par2") pars.push_back(p);
    }
    return src;
}

void expect_same_tree(const fs::path& expected, const fs::path& got) {
    for (const auto& e : fs::recursive_directory_iterator(expected)) {
        const fs::path rel = fs::relative(e.path(), expected);
        ASSERT_TRUE(fs::exists(got / rel)) << rel;
        if (e.is_regular_file()) {
            EXPECT_EQ(testing::read_file(got / rel), testing::read_file(e.path())) << rel;
        }
    }
}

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
    EXPECT_EQ(res.bytes, static_cast<std::int64_t>(a1.size() + a2.size() + b.size()));
    EXPECT_EQ(testing::read_file(w.dir / "out" / "Plain" / "a.bin"), a1);
    EXPECT_EQ(testing::read_file(w.dir / "out" / "Plain" / "a (1).bin"), a2);
    EXPECT_EQ(testing::read_file(w.dir / "out" / "Plain" / "b.txt"), b);
    EXPECT_TRUE(w.temp_empty());
    ASSERT_FALSE(w.progress.empty());
    EXPECT_EQ(w.progress.back(), std::make_tuple(100.0, 0.0, std::string("Fertig")));
    EXPECT_TRUE(w.logged("✅ 3/3 Verbindungen."));
    EXPECT_TRUE(w.logged("📄 3 Datei(en)"));
}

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
    auto res = w.run(dl, w.write_nzb("Show {{pw 123}}.nzb"));
    EXPECT_TRUE(res.ok);
    EXPECT_EQ(res.content_name, "Show");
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
    EXPECT_TRUE(w.logged("🔑 Passwort erkannt: p****3"));
    EXPECT_TRUE(w.logged("🔧 2 Datei(en) unvollständig — lade PAR2 herunter..."));
    EXPECT_TRUE(w.logged("✅ PAR2 Reparatur erfolgreich!"));
    // The password never reaches a log line or 7zz's command line.
    EXPECT_FALSE(w.logged("pw 123"));
    EXPECT_TRUE(logs.never_contains("pw 123"));
    auto cmds = logs.from("src.engine.usenet_downloader", "7zz cmd: ");
    ASSERT_FALSE(cmds.empty());
    for (const auto& c : cmds) EXPECT_EQ(c.message.find(" -p"), std::string::npos) << c.message;
}

TEST(DownloadRun, CompleteDataNeverFetchesPar2AndObfuscatedVolumesAreRenamed) {
    auto sz = seven_zip();
    if (!sz) GTEST_SKIP() << "7zz missing";
    World w;
    std::vector<fs::path> vols, pars;
    const fs::path src = make_archive_set(w.dir / "work", "pw", vols, pars);
    const char* bases[] = {"q8x2", "zz01", "a7b3", "m0n1", "k2k2", "p9p9", "r1r1", "s2s2"};
    for (std::size_t i = 0; i < vols.size(); ++i) {
        w.serve_path(vols[i], std::string(bases[i % 8]) + ".7z" + vols[i].extension().string());
    }
    for (const auto& p : pars) w.serve_path(p);
    UsenetDownloader dl(sz);
    auto res = w.run(dl, w.write_nzb("Obf.nzb"), std::string("pw"));
    EXPECT_TRUE(res.ok) << res.content_name;
    EXPECT_EQ(res.content_name, "Show");
    expect_same_tree(src / "Show", w.dir / "out" / "Show");
    for (std::size_t i = vols.size(); i < w.files.size(); ++i) {
        for (const auto& id : w.files[i].message_ids) EXPECT_EQ(w.server.body_requests(id), 0) << id;
    }
    EXPECT_TRUE(w.logged("Split-Parts umbenannt (→ q8x2.7z.*)"));
}

TEST(DownloadRun, IncompleteWithoutRepairIsNoSuccessButKeepsWhatArrived) {
    for (bool mirror : {false, true}) {
        World w;
        const std::string data = test::test_bytes(kPart * 4, 9);
        w.serve("data.bin", data);
        const std::string lost = w.files[0].message_ids[1];
        w.server.set_script([lost](int, const std::string& id, int) {
            ReaderAction a;
            if (id == lost) a.kind = K::Missing;
            return a;
        });
        UsenetDownloader dl;
        auto res = w.run(dl, w.write_nzb("Part.nzb"), std::nullopt, true, true, mirror);
        EXPECT_FALSE(res.ok);
        EXPECT_EQ(res.content_name, "");
        EXPECT_TRUE(w.logged("⚠ data.bin: 3/4 unvollständig"));
        EXPECT_TRUE(w.logged("❌ 1 Datei(en) unvollständig — Download fehlgeschlagen."));
        EXPECT_TRUE(w.temp_empty());
        const fs::path kept = w.dir / "out" / "Part" / "data.bin";
        if (mirror) {
            EXPECT_FALSE(fs::exists(kept));
        } else {
            // The hole sits where the lost article belongs; everything else is in place.
            std::string expected = data;
            std::fill(expected.begin() + kPart, expected.begin() + 2 * kPart, '\0');
            EXPECT_EQ(testing::read_file(kept), expected);
        }
    }
}

TEST(DownloadRun, NothingArrivedIsNoSuccess) {
    World w;
    w.serve("data.bin", test::test_bytes(kPart, 1));
    const auto nzb = w.write_nzb("Gone.nzb");
    Json prov = w.provider();
    w.server.stop();
    UsenetDownloader dl;
    auto res = w.run(dl, nzb, std::nullopt, true, true, false, prov);
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.bytes, 0);
    EXPECT_TRUE(w.logged("✅ 0/3 Verbindungen."));
    EXPECT_TRUE(w.logged("❌ Keine Daten empfangen — Download fehlgeschlagen."));
    EXPECT_TRUE(w.temp_empty());
}

TEST(DownloadRun, NoFreeConnectionIsAClearFailure) {
    World w;
    w.serve("data.bin", test::test_bytes(kPart, 1));
    const auto nzb = w.write_nzb("Busy.nzb");
    ConnectionBudget budget;
    // An upload holds every connection of the provider and gives none back.
    auto upload = budget.acquire("127.0.0.1", 3, "upload", "upload");
    ASSERT_EQ(upload.count(), 3);
    UsenetDownloader dl(std::nullopt, &budget);
    dl.set_budget_wait(std::chrono::milliseconds(200));
    Json prov = w.provider();
    prov["usage"] = "both";
    auto res = w.run(dl, nzb, std::nullopt, true, true, false, prov);
    EXPECT_FALSE(res.ok);
    EXPECT_TRUE(w.logged("Keine freie Verbindung"));
    EXPECT_TRUE(w.server.commands().empty()) << "no connection may be opened";
    EXPECT_EQ(budget.granted("127.0.0.1", "upload"), 3);
    EXPECT_TRUE(w.temp_empty());
}

TEST(DownloadRun, FailedExtractionKeepsArchivesOrFailsInMirrorMode) {
    auto sz = seven_zip();
    if (!sz) GTEST_SKIP() << "7zz missing";
    for (bool mirror : {false, true}) {
        World w;
        std::vector<fs::path> vols, pars;
        make_archive_set(w.dir / "work", "right", vols, pars);
        for (const auto& v : vols) w.serve_path(v);
        UsenetDownloader dl(sz);
        auto res = w.run(dl, w.write_nzb("Locked.nzb"), std::string("wrong"), true, true, mirror);
        EXPECT_TRUE(w.logged("🔒 Passwort falsch oder fehlt: Show.7z.001"));
        EXPECT_TRUE(w.temp_empty());
        if (mirror) {
            EXPECT_EQ(res, (DownloadResult{false, "__EXTRACT_FAILED__", res.seconds, res.bytes}));
            EXPECT_FALSE(fs::exists(w.dir / "out" / "Locked"));
        } else {
            EXPECT_TRUE(res.ok);
            EXPECT_EQ(res.content_name, "__EXTRACT_WARN__Locked");
            for (const auto& v : vols) EXPECT_TRUE(fs::exists(w.dir / "out" / "Locked" / v.filename())) << v;
        }
    }
}

// A ZIP archive (stored entries) written by hand, so it may carry hostile paths.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out, central;
    auto u16 = [](std::string& s, unsigned v) { s.push_back(char(v & 255)); s.push_back(char((v >> 8) & 255)); };
    auto u32 = [&](std::string& s, std::uint32_t v) { u16(s, v & 0xffff); u16(s, v >> 16); };
    for (const auto& [name, data] : entries) {
        const std::uint32_t crc = crc32(data.data(), data.size());
        const auto offset = static_cast<std::uint32_t>(out.size());
        u32(out, 0x04034b50); u16(out, 20); u16(out, 0); u16(out, 0); u16(out, 0); u16(out, 0x21);
        u32(out, crc); u32(out, data.size()); u32(out, data.size()); u16(out, name.size()); u16(out, 0);
        out += name + data;
        u32(central, 0x02014b50); u16(central, 20); u16(central, 20); u16(central, 0); u16(central, 0);
        u16(central, 0); u16(central, 0x21); u32(central, crc); u32(central, data.size()); u32(central, data.size());
        u16(central, name.size()); u16(central, 0); u16(central, 0); u16(central, 0); u16(central, 0);
        u32(central, 0); u32(central, offset);
        central += name;
    }
    const auto cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    u32(out, 0x06054b50); u16(out, 0); u16(out, 0); u16(out, entries.size()); u16(out, entries.size());
    u32(out, central.size()); u32(out, cd_offset); u16(out, 0);
    return out;
}

TEST(DownloadRun, ArchiveEntriesCannotLeaveTheFolder) {
    auto sz = seven_zip();
    if (!sz) GTEST_SKIP() << "7zz missing";
    World w;
    w.serve("evil.zip", make_zip({{"ok.txt", "fine"}, {"../../escaped.txt", "bad"}}));
    w.serve("good.zip", make_zip({{"inner/setup.zip", "payload"}}));
    UsenetDownloader dl(sz);
    auto res = w.run(dl, w.write_nzb("Evil.nzb"));
    EXPECT_TRUE(w.logged("⚠ Entpacken verweigert (unsicherer Pfad im Archiv): evil.zip"));
    EXPECT_EQ(res.content_name, "__EXTRACT_WARN__Evil");
    EXPECT_FALSE(fs::exists(w.dir / "escaped.txt"));
    EXPECT_FALSE(fs::exists(w.dir / "out" / "escaped.txt"));
    // The good archive was extracted; its payload zip survives the clean-up.
    EXPECT_EQ(testing::read_file(w.dir / "out" / "Evil" / "inner" / "setup.zip"), "payload");
    EXPECT_TRUE(fs::exists(w.dir / "out" / "Evil" / "evil.zip"));
}

TEST(DownloadRun, AnArchiveTooLargeToListWholeIsRefused) {
    auto sz = seven_zip();
    if (!sz) GTEST_SKIP() << "7zz missing";
    testing::ScratchDir dir("corvan-biglist");
    // So many entries that the listing outgrows what is kept of a tool's output;
    // the hostile one comes last.
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 70'000; ++i) entries.emplace_back(fmt::format("d/f{:05}.txt", i), "x");
    entries.emplace_back("../../escaped.txt", "bad");
    const fs::path zip = dir.write("work/big.zip", make_zip(entries));
    std::vector<std::string> lines;
    auto outcome = extract_archives(sz, nullptr, {zip}, dir / "work", std::nullopt,
                                    [&](const std::string& l) { lines.push_back(l); });
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "⚠ Entpacken verweigert (unsicherer Pfad im Archiv): big.zip"),
              lines.end());
    EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
    EXPECT_FALSE(fs::exists(dir / "work" / "d"));
}

TEST(DownloadRun, DiskGuardStopsBeforeAnyConnection) {
    World w;
    w.serve("data.bin", test::test_bytes(100, 1));
    UsenetDownloader dl(std::nullopt, nullptr, nullptr, Json{{"enabled", true}, {"max_percent", 0}});
    auto res = w.run(dl, w.write_nzb("Guard.nzb"));
    EXPECT_EQ(res, (DownloadResult{false, "__DISK_GUARD__", 0.0, 0}));
    EXPECT_EQ(w.server.connections(), 0);
    EXPECT_TRUE(w.temp_empty());
    EXPECT_TRUE(w.logged("🛑 Disk Guard: Disk "));
    EXPECT_TRUE(w.logged("% belegt (Limit: 0%) — "));
}

TEST(DownloadRun, NzbErrorsAndEmptyNzb) {
    World w;
    UsenetDownloader dl;
    auto res = w.run(dl, w.dir / "missing.nzb");
    EXPECT_EQ(res, (DownloadResult{false, "", 0.0, 0}));
    EXPECT_TRUE(w.logged("❌ NZB-Fehler: "));
    EXPECT_TRUE(w.temp_empty());  // no empty run folder is left behind
    auto empty = w.dir.write("Empty.nzb", test::make_nzb_xml({}));
    res = w.run(dl, empty);
    EXPECT_EQ(res, (DownloadResult{false, "", 0.0, 0}));
    EXPECT_TRUE(w.logged("❌ Keine Dateien."));
    EXPECT_TRUE(w.temp_empty());
}

TEST(DownloadRun, APartAnnouncingAnotherSizeDoesNotMakeAFragmentComplete) {
    World w;
    w.conns = 1;  // the bogus first part is stored first
    const std::string data = test::test_bytes(kPart * 3, 5);
    w.serve("data.bin", data);
    // The first article carries a whole file of its own: a single part that
    // announces 100 bytes and covers them with a valid CRC.
    w.server.add_article(w.files[0].message_ids[0],
                         test::make_yenc_articles("data.bin", test::test_bytes(100, 6), 100).front());
    UsenetDownloader dl;
    auto res = w.run(dl, w.write_nzb("Bogus.nzb"), std::nullopt, true, true, true);
    EXPECT_FALSE(res.ok);
    EXPECT_FALSE(w.logged("✅ data.bin"));
    EXPECT_TRUE(w.logged("⚠ data.bin: 1/3 unvollständig"));
    EXPECT_TRUE(w.temp_empty());
}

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
    auto res = w.run(dl, w.write_nzb("NoRepair.nzb"), std::nullopt, false, /*par_repair=*/false);
    EXPECT_TRUE(res.ok);
    EXPECT_EQ(res.content_name, "NoRepair");
    EXPECT_TRUE(w.logged("⚠ data.vol0+1.par2: 1/2 unvollständig"));
    EXPECT_EQ(testing::read_file(w.dir / "out" / "NoRepair" / "data.bin"), data);
}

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
        EXPECT_FALSE(fs::exists(w.dir / "data.bin")) << c.nzb;
    }
}

TEST(DownloadRun, MissingSevenZipOnlyFailsADownloadWithArchives) {
    struct Case {
        const char* file;
        bool ok;
        const char* content;
        const char* line;
    };
    for (const Case c : {Case{"movie.mkv", true, "Mirror", "ℹ Keine Archive zum Entpacken gefunden."},
                         Case{"movie.7z", false, "__EXTRACT_FAILED__", "⚠ 7zz nicht verfügbar."}}) {
        World w;
        const std::string data = test::test_bytes(500, 4);
        w.serve(c.file, data);
        UsenetDownloader dl;  // no 7-Zip program
        auto res = w.run(dl, w.write_nzb("Mirror.nzb"), std::nullopt, true, true, /*mirror=*/true);
        EXPECT_EQ(res.ok, c.ok) << c.file;
        EXPECT_EQ(res.content_name, c.content) << c.file;
        EXPECT_TRUE(w.logged(c.line)) << c.file;
        if (c.ok) {
            EXPECT_EQ(testing::read_file(w.dir / "out" / "Mirror" / c.file), data);
        }
    }
}

// ---------------------------------------------------------------- control

struct SlowWorld : World {
    explicit SlowWorld(int delay_ms) {
        // One connection and many articles: most requests are still to be sent
        // when the test pauses.
        conns = 1;
        serve("data.bin", test::test_bytes(kPart * 150, 4));
        server.set_script([delay_ms](int, const std::string&, int) {
            ReaderAction a;
            a.kind = K::Delay;
            a.delay = std::chrono::milliseconds(delay_ms);
            return a;
        });
    }
};

template <class Pred>
bool wait_until(Pred pred, int ms = 10000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

TEST(DownloadControl, CancelWhilePausedEndsTheRun) {
    SlowWorld w(30);
    UsenetDownloader dl;
    const auto nzb = w.write_nzb("Slow.nzb");
    DownloadResult res{true, "x", 1, 1};
    std::atomic<bool> finished{false};
    std::jthread t([&] {
        res = w.run(dl, nzb);
        finished = true;
    });
    ASSERT_TRUE(wait_until([&] { return w.server.total_body_requests() > 3; }));
    dl.pause();
    EXPECT_TRUE(dl.is_paused());
    // The requests already sent are answered; then nothing new goes out and the
    // run waits.
    int held = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            const int now = w.server.total_body_requests();
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            held = now;
            return w.server.total_body_requests() == now;
        },
        20000));
    EXPECT_LT(held, 150);
    EXPECT_FALSE(finished.load());
    dl.cancel();
    EXPECT_FALSE(dl.is_paused());
    t.join();
    EXPECT_EQ(res, (DownloadResult{false, "", 0.0, 0}));
    EXPECT_TRUE(w.temp_empty());
}

TEST(DownloadControl, PauseAfterCancelCannotHoldTheRun) {
    SlowWorld w(30);
    UsenetDownloader dl;
    const auto nzb = w.write_nzb("Slow.nzb");
    DownloadResult res{true, "x", 1, 1};
    std::jthread t([&] { res = w.run(dl, nzb); });
    ASSERT_TRUE(wait_until([&] { return w.server.total_body_requests() > 0; }));
    dl.cancel();
    dl.pause();
    EXPECT_FALSE(dl.is_paused());
    t.join();
    EXPECT_FALSE(res.ok);
}

TEST(DownloadControl, ResumeContinuesAndCancelBeforeTheRunIsForgotten) {
    SlowWorld w(2);
    UsenetDownloader dl;
    dl.cancel();  // before the run: no effect on it
    const auto nzb = w.write_nzb("Slow.nzb");
    DownloadResult res;
    std::jthread t([&] { res = w.run(dl, nzb); });
    ASSERT_TRUE(wait_until([&] { return w.server.total_body_requests() > 0; }));
    dl.pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    dl.resume();
    t.join();
    EXPECT_TRUE(res.ok);
    EXPECT_EQ(testing::read_file(w.dir / "out" / "Slow" / "data.bin"), test::test_bytes(kPart * 150, 4));
}

TEST(DownloadControl, CancelStopsARunningPar2Repair) {
    World w;
    // A par2 that never finishes, found first on the search path.
    const fs::path bin = w.dir / "bin";
    fs::create_directories(bin);
    {
        std::ofstream s(bin / "par2");
        s << "#!/bin/sh\nsleep 600\n";
    }
    fs::permissions(bin / "par2", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    w.serve("data.bin", test::test_bytes(kPart * 2, 1));
    w.serve("data.par2", test::test_bytes(500, 2));
    const std::string lost = w.files[0].message_ids[0];
    w.server.set_script([lost](int, const std::string& id, int) {
        ReaderAction a;
        if (id == lost) a.kind = K::Missing;
        return a;
    });
    UsenetDownloader dl;
    const auto nzb = w.write_nzb("Repair.nzb");
    DownloadResult res{true, "x", 1, 1};
    const auto start = std::chrono::steady_clock::now();
    std::jthread t([&] { res = w.run(dl, nzb); });
    ASSERT_TRUE(wait_until([&] { return w.logged("🔧 PAR2 Reparatur: data.par2"); }));
    dl.cancel();
    t.join();
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(res, (DownloadResult{false, "", 0.0, 0}));
    EXPECT_TRUE(w.temp_empty());
}

}  // namespace
}  // namespace corvan
