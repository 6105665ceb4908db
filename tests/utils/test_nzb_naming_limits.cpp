// Password-tagged NZB names that would pass the file system's name limit: the upload
// is finished at that point and its NZB is the only index, so the move must not fail.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/scratch_dir.h"
#include "utils/nzb_handler.h"
#include "utils/utf8.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so it shows up as
// a content mismatch.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The tag and extension take 27 bytes here: 4 for " {{ ", 16 for the password, 3 for " }}" and 4
// for ".nzb". With stems of 240 and 245 bytes the names would reach 267 and 272, so at most 228
// bytes of stem can stay.
TEST(NzbNamingLimits, LongStemIsCutSoTheTaggedNameFitsAndKeepsThePassword) {
    ScratchDir dir;
    const std::string password = "Ab3#x+Yz9=Qw@1-k";
    // Stems near the 255-byte limit: 80 three-byte characters, and plain ASCII.
    for (const std::string& stem : {repeat("\xE6\x97\xA5", 80), repeat("n", 245)}) {
        SCOPED_TRACE(stem.size());
        // One folder per stem, so only the two uploads of the same stem compete for a name.
        const fs::path out = dir / ("out-" + std::to_string(stem.size()));
        const fs::path first = dir.write("src1/" + stem + ".nzb", "<nzb>first</nzb>");
        const fs::path second = dir.write("src2/" + stem + ".nzb", "<nzb>second</nzb>");

        const fs::path a = NZBHandler::tag_with_password(first, password, out);
        const fs::path b = NZBHandler::tag_with_password(second, password, out);

        for (const fs::path& tagged : {a, b}) {
            const std::string name = tagged.filename().string();
            EXPECT_LE(name.size(), 255u);
            // Valid UTF-8 comes back unchanged. A cut by bytes alone could split a character: 224
            // bytes of room, as a four-byte " (2)" would leave, hold 74 three-byte characters and
            // two stray bytes.
            EXPECT_EQ(sanitize_utf8(name), name) << "cut inside a character";
            EXPECT_EQ(NZBHandler::password_from_name(name), password);
            EXPECT_EQ(name.substr(name.size() - 7), " }}.nzb");
            // 30 bytes are ten whole characters of the first stem.
            EXPECT_EQ(name.compare(0, 30, stem, 0, 30), 0) << "the stem's beginning stays";
        }
        EXPECT_NE(a, b);
        EXPECT_EQ(read_all(a), "<nzb>first</nzb>");
        EXPECT_EQ(read_all(b), "<nzb>second</nzb>");
        EXPECT_FALSE(fs::exists(first));
        EXPECT_FALSE(fs::exists(second));
    }
}

TEST(NzbNamingLimits, PasswordTooLongForAnyNameIsRefusedBeforeTheMove) {
    ScratchDir dir;
    const fs::path nzb = dir.write("task/Film.nzb", "<nzb/>");
    const std::string fits(NZBHandler::MAX_PASSWORD_NAME_BYTES, 'p');
    const std::string too_long(NZBHandler::MAX_PASSWORD_NAME_BYTES + 1, 'p');

    EXPECT_FALSE(NZBHandler::password_name_problem(fits).has_value());
    ASSERT_TRUE(NZBHandler::password_name_problem(too_long).has_value());
    EXPECT_THROW(NZBHandler::tag_with_password(nzb, too_long, dir / "out"), NzbNameError);
    EXPECT_TRUE(fs::exists(nzb));

    // The refusal left the NZB at its source, so the same file can now be moved with the longest
    // password that fits.
    const fs::path tagged = NZBHandler::tag_with_password(nzb, fits, dir / "out");
    EXPECT_EQ(tagged.filename().string(), "Film {{ " + fits + " }}.nzb");
}

}  // namespace
}  // namespace corvan
