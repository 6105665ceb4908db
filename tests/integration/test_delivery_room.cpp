// The last write of a download, its delivery into the output folder, against INN with the
// output folder on a small tmpfs of its own: a full disk is waited out or the fetched
// files are kept and delivered by the next run of the task (what the row's ▶ starts), and
// a kill -9 just before or just after the delivery never fetches the download again.
// Without the right to mount a tmpfs the table is skipped.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "engine/download/download_run.h"
#include "engine/download/usenet_downloader.h"
#include "support/full_tmpfs.h"
#include "support/inn.h"
#include "support/inn_fetch.h"
#include "support/inn_release.h"
#include "support/packing_paths.h"
#include "support/scratch_dir.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;

const Json PLAIN_INN = {{"host", test::INN_HOST}, {"port", test::INN_PLAIN_PORT}, {"ssl", false}, {"connections", 2}};

struct RunOutcome {
    DownloadResult result;
    std::string lines;  // the engine's messages, one a line
};

RunOutcome download(const fs::path& nzb, const fs::path& out, const fs::path& tmp, std::chrono::milliseconds space_wait,
             const std::function<void(const std::string&)>& on_status = {}) {
    RunOutcome run;
    UsenetDownloader dl(DownloadEngineSetup{});
    DownloadOptions o;
    o.temp_base_dir = tmp;
    o.log_cb = [&](const std::string& l) { run.lines += l + "\n"; };
    o.progress_cb = [&](double, double, const std::string& status) {
        if (on_status) on_status(status);
    };
    o.space_wait = space_wait;
    o.space_wait_step = std::chrono::milliseconds(20);
    o.keep_delivery_record = true;  // as the download page runs it
    run.result = dl.download(nzb, out, PLAIN_INN, o);
    return run;
}

bool fetched(const RunOutcome& run) { return run.lines.find("dl.run_temp") != std::string::npos; }

// Entries below `dir` whose name starts with `prefix` or ends with `suffix`.
std::vector<fs::path> entries(const fs::path& dir, const std::string& prefix, const std::string& suffix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        if ((!prefix.empty() && n.rfind(prefix, 0) == 0) ||
            (!suffix.empty() && n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0))
            out.push_back(e.path());
    }
    return out;
}

enum class Fault { RoomComesBack, StaysFull, KillBefore, KillAfter };

TEST(DeliveryRoom, EveryDeliveryFaultKeepsTheFilesAndNeverFetchesTwice) {
    CORVAN_REQUIRE_INN();
    struct Row {
        const char* what;
        Fault fault;
    };
    const Row rows[] = {
        {"disk full, room comes back during the wait", Fault::RoomComesBack},
        {"disk stays full, delivered again from the row", Fault::StaysFull},
        {"kill -9 just before the delivery", Fault::KillBefore},
        {"kill -9 just after the delivery", Fault::KillAfter},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testing::ScratchDir dir("corvan-room");
        const std::string data = test::random_bytes(700'000, 40 + n++);
        fs::create_directories(dir / "src");
        std::ofstream(dir / "src" / "payload.bin", std::ios::binary) << data;
        const fs::path nzb = test::post_to_inn({dir / "src" / "payload.bin"}, dir / "Room.nzb");
        const bool full = row.fault == Fault::RoomComesBack || row.fault == Fault::StaysFull;
        testing::FullTmpfs out(dir / "out", "1m", full);
        if (!out.mounted) GTEST_SKIP() << "no right to mount a tmpfs";
        const fs::path tmp = dir / "tmp";
        const fs::path got = dir / "out" / "Room" / "payload.bin";

        RunOutcome again;
        switch (row.fault) {
            case Fault::RoomComesBack: {
                // The wait is told before each step; room is made at the first one.
                bool waited = false;
                again = download(nzb, dir / "out", tmp, std::chrono::minutes(10), [&](const std::string& status) {
                    if (status.find("dl.run_waiting_disk") != std::string::npos && !std::exchange(waited, true))
                        out.make_room();
                });
                EXPECT_TRUE(waited) << again.lines;
                break;
            }
            case Fault::StaysFull: {
                const RunOutcome failed = download(nzb, dir / "out", tmp, std::chrono::milliseconds(0));
                EXPECT_FALSE(failed.result.ok) << failed.lines;
                ASSERT_EQ(failed.result.content_name, DELIVERY_FAILED_MARKER) << failed.lines;
                // Kept whole under a visible name, said where; nothing hidden in the output.
                EXPECT_TRUE(testing::read_file(failed.result.kept / "payload.bin") == data) << failed.lines;
                EXPECT_EQ(failed.result.kept.filename().string().front() != '.', true);
                EXPECT_NE(failed.lines.find("dl.run_delivery_kept"), std::string::npos) << failed.lines;
                EXPECT_TRUE(entries(dir / "out", ".corvan-partial-", "").empty());
                out.make_room();
                again = download(nzb, dir / "out", tmp, std::chrono::minutes(10));
                EXPECT_NE(again.lines.find("dl.run_delivering_kept"), std::string::npos) << again.lines;
                break;
            }
            case Fault::KillBefore:
            case Fault::KillAfter: {
                ProcessOptions o;
                o.argv = {testing::helper_program("download_peer"), nzb.string(), (dir / "out").string(), tmp.string(),
                          PLAIN_INN.dump(), "600000"};
                o.env_set = {{"CORVAN_TEST_CRASH_AT",
                              row.fault == Fault::KillBefore ? "before-delivery" : "after-delivery"}};
                o.timeout = std::chrono::minutes(5);
                const ProcessResult killed = run_process(o);
                ASSERT_EQ(killed.term_signal, SIGKILL) << killed.describe() << "\n" << killed.tail();
                again = download(nzb, dir / "out", tmp, std::chrono::minutes(10));
                if (row.fault == Fault::KillAfter)
                    EXPECT_NE(again.lines.find("dl.run_already_delivered"), std::string::npos) << again.lines;
                break;
            }
        }
        // Delivered once, byte for byte; the second run fetched nothing; nothing is left
        // behind under a hidden or a kept name.
        EXPECT_TRUE(again.result.ok) << again.lines;
        EXPECT_EQ(again.result.content_name, "Room") << again.lines;
        EXPECT_TRUE(testing::read_file(got) == data) << again.lines;
        EXPECT_FALSE(fs::exists(dir / "out" / "Room" / "payload (1).bin"));
        EXPECT_FALSE(fs::exists(dir / "out" / "Room (1)"));
        if (row.fault != Fault::RoomComesBack) EXPECT_FALSE(fetched(again)) << again.lines;
        EXPECT_TRUE(entries(dir / "out", ".corvan-partial-", "").empty());
        EXPECT_TRUE(entries(tmp, "", ".undelivered").empty());
        // A third run (the row started once more) fetches nothing either.
        const RunOutcome third = download(nzb, dir / "out", tmp, std::chrono::minutes(10));
        EXPECT_TRUE(third.result.ok) << third.lines;
        EXPECT_FALSE(fetched(third)) << third.lines;
        EXPECT_FALSE(fs::exists(dir / "out" / "Room" / "payload (1).bin"));
    }
}

// A download with nothing to fetch never completes.
TEST(DeliveryRoom, AnNzbWithoutArticlesFailsWithoutDeliveringAnything) {
    testing::ScratchDir dir("corvan-hollow");
    const fs::path nzb = dir.write(
        "Hollow.nzb",
        "<?xml version=\"1.0\"?><nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\"><file poster=\"p\" date=\"1\" "
        "subject=\"&quot;a.bin&quot; (1/1)\"><groups><group>alt.test</group></groups><segments/></file></nzb>");
    const RunOutcome run = download(nzb, dir / "out", dir / "tmp", std::chrono::milliseconds(0));
    EXPECT_FALSE(run.result.ok) << run.lines;
    EXPECT_NE(run.lines.find("dl.run_no_segments"), std::string::npos) << run.lines;
    EXPECT_TRUE(entries(dir / "out", "a.bin", "").empty());
}

}  // namespace
}  // namespace corvan
