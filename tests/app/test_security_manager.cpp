// The tool check against a tool folder made for each test.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/security_manager.h"
#include "app/sha256.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;

// Builds a throwaway application tree with four small shell scripts as tools, hashing each
// script's text as it is written, so disk and digest table agree at first. Tests then change a
// file or the table before the check to make it fail, or change a file afterwards to show that the
// private copies are unaffected. The scratch directory is declared first because the paths below
// it are built from it.
struct ToolFolder {
    testing::ScratchDir dir{"corvan-tools"};
    fs::path root = dir / "app";
    fs::path bin = root / "resources" / "bin" / "linux";
    fs::path private_parent = dir / "run";
    SecurityManager::Digests table;

    ToolFolder() {
        fs::create_directories(bin);
        // The order matters: tests index the table and the verified list by position, so openvpn
        // is entry 1 and parpar entry 2.
        for (const char* name : {"7zz", "openvpn", "parpar", "wireguard"}) {
            const std::string content = std::string("#!/bin/sh\necho ") + name + "\n";
            dir.write(fs::path("app/resources/bin/linux") / name, content);
            Sha256 sha;
            sha.update(content);
            table.emplace_back(name, sha.finish_hex());
        }
    }
    // Reads the table at the time of the call, so a test that edits it must do so first. With
    // copies false no private folder is given.
    SecurityManager manager(bool copies = true) {
        return SecurityManager(root, "linux", table, 4, copies ? std::optional(private_parent) : std::nullopt);
    }
};

TEST(SecurityManager, AllToolsVerifiedIntoPrivateCopies) {
    ToolFolder f;
    auto m = f.manager();
    EXPECT_EQ(m.summary(), "SecurityManager [linux]: 0/4 binaries verified. Bin dir: " + f.bin.string());
    // Before verify_all() has run, a tool's path is refused, even though the file is there.
    EXPECT_THROW(m.get_binary_path("7zz"), std::runtime_error);
    const auto verified = m.verify_all();
    ASSERT_EQ(verified.size(), 4u);
    EXPECT_EQ(verified[2].first, "parpar");
    // The summary still names the shipped folder, while bin_dir() below points at the copies.
    EXPECT_EQ(m.summary(), "SecurityManager [linux]: 4/4 binaries verified. Bin dir: " + f.bin.string());

    // The tools run from an owner-only folder, and a copy carries the verified bytes.
    const fs::path copy = m.get_binary_path("7zz");
    EXPECT_NE(copy.parent_path(), f.bin);
    EXPECT_EQ(copy.parent_path(), m.bin_dir());
    EXPECT_EQ(m.tool_root() / "resources" / "bin" / "linux", m.bin_dir());
    struct stat st {};
    ASSERT_EQ(::stat(m.tool_root().c_str(), &st), 0);
    // The mask drops the file-type bits that stat also puts in st_mode, leaving just the
    // permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(testing::read_file(copy), testing::read_file(f.bin / "7zz"));

    // Swapping a shipped tool after the check changes nothing that is run.
    f.dir.write("app/resources/bin/linux/7zz", "#!/bin/sh\necho swapped\n");
    EXPECT_EQ(testing::read_file(m.get_binary_path("7zz")), "#!/bin/sh\necho 7zz\n");

    // The path is taken before the removal, so the last check does not depend on what the manager
    // reports afterwards.
    const fs::path run_dir = m.tool_root();
    m.remove_private_copies();
    EXPECT_FALSE(fs::exists(run_dir));
}

TEST(SecurityManager, MissingToolStopsTheCheckThere) {
    ToolFolder f;
    fs::remove(f.bin / "parpar");
    auto m = f.manager();
    try {
        m.verify_all();
        // FAIL() returns from the test and does not throw, so the handler below sees nothing but
        // the manager's own exception.
        FAIL() << "no error";
    } catch (const BinaryMissingError& e) {
        EXPECT_EQ(e.binary_name, "parpar");
        EXPECT_EQ(e.expected_path, f.bin / "parpar");
        EXPECT_EQ(std::string(e.what()), "MISSING BINARY: parpar\n  Expected at: " + (f.bin / "parpar").string());
    }
    const auto passed = m.verified_binaries();
    // Tools are checked in table order: 7zz and openvpn passed before parpar was found missing,
    // and wireguard was not reached. What passed stays readable after the exception.
    ASSERT_EQ(passed.size(), 2u);
    EXPECT_EQ(passed[1].first, "openvpn");
}

TEST(SecurityManager, ChangedToolIsAnIntegrityViolation) {
    ToolFolder f;
    f.dir.write("app/resources/bin/linux/openvpn", "changed");
    testing::LogCapture logs;
    auto m = f.manager();
    try {
        m.verify_all();
        FAIL() << "no error";
    } catch (const BinaryIntegrityError& e) {
        EXPECT_EQ(e.binary_name, "openvpn");
        // The file alone was changed, so the table still holds the digest of the original script.
        EXPECT_EQ(e.expected, f.table[1].second);
        Sha256 sha;
        sha.update("changed");
        EXPECT_EQ(e.actual, sha.finish_hex());
    }
    EXPECT_EQ(logs.from(SecurityManager::LOGGER_NAME, "INTEGRITY VIOLATION: openvpn (expected=").size(), 1u);
    // The altered file was not left among the copies.
    EXPECT_FALSE(fs::exists(m.bin_dir() / "openvpn"));
}

TEST(SecurityManager, TableSizeAndFolderShape) {
    ToolFolder f;
    auto extra = f.table;
    // The fifth digest has a valid length and there is no wg file, yet the error below is about
    // the count: the size is compared before a missing file is reported.
    extra.emplace_back("wg", std::string(64, 'a'));
    SecurityManager m(f.root, "linux", extra, 4, f.private_parent);
    EXPECT_THROW(
        {
            try {
                m.verify_all();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Hash table mismatch: expected 4 entries for linux, got 5");
                // Rethrown so that the surrounding EXPECT_THROW sees it; the inner handler exists
                // to compare the text.
                throw;
            }
        },
        std::runtime_error);

    // An extra file in the folder is no concern; upper-case digests match.
    f.dir.write("app/resources/bin/linux/README", "x");
    for (auto& [name, digest] : f.table) {
        // toupper is undefined for negative values, hence the unsigned cast. The table is edited
        // in place, so the managers made below use upper-case digests too.
        for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(f.manager(false).verify_all().size(), 4u);

    // A folder in place of a tool is a missing tool; no tool folder is a start-up error.
    fs::remove(f.bin / "wireguard");
    // The name exists again, but as a directory, so a bare existence test would let it through.
    fs::create_directory(f.bin / "wireguard");
    EXPECT_THROW(f.manager(false).verify_all(), BinaryMissingError);
    fs::remove_all(f.root / "resources");
    try {
        // The constructor itself throws here; verify_all() is not needed to notice the absent
        // folder.
        f.manager();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // Exactly the system's text: no library prefix, no repeated path.
        EXPECT_EQ(std::string(e.what()), "Binary directory not found: " + f.bin.string());
    }
}

TEST(SecurityManager, StaleCopiesOfEndedRunsAreRemoved) {
    ToolFolder f;
    fs::create_directories(f.private_parent / "tools-999999999-abcdef");  // no such process
    // The number in the folder name is a process id. Using this test's own id makes the folder
    // belong to a live run, which must be kept.
    const fs::path own = f.private_parent / ("tools-" + std::to_string(::getpid()) + "-xyz");
    fs::create_directories(own);
    SecurityManager::remove_stale_copies(f.private_parent);
    EXPECT_FALSE(fs::exists(f.private_parent / "tools-999999999-abcdef"));
    EXPECT_TRUE(fs::exists(own));
}

}  // namespace
}  // namespace corvan
