// The NZB writer: exact file layout, grouping and ordering, escaping, and that a
// failed write leaves nothing behind.

#include <gtest/gtest.h>

#include <QFile>
#include <QXmlStreamReader>

#include <sys/stat.h>

#include <functional>
#include <regex>
#include <unistd.h>

#include "engine/codec/nzb_writer.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

using testing::ScratchDir;

// Replaces the two clock-dependent values so the rest can be compared byte for byte.
std::string normalise(std::string text) {
    // The pattern also checks the form of the timestamp: if it changes, nothing is replaced and
    // the comparison with the golden text fails.
    text = std::regex_replace(text, std::regex("<meta type=\"date\">\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d</meta>"),
                              "<meta type=\"date\">DATE</meta>");
    // This matches the date attribute of the file elements; the meta element has its word "date"
    // as a value and is not touched.
    return std::regex_replace(text, std::regex("date=\"\\d+\""), "date=\"T\"");
}

// The rescue folder in the temp folder (open to every user; an NZB carries the archive
// password) is this user's own: made 0700 when missing, and left out when what is there
// is not a real folder of this user closed to everybody else.
TEST(NzbWriter, TheTempRescueFolderIsPrivateToThisUser) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        // Giving a folder to another user takes root rights, so that case is skipped in an
        // ordinary run.
        bool needs_root;
        std::function<void(const fs::path& folder)> plant;  // empty: nothing there
        bool used;
    };
    const std::vector<Case> cases = {
        {"missing", false, {}, true},
        {"private", false, [](const fs::path& f) { fs::create_directory(f); fs::permissions(f, fs::perms::owner_all); },
         true},
        {"open to others", false, [](const fs::path& f) { fs::create_directory(f); fs::permissions(f, fs::perms::all); },
         false},
        {"a link", false,
         [](const fs::path& f) {
             // The link points to a folder that would be accepted by itself (own, 0700), so the
             // link is the one reason to leave it out. A check that follows links would miss it.
             fs::create_directory(f.string() + "-real");
             fs::permissions(f.string() + "-real", fs::perms::owner_all);
             fs::create_directory_symlink(f.string() + "-real", f);
         },
         false},
        {"another user's", true,
         [](const fs::path& f) {
             fs::create_directory(f);
             fs::permissions(f, fs::perms::owner_all);
             // The rights stay 0700, so the owner is all that differs from the accepted case. A
             // failed assertion here leaves just this lambda, not the test.
             ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
         },
         false},
    };
    const QByteArray saved = qgetenv("TMPDIR");
    // Kept apart from the value, because an empty TMPDIR and an unset one both read as empty bytes
    // and have to be restored differently.
    const bool had = qEnvironmentVariableIsSet("TMPDIR");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;
        ScratchDir tmp;
        // The name carries the effective user id, so different users get different folders in a
        // shared temp folder.
        const fs::path mine = tmp.path() / ("corvan-rescue-" + std::to_string(::geteuid()));
        if (c.plant) c.plant(mine);
        // Set after the scratch folder exists and restored right after the one call that needs it,
        // before any assertion can end the test, so later tests see the real environment.
        qputenv("TMPDIR", QByteArray::fromStdString(tmp.path().string()));
        const auto folders = rescue_folders(tmp.path() / "own", {}, {});
        if (had) {
            qputenv("TMPDIR", saved);
        } else {
            qunsetenv("TMPDIR");
        }
        std::vector<fs::path> in_temp;
        for (const auto& f : folders) {
            // The result can also hold folders elsewhere. Just those directly in the scratch
            // folder are compared, without "own", which the test passed in itself.
            if (f.parent_path() == tmp.path() && f != tmp.path() / "own") in_temp.push_back(f);
        }
        EXPECT_EQ(in_temp, c.used ? std::vector<fs::path>{mine} : std::vector<fs::path>{});
        if (c.used) {
            struct stat st {};
            // lstat looks at the entry itself, so a link in place of the folder would fail the
            // next check. In the "missing" case this also shows that the call created the folder
            // and did not merely name it.
            ASSERT_EQ(::lstat(mine.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
    }
}

TEST(NzbWriter, GoldenFile) {
    ScratchDir dir;
    // Each entry gives message id, size, part number, file name and subject. The parts of b.7z
    // arrive as 3, 1, 2 with the other file in between, so both grouping and sorting are needed to
    // get the expected text.
    const std::vector<PostedSegment> segs{
        {"id3@h.local", 300, 3, "b.7z", "[2/2] - \"b.7z\" yEnc (3/3) 900"},
        {"id1@h.local", 100, 1, "a & 'x'.7z", "[1/2] - \"a & 'x'.7z\" yEnc (1/1) 100"},
        {"id1b@h.local", 310, 1, "b.7z", "[2/2] - \"b.7z\" yEnc (1/3) 900"},
        {"id2b@h.local", 320, 2, "b.7z", "[2/2] - \"b.7z\" yEnc (2/3) 900"},
    };
    // The two parent folders do not exist yet; the writer has to create them.
    const auto out = dir / "deep" / "er" / "up.nzb";
    EXPECT_EQ(_generate_nzb({"alt.binaries.test", "alt.<odd>"}, segs, out, "Me <me@x.invalid>"), out);
    // Files appear in the order in which their first segment arrived, so b.7z comes first although
    // its subject says [2/2]. Its subject is the one of part 1, not of part 3 that arrived first.
    // In attributes the double quote is escaped and the apostrophe is not.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE nzb PUBLIC \"-//newzBin//DTD NZB 1.1//EN\" \"http://www.newzbin.com/DTD/nzb/nzb-1.1.dtd\">\n"
        "<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n"
        "  <head>\n"
        "    <meta type=\"date\">DATE</meta>\n"
        "  </head>\n"
        "  <file poster=\"Me &lt;me@x.invalid&gt;\" date=\"T\" subject=\"[2/2] - &quot;b.7z&quot; yEnc (1/3) 900\">\n"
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
    // The two parts numbered 2 must keep their order of arrival, and the part without an id must
    // still be listed.
    const std::vector<PostedSegment> segs{
        {"first@h", 1, 2, "f", "s"},
        {"", 2, 1, "f", "s"},
        {"second@h", 3, 2, "f", "s"},
    };
    const auto out = dir / "x.nzb";
    testing::ScratchDir unused;
    // The temporary stream is closed at the end of this statement, so the old text is on disk
    // before the writer replaces the file.
    std::ofstream(out) << "old content";
    _generate_nzb({}, segs, out, "p");
    const std::string text = testing::read_file(out);
    EXPECT_NE(text.find("    <groups/>\n"), std::string::npos);
    // Part 1 has no id and becomes an empty element instead of being left out; first@h stays ahead
    // of second@h at the same number.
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
    // The inner folder lets the test show at the end that the failed call left the existing target
    // as it was.
    std::filesystem::create_directories(target / "inside");
    const std::vector<PostedSegment> segs{{"id@h", 1, 1, "f", "s"}};
    EXPECT_ANY_THROW(_generate_nzb({"g"}, segs, target, "p"));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    // The listing covers the whole scratch folder, so a temporary file left beside the target
    // under any name would show up here.
    EXPECT_EQ(names, std::vector<std::string>{"taken.nzb"});
    EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
}

// Hostile names (control characters, bytes that are not UTF-8, surrogates, U+FFFE) still
// give an NZB that an independent XML parser reads to the end; TAB/LF survive in
// attribute values; the file is private to its owner.
TEST(NzbWriter, HostileNamesGiveWellFormedXml) {
    ScratchDir dir;
    // The first string needs its length of 10, or it would end at the zero byte. "cut" ends two
    // bytes into a three-byte character, "surrogate" encodes U+D800, and "overlong" spells a slash
    // in two bytes.
    const std::vector<std::string> hostile = {
        std::string("nul\0inside", 10), "bell\x07esc\x1b", "bad \xff\xfe bytes", "cut \xe2\x82",
        "surrogate \xed\xa0\x80", "nonchar \xef\xbf\xbe", "overlong \xc0\xaf", "tab\tand\nnewline",
        "]]> & <tag attr=\"x\">", "ok \xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80",
    };
    std::vector<PostedSegment> segs;
    int n = 0;
    for (const auto& name : hostile) {
        // The names all differ, so each one becomes a file element of its own with a single part,
        // which makes the count below exact.
        segs.push_back({"id" + std::to_string(++n) + "@h", 10, 1, name, "\"" + name + "\" yEnc (1/1)"});
    }
    const auto out = dir / "hostile.nzb";
    _generate_nzb({"alt.bin\x01aries", "alt.\xffx"}, segs, out, "poster\x02 <p@x>");

    QFile file(QString::fromStdString(out.string()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Qt's reader is used instead of parse_nzb_data, so an error shared by the writer and the
    // project's own reader cannot hide.
    QXmlStreamReader xml(&file);
    int files = 0;
    int groups = 0;
    QStringList subjects;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("file")) {
            ++files;
            subjects << xml.attributes().value("subject").toString();
        }
        if (xml.isStartElement() && xml.name() == QLatin1String("group")) ++groups;
    }
    // A parse error ends the loop just as the end of the document does, so the counts mean
    // something only together with this check.
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString() << " at line " << xml.lineNumber();
    EXPECT_EQ(files, static_cast<int>(hostile.size()));
    // Both group names contain bad bytes, yet neither may be dropped: two groups for each of the
    // ten files.
    EXPECT_EQ(groups, 2 * files);
    // An XML parser turns a raw tab or line feed in an attribute into a space, so these survive
    // only when written as character references.
    EXPECT_TRUE(subjects.contains(QString::fromUtf8("\"tab\tand\nnewline\" yEnc (1/1)")));
    EXPECT_TRUE(subjects.contains(QString::fromUtf8("\"ok \xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\" yEnc (1/1)")));

    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // The mask keeps the nine permission bits: reading and writing for the owner and nothing for
    // others, since an NZB can carry the archive password.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A file whose first part was not posted still lists the subject of part 1.
TEST(NzbWriter, SubjectIsThatOfTheFirstPart) {
    ScratchDir dir;
    // Parts 3 and 2 are here and part 1 is not, so no subject with (1/3) exists to copy.
    const std::vector<PostedSegment> segs{
        {"c@h", 1, 3, "f.7z", "[1/1] - \"f.7z\" yEnc (3/3) 30"},
        {"b@h", 1, 2, "f.7z", "[1/1] - \"f.7z\" yEnc (2/3) 30"},
    };
    const auto out = dir / "x.nzb";
    _generate_nzb({"g"}, segs, out, "p");
    // The lowest part present says (2/3); its counter is rewritten to (1/3), while the total of 3
    // and the size at the end stay.
    EXPECT_NE(testing::read_file(out).find("subject=\"[1/1] - &quot;f.7z&quot; yEnc (1/3) 30\""), std::string::npos)
        << testing::read_file(out);
}

}  // namespace
}  // namespace corvan
