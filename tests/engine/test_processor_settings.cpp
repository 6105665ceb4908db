// The processor reads its settings only through the typed keys (read_upload_settings).
// Each row is a stored value whose reading the processor names: its own defaults where
// the defaults table differs, the strict readings that fail a run, and every value whose
// conversion changed when the processor's own string-key reads gave way to the keys.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "support/processor_settings.h"
#include "support/stored_settings.h"

namespace corvan {
namespace {

using settings::SettingNumber;
using testing::processor_settings;

using Store = testing::StoredSettings;

struct Row {
    const char* name;
    Json stored;  // null: the processor has no settings store
    std::function<void(const UploadSettings&)> check;
};

void run_rows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.stored.is_null()) {
            row.check(processor_settings(nullptr));
        } else {
            Store store(row.stored);
            row.check(processor_settings(store.cfg.get()));
        }
    }
}

TEST(ProcessorSettings, TheProcessorsOwnDefaultsWhereTheTableDiffers) {
    auto processor_defaults = [](const UploadSettings& s) {
        EXPECT_FALSE(s.ram_mode_enabled);
        EXPECT_EQ(s.dictionary_size, "32m");
        EXPECT_EQ(s.word_size, 32);
        EXPECT_EQ(s.newsgroups, std::vector<std::string>{"alt.binaries.boneless"});
        EXPECT_EQ(s.pw_auto_length, 16);
        EXPECT_TRUE(s.inject_files.empty());
        EXPECT_TRUE(s.inject_problem.empty());
        EXPECT_EQ(s.disk_emergency_percent, (SettingNumber{90, true}));
    };
    run_rows({
        {"no settings store", nullptr, processor_defaults},
        {"stored nulls",
         Json{{"ram_mode_enabled", nullptr}, {"dictionary_size", nullptr}, {"word_size", nullptr},
              {"newsgroups", nullptr}, {"pw_auto_length", nullptr}, {"include_files", nullptr},
              {"auto_inject_files", nullptr}, {"disk_emergency_percent", nullptr}},
         processor_defaults},
        // A store holds the defaults table, whose values differ from the processor's.
        {"defaults table",
         Json::object(),
         [](const UploadSettings& s) {
             EXPECT_TRUE(s.ram_mode_enabled);
             EXPECT_EQ(s.dictionary_size, "64m");
             EXPECT_EQ(s.word_size, 64);
             EXPECT_EQ(s.newsgroups, (std::vector<std::string>{"alt.binaries.boneless", "alt.binaries.test"}));
         }},
    });
}

TEST(ProcessorSettings, ValuesTheRunRefusesStayRefused) {
    run_rows({
        {"password length as text", Json{{"pw_auto_length", "16"}},
         [](const UploadSettings& s) { EXPECT_EQ(s.pw_auto_length, std::nullopt); }},
        {"password length as a real", Json{{"pw_auto_length", 12.0}},
         [](const UploadSettings& s) { EXPECT_EQ(s.pw_auto_length, std::nullopt); }},
        {"password length beyond int", Json{{"pw_auto_length", 5000000000LL}},
         [](const UploadSettings& s) { EXPECT_EQ(s.pw_auto_length, std::numeric_limits<int>::max()); }},
        {"include files as comma text", Json{{"include_files", "/a,/b"}},
         [](const UploadSettings& s) {
             EXPECT_TRUE(s.inject_files.empty());
             EXPECT_EQ(s.inject_problem, "include_files is not a list of paths");
         }},
        {"inject list with a number", Json{{"auto_inject_files", Json::array({"/a", 7})}, {"include_files", Json::array({"/b"})}},
         [](const UploadSettings& s) {
             EXPECT_TRUE(s.inject_files.empty());
             EXPECT_EQ(s.inject_problem, "auto_inject_files is not a list of paths");
         }},
        {"both lists, each path once",
         Json{{"auto_inject_files", Json::array({"/a", "/b"})}, {"include_files", Json::array({"/b", "/c", "/a"})}},
         [](const UploadSettings& s) {
             EXPECT_EQ(s.inject_files, (std::vector<std::string>{"/a", "/b", "/c"}));
             EXPECT_TRUE(s.inject_problem.empty());
         }},
    });
}

// Each row: the value stored, what the processor made of it before its reads went
// through the keys, and what it makes of it now.
TEST(ProcessorSettings, ConversionsThatChangedWithTheTypedKeys) {
    run_rows({
        // was: any non-empty text was true
        {"switch stored as the text false", Json{{"header_obfuscation", "false"}, {"cleanup_archives", "off"},
                                                  {"force_reupload", "no"}, {"io_protection_enabled", "0"}},
         [](const UploadSettings& s) {
             EXPECT_FALSE(s.header_obfuscation);
             EXPECT_FALSE(s.cleanup_archives);
             EXPECT_FALSE(s.force_reupload);
             EXPECT_FALSE(s.io_protection_enabled);
         }},
        // was: a non-empty list was true
        {"switch stored as a list", Json{{"cleanup_originals", Json::array({1})}},
         [](const UploadSettings& s) { EXPECT_FALSE(s.cleanup_originals); }},
        // was: a webhook with "enabled": "false" was sent
        {"webhook switched off by text", Json{{"webhooks", Json::array({{{"url", "a"}, {"enabled", "false"}}, {{"url", "b"}}})}},
         [](const UploadSettings& s) {
             ASSERT_EQ(s.webhooks.size(), 1u);
             EXPECT_EQ(s.webhooks[0]["url"], "b");
         }},
        // was: a threshold kept as text failed every run before packing
        {"disk thresholds kept as text", Json{{"disk_guard_min_free_gb", "25"}, {"disk_emergency_percent", " 95.5 "}},
         [](const UploadSettings& s) {
             EXPECT_EQ(s.disk_guard_min_free_gb, (SettingNumber{25, true}));
             EXPECT_EQ(s.disk_emergency_percent, (SettingNumber{95.5, false}));
         }},
        // was: the leading digits counted
        {"number with trailing letters", Json{{"process_niceness", "5abc"}, {"custom_part_size_mb", "12abc"}},
         [](const UploadSettings& s) {
             EXPECT_EQ(s.process_niceness, 0);
             EXPECT_EQ(s.custom_part_size_mb, std::nullopt);
         }},
        // was: wrapped around to a negative size
        {"integer beyond int", Json{{"article_size", 5000000000LL}},
         [](const UploadSettings& s) { EXPECT_EQ(s.article_size, 768000); }},
        // was: the value's JSON text ("true", "1.5") became the folder
        {"folder stored as no text", Json{{"data_dir", true}, {"nzb_output_dir", 1.5}},
         [](const UploadSettings& s) {
             EXPECT_EQ(s.data_dir, settings::default_data_dir());
             EXPECT_EQ(s.nzb_output_dir, "");
         }},
        // was: a block size of one byte
        {"PAR2 block size as a real", Json{{"par_block_size", 1.5}}, [](const UploadSettings& s) {
             EXPECT_EQ(s.par_block_size, std::nullopt);
             EXPECT_TRUE(std::holds_alternative<std::monostate>(par2_options(s).block_size));
         }},
    });
}

// Readings that did not change: the tool options the run passes.
TEST(ProcessorSettings, ToolOptionsComeFromTheSnapshot) {
    Store store(Json{{"par_block_size", 1048576},
                     {"par_distribution", "equal"},
                     {"compression_method", "PPMd"},
                     {"custom_part_size_mb", "250"},
                     {"solid_archive", false},
                     {"disk_emergency_percent", 90.5}});
    const UploadSettings s = processor_settings(store.cfg.get());
    const ParParOptions par = par2_options(s);
    ASSERT_TRUE(std::holds_alternative<std::int64_t>(par.block_size));
    EXPECT_EQ(std::get<std::int64_t>(par.block_size), 1048576);
    EXPECT_EQ(par.distribution, "equal");
    const SevenZipOptions zip = archive_options(s);
    EXPECT_EQ(zip.method, "PPMd");
    EXPECT_EQ(zip.part_size_mb, 250);
    EXPECT_FALSE(zip.solid_blocks);
    EXPECT_EQ(s.disk_emergency_percent, (SettingNumber{90.5, false}));
    Store text_block(Json{{"par_block_size", "2 MB"}});
    const ParParOptions two = par2_options(processor_settings(text_block.cfg.get()));
    ASSERT_TRUE(std::holds_alternative<std::string>(two.block_size));
    EXPECT_EQ(std::get<std::string>(two.block_size), "2 MB");
}

}  // namespace
}  // namespace corvan
