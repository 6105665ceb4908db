// Strict unpacking of update packages: what lands and what is refused.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/archive_unpack.h"
#include "archive_builder.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::Member;

// Builds small archives on the spot and unpacks them, running most tests once per format so that
// tar.gz and zip meet the same expectations. The fixture writes the members into a scratch folder,
// lets the archive's file name decide the kind, and unpacks into an out folder beside the archive.
// The tests then look at what landed on disk or at the UnpackError that came back.
enum class Format { TarGz, Zip };

void write(Format f, const fs::path& file, const std::vector<Member>& members) {
    if (f == Format::TarGz) {
        testing::write_tar_gz(file, members);
    } else {
        testing::write_zip(file, members);
    }
}

class Unpack : public ::testing::TestWithParam<Format> {
protected:
    testing::ScratchDir dir{"corvan-unpack"};
    // The extension matters: unpack() passes this path to archive_kind(), which picks the reader
    // from the name.
    fs::path archive() const { return dir / (GetParam() == Format::TarGz ? "p.tar.gz" : "p.zip"); }
    fs::path dest() const { return dir / "out"; }
    void SetUp() override { fs::create_directories(dest()); }
    void unpack(const std::vector<Member>& members, UnpackLimits limits = {}) {
        write(GetParam(), archive(), members);
        unpack_archive(archive(), archive_kind(archive()), dest(), limits);
    }
};

TEST_P(Unpack, FilesAndFoldersLandInside) {
    unpack({{"pkg/", "", '5', 0755}, {"pkg/src/a.txt", "alpha"}, {"pkg/corvan", "#!bin", '0', 04755}});
    EXPECT_EQ(testing::read_file(dest() / "pkg" / "src" / "a.txt"), "alpha");
    struct stat st {};
    ASSERT_EQ(::stat((dest() / "pkg" / "corvan").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // the set-id bit is dropped, the execute bits stay
}

struct Hostile {
    const char* name;
    Member member;
    const char* reason;
};

TEST_P(Unpack, HostileMembersAreRefused) {
    const Hostile cases[] = {
        {"dotdot", {"pkg/../../evil", "x"}, "leaves the folder"},
        {"absolute", {"/tmp/evil", "x"}, "absolute path"},
        {"symlink", {"pkg/link", "", '2', 0777, "/etc"}, "link"},
        {"device", {"pkg/dev", "", '3', 0644}, "device"},
    };
    for (const auto& c : cases) {
        if (GetParam() == Format::Zip && c.member.type == '3') continue;  // covered by the tar case
        // Each case starts from an empty folder, so a pkg/ok.txt left by the case before cannot
        // bring about a refusal of its own.
        fs::remove_all(dest());
        fs::create_directories(dest());
        try {
            unpack({{"pkg/ok.txt", "fine"}, c.member});
            ADD_FAILURE() << c.name << ": not refused";
        } catch (const UnpackError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.name << ": " << e.what();
        }
        // From out, pkg/../../evil climbs to the scratch folder itself, so an escaped file would
        // appear here, beside out.
        EXPECT_FALSE(fs::exists(dir / "evil")) << c.name;
        // exists() follows links, and /etc is there to be found, so a link that landed would
        // count.
        EXPECT_FALSE(fs::exists(dest() / "pkg" / "link")) << c.name;
    }
}

TEST_P(Unpack, SizeCapAndDuplicates) {
    // Each member of 600 bytes fits under 1000 by itself; only their sum of 1200 goes over.
    EXPECT_THROW(unpack({{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}}, {1000, 100}), UnpackError);
    fs::remove_all(dest());
    fs::create_directories(dest());
    // The default limits apply here, so the repeated name is what gets refused.
    EXPECT_THROW(unpack({{"a", "1"}, {"a", "2"}}), UnpackError);
}

INSTANTIATE_TEST_SUITE_P(Formats, Unpack, ::testing::Values(Format::TarGz, Format::Zip),
                         [](const auto& info) { return info.param == Format::TarGz ? "tar_gz" : "zip"; });

// A plain TEST can share the name Unpack because the parameterised ones register as
// Formats/Unpack.
TEST(Unpack, KindComesFromTheNameAlone) {
    EXPECT_EQ(archive_kind("UPDATE.ZIP"), ArchiveKind::Zip);
    EXPECT_EQ(archive_kind("a.tar.gz"), ArchiveKind::TarGz);
    EXPECT_EQ(archive_kind("a.TGZ"), ArchiveKind::TarGz);
    EXPECT_EQ(archive_kind("a.tar.bz2"), ArchiveKind::None);
}

TEST(Unpack, DamagedArchivesFail) {
    testing::ScratchDir dir;
    fs::create_directories(dir / "out");
    dir.write("bad.zip", "PK not really");
    EXPECT_THROW(unpack_archive(dir / "bad.zip", ArchiveKind::Zip, dir / "out"), UnpackError);
    dir.write("bad.tar.gz", "not gzip at all, not even close, and long enough to read a block from it");
    // For a damaged tar.gz any exception type will do, while the zip above must give UnpackError.
    EXPECT_ANY_THROW(unpack_archive(dir / "bad.tar.gz", ArchiveKind::TarGz, dir / "out"));
}

}  // namespace
}  // namespace corvan
