// Article assembly: exact bytes of a small article, subject numbering, the byte
// conversion of header text, header-value checks and a decode round trip.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>

#include "engine/codec/article_encoder.h"
#include "engine/codec/yenc.h"

namespace corvan {
namespace {

// Builds the per-file record the tests hand to build_article. The segment count is size divided by
// article_size, rounded up: 100 bytes at 50 per article gives 149 / 50 = 2, while 101 bytes would
// give 3. article_size must not be zero, and a size of zero yields zero segments.
ArticleFileInfo file_info(std::string name, int file_num, int total_files, std::uint64_t size,
                          std::int64_t article_size) {
    ArticleFileInfo f;
    f.filename = name;
    // The name is held twice: the UTF-8 form goes into the article's record, the Latin-1 form into
    // the bytes that are sent.
    f.filename_wire = to_latin1(name);
    f.head_prefix = make_head_prefix("Poster <p@example.invalid>", {"alt.binaries.a", "alt.binaries.b"});
    f.file_num = file_num;
    f.total_files = total_files;
    f.file_segments = static_cast<int>((size + article_size - 1) / article_size);
    f.file_size = size;
    return f;
}

TEST(ArticleEncoder, OneByteFileGivesExactArticleBytes) {
    QueuedArticle a;
    const std::uint8_t byte[] = {'A'};
    build_article(a, file_info("x.bin", 1, 1, 1, 768000), 1, 0, byte, "Wed, 16 Dec 2026 22:01:24 GMT");
    // Assembled after build_article because the Message-ID is generated during the call and has to
    // be read back from the result.
    const std::string expected =
        "From: Poster <p@example.invalid>\r\n"
        "Newsgroups: alt.binaries.a,alt.binaries.b\r\n"
        "Subject: [1/1] - \"x.bin\" yEnc (1/1) 1\r\n"
        "Message-ID: <" + a.message_id + ">\r\n"
        "Date: Wed, 16 Dec 2026 22:01:24 GMT\r\n"
        "User-Agent: Corvan/1.0\r\n"
        "\r\n"
        "=ybegin part=1 total=1 line=128 size=1 name=x.bin\r\n"
        "=ypart begin=1 end=1\r\n"
        "k\r\n"  // 'A' (65) + 42 = 107
        "=yend size=1 part=1 pcrc32=d3d99e8b\r\n";
    EXPECT_EQ(a.article.view(), expected);
    // bytes counts the whole article, headers and yEnc lines included, whereas raw_bytes counts
    // only the file data it carries.
    EXPECT_EQ(a.bytes, static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(a.raw_bytes, 1);
    EXPECT_EQ(a.number, 1);
    EXPECT_EQ(a.subject, "[1/1] - \"x.bin\" yEnc (1/1) 1");
    // The part before the @ is a version 4 UUID without dashes: 32 hex digits, with a 4 as the
    // 13th and one of 8, 9, a or b as the 17th.
    EXPECT_TRUE(std::regex_match(a.message_id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}@corvan-uploader\\.local")))
        << a.message_id;
}

TEST(ArticleEncoder, SubjectNumbersArePaddedToTheirTotals) {
    struct Case {
        int file_num, total_files, seg, segs;
        const char* expected;
    };
    // Each number is zero-padded to the digit count of its own total, so 3 of 12 becomes 03, 3 of
    // 9 stays 3, and 7 of 150 becomes 007. The trailing 9 is the size argument.
    const Case cases[] = {
        {3, 12, 1, 1, "[03/12] - \"f\" yEnc (1/1) 9"},
        {3, 9, 7, 150, "[3/9] - \"f\" yEnc (007/150) 9"},
        {10, 10, 150, 150, "[10/10] - \"f\" yEnc (150/150) 9"},
    };
    for (const auto& c : cases) EXPECT_EQ(make_subject(c.file_num, c.total_files, "f", c.seg, c.segs, 9), c.expected);
}

TEST(ArticleEncoder, PartLinesOfExactMultiplesAndLastPart) {
    const std::int64_t size = 100;
    const std::int64_t article_size = 50;  // exactly two parts
    auto info = file_info("data.7z", 1, 1, size, article_size);
    std::vector<std::uint8_t> data(size, 7);
    for (int seg = 1; seg <= 2; ++seg) {
        QueuedArticle a;
        // Offsets count from 0 but the =ypart line counts from 1: segment 2 starts at offset 50
        // and is announced as begin=51 end=100.
        const std::uint64_t off = static_cast<std::uint64_t>(seg - 1) * article_size;
        build_article(a, info, seg, off, std::span<const std::uint8_t>(data.data() + off, 50), "D");
        // The size in =ybegin is that of the whole file (100), while the =yend size checked below
        // is that of this part (50).
        EXPECT_NE(a.article.view().find("=ybegin part=" + std::to_string(seg) + " total=2 line=128 size=100 name=data.7z\r\n"),
                  std::string::npos);
        const std::string ypart = seg == 1 ? "=ypart begin=1 end=50\r\n" : "=ypart begin=51 end=100\r\n";
        EXPECT_NE(a.article.view().find(ypart), std::string::npos) << a.article.view();
        EXPECT_NE(a.article.view().find("=yend size=50 part=" + std::to_string(seg) + " pcrc32="), std::string::npos);
    }
}

TEST(ArticleEncoder, RandomDataNeedsNoDotStuffingAndDecodesBack) {
    std::mt19937 rng(42);
    std::vector<std::uint8_t> data(768000);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    // Bytes that encode to ".", and runs that put one at every line start.
    for (std::size_t i = 0; i < data.size(); i += 97) data[i] = 4;
    QueuedArticle a;
    build_article(a, file_info("r.bin", 1, 1, data.size(), 768000), 1, 0, data, "D");
    EXPECT_EQ(a.article.view().find("\r\n."), std::string::npos);
    EXPECT_EQ(a.article.view().substr(a.article.size() - 2), "\r\n");
    // The first blank line ends the headers; the 4 skips its CR LF CR LF so that decoding starts
    // at =ybegin.
    const auto body = a.article.view().substr(a.article.view().find("\r\n\r\n") + 4);
    auto decoded = decode_article(body);
    EXPECT_TRUE(decoded.crc_ok);
    EXPECT_EQ(decoded.filename, "r.bin");
    // Has to stop the test on a mismatch, since std::equal below reads data.size() bytes from the
    // decoded buffer and would run past a shorter one.
    ASSERT_EQ(decoded.decoded.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<const std::uint8_t*>(decoded.decoded.data())));
}

TEST(ArticleEncoder, HeaderTextBecomesLatin1WithQuestionMarks) {
    EXPECT_EQ(to_latin1("plain.txt"), "plain.txt");
    EXPECT_EQ(to_latin1("caf\xC3\xA9"), "caf\xE9");              // U+00E9 -> one byte
    // The literal is split because a hex escape takes every hex digit that follows, so an
    // adjoining 5 would become part of it. A valid character outside Latin-1 gives one question
    // mark, however many bytes it has.
    EXPECT_EQ(to_latin1("\xE2\x82\xAC" "5"), "?5");              // euro sign -> ?
    EXPECT_EQ(to_latin1("\xF0\x9F\x98\x80"), "?");                // emoji -> ?
    EXPECT_EQ(to_latin1("a\xFF" "b"), "a?b");                     // malformed byte -> ?
    // Overlong forms of LF, CR and NUL stay malformed: they never become control bytes.
    const std::vector<std::pair<std::string, std::string>> overlong{
        {"a\xC0\x8A" "b", "a??b"},
        {"a\xC1\x8D" "b", "a??b"},
        {"a\xE0\x80\x80" "b", "a???b"},
        {"a\xF0\x80\x80\x8A" "b", "a????b"},
        {"\xC2\x85", "\x85"},  // the shortest form of U+0085 is fine
    };
    // Malformed input gives one question mark per byte: C0 8A, which a lax decoder would read as
    // LF, becomes two.
    for (const auto& [in, want] : overlong) EXPECT_EQ(to_latin1(in), want) << in;

    QueuedArticle a;
    const std::uint8_t byte[] = {1};
    build_article(a, file_info("\xE2\x82\xAC.bin", 1, 1, 1, 10), 1, 0, byte, "D");
    EXPECT_NE(a.article.view().find("Subject: [1/1] - \"?.bin\""), std::string::npos);
    EXPECT_NE(a.article.view().find("name=?.bin\r\n"), std::string::npos);
    EXPECT_EQ(a.filename, "\xE2\x82\xAC.bin");  // the record keeps the real name
    // The recorded subject keeps the UTF-8 name too, so it differs from the Subject line that is
    // sent.
    EXPECT_EQ(a.subject, "[1/1] - \"\xE2\x82\xAC.bin\" yEnc (1/1) 1");

    // A name that smuggles a header line in overlong UTF-8 passes the CR/LF/NUL check
    // but must not reach the wire as a line break.
    const std::string smuggled = "x\xC0\x8D\xC0\x8A" "Control: cancel <y@z>.bin";
    EXPECT_NO_THROW(check_header_value("File name", smuggled));
    QueuedArticle b;
    build_article(b, file_info(smuggled, 1, 1, 1, 10), 1, 0, byte, "D");
    // The cut leaves out the line break after the last header, so six headers hold five LFs; a
    // smuggled line would make it six.
    const auto head = b.article.view().substr(0, b.article.view().find("\r\n\r\n"));
    EXPECT_EQ(head.find("\nControl:"), std::string::npos);
    EXPECT_EQ(std::count(head.begin(), head.end(), '\n'), 5);  // six header lines
    EXPECT_EQ(head.find('\0'), std::string::npos);
}

TEST(ArticleEncoder, HeaderValuesWithLineBreaksAreRefused) {
    // The explicit length keeps the NUL inside the string; built from the bare literal it would
    // end after "a".
    const std::vector<std::string> hostile{"a\r\nBcc: x", "a\nb", "a\rb", std::string("a\0b", 3)};
    for (const auto& v : hostile) EXPECT_THROW(check_header_value("File name", v), HeaderValueError);
    EXPECT_NO_THROW(check_header_value("File name", "ok name (1).part01.rar"));
}

TEST(ArticleEncoder, DateAndRandomAddresses) {
    EXPECT_EQ(rfc2822_date_gmt(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(rfc2822_date_gmt(1797458484), "Wed, 16 Dec 2026 22:01:24 GMT");
    const auto& domains = random_email_domains();
    ASSERT_EQ(domains.size(), 4u);
    // Addresses are random, so many draws are checked: each needs 12 lowercase letters or digits
    // and a domain from the list.
    for (int i = 0; i < 50; ++i) {
        const auto addr = random_email_address();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(addr, m, std::regex("([a-z0-9]{12})@(.+)"))) << addr;
        EXPECT_NE(std::find(domains.begin(), domains.end(), m[2].str()), domains.end());
    }
    EXPECT_NE(new_message_id(), new_message_id());
}

}  // namespace
}  // namespace corvan
