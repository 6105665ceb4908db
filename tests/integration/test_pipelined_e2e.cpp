// Pipelined processing against the INN news server end to end: three sources queued
// together, each packed while the one before it is posted, every article fetched back
// and decoded, the PAR2 set verified by `par2` and the archive extracted with the
// password into exactly what was queued.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <regex>

#include "engine/nntp/nntp_connection.h"
#include "engine/processor_fixture.h"
#include "engine/codec/yenc.h"
#include "support/inn.h"
#include "support/inn_fetch.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::ProcessorRig;
using testing::wait_until;
using test::age_tree;
using test::download_nzb;
using test::random_bytes;
using test::tree_contents;

// Runs a command line tool with the given arguments and returns its result. The callers below set
// cwd for par2, which then works inside the folder of downloaded files, and leave it empty for
// 7zz, which gets full paths.
ProcessResult run_tool(std::vector<std::string> argv, const fs::path& cwd = {}) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.working_dir = cwd;
    o.keep_lines = 20;
    return run_process(std::move(o));
}

// Runs three tasks through one processor and checks each of them by itself afterwards. The ids,
// the sources and the upload rows are matched by index, so all three must keep the order in which
// the sources were queued.
TEST(PipelinedEndToEnd, ThreeSourcesGoToInnAndComeBackIntact) {
    CORVAN_REQUIRE_INN();
    ProcessorRig rig{test::INN_HOST, test::INN_PLAIN_PORT};
    rig.config.update(Json{{"processing_mode", "pipelined"},
                           {"io_protection_enabled", true},
                           {"disk_guard_enabled", true},
                           {"disk_guard_min_free_gb", 1},
                           {"article_size", 200000},
                           {"custom_part_size_mb", 1},
                           {"newsgroups", "alt.binaries.test"}});

    // Random bytes don't compress, so the archives stay about as large as their sources, and this
    // folder's 1500000 bytes need more than one 1 MB volume. Each file has its own seed, so
    // content swapped between tasks would show.
    rig.dir.write("src/Album One/track1.flac", random_bytes(1300000, 1));
    rig.dir.write("src/Album One/cover/front.jpg", random_bytes(200000, 2));
    const auto single = rig.dir.write("src/notes 2026.bin", random_bytes(700001, 3));
    rig.dir.write("src/Album Two/track1.flac", random_bytes(900000, 4));
    const std::vector<fs::path> sources = {rig.dir / "src/Album One", single, rig.dir / "src/Album Two"};
    std::vector<std::int64_t> ids;
    for (const auto& s : sources) {
        age_tree(s);
        ids.push_back(rig.queue.add_task(s));
    }

    // While a task posts, the next one is packed.
    std::atomic<int> overlaps{0};
    // When a task starts to post, the hook waits for its successor to reach WAITING and counts
    // that as one overlap. The successor is found as id + 1, which needs consecutive ids. The last
    // task has none and is left out.
    rig.processor->set_hooks(testing::stage_hook([&](std::int64_t id, PipelineStage stage) {
        if (stage != PipelineStage::UPLOADING || id == ids.back()) return;
        if (wait_until([&] { return rig.status(id + 1) == TaskStatus::WAITING; })) ++overlaps;
    }));
    rig.run_all(ids);
    // Three tasks have two successors. A wait that runs out adds nothing, so the count would stay
    // below 2.
    EXPECT_EQ(overlaps.load(), 2);

    const auto rows = rig.upload_rows();
    // Asserted, not expected, because the loop below indexes rows by task.
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto id = ids[i];
        SCOPED_TRACE("task " + std::to_string(id));
        auto task = rig.queue.get_task(id);
        // Must stop the test on failure: the password and header name dereferenced next are looked
        // at just for a completed task.
        ASSERT_EQ(task->status.load(), TaskStatus::COMPLETED) << task->error_message();
        EXPECT_FALSE(fs::exists(rig.task_dir(id)));
        const std::string password = *task->password_used();
        const std::string header = *task->header_name_used();
        const auto& row = rows[i];
        EXPECT_EQ(std::get<std::string>(row.at("header_name")), header);
        const fs::path nzb = std::get<std::string>(row.at("nzb_path"));
        ASSERT_TRUE(fs::exists(nzb)) << nzb;
        EXPECT_EQ(nzb.filename().string(), task->original_name + " {{ " + password + " }}.nzb");

        const fs::path down = rig.dir / ("down" + std::to_string(id));
        download_nzb(nzb, down);
        std::vector<fs::path> volumes;
        fs::path par2_index;
        for (const auto& e : fs::directory_iterator(down)) {
            const std::string n = e.path().filename().string();
            EXPECT_EQ(n.rfind(header, 0), 0u) << n;
            // The length check comes first because n.size() - 5 would wrap around for a shorter
            // name and compare would throw.
            const bool par2 = n.size() > 5 && n.compare(n.size() - 5, 5, ".par2") == 0;
            // The PAR2 index is the file without ".vol" in its name; the recovery files carry a
            // part such as ".vol003+04".
            if (par2 && n.find(".vol") == std::string::npos) par2_index = e.path();
            if (!par2) volumes.push_back(e.path());
        }
        // A directory iterator gives no fixed order, and 7zz has to be given the first volume.
        // Sorting by name puts .001 in front.
        std::sort(volumes.begin(), volumes.end());
        ASSERT_FALSE(volumes.empty());
        ASSERT_FALSE(par2_index.empty());
        EXPECT_TRUE(run_tool({"par2", "verify", par2_index.string()}, down).ok());

        const fs::path out = rig.dir / ("out" + std::to_string(id));
        // The values of -p and -o follow their switch without a space. With -y the tool answers
        // its own questions instead of waiting for input.
        const auto x = run_tool({(testing::tool_dir() / "7zz").string(), "x", "-p" + password, "-o" + out.string(), "-y",
                                 volumes.front().string()});
        ASSERT_TRUE(x.ok()) << "7zz exit " << x.exit_code;
        // A folder is packed with its own name as the top level, a single file lies directly in
        // the root of the archive.
        if (fs::is_directory(sources[i])) {
            EXPECT_EQ(tree_contents(out / sources[i].filename()), tree_contents(sources[i]));
        } else {
            EXPECT_EQ(tree_contents(out), (std::map<std::string, std::string>{
                                              {sources[i].filename().string(), testing::read_file(sources[i])}}));
        }
    }
    // The total counts queued sources, not the files in them: the three sources hold four files.
    EXPECT_EQ(std::get<std::int64_t>(rig.db.get_total_stats().at("total_files")), 3);
}

}  // namespace
}  // namespace corvan
