// The restore worker's refusals, which need no news server: no provider for downloads, a
// destination that cannot be created or written, an NZB that cannot be read.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/backup/restore_worker.h"
#include "job_recorder.h"
#include "support/packing_paths.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace corvan;
using namespace corvan::backup;
using corvan::testing::ScratchDir;

TEST(RestoreWorker, RefusalsTable) {
    ScratchDir dir("bk-restore");
    const fs::path nzb = dir.write("unit_2026-03-05.nzb", "<nzb/>");
    dir.write("a-file", "x");
    ProviderRecord upload_only;
    upload_only.host = "127.0.0.1";
    upload_only.port = 1;
    upload_only.usage = ProviderUsage::upload;
    ProviderRecord both = upload_only;
    both.usage = ProviderUsage::both;

    struct Case {
        const char* label;
        std::vector<ProviderRecord> providers;
        fs::path nzb;
        fs::path dest;
        std::string error_start;
        bool dest_created;
    };
    const std::vector<Case> cases = {
        {"no provider allows downloads", {upload_only}, nzb, dir / "out1" / "deep", "__KEY__bk.no_dl_provider", false},
        {"destination below a file cannot be created", {both}, nzb, dir / "a-file" / "sub",
         "The restore folder cannot be created: ", false},
        {"destination on a read-only file system", {both}, nzb, "/proc", "The restore folder is not writable: /proc",
         true},
        {"NZB that does not exist", {both}, dir / "missing.nzb", dir / "out2" / "deep", "__KEY__bk.dl_failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RestoreJob job;
        job.nzb_path = c.nzb;
        job.password = "pw";
        job.dest_dir = c.dest;
        job.providers = c.providers;
        job.tool_dir = corvan::testing::tool_dir();
        job.temp_base_dir = dir / "dl_temp";
        const auto r = corvan::testing::run_restore(job);
        ASSERT_TRUE(r.done);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error.rfind(c.error_start, 0), 0u) << r.error;
        EXPECT_EQ(fs::is_directory(c.dest), c.dest_created);
    }
}
