// The private runtime folder of the tunnel secrets: created 0700, a wide folder closed,
// a link or a file in its place refused, secret files 0600 and unique, purge at start-up.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "support/scratch_dir.h"
#include "wrappers/tunnel_wrapper.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST(VpnRuntimeDir, CreatedPrivateAndWideFolderClosed) {
    testing::ScratchDir dir("corvan-vpnrun");
    const VpnRuntimeDir run(dir / "run");
    run.ensure();
    EXPECT_EQ(mode_of(run.path()), 0700u);
    fs::permissions(run.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
    run.ensure();
    EXPECT_EQ(mode_of(run.path()), 0700u);
}

TEST(VpnRuntimeDir, LinkOrFileInItsPlaceIsRefused) {
    testing::ScratchDir dir("corvan-vpnrun");
    fs::create_directory(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "link");
    EXPECT_THROW(VpnRuntimeDir(dir / "link").ensure(), std::runtime_error);
    EXPECT_THROW(VpnRuntimeDir(dir / "link").write_secret("x_", ".auth", "secret"), std::runtime_error);
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    dir.write("file", "");
    EXPECT_THROW(VpnRuntimeDir(dir / "file").ensure(), std::runtime_error);
}

TEST(VpnRuntimeDir, SecretFilesArePrivateUniqueAndPurged) {
    testing::ScratchDir dir("corvan-vpnrun");
    const VpnRuntimeDir run(dir / "run");
    const fs::path a = run.write_secret("corvan_ovpn_", ".auth", "u\np\n");
    const fs::path b = run.write_secret("corvan_ovpn_", ".auth", "u\np\n");
    EXPECT_NE(a, b);
    EXPECT_EQ(mode_of(a), 0600u);
    std::ifstream in(a, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "u\np\n");
    run.purge();
    EXPECT_TRUE(fs::is_empty(run.path()));
    {
        ScopedFile f(run.write_secret("k_", ".key", "x"));
        EXPECT_TRUE(fs::exists(f.path()));
        const fs::path kept = f.path();
        f.remove();
        EXPECT_FALSE(fs::exists(kept));
    }
}

}  // namespace
}  // namespace corvan
