// The NZB writer: exact file layout, grouping and ordering, escaping, and that a
// failed write leaves nothing behind.

#include <gtest/gtest.h>

#include <regex>

#include "engine/codec/nzb_writer.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

using testing::ScratchDir;

// Replaces the two clock-dependent values so the rest can be compared byte for byte.
std::string normalise(std::string text) {
    text = std::regex_replace(text, std::regex("<meta type=\"date\">\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d</meta>"),
                              "<meta type=\"date\">DATE</meta>");
    return std::regex_replace(text, std::regex("date=\"\\d+\""), "date=\"T\"");
}

TEST(NzbWriter, GoldenFile) {
    ScratchDir dir;
    const std::vector<PostedSegment> segs{
        {"id3@h.local", 300, 3, "b.7z", "[2/2] - \"b.7z\" yEnc (3/3) 900"},
        {"id1@h.local", 100, 1, "a & 'x'.7z", "[1/2] - \"a & 'x'.7z\" yEnc (1/1) 100"},
        {"id1b@h.local", 310, 1, "b.7z", "[2/2] - \"b.7z\" yEnc (1/3) 900"},
        {"id2b@h.local", 320, 2, "b.7z", "[2/2] - \"b.7z\" yEnc (2/3) 900"},
    };
    const auto out = dir / "deep" / "er" / "up.nzb";
    EXPECT_EQ(_generate_nzb({"alt.binaries.test", "alt.<odd>"}, segs, out, "Me <me@x.invalid>"), out);
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE nzb PUBLIC \"-//newzBin//DTD NZB 1.1//EN\" \"http://www.newzbin.com/DTD/nzb/nzb-1.1.dtd\">\n"
        "<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n"
        "  <head>\n"
        "    <meta type=\"date\">DATE</meta>\n"
        "  </head>\n"
        "  <file poster=\"Me &lt;me@x.invalid&gt;\" date=\"T\" subject=\"[2/2] - &quot;b.7z&quot; yEnc (3/3) 900\">\n"
        "    <groups>\n"
        "      <group>alt.binaries.test</group>\n"
        "      <group>alt.&lt;odd&gt;</group>\n"
        "    </groups>\n"
        "    <segments>\n"
        "      <segment bytes=\"310\" number=\"1\">id1b@h.local</segment>\n"
        "      <segment bytes=\"320\" number=\"2\">id2b@h.local</segment>\n"
        "      <segment bytes=\"300\" number=\"3\">id3@h.local</segment>\n"
        "    </segments>\n"
        "  </file>\n"
        "  <file poster=\"Me &lt;me@x.invalid&gt;\" date=\"T\" subject=\"[1/2] - &quot;a &amp; 'x'.7z&quot; yEnc (1/1) 100\">\n"
        "    <groups>\n"
        "      <group>alt.binaries.test</group>\n"
        "      <group>alt.&lt;odd&gt;</group>\n"
        "    </groups>\n"
        "    <segments>\n"
        "      <segment bytes=\"100\" number=\"1\">id1@h.local</segment>\n"
        "    </segments>\n"
        "  </file>\n"
        "</nzb>\n";
    EXPECT_EQ(normalise(testing::read_file(out)), expected);
    // Only the NZB is left in its folder (no temporary file).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.parent_path()), {}), 1);
}

TEST(NzbWriter, EmptyGroupsEqualNumbersAndMissingIds) {
    ScratchDir dir;
    const std::vector<PostedSegment> segs{
        {"first@h", 1, 2, "f", "s"},
        {"", 2, 1, "f", "s"},
        {"second@h", 3, 2, "f", "s"},
    };
    const auto out = dir / "x.nzb";
    testing::ScratchDir unused;
    std::ofstream(out) << "old content";
    _generate_nzb({}, segs, out, "p");
    const std::string text = testing::read_file(out);
    EXPECT_NE(text.find("    <groups/>\n"), std::string::npos);
    EXPECT_NE(text.find("      <segment bytes=\"2\" number=\"1\"/>\n"
                        "      <segment bytes=\"1\" number=\"2\">first@h</segment>\n"
                        "      <segment bytes=\"3\" number=\"2\">second@h</segment>\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("old content"), std::string::npos);
}

TEST(NzbWriter, FailedWriteLeavesNoPartialFile) {
    ScratchDir dir;
    // The target is an existing folder: everything is written, the final rename fails.
    const auto target = dir / "taken.nzb";
    std::filesystem::create_directories(target / "inside");
    const std::vector<PostedSegment> segs{{"id@h", 1, 1, "f", "s"}};
    EXPECT_ANY_THROW(_generate_nzb({"g"}, segs, target, "p"));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"taken.nzb"});
    EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
}

}  // namespace
}  // namespace corvan
