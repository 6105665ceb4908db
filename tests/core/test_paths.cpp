// Program root and data folder.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/system/app_paths.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using corvan::testing::ScratchDir;

namespace {

class HomeOverride {
public:
    explicit HomeOverride(const fs::path& home) {
        if (const char* old = std::getenv("HOME")) _old = old;
        ::setenv("HOME", home.c_str(), 1);
    }
    ~HomeOverride() {
        if (_old) ::setenv("HOME", _old->c_str(), 1);
        else ::unsetenv("HOME");
    }

private:
    std::optional<std::string> _old;
};

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

TEST(AppPaths, DataFolderByPlatform) {
    struct Case { const char* platform; fs::path home; fs::path expected; };
    const Case cases[] = {
        {"linux", "/home/ann", "/home/ann/.corvan-uploader"},
        {"darwin", "/Users/ann", "/Users/ann/.corvan-uploader"},
        {"windows", "C:/Users/ann", "C:/Users/ann/AppData/Roaming/CorvanUploader"},
    };
    for (const auto& c : cases) EXPECT_EQ(corvan::data_dir_for(c.platform, c.home), c.expected) << c.platform;
}

TEST(AppPaths, DataFolderIsCreatedPrivateAndKept) {
    ScratchDir dir;
    const auto home = dir / "nested/home";  // missing parents are created too
    HomeOverride env(home);

    const auto data = corvan::get_data_dir();
    EXPECT_EQ(data, home / ".corvan-uploader");
    ASSERT_TRUE(fs::is_directory(data));
    EXPECT_EQ(mode_of(data), 0700u);

    // A second start finds it and keeps its content; a folder opened up by hand is
    // made private again.
    dir.write("nested/home/.corvan-uploader/config.json", "{}");
    fs::permissions(data, fs::perms::all, fs::perm_options::replace);
    EXPECT_EQ(corvan::get_data_dir(), data);
    EXPECT_TRUE(fs::exists(data / "config.json"));
    EXPECT_EQ(mode_of(data), 0700u);
}

TEST(AppPaths, PlainFileInTheWayFails) {
    ScratchDir dir;
    HomeOverride env(dir.path());
    dir.write(".corvan-uploader", "not a folder");
    EXPECT_THROW(corvan::get_data_dir(), fs::filesystem_error);
    EXPECT_TRUE(fs::is_regular_file(dir / ".corvan-uploader"));
}

TEST(AppPaths, ProgramRootIsTheProjectFolderFromAnyWorkingFolder) {
    ScratchDir dir;
    const auto old = fs::current_path();
    fs::current_path(dir.path());
    const auto root = corvan::get_app_root();
    fs::current_path(old);

    EXPECT_TRUE(root.is_absolute());
    EXPECT_EQ(root, fs::canonical(CORVAN_SOURCE_DIR));
    EXPECT_TRUE(fs::is_directory(root / "src" / "i18n" / "locales"));
    EXPECT_TRUE(fs::is_directory(root / "resources"));
}
