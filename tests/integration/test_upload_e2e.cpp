// A queued folder and a queued file go to the INN news server end to end: packed with a
// password by 7zz, PAR2 files made, posted, the NZB tagged, every article fetched back and
// decoded, the archive extracted with the password and the PAR2 set verified by `par2`.
// A post that loses articles fails and keeps the originals.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>

#include "engine/nntp/nntp_connection.h"
#include "engine/processor_fixture.h"
#include "engine/codec/yenc.h"
#include "support/fake_nntp_server.h"
#include "support/inn.h"
#include "support/inn_fetch.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::ProcessorRig;
using testing::ScratchDir;
using test::age_tree;
using test::download_nzb;
using test::random_bytes;
using test::tree_contents;

// Runs a tool to its end and hands back its result, so that the caller can judge the exit code;
// the listing with a wrong password below is meant to fail.
ProcessResult run_tool(std::vector<std::string> argv, const fs::path& cwd = {}) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.working_dir = cwd;
    o.keep_lines = 20;
    return run_process(std::move(o));
}

// Queues a folder and a single file in one run, since the two differ in their archive layout, in
// their number of volumes and in whether the extra file is added.
TEST(UploadEndToEnd, FolderAndFileGoToInnAndComeBackIntact) {
    CORVAN_REQUIRE_INN();
    ProcessorRig rig{test::INN_HOST, test::INN_PLAIN_PORT};
    // This file lies outside both sources and reaches the archive through include_files alone.
    const auto extra = rig.dir.write("extras/release.nfo", "made by the test");
    rig.config.update(Json{{"io_protection_enabled", true},
                           {"disk_guard_enabled", true},
                           {"disk_guard_min_free_gb", 1},
                           {"article_size", 200000},
                           {"custom_part_size_mb", 1},
                           {"include_files", Json::array({extra.string()})},
                           {"newsgroups", "alt.binaries.test, alt.binaries.corvan"}});

    // The two random files add up to 2400000 bytes that can't be compressed, which the volume
    // count further down relies on.
    rig.dir.write("src/Holiday Photos/one.jpg", random_bytes(1500000, 1));
    rig.dir.write("src/Holiday Photos/deeper/two.raw", random_bytes(900000, 2));
    rig.dir.write("src/Holiday Photos/notes.txt", "remember the beach");
    const auto folder = rig.dir / "src/Holiday Photos";
    const auto file = rig.dir.write("src/report 2026.bin", random_bytes(300001, 3));
    age_tree(folder);
    age_tree(file);
    // Taken before the run, as it serves twice: as the base of what the archive must hold, and at
    // the end as proof that the source wasn't touched.
    const auto folder_before = tree_contents(folder);

    const auto a = rig.queue.add_task(folder);
    const auto b = rig.queue.add_task(file);
    rig.run_all({a, b});

    const auto rows = rig.upload_rows();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto id : {a, b}) {
        SCOPED_TRACE("task " + std::to_string(id));
        auto task = rig.queue.get_task(id);
        ASSERT_EQ(task->status.load(), TaskStatus::COMPLETED) << task->error_message();
        EXPECT_FALSE(fs::exists(rig.task_dir(id)));
        const std::string password = *task->password_used();
        const std::string header = *task->header_name_used();
        // Turns the task id into a row index: a gives 0 and b gives 1. This holds because the two
        // tasks were queued one right after the other and the rows come in the same order.
        const auto& row = rows[static_cast<std::size_t>(id - a)];
        EXPECT_EQ(std::get<std::string>(row.at("status")), "completed");
        EXPECT_EQ(std::get<std::string>(row.at("password")), password);
        EXPECT_EQ(std::get<std::string>(row.at("header_name")), header);
        const fs::path nzb = std::get<std::string>(row.at("nzb_path"));
        ASSERT_TRUE(fs::exists(nzb)) << nzb;
        EXPECT_EQ(nzb.filename().string(), task->original_name + " {{ " + password + " }}.nzb");

        // Fetch everything back, verify the PAR2 set, then extract with the password.
        const fs::path down = rig.dir / ("down" + std::to_string(id));
        download_nzb(nzb, down);
        std::vector<fs::path> volumes;
        fs::path par2_index;
        for (const auto& e : fs::directory_iterator(down)) {
            const std::string n = e.path().filename().string();
            EXPECT_EQ(n.rfind(header, 0), 0u) << n;  // every posted file carries the header name
            // Names of five characters or fewer are never taken as PAR2, which also keeps the
            // start position given to compare from wrapping below zero.
            const bool par2 = n.size() > 5 && n.compare(n.size() - 5, 5, ".par2") == 0;
            if (par2 && n.find(".vol") == std::string::npos) par2_index = e.path();
            if (!par2) volumes.push_back(e.path());
        }
        // The first element is handed to 7zz as the start of the split archive, and the directory
        // iterator promises no order.
        std::sort(volumes.begin(), volumes.end());
        ASSERT_FALSE(volumes.empty());
        // The single file has 300001 bytes and fits into one volume, so this lower bound is for
        // the folder alone.
        if (id == a) {
            EXPECT_GE(volumes.size(), 3u);  // 1 MB volumes of ~2.4 MB
        }
        ASSERT_FALSE(par2_index.empty());
        const auto verify = run_tool({"par2", "verify", par2_index.string()}, down);
        EXPECT_TRUE(verify.ok()) << "par2 verify exit " << verify.exit_code;

        // Without the password the names inside stay hidden.
        const auto wrong = run_tool({(testing::tool_dir() / "7zz").string(), "l", "-pwrong", volumes.front().string()});
        EXPECT_FALSE(wrong.ok()) << wrong.tail();
        const fs::path out = rig.dir / ("out" + std::to_string(id));
        const auto x = run_tool({(testing::tool_dir() / "7zz").string(), "x", "-p" + password, "-o" + out.string(),
                                 "-y", volumes.front().string()});
        ASSERT_TRUE(x.ok()) << "7zz exit " << x.exit_code;
        if (id == a) {
            // The extra file is expected at the top of the packed folder under its bare name,
            // without the "extras" folder it came from.
            auto expected = folder_before;
            expected["release.nfo"] = "made by the test";
            EXPECT_EQ(tree_contents(out / "Holiday Photos"), expected);
        } else {
            // The whole output is compared, so this also shows that a source that is a single file
            // is packed without the extra file.
            EXPECT_EQ(tree_contents(out), (std::map<std::string, std::string>{{"report 2026.bin",
                                                                                 testing::read_file(file)}}));
        }
    }
    // The user's folder is as it was (the extra file went into the working copy).
    EXPECT_EQ(tree_contents(folder), folder_before);
    auto stats = rig.db.get_total_stats();
    // Two sources count as 2, although the folder alone holds three files.
    EXPECT_EQ(std::get<std::int64_t>(stats.at("total_files")), 2);
    EXPECT_FALSE(fs::exists(rig.data / "temp" / ("task_" + std::to_string(a))));
}

// The packed folder is deleted after a successful post, so there is nothing left to compare the
// download with. The test checks that the folder is gone and that the posted articles can be
// fetched.
TEST(UploadEndToEnd, TlsWithLoginAndCleanupOfOriginals) {
    CORVAN_REQUIRE_INN();
    ProcessorRig rig{test::INN_TLS_HOST, test::INN_TLS_PORT, true};
    // The rig's own provider entry is copied and completed with the login, which keeps its other
    // fields, and then written back as the whole provider list.
    Json provider = rig.config.get("providers")[0];
    provider["username"] = test::INN_USER;
    provider["password"] = test::INN_PASSWORD;
    rig.config.update(Json{{"providers", Json::array({provider})}, {"cleanup_originals", true}});
    // The server's certificate comes from the test CA, so the hook adds that CA to the upload's
    // settings. It has to be in place before the tasks run.
    rig.processor->set_hooks(testing::upload_hook([](UploadParams& p) { p.connect_options.extra_ca_file = test::INN_CA_FILE; }));
    const auto src = rig.dir.write("src/gone after upload/data.bin", random_bytes(400000, 9));
    const auto id = rig.queue.add_task(src.parent_path());
    rig.run_all({id});
    auto task = rig.queue.get_task(id);
    ASSERT_EQ(task->status.load(), TaskStatus::COMPLETED) << task->error_message();
    // The queued path is the folder, so the folder itself must be gone and not just the file in
    // it.
    EXPECT_FALSE(fs::exists(src.parent_path()));
    const fs::path nzb = std::get<std::string>(rig.upload_rows().at(0).at("nzb_path"));
    const fs::path down = rig.dir / "down";
    download_nzb(nzb, down);
    EXPECT_FALSE(fs::is_empty(down));
}

// Articles the server refuses leave the upload incomplete: the task fails, nothing is
// recorded as uploaded and the originals stay although their deletion was asked for.
TEST(UploadEndToEnd, DroppedArticlesFailTheTaskAndKeepTheOriginals) {
    test::FakeNntpServer server;
    std::atomic<int> seen{0};
    // The counter goes up just for lines that stand for a posted article, as the second condition
    // isn't evaluated for others. Articles 1 to 5 get the server's usual reply through nullopt,
    // and from the sixth on each is refused, repeated attempts included.
    server.set_handler([&seen](int, const std::string& line) -> std::optional<test::FakeNntpAction> {
        // The first articles go through, every later one is refused.
        if (line == "<article>" && ++seen > 5) return test::FakeNntpAction::reply("441 posting failed");
        return std::nullopt;
    });
    ProcessorRig rig{"127.0.0.1", server.port()};
    // At 20000 bytes an article, the 300000 random bytes need at least 15 articles, so the limit
    // of five is surely passed.
    rig.config.update(Json{{"cleanup_originals", true}, {"article_size", 20000}});
    // Refused articles are tried again; waits of one or two milliseconds keep these attempts from
    // slowing the test.
    rig.processor->set_hooks(testing::upload_hook([](UploadParams& p) {
        p.retry_wait = std::chrono::milliseconds(1);
        p.backoff_base = std::chrono::milliseconds(1);
        p.backoff_cap = std::chrono::milliseconds(2);
    }));
    const auto src = rig.dir.write("src/precious/data.bin", random_bytes(300000, 4));
    const auto id = rig.queue.add_task(src.parent_path());
    rig.run_all({id});
    auto task = rig.queue.get_task(id);
    ASSERT_EQ(task->status.load(), TaskStatus::FAILED);
    EXPECT_TRUE(fs::exists(src));
    EXPECT_TRUE(rig.upload_rows().empty());
    EXPECT_EQ(std::get<std::int64_t>(rig.db.get_total_stats().at("total_files")), 0);
    EXPECT_FALSE(fs::exists(rig.task_dir(id)));
    // A failed post must leave no NZB behind. The folder itself has to exist, since is_empty
    // throws for a missing path.
    EXPECT_TRUE(fs::is_empty(rig.data / "nzb"));
}

}  // namespace
}  // namespace corvan
