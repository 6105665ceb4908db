// NZB intake files: the size estimate, the queue table's size text, the NZB cache folder
// and the copy into it.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/download/nzb_intake.h"
#include "support/comma_locale.h"
#include "core/settings/config_manager.h"
#include "support/env_override.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Checks how an NZB file is sized, how that size is shown in the queue and how the file gets into
// the cache folder. Small NZB documents are put together as strings, written into a scratch folder
// and passed to the function under test. Bad content yields a size of 0, whereas a cache folder
// that cannot be made or a source that is missing throws. The copy tests compare both the returned
// path and the bytes on disk. In the naming test the rows share one cache folder, so each result
// depends on the rows before it.
constexpr const char* NZB_HEAD = R"(<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE nzb PUBLIC "-//newzBin//DTD NZB 1.1//EN" "http://www.newzbin.com/DTD/nzb/nzb-1.1.dtd">
)";

// Builds two files of three segments each, so `bytes` must hold at least six texts. They go into
// the attribute unchanged, which lets a case plant a malformed number.
std::string two_files(const std::string& root_attrs, const std::vector<std::string>& bytes) {
    std::string x = std::string(NZB_HEAD) + "<nzb" + root_attrs + ">\n";
    for (int f = 0; f < 2; ++f) {
        x += "<file poster=\"p\" date=\"1\" subject=\"s\"><groups><group>a.b</group></groups><segments>\n";
        for (int s = 0; s < 3; ++s) {
            // The flat index runs on over both files: file 1, segment 0 takes bytes[3]. The
            // segment number starts again at 1 in each file, while the id keeps counting.
            x += "<segment bytes=\"" + bytes[static_cast<std::size_t>(f * 3 + s)] + "\" number=\"" +
                 std::to_string(s + 1) + "\">id" + std::to_string(f * 3 + s) + "@x</segment>\n";
        }
        x += "</segments></file>\n";
    }
    return x + "</nzb>\n";
}

// These add up to 2100, the figure the table below starts from.
const std::vector<std::string> SIZES = {"100", "200", "300", "400", "500", "600"};
// The leading blank is needed because the text is placed directly after "<nzb".
const std::string NS = " xmlns=\"http://www.newzbin.com/DTD/2003/nzb\"";

TEST(EstimateDownloadSize, Table) {
    // Swaps one of the six sizes in a copy: " 750 " in place of the first 100 gives 2100 - 100 +
    // 750 = 2750.
    auto with = [](std::size_t i, const std::string& v) {
        auto s = SIZES;
        s[i] = v;
        return s;
    };
    struct Case {
        const char* what;
        std::string content;
        std::int64_t expected;
    };
    // One unreadable value makes the whole estimate 0, not a partial sum: "12.5" in last place
    // does not leave 1500. The same goes for a sum past the signed 64-bit range, here its maximum
    // plus 1. A segment with no bytes attribute is merely passed over. Names are matched by their
    // ending, so subsegment (7) and x:segment (3) give 10, while the 100 of "segments" is left
    // out.
    const std::vector<Case> cases = {
        {"two files of three segments", two_files(NS, SIZES), 2100},
        {"no namespace", two_files("", SIZES), 2100},
        {"blanks around a value", two_files(NS, with(0, " 750 ")), 2750},
        {"a sign is accepted", two_files(NS, with(0, "+100")), 2100},
        {"a fraction spoils the whole sum", two_files(NS, with(5, "12.5")), 0},
        {"text spoils the whole sum", two_files(NS, with(2, "abc")), 0},
        {"an empty value spoils the whole sum", two_files(NS, with(2, "")), 0},
        {"a value beyond 64 bits", two_files(NS, with(1, "99999999999999999999")), 0},
        {"a sum beyond 64 bits", two_files(NS, {"9223372036854775807", "1", "0", "0", "0", "0"}), 0},
        {"missing bytes add nothing",
         std::string(NZB_HEAD) + "<nzb><segment>a</segment><segment bytes=\"5\">b</segment></nzb>", 5},
        {"any name ending in segment counts",
         "<nzb><subsegment bytes=\"7\"/><segments bytes=\"100\"/><x:segment xmlns:x=\"urn:x\" bytes=\"3\"/></nzb>",
         10},
        {"the root may be a segment", "<segment bytes=\"4\"/>", 4},
        {"no segments", "<nzb><file/></nzb>", 0},
        {"not XML", "hello, this is not an NZB", 0},
        {"broken XML", "<nzb><segment bytes=\"5\"></nzb>", 0},
        {"empty file", "", 0},
        {"an internal DTD subset is refused",
         "<!DOCTYPE nzb [<!ENTITY a \"1\">]><nzb><segment bytes=\"5\"/></nzb>", 0},
        {"entity expansion is refused",
         "<!DOCTYPE nzb [<!ENTITY a \"5\">]><nzb><segment bytes=\"&a;\"/></nzb>", 0},
        {"an undeclared entity is an error", "<nzb><segment bytes=\"&a;\"/></nzb>", 0},
    };
    ScratchDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(estimate_download_size(tmp.write("x.nzb", c.content)), c.expected);
    }
    // A path that cannot be read as a file also gives 0 and does not throw.
    EXPECT_EQ(estimate_download_size(tmp / "missing.nzb"), 0);
    EXPECT_EQ(estimate_download_size(tmp.path()), 0);  // a folder
}

TEST(QueueSizeText, Boundaries) {
    ScratchDir tmp;
    // 1572864 is 1.5 * 1048576, so the fallback to the NZB's own size shows up as "1.5 MB".
    const auto nzb = tmp.write("n.nzb", std::string(1572864, 'x'));
    struct Case {
        std::int64_t bytes;
        const char* text;
    };
    // The unit changes at exactly 1073741824 bytes. One byte less stays in MB and is rounded up to
    // "1024.0 MB". GB has two decimals, MB one; zero and negative sizes both count as unknown.
    const std::vector<Case> cases = {
        {1073741824, "1.00 GB"}, {1073741823, "1024.0 MB"}, {52428800, "50.0 MB"},
        {1, "0.0 MB"},           {1610612736, "1.50 GB"},   {0, "1.5 MB"},  // 0: the NZB's own size
        {-1, "1.5 MB"},
    };
    for (const auto& c : cases) EXPECT_EQ(queue_size_text(c.bytes, nzb), c.text) << c.bytes;
    EXPECT_EQ(queue_size_text(0, tmp / "missing.nzb"), "0.0 MB");
    // 30000 bytes are about 0.03 MB, which one decimal rounds to 0.0.
    EXPECT_EQ(queue_size_text(0, tmp.write("small.nzb", std::string(30000, 'x'))), "0.0 MB");
}

TEST(QueueSizeText, SameUnderADecimalCommaLocale) {
    // Formatting that follows the global locale would print "50,0 MB" here.
    testing::CommaDecimalLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no comma locale on this machine";
    EXPECT_EQ(queue_size_text(52428800, {}), "50.0 MB");
}

TEST(NzbFolders, DataBaseTempAndCache) {
    ScratchDir tmp;
    // The default folders hang below HOME, so it points into the scratch folder for this test.
    testing::EnvOverride home("HOME", tmp.path().string());
    EXPECT_EQ(download_data_base({}), tmp / ".corvan-uploader");
    EXPECT_EQ(download_data_base(tmp / "data"), tmp / "data");
    EXPECT_EQ(nzb_download_temp_dir({}), tmp / ".corvan-uploader" / "dl_tmp");

    // Asking for the cache folder also creates it, as the next check shows.
    EXPECT_EQ(nzb_cache_dir(nullptr, tmp / "data"), tmp / "data" / "nzb_cache");
    EXPECT_TRUE(fs::is_directory(tmp / "data" / "nzb_cache"));

    ConfigManager cfg(tmp / "cfg");
    cfg.set("dl_nzb_dir", "   ");  // only blanks: counts as empty
    EXPECT_EQ(nzb_cache_dir(&cfg, {}), tmp / ".corvan-uploader" / "nzb_cache");
    // Blanks around the setting are cut off, and missing parent folders are created along with the
    // last one.
    cfg.set("dl_nzb_dir", "  " + (tmp / "deep" / "er").string() + " ");
    EXPECT_EQ(nzb_cache_dir(&cfg, {}), tmp / "deep" / "er");
    EXPECT_TRUE(fs::is_directory(tmp / "deep" / "er"));

    tmp.write("blocked", "a file in the way");
    cfg.set("dl_nzb_dir", (tmp / "blocked").string());
    // A configured folder that cannot be created is an error; there is no silent switch to the
    // default folder.
    EXPECT_THROW(nzb_cache_dir(&cfg, {}), fs::filesystem_error);
}

// Returns the raw bytes of the file; one that cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CopyIntoCache, NamesNeverOverwrite) {
    ScratchDir tmp;
    const fs::path cache = tmp / "cache";
    fs::create_directories(cache);
    struct Case {
        const char* source;  // below tmp/src
        const char* expected;
    };
    // Each copy of the same name takes the next free counter.
    const std::vector<Case> cases = {
        {"a.nzb", "a.nzb"},
        {"a.nzb", "a (1).nzb"},
        {"a.nzb", "a (2).nzb"},
        {"a", "a"},
        {"a", "a (1)"},
        {"show.part1.nzb", "show.part1.nzb"},
        {"show.part1.nzb", "show.part1 (1).nzb"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Each row has its own body, so comparing contents shows which copy landed under which
        // name. The counter goes before the last extension: "show.part1.nzb" becomes "show.part1
        // (1).nzb".
        const std::string body = "body " + std::to_string(n++);
        const auto src = tmp.write(fs::path("src") / c.source, body);
        const auto dest = copy_into_cache(src, cache);
        EXPECT_EQ(dest, cache / c.expected);
        EXPECT_EQ(read(dest), body);
    }
    EXPECT_EQ(read(cache / "a.nzb"), "body 0");  // the first copy is untouched
    // No hidden partial copy is left behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(cache)) names.push_back(e.path().filename().string());
    // One file per row: fewer would mean an overwritten copy, more a leftover.
    EXPECT_EQ(names.size(), cases.size());
    for (const auto& name : names) EXPECT_NE(name[0], '.') << name;
}

TEST(CopyIntoCache, NameTakenMeanwhileGetsTheNextCounter) {
    // A dangling link at the plain name: exists() says no, yet the name is taken.
    ScratchDir tmp;
    const fs::path cache = tmp / "cache";
    fs::create_directories(cache);
    fs::create_symlink(tmp / "nowhere", cache / "a.nzb");
    const auto dest = copy_into_cache(tmp.write("a.nzb", "new"), cache);
    EXPECT_EQ(dest, cache / "a (1).nzb");
    EXPECT_TRUE(fs::is_symlink(cache / "a.nzb"));
    // A copy that followed the link would have created its target.
    EXPECT_FALSE(fs::exists(tmp / "nowhere"));
}

TEST(CopyIntoCache, KeepsTimesAndModeAndSkipsTheSameFile) {
    ScratchDir tmp;
    const fs::path cache = tmp / "cache";
    fs::create_directories(cache);
    const auto src = tmp.write("t.nzb", "content");
    // Mode 0640 and the time two days back are values a new file would not get by itself under the
    // common umask of 022, so a match shows that they were carried over.
    fs::permissions(src, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(src, when);
    const auto dest = copy_into_cache(src, cache);
    EXPECT_EQ(fs::last_write_time(dest), when);
    EXPECT_EQ(fs::status(dest).permissions(), fs::status(src).permissions());

    // Already in the cache under its own name: not copied, the path returned as given.
    const fs::path again = cache / "." / "t.nzb";
    // The check is for the same file, not the same spelling of the path, and the path comes back
    // with its "." still in it.
    EXPECT_EQ(copy_into_cache(again, cache), again);
    EXPECT_FALSE(fs::exists(cache / "t (1).nzb"));
    // A link to the cached file is the same file too.
    fs::create_symlink(cache / "t.nzb", cache / "alias.nzb");
    EXPECT_EQ(copy_into_cache(cache / "alias.nzb", cache), cache / "alias.nzb");

    EXPECT_THROW(copy_into_cache(tmp / "missing.nzb", cache), fs::filesystem_error);
}

}  // namespace
// Each task owns its NZB file: a file already in the NZB folder that another task holds
// is given to the next task as a copy of its own, and the queue's copies carry no password
// tag (the task keeps the password).
TEST(CopyIntoCache, AFileAnotherTaskHoldsIsCopiedAndCopiesCarryNoPasswordTag) {
    ScratchDir tmp;
    const fs::path cache = tmp / "cache";
    fs::create_directories(cache);
    const fs::path cached = tmp.write("cache/Shared.Release.nzb", "shared");
    EXPECT_EQ(copy_into_cache(cached, cache), cached) << "a file no task holds is taken as it is";
    // The third argument holds the keys of files that other tasks own. With this file's key in it,
    // being in the cache already no longer suffices, and the next free counter is used.
    const fs::path second = copy_into_cache(cached, cache, {held_key(cached)});
    EXPECT_EQ(second, cache / "Shared.Release (1).nzb");
    EXPECT_EQ(read(second), "shared");
    EXPECT_EQ(read(cached), "shared");

    const fs::path tagged = tmp.write("in/rel2 {{ 64aaVaMH3TR29A8q }}.nzb", "tagged");
    const fs::path copy = copy_into_cache(tagged, cache);
    // The tag goes together with the blank before it, so the stem is "rel2" and not "rel2 ".
    EXPECT_EQ(copy, cache / "rel2.nzb");
    EXPECT_EQ(read(copy), "tagged");
    // Nothing is left of this name once the tag is gone, so a fixed stem steps in.
    EXPECT_EQ(copy_into_cache(tmp.write("in2/{{ only }}.nzb", "x"), cache), cache / "download.nzb");
}

}  // namespace corvan
