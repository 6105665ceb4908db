// A program named by a relative path is the file found from the caller's folder, also
// when the child is started in another working folder.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "support/scratch_dir.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

TEST(ProcessPaths, RelativeProgramRunsFromTheCallersFolderInAnotherWorkingFolder) {
    ScratchDir dir;
    const fs::path tool = dir.write("bin/tool", "#!/bin/sh\necho \"ran in $(pwd)\"\n");
    fs::permissions(tool, fs::perms::owner_all);
    fs::create_directories(dir / "work");

    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    ProcessOptions o;
    o.argv = {"bin/tool"};
    o.working_dir = dir / "work";
    const ProcessResult r = run_process(std::move(o));
    fs::current_path(before);

    ASSERT_TRUE(r.started) << r.start_error;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.tail(), "ran in " + fs::canonical(dir / "work").string());
}

}  // namespace
}  // namespace corvan
