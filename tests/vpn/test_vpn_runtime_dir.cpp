// The private runtime folder of the tunnel secrets: created 0700, a wide folder closed,
// a link or a file in its place refused, secret files 0600 and unique, purge at start-up.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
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

// One runtime folder per user and per data folder: two data folders never share one (so
// a second program of the same user never takes the first one's tunnel record for stale),
// the same folder spelt another way gives the same one, and it lies in the user's private
// $XDG_RUNTIME_DIR when there is one, else in the temporary folder with the user id.
TEST(VpnRuntimeDir, OnePlacePerDataFolder) {
    testing::ScratchDir dir("corvan-vpnrun");
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    fs::create_directories(dir / "xdg");
    ::chmod((dir / "xdg").c_str(), 0700);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    const std::string kept = old ? old : "";
    ::setenv("XDG_RUNTIME_DIR", (dir / "xdg").c_str(), 1);
    const fs::path a = VpnRuntimeDir::default_path(dir / "a");
    const fs::path b = VpnRuntimeDir::default_path(dir / "b");
    EXPECT_NE(a, b);
    EXPECT_EQ(VpnRuntimeDir::default_path(dir / "b" / ".." / "a"), a);
    EXPECT_EQ(a.parent_path(), dir / "xdg");
    EXPECT_TRUE(a.filename().string().starts_with("corvan-vpn-")) << a;
    // A runtime folder others may enter is not the user's private one.
    ::chmod((dir / "xdg").c_str(), 0755);
    const fs::path open = VpnRuntimeDir::default_path(dir / "a");
    EXPECT_EQ(open.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(open.filename().string().starts_with("corvan-vpn-" + std::to_string(::geteuid()) + "-")) << open;
    EXPECT_NE(open, VpnRuntimeDir::default_path(dir / "b"));
    if (old) {
        ::setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
}

}  // namespace
}  // namespace corvan
