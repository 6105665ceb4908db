#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/settings/admin_lock.h"
#include "core/settings/config_manager.h"
#include "core/storage/database.h"
#include "core/settings/factory_reset.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ScratchDir;
using testing::read_file;

constexpr const char* LOGGER = "src.core.admin_lock";

std::vector<std::string> messages(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.from(LOGGER)) out.push_back(r.message);
    return out;
}

TEST(FactoryReset, EmptyFolderLogsBothWarningsAndSetsTheFlag) {
    ScratchDir tmp;
    LogCapture logs;
    AdminLock::factory_reset(tmp.path());
    EXPECT_EQ(messages(logs), (std::vector<std::string>{"FACTORY RESET initiated!",
                                                         "Factory reset complete. App will restart fresh."}));
    for (const auto& r : logs.from(LOGGER)) EXPECT_EQ(r.level, spdlog::level::warn);
    EXPECT_TRUE(FACTORY_RESET_DONE.load());
    EXPECT_TRUE(factory_reset_done());
}

TEST(FactoryReset, MissingFolderIsNoError) {
    ScratchDir tmp;
    LogCapture logs;
    AdminLock::factory_reset(tmp / "does-not-exist");
    EXPECT_EQ(messages(logs).size(), 2u);
    EXPECT_FALSE(fs::exists(tmp / "does-not-exist"));
    EXPECT_TRUE(factory_reset_done());
}

TEST(FactoryReset, DeletesTheListedFilesOnlyInOrder) {
    ScratchDir tmp;
    for (const char* name : {"rss_history.json", "corvan.db", "config.json", "poll_timestamps.json",
                             "update_cache.json", ".config_key", "logs/corvan.log", "dl_temp/a/b.bin",
                             "other.txt"}) {
        tmp.write(name, std::string("content of ") + name);
    }
    fs::create_directories(tmp / "rss_preview.json");  // a folder with a listed name stays

    LogCapture logs;
    AdminLock::factory_reset(tmp.path());

    const auto path = [&](const char* n) { return (tmp / n).string(); };
    EXPECT_EQ(messages(logs),
              (std::vector<std::string>{"FACTORY RESET initiated!", "Deleted: " + path("config.json"),
                                        "Deleted: " + path("corvan.db"), "Deleted: " + path("rss_history.json"),
                                        "Factory reset complete. App will restart fresh."}));
    for (const char* gone : {"config.json", "corvan.db", "rss_history.json", "dl_temp"}) {
        EXPECT_FALSE(fs::exists(tmp / gone)) << gone;
    }
    for (const char* kept : {"poll_timestamps.json", "update_cache.json", ".config_key", "logs/corvan.log", "other.txt"}) {
        EXPECT_EQ(read_file(tmp / kept), std::string("content of ") + kept) << kept;
    }
    EXPECT_TRUE(fs::is_directory(tmp / "rss_preview.json"));
}

// The feeds' parked lists keep each parked item's NZB address, keys included: the reset
// removes them with the seen lists.
TEST(FactoryReset, TheFeedsParkedListsGoWithTheKeysInTheirAddresses) {
    ScratchDir tmp;
    for (const char* name : {"rss_parked.json", "newznab_parked.json"})
        tmp.write(name, R"([{"url": "https://indexer.test/getnzb?id=1&apikey=SECRETKEY7"}])");
    AdminLock::factory_reset(tmp.path());
    for (const char* gone : {"rss_parked.json", "newznab_parked.json"}) EXPECT_FALSE(fs::exists(tmp / gone)) << gone;
}

// The forgotten-password reset on a live program: the database is open in WAL mode and the
// settings store is in use. The database is closed first and goes whole (with its WAL and
// index), and no later settings write brings the old document back.
TEST(FactoryReset, WithOpenDatabaseAndLiveSettings) {
    ScratchDir tmp;
    ConfigManager cfg(tmp.path());
    cfg.set("providers", Json::array({{{"host", "news.example"}, {"password", "pw"}}}));
    const std::string key_before = read_file(tmp / ".config_key");

    auto db = std::make_unique<Database>(tmp.path());
    db->add_upload("movie.mkv", 1234, "hash-1");
    ASSERT_TRUE(fs::exists(tmp / "corvan.db-wal"));  // WAL side files exist while it is open

    // A background writer keeps changing settings while the reset runs (like the forum
    // auto-poster does).
    std::atomic<bool> stop{false};
    std::jthread writer([&] {
        for (int i = 0; !stop; ++i) cfg.set("forum_profiles", Json::array({{{"last_post", i}}}));
    });

    AdminLock::factory_reset(tmp.path());  // finds and closes the open database itself
    stop = true;
    writer.join();

    for (const char* gone : {"config.json", "corvan.db", "corvan.db-wal", "corvan.db-shm"}) {
        EXPECT_FALSE(fs::exists(tmp / gone)) << gone;
    }
    EXPECT_EQ(read_file(tmp / ".config_key"), key_before);

    // Later writes of this run leave the reset folder alone.
    cfg.set("language", "de");
    cfg.save();
    cfg.factory_reset();
    EXPECT_FALSE(fs::exists(tmp / "config.json"));
    EXPECT_EQ(cfg.get("language"), "en");  // the store's own reset still works in memory
    EXPECT_THROW(db->add_upload("late.mkv", 1, "hash-2"), DatabaseError);
    EXPECT_FALSE(fs::exists(tmp / "corvan.db"));

    // The next start finds a fresh folder: defaults, no history.
    db.reset();
    Database fresh(tmp.path());
    EXPECT_TRUE(fresh.get_recent_uploads().empty());
    EXPECT_FALSE(fresh.is_duplicate("hash-1", "movie.mkv"));
}

TEST(FactoryReset, OnlyTheResetFolderStopsSaving) {
    ScratchDir reset_dir;
    ScratchDir other_dir;
    ConfigManager in_reset(reset_dir.path());
    ConfigManager elsewhere(other_dir.path());
    AdminLock::factory_reset(reset_dir.path());

    EXPECT_TRUE(factory_reset_done_for(reset_dir.path()));
    EXPECT_TRUE(factory_reset_done_for(reset_dir / "." / ""));
    EXPECT_FALSE(factory_reset_done_for(other_dir.path()));

    in_reset.set("language", "fr");
    elsewhere.set("language", "fr");
    EXPECT_FALSE(fs::exists(reset_dir / "config.json"));
    EXPECT_EQ(ConfigManager(other_dir.path()).get("language"), "fr");
}

TEST(FactoryReset, SecondResetDeletesWhatWasWrittenSince) {
    ScratchDir tmp;
    AdminLock::factory_reset(tmp.path());
    tmp.write("dl_queue.json", "[]");  // another part wrote its file again
    LogCapture logs;
    AdminLock::factory_reset(tmp.path());
    EXPECT_EQ(messages(logs), (std::vector<std::string>{"FACTORY RESET initiated!",
                                                         "Deleted: " + (tmp / "dl_queue.json").string(),
                                                         "Factory reset complete. App will restart fresh."}));
    EXPECT_TRUE(factory_reset_done());
}

// Kept-aside settings files and leftovers of interrupted writes hold old encrypted copies
// of every secret, readable with the key that the reset keeps: they go too.
TEST(FactoryReset, OldSettingsCopiesGoToo) {
    ScratchDir tmp;
    ScratchDir outside;
    for (const char* name : {"config.json.corrupt-20250101-120000", "config.json.corrupt-20250101-120000-1",
                             ".config.json.tmp-Ab12Cd", ".dl_queue.json.tmp-Xy34Zw", "config.json.corruption-notes.txt",
                             "corvan.db"}) {
        tmp.write(name, "old");
    }
    const fs::path target = outside.write("keep.txt", "not ours");
    fs::create_symlink(target, tmp / "config.json.corrupt-link");
    // A database of another folder stays open.
    Database elsewhere(outside.path());

    AdminLock::factory_reset(tmp.path());
    for (const char* gone : {"config.json.corrupt-20250101-120000", "config.json.corrupt-20250101-120000-1",
                             ".config.json.tmp-Ab12Cd", ".dl_queue.json.tmp-Xy34Zw", "corvan.db"}) {
        EXPECT_FALSE(fs::exists(tmp / gone)) << gone;
    }
    EXPECT_TRUE(fs::exists(tmp / "config.json.corruption-notes.txt"));
    EXPECT_TRUE(fs::is_symlink(tmp / "config.json.corrupt-link"));  // a link is not followed
    EXPECT_EQ(read_file(target), "not ours");
    EXPECT_NO_THROW(elsewhere.add_upload("x", 1, "h"));
}

}  // namespace
}  // namespace corvan
