// After a download: the NZB renamed after the content, junk removal inside what the
// download delivered, and the text formatters of the page and its webhook data.

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "app/download/download_post.h"
#include "support/comma_locale.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using Kind = NzbRenameOutcome::Kind;

// Gives paths relative to dir, such as "Show/a.mkv", so a test can compare the whole tree with a
// list. Folders are left out, and therefore an empty folder doesn't show here; a test that cares
// about one must check it itself.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
    }
    // Directory iteration has no guaranteed order, so the result is sorted. Expected lists must be
    // in the same byte order, in which "Show" comes before "old.txt".
    std::sort(out.begin(), out.end());
    return out;
}

// Each row sets the two switches, renaming after the content and adding the password, and runs one
// rename in a folder of its own. The task's password takes precedence in the rows that have one;
// an empty one falls back to the marker in the old name.
TEST(RenameNzb, SwitchTable) {
    struct Case {
        const char* what;
        std::string old_name;
        bool rename, add_pw;
        std::string password;  // the task's
        std::string content;
        std::vector<std::string> present;  // other files in the folder
        Kind kind;
        std::string result;  // the NZB's name afterwards
    };
    // The row with bad characters, traced: each of the nine becomes one underscore, so <a>:"b
    // turns into _a___b with three in a row. The parentheses are dropped without a substitute and
    // the outer spaces trimmed, which leaves "g 2024" at the end. In the collision rows the
    // counter follows the marker and goes up until a name is free.
    const std::vector<Case> cases = {
        {"both off", "a {{ x }}.nzb", false, false, "pw", "Movie", {}, Kind::Unchanged, "a {{ x }}.nzb"},
        {"rename only drops the marker", "a {{ x }}.nzb", true, false, "pw", "Movie", {}, Kind::Renamed, "Movie.nzb"},
        {"rename with the task's password", "a.nzb", true, true, "pw", "Movie", {}, Kind::Renamed,
         "Movie {{ pw }}.nzb"},
        {"rename, password from the old marker", "a {{  old pw  }}.nzb", true, true, "", "Movie", {}, Kind::Renamed,
         "Movie {{ old pw }}.nzb"},
        {"no password anywhere", "a.nzb", true, true, "", "Movie", {}, Kind::Renamed, "Movie.nzb"},
        {"password only keeps the stem", "Some.Show.nzb", false, true, "pw", "ignored", {}, Kind::Renamed,
         "Some.Show {{ pw }}.nzb"},
        {"password only, marker from the old name respaced", "a{{pw}}.nzb", false, true, "", "x", {},
         Kind::Renamed, "a {{ pw }}.nzb"},
        {"password only, already in that form", "a {{ pw }}.nzb", false, true, "", "x", {}, Kind::Unchanged,
         "a {{ pw }}.nzb"},
        {"collision takes a counter", "a.nzb", true, false, "", "Movie", {"Movie.nzb"}, Kind::Renamed,
         "Movie (1).nzb"},
        {"collision after the marker", "a.nzb", true, true, "pw", "Movie", {"Movie {{ pw }}.nzb",
         "Movie {{ pw }} (1).nzb"}, Kind::Renamed, "Movie {{ pw }} (2).nzb"},
        {"nine bad characters and parentheses", "a.nzb", true, false, "", R"( <a>:"b/c\d|e?f*g (2024) )", {},
         Kind::Renamed, "_a___b_c_d_e_f_g 2024.nzb"},
        {"a password that cannot be part of a name stays out", "a.nzb", true, true, "x/y", "Movie", {},
         Kind::Renamed, "Movie.nzb"},
        // A content name taken from a tagged NZB's name: the new name carries the tag once.
        {"tagged content name, tag once", "Loose {{pw}}.nzb", true, true, "pw", "Loose {{pw}}", {}, Kind::Renamed,
         "Loose {{ pw }}.nzb"},
        {"tagged content name, naming without password", "Loose {{pw}}.nzb", true, false, "pw", "Loose {{ pw }}",
         {}, Kind::Renamed, "Loose.nzb"},
        {"content name of a tag only", "x {{pw}}.nzb", true, true, "pw", "{{pw}}", {}, Kind::Renamed,
         "x {{ pw }}.nzb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir tmp;
        DownloadTask t;
        t.nzb = tmp.write(c.old_name, "nzb");
        for (const auto& p : c.present) tmp.write(p, "other");
        t.rename_nzb = c.rename;
        t.nzb_password = c.add_pw;
        t.password = c.password;
        const auto out = rename_nzb_to_content(t, c.content);
        EXPECT_EQ(out.kind, c.kind) << out.error;
        // new_name is compared only after a rename. For Unchanged rows the read below proves the
        // result, since the file must still be found under its old name.
        if (c.kind == Kind::Renamed) {
            EXPECT_EQ(out.new_name, c.result);
        }
        // The contents tell the files apart: the NZB holds "nzb", its neighbours "other". If
        // nothing exists at the expected name, the open fails, body stays empty and the check
        // fails.
        std::ifstream in(tmp / c.result);
        std::string body;
        std::getline(in, body);
        EXPECT_EQ(body, "nzb") << "the NZB is at " << c.result;
        for (const auto& p : c.present) {
            std::ifstream other(tmp / p);
            std::getline(other, body);
            EXPECT_EQ(body, "other") << p << " was replaced";
        }
    }
}

TEST(RenameNzb, QuietWhenThereIsNothingToRename) {
    ScratchDir tmp;
    DownloadTask t;
    t.nzb = tmp / "gone.nzb";
    EXPECT_EQ(rename_nzb_to_content(t, "Movie").kind, Kind::Unchanged);
    t.nzb.clear();
    EXPECT_EQ(rename_nzb_to_content(t, "Movie").kind, Kind::Unchanged);
    // A check that cannot be made (a file used as a folder) ends quietly too.
    t.nzb = tmp.write("file", "x") / "a.nzb";
    EXPECT_EQ(rename_nzb_to_content(t, "Movie").kind, Kind::Unchanged);
}

// fs::exists follows links and reports false for a dangling one, so on its own it would call
// Movie.nzb free, and a rename onto that name would replace the link. The expected counter shows
// that the link itself counts as taking the name.
TEST(RenameNzb, DanglingLinkAtTheTargetIsNotReplaced) {
    ScratchDir tmp;
    DownloadTask t;
    t.nzb = tmp.write("a.nzb", "nzb");
    t.nzb_password = false;
    fs::create_symlink(tmp / "nowhere", tmp / "Movie.nzb");
    const auto out = rename_nzb_to_content(t, "Movie");
    EXPECT_EQ(out.kind, Kind::Renamed);
    EXPECT_EQ(out.new_name, "Movie (1).nzb");
    // is_symlink looks at the link itself; exists would be false here even with the link in place.
    EXPECT_TRUE(fs::is_symlink(tmp / "Movie.nzb"));
}

// There is no ".htm" entry, yet the first row below expects site.htm to go: ".html" covers both
// spellings, while ".htm" covers only itself.
const std::vector<std::string> DEFAULT_JUNK = {".txt", ".html", ".url", ".nfo", ".info"};

TEST(DeleteJunk, Table) {
    struct Case {
        const char* what;
        std::vector<std::string> exts;
        std::vector<std::string> files;
        std::vector<std::string> kept;
    };
    // File extensions match in any case, but entries are taken as written, so ".NFO" matches not
    // even b.NFO. Leading dots don't begin an extension: ".nfo" and "..txt" stay, while "a..txt"
    // and ".x.txt" go.
    const std::vector<Case> cases = {
        {"defaults", DEFAULT_JUNK,
         {"movie.mkv", "info.NFO", "readme.txt", "sub/site.htm", "sub/link.url", "x.info", "deep/er/a.html"},
         {"movie.mkv"}},
        {"only .txt", {".txt"}, {"page.html", "a.txt"}, {"page.html"}},
        {".htm does not bring .html", {".htm"}, {"page.html", "page.htm"}, {"page.html"}},
        {"an entry in capitals matches nothing", {".NFO"}, {"a.nfo", "b.NFO"}, {"a.nfo", "b.NFO"}},
        {"a name that is only an extension", DEFAULT_JUNK, {".nfo", "..txt", "a..txt"}, {"..txt", ".nfo"}},
        {"only the last extension counts", DEFAULT_JUNK, {"notes.txt.bak", "release.part1.nfo"}, {"notes.txt.bak"}},
        {"hidden files count", DEFAULT_JUNK, {".hidden/.x.txt"}, {}},
        {"no extensions", {}, {"a.txt"}, {"a.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir tmp;
        const fs::path out = tmp / "out";
        for (const auto& f : c.files) tmp.write(fs::path("out") / "Release" / f, "x");
        const int n = delete_junk_files({out / "Release"}, c.exts);
        std::vector<std::string> kept;
        for (const auto& f : c.kept) kept.push_back((fs::path("Release") / f).string());
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(names_in(out), kept);
        // The return value counts deleted files: the first row has seven files and keeps one, so
        // it must be 6.
        EXPECT_EQ(n, static_cast<int>(c.files.size() - c.kept.size()));
        EXPECT_TRUE(fs::is_directory(out / "Release"));  // folders stay, also when empty
    }
}

TEST(DeleteJunk, OnlyWhatTheDownloadDelivered) {
    ScratchDir tmp;
    const fs::path out = tmp / "out";
    tmp.write("out/old.txt", "from an earlier download");
    tmp.write("out/other/readme.nfo", "not ours");
    const auto single = tmp.write("out/ours.nfo", "ours");
    tmp.write("out/Show/a.txt", "ours");
    tmp.write("out/Show/a.mkv", "ours");
    // The list mixes a file, a folder and a path that doesn't exist. ours.nfo and Show/a.txt make
    // the 2; the missing path adds nothing and doesn't stop the run.
    EXPECT_EQ(delete_junk_files({single, out / "Show", out / "missing.txt"}, DEFAULT_JUNK), 2);
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"Show/a.mkv", "old.txt", "other/readme.nfo"}));
}

TEST(DeleteJunk, LinksAreNeverFollowed) {
    ScratchDir tmp;
    const fs::path out = tmp / "out";
    const auto elsewhere = tmp.write("elsewhere/precious.txt", "keep");
    tmp.write("elsewhere/inner.nfo", "keep");
    fs::create_directories(out / "Show");
    fs::create_symlink(elsewhere, out / "Show" / "x.txt");             // a link to a junk-named file
    fs::create_directory_symlink(tmp / "elsewhere", out / "Show" / "dir");  // a link to a folder
    fs::create_directory_symlink(tmp / "elsewhere", out / "Linked");   // a delivered entry that is a link
    fs::create_symlink(elsewhere, out / "direct.txt");
    // Only the link targets are checked afterwards. Whether the links themselves remain is left
    // open.
    delete_junk_files({out / "Show", out / "Linked", out / "direct.txt"}, DEFAULT_JUNK);
    EXPECT_TRUE(fs::exists(elsewhere));
    EXPECT_TRUE(fs::exists(tmp / "elsewhere" / "inner.nfo"));
}

// The unit is picked before rounding: 1048575 is one byte short of a megabyte, so it stays in KB
// and rounds to 1024.0. GB is the largest unit and has two decimals.
TEST(Formatters, Size) {
    const std::vector<std::pair<std::int64_t, const char*>> table = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {5368709, "5.1 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.00 GB"},
        {1610612736, "1.50 GB"},
        {5LL * 1024 * 1073741824, "5120.00 GB"},
    };
    for (const auto& [b, text] : table) EXPECT_EQ(format_dl_size(b), text) << b;
}

// The dash stands for no bytes or no positive time. A slow but real transfer still gets a number:
// 50 / 1024 rounds to 0.0 KB/s.
TEST(Formatters, Speed) {
    struct Case {
        double bytes, seconds;
        const char* text;
    };
    const std::vector<Case> table = {
        {0, 10, "\u2014"},          {1000, 0, "\u2014"},         {100, -1, "\u2014"},
        {50, 1, "0.0 KB/s"},        {512, 1, "0.5 KB/s"},        {1048575, 1, "1024.0 KB/s"},
        {1048576, 1, "1.0 MB/s"},   {3 * 1048576.0, 2, "1.5 MB/s"}, {10737418240.0, 10, "1024.0 MB/s"},
    };
    for (const auto& c : table) EXPECT_EQ(format_dl_speed(c.bytes, c.seconds), c.text) << c.bytes << "/" << c.seconds;
}

// Seconds are cut, not rounded, so 59.5 can't become "60 s". The dash is decided before the cut,
// hence 0.4 gives "0 s". Only the two largest units appear: 90061 is 1 d 1 h 1 min 1 s and shows
// as "1 d 1 h".
TEST(Formatters, Duration) {
    const std::vector<std::pair<double, const char*>> table = {
        {0, "\u2014"},          {-3, "\u2014"},           {0.4, "0 s"},          {0.5, "0 s"},
        {1.5, "1 s"},           {59.4, "59 s"},           {59.5, "59 s"},        {60, "1 min 0 s"},
        {61.9, "1 min 1 s"},    {3599.99, "59 min 59 s"}, {3600, "1 h 0 min"},   {3661, "1 h 1 min"},
        {86400, "1 d 0 h"},     {90061, "1 d 1 h"},
    };
    for (const auto& [s, text] : table) EXPECT_EQ(format_dl_duration(s), text) << s;
}

// Unlike the size text, a value exactly on a boundary keeps the smaller unit: 1024 stays in B/s
// and 1048576 in KB/s.
TEST(Formatters, ProgressSpeedText) {
    const std::vector<std::pair<double, const char*>> table = {
        {0, "0 B/s"}, {1024, "1024 B/s"}, {2048, "2 KB/s"}, {1048576, "1024 KB/s"}, {3145728, "3.0 MB/s"},
    };
    for (const auto& [v, text] : table) EXPECT_EQ(progress_speed_text(v), text) << v;
}

// Number formatting that follows the C locale would write "1,5 KB" here.
TEST(Formatters, SameUnderADecimalCommaLocale) {
    testing::CommaDecimalLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no comma locale on this machine";
    EXPECT_EQ(format_dl_size(1536), "1.5 KB");
    EXPECT_EQ(format_dl_speed(512, 1), "0.5 KB/s");
    EXPECT_EQ(progress_speed_text(3145728), "3.0 MB/s");
}

TEST(Formatters, NowStr) {
    const std::string s = now_str();
    // Must be an ASSERT: the fixed positions read below are valid only at this length.
    ASSERT_EQ(s.size(), 19u) << s;
    for (std::size_t i : {4u, 7u}) EXPECT_EQ(s[i], '-');
    EXPECT_EQ(s[10], ' ');
    for (std::size_t i : {13u, 16u}) EXPECT_EQ(s[i], ':');
}

}  // namespace
}  // namespace corvan
