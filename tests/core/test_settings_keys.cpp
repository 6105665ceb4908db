/*
 * Checks how typed setting keys turn loosely stored JSON into values and back, and how provider
 * records and the upload snapshot are built from such values. The usual path is to put raw JSON
 * under key names in a store, read it through get() or a snapshot reader, and compare the typed
 * result. Stored values of another type are converted where they can be; otherwise the key's
 * default is used, as it is when there is no store. Stores are created inside the test or table
 * row that uses them, so no settings pass from one case to the next.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/settings/config_manager.h"
#include "core/settings/fernet.h"
#include "core/settings/provider.h"
#include "core/settings/settings_defaults.h"
#include "core/settings/settings_keys.h"
#include "core/settings/upload_settings.h"
#include "support/scratch_dir.h"
#include "support/stored_settings.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace settings;
using testing::ScratchDir;
using testing::read_file;

using testing::StoredSettings;

// ---- the defaults table comes from the keys ------------------------------------------

TEST(SettingsKeys, DefaultsTableIsBuiltFromTheKeysUnchanged) {
    // The document is const, so operator[] cannot add a missing entry: a name looked up with it
    // here must already be in the table.
    const Json& d = settings_defaults();
    // Values of the table keys equal the keys' defaults, stored as the table stores them.
    EXPECT_EQ(d[WORD_SIZE.name], 64);
    EXPECT_EQ(d[DICTIONARY_SIZE.name], "64m");
    EXPECT_EQ(d[DISK_GUARD_MIN_FREE_GB.name], 20);
    // JSON compares 20 and 20.0 as equal, so the stored number type needs a check of its own.
    EXPECT_TRUE(d[DISK_GUARD_MIN_FREE_GB.name].is_number_integer());
    EXPECT_TRUE(d[PART_SIZE_DIVIDER.name].is_null());
    EXPECT_TRUE(d[PAR2_BLOCK_SIZE.name].is_null());
    EXPECT_EQ(d[NEWSGROUPS.name], Json::array({"alt.binaries.boneless", "alt.binaries.test"}));
    // Comparing the dumped text also fixes the order of the fields, which a comparison of objects
    // need not do.
    EXPECT_EQ(d[NZBGET.name].dump(), R"({"enabled":false,"host":"","port":6789,"username":"","password":""})");
    // Adding a key to the table or taking one out changes this count, so the number has to be
    // updated together with the table.
    EXPECT_EQ(d.size(), 64u);
    // Keys outside the table stay out of a new document: their first write adds them.
    for (const char* name : {SOLID_ARCHIVE.name, PAR_REDUNDANCY.name, MANUAL_PASSWORD.name, DOWNLOAD_DIR.name,
                             DL_JUNK_EXTENSIONS.name, NEWSGROUPS_LIST.name}) {
        EXPECT_FALSE(d.contains(name)) << name;
    }
}

// An empty folder holds no stored values, so these reads show the defaults of keys inside the
// table as well as of keys such as SOLID_ARCHIVE that are left out of it.
TEST(SettingsKeys, FreshStoreReadsEveryDefault) {
    ScratchDir dir;
    ConfigManager cfg(dir.path());
    EXPECT_EQ(get(cfg, WORD_SIZE), 64);
    EXPECT_EQ(get(cfg, SOLID_ARCHIVE), true);
    EXPECT_EQ(get(cfg, PAR_DISTRIBUTION), "pow2");
    EXPECT_EQ(get(cfg, PAR_BLOCK_SIZE), std::nullopt);
    // The flag beside the number marks an integer; the same 20 with false is written as a float.
    EXPECT_EQ(get(cfg, DISK_GUARD_MIN_FREE_GB), (SettingNumber{20, true}));
    EXPECT_EQ(get(cfg, NEWSGROUPS), (TextList{"alt.binaries.boneless", "alt.binaries.test"}));
    EXPECT_EQ(get(cfg, DL_JUNK_EXTENSIONS), (TextList{".txt", ".html", ".url", ".nfo", ".info"}));
    EXPECT_EQ(get(cfg, DOWNLOAD_DIR), default_download_dir());
    // The cast gives the null a pointer type, which selects the get() that takes a pointer and
    // answers with the default when there is no store.
    EXPECT_EQ(get(static_cast<const ConfigManager*>(nullptr), DL_RETRY_COUNT), 3);
}

// ---- tolerant reads of stored values -------------------------------------------------

struct ReadCase {
    // Shown only when a row fails, to tell which one it was.
    const char* name;
    Json stored;
    Json expected;  // encode() of what the read gives
};

// Runs one key through a table of stored forms. Each row gets a new store holding just that key,
// and the typed result is encoded back to JSON so that one comparison serves every value type.
// That comparison treats 20 and 20.0 as equal, so a test that cares about the number type must
// check it separately.
template <class T>
void run_read_table(const Key<T>& key, const std::vector<ReadCase>& cases) {
    for (const auto& c : cases) {
        StoredSettings s(Json{{key.name, c.stored}});
        EXPECT_EQ(encode(get(*s.cfg, key)), c.expected) << key.name << ": " << c.name;
    }
}

TEST(SettingsKeys, BooleansReadOneWay) {
    // The default here is true, so the rows for null, an unknown word and a list show the
    // fallback, while the false rows prove real conversion. Empty text counts as false, not as
    // unreadable.
    run_read_table(SOLID_ARCHIVE, {{"true", true, true},
                                   {"false", false, false},
                                   {"text false", "false", false},
                                   {"text False with blanks", " False ", false},
                                   {"text 0", "0", false},
                                   {"empty text", "", false},
                                   {"text no/off", "off", false},
                                   {"text yes", "yes", true},
                                   {"text 1", "1", true},
                                   {"number 0", 0, false},
                                   {"number 2", 2, true},
                                   {"float 0.0", 0.0, false},
                                   {"null", nullptr, true},
                                   {"unknown word", "maybe", true},
                                   {"list", Json::array({1}), true}});
}

TEST(SettingsKeys, IntegersAcceptNumbersKeptAsText) {
    // The default is 10, and it replaces whatever cannot be read: 1e12 does not fit an int and
    // gives 10 instead of being clamped, and true is not taken as 1. Text must be a number as a
    // whole, so "25%" fails while " 25 " passes. The read applies no lower limit, as -3 shows.
    run_read_table(PAR_REDUNDANCY, {{"integer", 25, 25},
                                    {"text", "25", 25},
                                    {"text with blanks", " 25 ", 25},
                                    {"float cut toward zero", 25.9, 25},
                                    {"float as text", "12.5", 12},
                                    {"negative", -3, -3},
                                    {"too large", 1e12, 10},
                                    {"word", "ten", 10},
                                    {"trailing junk", "25%", 10},
                                    {"boolean", true, 10},
                                    {"null", nullptr, 10},
                                    {"map", Json::object(), 10}});
}

TEST(SettingsKeys, NumbersKeepIntegerOrFloat) {
    run_read_table(DISK_GUARD_MIN_FREE_GB, {{"integer", 20, 20},
                                            {"float", 12.5, 12.5},
                                            {"whole float stays float", 20.0, 20.0},
                                            {"text", "7", 7},
                                            {"boolean", false, 20}});
    // The row with 20.0 in the table would also pass if the read gave the integer 20, so the float
    // type is checked here.
    StoredSettings s(Json{{DISK_GUARD_MIN_FREE_GB.name, 20.0}});
    EXPECT_TRUE(encode(get(*s.cfg, DISK_GUARD_MIN_FREE_GB)).is_number_float());
}

TEST(SettingsKeys, TextsAndOptionalValues) {
    // A number is taken as its text, 32 becoming "32", but a boolean is not and gives the default
    // "64m".
    run_read_table(DICTIONARY_SIZE, {{"text", "32mb", "32mb"}, {"integer", 32, "32"}, {"boolean", true, "64m"}});
    // Zero is a value of its own and stays distinct from null, which means nothing is set. A word
    // that is no number also ends as null.
    run_read_table(CUSTOM_PART_SIZE_MB, {{"null", nullptr, nullptr},
                                         {"integer", 250, 250},
                                         {"zero counts", 0, 0},
                                         {"text", "250", 250},
                                         {"word", "auto", nullptr}});
    // For an optional text, empty counts as not set, unlike a plain text key, where a stored empty
    // value is kept.
    run_read_table(PAR_BLOCK_SIZE,
                   {{"null", nullptr, nullptr}, {"empty", "", nullptr}, {"text", "1 MB", "1 MB"}, {"bytes", 2048, "2048"}});
}

TEST(SettingsKeys, ListsAcceptTheOlderCommaText) {
    // Only comma text is tidied: " a.b , ,c.d," is split, trimmed and loses its empty parts, while
    // a real list keeps the blanks inside its entries. Empty text means an empty list, so the two
    // default groups come back only for a value that is neither list nor text, such as 5.
    run_read_table(NEWSGROUPS, {{"list kept as stored", Json::array({" a.b ", "c.d"}), Json::array({" a.b ", "c.d"})},
                                {"comma text", " a.b , ,c.d,", Json::array({"a.b", "c.d"})},
                                {"empty text", "", Json::array()},
                                {"entries that are no text dropped", Json::array({"a.b", 3, nullptr}), Json::array({"a.b"})},
                                {"number", 5, Json::array({"alt.binaries.boneless", "alt.binaries.test"})}});
    run_read_table(WEBHOOKS, {{"list", Json::array({Json::object()}), Json::array({Json::object()})},
                              {"map instead of list", Json::object(), Json::array()}});
}

// Covers both ways to write: set() stores one key at once, while put() only fills a JSON object
// that update() then hands to the store as a group.
TEST(SettingsKeys, WritesStoreTheProgramsOwnForms) {
    ScratchDir dir;
    ConfigManager cfg(dir.path());
    set(cfg, CUSTOM_PART_SIZE_MB, std::optional<int>{});
    set(cfg, DISK_GUARD_MIN_FREE_GB, SettingNumber{20, false});
    set(cfg, NEWSGROUPS_LIST, TextList{"a.b"});
    Json updates = Json::object();
    put(updates, PAR_REDUNDANCY, 15);
    put(updates, PAR_BLOCK_SIZE, std::optional<std::string>{"1 MB"});
    cfg.update(updates);

    // A second manager on the same folder sees only what reached the disk, and the first one is
    // still alive, so the writes cannot wait for its destructor.
    ConfigManager again(dir.path());
    // An unset optional is written as an explicit null. Presence is checked first, because a
    // missing key would also look like null.
    EXPECT_TRUE(again.get_all().contains(CUSTOM_PART_SIZE_MB.name));
    EXPECT_TRUE(again.get_all()[CUSTOM_PART_SIZE_MB.name].is_null());
    EXPECT_TRUE(again.get_all()[DISK_GUARD_MIN_FREE_GB.name].is_number_float());
    EXPECT_EQ(again.get(NEWSGROUPS_LIST.name), Json::array({"a.b"}));
    EXPECT_EQ(get(again, PAR_REDUNDANCY), 15);
    EXPECT_EQ(get(again, PAR_BLOCK_SIZE), "1 MB");
}

// ---- provider record -----------------------------------------------------------------

TEST(ProviderRecord, MissingFieldsTakeThePageDefaults) {
    const auto r = ProviderRecord::from_json(Json::object());
    EXPECT_EQ(r.name, "");
    EXPECT_EQ(r.port, 563);
    EXPECT_TRUE(r.ssl);
    // The record keeps the fact that no count was stored. connection_count() fills the gap when
    // asked, with 10 or with the fallback the caller passes.
    EXPECT_EQ(r.connections, std::nullopt);
    EXPECT_EQ(r.connection_count(), 10);
    EXPECT_EQ(r.connection_count(8), 8);
    EXPECT_EQ(r.speed_limit_kbps, 0);
    EXPECT_EQ(r.usage, ProviderUsage::both);
    EXPECT_TRUE(r.enabled);
    // Writing resolves the missing connection count to 10, and leaves out "enabled" for this
    // record, which is enabled by default.
    EXPECT_EQ(r.to_json().dump(),
              R"({"name":"","host":"","port":563,"ssl":true,"connections":10,"speed_limit_kbps":0,)"
              R"("usage":"both","username":"","password":""})");
    // A value that is no object is read like an empty one, so from_json gives a record with
    // defaults instead of failing.
    EXPECT_EQ(ProviderRecord::from_json("not a record").port, 563);
}

TEST(ProviderRecord, OlderFormsAreMigrated) {
    struct Case {
        const char* name;
        Json stored;
        bool ssl;
        ProviderUsage usage;
        bool up, down;
    };
    // Usage is matched by known spellings, not by ignoring case: "Upload" and "upload" both count,
    // but "UPLOAD" is unknown and falls back to both directions. Values of ssl follow the boolean
    // rules, so null gives the default true.
    const std::vector<Case> cases = {
        {"ssl text false", {{"ssl", "false"}}, false, ProviderUsage::both, true, true},
        {"ssl text False", {{"ssl", "False"}}, false, ProviderUsage::both, true, true},
        {"ssl 0", {{"ssl", 0}}, false, ProviderUsage::both, true, true},
        {"ssl text true", {{"ssl", "true"}}, true, ProviderUsage::both, true, true},
        {"ssl null", {{"ssl", nullptr}}, true, ProviderUsage::both, true, true},
        {"usage Beides", {{"usage", "Beides"}}, true, ProviderUsage::both, true, true},
        {"usage Both", {{"usage", "Both"}}, true, ProviderUsage::both, true, true},
        {"usage Upload", {{"usage", "Upload"}}, true, ProviderUsage::upload, true, false},
        {"usage Download", {{"usage", "Download"}}, true, ProviderUsage::download, false, true},
        {"usage download", {{"usage", "download"}}, true, ProviderUsage::download, false, true},
        {"usage in capitals", {{"usage", "UPLOAD"}}, true, ProviderUsage::both, true, true},
    };
    for (const auto& c : cases) {
        const auto r = ProviderRecord::from_json(c.stored);
        EXPECT_EQ(r.ssl, c.ssl) << c.name;
        EXPECT_EQ(r.usage, c.usage) << c.name;
        EXPECT_EQ(r.allows_upload(), c.up) << c.name;
        EXPECT_EQ(r.allows_download(), c.down) << c.name;
    }
    // Each field is stored in a type other than its own: text with blanks for the port, a float
    // for the limit, a number for the password.
    const auto r = ProviderRecord::from_json(
        {{"port", " 119 "}, {"connections", "20"}, {"speed_limit_kbps", 250.0}, {"enabled", "false"}, {"password", 1234}});
    EXPECT_EQ(r.port, 119);
    EXPECT_EQ(r.connections, 20);
    EXPECT_EQ(r.speed_limit_kbps, 250);
    EXPECT_FALSE(r.enabled);
    EXPECT_EQ(r.password, "1234");
    // The text "false" goes back out as a real boolean, so a read followed by a write brings old
    // records to the current form.
    EXPECT_EQ(r.to_json()["enabled"], false);
    EXPECT_EQ(r.to_json()["usage"], "both");
}

TEST(ProviderRecord, ListRoundTripAndDirectionChoice) {
    ScratchDir dir;
    ConfigManager cfg(dir.path());
    EXPECT_TRUE(read_providers(cfg).empty());
    // The first record allows upload but is disabled, so the choice must pass over it and reach
    // "up" at the end of the list.
    cfg.set("providers", Json::array({{{"host", "off"}, {"enabled", false}, {"usage", "Upload"}},
                                      {{"host", "down"}, {"usage", "Download"}},
                                      {{"host", "up"}, {"usage", "upload"}, {"username", "u"}, {"password", "p"}}}));
    auto list = read_providers(cfg);
    // Stops the test on a wrong size, since the following lines index the list and dereference the
    // chosen providers.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(first_upload_provider(list)->host, "up");
    EXPECT_EQ(first_download_provider(list)->host, "down");

    write_providers(cfg, list);
    const Json stored = cfg.get("providers");
    // The stored "Upload" has become "upload", as records are written in their current form and
    // not as they were read.
    EXPECT_EQ(stored[0]["usage"], "upload");
    EXPECT_EQ(stored[0]["enabled"], false);
    // Only the disabled record carries the field; one that was enabled by default gains no entry
    // from the round trip.
    EXPECT_FALSE(stored[1].contains("enabled"));
    EXPECT_EQ(stored[2]["password"], "p");
    EXPECT_EQ(read_providers(cfg)[2].username, "u");

    cfg.set("providers", "garbage");
    EXPECT_TRUE(read_providers(cfg).empty());
    // The list reader drops entries that are no objects, although from_json alone would turn them
    // into default records. Of three entries one is left.
    cfg.set("providers", Json::array({"not a record", 5, {{"host", "h"}}}));
    ASSERT_EQ(read_providers(cfg).size(), 1u);
    EXPECT_EQ(read_providers(cfg)[0].host, "h");
}

TEST(ProviderRecord, ARecordWithoutServerIsNeverChosen) {
    // Parsing keeps records with an empty or blank host, as the use of list[0] and list[1] below
    // shows; it is the choice of a provider that skips them.
    const auto list = parse_providers(Json::array({{{"host", ""}, {"usage", "both"}},
                                                   {{"host", "  "}, {"usage", "both"}},
                                                   {{"name", "real"}, {"host", "news.example"}, {"usage", "both"}}}));
    EXPECT_EQ(first_upload_provider(list)->name, "real");
    EXPECT_EQ(first_download_provider(list)->name, "real");
    // With no usable record in the list the result is empty, so callers must test it before
    // dereferencing.
    EXPECT_FALSE(first_upload_provider({list[0], list[1]}));
    EXPECT_FALSE(first_download_provider({list[0], list[1]}));
}

// ---- snapshots -----------------------------------------------------------------------

TEST(UploadSettings, SnapshotReadsTheNamesThePagesWrite) {
    // Similar names are stored with conflicting values, solid_archive against solid_blocks and
    // par_redundancy against par2_redundancy, so reading the wrong one of a pair would show in the
    // result.
    StoredSettings s(Json{{"solid_archive", false},
                          {"solid_blocks", true},
                          {"par_redundancy", "15"},
                          {"par2_redundancy", 50},
                          {"pw_auto_length", 12},
                          {"password_mode", "custom"},
                          {"manual_password", " pw "},
                          {"custom_part_size_mb", 250},
                          {"par_block_size", "1 MB"},
                          {"nyuu_random_email", "false"},
                          {"nyuu_from_email", "a@b.c"},
                          {"newsgroups", "x.y, __none__ ,, z.w"},
                          {"auto_inject_files", Json::array({"/a", "/b"})},
                          {"include_files", Json::array({"/b", "/c"})},
                          {"webhooks", Json::array({{{"url", "1"}}, {{"url", "2"}, {"enabled", false}}, 7})},
                          {"providers", Json::array({{{"host", "h"}, {"ssl", "false"}, {"usage", "Beides"}}})}});
    const UploadSettings u = read_upload_settings(*s.cfg);
    EXPECT_FALSE(u.solid_archive);
    EXPECT_EQ(u.par_redundancy, 15);
    EXPECT_EQ(u.pw_auto_length, 12);
    // The stored "custom" is not taken over and the mode becomes "auto", yet the manual password
    // is still read, with its blanks intact.
    EXPECT_EQ(u.password_mode, "auto");
    EXPECT_EQ(u.manual_password, " pw ");
    EXPECT_EQ(u.custom_part_size_mb, 250);
    EXPECT_EQ(u.part_count_divider, std::nullopt);
    EXPECT_EQ(u.par_block_size, "1 MB");
    EXPECT_EQ(u.par_distribution, "pow2");
    EXPECT_FALSE(u.nyuu_random_email);
    EXPECT_EQ(u.nyuu_from_email, "a@b.c");
    // The snapshot filters more than the key does: the entry "__none__" is removed along with the
    // empty one, leaving two groups.
    EXPECT_EQ(u.newsgroups, (std::vector<std::string>{"x.y", "z.w"}));
    // Both file lists are joined in order, auto_inject_files first, and "/b", which is in both,
    // appears once.
    EXPECT_EQ(u.inject_files, (std::vector<std::string>{"/a", "/b", "/c"}));
    // Of three entries one remains: the second is disabled and 7 is no object. A webhook without
    // an "enabled" field counts as enabled.
    ASSERT_EQ(u.webhooks.size(), 1u);
    EXPECT_EQ(u.webhooks[0]["url"], "1");
    ASSERT_TRUE(u.provider);
    EXPECT_EQ(u.provider->host, "h");
    EXPECT_FALSE(u.provider->ssl);
    EXPECT_EQ(u.word_size, 64);
    EXPECT_EQ(u.dictionary_size, "64m");
}

TEST(UploadSettings, WithoutStoreEveryDefault) {
    const UploadSettings u = read_upload_settings(nullptr);
    EXPECT_EQ(u.processing_mode, "sequential");
    EXPECT_EQ(u.upload_order_mode, "fifo");
    EXPECT_EQ(u.article_size, 768000);
    // The processor's own default (the defaults table holds two groups).
    EXPECT_EQ(u.newsgroups, std::vector<std::string>{"alt.binaries.boneless"});
    EXPECT_EQ(u.data_dir, default_data_dir());
    EXPECT_FALSE(u.provider);
    // A named pointer gives the null its type, so the calls below need no cast.
    const ConfigManager* none = nullptr;
    EXPECT_EQ(get(none, DOWNLOAD_DIR), default_download_dir());
    EXPECT_EQ(get(none, DL_DISK_EMERGENCY_PERCENT), 80);
    EXPECT_TRUE(get(none, DL_RENAME_NZB));
}

TEST(DownloadSettings, SnapshotTakesStoredValuesAndDownloadProvider) {
    // Empty values are stored on purpose, to tell "set to empty" from "not set": only the latter
    // brings in a default.
    StoredSettings s(Json{{"download_dir", ""},
                          {"dl_junk_extensions", Json::array()},
                          {"dl_retry_count", "5"},
                          {"providers", Json::array({{{"host", "up"}, {"usage", "upload"}},
                                                     {{"host", "down"}, {"usage", "Download"}}})}});
    // The keys the download side reads them with.
    EXPECT_EQ(get(*s.cfg, DOWNLOAD_DIR), "");  // a stored empty folder stays empty
    // A stored empty list is respected, so the five default extensions do not return.
    EXPECT_TRUE(get(*s.cfg, DL_JUNK_EXTENSIONS).empty());
    EXPECT_EQ(get(*s.cfg, DL_RETRY_COUNT), 5);
    // The provider is found in three steps: get() yields the raw list, parse_providers() makes
    // records of it, and the choice skips "up", which allows upload only.
    const auto provider = first_download_provider(parse_providers(get(*s.cfg, PROVIDERS)));
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->host, "down");
}

}  // namespace
}  // namespace corvan
