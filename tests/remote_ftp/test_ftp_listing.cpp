// The pure rules of the FTP / SFTP browser: LIST lines, order, remote paths, local names
// and the size texts.

#include <gtest/gtest.h>

#include "app/remote/ftp_listing.h"

using namespace corvan::remote;

namespace {

struct LineCase {
    const char* line;
    bool listed;
    const char* name;
    bool is_dir;
    std::int64_t size;
    const char* date;
};

TEST(FtpListParse, LinesOfUnixAndOtherServers) {
    const LineCase cases[] = {
        {"total 12", false, "", false, 0, ""},
        {"", false, "", false, 0, ""},
        {"   ", false, "", false, 0, ""},
        {"drwxr-xr-x 2 u g 4096 Jan 05 12:00 my folder", true, "my folder", true, 4096, "Jan 05 12:00"},
        {"-rw-r--r--   1 u  g   1234   Mar  3  2021  spaced  name  ", true, " spaced  name  ", false, 1234, "Mar 3 2021"},
        {"-rw-r--r-- 1 u g 5 Jan 01 12:00  lead.bin", true, " lead.bin", false, 5, "Jan 01 12:00"},
        {"-rw-r--r-- 1 u g 5 Jan 01 12:00   ", true, "  ", false, 5, "Jan 01 12:00"},
        {"-rw-r--r-- 1 u g notanumber Jan 1 2020 odd.bin", true, "odd.bin", false, 0, "Jan 1 2020"},
        {"-rw-r--r-- 1 u g -5 Jan 1 2020 neg.bin", true, "neg.bin", false, -5, "Jan 1 2020"},
        {"-rw-r--r-- 1 u g 99999999999999999999 Jan 1 2020 huge.bin", true, "huge.bin", false, 0, "Jan 1 2020"},
        {"-rw-r--r-- 1 u g 5368709120 Jan 1 2020 big.bin", true, "big.bin", false, 5368709120LL, "Jan 1 2020"},
        {"lrwxrwxrwx 1 u g 7 Jan 1 2020 link -> target", true, "link -> target", false, 7, "Jan 1 2020"},
        {"drwxr-xr-x 2 u g 4096 Jan 05 12:00 .", false, "", false, 0, ""},
        {"drwxr-xr-x 2 u g 4096 Jan 05 12:00 ..", false, "", false, 0, ""},
        {"drwxr-xr-x 2 u g 4096 Jan 05 12:00 .hidden", true, ".hidden", true, 4096, "Jan 05 12:00"},
        {"01-05-21  12:00PM       <DIR>          folder", false, "", false, 0, ""},
        {"01-05-21  12:00PM                 1234 file.txt", false, "", false, 0, ""},
        {"\t-rw-r--r--\t1 u g 10 Jan 1 2020 tabbed", true, "tabbed", false, 10, "Jan 1 2020"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto e = parse_list_line(c.line);
        ASSERT_EQ(e.has_value(), c.listed);
        if (!c.listed) continue;
        EXPECT_EQ(e->name, c.name);
        EXPECT_EQ(e->is_dir, c.is_dir);
        EXPECT_EQ(e->size, c.size);
        EXPECT_EQ(e->date_str, c.date);
        EXPECT_EQ(e->mtime, 0);
    }
}

TEST(FtpListParse, WholeAnswerWithCrLfAndTotalLine) {
    auto list = parse_list("total 8\r\n-rw-r--r-- 1 u g 3 Jan 1 2020 a\r\n\r\n"
                           "drwxr-xr-x 2 u g 4096 Jan 1 2020 d\n-rw-r--r-- 1 u g 4 Jan 1 2020 b");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "a");
    EXPECT_EQ(list[1].name, "d");
    EXPECT_EQ(list[2].name, "b");
    EXPECT_TRUE(parse_list("01-05-21  12:00PM  <DIR>  x\r\n").empty());
}

// A line break in a name splits its entry's line: the rest is that name's, never an entry
// of its own, and an empty line is no part of a name.
TEST(FtpListParse, ANameWithALineBreakIsOneEntry) {
    auto list = parse_list("total 8\r\n-rw-r--r-- 1 u g 3 Jan 1 2020 line\nbreak.nzb\r\n"
                           "-rw-r--r-- 1 u g 4 Jan 1 2020 two\nline\nbreaks\r\n\r\n"
                           "-rw-r--r-- 1 u g 5 Jan 1 2020 b\r\n"
                           "drwxr-xr-x 3 u g 4096 Jan 1 2020 .\r\n");  // an entry line, though it gives nothing
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "line\nbreak.nzb");
    EXPECT_EQ(list[0].size, 3);
    EXPECT_EQ(list[1].name, "two\nline\nbreaks");
    EXPECT_EQ(list[2].name, "b");
}

TEST(FtpListSort, FoldersFirstThenCaseBlindAndStable) {
    std::vector<FtpListingEntry> v{listing_entry("c"), listing_entry("b", true), listing_entry("x"),
                                   listing_entry("B"),  listing_entry("A", true), listing_entry("X"),
                                   listing_entry("Äpfel"), listing_entry("äb")};
    sort_listing(v);
    std::vector<std::string> names;
    for (auto& e : v) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "B", "c", "x", "X", "äb", "Äpfel"}));
}

TEST(FtpPaths, JoinGoUpAndFilePath) {
    const std::pair<const char*, const char*> up[] = {
        {"/a/b", "/a"}, {"/a/b/", "/a"}, {"/a", "/"}, {"/", "/"}, {"a", "/"}, {"a/b", "a"}, {"", "/"}, {"//a", "/"}, {"/a//b", "/a"},
    };
    for (auto [cur, want] : up) EXPECT_EQ(parent_dir(cur), want) << cur;
    EXPECT_EQ(join_remote("/", "x"), "/x");
    EXPECT_EQ(join_remote("/a", "x"), "/a/x");
    EXPECT_EQ(join_remote("/a/", "x"), "/a/x");
    EXPECT_EQ(join_remote("", "x"), "x");
    EXPECT_EQ(join_remote("/a", "/abs"), "/abs");
    EXPECT_EQ(remote_file_path("/", "a.bin"), "/a.bin");
    EXPECT_EQ(remote_file_path("/pub", "a.bin"), "/pub/a.bin");
    EXPECT_EQ(remote_file_path("/pub/", "a.bin"), "/pub/a.bin");
}

TEST(FtpNames, LineBreaksAndLocalComponents) {
    using namespace std::string_literals;
    EXPECT_TRUE(has_line_break("a\rb"));
    EXPECT_TRUE(has_line_break("a\nb"));
    EXPECT_TRUE(has_line_break("a\0b"s));
    EXPECT_FALSE(has_line_break("a b"));
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "/etc"}) EXPECT_FALSE(is_safe_local_name(bad)) << bad;
    EXPECT_FALSE(is_safe_local_name("a\nb"));
    for (const char* good : {"a.bin", "..x", " spaced ", "ümlaut"}) EXPECT_TRUE(is_safe_local_name(good)) << good;
}

TEST(FtpNames, ControlCharactersNeverReachALocalName) {
    const std::pair<const char*, const char*> table[] = {
        {"plain name.bin", "plain name.bin"},
        {"\x1b[31mred.txt", "_[31mred.txt"},
        {"bell\x07.txt", "bell_.txt"},
        {"tab\there.txt", "tab_here.txt"},
        {"del\x7f.txt", "del_.txt"},
        {"c1\xc2\x9b" "2J.txt", "c1_2J.txt"},           // U+009B, the one-byte CSI
        {"rlo\xe2\x80\xae" "gpj.exe", "rlo_gpj.exe"},         // U+202E right-to-left override
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad.bin", "____.bin"},  // U+202A..U+202D
        {"iso\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9.bin", "iso____.bin"},  // U+2066..U+2069
        {"m\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c.bin", "m___.bin"},  // U+200E, U+200F, U+061C
        {"line\xe2\x80\xa8para\xe2\x80\xa9.txt", "line_para_.txt"},  // U+2028, U+2029
        {"\xc3\xbcmlaut \xc2\xa0nbsp \xe2\x80\x94 \xe2\x81\xb0", "\xc3\xbcmlaut \xc2\xa0nbsp \xe2\x80\x94 \xe2\x81\xb0"},  // printable stays
    };
    for (const auto& [remote, local] : table) EXPECT_EQ(local_file_name(remote), local) << remote;
}

TEST(FtpSizeText, TableAndProgressRounding) {
    const std::pair<std::int64_t, const char*> table[] = {
        {0, "0 B"},           {1023, "1023 B"},        {1024, "1 KB"},          {1535, "1 KB"},
        {1536, "2 KB"},       {2560, "2 KB"},          {3584, "4 KB"},          {1048575, "1024 KB"},
        {1048576, "1.0 MB"},  {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"}, {1610612736, "1.50 GB"},
    };
    for (auto [n, want] : table) EXPECT_EQ(table_size_text(n), want) << n;
    EXPECT_EQ(progress_size_text(512), "0 KB");
    EXPECT_EQ(progress_size_text(1536), "2 KB");
    EXPECT_EQ(progress_size_text(1048575), "1024 KB");
    EXPECT_EQ(progress_size_text(1048576), "1.0 MB");
    EXPECT_EQ(progress_percent_text(1048575, 1048576), "100%");
    EXPECT_EQ(progress_percent_text(524288, 2097152), "25%");
    EXPECT_EQ(progress_percent_text(10, 5), "100%");
}

TEST(FtpNames, Latin1RoundTrip) {
    EXPECT_EQ(latin1_to_utf8("\xE4pfel"), "äpfel");
    EXPECT_EQ(utf8_to_latin1("äpfel"), std::optional<std::string>("\xE4pfel"));
    EXPECT_FALSE(utf8_to_latin1("€").has_value());
}

}  // namespace
