#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include "support/log_capture.h"
#include "support/other_fs_dir.h"
#include "support/scratch_dir.h"
#include "utils/nzb_handler.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using corvan::testing::read_file;
using corvan::testing::ScratchDir;

TEST(NzbNaming, TaggedNamesAndPasswordReadBack) {
    struct Case {
        std::string nzb;
        std::string password;
        std::string name;
        std::string read_back;
    };
    const Case cases[] = {
        {"Film.2020.nzb", "abc123", "Film.2020 {{ abc123 }}.nzb", "abc123"},
        {"x.nzb", "", "x {{  }}.nzb", ""},
        {"x.nzb", " pad ", "x {{  pad  }}.nzb", "pad"},
        {"[grp] show.nzb", "#+-=@", "[grp] show {{ #+-=@ }}.nzb", "#+-=@"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        const fs::path nzb = dir.write("tmp/" + c.nzb, "<nzb>" + c.nzb);
        const fs::path dest = NZBHandler::tag_with_password(nzb, c.password, dir / "a/b/c");
        EXPECT_EQ(dest, dir / "a/b/c" / c.name);
        EXPECT_EQ(read_file(dest), "<nzb>" + c.nzb);
        EXPECT_FALSE(fs::exists(nzb));
        EXPECT_EQ(NZBHandler::password_from_name(dest.filename().string()), c.read_back);
    }
    // A name's first tag that is not empty carries the password.
    EXPECT_EQ(NZBHandler::password_from_name("X {{}} {{P}}.nzb"), "P");
    EXPECT_EQ(NZBHandler::password_from_name("X {{ }} {{  Q r }} {{S}}.nzb"), "Q r");
    EXPECT_EQ(NZBHandler::password_from_name("X {{}} {{ }}.nzb"), "");
}

// The NZB is the upload's only index: an NZB already at the tagged name (an
// earlier upload of the same name) is kept, and the new one gets a free name.
TEST(NzbNaming, ExistingNzbIsNeverReplaced) {
    ScratchDir dir;
    const fs::path out = dir / "nzb";
    fs::create_directories(out);
    dir.write("nzb/Show {{ pw1 }}.nzb", "earlier");
    dir.write("nzb/Show (2) {{ pw1 }}.nzb", "earlier 2");

    const fs::path first = NZBHandler::tag_with_password(dir.write("t1/Show.nzb", "new"), "pw1", out);
    EXPECT_EQ(first.filename(), "Show (3) {{ pw1 }}.nzb");
    EXPECT_EQ(read_file(out / "Show {{ pw1 }}.nzb"), "earlier");
    EXPECT_EQ(read_file(out / "Show (2) {{ pw1 }}.nzb"), "earlier 2");
    EXPECT_EQ(read_file(first), "new");
    EXPECT_EQ(NZBHandler::password_from_name(first.filename().string()), "pw1");

    // Many tasks of the same name finishing at once all keep their NZB.
    std::vector<fs::path> results(16);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < results.size(); ++i) {
            const fs::path src = dir.write("race" + std::to_string(i) + "/Race.nzb", "nzb " + std::to_string(i));
            threads.emplace_back([&, i, src] { results[i] = NZBHandler::tag_with_password(src, "pw", out); });
        }
    }
    std::set<fs::path> unique(results.begin(), results.end());
    EXPECT_EQ(unique.size(), results.size());
    std::set<std::string> contents;
    for (const auto& r : results) {
        contents.insert(read_file(r));
    }
    EXPECT_EQ(contents.size(), results.size());
}

TEST(NzbNaming, PasswordsWithPathCharactersAreRefused) {
    ScratchDir dir;
    const fs::path nzb = dir.write("t/x.nzb", "nzb");
    // A "{{" or "}}" would break the tag: "X {{ ab{{cd }}" reads back as "cd".
    for (const std::string& pw : {std::string("a/b"), std::string("..\\x"), std::string("c:d"),
                                  std::string("up..dir"), std::string("nul\0x", 5), std::string("../../etc"),
                                  std::string("ab{{cd"), std::string("a}}b"), std::string("{{")}) {
        EXPECT_TRUE(NZBHandler::password_name_problem(pw).has_value()) << pw;
        try {
            NZBHandler::tag_with_password(nzb, pw, dir / "out");
            FAIL() << "accepted " << pw;
        } catch (const NzbNameError& e) {
            EXPECT_NE(std::string(e.what()).find("NZB file name"), std::string::npos);
        }
        EXPECT_TRUE(fs::exists(nzb)) << "NZB moved for " << pw;
    }
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_FALSE(NZBHandler::password_name_problem("fine.pass-word #1").has_value());
    EXPECT_FALSE(NZBHandler::password_name_problem("single { and } braces").has_value());
    EXPECT_NE(NZBHandler::password_name_problem("ab{{cd")->find("'{{'"), std::string::npos);
    EXPECT_NE(NZBHandler::password_name_problem("a}}b")->find("'}}'"), std::string::npos);
}

// Across file systems the NZB is copied and the source removed; an NZB already
// at the target name stays untouched there as well.
TEST(NzbNaming, MoveAcrossFileSystems) {
    corvan::testing::OtherFsDir other_fs("corvan-nzb");
    if (!other_fs.available()) GTEST_SKIP() << "no second writable file system";
    const fs::path& other = other_fs.path();
    ScratchDir dir;
    dir.write("out/Far {{ pw }}.nzb", "kept");
    const fs::path src = other / "Far.nzb";
    { std::ofstream(src) << "moved"; }
    const fs::path dest = NZBHandler::tag_with_password(src, "pw", dir / "out");
    EXPECT_EQ(dest.filename(), "Far (2) {{ pw }}.nzb");
    EXPECT_EQ(read_file(dest), "moved");
    EXPECT_EQ(read_file(dir / "out/Far {{ pw }}.nzb"), "kept");
    EXPECT_FALSE(fs::exists(src));
    // No temporary copy is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 2);
}

TEST(NzbNaming, MissingNzbIsAnError) {
    ScratchDir dir;
    EXPECT_THROW(NZBHandler::tag_with_password(dir / "none.nzb", "pw", dir / "out"), fs::filesystem_error);
}

TEST(NzbNaming, LogLineMasksThePassword) {
    ScratchDir dir;
    const std::pair<std::string, std::string> cases[] = {
        // Neither the length nor the first or last character of the password shows.
        {"abc", "NZB tagged: x {{ *** }}.nzb"},
        {"secret", "NZB tagged: x {{ *** }}.nzb"},
        {"Z0123456789W", "NZB tagged: x {{ *** }}.nzb"},
        {"ab", "NZB tagged: x {{ *** }}.nzb"},
        {"", "NZB tagged: x {{ *** }}.nzb"},
    };
    for (const auto& [pw, line] : cases) {
        corvan::testing::LogCapture logs;
        NZBHandler::tag_with_password(dir.write("t/x.nzb", "n"), pw, dir / ("out" + std::to_string(pw.size())));
        auto records = logs.from("src.utils.nzb_handler", "NZB tagged: ");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, line);
        if (pw.size() > 2) {
            EXPECT_TRUE(logs.never_contains(pw));
        }
    }
}

TEST(NzbNaming, NamesOfTheContentCarryNoTag) {
    const std::pair<std::string, std::string> cases[] = {
        {"Loose {{pw}}", "Loose"},
        {"slow200.bin {{ rInIWSTWHMlvpeMO }}", "slow200.bin"},
        {"a {{x}} b {{ y }}", "a b"},
        {"{{only}}", ""},
        {"no tag", "no tag"},
        {"open {{ without close", "open {{ without close"},
        {"brace {{ a}}b }} end", "brace end"},
        {"open {{ first {{ pw }} rest", "open {{ first rest"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(NZBHandler::without_password(in), out) << in;
}

// Every tag is masked, however many a text carries and whatever "}}" its password holds,
// and the known password is masked before the tags are, so no piece of it stays behind.
TEST(NzbNaming, HidingMasksEveryTagAndTheKnownPassword) {
    struct Case {
        std::string text, password, shown;
    };
    const Case cases[] = {
        {"Two {{ pw }} tags {{ pw }}.nzb", "", "Two {{ *** }} tags {{ *** }}.nzb"},
        {"x {{ a}}b }}.nzb", "", "x {{ *** }}.nzb"},
        {"x {{ a}}b }} y {{a}}b}}", "a}}b", "x {{ *** }} y {{ *** }}"},
        {"/out/Two tags __pw__/", "pw", "/out/Two tags __***__/"},
        {"open {{ first {{ pw }}", "", "open {{ first {{ *** }}"},
        {"no tag", "", "no tag"},
    };
    for (const auto& c : cases) EXPECT_EQ(NZBHandler::hide_password(c.text, c.password), c.shown) << c.text;
}

}  // namespace
}  // namespace corvan
