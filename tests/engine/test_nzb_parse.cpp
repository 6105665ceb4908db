// Reading NZB files and finding archive passwords: namespaces, ordering, file
// names from subjects, hostile documents.

#include <gtest/gtest.h>

#include "engine/codec/nzb_reader.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

// The namespace an NZB document declares on its root. Tests paste it into an xmlns attribute, on
// the root or on a child element, to decide which elements the reader should count.
const char* kNs = "http://www.newzbin.com/DTD/2003/nzb";

// Wraps body in an XML declaration and an nzb root. Both arguments are pasted in unescaped:
// root_attrs has to begin with a space, or it would run into the element name, and body has to be
// ready markup.
std::string doc(const std::string& root_attrs, const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<nzb" + root_attrs + ">" + body + "</nzb>";
}

TEST(NzbParse, ReadsFilesGroupsAndSortedSegments) {
    // The segments stand out of order and with gaps on purpose: one has no bytes, one no number,
    // one an empty id, two share number 2, and one size carries spaces and a plus sign.
    const std::string body =
        "<head><meta type=\"password\">x</meta></head>"
        "<file poster=\"p\" date=\"123\" subject='[1/2] - \"movie.mkv\" yEnc (1/3)'>"
        "<groups><group> alt.binaries.a </group><group></group><group>  </group></groups>"
        "<segments>"
        "<segment bytes=\"30\" number=\"3\"> id3@x </segment>"
        "<segment bytes=\" +10 \" number=\"1\">id1@x</segment>"
        "<segment bytes=\"20\" number=\"2\">id2a@x</segment>"
        "<segment number=\"2\">id2b@x</segment>"
        "<segment bytes=\"5\">nonumber@x</segment>"
        "<segment bytes=\"1\" number=\"0\"></segment>"
        "</segments></file>"
        "<file subject=\"no segments\"/>";
    auto files = parse_nzb_data(doc(std::string(" xmlns=\"") + kNs + "\"", body));
    // Stops the test here if the count is wrong, because files[0] and files[1] are indexed below.
    // The second file has no segments and is still listed.
    ASSERT_EQ(files.size(), 2u);
    const NZBFile& f = files[0];
    EXPECT_EQ(f.filename, "movie.mkv");
    // The document gives poster "p" and date 123, yet the result holds an empty string and 0:
    // reading does not carry these two attributes over, so callers cannot rely on the fields.
    EXPECT_EQ(f.poster, "");
    EXPECT_EQ(f.date, 0);
    // An empty group element is dropped, while one holding just spaces is trimmed to an empty
    // string and kept.
    EXPECT_EQ(f.groups, (std::vector<std::string>{"alt.binaries.a", ""}));
    std::vector<std::string> ids;
    std::vector<std::int64_t> numbers;
    for (const auto& s : f.segments) {
        ids.push_back(s.message_id);
        numbers.push_back(s.number);
    }
    // The sort by number is stable: nonumber@x counts as number 1 and stays behind id1@x, and
    // id2a@x stays ahead of id2b@x. The segment numbered 0 comes first although its id is empty.
    EXPECT_EQ(ids, (std::vector<std::string>{"", "id1@x", "nonumber@x", "id2a@x", "id2b@x", "id3@x"}));
    EXPECT_EQ(numbers, (std::vector<std::int64_t>{0, 1, 1, 2, 2, 3}));
    // 30 + 10 + 20 + 5 + 1 = 66; the segment without a bytes attribute adds 0.
    EXPECT_EQ(f.total_bytes, 66);
    EXPECT_EQ(files[1].filename, "no segments");
    EXPECT_TRUE(files[1].segments.empty());
}

// The root decides the namespace. A file element counts when it is in the same namespace as the
// root, or when both have none; a mismatch in either direction gives an empty list, not an error.
TEST(NzbParse, ElementsCountOnlyInTheRootNamespace) {
    const std::string file = "<file subject=\"a\"><segments><segment number=\"1\">i@x</segment></segments></file>";
    EXPECT_EQ(parse_nzb_data(doc("", file)).size(), 1u);
    EXPECT_EQ(parse_nzb_data(doc(std::string(" xmlns=\"") + kNs + "\"", file)).size(), 1u);
    // Root without namespace, children in one; and the reverse.
    EXPECT_TRUE(parse_nzb_data(doc("", std::string("<file xmlns=\"") + kNs + "\" subject=\"a\"/>")).empty());
    // The empty xmlns takes the child out of the namespace it would otherwise inherit from the
    // root.
    EXPECT_TRUE(parse_nzb_data(doc(std::string(" xmlns=\"") + kNs + "\"", "<file xmlns=\"\" subject=\"a\"/>")).empty());
}

TEST(NzbParse, FileNameFromSubject) {
    struct Case {
        std::string subject;
        std::string name;
    };
    // The first non-empty quoted part wins and keeps its spaces. Without quotes, a trailing
    // counter or yEnc mark is cut off, but a counter in front of yEnc stays, so "(1/5) yEnc"
    // leaves "(1_5)". Characters such as slash, colon and question mark become underscores.
    const std::vector<Case> cases = {
        {"[01/10] - \"  spaced name.bin \" yEnc (1/5)", "  spaced name.bin "},
        {"\"a/b\\c:d.txt\"", "a_b_c_d.txt"},
        {"\"\" then \"real.nfo\"", " then "},
        {"plain name.bin (1/5)", "plain name.bin"},
        {"plain name.bin yEnc", "plain name.bin"},
        {"plain name.bin (1/5) yEnc", "plain name.bin (1_5)"},
        {"yEnc (1/2)", "yEnc (1_2)"},
        {"(1/2) yEnc", "(1_2)"},
        {"what?*<>|.bin", "what_____.bin"},
        {"", ""},
        {std::string(150, 'x') + " yEnc (1/2)", std::string(150, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(filename_from_subject(c.subject), c.name) << c.subject;
    // A subject that cleans to nothing keeps at most 100 characters (code points).
    std::string only_counter = "(1/2)" + std::string(200, ' ');
    // The five characters of the counter plus 95 spaces make 100, so this fallback text is cut but
    // not trimmed.
    EXPECT_EQ(filename_from_subject(only_counter), "(1_2)" + std::string(95, ' '));
    std::string long_quote = "\"" + std::string(300, 'q') + "\"";
    // The limit of 100 belongs to the fallback alone; a quoted name keeps its full length.
    EXPECT_EQ(filename_from_subject(long_quote).size(), 300u);
}

TEST(NzbParse, RefusesHostileAndBrokenDocuments) {
    // The first entry declares no entity at all and is still refused: an internal subset is
    // enough. The label of each pair names the failing document in the test output.
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"internal subset", "<?xml version=\"1.0\"?><!DOCTYPE nzb [<!ELEMENT nzb ANY>]><nzb></nzb>"},
        {"entity expansion", "<?xml version=\"1.0\"?><!DOCTYPE nzb [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
                             "\"&a;&a;&a;&a;&a;&a;&a;&a;\">]><nzb><file subject=\"&b;\"/></nzb>"},
        {"external entity", "<?xml version=\"1.0\"?><!DOCTYPE nzb [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                            "<nzb><file subject=\"&x;\"/></nzb>"},
        {"not well-formed", "<nzb><file subject=\"a\"></nzb>"},
        {"empty", ""},
        {"bytes not a number", doc("", "<file subject=\"a\"><segments><segment bytes=\"12k\" number=\"1\">i@x"
                                       "</segment></segments></file>")},
        {"number not a number", doc("", "<file subject=\"a\"><segments><segment number=\"one\">i@x</segment>"
                                        "</segments></file>")},
    };
    // The type matters as much as the throw: a standard exception escaping from a number
    // conversion would fail this check, since callers expect NzbError.
    for (const auto& [label, text] : bad) EXPECT_THROW(parse_nzb_data(text), NzbError) << label;
    EXPECT_THROW(parse_nzb("/nonexistent/file.nzb"), NzbError);
}

TEST(NzbParse, HostileSizesAreRefused) {
    auto seg = [](const std::string& bytes) {
        return doc("", "<file subject=\"a\"><segments><segment bytes=\"" + bytes +
                           "\" number=\"1\">i@x</segment></segments></file>");
    };
    // A negative size, the largest 64-bit signed value, one past it, and one byte over the limit.
    // The second fits the integer type, so checking the conversion for overflow is not enough; the
    // size limit has to be applied as well.
    for (const char* bad : {"-1", "9223372036854775807", "9223372036854775808", "1073741825"}) {
        EXPECT_THROW(parse_nzb_data(seg(bad)), NzbError) << bad;
    }
    // The limit itself, 1073741824 (2 to the power of 30), is still accepted, and so is zero.
    EXPECT_EQ(parse_nzb_data(seg("1073741824"))[0].total_bytes, MAX_SEGMENT_BYTES);
    EXPECT_EQ(parse_nzb_data(seg("0"))[0].total_bytes, 0);
}

TEST(NzbParse, OneEnclosingPairOfAngleBracketsIsDropped) {
    // The brackets are written as entities because a bare one would be markup. Segment 1 also has
    // outer spaces, which must be trimmed before the brackets can be seen as enclosing the id.
    const std::string body =
        "<file subject=\"a\"><segments>"
        "<segment number=\"1\"> &lt;id1@x&gt; </segment>"
        "<segment number=\"2\">&lt;&lt;id2@x&gt;&gt;</segment>"
        "<segment number=\"3\">&lt;id3@x</segment>"
        "<segment number=\"4\">&lt;&gt;</segment>"
        "</segments></file>";
    auto files = parse_nzb_data(doc("", body));
    ASSERT_EQ(files.size(), 1u);
    std::vector<std::string> ids;
    for (const auto& s : files[0].segments) ids.push_back(s.message_id);
    // Exactly one pair goes: doubled brackets leave one pair, a lone opening bracket stays, and an
    // empty pair leaves an empty id.
    EXPECT_EQ(ids, (std::vector<std::string>{"id1@x", "<id2@x>", "<id3@x", ""}));
    EXPECT_TRUE(is_valid_message_id(ids[0]));
    // Reading keeps such ids instead of refusing the document, so code that uses an id has to
    // check it separately.
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_FALSE(is_valid_message_id(ids[i])) << ids[i];
}

TEST(NzbParse, AFileOnDiskReadsLikeTheSameDocumentInMemory) {
    testing::ScratchDir dir;
    std::string body;
    for (int f = 0; f < 30; ++f) {
        body += "<file subject=\"&quot;f" + std::to_string(f) +
                ".bin&quot; yEnc\"><groups><group>g</group></groups><segments>";
        // Counting down from 300 makes the order in the document the reverse of the expected one,
        // so front().number is 1 only if the segments were sorted. The 9000 segments make a text
        // of more than half a megabyte.
        for (int i = 300; i >= 1; --i) {
            body += "<segment bytes=\"700000\" number=\"" + std::to_string(i) + "\">p" + std::to_string(f) + "." +
                    std::to_string(i) + "@example.test</segment>";
        }
        body += "</segments></file>";
    }
    const std::string text = doc(std::string(" xmlns=\"") + kNs + "\"", body);
    const auto from_disk = parse_nzb(dir.write("big.nzb", text));
    const auto in_memory = parse_nzb_data(text);
    ASSERT_EQ(from_disk.size(), 30u);
    ASSERT_EQ(in_memory.size(), 30u);
    for (std::size_t f = 0; f < 30; ++f) {
        EXPECT_EQ(from_disk[f].filename, in_memory[f].filename);
        EXPECT_EQ(from_disk[f].total_bytes, 300 * 700000LL);
        ASSERT_EQ(from_disk[f].segments.size(), 300u);
        EXPECT_EQ(from_disk[f].segments.front().number, 1);
        EXPECT_EQ(from_disk[f].segments.back().message_id, in_memory[f].segments.back().message_id);
    }
    // A document cut short on disk is an error, not a shorter list.
    EXPECT_THROW(parse_nzb(dir.write("cut.nzb", text.substr(0, text.size() / 2))), NzbError);
}

TEST(NzbParse, StandardDoctypeIsReadWithoutFetchingItsDtd) {
    // The byte E9 is an accented e in ISO-8859-1 but is not valid UTF-8 here, so the name comes
    // out right only if the declared encoding is used. This DOCTYPE has no internal subset, unlike
    // the refused ones.
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n"
        "<!DOCTYPE nzb PUBLIC \"-//newzBin//DTD NZB 1.1//EN\" \"http://www.newzbin.com/DTD/nzb/nzb-1.1.dtd\">\n"
        "<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\"><file subject=\"&quot;caf\xe9.bin&quot;\">"
        "<segments><segment bytes=\"10\" number=\"1\">a@b</segment></segments></file></nzb>";
    auto files = parse_nzb_data(text);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename, "caf\xc3\xa9.bin");  // the declared encoding is honoured
}

TEST(NzbParse, PasswordFromFileName) {
    struct Case {
        std::string file;
        // No value means that no password was found; an empty string means that a marker was found
        // with nothing in it, as in the case of blank double braces.
        std::optional<std::string> pw;
    };
    // Double braces win over a pw= part and reach to the last closing pair. A bracketed part
    // counts only at the end of the name, and not when it is a bare number or a resolution like
    // 1080p. That test is case-sensitive and sees the text before trimming, so "[ 2021 ]" gives
    // 2021. Directly after "pass", letters alone are not taken, but Abc!1 is.
    const std::vector<Case> cases = {
        {"Movie {{ s3cret }}.nzb", "s3cret"},
        {"Movie {{ a }} (pw=other).nzb", "a"},
        {"Movie {{ a}}b }}.nzb", "a}}b"},
        {"Movie {{ pw }} {{ pw }}.nzb", "pw"},
        {"Movie {single}.nzb", "single"},
        {"Movie [topsecret].nzb", "topsecret"},
        {"Movie [2021].nzb", std::nullopt},
        {"Movie [2021] (pw=abc).nzb", "abc"},
        {"Movie [1080p].nzb", std::nullopt},
        {"Movie [1080P].nzb", "1080P"},
        {"Movie [ 2021 ].nzb", "2021"},
        {"Movie [pw] extra.nzb", std::nullopt},
        {"Movie (PASS - hunter2).nzb", "hunter2"},
        {"Movie.PW=abc.def.nzb", "abc"},
        {"Movie_pass_zyx.nzb", "zyx"},
        {"Movie-passAbc!1.nzb", "Abc!1"},
        {"Movie-passAbc.nzb", std::nullopt},
        {"Movie-PASSabcd.nzb", std::nullopt},
        {"Movie {{   }}.nzb", ""},
        {"Movie.nzb", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_password(std::filesystem::path("/x") / c.file), c.pw) << c.file;
}

TEST(NzbParse, PasswordFromNzbHead) {
    testing::ScratchDir dir;
    auto write = [&](const std::string& name, const std::string& head) {
        return dir.write(name, doc(std::string(" xmlns=\"") + kNs + "\"", head));
    };
    // The title entry and the empty password entry are passed over, the type is compared without
    // regard to case, and the value is trimmed.
    EXPECT_EQ(detect_password_from_nzb(write("a.nzb", "<head><meta type=\"title\">t</meta>"
                                                      "<meta type=\"PASSWORD\"></meta>"
                                                      "<meta type=\"Password\"> pw1 </meta></head>")),
              "pw1");
    EXPECT_EQ(detect_password_from_nzb(write("b.nzb", "<file subject=\"x\"/>")), std::nullopt);
    // Unlike parse_nzb, this lookup answers a broken or missing file with no value instead of an
    // exception.
    EXPECT_EQ(detect_password_from_nzb(dir.write("c.nzb", "not xml")), std::nullopt);
    EXPECT_EQ(detect_password_from_nzb(dir / "missing.nzb"), std::nullopt);
}

// A masked password shows no character of the password and not its length.
TEST(NzbParse, MaskedPassword) {
    // No password and an empty one give the same mask too, so the output does not tell whether
    // there is a password.
    const std::vector<std::optional<std::string>> passwords = {
        std::nullopt, std::string(), std::string("ab"), std::string("abc"), std::string("0123456789"),
        std::string("\xC3\xA4\xC3\xB6\xC3\xBC"), std::string("a-long-archive-password-of-forty-chars!")};
    for (const auto& pw : passwords) EXPECT_EQ(_mask_pw(pw), "***") << pw.value_or("(none)");
}

TEST(NzbParse, UntrustedValuesAreMadeHarmless) {
    EXPECT_TRUE(is_valid_message_id("part1.abc@news.example"));
    // A line break inside an id would end the NNTP command line and let the rest, here QUIT, be
    // read as another command. The explicit length 3 keeps the zero byte in the string.
    for (std::string bad : {std::string(""), std::string("a b@c"), std::string("a\r\nQUIT@c"), std::string("<a@b>"),
                            std::string("a\0b", 3), std::string(251, 'x')}) {
        EXPECT_FALSE(is_valid_message_id(bad)) << bad;
    }
    EXPECT_EQ(safe_path_component("movie.mkv", "f"), "movie.mkv");
    EXPECT_EQ(safe_path_component("..", "f"), "f");
    EXPECT_EQ(safe_path_component(".", "f"), "f");
    EXPECT_EQ(safe_path_component("", "f"), "f");
    // The separators are replaced and the dots stay: joined into one name, they no longer climb to
    // a parent folder. A name that is just one or two dots gets the fallback instead.
    EXPECT_EQ(safe_path_component("../../etc/passwd", "f"), ".._.._etc_passwd");
    EXPECT_EQ(safe_path_component("a\nb\tc", "f"), "a_b_c");
    // Characters that make a file manager show another name: bidirectional controls, line
    // separators, C1 controls.
    EXPECT_EQ(safe_path_component("rlo\xe2\x80\xae" "gpj.exe", "f"), "rlo_gpj.exe");
    // One underscore stands for a whole character, not for each of its bytes. The literals are
    // split because a following b or c would be read as part of the hex escape.
    EXPECT_EQ(safe_path_component("a\xe2\x81\xa6" "b\xe2\x80\x8f" "c\xd8\x9c" "d\xe2\x80\xa8" "e\xc2\x9b", "f"), "a_b_c_d_e_");
    // The dash shares its first two bytes with some of the replaced characters, so the check has
    // to look at whole code points.
    EXPECT_EQ(safe_path_component("\xc3\xa9t\xc3\xa9 \xe2\x80\x94 ok", "f"), "\xc3\xa9t\xc3\xa9 \xe2\x80\x94 ok");
    const std::string longname = std::string(300, 'n') + ".mkv";
    const std::string cut = safe_path_component(longname, "f");
    // 304 bytes are cut to 255 by shortening the stem to 251, so the extension survives.
    EXPECT_EQ(cut.size(), 255u);
    EXPECT_TRUE(cut.ends_with(".mkv"));
}

}  // namespace
}  // namespace corvan
