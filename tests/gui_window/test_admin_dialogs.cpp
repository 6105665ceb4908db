// The admin settings dialog (checks, what is stored, Return) and the unlock dialog
// (password test, backoff, the forgotten-password confirmations).

#include <QCheckBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/settings/admin_lock.h"
#include "core/settings/config_manager.h"
#include "gui/dialogs/admin_dialog.h"
#include "gui/dialogs/unlock_dialog.h"
#include "gui/gui_text.h"
#include "support/eventually.h"
#include "support/reply_gate.h"
#include "support/scratch_dir.h"

using namespace corvan;
using namespace std::chrono_literals;

namespace {

// Builds each test on a scratch folder, a config stored in it and an admin lock on that config,
// then drives the real dialogs by clicking buttons and sending keys. The members are declared in
// the order they depend on each other, so they are built folder first and torn down lock first.
// Tests read results in two places: the dialog (visibility, result, error label) and the shared
// lock, which outlives the dialogs and shows what was really stored. The unlock tests start from a
// locked state and pump the event loop until an attempt's check is back. Dialogs without a
// translating parent show raw text keys, which is why most expected texts look like
// "adm.err_short".
class DialogTest : public ::testing::Test {
protected:
    corvan::testing::ScratchDir dir{"corvan-dialogs"};
    ConfigManager config{dir.path()};
    AdminLock lock{config};
};

// A parent that carries a translator, as the main window does.
class TranslatingParent : public QWidget, public TranslatorSource {
public:
    // The locale files are read from the source tree given at build time, so the tests need no
    // installed program.
    explicit TranslatingParent(const std::string& language)
        : _tr(std::filesystem::path(CORVAN_SOURCE_DIR) / "src/i18n/locales", language) {}
    // The interface is const but hands out a mutable pointer, hence the cast. The pointer leads
    // into this object, so a parent has to be declared before the dialog that uses it; the dialog
    // is then destroyed first.
    Translator* translator() const override { return const_cast<Translator*>(&_tr); }

private:
    Translator _tr;
};

}  // namespace

enum class Action { Save, SaveAndLock };

// One row of the table: the lock's state before, what is typed, which button is pressed, and the
// outcome. The password members are UTF-8. A null error means that the dialog must accept and
// close.
struct AdminCase {
    const char* name;
    bool has_password;
    const char* new_pw;
    const char* confirm;
    Action action;
    const char* error;        // shown error key, or null when the dialog closes
    const char* stored_pw;    // password that verifies afterwards (null: none stored)
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in messages;
// without it a row would appear as a dump of its raw bytes.
inline void PrintTo(const AdminCase& c, std::ostream* os) { *os << c.name; }

// Mixes the row parameter into the fixture, so every row runs with its own folder, config and lock
// and cannot see what another row stored.
class AdminDialogTable : public DialogTest, public ::testing::WithParamInterface<AdminCase> {};

// Fills the dialog from the row, presses one button, then checks the dialog and the lock
// separately. For example "FourIsEnough" types "abcd" twice and saves: no error, dialog accepted,
// tabs {5} stored, "abcd" verifies.
TEST_P(AdminDialogTable, ChecksStoresAndCloses) {
    const AdminCase& c = GetParam();
    if (c.has_password) lock.set_password("oldpw");
    AdminDialog dialog(lock);
    dialog.new_password_field()->setText(QString::fromUtf8(c.new_pw));
    dialog.confirm_field()->setText(QString::fromUtf8(c.confirm));
    // Ticking page 5 alone makes the tab list a marker: {5} afterwards means the save went
    // through, DEFAULT_LOCKED means it was refused before anything was written.
    for (auto& [page, cb] : dialog.tab_checkboxes()) cb->setChecked(page == 5);
    // Has to come before the click: the checks below tell a refused save from an accepted one by
    // isVisible(), which is false for a dialog that was never shown.
    dialog.show();
    (c.action == Action::Save ? dialog.save_button() : dialog.save_lock_button())->click();

    if (c.error) {
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_FALSE(dialog.error_label()->isHidden());
        // There is no translator here, so the label holds the bare key and can be compared with
        // the row directly.
        EXPECT_EQ(dialog.error_label()->text().toStdString(), c.error);
        EXPECT_EQ(lock.get_locked_tabs(), AdminLock::DEFAULT_LOCKED);  // nothing stored
    } else {
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(lock.get_locked_tabs(), std::vector<int>{5});
        EXPECT_EQ(dialog.lock_requested(), c.action == Action::SaveAndLock);
        EXPECT_EQ(lock.is_locked(), c.action == Action::SaveAndLock);
    }
    // Checked for refused and accepted rows alike, so a refused save that still set a password
    // would be caught.
    if (c.stored_pw) {
        EXPECT_TRUE(lock.verify_password(c.stored_pw)) << c.stored_pw;
    } else {
        EXPECT_FALSE(lock.has_password());
    }
}

// The rows pin the order of the checks as well as their limits. "  ab  " is trimmed to two
// characters and is too short; "a b" keeps its inner space and is still only three. "abc" against
// "xyz" breaks two rules and must report the length first. An empty new password is an error
// without a stored one, with a different key for each button, but keeps the old one if it exists,
// and the confirmation is then ignored. The names become part of the test names, so they must be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, AdminDialogTable,
    ::testing::Values(
        AdminCase{"NoPasswordEmptySave", false, "", "", Action::Save, "adm.err_no_pw", nullptr},
        AdminCase{"NoPasswordEmptyLock", false, "", "", Action::SaveAndLock, "adm.err_need_pw", nullptr},
        AdminCase{"SpacesCountAsEmpty", false, "   ", "   ", Action::Save, "adm.err_no_pw", nullptr},
        AdminCase{"ThreeIsShort", false, "abc", "abc", Action::Save, "adm.err_short", nullptr},
        AdminCase{"FourIsEnough", false, "abcd", "abcd", Action::Save, nullptr, "abcd"},
        AdminCase{"TrimmedBeforeCounting", false, "  ab  ", "ab", Action::Save, "adm.err_short", nullptr},
        AdminCase{"StoredTrimmed", false, "  abcd ", "abcd", Action::Save, nullptr, "abcd"},
        AdminCase{"InnerSpaceCounts", false, "a b", "a b", Action::Save, "adm.err_short", nullptr},
        AdminCase{"ShortBeforeMismatch", false, "abc", "xyz", Action::Save, "adm.err_short", nullptr},
        AdminCase{"CaseMatters", false, "Secret", "secret", Action::Save, "adm.err_mismatch", nullptr},
        AdminCase{"NonAsciiCountsCharacters", false, "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F",
                  Action::Save, nullptr, "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"},
        AdminCase{"KeepStoredPassword", true, "", "ignored", Action::Save, nullptr, "oldpw"},
        AdminCase{"ChangeAndLock", true, "newpw", "newpw", Action::SaveAndLock, nullptr, "newpw"},
        AdminCase{"LockWithStoredPassword", true, "", "", Action::SaveAndLock, nullptr, "oldpw"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialogTest, AdminDialogLayoutFollowsTheStoredState) {
    // Pages 2 and 11 are stored as locked but have no checkbox in the dialog, so only 1 and 7 may
    // show up as ticked below.
    lock.set_locked_tabs({1, 7, 2, 11});
    AdminDialog without(lock);
    EXPECT_EQ(without.windowTitle(), "adm.title");
    EXPECT_EQ(without.width(), 480);
    // Without a stored password there is nothing to remove, so the button is not created at all
    // and callers must expect null.
    EXPECT_EQ(without.remove_button(), nullptr);
    std::vector<int> keys;
    for (const auto& [page, cb] : without.tab_checkboxes()) {
        keys.push_back(page);
        EXPECT_EQ(cb->isChecked(), page == 1 || page == 7) << page;
    }
    EXPECT_EQ(keys, (std::vector<int>{1, 3, 5, 6, 7, 8, 9}));
    EXPECT_EQ(without.tab_checkboxes().at(1)->text(), QString::fromUtf8("  \U0001F4E4  nav.upload"));
    EXPECT_TRUE(without.error_label()->isHidden());
    EXPECT_EQ(without.new_password_field()->echoMode(), QLineEdit::Password);

    // The stored state decides the layout when a dialog is built, so the password is set first and
    // a second dialog is made to see the button.
    lock.set_password("oldpw");
    AdminDialog with(lock);
    ASSERT_NE(with.remove_button(), nullptr);
    EXPECT_EQ(with.remove_button()->objectName(), "rmPwBtn");

    // A translated "&" is shown as it stands, not taken as a shortcut marker.
    TranslatingParent parent("en");
    AdminDialog translated(lock, &parent);
    EXPECT_EQ(translated.save_lock_button()->text(), "Save && Lock");
}

TEST_F(DialogTest, ReturnInAPasswordFieldSavesAndNeverRemoves) {
    lock.set_password("oldpw");
    lock.set_locked_tabs({1});
    AdminDialog dialog(lock);
    dialog.show();
    // Both fields are empty, so this Return takes the "keep the stored password" path. In a
    // QDialog, Return presses a default button; the checks below make sure that this is never the
    // remove button.
    QTest::keyClick(dialog.new_password_field(), Qt::Key_Return);
    EXPECT_EQ(dialog.remove_question(), nullptr);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(lock.verify_password("oldpw"));
    EXPECT_FALSE(dialog.lock_requested());
}

TEST_F(DialogTest, RemovalAsksAndOnlyYesRemoves) {
    lock.set_password("oldpw");
    lock.set_locked_tabs({1, 7});
    // Takes the lock through a full lock and unlock, so the removal is tried on a lock that has
    // been in use and opened with its password.
    lock.lock();
    lock.unlock("oldpw");
    AdminDialog dialog(lock);
    dialog.show();
    dialog.remove_button()->click();
    // click() has already returned while the question is open, so the question must not run a
    // blocking loop of its own; a blocking one would leave the test stuck in the line above.
    ASSERT_NE(dialog.remove_question(), nullptr);
    // With No as the default, a stray Return on the question keeps the password.
    EXPECT_EQ(dialog.remove_question()->defaultButton(), dialog.remove_question()->button(QMessageBox::No));
    dialog.remove_question()->button(QMessageBox::No)->click();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(lock.has_password());

    dialog.remove_button()->click();
    // The question is fetched again because the first one was answered; a pointer kept from the
    // first round may no longer be valid.
    dialog.remove_question()->button(QMessageBox::Yes)->click();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(lock.has_password());
    // Removing the password clears the tab list too, so no page stays marked as locked without a
    // password to open it.
    EXPECT_TRUE(lock.get_locked_tabs().empty());
    EXPECT_FALSE(dialog.lock_requested());
}

TEST_F(DialogTest, FailedThenValidAttemptAndCloseStoresNothing) {
    AdminDialog dialog(lock);
    dialog.show();
    dialog.new_password_field()->setText("ab");
    dialog.save_button()->click();
    EXPECT_FALSE(dialog.error_label()->isHidden());
    dialog.new_password_field()->setText("abcd");
    dialog.confirm_field()->setText("abcd");
    dialog.save_button()->click();
    // The message from the failed "ab" attempt must not linger once a valid attempt has gone
    // through.
    EXPECT_TRUE(dialog.error_label()->isHidden());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);

    AdminDialog second(lock);
    second.show();
    second.new_password_field()->setText("zzzz");
    second.confirm_field()->setText("zzzz");
    // "zzzz" would pass all checks, so the only thing that keeps it from being stored is that
    // Close does not save.
    second.close_button()->click();
    EXPECT_EQ(second.result(), QDialog::Rejected);
    EXPECT_TRUE(lock.verify_password("abcd"));
}

// ---- unlock dialog ------------------------------------------------------------------------

TEST(UnlockBackoff, WaitGrowsAfterTheFreeAttempts) {
    const UnlockBackoff b(1000ms);
    // The first two failures cost nothing, the third costs the base wait, and each one after that
    // doubles it: 1000, 2000, 4000. The ninth would be 1000 * 2^6 = 64000 but is capped at 30000.
    // The entry for 40 guards against the doubling overflowing instead of staying at the cap.
    const std::pair<int, long long> table[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1000}, {4, 2000}, {5, 4000}, {9, 30000}, {40, 30000}};
    for (const auto& [failures, wait] : table) EXPECT_EQ(b.wait_after(failures).count(), wait) << failures;
}

// Starts each test with the password "s3cret" stored, page 7 locked and the lock closed, so a test
// that expects an open lock has to open it through the dialog.
class UnlockTest : public DialogTest {
protected:
    void SetUp() override {
        lock.set_password("s3cret");
        lock.set_locked_tabs({7});
        lock.lock();
    }
    // Presses Return in the password field and lets the attempt's check come back.
    static void press_return(UnlockDialog& dialog) {
        QTest::keyClick(dialog.password_field(), Qt::Key_Return);
        // The key press returns while the check may still be running, so events are pumped until
        // its verdict is handled. If no check was started, checking() is false at once. A failed
        // ASSERT leaves just this helper, not the calling test.
        ASSERT_TRUE(corvan::testing::eventually_with_events([&] { return !dialog.checking(); }));
    }
};

TEST_F(UnlockTest, PasswordTestAndErrors) {
    UnlockDialog dialog(lock, dir.path());
    dialog.show();
    EXPECT_FALSE(dialog.was_unlocked());
    EXPECT_EQ(dialog.windowTitle(), "ulk.title");
    // Spaces alone count as empty. That error comes straight from the click, with no check to wait
    // for, and leaves the field as typed, unlike a wrong password, which clears it.
    dialog.password_field()->setText("   ");
    dialog.unlock_button()->click();
    EXPECT_EQ(dialog.error_label()->text(), "ulk.err_empty");
    EXPECT_EQ(dialog.password_field()->text(), "   ");

    dialog.password_field()->setText("wrong");
    press_return(dialog);  // Return runs the test once
    EXPECT_EQ(dialog.error_label()->text(), "ulk.err_wrong");
    EXPECT_TRUE(dialog.password_field()->text().isEmpty());
    EXPECT_EQ(dialog.reset_step(), nullptr);  // Return never starts the reset
    EXPECT_TRUE(lock.is_locked());

    dialog.unlock_button()->click();  // empty now
    EXPECT_EQ(dialog.error_label()->text(), "ulk.err_empty");

    // The surrounding spaces are not part of the password; the attempt must succeed with them.
    dialog.password_field()->setText(" s3cret ");
    press_return(dialog);
    EXPECT_TRUE(dialog.was_unlocked());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(lock.is_locked());
}

// Both dialogs work on the same lock, so the single is_locked() check at the end covers the button
// and the Escape key.
TEST_F(UnlockTest, CancelAndEscapeLeaveTheLockAlone) {
    UnlockDialog a(lock, dir.path());
    a.show();
    a.cancel_button()->click();
    UnlockDialog b(lock, dir.path());
    b.show();
    QTest::keyClick(&b, Qt::Key_Escape);
    EXPECT_FALSE(a.was_unlocked());
    EXPECT_FALSE(b.was_unlocked());
    EXPECT_EQ(b.result(), QDialog::Rejected);
    EXPECT_TRUE(lock.is_locked());
}

TEST_F(UnlockTest, FailedAttemptsBackOffWithoutBlocking) {
    // Both the first wait and the cap are an hour. With the cap left at its default, 30 seconds as
    // the table above shows, the timer check below would fail.
    UnlockBackoff backoff(std::chrono::hours(1), std::chrono::hours(1));  // never over by itself in the test
    // The backoff is passed in by pointer and belongs to the test, which is how its count can be
    // shared between dialogs; it must outlive them.
    UnlockDialog dialog(lock, dir.path(), nullptr, &backoff);
    dialog.show();
    for (int i = 0; i < UnlockBackoff::FREE_ATTEMPTS; ++i) {
        // The button has to be usable before attempts one, two and three; it is the third failure
        // that starts the wait.
        ASSERT_TRUE(dialog.unlock_button()->isEnabled()) << i;
        dialog.password_field()->setText("wrong");
        press_return(dialog);
    }
    EXPECT_EQ(backoff.failures(), 3);
    EXPECT_FALSE(dialog.unlock_button()->isEnabled());
    EXPECT_TRUE(dialog.release_timer().isActive());
    // An hour is 3,600,000 ms. The bound of 3,500,000 leaves room for time that has already passed
    // and still rules out a short or capped wait.
    EXPECT_GT(dialog.release_timer().interval(), 3500 * 1000);
    // setText() works even on a field that refuses typing. The text stays there while attempts are
    // held back and is what the Return after the wait submits.
    dialog.password_field()->setText("s3cret");
    QTest::keyClick(dialog.password_field(), Qt::Key_Return);  // held back: not even tested
    EXPECT_FALSE(dialog.was_unlocked());
    EXPECT_EQ(backoff.failures(), 3);

    // A new dialog in the same run does not reset the count.
    UnlockDialog reopened(lock, dir.path(), nullptr, &backoff);
    EXPECT_FALSE(reopened.unlock_button()->isEnabled());

    // Restarts the dialog's own timer with no delay, so the normal release code runs on the next
    // turn of the event loop instead of an hour later.
    dialog.release_timer().start(0);  // the wait is over
    ASSERT_TRUE(corvan::testing::eventually_with_events([&] { return dialog.unlock_button()->isEnabled(); }));
    press_return(dialog);
    EXPECT_TRUE(dialog.was_unlocked());
    // A successful unlock clears the count, so the next wrong password starts again with free
    // attempts.
    EXPECT_EQ(backoff.failures(), 0);
}

// While attempts are held back the field takes no typing and the wait note stays: what is
// typed then (and each Return) is no attempt and never joins the next one, so
// "wrvjl6cjffm3vzpjc8" is never sent as one password. Once the wait is over the field
// takes the next password as typed.
TEST_F(UnlockTest, TypingWhileHeldBackNeverJoinsTheNextAttempt) {
    UnlockBackoff backoff(std::chrono::hours(1), std::chrono::hours(1));
    UnlockDialog dialog(lock, dir.path(), nullptr, &backoff);
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    for (int i = 0; i < UnlockBackoff::FREE_ATTEMPTS; ++i) {
        // keyClicks() adds to what is in the field, so this loop also relies on each failed
        // attempt leaving the field empty.
        QTest::keyClicks(dialog.password_field(), "wrong" + QString::number(i + 1));
        press_return(dialog);
    }
    ASSERT_FALSE(dialog.unlock_button()->isEnabled());
    // Kept to compare in full below: neither typing nor Return may replace the wait note with
    // another message, such as the one for an empty field.
    const QString note = dialog.error_label()->text();
    EXPECT_TRUE(note.contains("ulk.err_wait")) << note.toStdString();
    for (const char* typed : {"wrong4", "wrong5", "wrong6"}) {
        QTest::keyClicks(dialog.password_field(), typed);
        QTest::keyClick(dialog.password_field(), Qt::Key_Return);
        EXPECT_TRUE(dialog.password_field()->text().isEmpty()) << typed;
        EXPECT_FALSE(dialog.checking()) << typed;
        EXPECT_TRUE(dialog.error_label()->isVisible()) << typed;
        EXPECT_EQ(dialog.error_label()->text(), note) << typed;
    }
    EXPECT_EQ(backoff.failures(), 3);

    dialog.release_timer().start(0);
    ASSERT_TRUE(corvan::testing::eventually_with_events([&] { return dialog.unlock_button()->isEnabled(); }));
    EXPECT_FALSE(dialog.password_field()->isReadOnly());
    // Typed key by key on purpose: setText() would succeed even if the field were still read-only.
    QTest::keyClicks(dialog.password_field(), "s3cret");
    EXPECT_EQ(dialog.password_field()->text(), "s3cret");
    press_return(dialog);
    EXPECT_TRUE(dialog.was_unlocked());
}

// An attempt's check runs off the interface thread: held in the check, the dialog's event
// loop goes on (a timer keeps firing), the dialog takes no input and cannot be closed,
// and a second Return starts no second check. The verdict arrives once the check returns.
TEST_F(UnlockTest, TheCheckRunsOnAWorkerWhileTheInterfaceTurns) {
    // The wrong password has to go first. It leaves the lock closed for the second round, whereas
    // the right one opens it.
    for (const bool right : {false, true}) {
        SCOPED_TRACE(right);
        auto gate = std::make_shared<corvan::test::ReplyGate>();
        corvan::test::GateOpener opener(gate);
        // Atomic because the worker thread increments it while the test thread reads it.
        std::atomic<int> checks{0};
        UnlockDialog dialog(lock, dir.path());
        // The gate is captured by value, so the worker's copy keeps it alive. The counter goes up
        // before the wait, so a second check would be counted even while it is held.
        dialog.set_check([&, gate](const std::string& pw) {
            ++checks;
            gate->wait();
            return lock.check_unlock(pw);
        });
        // The spy must be connected before the key press, or a verdict could be missed.
        QSignalSpy verdicts(&dialog, &UnlockDialog::attempt_finished);
        dialog.show();
        dialog.password_field()->setText(right ? "s3cret" : "wrong");
        QTest::keyClick(dialog.password_field(), Qt::Key_Return);
        // Returns once the worker is inside the check, so everything up to opening the gate is
        // tested during an attempt and not before or after it.
        ASSERT_TRUE(gate->wait_until_holding(1));
        EXPECT_TRUE(dialog.checking());

        int ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(1);
        ASSERT_TRUE(corvan::testing::eventually_with_events([&] { return ticks >= 5; }));
        EXPECT_FALSE(dialog.password_field()->isEnabled());
        EXPECT_FALSE(dialog.unlock_button()->isEnabled());
        EXPECT_FALSE(dialog.cancel_button()->isEnabled());
        EXPECT_FALSE(dialog.forgot_button()->isEnabled());
        QTest::keyClick(&dialog, Qt::Key_Escape);
        dialog.close();
        EXPECT_TRUE(dialog.isVisible());
        // Calls the handler directly, because the disabled button and field would swallow a click
        // or key and hide a missing guard in the handler itself.
        dialog._on_ok();
        EXPECT_EQ(verdicts.count(), 0);

        opener.open();
        ASSERT_TRUE(corvan::testing::eventually_with_events([&] { return verdicts.count() == 1; }));
        EXPECT_EQ(verdicts.at(0).at(0).toBool(), right);
        EXPECT_EQ(checks.load(), 1);
        EXPECT_EQ(dialog.was_unlocked(), right);
        EXPECT_EQ(lock.is_locked(), !right);
        if (!right) {
            EXPECT_EQ(dialog.error_label()->text(), "ulk.err_wrong");
            EXPECT_TRUE(dialog.password_field()->isEnabled());
            EXPECT_TRUE(dialog.cancel_button()->isEnabled());
        }
    }
}

// With the program's own check (600,000 PBKDF2 rounds) the interface thread keeps turning
// during the attempt: the longest gap between two turns of a 5 ms timer stays below the
// time the attempt takes (the check running on the interface thread makes one gap of all
// of it), and a timer due at once fires before the verdict is in.
TEST_F(UnlockTest, AnAttemptWithTheRealCheckLeavesTheInterfaceTurning) {
    // As above, the wrong password comes first so that the lock is still closed for the right one.
    for (const char* typed : {"wrong", "s3cret"}) {
        SCOPED_TRACE(typed);
        UnlockDialog dialog(lock, dir.path());
        dialog.show();
        dialog.password_field()->setText(typed);
        // An attempt ends in one of two visible ways: unlocked, or an error shown. The label
        // starts hidden, so either one marks the verdict.
        const auto verdict_in = [&] { return dialog.was_unlocked() || !dialog.error_label()->isHidden(); };
        QElapsedTimer clock;
        clock.start();
        qint64 last_turn = 0;
        qint64 longest_gap = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            if (verdict_in()) return;
            longest_gap = std::max(longest_gap, clock.elapsed() - last_turn);
            last_turn = clock.elapsed();
        });
        ticker.start(5);
        // Stays empty if the timer never fires, which is kept apart from firing too late: empty
        // fails the ASSERT, true fails the EXPECT after it.
        std::optional<bool> in_at_first_turn;
        QTimer::singleShot(0, &dialog, [&] { in_at_first_turn = verdict_in(); });
        const qint64 pressed = clock.elapsed();
        QTest::keyClick(dialog.password_field(), Qt::Key_Return);
        ASSERT_TRUE(corvan::testing::eventually_with_events(verdict_in));
        const qint64 attempt = clock.elapsed() - pressed;
        // Adds the stretch from the last tick to the end, which the ticker no longer records. If
        // the check blocked the interface from a press at 2 ms until 400 ms, last_turn would still
        // be 0, giving a gap of 400 against an attempt of 398, and the comparison below would
        // fail.
        longest_gap = std::max(longest_gap, clock.elapsed() - last_turn);
        ticker.stop();
        std::printf("[%s] attempt %lld ms, longest interface gap %lld ms\n", typed, static_cast<long long>(attempt),
                    static_cast<long long>(longest_gap));
        ASSERT_TRUE(in_at_first_turn.has_value());
        EXPECT_FALSE(*in_at_first_turn);
        EXPECT_LT(longest_gap, attempt);
        EXPECT_EQ(dialog.was_unlocked(), std::string(typed) == "s3cret");
    }
}

// Stands in for the real reset and quit actions, so the tests record which folder would be deleted
// and how often the program would quit. The callbacks hold a pointer to the recorder, so it must
// not be moved or destroyed while the dialog can still call them.
struct ResetRecorder {
    std::vector<std::filesystem::path> resets;
    int quits = 0;
    void attach(UnlockDialog& d) {
        d.set_reset_actions([this](const std::filesystem::path& p) { resets.push_back(p); }, [this] { ++quits; });
    }
};

TEST_F(UnlockTest, ForgottenPasswordNeedsBothConfirmations) {
    UnlockDialog dialog(lock, dir.path());
    ResetRecorder rec;
    rec.attach(dialog);
    dialog.show();
    EXPECT_EQ(dialog.confirmation_word(), "RESET");

    dialog.forgot_button()->click();
    // reset_step() gives whichever box is open now, or null if none is. The cast therefore also
    // checks the kind of step: a message box for the warning, an input dialog for the word.
    auto* warning = qobject_cast<QMessageBox*>(dialog.reset_step());
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->defaultButton(), warning->button(QMessageBox::No));
    warning->button(QMessageBox::No)->click();
    EXPECT_EQ(dialog.reset_step(), nullptr);

    // Wrong case, an inner space, nothing and an extra character must all be refused; only spaces
    // around the word are forgiven, as "  RESET " shows further down.
    for (const char* typed : {"reset", "RE SET", "", "RESET!"}) {
        dialog.forgot_button()->click();
        qobject_cast<QMessageBox*>(dialog.reset_step())->button(QMessageBox::Yes)->click();
        auto* prompt = qobject_cast<QInputDialog*>(dialog.reset_step());
        ASSERT_NE(prompt, nullptr);
        prompt->setTextValue(typed);
        prompt->accept();
        // Nothing deleted, and the dialog says what to type instead of closing silently.
        auto* hint = qobject_cast<QMessageBox*>(dialog.reset_step());
        ASSERT_NE(hint, nullptr) << typed;
        EXPECT_EQ(hint->text(), "ulk.confirm_mismatch");
        hint->button(QMessageBox::Ok)->click();
        EXPECT_EQ(dialog.reset_step(), nullptr) << typed;
    }
    // The right word, then Cancel: nothing either.
    dialog.forgot_button()->click();
    qobject_cast<QMessageBox*>(dialog.reset_step())->button(QMessageBox::Yes)->click();
    auto* prompt = qobject_cast<QInputDialog*>(dialog.reset_step());
    prompt->setTextValue("RESET");
    // The correct word is in the prompt, so this shows that the reset depends on accepting it and
    // not on the text alone.
    prompt->reject();
    EXPECT_TRUE(rec.resets.empty());

    dialog.forgot_button()->click();
    qobject_cast<QMessageBox*>(dialog.reset_step())->button(QMessageBox::Yes)->click();
    prompt = qobject_cast<QInputDialog*>(dialog.reset_step());
    prompt->setTextValue("  RESET ");
    prompt->accept();
    // The reset runs as soon as the word is accepted, once, and with the data folder given to the
    // dialog.
    ASSERT_EQ(rec.resets.size(), 1u);
    EXPECT_EQ(rec.resets[0], dir.path());
    EXPECT_EQ(rec.quits, 0);  // not before the user has read the done message
    auto* done = qobject_cast<QMessageBox*>(dialog.reset_step());
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->text(), "ulk.reset_done_msg");
    done->button(QMessageBox::Ok)->click();
    EXPECT_EQ(rec.quits, 1);
    EXPECT_FALSE(dialog.was_unlocked());
}

TEST_F(UnlockTest, WithoutDataFolderNothingIsDeleted) {
    // An empty path stands for an unknown data folder. Both confirmations still run as usual;
    // after the right word an error box appears in place of the reset, and the program does not
    // quit.
    UnlockDialog dialog(lock, {});
    ResetRecorder rec;
    rec.attach(dialog);
    dialog.show();
    dialog.forgot_button()->click();
    qobject_cast<QMessageBox*>(dialog.reset_step())->button(QMessageBox::Yes)->click();
    auto* prompt = qobject_cast<QInputDialog*>(dialog.reset_step());
    prompt->setTextValue("RESET");
    prompt->accept();
    auto* error = qobject_cast<QMessageBox*>(dialog.reset_step());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->windowTitle(), "ulk.err_datadir");
    EXPECT_TRUE(rec.resets.empty());
    EXPECT_EQ(rec.quits, 0);
}

TEST_F(UnlockTest, ConfirmationWordComesFromTheTranslations) {
    for (const auto& [language, word] : {std::pair{"en", "RESET"}, std::pair{"es", "BORRAR"}, std::pair{"ru", "СБРОС"}}) {
        TranslatingParent parent(language);
        UnlockDialog dialog(lock, dir.path(), &parent);
        EXPECT_EQ(dialog.confirmation_word(), QString::fromUtf8(word)) << language;
        // "RESET" is also the word used without a translator, so the English row proves little by
        // its word; a title that differs from its key shows that the translator was found through
        // the parent.
        EXPECT_NE(dialog.windowTitle(), "ulk.title");
    }
}
