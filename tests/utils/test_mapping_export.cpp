/*
 * Checks the text file that lists each upload's names, password, groups and times for the user.
 * The exporter keeps its entries and the session's start for the whole process, and each call
 * writes the complete list again, so the fixture resets that state around each test. The tests
 * read the file back and compare it by line position: eight header lines, then nine lines for each
 * entry. They cover the language of the labels, the exact layout, changing or unusable folders,
 * and calls from several threads.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include <sys/stat.h>

#include "i18n/translator.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "utils/mapping_output.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using corvan::testing::read_file;
using corvan::testing::ScratchDir;
using Clock = std::chrono::system_clock;

// Builds the time in the local zone, the one the export prints in, so the expected texts hold
// whatever zone the machine is set to.
Clock::time_point local_time(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value lets mktime work out whether summer time applies on that date. A fixed 0
    // could shift the April times by an hour.
    tm.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&tm));
}

// Keeps the empty piece after the last newline, so "a\n" gives "a" and "". The line counts below
// include that piece.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (true) {
        std::size_t nl = text.find('\n', pos);
        // On the last piece nl is npos and the length becomes huge; substr cuts it at the end of
        // the text.
        lines.push_back(text.substr(pos, nl - pos));
        if (nl == std::string::npos) {
            return lines;
        }
        pos = nl + 1;
    }
}

// Without the reset, entries of an earlier test would still be in the list and the expected counts
// would be too high.
class MappingExport : public ::testing::Test {
protected:
    void SetUp() override { MappingOutput::reset_session(); }
    void TearDown() override { MappingOutput::reset_session(); }
};

// The file is written for the user: its title and labels are in the chosen language,
// the labels padded to the longest of that language; German without a translator.
TEST_F(MappingExport, TitleAndLabelsFollowTheChosenLanguage) {
    const fs::path locales = fs::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales";
    const Translator en(locales, "en");
    const Translator de(locales, "de");
    struct Case {
        const char* label;
        const Translator* tr;
        std::vector<std::string> lines;  // title, then the entry's seven lines
    };
    const Case cases[] = {
        {"English", &en,
         {"       CORVAN UPLOADER \u2013 ARCHIVE EXPORT", "  Original name : My Movie", "  Archive name  : aB3xYz",
          "  Password      : pw#1", "  Newsgroup     : \u2014", "  Created       : 2026-04-22 19:46:00",
          "  Uploaded      : 2026-04-22 20:01:02", "  NZB file      : aB3xYz {{ pw#1 }}.nzb"}},
        {"German", &de,
         // The labels are padded to the longest one, «Sitzungsbeginn».
         {"       CORVAN UPLOADER \u2013 ARCHIV-EXPORT", "  Originalname   : My Movie", "  Archivname     : aB3xYz",
          "  Passwort       : pw#1", "  Newsgroup      : \u2014", "  Erstellt       : 2026-04-22 19:46:00",
          "  Hochgeladen    : 2026-04-22 20:01:02", "  NZB-Datei      : aB3xYz {{ pw#1 }}.nzb"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        MappingOutput::reset_session();
        ScratchDir dir;
        // The empty group list has to appear as a dash, not as an empty field.
        const fs::path file = MappingOutput::write_archive_export(
            dir / "m", "My Movie", "aB3xYz", "pw#1", {}, local_time(2026, 4, 22, 19, 46, 0),
            local_time(2026, 4, 22, 20, 1, 2), "aB3xYz {{ pw#1 }}.nzb", c.tr);
        const auto lines = split_lines(read_file(file));
        // Eight header lines and nine for the one entry: seven fields and two empty lines.
        ASSERT_EQ(lines.size(), 8u + 9u);
        EXPECT_EQ(lines[1], c.lines[0]);
        for (std::size_t i = 1; i < c.lines.size(); ++i) EXPECT_EQ(lines[7 + i], c.lines[i]);
    }
    // No German word is left in the English file.
    MappingOutput::reset_session();
    ScratchDir dir;
    const std::string text = read_file(MappingOutput::write_archive_export(
        dir / "m", "x", "y", "z", {}, Clock::now(), Clock::now(), "y.nzb", &en));
    // The blank after "ARCHIV" matters, because the English title contains "ARCHIVE". "Eintr"
    // stops before the umlaut.
    for (const char* word : {"ARCHIV ", "Erstellt", "Eintr", "Passwort", "Hochgeladen", "Datei"}) {
        EXPECT_EQ(text.find(word), std::string::npos) << word << "\n" << text;
    }
}

TEST_F(MappingExport, FileLayoutOverTwoCalls) {
    ScratchDir dir;
    // Neither folder exists yet, so the export has to create both levels.
    const fs::path out = dir / "deep/mappings";
    corvan::testing::LogCapture logs;
    const fs::path first = MappingOutput::write_archive_export(
        out, "My Movie", "aB3xYz", "pw#1", {}, local_time(2026, 4, 22, 19, 46, 0), local_time(2026, 4, 22, 20, 1, 2),
        "aB3xYz {{ pw#1 }}.nzb");
    ASSERT_TRUE(std::regex_match(first.filename().string(),
                                 std::regex(R"(corvan_export_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.txt)")));
    EXPECT_EQ(first.parent_path(), out);

    // A second call in the same session goes to the same file. Its two groups are expected joined
    // by a comma without a blank.
    const fs::path second = MappingOutput::write_archive_export(
        out, "Ordner ä", "Q9", "zweites", {"alt.binaries.test", "alt.binaries.misc"},
        local_time(2026, 1, 2, 3, 4, 5), local_time(2026, 1, 2, 3, 4, 6), "Q9 {{ zweites }}.nzb");
    EXPECT_EQ(second, first);

    const std::string text = read_file(first);
    const auto lines = split_lines(text);
    // 8 + 2 * 9 = 26 lines, the last being the empty piece after the final newline.
    ASSERT_EQ(lines.size(), 8u + 2 * 9u);
    const std::string rule(60, '=');
    EXPECT_EQ(lines[0], rule);
    EXPECT_EQ(lines[1], "       CORVAN UPLOADER \u2013 ARCHIV EXPORT");
    EXPECT_EQ(lines[2], rule);
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(  Session Start : \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(  Erstellt      : \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    EXPECT_EQ(lines[5], "  Eintr\u00e4ge      : 2");
    EXPECT_EQ(lines[6], rule);
    EXPECT_EQ(lines[7], "");
    const std::vector<std::string> entries = {
        "  Originalname  : My Movie",
        "  Archivname    : aB3xYz",
        "  Passwort      : pw#1",
        "  Newsgroup     : \u2014",
        "  Erstellt      : 2026-04-22 19:46:00",
        "  Hochgeladen   : 2026-04-22 20:01:02",
        "  NZB-Datei     : aB3xYz {{ pw#1 }}.nzb",
        "",
        "",
        "  Originalname  : Ordner \u00e4",
        "  Archivname    : Q9",
        "  Passwort      : zweites",
        "  Newsgroup     : alt.binaries.test,alt.binaries.misc",
        "  Erstellt      : 2026-01-02 03:04:05",
        "  Hochgeladen   : 2026-01-02 03:04:06",
        "  NZB-Datei     : Q9 {{ zweites }}.nzb",
        "",
        "",
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The message counts lines from one, as an editor does, hence 9 + i for index 8 + i.
        EXPECT_EQ(lines[8 + i], entries[i]) << "line " << 9 + i;
    }
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
    // The session start is the stamp of the file name.
    const std::string stamp = first.filename().string().substr(14, 19);
    // "corvan_export_" is 14 characters long and the label with its colon 18, so both cuts leave
    // the 19 characters of the time. The replacements turn "2026-04-22 19:46:00" into the form of
    // the file name, "2026-04-22_19-46-00".
    std::string shown = lines[3].substr(18);
    std::replace(shown.begin(), shown.end(), ' ', '_');
    std::replace(shown.begin(), shown.end(), ':', '-');
    EXPECT_EQ(shown, stamp);

    // Owner-only: the file holds passwords.
    struct stat st {};
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The text names two entries, so it can match only the message of the second call.
    EXPECT_EQ(logs.from("src.utils.mapping_output",
                        "Archive export updated: 2 entries \u2192 " + first.filename().string())
                  .size(),
              1u);
    // Only the file itself is left in the folder (no temporary files).
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

// The list lives in memory, not in the file: after the first file is deleted, a call with another
// folder still writes both entries, in the order they were added.
TEST_F(MappingExport, DeletedFileAndNewFolderGetTheWholeList) {
    ScratchDir dir;
    const auto now = Clock::now();
    const fs::path a = MappingOutput::write_archive_export(dir / "a", "one", "h1", "p1", {"g"}, now, now, "1.nzb");
    fs::remove(a);
    const fs::path b = MappingOutput::write_archive_export(dir / "b", "two", "h2", "p2", {"g"}, now, now, "2.nzb");
    // The file name comes from the session's start, so it stays the same in another folder.
    EXPECT_EQ(a.filename(), b.filename());
    EXPECT_FALSE(fs::exists(a));
    const std::string text = read_file(b);
    EXPECT_NE(text.find("  Eintr\u00e4ge      : 2"), std::string::npos);
    EXPECT_LT(text.find("Originalname  : one"), text.find("Originalname  : two"));

    // The deleted file comes back under its old path with all three entries, not just the new one.
    const fs::path again = MappingOutput::write_archive_export(dir / "a", "three", "h3", "p3", {}, now, now, "3.nzb");
    EXPECT_EQ(again, a);
    EXPECT_NE(read_file(a).find("  Eintr\u00e4ge      : 3"), std::string::npos);
    EXPECT_EQ(read_file(b).find("three"), std::string::npos);  // the other folder keeps its older content
}

TEST_F(MappingExport, UncreatableFolderLeavesTheListUnchanged) {
    ScratchDir dir;
    // A regular file takes the place of a parent folder, so creating "blocker/sub" fails whatever
    // rights the test runs with.
    dir.write("blocker", "a file where the folder should be");
    const auto now = Clock::now();
    EXPECT_THROW(MappingOutput::write_archive_export(dir / "blocker/sub", "x", "h", "p", {}, now, now, "x.nzb"),
                 fs::filesystem_error);
    // A count of 1 shows that the failed call did not leave its entry behind; otherwise this would
    // be the second.
    const fs::path ok = MappingOutput::write_archive_export(dir / "ok", "y", "h", "p", {}, now, now, "y.nzb");
    EXPECT_NE(read_file(ok).find("  Eintr\u00e4ge      : 1"), std::string::npos);
}

// Calls from many task threads: every entry is in the file exactly once, whole,
// and the last writer's file holds them all.
TEST_F(MappingExport, ConcurrentCallsKeepEveryEntryWhole) {
    ScratchDir dir;
    constexpr int THREADS = 8, PER_THREAD = 12;
    const auto now = Clock::now();
    // All calls share one folder and one session, so they return the same path. The lock is there
    // because several threads assign to this variable.
    fs::path path;
    std::mutex path_mu;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t) {
            // t is captured by value because the loop goes on changing it while the threads run.
            threads.emplace_back([&, t] {
                for (int i = 0; i < PER_THREAD; ++i) {
                    const std::string id = std::to_string(t) + "-" + std::to_string(i);
                    fs::path p = MappingOutput::write_archive_export(dir.path(), "source " + id, "arch" + id,
                                                                     "pw" + id, {"alt.test"}, now, now, id + ".nzb");
                    std::lock_guard lock(path_mu);
                    path = p;
                }
            });
        }
    }
    // The block above has joined all threads, so the file is read after the last write.
    const std::string text = read_file(path);
    EXPECT_NE(text.find("  Eintr\u00e4ge      : " + std::to_string(THREADS * PER_THREAD) + "\n"), std::string::npos);
    const auto lines = split_lines(text);
    std::set<std::string> names;
    for (std::size_t i = 8; i + 6 < lines.size(); i += 9) {
        ASSERT_EQ(lines[i].rfind("  Originalname  : source ", 0), 0u) << lines[i];
        // The prefix checked above is 25 characters long; the rest is the id. The other fields
        // must carry the same id, which shows that no two entries were mixed.
        const std::string id = lines[i].substr(25);
        EXPECT_EQ(lines[i + 1], "  Archivname    : arch" + id);
        EXPECT_EQ(lines[i + 2], "  Passwort      : pw" + id);
        EXPECT_EQ(lines[i + 6], "  NZB-Datei     : " + id + ".nzb");
        names.insert(id);
    }
    // The header counts 96 entries and 96 different ids are found, so none is lost or written
    // twice.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace corvan
