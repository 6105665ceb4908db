// Unit forming: which units a source makes, their ids and options, and the NZB names of
// their backups.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "app/backup/backup_units.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace corvan::backup;
using corvan::testing::ScratchDir;

namespace {

// The parts of a unit that the forming table compares, without its id and options, which have
// tests of their own.
struct UnitView {
    std::string name;
    UnitKind kind;
    std::string path;  // relative to the scratch folder
    std::vector<std::string> files;
    // The default comparison goes member by member, and vectors compare in order, so the order of
    // units and of their files is part of what is expected.
    bool operator==(const UnitView&) const = default;
};

std::vector<UnitView> view(const std::vector<BackupUnit>& units, const fs::path& root) {
    std::vector<UnitView> out;
    for (const auto& u : units) {
        // Paths are made relative because the scratch folder has another place in each case.
        // lexically_relative works on the text alone and does not resolve links.
        UnitView v{u.name, u.kind, u.path.lexically_relative(root).generic_string(), {}};
        for (const auto& f : u.files) v.files.push_back(f.filename().string());
        out.push_back(v);
    }
    return out;
}

struct FormCase {
    const char* label;
    std::vector<std::string> files;    // relative files to create ("dir/" = empty folder)
    std::string mode;
    std::vector<UnitView> expected;
};

}  // namespace

TEST(BackupUnits, FormingTable) {
    // Only the mode "Ordner einzeln" splits a source, and only if it has sub-folders; otherwise
    // the folder is one WholeFolder unit. Byte order puts capitals first, so A and C come before
    // b. The unit of loose files comes last, includes hidden files and is the only kind that lists
    // its files; for the others the list stays empty.
    const std::vector<FormCase> cases = {
        {"whole folder mode packs the folder whole",
         {"a/x.txt", "y.txt"}, "Alle zusammen",
         {{"src", UnitKind::WholeFolder, "src", {}}}},
        {"unknown or empty mode packs the folder whole",
         {"a/x.txt"}, "",
         {{"src", UnitKind::WholeFolder, "src", {}}}},
        {"per-folder source without sub-folders is one unit",
         {"x.txt", ".hidden"}, "Ordner einzeln",
         {{"src", UnitKind::WholeFolder, "src", {}}}},
        {"one unit per sub-folder in byte order",
         {"b/1", "A/2", "C/3"}, "Ordner einzeln",
         {{"A", UnitKind::Subfolder, "src/A", {}},
          {"C", UnitKind::Subfolder, "src/C", {}},
          {"b", UnitKind::Subfolder, "src/b", {}}}},
        {"loose files beside sub-folders form a unit of their own",
         {"sub/1", "z.txt", ".dot", "a.txt"}, "Ordner einzeln",
         {{"sub", UnitKind::Subfolder, "src/sub", {}},
          {"src", UnitKind::LooseFiles, "src", {".dot", "a.txt", "z.txt"}}}},
        {"an empty sub-folder is still a unit",
         {"empty/", "full/f"}, "Ordner einzeln",
         {{"empty", UnitKind::Subfolder, "src/empty", {}}, {"full", UnitKind::Subfolder, "src/full", {}}}},
        {"an empty source is one unit",
         {}, "Ordner einzeln",
         {{"src", UnitKind::WholeFolder, "src", {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        // Created here because a case without files would otherwise have no source folder at all.
        fs::create_directories(dir / "src");
        for (const auto& f : c.files) {
            if (f.ends_with('/')) fs::create_directories(dir / "src" / f);
            else dir.write(fs::path("src") / f, "data");
        }
        const auto units = form_source_units({dir / "src", c.mode, "Normal", 100});
        EXPECT_EQ(view(units, dir.path()), c.expected);
    }
}

TEST(BackupUnits, LinkToFolderCountsAsSubfolderAndLinkToFileAsLooseFile) {
    ScratchDir dir;
    dir.write("elsewhere/f", "x");
    dir.write("src/real/g", "y");
    dir.write("target.txt", "t");
    fs::create_directory_symlink(dir / "elsewhere", dir / "src/linked");
    fs::create_symlink(dir / "target.txt", dir / "src/file-link");
    // The target does not exist, so this link is neither a folder nor a file and must not turn up
    // in a unit.
    fs::create_symlink(dir / "missing", dir / "src/broken");
    const auto units = form_source_units({dir / "src", "Ordner einzeln", "Normal", 100});
    ASSERT_EQ(units.size(), 3u);
    // The linked folder is named after the link, not after its target "elsewhere".
    EXPECT_EQ(units[0].name, "linked");
    EXPECT_EQ(units[1].name, "real");
    EXPECT_EQ(units[2].kind, UnitKind::LooseFiles);
    ASSERT_EQ(units[2].files.size(), 1u);  // the broken link is no file
    EXPECT_EQ(units[2].files[0].filename(), "file-link");
}

TEST(BackupUnits, SameNamesInTwoSourcesGetDistinctStableIds) {
    ScratchDir dir;
    dir.write("one/Photos/2023/a", "1");
    dir.write("two/Photos/2023/b", "2");
    // Both sources have the same folder name and the same sub-folder, and both are formed in both
    // modes. That gives two pairs of equal names, so the ids have to take in more than the name.
    const auto forming = form_units({{dir / "one/Photos", "Ordner einzeln", "Normal", 100},
                                     {dir / "two/Photos", "Ordner einzeln", "Normal", 100},
                                     {dir / "one/Photos", "Alle zusammen", "Normal", 100},
                                     {dir / "two/Photos", "Alle zusammen", "Normal", 100}});
    ASSERT_EQ(forming.units.size(), 4u);
    EXPECT_EQ(forming.units[0].name, "2023");
    EXPECT_EQ(forming.units[1].name, "2023");
    EXPECT_EQ(forming.units[2].name, "Photos");
    EXPECT_EQ(forming.units[3].name, "Photos");
    std::set<std::string> ids;
    for (const auto& u : forming.units) {
        EXPECT_TRUE(u.id.starts_with(u.name + "-")) << u.id;
        ids.insert(u.id);
    }
    EXPECT_EQ(ids.size(), 4u);
    // The same unit keeps its id from run to run, with or without a trailing separator.
    const auto again = form_source_units({dir.path().string() + "/one/Photos/", "Ordner einzeln", "Normal", 100});
    ASSERT_EQ(again.size(), 1u);
    // An id that changed with the spelling of the source path would make the same folder look like
    // a new unit.
    EXPECT_EQ(again[0].id, forming.units[0].id);
}

TEST(BackupUnits, LooseFilesUnitIdDiffersFromTheWholeFolderUnit) {
    ScratchDir dir;
    dir.write("src/sub/a", "1");
    dir.write("src/loose", "2");
    const auto per_folder = form_source_units({dir / "src", "Ordner einzeln", "Normal", 100});
    const auto whole = form_source_units({dir / "src", "Alle zusammen", "Normal", 100});
    ASSERT_EQ(per_folder.size(), 2u);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(per_folder[1].name, whole[0].name);
    // Both units are called "src" and have the same path; only their kind differs, so the kind has
    // to be part of the id.
    EXPECT_NE(per_folder[1].id, whole[0].id);
}

TEST(BackupUnits, EachSourceKeepsItsOwnOptions) {
    ScratchDir dir;
    dir.write("a/sub/f", "1");
    dir.write("b/f", "2");
    const auto forming = form_units({{dir / "a", "Ordner einzeln", "Ultra", 50},
                                     {dir / "b", "Alle zusammen", "Keine", 0}});
    ASSERT_EQ(forming.units.size(), 2u);
    EXPECT_EQ(forming.units[0].compression_level, 9);
    // Units follow the order of the sources, so index 0 is the sub-folder of a with its Ultra
    // level and 50 MB volumes, and index 1 is b.
    EXPECT_EQ(forming.units[0].volume_mb, 50);
    EXPECT_EQ(forming.units[1].compression_level, 0);
    EXPECT_EQ(forming.units[1].volume_mb, 100);  // a size that cannot be used falls back
    EXPECT_EQ(compression_level("Normal"), 5);
    // An unknown compression name gets the same level as "Normal" instead of failing.
    EXPECT_EQ(compression_level("something newer"), 5);
}

TEST(BackupUnits, MissingSourceIsReportedAndFormsNothing) {
    ScratchDir dir;
    dir.write("ok/f", "1");
    const auto forming = form_units({{dir / "gone", "Ordner einzeln", "Normal", 100},
                                     {dir / "ok", "Ordner einzeln", "Normal", 100}});
    // The missing source comes first in the list, which shows that the ones after it are still
    // formed.
    ASSERT_EQ(forming.units.size(), 1u);
    EXPECT_EQ(forming.units[0].name, "ok");
    ASSERT_EQ(forming.problems.size(), 1u);
    EXPECT_NE(forming.problems[0].find("gone"), std::string::npos);
}

TEST(BackupUnits, NzbNamesNeverReplaceAnEarlierBackup) {
    ScratchDir dir;
    dir.write("src/f", "1");
    const auto units = form_source_units({dir / "src", "Alle zusammen", "Normal", 100});
    ASSERT_EQ(units.size(), 1u);
    const QDate day(2026, 3, 5);
    // The test does not create this folder, so reserve_nzb_path has to make both levels itself.
    const fs::path nzb_dir = dir / "nzb" / "deeper";
    const auto first = reserve_nzb_path(nzb_dir, units[0], day);
    EXPECT_EQ(first.filename().string(), units[0].id + "_2026-03-05.nzb");
    {
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before the next reservations.
        std::ofstream(first) << "<nzb>first</nzb>";
    }
    const auto second = reserve_nzb_path(nzb_dir, units[0], day);
    // Nothing was written to second, yet its name is taken: reserving a name creates the file, so
    // two calls in a row cannot get the same path.
    const auto third = reserve_nzb_path(nzb_dir, units[0], day);
    EXPECT_EQ(second.filename().string(), units[0].id + "_2026-03-05_2.nzb");
    EXPECT_EQ(third.filename().string(), units[0].id + "_2026-03-05_3.nzb");
    EXPECT_EQ(corvan::testing::read_file(first), "<nzb>first</nzb>");
    // The number counts per day; the next day starts again without one.
    EXPECT_EQ(reserve_nzb_path(nzb_dir, units[0], day.addDays(1)).filename().string(),
              units[0].id + "_2026-03-06.nzb");
    // Only the owner may read and write the file. The mask leaves out special bits such as
    // set-group-id.
    EXPECT_EQ(fs::status(first).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(BackupUnits, UnitNamesAreSafeFileNameParts) {
    ScratchDir dir;
    dir.write("src/..bad\nname/f", "1");
    const auto units = form_source_units({dir / "src", "Ordner einzeln", "Normal", 100});
    ASSERT_EQ(units.size(), 1u);
    // The name keeps the folder's real spelling, line break included, while the id is cleaned for
    // use in file names.
    EXPECT_EQ(units[0].name, "..bad\nname");
    EXPECT_EQ(units[0].id.find('\n'), std::string::npos);
    EXPECT_EQ(units[0].id.find('/'), std::string::npos);
    // With a trailing separator, filename() of a path is empty, so folder_name has to look past
    // it.
    EXPECT_EQ(folder_name("/data/Photos/"), "Photos");
}

// Every name made from a unit id fits a file name, is UTF-8 text and none is hidden, however the folder
// is called; cut names stay apart.
TEST(BackupUnits, UnitIdsAreNeverHiddenNorTooLong) {
    // 226 letters and the four bytes of ".dir" make 230. The umlauts reach 230 as well, with 115
    // characters of two bytes each, so a cut at a fixed byte could split a character.
    const std::string long_name = std::string(226, 'n') + ".dir";
    std::string umlauts;
    while (umlauts.size() < 230) umlauts += "ä";
    const struct {
        const char* label;
        std::string name;
    } cases[] = {{"hidden", ".config"},
                 {"dots only", "..."},
                 {"230 bytes", long_name},
                 {"230 bytes of umlauts", umlauts},
                 {"Latin-1, not UTF-8", "caf\xe9"}};
    std::set<std::string> ids;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The id comes from the text of the source path, the kind and the name, so no folder has
        // to exist.
        const std::string id = unit_id("/data/src", UnitKind::Subfolder, c.name);
        EXPECT_NE(id.front(), '.');
        // The limit applies to the name part; the 13 bytes are the room allowed for what is added
        // after it.
        EXPECT_LE(id.size(), MAX_UNIT_NAME_BYTES + 13);
        // QString replaces invalid bytes, so the text survives the way there and back only if the
        // id is valid UTF-8.
        EXPECT_TRUE(QString::fromUtf8(id.data(), static_cast<int>(id.size())).toUtf8().toStdString() == id);
        // The longest name made from it: a numbered NZB index, a PAR2 volume.
        EXPECT_LE((id + "_2026-03-05_10000.nzb").size(), 255u);
        // This ending is 25 bytes long and the NZB one 21. With 255 bytes as the usual limit of a
        // file name, an id may have at most 230, so a 230-byte folder name has to be cut.
        EXPECT_LE((id + ".7z.001.vol1023+1024.par2").size(), 255u);
        ids.insert(id);
    }
    EXPECT_EQ(unit_id("/data/src", UnitKind::Subfolder, long_name + "x").substr(0, 100),
              unit_id("/data/src", UnitKind::Subfolder, long_name).substr(0, 100));
    // The names differ only in their last character, which the cut may remove. The ids must still
    // differ, so the distinguishing part has to come from the full name.
    EXPECT_NE(unit_id("/data/src", UnitKind::Subfolder, long_name + "x"),
              unit_id("/data/src", UnitKind::Subfolder, long_name));
    EXPECT_EQ(ids.size(), 5u);
    // rfind with position 0 tests for a prefix. The byte E9 is not valid UTF-8 on its own and is
    // written as %E9.
    EXPECT_EQ(unit_id("/data/src", UnitKind::Subfolder, "caf\xe9").rfind("caf%E9-", 0), 0u);
    // A folder really called caf%E9 shows the same text as the escaped one, so the rest of the id
    // has to tell them apart.
    EXPECT_NE(unit_id("/data/src", UnitKind::Subfolder, "caf\xe9"), unit_id("/data/src", UnitKind::Subfolder, "caf%E9"));
}

// The names accepted are those reserve_nzb_path makes: an id, an underscore and the date, then
// perhaps an underscore and a number, then .nzb. The id may itself contain underscores, as in a_b,
// so the date has to be found from the end.
TEST(BackupUnits, ReservedNzbNames) {
    EXPECT_TRUE(is_reserved_nzb_name("Photos-0123456789ab_2026-03-05.nzb"));
    EXPECT_TRUE(is_reserved_nzb_name("Photos-0123456789ab_2026-03-05_12.nzb"));
    EXPECT_TRUE(is_reserved_nzb_name("a_b_2026-03-05_2.nzb"));
    EXPECT_FALSE(is_reserved_nzb_name("notes.nzb"));
    // Refused in turn: an empty id, a month with one digit, text after .nzb, and an underscore
    // with no number behind it.
    EXPECT_FALSE(is_reserved_nzb_name("_2026-03-05.nzb"));
    EXPECT_FALSE(is_reserved_nzb_name("Photos_2026-3-05.nzb"));
    EXPECT_FALSE(is_reserved_nzb_name("Photos_2026-03-05.nzb.bak"));
    EXPECT_FALSE(is_reserved_nzb_name("Photos_2026-03-05_.nzb"));
}
