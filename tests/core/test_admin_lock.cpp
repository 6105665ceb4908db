/*
 * Drives AdminLock over a ConfigManager that keeps its encrypted settings in a scratch folder, and
 * checks each outcome where it shows: in the lock's answers, in the stored values and in the log.
 * The digest, the lock flag and the chosen pages live in the settings, while unlocking changes the
 * running AdminLock alone, so a second AdminLock over the same folder can still be locked. Tests
 * that write settings through cfg behind the lock's back rely on the lock reading them afresh at
 * its next call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings/admin_lock.h"
#include "core/settings/config_manager.h"
#include "core/settings/fernet.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ScratchDir;
using testing::read_file;

// The log checks filter by this name. With a wrong one, the check that nothing was logged would
// pass without testing anything.
constexpr const char* LOGGER = "src.core.admin_lock";
using Tabs = std::vector<int>;

// Decrypts config.json from disk with the key file beside it, bypassing what a ConfigManager holds
// in memory, so a match proves that the value was really written.
Json stored_doc(const fs::path& dir) {
    return Json::parse(Fernet(read_file(dir / ".config_key")).decrypt(read_file(dir / "config.json")));
}

// Members are built in declaration order: the folder, the settings opened in it, then the lock
// over those settings. Reordering them would hand a constructor an object that does not exist yet.
// GoogleTest makes a new fixture for each test, so no state carries over.
class AdminLockTest : public ::testing::Test {
protected:
    ScratchDir tmp;
    ConfigManager cfg{tmp.path()};
    AdminLock lock{cfg};
};

TEST_F(AdminLockTest, FreshSettingsHaveNoPasswordAndNothingLocked) {
    EXPECT_FALSE(lock.has_password());
    EXPECT_FALSE(lock.is_locked());
    // Page 7 is the choice when none is stored. Being chosen does not make it locked: that also
    // takes a lock that holds.
    EXPECT_EQ(lock.get_locked_tabs(), Tabs{7});
    EXPECT_FALSE(lock.is_tab_locked(7));
    for (const char* pw : {"", "x", "secret"}) EXPECT_FALSE(lock.verify_password(pw)) << pw;
}

// Walks the lock through its states; after each step the observable state is checked,
// including what a new start of the program (a new AdminLock over a reloaded store) sees.
TEST_F(AdminLockTest, StateTransitions) {
    // The two lock columns differ after a successful unlock: the running lock is open, but the
    // stored flag stays set, so a restart is locked again.
    struct Step {
        const char* what;
        std::function<void()> op;
        bool has_password;
        bool locked;
        bool locked_after_restart;
        Tabs tabs;
    };
    // The steps share one lock and build on each other, so their order matters. The chosen pages
    // {0, 7, 7, 11, 3} become {7, 7, 3}: 0 and 11 are dropped, while order and duplicates stay.
    const std::vector<Step> steps = {
        {"lock without password is a no-op", [&] { lock.lock(); }, false, false, false, {7}},
        {"set password", [&] { lock.set_password("s3cret"); }, true, false, false, {7}},
        {"choose pages", [&] { lock.set_locked_tabs({0, 7, 7, 11, 3}); }, true, false, false, {7, 7, 3}},
        {"lock", [&] { lock.lock(); }, true, true, true, {7, 7, 3}},
        {"wrong password", [&] { EXPECT_FALSE(lock.unlock("S3cret")); }, true, true, true, {7, 7, 3}},
        {"right password", [&] { EXPECT_TRUE(lock.unlock("s3cret")); }, true, false, true, {7, 7, 3}},
        {"wrong password while unlocked", [&] { EXPECT_FALSE(lock.unlock("nope")); }, true, false, true, {7, 7, 3}},
        {"change password keeps the run unlocked", [&] { lock.set_password("other"); }, true, false, true, {7, 7, 3}},
        {"lock again", [&] { lock.lock(); }, true, true, true, {7, 7, 3}},
        {"remove password", [&] { lock.remove_password(); }, false, false, false, {}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.op();
        EXPECT_EQ(lock.has_password(), s.has_password);
        EXPECT_EQ(lock.is_locked(), s.locked);
        EXPECT_EQ(lock.get_locked_tabs(), s.tabs);
        // Page 3 can stand for the lock state because it is among the chosen pages in each step
        // where the lock holds.
        EXPECT_EQ(lock.is_tab_locked(3), s.locked);
        for (int always_open : {0, 2, 4, 11}) EXPECT_FALSE(lock.is_tab_locked(always_open));

        // Opened while cfg is still alive, so the step's changes must already be on disk, not
        // waiting for a destructor.
        ConfigManager reloaded(tmp.path());
        AdminLock after_restart(reloaded);
        EXPECT_EQ(after_restart.is_locked(), s.locked_after_restart);
        EXPECT_EQ(after_restart.get_locked_tabs(), s.tabs);
    }
    // Removing the password stores an empty page list. That is not the same as no list, which
    // would read back as the default {7}.
    const Json doc = stored_doc(tmp.path());
    EXPECT_EQ(doc["admin_pw_hash"], "");
    EXPECT_EQ(doc["admin_locked"], false);
    EXPECT_EQ(doc["admin_locked_tabs"], Json::array());
}

TEST_F(AdminLockTest, DigestIsSaltedAndNeverThePassword) {
    LogCapture logs;
    lock.set_password("hunter2");
    const std::string first = cfg.get_string("admin_pw_hash");
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with this
    // prefix".
    EXPECT_EQ(first.rfind("pbkdf2_sha256$600000$", 0), 0u) << first;
    EXPECT_EQ(first.find("hunter2"), std::string::npos);
    EXPECT_NE(first, AdminLock::_hash("hunter2"));

    lock.set_password("hunter2");
    EXPECT_NE(cfg.get_string("admin_pw_hash"), first);  // a fresh salt each time
    EXPECT_TRUE(lock.verify_password("hunter2"));
    EXPECT_FALSE(lock.verify_password("hunter2 "));
    EXPECT_TRUE(lock.unlock("hunter2"));
    EXPECT_FALSE(lock.unlock("wrong"));

    EXPECT_TRUE(logs.never_contains("hunter2"));
    EXPECT_EQ(logs.from(LOGGER, "Admin password set/changed.").size(), 2u);
    EXPECT_EQ(logs.from(LOGGER, "Admin lock unlocked.").size(), 1u);
    // One warning, although verify_password was also given a wrong password above: the failed
    // unlock logs it, the plain check does not.
    const auto warn = logs.from(LOGGER, "Admin unlock failed: wrong password.");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, spdlog::level::warn);
}

// An empty password still yields a non-empty digest, which tells it apart from no password, stored
// as an empty text.
TEST_F(AdminLockTest, EmptyPasswordIsAPassword) {
    lock.set_password("");
    EXPECT_TRUE(lock.has_password());
    EXPECT_TRUE(lock.unlock(""));
    EXPECT_FALSE(lock.verify_password("x"));
}

TEST_F(AdminLockTest, StoredDigestForms) {
    struct Case {
        const char* name;
        std::string stored;
        std::string pw;
        bool accepted;
    };
    const std::vector<Case> cases = {
        // Plain SHA-256 hex digests written by earlier versions keep working.
        {"legacy digest, right password", AdminLock::_hash("secret"), "secret", true},
        {"legacy digest, wrong password", AdminLock::_hash("secret"), "Secret", false},
        {"legacy digest of the empty text", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "", true},
        {"upper-case hex is not a digest", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", "", false},
        {"the password itself", "secret", "secret", false},
        {"wrong scheme", "md5$1$AAAA$AAAA", "secret", false},
        {"bad iteration count", "pbkdf2_sha256$x$AAAAAAAAAAAAAAAAAAAAAA==$AAAA", "secret", false},
        {"digest too short", "pbkdf2_sha256$1000$AAAAAAAAAAAAAAAAAAAAAA==$AAAA", "secret", false},
    };
    for (const auto& c : cases) {
        cfg.set("admin_pw_hash", c.stored);
        // Any non-empty stored text counts as a password, even one that cannot be read as a
        // digest. Damaged settings therefore do not look like settings without a password.
        EXPECT_TRUE(lock.has_password()) << c.name;
        EXPECT_EQ(lock.verify_password(c.pw), c.accepted) << c.name;
    }
    // A published SHA-256 test value. The legacy cases use _hash to make their stored digest, so
    // they alone would not notice if its algorithm changed.
    EXPECT_EQ(AdminLock::_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// An unsalted digest from an earlier version is replaced by the salted form the first
// time the right password is given; a wrong one changes nothing.
TEST_F(AdminLockTest, LegacyDigestIsUpgradedOnFirstUnlock) {
    cfg.set("admin_pw_hash", AdminLock::_hash("secret"));
    cfg.set("admin_locked", true);
    EXPECT_FALSE(lock.unlock("wrong"));
    EXPECT_EQ(stored_doc(tmp.path())["admin_pw_hash"], AdminLock::_hash("secret"));

    ASSERT_TRUE(lock.unlock("secret"));
    const std::string stored = stored_doc(tmp.path())["admin_pw_hash"].get<std::string>();
    EXPECT_EQ(stored.rfind("pbkdf2_sha256$", 0), 0u) << stored;
    EXPECT_TRUE(lock.verify_password("secret"));
    EXPECT_FALSE(lock.verify_password("wrong"));

    // A salted digest stays as it is on later unlocks.
    AdminLock again(cfg);
    // The stored flag is still set, so this second lock starts locked. As each new digest gets a
    // fresh salt, an unchanged text proves that it was not hashed again.
    ASSERT_TRUE(again.unlock("secret"));
    EXPECT_EQ(stored_doc(tmp.path())["admin_pw_hash"], stored);
}

// The unlock in two steps, as the unlock dialog runs it: the check (PBKDF2) off the lock's
// thread, then the verdict taken on it. A password changed or removed while the check ran
// is not the one checked: the old password unlocks nothing, and an upgrade computed for an
// older digest is not stored over a newer one.
TEST_F(AdminLockTest, ACheckAgainstADigestReplacedMeanwhileUnlocksNothing) {
    lock.set_password("old");
    lock.lock();
    // check_unlock only reports a result; the lock opens, and an upgraded digest is stored, in
    // finish_unlock.
    const AdminLock::UnlockCheck wrong = lock.check_unlock("nope");
    EXPECT_FALSE(wrong.matches);
    EXPECT_FALSE(lock.finish_unlock(wrong));
    const AdminLock::UnlockCheck right = lock.check_unlock("old");
    EXPECT_TRUE(right.matches);
    // Nothing to upgrade, as set_password already stored the salted form.
    EXPECT_TRUE(right.upgraded.empty());
    lock.set_password("new");
    EXPECT_FALSE(lock.finish_unlock(right));
    EXPECT_TRUE(lock.is_locked());

    cfg.set("admin_pw_hash", AdminLock::_hash("legacy"));
    const AdminLock::UnlockCheck legacy = lock.check_unlock("legacy");
    ASSERT_TRUE(legacy.matches);
    EXPECT_EQ(legacy.upgraded.rfind("pbkdf2_sha256$", 0), 0u);
    lock.set_password("newer");
    const std::string newer = cfg.get_string("admin_pw_hash");
    EXPECT_FALSE(lock.finish_unlock(legacy));
    EXPECT_EQ(cfg.get_string("admin_pw_hash"), newer);
    // With no change between check and verdict the same two calls do unlock, so the refusals above
    // come from the replaced digest.
    EXPECT_TRUE(lock.finish_unlock(lock.check_unlock("newer")));
    EXPECT_FALSE(lock.is_locked());
}

TEST_F(AdminLockTest, LockedTabsAreFilteredBothWays) {
    LogCapture logs;
    lock.set_locked_tabs({0, 7, 7, 11, 3});
    EXPECT_EQ(cfg.get("admin_locked_tabs"), Json::array({7, 7, 3}));
    ASSERT_EQ(logs.from(LOGGER, "Admin locked tabs updated: ").size(), 1u);
    EXPECT_EQ(logs.from(LOGGER, "Admin locked tabs updated: ")[0].message, "Admin locked tabs updated: [7, 7, 3]");

    lock.set_locked_tabs({2, 4});
    EXPECT_EQ(logs.from(LOGGER, "Admin locked tabs updated: ")[1].message, "Admin locked tabs updated: []");

    // A list edited by hand: always-open pages are dropped on reading, unknown numbers stay,
    // entries that are not page numbers are skipped.
    cfg.set("admin_locked_tabs", Json::array({0, 2, 5, 4, 11, 99, "x", 6.0}));
    // 0, 2, 4 and 11 are always open and "x" is no number, which leaves 5, 99 and 6.0, read as 6.
    EXPECT_EQ(lock.get_locked_tabs(), (Tabs{5, 99, 6}));
    cfg.set("admin_locked_tabs", "not a list");
    // A value that is not a list counts as no choice and gives the default page.
    EXPECT_EQ(lock.get_locked_tabs(), Tabs{7});
}

TEST_F(AdminLockTest, LockWithoutPasswordWritesAndLogsNothing) {
    // Fernet encrypts with a random IV, so even saving identical settings again would change the
    // bytes. Equal contents mean that nothing was written.
    const std::string before = read_file(tmp / "config.json");
    LogCapture logs;
    lock.lock();
    EXPECT_EQ(read_file(tmp / "config.json"), before);
    EXPECT_TRUE(logs.from(LOGGER).empty());
    EXPECT_FALSE(lock.is_locked());
    EXPECT_TRUE(cfg.get("admin_locked").is_null());
}

TEST_F(AdminLockTest, StoredLockFlagWithoutDigestIsNotLocked) {
    // The flag alone must not lock: with no digest there is no password that could open the lock
    // again.
    cfg.update(Json{{"admin_locked", true}, {"admin_pw_hash", ""}});
    EXPECT_FALSE(lock.is_locked());
    EXPECT_FALSE(lock.is_tab_locked(7));
}

TEST_F(AdminLockTest, SettingsResetRemovesThePassword) {
    lock.set_password("pw");
    lock.lock();
    ASSERT_TRUE(lock.is_locked());
    // The reset goes through the settings, not the lock, and the same lock object must follow at
    // once.
    cfg.factory_reset();
    EXPECT_FALSE(lock.has_password());
    EXPECT_FALSE(lock.is_locked());
    EXPECT_EQ(lock.get_locked_tabs(), Tabs{7});
}

}  // namespace
}  // namespace corvan
