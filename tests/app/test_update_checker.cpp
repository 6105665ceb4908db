// The update checker against a loopback HTTPS endpoint: the feed check with its cache,
// the version comparison, the download and the installation with its rollback.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "support/log_capture.h"
#include "update_rig.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::Route;
using testing::UpdateRig;

void write_file(const fs::path& file, const std::string& content) { std::ofstream(file, std::ios::binary) << content; }

// Malformed text makes the parse throw, which fails the calling test.
Json read_json(const fs::path& file) { return Json::parse(testing::read_file(file)); }

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------- feed check

enum class Outcome { Offered, NoUpdate, Failed };

// One answer of the feed and how the check must end. `serve` gets the release by reference, so a
// case may publish another one, and the Offered branch then compares with what it left there.
struct FeedCase {
    const char* name;
    std::function<void(UpdateRig&, UpdateInfo&)> serve;
    Outcome outcome;
};

// Lets GoogleTest print the case by its name instead of dumping the bytes of the struct.
void PrintTo(const FeedCase& c, std::ostream* os) { *os << c.name; }

class FeedCheck : public ::testing::TestWithParam<FeedCase> {};

// Each case starts with a properly signed 1.2.0 that would be offered to the running 1.1.0.
// `serve` then decides what the feed says about it, and the outcome is read from both the return
// value and the cache file.
TEST_P(FeedCheck, EndsAsExpected) {
    UpdateRig rig;
    UpdateInfo release = rig.publish("1.2.0", "corvan-1.2.0.zip", {{"src/new.txt", "new"}});
    GetParam().serve(rig, release);
    auto checker = rig.checker();
    const auto found = checker.check_now();
    switch (GetParam().outcome) {
        case Outcome::Offered:
            ASSERT_TRUE(found);
            EXPECT_EQ(*found, release);
            EXPECT_EQ(read_json(checker.cache_file()).value("version", ""), "1.2.0");
            break;
        case Outcome::NoUpdate: {
            EXPECT_FALSE(found);
            const Json cache = read_json(checker.cache_file());
            // The version of a refused feed must not be stored, or a later get_cached could offer
            // it.
            ASSERT_EQ(cache.size(), 1u);  // the time of the check alone
            EXPECT_NEAR(cache.at("last_check").get<double>(), now_seconds(), 60);
            break;
        }
        case Outcome::Failed:
            EXPECT_FALSE(found);
            // Without a cache file should_check stays true, so a failed first check is tried again
            // instead of waiting out the interval.
            EXPECT_FALSE(fs::exists(checker.cache_file()));  // the check stays due
            break;
    }
    // The request said who asks and what it takes.
    const auto requests = rig.server.heads();
    // front() on an empty list is undefined behaviour, hence the guard.
    if (!requests.empty()) {
        EXPECT_NE(requests.front().find("User-Agent: CorvanUploader/1.1.0 (Linux)"), std::string::npos);
        EXPECT_NE(requests.front().find("Accept: application/json"), std::string::npos);
    }
}

// The line between NoUpdate and Failed is whether the answer could be read. JSON that parses but
// is refused, even a plain array, counts as an answered check and its time is stored. A body that
// does not parse, is cut short or comes with status 404 leaves no trace. The last case sets no
// route for the feed at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, FeedCheck,
    ::testing::Values(
        FeedCase{"newer", [](UpdateRig& r, UpdateInfo& i) { r.serve_feed(UpdateRig::feed(i).dump()); }, Outcome::Offered},
        FeedCase{"same",
                 [](UpdateRig& r, UpdateInfo& i) {
                     i = r.publish("1.1.0", "same.zip", {{"a", "b"}});
                     r.serve_feed(UpdateRig::feed(i).dump());
                 },
                 Outcome::NoUpdate},
        FeedCase{"older",
                 [](UpdateRig& r, UpdateInfo& i) {
                     i = r.publish("v1.0.9", "old.zip", {{"a", "b"}});
                     r.serve_feed(UpdateRig::feed(i).dump());
                 },
                 Outcome::NoUpdate},
        FeedCase{"unsigned",
                 [](UpdateRig& r, UpdateInfo& i) {
                     // The rest of the feed stays valid, so the absent signature alone must be
                     // enough to refuse it.
                     Json f = UpdateRig::feed(i);
                     f.erase("signature");
                     r.serve_feed(f.dump());
                 },
                 Outcome::NoUpdate},
        FeedCase{"signed_by_another_key",
                 [](UpdateRig& r, UpdateInfo& i) {
                     // The signed message is the right one and only the key differs from the
                     // rig's, so a checker that merely looked for a well-formed signature would
                     // fail here.
                     testing::ReleaseKey other;
                     Json f = UpdateRig::feed(i);
                     f["signature"] = other.sign(UpdateChecker::signed_message(i.version, i.sha256));
                     r.serve_feed(f.dump());
                 },
                 Outcome::NoUpdate},
        FeedCase{"signature_of_another_version",
                 [](UpdateRig& r, UpdateInfo& i) {
                     // The signature covers version and digest together. It was made for 1.2.0, so
                     // the message rebuilt with 9.0.0 no longer matches it.
                     Json f = UpdateRig::feed(i);
                     f["version"] = "9.0.0";  // an old signed package claiming to be newer
                     r.serve_feed(f.dump());
                 },
                 Outcome::NoUpdate},
        FeedCase{"json_array", [](UpdateRig& r, UpdateInfo&) { r.serve_feed("[1, 2]"); }, Outcome::NoUpdate},
        FeedCase{"malformed", [](UpdateRig& r, UpdateInfo&) { r.serve_feed("{\"version\": \"2.0"); }, Outcome::Failed},
        FeedCase{"byte_order_mark",
                 [](UpdateRig& r, UpdateInfo& i) { r.serve_feed("\xEF\xBB\xBF" + UpdateRig::feed(i).dump()); },
                 Outcome::Failed},
        FeedCase{"truncated_body",
                 [](UpdateRig& r, UpdateInfo& i) {
                     const std::string body = UpdateRig::feed(i).dump();
                     // Sends 40 bytes but announces the length of the whole body, so the transfer
                     // itself ends short.
                     r.server.set("/api/update.json", Route{200, body.substr(0, 40), {}, body.size(), false});
                 },
                 Outcome::Failed},
        FeedCase{"status_404", [](UpdateRig&, UpdateInfo&) {}, Outcome::Failed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateChecker, AFailedCheckFallsBackOnTheRememberedOffer) {
    UpdateRig rig;
    const UpdateInfo release = rig.publish("1.3.0", "r.zip", {{"a", "b"}});
    rig.serve_feed(UpdateRig::feed(release).dump());
    // This checker is a temporary; what outlives it is the cache file in the data folder, which
    // the next checker reads.
    ASSERT_TRUE(rig.checker().check_now());

    rig.serve_feed("not json");
    testing::LogCapture logs;
    auto later = rig.checker();
    // Equality with the whole release shows that the cache holds every compared field, not just
    // the version.
    EXPECT_EQ(later.get_cached(), release);
    EXPECT_FALSE(later.should_check(6));  // answered a moment ago
    // check_now returns the remembered offer when the feed fails, so a result does not prove that
    // the feed answered; the log line below does.
    EXPECT_EQ(later.check_now(), release);
    EXPECT_EQ(logs.from(UpdateChecker::LOGGER_NAME, "All update endpoints failed.").size(), 1u);
    // Once that version runs, the offer is gone.
    EXPECT_FALSE(rig.checker("1.3.0").get_cached());
}

TEST(UpdateChecker, ScheduleRestsOnTheCache) {
    UpdateRig rig;
    EXPECT_TRUE(rig.checker().should_check(6));  // no cache
    auto write_cache = [&](double last_check) {
        write_file(rig.data / "update_cache.json", Json{{"last_check", last_check}}.dump());
    };
    // Six hours are 21600 seconds. This check is 21000 seconds old and not due, the next is 22200
    // seconds old and due; the 600 seconds on either side keep a slow test run from tipping the
    // result.
    write_cache(now_seconds() - 21600 + 600);
    EXPECT_FALSE(rig.checker().should_check(6));
    write_cache(now_seconds() - 21600 - 600);
    EXPECT_TRUE(rig.checker().should_check(6));
    // The age is negative here (-3600), which is below the interval, so the check waits.
    write_cache(now_seconds() + 3600);  // clock set back
    EXPECT_FALSE(rig.checker().should_check(6));
    // Valid JSON of the wrong shape counts as no cache and must not throw.
    write_file(rig.data / "update_cache.json", "[1]");
    EXPECT_TRUE(rig.checker().should_check(6));
}

TEST(UpdateChecker, OnlyHttpsIsAsked) {
    UpdateRig rig;
    auto settings = rig.settings();
    // A refused connection would also give no offer, so the log line is what shows that the
    // address was turned down for its scheme.
    settings.url = "http://127.0.0.1:1/api/update.json";
    UpdateChecker checker("1.1.0", rig.data, rig.app, settings);
    testing::LogCapture logs;
    EXPECT_FALSE(checker.check_now());
    EXPECT_EQ(logs.from(UpdateChecker::LOGGER_NAME, "Refusing a non-https address").size(), 1u);
}

TEST(UpdateChecker, VersionsCompareAsNumbers) {
    using V = UpdateChecker;
    // _parse_version takes a Json value, not a string, because a feed may hold any type there. Its
    // results compare number by number, so 10 beats 9 where a text comparison would not.
    auto newer = [](const char* a, const char* b) { return V::_parse_version(Json(a)) > V::_parse_version(Json(b)); };
    EXPECT_TRUE(newer("1.10.0", "1.9.9"));
    EXPECT_TRUE(newer("2", "1.9.9"));
    // A missing number is not filled up with zero: 1.2.0 ranks above 1.2, which is also why v1.2
    // is not newer than 1.2.0 below.
    EXPECT_TRUE(newer("1.2.0", "1.2"));
    EXPECT_FALSE(newer("v1.2", "1.2.0"));
    EXPECT_FALSE(newer("1.2.3.4", "1.2.3"));
    // Both numbers exceed 64 bits, whose largest value has 20 digits and starts with 18, so a
    // conversion to a built-in integer would overflow.
    EXPECT_TRUE(newer("123456789012345678901234567890", "99999999999999999999"));
    EXPECT_EQ(V::_parse_version(Json("vv1.2.3")), V::_parse_version(Json("1.2.3")));
    // Whatever cannot be parsed ends up equal to 0.0.0, so a broken version in a feed never ranks
    // above a real one. A capital V counts as broken, while leading small ones are dropped.
    const auto zero = V::_parse_version(Json("0.0.0"));
    for (const char* bad : {"V1.2.0", "1.2.3-beta", "2.0.0rc1", "1.2.", "", "1..2"}) {
        EXPECT_EQ(V::_parse_version(Json(bad)), zero) << bad;
    }
    EXPECT_EQ(V::_parse_version(Json(1.2)), zero);
    // What follows the third number is ignored, so the empty fourth part does no harm, whereas in
    // "1.2." the empty part is the third and spoils the version.
    EXPECT_EQ(V::_parse_version(Json("1.2.3.")), V::_parse_version(Json("1.2.3")));
    // Blanks, a plus sign and leading zeros are accepted around and in each number: this reads as
    // 1 and 2.
    EXPECT_EQ(V::_parse_version(Json(" +1 . 02 ")), V::_parse_version(Json("1.2")));
}

// ---------------------------------------------------------------------------- download

TEST(UpdateChecker, DownloadNamesTheFileFromTheUrlAndChecksItsDigest) {
    UpdateRig rig;
    UpdateInfo release = rig.publish("1.2.0", "pkg.tar.gz", {{"src/a", std::string(200000, 'x')}});
    // A path segment with blanks and separators becomes one harmless name.
    rig.server.set("/dl/sub/My%20Update%2F..%2Fx.tar.gz?token=1", Route{200, testing::read_file(rig.dir / "pkg" / "pkg.tar.gz"), {}, {}, false});
    // The same bytes are served under another address. Digest and signature stay valid because the
    // signed message covers only version and digest, not the address.
    release.download_url = rig.server.url("/dl/sub/My%20Update%2F..%2Fx.tar.gz?token=1");
    std::vector<double> progress;
    auto checker = rig.checker();
    const auto path = checker.download_update(release, [&](double p) { progress.push_back(p); });
    ASSERT_TRUE(path);
    EXPECT_EQ(path->parent_path(), rig.data / "updates");
    // Without its query the last segment decodes to "My Update/../x.tar.gz", and only the part
    // after the last separator is kept. The file therefore cannot land outside the updates folder
    // checked above.
    EXPECT_EQ(path->filename(), "x.tar.gz");
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back(), 100.0);
    // Equal neighbours pass as sorted, so a repeated percentage is allowed but a step back is not.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    UpdateInfo tampered = release;
    // This has the length of a SHA-256 in hex, so the refusal comes from the comparison with the
    // downloaded bytes and not from the format.
    tampered.sha256 = std::string(64, '0');
    EXPECT_FALSE(checker.download_update(tampered));

    UpdateInfo no_url = release;
    no_url.download_url.clear();
    EXPECT_FALSE(checker.download_update(no_url));
}

TEST(UpdateChecker, ATruncatedDownloadFails) {
    UpdateRig rig;
    UpdateInfo release = rig.publish("1.2.0", "p.zip", {{"a", "b"}});
    const std::string bytes = testing::read_file(rig.dir / "pkg" / "p.zip");
    // Half the bytes are sent under the full length, as when a connection breaks off.
    rig.server.set("/dl/cut.zip", Route{200, bytes.substr(0, bytes.size() / 2), {}, bytes.size(), false});
    release.download_url = rig.server.url("/dl/cut.zip");
    testing::LogCapture logs;
    EXPECT_FALSE(rig.checker().download_update(release));
    EXPECT_EQ(logs.from(UpdateChecker::LOGGER_NAME, "Update download failed: ").size(), 1u);

    UpdateInfo by_version = release;
    // An address ending in a slash gives no file name, so the name is built from the version:
    // 1.2.0 becomes corvan-1.2.0.zip.
    by_version.download_url = rig.server.url("/dl/");
    rig.server.set("/dl/", Route{200, bytes, {}, {}, false});
    const auto path = rig.checker().download_update(by_version);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->filename(), "corvan-1.2.0.zip");
}

// ---------------------------------------------------------------------------- installation

std::vector<testing::Member> new_version() {
    // In tar, type '5' is a directory and '0' a regular file. Everything lies below one top
    // folder, which the install has to step into to find src, resources and the program.
    return {{"corvan-1.2.0/", "", '5', 0755},
            {"corvan-1.2.0/src/new.txt", "new src"},
            {"corvan-1.2.0/resources/r.txt", "new res"},
            {"corvan-1.2.0/corvan", "new program", '0', 0755}};
}

// Download and install are separate steps: the package waits in the data folder in between, and
// apply_update gets the release again to verify it.
TEST(UpdateChecker, InstallReplacesTheProgramAndKeepsABackup) {
    UpdateRig rig;
    const UpdateInfo release = rig.publish("1.2.0", "corvan-1.2.0.tar.gz", new_version());
    auto checker = rig.checker();
    const auto package = checker.download_update(release);
    ASSERT_TRUE(package);
    ASSERT_TRUE(checker.apply_update(*package, release));
    EXPECT_EQ(testing::read_file(rig.app / "src" / "new.txt"), "new src");
    EXPECT_FALSE(fs::exists(rig.app / "src" / "old.txt"));  // replaced, not merged
    EXPECT_EQ(testing::read_file(rig.app / "resources" / "r.txt"), "new res");
    EXPECT_EQ(testing::read_file(rig.app / "corvan"), "new program");
    EXPECT_EQ(testing::read_file(rig.data / "update_backup" / "src" / "old.txt"), "old src");
    EXPECT_EQ(testing::read_file(rig.data / "update_backup" / "corvan"), "old program");
    // Success cleans up the extracted tree and the package; the backup checked above is what
    // remains in the data folder.
    EXPECT_FALSE(fs::exists(rig.data / "update_extract"));
    EXPECT_FALSE(fs::exists(*package));
}

TEST(UpdateChecker, AFailedReplacementIsRolledBack) {
    UpdateRig rig;
    const UpdateInfo release = rig.publish("1.2.0", "corvan-1.2.0.zip", new_version());
    auto checker = rig.checker();
    const auto package = checker.download_update(release);
    ASSERT_TRUE(package);
    // The hook gets the name of the entry about to be replaced. Throwing from it takes the path of
    // a real disk error in the middle of the install, so all three entries are checked for their
    // old content afterwards.
    checker.before_replace = [](const std::string& entry) {
        if (entry == "resources") throw std::runtime_error("disk full (injected)");
    };
    testing::LogCapture logs;
    // The exception does not leave apply_update: the caller sees false and its text goes to the
    // log.
    EXPECT_FALSE(checker.apply_update(*package, release));
    EXPECT_EQ(testing::read_file(rig.app / "src" / "old.txt"), "old src");
    EXPECT_FALSE(fs::exists(rig.app / "src" / "new.txt"));
    EXPECT_EQ(testing::read_file(rig.app / "resources" / "r.txt"), "old res");
    EXPECT_EQ(testing::read_file(rig.app / "corvan"), "old program");
    EXPECT_EQ(logs.from(UpdateChecker::LOGGER_NAME, "Update apply failed: disk full (injected)").size(), 1u);
    EXPECT_EQ(logs.from(UpdateChecker::LOGGER_NAME, "Rollback completed.").size(), 1u);
}

// The record of an install that could not be settled keeps a new install off: its stage
// may hold the only copy of the entries it needs, and the next start settles it.
TEST(UpdateChecker, AnUnsettledInstallKeepsANewOneOff) {
    UpdateRig rig;
    const UpdateInfo release = rig.publish("1.2.0", "corvan-1.2.0.zip", new_version());
    auto checker = rig.checker();
    const auto package = checker.download_update(release);
    ASSERT_TRUE(package);
    // A record in the state "swapping" means that entries may already have been moved, so only one
    // settling step may touch the folder next.
    const std::string journal = R"({"state": "swapping", "version": "1.1.5", "entries": []})";
    rig.dir.write("app/.update-journal.json", journal);
    rig.dir.write("app/.update-stage/src/kept.txt", "kept");
    testing::LogCapture logs;
    EXPECT_FALSE(checker.apply_update(*package, release));
    EXPECT_EQ(logs.from(UpdateChecker::LOGGER_NAME, "Update apply failed: an earlier install is not settled yet").size(), 1u);
    // Record and stage must both come through the refusal unchanged, since a later start reads
    // them to settle the earlier install.
    EXPECT_EQ(testing::read_file(rig.app / UpdateChecker::JOURNAL_FILE), journal);
    EXPECT_EQ(testing::read_file(rig.app / UpdateChecker::STAGE_DIR / "src" / "kept.txt"), "kept");
    EXPECT_EQ(testing::read_file(rig.app / "src" / "old.txt"), "old src");
}

TEST(UpdateChecker, UnsafeOrUnverifiedPackagesAreNeverInstalled) {
    UpdateRig rig;
    auto checker = rig.checker();
    // Looks at one file inside a replaced folder and at the program itself, so a partial install
    // of either would show.
    auto unchanged = [&] {
        return testing::read_file(rig.app / "src" / "old.txt") == "old src" &&
               testing::read_file(rig.app / "corvan") == "old program";
    };

    // This package is signed and its digest matches, so the path climbing out of the extraction
    // folder is the only reason to refuse it. The download still succeeds because it does not
    // judge the members.
    const UpdateInfo hostile = rig.publish("1.2.0", "evil.tar.gz", {{"src/x", "x"}, {"../../escape", "x"}});
    auto package = checker.download_update(hostile);
    ASSERT_TRUE(package);
    EXPECT_FALSE(checker.apply_update(*package, hostile));
    EXPECT_FALSE(fs::exists(rig.data / "escape"));
    EXPECT_FALSE(fs::exists(rig.dir / "escape"));
    EXPECT_TRUE(unchanged());

    UpdateInfo good = rig.publish("1.2.0", "good.zip", new_version());
    package = checker.download_update(good);
    ASSERT_TRUE(package);
    UpdateInfo forged = good;
    // The digest still fits the file, but the signature comes from another key: apply_update must
    // check the signature itself, whatever was downloaded before.
    forged.signature = testing::ReleaseKey().sign(UpdateChecker::signed_message(good.version, good.sha256));
    EXPECT_FALSE(checker.apply_update(*package, forged));
    // Now the signature is good and the file is not, which shows that the digest is computed again
    // at install time.
    write_file(*package, "swapped after the download");
    EXPECT_FALSE(checker.apply_update(*package, good));
    EXPECT_TRUE(unchanged());

    // Passes the download, which does not look at the format; the install then refuses the suffix
    // and logs the full path.
    const UpdateInfo bz = rig.publish("1.2.0", "other.tar.bz2", new_version());
    package = checker.download_update(bz);
    ASSERT_TRUE(package);
    testing::LogCapture logs;
    EXPECT_FALSE(checker.apply_update(*package, bz));
    EXPECT_EQ(logs.from(UpdateChecker::LOGGER_NAME, "Unknown archive format: " + package->string()).size(), 1u);
    EXPECT_TRUE(unchanged());
}

}  // namespace
}  // namespace corvan
