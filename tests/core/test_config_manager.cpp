/*
 * Checks the settings store end to end by building ConfigManager objects on scratch folders and
 * comparing three views of the result: what the object returns, what the folder holds and what was
 * logged. The helpers at the top read the folder without the store, decrypting config.json with
 * the .config_key beside it, so a fault in memory and a fault on disk show up separately. Many
 * tests let one manager write and go out of scope, then change the files or open a second manager
 * on the same folder to see what was persisted. Order matters throughout: a LogCapture has to
 * exist before the action whose lines it should hold.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/settings/config_manager.h"
#include "core/settings/fernet.h"
#include "support/full_tmpfs.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ScratchDir;
using testing::read_file;

// Name by which the captured log lines are filtered. It has to equal the name the store logs
// under: with a wrong one the filter finds nothing, and a check that some line is absent would
// pass without testing anything.
constexpr const char* LOGGER = "src.core.config_manager";

// Gives the raw content of the key file, including a line end if there is one. It is read from
// disk again at every call, so it follows a key that was replaced in between.
std::string key_of(const fs::path& dir) { return read_file(dir / ".config_key"); }

// The plaintext of the settings file, decrypted with the folder's own key.
std::string plaintext_of(const fs::path& dir) {
    // Line ends are stripped before decrypting because a token may have been given one by hand, as
    // a row of LoadTable does; the encoded token itself contains none.
    std::string token = read_file(dir / "config.json");
    while (!token.empty() && token.back() == '\n') token.pop_back();
    return Fernet(key_of(dir)).decrypt(token);
}

// Reads what is on disk, not what a manager holds in memory, so a change that was set but not
// saved does not appear here.
Json stored_doc(const fs::path& dir) { return Json::parse(plaintext_of(dir)); }

// Writes `doc` as the settings file of `dir`, encrypted with the folder's key.
void write_stored(const fs::path& dir, const Json& doc) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // manager built on the next line reads the complete token. The folder must already hold a key,
    // which is why callers first let a ConfigManager seed it.
    std::ofstream(dir / "config.json", std::ios::binary | std::ios::trunc)
        << Fernet(key_of(dir)).encrypt(doc.dump(2, ' ', false));
}

// Collects the files that the store set aside as unusable. Directory order is unspecified, so
// callers check the count before they look at an entry.
std::vector<fs::path> aside_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        // rfind with start position 0 can match at the very beginning or not at all, which makes
        // it a prefix test that does not scan the rest of the name.
        if (e.path().filename().string().rfind("config.json.corrupt-", 0) == 0) out.push_back(e.path());
    }
    return out;
}

// Returns the keys in iteration order, so comparing two results checks the order of the entries as
// well as their presence.
std::vector<std::string> keys_of(const Json& obj) {
    std::vector<std::string> keys;
    for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
    return keys;
}

unsigned mode_of(const fs::path& p) {
    // Zeroed first because the result of stat is not checked: for a path that does not exist the
    // function then yields 0, which fails the comparison with 0600 instead of comparing leftover
    // stack bytes.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits and keeps the nine permission bits; a regular file with
    // mode 0100600 gives 0600.
    return st.st_mode & 0777;
}

// ---- defaults table ---------------------------------------------------------------------

TEST(SettingsDefaults, KeysValuesAndOrder) {
    // Pins the table as a contract. The order is part of it, because the first settings file is
    // written in this order and loaded documents are arranged by it, so adding, removing or moving
    // a key means changing the list below too.
    const Json& d = ConfigManager::DEFAULTS();
    const std::vector<std::string> expected_keys = {
        "version", "language", "first_run", "autostart", "minimize_to_tray", "start_minimized",
        "processing_mode", "concurrency", "expert_mode", "part_size_mode", "part_size_mb",
        "part_size_divider", "compression_method", "dictionary_size", "word_size", "solid_blocks",
        "encrypt_headers", "par2_redundancy", "par2_block_size", "par2_distribution", "password_mode",
        "password_length", "password_charset", "password_manual", "providers", "newsgroups",
        "random_email", "fixed_email", "article_size", "thread_pool_size", "nzb_output_dir",
        "mapping_output_dir", "mapping_format", "watch_folders", "vpn_enabled", "vpn_config_path",
        "vpn_type", "vpn_kill_switch", "vpn_auth_user", "vpn_auth_pass", "vpn_profiles",
        "vpn_active_profile_id", "disk_guard_enabled", "disk_guard_min_free_gb", "disk_emergency_percent",
        "ram_mode_enabled", "auto_inject_files", "cleanup_archives", "cleanup_originals",
        "cleanup_logs_days", "forum_profiles", "forum_anti_spam_seconds", "webhooks", "posting_templates",
        "qbittorrent", "sabnzbd", "nzbget", "myjdownloader", "newznab_indexers", "rss_category_mapping",
        "cloud_backup_mode", "cloud_backup_never_delete", "process_niceness", "admin_mode_password"};
    EXPECT_EQ(keys_of(d), expected_keys);

    EXPECT_EQ(keys_of(d["qbittorrent"]), (std::vector<std::string>{"enabled", "host", "port", "username", "password"}));
    EXPECT_EQ(keys_of(d["sabnzbd"]), (std::vector<std::string>{"enabled", "host", "port", "api_key"}));
    EXPECT_EQ(keys_of(d["nzbget"]), (std::vector<std::string>{"enabled", "host", "port", "username", "password"}));
    EXPECT_EQ(keys_of(d["myjdownloader"]), (std::vector<std::string>{"enabled", "email", "password", "device"}));

    // Every number is an integer.
    std::function<void(const Json&)> no_floats = [&](const Json& j) {
        EXPECT_FALSE(j.is_number_float()) << j.dump();
        // Arrays and maps are walked recursively and a scalar ends the descent. The lambda sits in
        // a std::function because a plain auto lambda cannot call itself by its own name.
        if (j.is_structured()) for (const auto& v : j) no_floats(v);
    };
    no_floats(d);

    EXPECT_EQ(d["article_size"], 768000);
    EXPECT_EQ(d["newsgroups"], Json::array({"alt.binaries.boneless", "alt.binaries.test"}));
    // A null in the table is a real entry: the key is listed, but get() on it hands back the
    // caller's fallback, as GetTable shows.
    EXPECT_TRUE(d["part_size_divider"].is_null());
    EXPECT_TRUE(d["rss_category_mapping"].is_object());
    EXPECT_TRUE(d["rss_category_mapping"].empty());
    EXPECT_EQ(d["nzbget"]["port"], 6789);
}

// ---- construction and loading -----------------------------------------------------------

TEST(ConfigManager, FirstStartCreatesFolderKeyAndDefaultsFile) {
    ScratchDir tmp;
    // None of these three levels exists yet, so the constructor has to create the parents as well
    // as the last folder.
    const fs::path dir = tmp / "a" / "b" / "data";
    LogCapture logs;
    ConfigManager cfg(dir);

    const std::string key = key_of(dir);
    // A Fernet key is 32 bytes in base64: eleven groups of four characters make 44, and the last
    // group carries only two bytes, hence the single '=' at the end.
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(key.back(), '=');
    // Both files must be readable and writable by the owner alone, since the key opens everything
    // that the settings file protects.
    EXPECT_EQ(mode_of(dir / ".config_key"), 0600u);
    EXPECT_EQ(mode_of(dir / "config.json"), 0600u);

    // The plaintext is the defaults table in its order, indented by two, UTF-8, no final line end.
    const std::string plain = plaintext_of(dir);
    EXPECT_EQ(plain, ConfigManager::DEFAULTS().dump(2, ' ', false));
    EXPECT_NE(plain.find("\n  \"providers\": [],\n"), std::string::npos);
    EXPECT_NE(plain.find("\n  \"rss_category_mapping\": {},\n"), std::string::npos);
    // The leading line end and the two blanks tie the match to a top-level key, and the nested
    // entries are indented by four. An empty list or map stays on one line, as the two checks
    // before this one require.
    EXPECT_NE(plain.find("\n  \"newsgroups\": [\n    \"alt.binaries.boneless\",\n    \"alt.binaries.test\"\n  ],\n"),
              std::string::npos);
    EXPECT_EQ(plain.back(), '}');

    const auto lines = logs.from(LOGGER);
    // Must stop the test when it fails, because the next checks index the first two lines. More
    // lines are allowed, such as the one for the save.
    ASSERT_GE(lines.size(), 2u);
    // The order of the two lines shows that the key is dealt with before the settings file is
    // looked for.
    EXPECT_EQ(lines[0].message, "New encryption key generated.");
    EXPECT_EQ(lines[1].message, "No config file found, using defaults.");

    // The fallbacks given here differ from the table (32 against 64, "32m" against "64m", false
    // against true), so a lookup that missed the key and returned the fallback would be noticed.
    EXPECT_EQ(cfg.get("word_size", 32), 64);
    EXPECT_EQ(cfg.get("dictionary_size", "32m"), "64m");
    EXPECT_EQ(cfg.get("ram_mode_enabled", false), true);
    EXPECT_EQ(cfg.get("nzbget.port"), 6789);
    EXPECT_EQ(cfg.get("qbittorrent.port"), 8080);
}

TEST(ConfigManager, SecondStartLoadsWithoutWriting) {
    ScratchDir tmp;
    { ConfigManager first(tmp.path()); first.set("language", "de"); }
    // Taken after the first manager is gone. Encrypting the same document again gives a different
    // token, so equal bytes further down prove that loading did not rewrite the file, even with
    // identical content.
    const std::string before = read_file(tmp / "config.json");
    LogCapture logs;
    ConfigManager second(tmp.path());
    EXPECT_EQ(second.get("language"), "de");
    EXPECT_EQ(read_file(tmp / "config.json"), before);
    EXPECT_EQ(logs.from(LOGGER, "Config loaded and decrypted.").size(), 1u);
    EXPECT_TRUE(logs.from(LOGGER, "Config saved").empty());
}

// One way of finding the folder at start, with the expected outcome. LoadTable seeds a folder,
// lets prepare alter it, starts a manager and compares.
struct LoadCase {
    const char* name;
    // Prepares the folder (which already holds a key and a settings file with language "de").
    std::function<void(const fs::path&)> prepare;
    const char* log_line;    // expected error line ("" for none)
    bool defaults;           // the document falls back to the defaults
    // Separate from defaults because a missing settings file also leads to the defaults but leaves
    // nothing to preserve.
    bool kept_aside;         // the old file is preserved beside the new one
};

// The rows fail at two stages. A token that does not open with the key gives the decryption line;
// one that opens but holds no usable document gives the load error line. When the key file is
// gone, the existing token meets a different key, so that row belongs to the first group.
TEST(ConfigManager, LoadTable) {
    const std::vector<LoadCase> cases = {
        {"valid file", [](const fs::path&) {}, "", false, false},
        {"line end added to the token",
         [](const fs::path& d) { std::ofstream(d / "config.json", std::ios::app) << "\n"; }, "", false, false},
        {"no settings file", [](const fs::path& d) { fs::remove(d / "config.json"); }, "", true, false},
        {"key file gone", [](const fs::path& d) { fs::remove(d / ".config_key"); },
         "Config decryption failed (key mismatch). Resetting to defaults.", true, true},
        {"empty file", [](const fs::path& d) { std::ofstream(d / "config.json", std::ios::trunc); },
         "Config decryption failed (key mismatch). Resetting to defaults.", true, true},
        {"truncated token",
         [](const fs::path& d) {
             // Half a token fails authentication, so nothing of the part that survived is taken
             // over.
             const std::string t = read_file(d / "config.json");
             std::ofstream(d / "config.json", std::ios::binary | std::ios::trunc) << t.substr(0, t.size() / 2);
         },
         "Config decryption failed (key mismatch). Resetting to defaults.", true, true},
        {"one character changed",
         [](const fs::path& d) {
             std::string t = read_file(d / "config.json");
             // Picking 'B' where the character is already 'A' guarantees a real change. The
             // signature of a Fernet token covers its whole content, so one altered character is
             // enough to reject it.
             t[t.size() / 2] = t[t.size() / 2] == 'A' ? 'B' : 'A';
             std::ofstream(d / "config.json", std::ios::binary | std::ios::trunc) << t;
         },
         "Config decryption failed (key mismatch). Resetting to defaults.", true, true},
        {"plain JSON instead of a token",
         [](const fs::path& d) { std::ofstream(d / "config.json", std::ios::trunc) << R"({"language": "fr"})"; },
         "Config decryption failed (key mismatch). Resetting to defaults.", true, true},
        {"token of text that is not JSON",
         [](const fs::path& d) {
             // Encrypted with the right key, so decryption succeeds and the parser is what fails.
             // The word secretpw is a marker: parser errors tend to quote the input, and the log
             // is searched for it below.
             std::ofstream(d / "config.json", std::ios::trunc) << Fernet(key_of(d)).encrypt("{\"a\": secretpw");
         },
         "Config load error: ", true, true},
        {"token of a JSON list",
         [](const fs::path& d) { std::ofstream(d / "config.json", std::ios::trunc) << Fernet(key_of(d)).encrypt("[1, 2]"); },
         "Config load error: ", true, true},
        {"token of invalid UTF-8",
         [](const fs::path& d) {
             // The byte 0xff cannot occur in UTF-8, so the token opens and the text inside is
             // refused.
             std::ofstream(d / "config.json", std::ios::trunc) << Fernet(key_of(d)).encrypt("{\"a\": \"\xff\"}");
         },
         "Config load error: ", true, true},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own folder, so a key or an aside file from one row cannot influence
        // the next.
        ScratchDir tmp;
        { ConfigManager seed(tmp.path()); seed.set("language", "de"); }
        c.prepare(tmp.path());
        const bool had_file = fs::exists(tmp / "config.json");
        // Read after prepare, because the copy set aside must equal the damaged file the manager
        // found, not the one that was seeded.
        const std::string old_bytes = had_file ? read_file(tmp / "config.json") : "";

        LogCapture logs;
        ConfigManager cfg(tmp.path());

        EXPECT_EQ(cfg.get("language"), c.defaults ? "en" : "de");
        // Tests the first character, so an empty string skips the log check for rows that expect
        // no error line.
        if (*c.log_line) {
            EXPECT_EQ(logs.from(LOGGER, c.log_line).size(), 1u);
            EXPECT_EQ(logs.from(LOGGER, c.log_line)[0].level, spdlog::level::err);
        }
        EXPECT_TRUE(logs.never_contains("secretpw"));  // nothing of the plaintext reaches the log

        const auto aside = aside_files(tmp.path());
        if (c.kept_aside) {
            // Ends the test if the count is wrong, since the next line would otherwise index an
            // empty vector.
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(read_file(aside[0]), old_bytes);  // preserved byte for byte
        } else {
            EXPECT_TRUE(aside.empty());
        }
        // Whatever happened, the folder now holds a settings file that opens with its key.
        EXPECT_EQ(stored_doc(tmp.path())["language"], c.defaults ? "en" : "de");
    }
}

TEST(ConfigManager, KeyFileTable) {
    // The content is written as the key file before any manager has touched the folder, so the
    // store has to use it rather than generate one.
    struct Case {
        const char* name;
        std::string content;
        bool opens;
    };
    const std::string good = Fernet::generate_key();
    const std::vector<Case> cases = {
        {"exact key", good, true},
        {"line end added by hand", good + "\r\n", true},
        {"blanks around", "  \t" + good + " \n", true},
        {"ten characters", "0123456789", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir tmp;
        tmp.write(".config_key", c.content);
        if (c.opens) {
            ConfigManager cfg(tmp.path());
            // A write followed by a second manager shows that surrounding blanks are ignored the
            // same way on both starts; if one start used the raw text, the second could not open
            // the file.
            cfg.set("language", "it");
            ConfigManager again(tmp.path());
            EXPECT_EQ(again.get("language"), "it");
        } else {
            EXPECT_THROW(ConfigManager{tmp.path()}, std::exception);
            // The constructor has to give up before it writes settings: a malformed key must
            // neither be replaced nor leave a file behind.
            EXPECT_FALSE(fs::exists(tmp / "config.json"));
        }
        // Holds for both outcomes, so even an accepted key with blanks around it is left on disk
        // exactly as the user wrote it.
        EXPECT_EQ(read_file(tmp / ".config_key"), c.content);  // never rewritten
    }
}

TEST(ConfigManager, StoredDocumentIsLaidOverTheDefaults) {
    ScratchDir tmp;
    { ConfigManager seed(tmp.path()); }
    // Starts from an empty map, so most of the table's keys are missing in the file and must be
    // filled in at load.
    Json stored = Json::object();
    stored["download_dir"] = "/srv/dl";          // unknown to the table
    stored["concurrency"] = nullptr;             // stored null stays null
    stored["qbittorrent"] = {{"host", "nas"}};   // completed from the table
    stored["newsgroups"] = Json::array({"alt.binaries.one"});
    stored["cleanup_archives"] = false;
    stored["disk_guard_min_free_gb"] = 20.0;     // a float stays a float
    write_stored(tmp.path(), stored);

    ConfigManager cfg(tmp.path());
    EXPECT_EQ(cfg.get("article_size"), 768000);
    EXPECT_TRUE(cfg.get_all()["concurrency"].is_null());
    // Same stored null as above, seen through get(): it counts as not set and yields the fallback
    // 1, while get_all() shows the null itself.
    EXPECT_EQ(cfg.get("concurrency", 1), 1);
    EXPECT_EQ(cfg.get("qbittorrent"), (Json{{"enabled", false}, {"host", "nas"}, {"port", 8080}, {"username", ""},
                                             {"password", ""}}));
    // The stored map held only host, yet host comes second, after enabled: a nested map takes its
    // order from the table too.
    EXPECT_EQ(keys_of(cfg.get("qbittorrent")), keys_of(ConfigManager::DEFAULTS()["qbittorrent"]));
    EXPECT_EQ(cfg.get("newsgroups"), Json::array({"alt.binaries.one"}));
    EXPECT_EQ(cfg.get("cleanup_archives", true), false);
    EXPECT_TRUE(cfg.get("disk_guard_min_free_gb").is_number_float());

    // Table keys first in table order, then the unknown key.
    auto keys = keys_of(cfg.get_all());
    // Five of the six stored keys belong to the table and take their places there, so the document
    // grows by one. The unknown key was first in the file and still ends up last.
    EXPECT_EQ(keys.size(), ConfigManager::DEFAULTS().size() + 1);
    EXPECT_EQ(keys.back(), "download_dir");

    // It survives a save and a load; factory_reset removes it and keeps the key.
    cfg.save();
    // A fresh manager is used because the one in memory would return the value whether or not it
    // had reached the file.
    EXPECT_EQ(ConfigManager(tmp.path()).get("download_dir"), "/srv/dl");
    const std::string key_before = key_of(tmp.path());
    LogCapture logs;
    cfg.factory_reset();
    EXPECT_EQ(logs.from(LOGGER, "FACTORY RESET initiated.").size(), 1u);
    // The key must outlast the reset: tokens made by encrypt_secret under it would otherwise no
    // longer open.
    EXPECT_EQ(key_of(tmp.path()), key_before);
    EXPECT_EQ(plaintext_of(tmp.path()), ConfigManager::DEFAULTS().dump(2, ' ', false));
    EXPECT_TRUE(cfg.get("download_dir").is_null());
}

// ---- dotted paths -------------------------------------------------------------------------

TEST(ConfigManager, GetTable) {
    ScratchDir tmp;
    ConfigManager cfg(tmp.path());
    cfg.set("a..b", 5);  // the empty segment is a key like any other
    cfg.set("flags", Json{{"zero", 0}, {"empty", ""}, {"list", Json::array()}, {"map", Json::object()}});

    // One lookup: the dotted path, the fallback handed to get() and the value that must come back.
    struct Case {
        const char* key;
        Json def;
        Json expected;
    };
    // Wherever a stored value is expected, the fallback differs from it, so returning the wrong
    // one cannot go unnoticed. Segments are map keys and not list positions, which is why
    // "newsgroups.0" gives the fallback.
    const std::vector<Case> cases = {
        {"qbittorrent.host", "dflt", ""},
        {"qbittorrent.port", 1, 8080},
        {"qbittorrent.port.deeper", "dflt", "dflt"},   // a number on the way
        {"newsgroups.0", "dflt", "dflt"},              // a list on the way
        {"", "dflt", "dflt"},                          // the empty key
        {"missing", "dflt", "dflt"},
        {"missing.child", nullptr, nullptr},
        {"part_size_divider", 7, 7},                    // stored null reads as the default
        {"a..b", 0, 5},
        {"flags.zero", 9, 0},                           // falsy values are returned as stored
        {"flags.empty", "x", ""},
        {"flags.list", "x", Json::array()},
        {"flags.map", "x", Json::object()},
    };
    for (const auto& c : cases) EXPECT_EQ(cfg.get(c.key, c.def), c.expected) << c.key;
}

TEST(ConfigManager, SetCreatesMapsKeepsOrderAndKinds) {
    ScratchDir tmp;
    ConfigManager cfg(tmp.path());
    // Baseline for the count below. Of the six calls, the ones on language and version reuse
    // existing keys, so four new top-level keys are expected.
    const auto table_size = ConfigManager::DEFAULTS().size();

    cfg.set("new1.inner.leaf", 1);
    cfg.set("language.sub", "x");      // a text on the way is replaced by a map
    cfg.set("version", "2.0.0");        // replacing keeps the place
    cfg.set("zeta", 20.0);
    cfg.set("alpha", 768000);
    // Stores a null under the key and does not erase it, so the key is still listed and survives a
    // reload.
    cfg.set("nothing", nullptr);

    const Json all = cfg.get_all();
    auto keys = keys_of(all);
    EXPECT_EQ(keys[0], "version");
    EXPECT_EQ(keys[1], "language");
    // Has to stop the test on failure, since the next check steps back four entries from the end.
    ASSERT_EQ(keys.size(), table_size + 4);
    EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
              (std::vector<std::string>{"new1", "zeta", "alpha", "nothing"}));
    EXPECT_EQ(all["new1"], (Json{{"inner", {{"leaf", 1}}}}));
    EXPECT_EQ(all["language"], (Json{{"sub", "x"}}));
    EXPECT_TRUE(all.contains("nothing"));

    // Kinds and order survive the file.
    const Json reloaded = ConfigManager(tmp.path()).get_all();
    EXPECT_EQ(keys_of(reloaded), keys);
    EXPECT_TRUE(reloaded["zeta"].is_number_float());
    // The ".0" in the text is what lets the parser read the number back as a float; written as 20
    // it would return as an integer.
    EXPECT_EQ(reloaded["zeta"].dump(), "20.0");
    EXPECT_TRUE(reloaded["alpha"].is_number_integer());
    EXPECT_TRUE(reloaded["nothing"].is_null());
}

TEST(ConfigManager, UpdateMergesDeeplyAndWritesOnce) {
    ScratchDir tmp;
    ConfigManager cfg(tmp.path());
    // Set before the log is captured, so that its own save is not counted with the update's.
    cfg.set("newsgroups", Json::array({"a", "b", "c"}));

    LogCapture logs;
    cfg.update(Json{{"qbittorrent", {{"port", 9090}}},
                    {"newsgroups", Json::array({"z"})},   // lists replace whole
                    {"language", {{"now", "a map"}}},      // a map replaces a text
                    {"fresh", 1}});
    // Four top-level keys changed with one line logged, so update() merges everything first and
    // saves once, not per key.
    EXPECT_EQ(logs.from(LOGGER, "Config saved (encrypted).").size(), 1u);

    const Json q = cfg.get("qbittorrent");
    EXPECT_EQ(q["port"], 9090);
    EXPECT_EQ(keys_of(q), keys_of(ConfigManager::DEFAULTS()["qbittorrent"]));
    EXPECT_EQ(cfg.get("newsgroups"), Json::array({"z"}));
    EXPECT_EQ(cfg.get("language.now"), "a map");
    EXPECT_EQ(keys_of(cfg.get_all()).back(), "fresh");

    // An empty update still writes the file once (a new token every time).
    const std::string before = read_file(tmp / "config.json");
    cfg.update(Json::object());
    // A Fernet token contains a random initialisation vector and a timestamp, so an unchanged
    // document still encrypts to other bytes and a rewrite can be detected.
    EXPECT_NE(read_file(tmp / "config.json"), before);
    EXPECT_EQ(logs.from(LOGGER, "Config saved (encrypted).").size(), 2u);

    EXPECT_THROW(cfg.update(Json::array({1})), std::invalid_argument);
    // The refused call must leave the file as the last good save wrote it.
    EXPECT_EQ(stored_doc(tmp.path())["qbittorrent"]["port"], 9090);
}

TEST(ConfigManager, DeepMergeRules) {
    // The JSON library takes a braced list as a map only if every element is a pair that starts
    // with a string. So {{"x", 1}} is a map, while {1, 2} is a list.
    Json base = {{"m", {{"a", 1}, {"b", {{"x", 1}}}}}, {"l", {1, 2}}, {"t", "text"}, {"keep", true}};
    // Merges into base in place. In "m", a stays, b gains y beside x and c is appended; "l" and
    // "t" are not maps on both sides, so the new value replaces the old one but keeps its
    // position; "new" is appended even though it is null.
    ConfigManager::_deep_merge(base, Json{{"m", {{"b", {{"y", 2}}}, {"c", 3}}}, {"l", {3}}, {"t", {{"k", 1}}},
                                          {"new", nullptr}});
    EXPECT_EQ(base.dump(),
              R"({"m":{"a":1,"b":{"x":1,"y":2},"c":3},"l":[3],"t":{"k":1},"keep":true,"new":null})");
    // A non-map replaces a map.
    ConfigManager::_deep_merge(base, Json{{"m", 0}});
    EXPECT_EQ(base["m"], 0);
}

TEST(ConfigManager, ValuesPassByCopy) {
    ScratchDir tmp;
    ConfigManager cfg(tmp.path());
    // Covers both directions: values handed in and values handed out. If either were shared, one
    // of the changes below would show up in the final lookup.
    Json mine = Json::array({"one"});
    cfg.set("list", mine);
    mine.push_back("two");                                // the caller's change stays with the caller
    Json got = cfg.get("list");
    got.push_back("three");
    Json all = cfg.get_all();
    all["list"] = "gone";
    EXPECT_EQ(cfg.get("list"), Json::array({"one"}));
    Json defaults_copy = cfg.get("qbittorrent");
    defaults_copy["port"] = 1;
    // The map came from the defaults because nothing had been stored for it, so a shared value
    // would have altered the table for the whole process.
    EXPECT_EQ(ConfigManager::DEFAULTS()["qbittorrent"]["port"], 8080);
}

TEST(ConfigManager, TypedGetters) {
    ScratchDir tmp;
    ConfigManager cfg(tmp.path());
    // One value of each kind, so every getter can be asked for a kind it does not serve. A
    // mismatch gives the fallback and does not throw.
    cfg.update(Json{{"s", "text"}, {"i", 42}, {"f", 2.9}, {"neg", -2.9}, {"b", true}, {"n", nullptr}, {"huge", 1e300}});

    EXPECT_EQ(cfg.get_string("s", "d"), "text");
    // A number is not turned into text, so the fallback comes back.
    EXPECT_EQ(cfg.get_string("i", "d"), "d");
    EXPECT_EQ(cfg.get_string("n", "d"), "d");
    EXPECT_EQ(cfg.get_int("i", 0), 42);
    EXPECT_EQ(cfg.get_int("f", 0), 2);
    // Conversion cuts towards zero: -2.9 becomes -2, where rounding down would give -3.
    EXPECT_EQ(cfg.get_int("neg", 0), -2);
    // 1e300 fits no integer type, and converting such a double is undefined in C++, so the range
    // has to be checked before the cast; here the fallback 7 is returned.
    EXPECT_EQ(cfg.get_int("huge", 7), 7);
    EXPECT_EQ(cfg.get_int("b", 7), 7);  // a boolean is not a number
    EXPECT_EQ(cfg.get_int("s", 7), 7);
    EXPECT_DOUBLE_EQ(cfg.get_double("f", 0), 2.9);
    EXPECT_DOUBLE_EQ(cfg.get_double("i", 0), 42.0);
    EXPECT_DOUBLE_EQ(cfg.get_double("missing", 1.5), 1.5);
    EXPECT_TRUE(cfg.get_bool("b", false));
    EXPECT_TRUE(cfg.get_bool("i", true));
    // The stored false wins over the fallback true, so a false value is not mistaken for a missing
    // one.
    EXPECT_FALSE(cfg.get_bool("cleanup_originals", true));
    EXPECT_EQ(cfg.get_int("qbittorrent.port", 0), 8080);
}

// ---- writing ---------------------------------------------------------------------------------

TEST(ConfigManager, NonAsciiIsWrittenAsUtf8) {
    ScratchDir tmp;
    ConfigManager cfg(tmp.path());
    cfg.set("backup_schedule", "Wöchentlich");
    const std::string plain = plaintext_of(tmp.path());
    // The literal is split after \xB6 because a hex escape takes in every hex digit that follows,
    // and the 'c' of the next part is one.
    EXPECT_NE(plain.find("\"backup_schedule\": \"W\xC3\xB6" "chentlich\""), std::string::npos);
    EXPECT_EQ(plain.find("\\u00f6"), std::string::npos);
}

TEST(ConfigManager, FailedSaveIsLoggedAndKeptInMemory) {
    ScratchDir tmp;
    const fs::path dir = tmp / "data";
    ConfigManager cfg(dir);
    // Takes the key file along with the settings file, so a save has no folder to write to.
    fs::remove_all(dir);  // the folder vanished under the running program

    LogCapture logs;
    EXPECT_NO_THROW(cfg.set("language", "nl"));
    const auto errors = logs.from(LOGGER, "Failed to save config: ");
    ASSERT_EQ(errors.size(), 1u);
    // The message must be longer than its fixed beginning, meaning that a reason follows it.
    EXPECT_GT(errors[0].message.size(), std::string("Failed to save config: ").size());
    EXPECT_EQ(cfg.get("language"), "nl");

    // The next successful save writes the change.
    fs::create_directories(dir);
    cfg.save();
    EXPECT_TRUE(fs::exists(dir / "config.json"));
}

// The last writes of the settings (a page's change, `last_backup`, the forum's
// `last_post_at`) on a data folder whose disk is full: kept in memory, shown, written by the
// store's own thread once there is room; a restart on a disk that stayed full finds the
// file as it was before (never reset to the defaults).
TEST(ConfigManager, LastWritesOnAFullDisk) {
    // One last write and what happens to the disk afterwards. Both stamps are missing from the
    // defaults table, so without the write they read as null.
    struct Row {
        const char* name;
        const char* key;
        Json value;
        bool room_comes_back;
    };
    const std::vector<Row> rows{
        {"page change, room comes back", "language", "nl", true},
        {"backup stamp, room comes back", "last_backup", "2026-12-29T07:00:00", true},
        {"forum stamp, room comes back", "forum.last_post_at", 1798527600, true},
        {"page change, disk stays full, restart", "language", "nl", false},
        {"forum stamp, disk stays full, restart", "forum.last_post_at", 1798527600, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir tmp;
        testing::FullTmpfs disk(tmp / "disk", "256k", false);
        // Mounting needs privileges that a test run may lack; the whole test is then reported as
        // skipped, not as failed.
        if (!disk.mounted) GTEST_SKIP() << "needs the right to mount a tmpfs";
        const fs::path dir = disk.where / "data";
        // The manager inside the lambda creates the folder, the key and a first settings file
        // while there is still room, and it is destroyed before the disk is filled.
        const Json before = [&] {
            ConfigManager first(dir);
            return first.get(row.key);
        }();

        // These three are declared outside the block that holds cfg, so they are destroyed after
        // it. The report callback refers to them and can run on the store's thread for as long as
        // cfg exists.
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::pair<bool, std::string>> reports;
        {
            ConfigManager cfg(dir);
            // A short pause lets the background retry notice the new room quickly; the wait below
            // allows 20 seconds for slow machines.
            cfg.set_retry_pause(std::chrono::milliseconds(20));
            cfg.set_save_report([&](bool saved, const std::string& error) {
                // The callback may run on the store's thread while the test reads the vector, so
                // both sides take the same mutex.
                std::lock_guard lock(m);
                reports.emplace_back(saved, error);
                cv.notify_all();
            });
            disk.fill();
            EXPECT_FALSE(cfg.save());
            cfg.set(row.key, row.value);
            // Must hold before the next line dereferences the reason.
            ASSERT_TRUE(cfg.unsaved_reason().has_value());
            EXPECT_NE(cfg.unsaved_reason()->find("No space left on device"), std::string::npos)
                << *cfg.unsaved_reason();
            EXPECT_EQ(cfg.get(row.key), row.value);  // kept in memory
            {
                std::lock_guard lock(m);
                // Two writes have failed by now, the save and the set, but a single report is
                // expected: the callback tells of a change of state and not of each attempt.
                ASSERT_EQ(reports.size(), 1u);  // told once, when the file stopped holding it
                EXPECT_FALSE(reports[0].first);
            }
            if (row.room_comes_back) {
                disk.make_room();
                std::unique_lock lock(m);
                // The lock is released during the wait so that the callback can add its report.
                // The predicate is tested first, so a report that arrived before the wait began is
                // not missed.
                ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return reports.size() >= 2; }));
                EXPECT_TRUE(reports[1].first);
                // Released before calling into the store again, so that the test is not holding
                // the mutex while a report may need it.
                lock.unlock();
                EXPECT_FALSE(cfg.unsaved_reason().has_value());
                EXPECT_EQ(ConfigManager(dir).get(row.key), row.value);  // the file holds it
            }
        }
        // The next start: with room the change is there; on a disk that stayed full the
        // file is the one before the change, whole.
        ConfigManager again(dir);
        EXPECT_EQ(again.get(row.key), row.room_comes_back ? row.value : before);
        // An empty list means the earlier file could still be opened: the failed writes did not
        // truncate it, or it would have been set aside as unusable.
        EXPECT_TRUE(aside_files(dir).empty());
    }
}

TEST(ConfigManager, SavesLeaveNoTemporaryFilesAndStayPrivate) {
    ScratchDir tmp;
    ConfigManager cfg(tmp.path());
    for (int i = 0; i < 20; ++i) cfg.set("n", i);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
    // Directory order is unspecified. After sorting, the key file comes first because '.' sorts
    // before 'c'.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".config_key", "config.json"}));
    // Checked after twenty saves, since a file that is replaced by a new one could lose the mode
    // of the first.
    EXPECT_EQ(mode_of(tmp / "config.json"), 0600u);
    EXPECT_EQ(stored_doc(tmp.path())["n"], 19);
}

// Many threads writing, merging and reading at once: every change lands, no read sees a
// half-made change, and the file always holds a whole document.
// A kill during a save leaves its temporary file: an old encrypted copy of every setting.
// The next start removes such leftovers (and only those).
TEST(ConfigManager, LeftoversOfInterruptedWritesAreRemovedAtLoad) {
    ScratchDir tmp;
    { ConfigManager first(tmp.path()); first.set("language", "de"); }
    const std::string old_token = read_file(tmp / "config.json");
    // A leftover is named with a dot, the target's name, ".tmp-" and a suffix. The following files
    // each miss one part of that pattern, and the folder at the end matches it but is not a file.
    tmp.write(".config.json.tmp-Xy12Ab", old_token);
    tmp.write("..config_key.tmp-Qw34Er", "half a key");  // the key file's name starts with a dot
    tmp.write(".config.json.tmp-", "not one of ours: no suffix");
    tmp.write("notes.config.json.tmp-1", "not one of ours");
    fs::create_directory(tmp / ".config.json.tmp-folder");

    LogCapture logs;
    ConfigManager cfg(tmp.path());
    EXPECT_EQ(cfg.get("language"), "de");
    EXPECT_FALSE(fs::exists(tmp / ".config.json.tmp-Xy12Ab"));
    EXPECT_FALSE(fs::exists(tmp / "..config_key.tmp-Qw34Er"));
    EXPECT_TRUE(fs::exists(tmp / ".config.json.tmp-"));
    EXPECT_TRUE(fs::exists(tmp / "notes.config.json.tmp-1"));
    EXPECT_TRUE(fs::is_directory(tmp / ".config.json.tmp-folder"));
    // Two lines for two removed files; the three near misses must cause none.
    EXPECT_EQ(logs.from(LOGGER, "Removed the leftover of an interrupted settings write").size(), 2u);
}

// Arrays nested thousands deep would overflow the stack in the merge, the copy and the
// writer: such a document is unusable (kept aside, defaults), and set/update refuse one.
TEST(ConfigManager, DeeplyNestedDocumentsAreRefused) {
    ScratchDir tmp;
    { ConfigManager first(tmp.path()); first.set("language", "de"); }
    constexpr int DEPTH = 200000;
    // Assembled as text, so the test itself does not need a value nested this deeply. The language
    // "fr" differs from the earlier "de" and the default "en", so the lookup below shows which
    // document was used.
    const std::string deep = "{\"language\": \"fr\", \"x\": " + std::string(DEPTH, '[') + std::string(DEPTH, ']') + "}";
    std::ofstream(tmp / "config.json", std::ios::binary | std::ios::trunc) << Fernet(key_of(tmp.path())).encrypt(deep);

    LogCapture logs;
    ConfigManager cfg(tmp.path());
    EXPECT_EQ(cfg.get("language"), "en");
    EXPECT_EQ(logs.from(LOGGER, "nested more than 64 levels deep").size(), 1u);
    EXPECT_EQ(aside_files(tmp.path()).size(), 1u);

    // The deepest document the store takes: 64 levels with the top map.
    Json ok = Json::array();
    // The empty list is level 1 and the 62 rounds bring it to 63; the top map of the store makes
    // 64.
    for (int i = 0; i < 62; ++i) ok = Json::array({ok});
    EXPECT_NO_THROW(cfg.set("fits", ok));
    // The path adds the map "a" between the top map and the value: 1 + 1 + 63 = 65 levels, one too
    // many.
    EXPECT_THROW(cfg.set("a.too_deep", ok), std::invalid_argument);
    // Here the additional level is a list around the value, again 65 with the top map.
    EXPECT_THROW(cfg.update(Json{{"too_deep", Json::array({ok})}}), std::invalid_argument);
    // The check comes before the merge takes effect, so a refused update leaves nothing in memory.
    EXPECT_FALSE(cfg.get_all().contains("too_deep"));
    EXPECT_EQ(ConfigManager(tmp.path()).get("fits"), ok);
}

TEST(ConfigManager, ConcurrentWritersAndReaders) {
    ScratchDir tmp;
    ConfigManager cfg(tmp.path());
    constexpr int kThreads = 6;
    constexpr int kRounds = 15;
    // Worker threads only raise this flag, and the single check follows once they have ended. It
    // is atomic because several threads may write it at the same moment.
    std::atomic<bool> torn{false};
    {
        // A jthread joins in its destructor, so leaving this block waits for every thread and the
        // checks after it see the final state.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop goes on changing it while the thread runs.
            threads.emplace_back([&, t] {
                const std::string mine = "worker" + std::to_string(t);
                for (int i = 0; i < kRounds; ++i) {
                    cfg.set(mine + ".count", i);
                    cfg.set("k" + std::to_string(t) + "_" + std::to_string(i), i);  // the top map grows
                    // The pair is written in one update: a reader sees both or neither.
                    cfg.update(Json{{"pair", {{"a", t * 1000 + i}, {"b", t * 1000 + i}}}});
                    const Json pair = cfg.get("pair");
                    // The value t * 1000 + i is different for each worker and round, as i stays
                    // below 15. Halves from two writers, such as 1003 and 2003, therefore cannot
                    // look equal.
                    if (pair["a"] != pair["b"]) torn = true;
                    // No other thread writes this worker's key, so it must read back its own last
                    // value even while others merge into the same document.
                    if (cfg.get(mine + ".count", -1) != i) torn = true;
                }
            });
        }
        threads.emplace_back([&] {
            for (int i = 0; i < kThreads * kRounds; ++i) {
                const Json all = cfg.get_all();
                // The reader may get here before the first update, so a missing pair is accepted.
                if (all.contains("pair") && all["pair"]["a"] != all["pair"]["b"]) torn = true;
                try {
                    const Json doc = Json::parse(plaintext_of(tmp.path()));
                    if (!doc.is_object()) torn = true;
                } catch (...) {
                    // A file caught half written fails to decrypt or parse and counts as torn. The
                    // catch is also needed because an exception that leaves a thread's function
                    // ends the program.
                    torn = true;
                }
            }
        });
    }
    EXPECT_FALSE(torn);
    const Json stored = stored_doc(tmp.path());
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(stored["worker" + std::to_string(t)]["count"], kRounds - 1);
        // Each of the 90 keys was written once, so a save or merge based on an outdated copy would
        // show up as a missing one.
        for (int i = 0; i < kRounds; ++i) EXPECT_EQ(stored["k" + std::to_string(t) + "_" + std::to_string(i)], i);
    }
    // The file must match memory after the last write, which fails if an older document reaches
    // the disk after a newer one.
    EXPECT_EQ(stored, cfg.get_all());
}

TEST(ConfigManagerSecrets, RoundTripUnderTheSettingsKeyOnly) {
    ScratchDir tmp;
    ConfigManager cfg(tmp / "a");
    const std::string secret = "p\xc3\xa4ss word";
    const std::string token = cfg.encrypt_secret(secret);
    EXPECT_EQ(token.find("word"), std::string::npos);
    EXPECT_EQ(Fernet(key_of(tmp / "a")).decrypt(token), secret);  // a plain Fernet token of the settings key
    EXPECT_EQ(cfg.decrypt_secret(token), secret);
    // A trailing line end is tolerated, as it is for the settings token.
    EXPECT_EQ(cfg.decrypt_secret(token + "\n"), secret);
    // The manager on folder "b" generates its own key, so the token does not open there. The
    // failure comes back as an empty optional, not as an exception.
    EXPECT_EQ(ConfigManager(tmp / "b").decrypt_secret(token), std::nullopt);
    EXPECT_EQ(cfg.decrypt_secret("not a token"), std::nullopt);
    EXPECT_EQ(cfg.decrypt_secret(""), std::nullopt);
}

}  // namespace
}  // namespace corvan
