// The backup history's runs: each new backup of a unit keeps the one it replaces, the
// stored form keeps both, and a restore of any run finds the other units of that run, or
// names those the run did not back up.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/backup/backup_records.h"

using namespace corvan::backup;
using corvan::Json;

namespace {

// One backup of a unit of the source "/src/bk": unit `id`, made by run `run`.
void backed_up(std::vector<HistoryEntry>& history, const std::string& id, const std::string& run) {
    HistoryEntry e;
    e.id = id;
    e.name = id;
    e.source = "/src/bk";
    e.run = run;
    e.date = run + ".5";
    e.nzb = "/n/" + id + "_" + run + ".nzb";
    record_backup(history, std::move(e));
}

std::string names(const std::vector<std::pair<const HistoryEntry*, UnitBackup>>& units) {
    std::string out;
    for (const auto& [e, b] : units) out += (out.empty() ? "" : ",") + e->name + "@" + b.run;
    return out;
}

std::string names(const std::vector<const HistoryEntry*>& units) {
    std::string out;
    for (const HistoryEntry* e : units) out += (out.empty() ? "" : ",") + e->name;
    return out;
}

}  // namespace

TEST(BackupHistoryRuns, ARestoreOfAnyRunFindsTheUnitsOfThatRun) {
    // Run 1 backs up bk and sub; run 2 only bk (sub failed); run 3 bk, sub and the new
    // subfolder "late".
    std::vector<HistoryEntry> history;
    backed_up(history, "sub", "2026-12-19T10:00:00");
    backed_up(history, "bk", "2026-12-19T10:00:00");
    backed_up(history, "bk", "2026-12-19T11:00:00");
    backed_up(history, "sub", "2026-12-19T12:00:00");
    backed_up(history, "late", "2026-12-19T12:00:00");
    backed_up(history, "bk", "2026-12-19T12:00:00");
    // The stored form keeps every run.
    history = history_from_json(history_to_json(history));
    ASSERT_EQ(history.size(), 3u);
    ASSERT_EQ(history[1].earlier.size(), 2u);

    struct Case {
        const char* chosen;  // the NZB of the restore
        std::string companions, missing;
    };
    const Case cases[] = {
        {"/n/bk_2026-12-19T12:00:00.nzb", "sub@2026-12-19T12:00:00,late@2026-12-19T12:00:00", ""},
        {"/n/bk_2026-12-19T10:00:00.nzb", "sub@2026-12-19T10:00:00", ""},  // "late" came later
        {"/n/sub_2026-12-19T10:00:00.nzb", "bk@2026-12-19T10:00:00", ""},
        {"/n/bk_2026-12-19T11:00:00.nzb", "", "sub"},  // the run that failed sub
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        const auto set = restore_set(history, c.chosen);
        ASSERT_TRUE(set.has_value());
        EXPECT_EQ(set->chosen.nzb, c.chosen);
        EXPECT_EQ(names(set->companions), c.companions);
        EXPECT_EQ(names(set->missing), c.missing);
    }
    EXPECT_FALSE(restore_set(history, "/elsewhere/other.nzb").has_value());
}

TEST(BackupHistoryRuns, EntriesWrittenBeforeRunsOfferTheNewestUnitsAsBefore) {
    const Json stored = Json{{"sub-1", Json{{"name", "sub"}, {"date", "2026-01-02T10:00:00"}, {"nzb", "/n/s.nzb"},
                                            {"source", "/src/bk"}}},
                             {"bk-1", Json{{"name", "bk"}, {"date", "2026-01-01T10:00:00"}, {"nzb", "/n/b.nzb"},
                                           {"source", "/src/bk"}}}};
    std::vector<HistoryEntry> history = history_from_json(stored);
    const auto set = restore_set(history, "/n/b.nzb");
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(names(set->companions), "sub@");
    EXPECT_TRUE(set->missing.empty());

    // A new backup of such a unit keeps the old one, which still restores.
    HistoryEntry again = history[1];
    again.nzb = "/n/b2.nzb";
    again.run = "2026-02-01T10:00:00";
    record_backup(history, again);
    ASSERT_EQ(history[1].earlier.size(), 1u);
    EXPECT_EQ(history[1].earlier[0].nzb, "/n/b.nzb");
    ASSERT_TRUE(restore_set(history, "/n/b.nzb").has_value());
}
