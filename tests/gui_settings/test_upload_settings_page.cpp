/*
 * Drives the upload settings page through its real widgets, found by object name, and checks what
 * reaches the settings store. A typical test builds a page from ctx, changes a control, lets the
 * delayed save run with wait_saved() or forces it with save_all(), then compares stored(), the
 * saves() count and the values processor_settings() reads back. Tests that need other texts or
 * another store change ctx before they build the page. Later tests also cover side effects beyond
 * the store: folders on disk, the running queue, the reset dialogs, the restart signal and a full
 * disk.
 */
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QInputDialog>
#include <QLabel>
#include <QSignalSpy>

#include <fstream>
#include <functional>

#include "app/app_controller.h"
#include "core/settings/admin_lock.h"
#include "core/storage/database.h"
#include "core/settings/upload_settings.h"
#include "support/full_tmpfs.h"
#include "support/processor_settings.h"
#include "gui/tabs/settings/chip_list.h"
#include "settings_fixture.h"

namespace corvan::testing {
namespace {

using namespace settings;
namespace fs = std::filesystem;

// The store, ctx, the scratch directory and the saves() counter come from the base fixture; this
// class only shortens building a page and reaching its form.
class UploadSettingsPage : public SettingsFixture {
protected:
    // The page is built from ctx as it stands at the call, so stored values and ctx.tr have to be
    // in place first. The caller owns the page, and widget pointers taken from it end with it.
    std::unique_ptr<SettingsTab> make() { return std::make_unique<SettingsTab>(ctx); }
    // The form is looked up among the page's descendants and stays owned by the page. Tests hand
    // it to wait_saved() to wait for the delayed save.
    SettingsForm* form(SettingsTab& p) { return p.findChild<SettingsForm*>(); }
};

TEST_F(UploadSettingsPage, DefaultsLoadWithoutSavingAndOldFormsAreRead) {
    auto page = make();
    EXPECT_EQ(w<QComboBox>(page.get(), "_lang_combo")->currentData().toString(), "en");
    EXPECT_EQ(w<QComboBox>(page.get(), "_mode_combo")->currentIndex(), 0);
    // The upload order applies only to pipelined mode, and index 0 of the mode combo is the other
    // one, so the field starts disabled.
    EXPECT_FALSE(w<QComboBox>(page.get(), "_upload_order_combo")->isEnabled());
    // The defaults table holds "64m": read as 7-Zip reads it.
    EXPECT_EQ(w<QComboBox>(page.get(), "_dict_size")->currentText(), "64 MB");
    EXPECT_EQ(w<QComboBox>(page.get(), "_par_distribution")->currentText(), "pow2");
    EXPECT_EQ(w<QSpinBox>(page.get(), "_word_size")->value(), 64);
    EXPECT_EQ(w<QComboBox>(page.get(), "_par_block_size")->currentData().toString(), "Auto");
    EXPECT_EQ(w<QComboBox>(page.get(), "_niceness_combo")->currentIndex(), 1);
    // The page is never shown in this test, so isVisible() would be false for any widget.
    // isVisibleTo() asks whether the container would appear if the page were shown, which tells a
    // hidden container from an unshown page.
    EXPECT_FALSE(w<QWidget>(page.get(), "expertContainer")->isVisibleTo(page.get()));
    EXPECT_EQ(w<ChipList>(page.get(), "_ng_tag_container")->items(),
              QStringList({"alt.binaries.boneless", "alt.binaries.test"}));
    // Only the newsgroup list moves to its own key; nothing else is saved.
    EXPECT_EQ(stored("newsgroups_list"), Json::array({"alt.binaries.boneless", "alt.binaries.test"}));
    // The moved newsgroup list is in the store by now, yet the count is still zero: that write on
    // load does not count as a save by the user.
    EXPECT_EQ(saves(), 0u);
}

// One stored value and what a new page has to show for it. The test reads shown with toInt() for
// both kinds of widget, so for a combo it holds the index of the entry, and for a spin box its
// value.
struct LoadCase {
    const char* key;
    Json value;
    const char* widget;
    QVariant shown;  // combo: current text; spin: value
};

TEST_F(UploadSettingsPage, StoredValuesLoadIntoTheirWidgets) {
    // Besides plain values the rows cover odd ones. Numbers out of range end at the nearest limit:
    // concurrency 50 shows 20, article size 5.0 shows 100000 and part size 5000 shows 4096. Text
    // is accepted for a number, so "3" shows 3, while "abc" falls to 1. Dictionary sizes match
    // regardless of case, so "32 mb" selects entry 6; "nonsense" matches nothing and leaves that
    // same entry selected.
    const std::vector<LoadCase> cases{
        {"processing_mode", "Sequential", "_mode_combo", 1},
        {"process_niceness", 5, "_niceness_combo", 1},
        {"process_niceness", -10, "_niceness_combo", 3},
        {"password_mode", "custom", "_pw_mode_combo", 0},
        {"password_mode", "manual", "_pw_mode_combo", 1},
        {"compression_method", "ppmd", "_comp_method", 2},
        {"dictionary_size", "1536 MB", "_dict_size", 12},
        {"dictionary_size", "32 mb", "_dict_size", 6},
        {"dictionary_size", "nonsense", "_dict_size", 6},  // keeps the built 32 MB
        {"par_block_size", "1MB", "_par_block_size", 4},
        {"par_distribution", "uniform", "_par_distribution", 1},
        {"par_distribution", "balanced", "_par_distribution", 2},  // the tool reads it as equal
        {"concurrency", "3", "_concurrency_spin", 3},
        {"concurrency", "abc", "_concurrency_spin", 1},
        {"concurrency", 50, "_concurrency_spin", 20},
        {"article_size", 5.0, "_article_size", 100000},
        {"custom_part_size_mb", 5000, "_custom_part_size", 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        // Several rows share a key, and each builds its own page on the same store. Putting the
        // old value back at the end of the round keeps one row from affecting the next.
        const Json old = config->get(c.key);
        config->set(c.key, c.value);
        auto page = make();
        // findChild() returns null when the name belongs to a widget of another type, so this
        // lookup also decides whether the row is about a combo or a spin box.
        if (auto* combo = page->findChild<QComboBox*>(c.widget)) {
            EXPECT_EQ(combo->currentIndex(), c.shown.toInt());
        } else {
            EXPECT_EQ(w<QSpinBox>(page.get(), c.widget)->value(), c.shown.toInt());
        }
        config->set(c.key, old);
    }
}

// Both part settings are stored here, and the divider wins: the mode shows entry 2 although a size
// of 250 is present. The stored divider 0 is raised to 2. The old comma-separated newsgroup text
// is used because the new list is empty; its pieces are trimmed, and the blank piece and "bad
// name", which has a space inside, are dropped, leaving a.b.c and d.e.
TEST_F(UploadSettingsPage, PartSizeAndNewsgroupMigration) {
    config->set("custom_part_size_mb", 250);
    config->set("part_count_divider", 0);
    config->set("newsgroups_list", Json::array());
    config->set("newsgroups", " a.b.c , ,bad name, d.e ");
    auto page = make();
    EXPECT_EQ(w<QComboBox>(page.get(), "_part_size_mode")->currentIndex(), 2);
    EXPECT_EQ(w<QSpinBox>(page.get(), "_part_count_divider")->value(), 2);
    EXPECT_TRUE(w<QSpinBox>(page.get(), "_part_count_divider")->isEnabled());
    EXPECT_EQ(w<ChipList>(page.get(), "_ng_tag_container")->items(), QStringList({"a.b.c", "d.e"}));
    EXPECT_EQ(stored("newsgroups_list"), Json::array({"a.b.c", "d.e"}));
}

// One row per control: how to change it, the key it writes and the value stored.
struct SaveCase {
    // Goes only into the failure trace, to tell which row failed.
    const char* name;
    // Receives the whole page and finds its own control by name, so the table can be built before
    // any page exists.
    std::function<void(QWidget*)> change;
    const char* key;
    Json expected;
};

// The rows run in order on one page and their changes add up. Later rows rely on this: "custom
// size" follows the row that selects the size mode, and "divider" the row that selects the divider
// mode. The checks after the loop therefore read the combined result, not single values.
TEST_F(UploadSettingsPage, EveryControlSavesItsKeyOnceInTheFormTheEngineReads) {
    // The inner lambda captures by value because it runs long after this helper has returned. The
    // name is a string literal, so copying its pointer is enough.
    auto combo = [](const char* n, int i) { return [=](QWidget* p) { p->findChild<QComboBox*>(n)->setCurrentIndex(i); }; };
    // click() does nothing on a disabled button. The "ram only" row runs after "ram mode" has been
    // switched off, which disables its box, so that row uses setChecked() instead.
    auto click = [](const char* n) { return [=](QWidget* p) { p->findChild<QAbstractButton*>(n)->click(); }; };
    auto spin = [](const char* n, int v) { return [=](QWidget* p) { p->findChild<QSpinBox*>(n)->setValue(v); }; };
    auto edit = [](const char* n, const char* text) {
        return [=](QWidget* p) {
            // setText() does not emit editingFinished, the signal a user causes by leaving the
            // field or pressing Return, so it is emitted by hand.
            auto* e = p->findChild<QLineEdit*>(n);
            e->setText(text);
            emit e->editingFinished();
        };
    };
    // The folder rows expect a leading "~" to become the scratch directory. Blanks around a path
    // and a trailing slash are removed: "  ~/nzbs " is stored as home + "/nzbs" and "~/tmp/" as
    // home + "/tmp". The password row is the opposite case, since blanks are part of a password
    // and " se cret " has to be stored unchanged.
    const std::string home = scratch.path().string();
    const std::vector<SaveCase> cases{
        {"language", combo("_lang_combo", 0), "language", "de"},
        {"autostart", click("_autostart_cb"), "autostart", true},
        {"tray", click("_tray_cb"), "minimize_to_tray", true},
        {"start min", click("_start_min_cb"), "start_minimized", true},
        {"mode", combo("_mode_combo", 1), "processing_mode", "pipelined"},
        {"order", combo("_upload_order_combo", 1), "upload_order_mode", "first_ready"},
        {"concurrency", spin("_concurrency_spin", 4), "concurrency", 4},
        {"reupload", click("_force_reupload_cb"), "force_reupload", true},
        {"disk guard", click("_disk_guard_cb"), "disk_guard_enabled", false},
        {"min free", [](QWidget* p) { p->findChild<QDoubleSpinBox*>("_min_free_spin")->setValue(33.5); },
         "disk_guard_min_free_gb", 33.5},
        {"emergency", spin("_emergency_spin", 70), "disk_emergency_percent", 70},
        {"ram mode", click("_ram_mode_cb"), "ram_mode_enabled", false},
        {"ram only", [](QWidget* p) { p->findChild<QCheckBox*>("_ram_only_cb")->setChecked(true); }, "ram_only_mode", true},
        {"io", click("_io_protection_cb"), "io_protection_enabled", false},
        {"cleanup arch", click("_cleanup_archives_cb"), "cleanup_archives", false},
        {"cleanup orig", click("_cleanup_originals_cb"), "cleanup_originals", true},
        {"auto remove", click("_auto_remove_ul_cb"), "auto_remove_completed_uploads", true},
        {"log days", spin("_cleanup_days_spin", 30), "cleanup_logs_days", 30},
        {"niceness", combo("_niceness_combo", 3), "process_niceness", -10},
        {"nzb dir", edit("_nzb_dir_input", "  ~/nzbs "), "nzb_output_dir", home + "/nzbs"},
        {"mapping dir", edit("_mapping_dir_input", "~/maps"), "mapping_output_dir", home + "/maps"},
        {"temp dir", edit("_tmp_dir_input", "~/tmp/"), "temp_dir", home + "/tmp"},
        {"pw mode", combo("_pw_mode_combo", 1), "password_mode", "manual"},
        {"manual pw", edit("_manual_pw_input", " se cret "), "manual_password", " se cret "},
        {"pw length", spin("_pw_length_spin", 8), "pw_auto_length", 8},
        {"letters", click("_pw_letters_cb"), "pw_auto_letters", false},
        {"digits", click("_pw_digits_cb"), "pw_auto_digits", false},
        {"special", click("_pw_special_cb"), "pw_auto_special", true},
        {"method", combo("_comp_method", 3), "compression_method", "BZip2"},
        {"level", spin("_comp_level", 9), "compression_level", 9},
        {"dictionary", combo("_dict_size", 11), "dictionary_size", "1024mb"},
        {"word", spin("_word_size", 128), "word_size", 128},
        {"solid", click("_solid_cb"), "solid_archive", false},
        {"part mode", combo("_part_size_mode", 1), "custom_part_size_mb", 100},
        {"custom size", spin("_custom_part_size", 250), "custom_part_size_mb", 250},
        {"divider mode", combo("_part_size_mode", 2), "part_count_divider", 40},
        {"divider", spin("_part_count_divider", 25), "part_count_divider", 25},
        {"redundancy", spin("_par_redundancy", 20), "par_redundancy", 20},
        {"block", combo("_par_block_size", 5), "par_block_size", "2 MB"},
        {"distribution", combo("_par_distribution", 2), "par_distribution", "equal"},
        {"threads", spin("_par_threads", 8), "par_threads", 8},
        {"article", spin("_article_size", 500000), "article_size", 500000},
        {"obfuscation", click("_header_obf_cb"), "header_obfuscation", false},
        {"check conns", spin("_nntp_check_conns", 4), "nyuu_check_connections", 4},
        {"random email", click("_email_auto_cb"), "nyuu_random_email", false},
        {"from", edit("_email_input", " me@example.com "), "nyuu_from_email", "me@example.com"},
        {"poster", edit("_poster_name_input", " Me "), "nyuu_poster_name", "Me"},
    };
    auto page = make();
    // A combo or spin box emits no change signal when it is set to the value it already has. A new
    // row must therefore pick a value that differs from what the page shows at that point, or no
    // save follows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = saves();
        c.change(page.get());
        // The save comes after a delay, so the count and the stored value mean something only once
        // it has run. The assertion stops the test here, because a late save would be counted for
        // the next row.
        ASSERT_TRUE(wait_saved(form(*page)));
        EXPECT_EQ(saves() - before, 1u);
        EXPECT_EQ(stored(c.key), c.expected);
    }
    // The upload processor's own reader sees the page's values.
    const UploadSettings s = processor_settings(config.get());
    EXPECT_EQ(s.processing_mode, "pipelined");
    EXPECT_EQ(s.process_niceness, -10);
    EXPECT_EQ(s.dictionary_size, "1024mb");
    EXPECT_EQ(s.part_count_divider, 25);
    // The earlier row stored a size of 250, but selecting the divider mode afterwards has to leave
    // the processor with the divider alone, since the two ways of choosing the part size exclude
    // each other.
    EXPECT_FALSE(s.custom_part_size_mb.has_value());
    EXPECT_EQ(s.par_block_size, "2 MB");
    EXPECT_EQ(s.nyuu_from_email, "me@example.com");
    EXPECT_EQ(s.disk_guard_min_free_gb.value, 33.5);
    EXPECT_EQ(s.temp_dir, home + "/tmp");
    // A new page (the next start) shows the same values.
    auto again = make();
    // The store holds "1024mb" while the combo entry reads "1024 MB", so this also checks that the
    // page recognises the form it writes itself.
    EXPECT_EQ(w<QComboBox>(again.get(), "_dict_size")->currentText(), "1024 MB");
    EXPECT_EQ(w<QSpinBox>(again.get(), "_part_count_divider")->value(), 25);
    EXPECT_EQ(w<QLineEdit>(again.get(), "_manual_pw_input")->text(), " se cret ");
}

TEST_F(UploadSettingsPage, HeldSpinArrowSavesOnceAfterTheLastStep) {
    auto page = make();
    auto* spin = w<QSpinBox>(page.get(), "_article_size");
    const size_t before = saves();
    for (int i = 0; i < 25; ++i) spin->stepBy(1);
    // The loop never returns to the event loop, so a delayed save cannot have run yet. An equal
    // count shows that no step saved directly.
    EXPECT_EQ(saves(), before);
    ASSERT_TRUE(wait_saved(form(*page)));
    EXPECT_EQ(saves() - before, 1u);
    // The start value plus all 25 steps: with a step of one that is 768000 + 25. The single save
    // must carry the last value, not the first one that started the delay.
    EXPECT_EQ(stored("article_size"), 768025);
}

TEST_F(UploadSettingsPage, FolderThatCannotBeCreatedIsRefused) {
    ctx.tr = &english;
    auto page = make();
    auto* edit = w<QLineEdit>(page.get(), "_nzb_dir_input");
    {
        // A regular file stands where a parent folder would be needed, so "plainfile/sub" cannot
        // be created, whatever rights the test runs with. The temporary stream is closed at the
        // end of the statement.
        std::ofstream(scratch.path() / "plainfile") << "x";
    }
    edit->setText(QString::fromStdString((scratch.path() / "plainfile" / "sub").string()));
    emit edit->editingFinished();
    // Refusal has two halves: the store keeps the empty default, and the field goes back to it, so
    // the page does not show a folder that is not in use.
    EXPECT_EQ(stored("nzb_output_dir"), "");
    EXPECT_EQ(edit->text(), "");
    // The box is found as a child of the page right after the signal. This works only because the
    // page opens it without waiting for an answer; a blocking box would stop the test inside the
    // emit.
    auto* box = page->findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->text().contains("plainfile"));
    EXPECT_TRUE(box->text().startsWith("The folder \"")) << box->text().toStdString();  // a translated text
}

// A manual password goes into every NZB file name: one that a file name cannot hold is
// refused in the settings, with the reason beside the field, instead of failing at the
// upload; the stored password stays as it was.
TEST_F(UploadSettingsPage, AManualPasswordThatNoFileNameCanHoldIsRefusedWithItsReason) {
    ctx.tr = &english;
    auto page = make();
    w<QComboBox>(page.get(), "_pw_mode_combo")->setCurrentIndex(1);
    auto* edit = w<QLineEdit>(page.get(), "_manual_pw_input");
    auto* problem = w<QLabel>(page.get(), "_manual_pw_problem");
    // Expert mode is off, so the container itself is hidden and isVisibleTo(page) would be false
    // in any case. Asking relative to the container tests the label's own state.
    auto* expert = page->findChild<QWidget*>("expertContainer");
    edit->setText("good-one");
    emit edit->editingFinished();
    EXPECT_EQ(stored("manual_password"), "good-one");
    EXPECT_FALSE(problem->isVisibleTo(expert));

    struct Case {
        std::string password;
        const char* reason;
    };
    // "a..b" has no separator in it, so two dots are refused on their own account. The last row
    // has 201 one-byte characters, one more than the 200 bytes allowed.
    const std::vector<Case> cases = {
        {"a/b", "Not saved: the password contains \u201C/\u201D, which cannot be part of the NZB file name."},
        {"a:b", "Not saved: the password contains \u201C:\u201D, which cannot be part of the NZB file name."},
        {"a..b", "Not saved: the password contains \u201C..\u201D, which cannot be part of the NZB file name."},
        {std::string(201, 'x'), "Not saved: the password is longer than 200 bytes and cannot be part of the NZB file name."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        edit->setText(QString::fromStdString(c.password));
        emit edit->editingFinished();
        // The accepted password from the start of the test has to survive each refusal, so it is
        // checked in every round and not just after the last.
        EXPECT_EQ(stored("manual_password"), "good-one");
        EXPECT_TRUE(problem->isVisibleTo(expert));
        EXPECT_EQ(problem->text().toStdString(), c.reason);
    }
    edit->setText("fine again");
    // The reason disappears as soon as the text changes, before editingFinished. The new password
    // is stored only by the signal that follows.
    EXPECT_FALSE(problem->isVisibleTo(expert));
    emit edit->editingFinished();
    EXPECT_EQ(stored("manual_password"), "fine again");
}

// Switching to a manual password that is refused keeps both the saved mode and the saved
// password, so the next upload does not post with a random password under "Manual"; the
// line beside the field says so. A password that can be stored then switches the mode.
TEST_F(UploadSettingsPage, ARefusedManualPasswordKeepsTheModeAndPasswordSavedBefore) {
    ctx.tr = &english;
    auto page = make();
    auto* mode = w<QComboBox>(page.get(), "_pw_mode_combo");
    auto* edit = w<QLineEdit>(page.get(), "_manual_pw_input");
    auto* problem = w<QLabel>(page.get(), "_manual_pw_problem");
    // The text is entered while the mode is still automatic, so the switch to manual on the next
    // line meets a password that is already unusable.
    edit->setText("a/b");
    mode->setCurrentIndex(1);
    emit edit->editingFinished();
    EXPECT_NE(stored("password_mode"), "manual");
    EXPECT_NE(stored("manual_password"), "a/b");
    // Only the end is compared, because the line begins with the reason for the refusal, which
    // another test checks in full.
    EXPECT_TRUE(problem->text().endsWith("Uploads keep the password setting saved before."))
        << problem->text().toStdString();
    edit->setText("a-b");
    emit edit->editingFinished();
    // The mode combo was not touched again. Correcting the password alone has to store the mode
    // that was chosen earlier but held back, together with the password.
    EXPECT_EQ(stored("password_mode"), "manual");
    EXPECT_EQ(stored("manual_password"), "a-b");
}

// A folder is checked and created only when its own field changes: saving another setting
// neither creates the stored folders nor repeats a warning about one that cannot be made.
TEST_F(UploadSettingsPage, SavingAnotherSettingLeavesTheFoldersAlone) {
    {
        std::ofstream(scratch.path() / "plainfile") << "x";
    }
    // The two folders fail in different ways if a save touches them: this one cannot be made and
    // would bring up a warning, while the one below can be made and would appear on disk.
    const fs::path bad = scratch.path() / "plainfile" / "sub";
    const fs::path later = scratch.path() / "later" / "mappings";
    // Written straight to the store before the page exists, so both folders arrive as loaded
    // values and not as edits of their fields.
    config->update(Json{{"nzb_output_dir", bad.string()}, {"mapping_output_dir", later.string()}});
    ctx.tr = &english;
    auto page = make();
    // Two rounds, because a warning might come up with a later save and not with the first. Each
    // click flips the box, so there is a real change to save both times.
    for (int i = 0; i < 2; ++i) {
        w<QCheckBox>(page.get(), "_autostart_cb")->click();
        page->save_all();
    }
    EXPECT_EQ(page->findChild<QMessageBox*>(), nullptr);
    EXPECT_FALSE(fs::exists(later));
    EXPECT_EQ(stored("nzb_output_dir"), bad.string());

    // Its own field changed: now it is made.
    auto* edit = w<QLineEdit>(page.get(), "_mapping_dir_input");
    // Neither "fresh" nor "mappings" exists yet, so the page has to create the parent folder as
    // well.
    const fs::path fresh = scratch.path() / "fresh" / "mappings";
    edit->setText(QString::fromStdString(fresh.string()));
    emit edit->editingFinished();
    EXPECT_TRUE(fs::is_directory(fresh));
    EXPECT_EQ(stored("mapping_output_dir"), fresh.string());
}

// "Concurrent tasks" takes effect at once: each save of the upload settings hands the
// stored number to the running program's queue (through the controller), so the
// dispatcher's next pass starts tasks up to it, without a restart. In pipelined mode the
// field cannot be set: it is disabled and the page says why, in the program's language.
TEST_F(UploadSettingsPage, ConcurrentTasksReachTheQueueAtOnceAndPipelinedModeSaysWhy) {
    Database db{scratch.path() / "db"};
    AppController controller(build_dir(), scratch.path() / "data", config.get(), &db, nullptr, &english);
    ctx.tr = &english;
    // The page comes from the container instead of make(), because the controller is given to the
    // container, and the saved number travels through it to the queue.
    SettingsContainer container(ctx);
    container.set_controller(&controller);
    SettingsTab* page = container.settings_tab();
    auto* spin = w<QSpinBox>(page, "_concurrency_spin");
    auto* note = w<QLabel>(page, "_concurrency_note");
    // The queue starts at 1, a value the loop does not use, so the first match with 4 can only
    // come from the save.
    ASSERT_EQ(controller.queue().max_concurrent(), 1);
    // The limit has to follow in both directions: up to 4, down to 2, and up to 20, the highest
    // number the field takes.
    for (const int n : {4, 2, 20}) {
        spin->setValue(n);
        ASSERT_TRUE(wait_saved(form(*page)));
        EXPECT_EQ(stored("concurrency"), n);
        EXPECT_EQ(controller.queue().max_concurrent(), n);
    }
    EXPECT_FALSE(note->isVisibleTo(page));

    const QString why = QString::fromStdString(english.t("set.concurrent_pipelined"));
    w<QComboBox>(page, "_mode_combo")->setCurrentIndex(1);
    EXPECT_FALSE(spin->isEnabled());
    EXPECT_TRUE(note->isVisibleTo(page));
    EXPECT_EQ(note->text(), why);
    EXPECT_EQ(spin->toolTip(), why);
    // The checks above compare the page with the same lookup and would also pass if both sides
    // held a bare key. This one rules out a text that still contains "set.".
    EXPECT_FALSE(why.contains("set.")) << why.toStdString();
    w<QComboBox>(page, "_mode_combo")->setCurrentIndex(0);
    EXPECT_TRUE(spin->isEnabled());
    EXPECT_FALSE(note->isVisibleTo(page));
    EXPECT_TRUE(spin->toolTip().isEmpty());
    // Stopped while the database and the container still exist. Locals are destroyed in reverse
    // order, so the container goes first, then the controller, then the database it was given.
    controller.stop();
}

TEST_F(UploadSettingsPage, DependentFieldRules) {
    auto page = make();
    auto* p = page.get();
    // After the combo is set to index, each widget named in enabled must have the given state.
    struct Rule {
        const char* control;
        int index;
        std::vector<std::pair<const char*, bool>> enabled;
    };
    // The mode rows go to 1 before 0. Index 0 is the start state, so setting it first would emit
    // no signal and test nothing but the defaults.
    const std::vector<Rule> rules{
        {"_part_size_mode", 0, {{"_custom_part_size", false}, {"_part_count_divider", false}}},
        {"_part_size_mode", 1, {{"_custom_part_size", true}, {"_part_count_divider", false}}},
        {"_part_size_mode", 2, {{"_custom_part_size", false}, {"_part_count_divider", true}}},
        {"_mode_combo", 1, {{"_upload_order_combo", true}, {"_concurrency_spin", false}}},
        {"_mode_combo", 0, {{"_upload_order_combo", false}, {"_concurrency_spin", true}}},
    };
    for (const auto& r : rules) {
        SCOPED_TRACE(std::string(r.control) + " " + std::to_string(r.index));
        w<QComboBox>(p, r.control)->setCurrentIndex(r.index);
        for (const auto& [name, on] : r.enabled) EXPECT_EQ(w<QWidget>(p, name)->isEnabled(), on) << name;
    }
    auto* pw_mode = w<QComboBox>(p, "_pw_mode_combo");
    pw_mode->setCurrentIndex(1);
    EXPECT_FALSE(w<QWidget>(p, "_pw_auto_widget")->isVisibleTo(p->findChild<QWidget*>("expertContainer")));
    EXPECT_TRUE(w<QWidget>(p, "_manual_pw_input")->isVisibleTo(p->findChild<QWidget*>("expertContainer")));
    pw_mode->setCurrentIndex(0);
    EXPECT_TRUE(w<QWidget>(p, "_pw_auto_widget")->isVisibleTo(p->findChild<QWidget*>("expertContainer")));
    w<QCheckBox>(p, "_email_auto_cb")->setChecked(false);
    EXPECT_TRUE(w<QWidget>(p, "_email_input")->isEnabled());
    EXPECT_TRUE(w<QWidget>(p, "_poster_name_input")->isEnabled());
    w<QCheckBox>(p, "_ram_mode_cb")->setChecked(false);
    EXPECT_FALSE(w<QWidget>(p, "_ram_only_cb")->isEnabled());
    // The manual password is hidden while typed and can be revealed.
    auto* pw = w<QLineEdit>(p, "_manual_pw_input");
    EXPECT_EQ(pw->echoMode(), QLineEdit::Password);
    // The reveal button is clicked like a user would click it, so the field must really be on
    // screen: expert mode opens its container, the manual mode shows the field, and the page is
    // shown and exposed before the first click.
    w<QCheckBox>(p, "_expert_cb")->setChecked(true);
    w<QComboBox>(p, "_pw_mode_combo")->setCurrentIndex(1);
    p->resize(900, 700);
    p->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(p));
    click_reveal(pw);
    EXPECT_EQ(pw->echoMode(), QLineEdit::Normal);
    click_reveal(pw);  // the struck-through eye is visible too
    EXPECT_EQ(pw->echoMode(), QLineEdit::Password);
}

TEST_F(UploadSettingsPage, ExpertModeRoundTripKeepsThePasswordOutOfTheSnapshot) {
    auto page = make();
    auto* p = page.get();
    w<QCheckBox>(p, "_expert_cb")->setChecked(true);
    EXPECT_TRUE(w<QWidget>(p, "expertContainer")->isVisibleTo(p));
    w<QComboBox>(p, "_pw_mode_combo")->setCurrentIndex(1);
    auto* pw = w<QLineEdit>(p, "_manual_pw_input");
    pw->setText("Top$ecret-42");
    emit pw->editingFinished();
    w<QComboBox>(p, "_comp_method")->setCurrentIndex(2);
    w<QSpinBox>(p, "_comp_level")->setValue(9);
    w<QComboBox>(p, "_dict_size")->setCurrentIndex(12);
    w<QComboBox>(p, "_part_size_mode")->setCurrentIndex(2);
    w<QSpinBox>(p, "_part_count_divider")->setValue(25);
    w<QComboBox>(p, "_par_block_size")->setCurrentIndex(6);
    w<QSpinBox>(p, "_par_threads")->setValue(8);
    ASSERT_TRUE(p->add_newsgroup("alt.binaries.x"));
    // Writes out changes that are still waiting for their delayed save. Otherwise one of them
    // could fall into the count taken next and blur the check for exactly one save.
    p->save_all();

    const size_t before = saves();
    w<QCheckBox>(p, "_expert_cb")->setChecked(false);
    // Leaving expert mode changes many keys and adds the snapshot, but has to go out as a single
    // save, so the store is not left with only some of them switched.
    EXPECT_EQ(saves() - before, 1u);
    const Json snap = stored("expert_snapshot");
    EXPECT_EQ(snap["compression_method"], "PPMd");
    // The whole snapshot is searched as text, so the password would be found under any key.
    EXPECT_EQ(snap.dump().find("Top$ecret-42"), std::string::npos);
    // With expert mode off the processor gets the simple settings: an automatic password, level 0,
    // no divider, and only the first newsgroup of three.
    UploadSettings s = processor_settings(config.get());
    EXPECT_EQ(s.password_mode, "auto");
    EXPECT_EQ(s.compression_level, 0);
    EXPECT_FALSE(s.part_count_divider.has_value());
    EXPECT_EQ(s.newsgroups, std::vector<std::string>{"alt.binaries.boneless"});
    EXPECT_FALSE(config->get_bool("expert_mode", true));

    w<QCheckBox>(p, "_expert_cb")->setChecked(true);
    s = processor_settings(config.get());
    EXPECT_EQ(s.password_mode, "manual");
    // The snapshot does not contain the password, so its return shows that it is kept elsewhere in
    // the store while expert mode is off.
    EXPECT_EQ(s.manual_password, "Top$ecret-42");
    EXPECT_EQ(s.compression_method, "PPMd");
    EXPECT_EQ(s.compression_level, 9);
    EXPECT_EQ(s.dictionary_size, "1536mb");
    EXPECT_EQ(s.part_count_divider, 25);
    EXPECT_EQ(s.par_block_size, "4 MB");
    EXPECT_EQ(s.par_threads, 8);
    EXPECT_EQ(s.newsgroups, (std::vector<std::string>{"alt.binaries.boneless", "alt.binaries.test", "alt.binaries.x"}));
    EXPECT_TRUE(config->get_bool("expert_mode", false));
}

TEST_F(UploadSettingsPage, NewsgroupEditorValidatesAndStoresWhatTheProcessorReads) {
    auto page = make();
    auto* p = page.get();
    auto* problem = w<QLabel>(p, "_ng_problem_label");
    // The refused names are an empty one, a comma, a space, a tab, a control character and a group
    // already in the list. The literal with the control character is split because a hex escape
    // takes in all hex digits that follow, and the "b" would become part of it.
    for (const char* bad : {"", "a,b", "a b", "a\tb", "a\x01" "b", "alt.binaries.test"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(p->add_newsgroup(QString::fromLatin1(bad)));
        EXPECT_FALSE(problem->text().isEmpty());
    }
    auto* input = w<QLineEdit>(p, "_newsgroups_input");
    input->setText("  alt.binaries.new ");
    // Return in the field adds the group. The name is trimmed first, and the field is emptied only
    // as a sign that the group was accepted.
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_TRUE(input->text().isEmpty());
    const std::vector<std::string> three{"alt.binaries.boneless", "alt.binaries.test", "alt.binaries.new"};
    EXPECT_EQ(processor_settings(config.get()).newsgroups, three);
    EXPECT_EQ(stored("newsgroups_list"), Json(three));
    // The list moves up after each removal, so index 0 removes alt.binaries.boneless first and
    // alt.binaries.test second.
    EXPECT_TRUE(p->remove_newsgroup(0));
    EXPECT_TRUE(p->remove_newsgroup(0));
    EXPECT_FALSE(p->remove_newsgroup(0));  // the last group stays
    EXPECT_EQ(processor_settings(config.get()).newsgroups, std::vector<std::string>{"alt.binaries.new"});
    // The chip's own button removes it.
    ASSERT_TRUE(p->add_newsgroup("alt.binaries.two"));
    QApplication::processEvents();
    auto buttons = w<ChipList>(p, "_ng_tag_container")->findChildren<QPushButton*>("chipRemove");
    ASSERT_FALSE(buttons.isEmpty());
    // The first button belongs to the first chip, alt.binaries.new, so alt.binaries.two has to be
    // the one that remains.
    buttons.first()->click();
    EXPECT_EQ(processor_settings(config.get()).newsgroups, std::vector<std::string>{"alt.binaries.two"});
}

TEST_F(UploadSettingsPage, IncludeFileEditorAddsEachFileOnceAndRemoves) {
    auto page = make();
    // The repeated path is in the same call, so duplicates must be caught within the new files as
    // well as against the stored list. The first occurrence keeps its place. The store is read
    // right after the call, with no wait for a delayed save.
    page->add_include_files({"/a/readme.txt", "/b/info.nfo", "/a/readme.txt"});
    EXPECT_EQ(get(*config, INCLUDE_FILES), (TextList{"/a/readme.txt", "/b/info.nfo"}));
    EXPECT_EQ(processor_settings(config.get()).inject_files, (std::vector<std::string>{"/a/readme.txt", "/b/info.nfo"}));
    page->remove_include_file(0);
    EXPECT_EQ(get(*config, INCLUDE_FILES), TextList{"/b/info.nfo"});
    EXPECT_EQ(w<ChipList>(page.get(), "_include_tag_container")->items(), QStringList{"/b/info.nfo"});
}

TEST_F(UploadSettingsPage, FactoryResetAsksForTheAdminPasswordAndReloads) {
    AdminLock(*config).set_password("admin-pw");
    auto page = make();
    auto* p = page.get();
    w<QSpinBox>(p, "_concurrency_spin")->setValue(7);
    p->save_all();
    QSignalSpy reset(p, &SettingsTab::settings_reset);

    // The dialogs open without blocking, so after the click they can be found by name under the
    // page and answered from here. A failed ASSERT inside the lambda ends only the lambda, and the
    // test goes on.
    auto run_reset = [&](const char* password) {
        w<QPushButton>(p, "dangerButton")->click();
        auto* confirm = p->findChild<QMessageBox*>("resetConfirm");
        ASSERT_NE(confirm, nullptr);
        confirm->button(QMessageBox::Yes)->click();
        auto* ask = p->findChild<QInputDialog*>("resetPassword");
        ASSERT_NE(ask, nullptr);
        EXPECT_EQ(ask->textEchoMode(), QLineEdit::Password);
        ask->setTextValue(password);
        ask->accept();
        QApplication::processEvents();
    };
    run_reset("wrong");
    // A wrong password must leave everything in place: no signal, the stored 7, and the admin
    // password itself.
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(stored("concurrency"), 7);
    EXPECT_TRUE(AdminLock(*config).has_password());

    run_reset("admin-pw");
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(w<QSpinBox>(p, "_concurrency_spin")->value(), 1);
    // The admin password is one of the settings, so a successful reset removes it too.
    EXPECT_FALSE(AdminLock(*config).has_password());
    // Leaving the page afterwards writes the reset values, not the old ones.
    p->save_all();
    EXPECT_EQ(stored("concurrency"), 1);
}

TEST_F(UploadSettingsPage, FactoryResetWithoutPasswordAndAnsweredNo) {
    auto page = make();
    auto* p = page.get();
    w<QSpinBox>(p, "_concurrency_spin")->setValue(5);
    p->save_all();
    w<QPushButton>(p, "dangerButton")->click();
    p->findChild<QMessageBox*>("resetConfirm")->button(QMessageBox::No)->click();
    QApplication::processEvents();
    EXPECT_EQ(stored("concurrency"), 5);
    w<QPushButton>(p, "dangerButton")->click();
    // No admin password is set here, so the answer Yes resets at once. The store is checked
    // directly afterwards, without a second dialog.
    p->findChild<QMessageBox*>("resetConfirm")->button(QMessageBox::Yes)->click();
    EXPECT_EQ(stored("concurrency"), 1);
    EXPECT_EQ(w<QSpinBox>(p, "_concurrency_spin")->value(), 1);
}

// The window speaks the language it started in; the choice shows that one even when the
// store holds another (a reset to the defaults since), so leaving the page keeps it.
TEST_F(UploadSettingsPage, TheLanguageChoiceShowsTheLanguageInForce) {
    // Declared before the pages, because they are built with a pointer to it and it has to outlive
    // them.
    Translator french{std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", "fr"};
    ctx.tr = &french;
    set(*config, LANGUAGE, std::string("en"));
    auto page = make();
    EXPECT_EQ(w<QComboBox>(page.get(), "_lang_combo")->currentData().toString(), "fr");
    // Nothing was changed on the page, yet the store goes from "en" to "fr": saving writes what
    // the combo shows.
    page->save_all();
    EXPECT_EQ(stored("language"), "fr");
    // Without a translator the stored language is shown.
    ctx.tr = nullptr;
    set(*config, LANGUAGE, std::string("it"));
    EXPECT_EQ(w<QComboBox>(make().get(), "_lang_combo")->currentData().toString(), "it");
}

TEST_F(UploadSettingsPage, RestartSavesFirstThenAsksForTheRestart) {
    auto page = make();
    auto* p = page.get();
    QSignalSpy restart(p, &SettingsTab::restart_requested);
    auto* combo = w<QComboBox>(p, "_lang_combo");
    {
        const QSignalBlocker block(combo);  // chosen without auto-save: the restart must store it
        // Selected by language code, so the test does not depend on the order of the entries.
        combo->setCurrentIndex(combo->findData("fr"));
    }
    w<QPushButton>(p, "_reload_btn")->click();
    // The page only asks for the restart through this signal. It does not restart anything itself,
    // which is why the store can still be read afterwards.
    EXPECT_EQ(restart.count(), 1);
    EXPECT_EQ(stored("language"), "fr");
}

// A change the settings file cannot take (its disk is full) is never confirmed as saved:
// the page says it was not written, and says so again once the store's own thread wrote
// it when room came back. A restart on a disk that stayed full reads the file as it was.
TEST_F(UploadSettingsPage, ASaveOnAFullDiskIsShownAndWrittenOnceThereIsRoom) {
    // Both rounds make the same failing change and differ only in whether space returns. Each has
    // its own mount and its own store, so the second starts from an empty disk.
    for (const bool room_comes_back : {true, false}) {
        SCOPED_TRACE(room_comes_back ? "room comes back" : "disk stays full, restart");
        FullTmpfs disk(scratch.path() / (room_comes_back ? "full-a" : "full-b"), "256k", false);
        // Mounting needs rights that not every machine grants, and GTEST_SKIP leaves the whole
        // test, not just this round.
        if (!disk.mounted) GTEST_SKIP() << "needs the right to mount a tmpfs";
        const fs::path dir = disk.where / "data";
        auto full_config = std::make_unique<ConfigManager>(dir);
        // A short pause between write attempts lets the first round see the repeated write soon
        // after space returns.
        full_config->set_retry_pause(std::chrono::milliseconds(20));
        ctx.config = full_config.get();
        ctx.tr = &english;
        {
            auto page = make();
            auto* status = w<QLabel>(page.get(), "_save_status");
            EXPECT_FALSE(status->isVisibleTo(page.get()));
            // The disk is filled only after the page is built, so that what the page writes while
            // loading, such as the newsgroup list, still finds room.
            disk.fill();
            const size_t saved_before = saves();
            w<QAbstractButton>(page.get(), "_tray_cb")->click();
            EXPECT_EQ(saves(), saved_before);  // never "Settings saved."
            EXPECT_TRUE(status->isVisibleTo(page.get()));
            EXPECT_TRUE(status->text().contains("could not be written")) << status->text().toStdString();
            EXPECT_TRUE(full_config->get_bool("minimize_to_tray"));  // in memory
            if (room_comes_back) {
                disk.make_room();
                // qWaitFor() keeps the event loop running while it waits, so the news of the later
                // write can reach the label. A plain sleep would block it.
                EXPECT_TRUE(QTest::qWaitFor([&] { return status->text().contains("settings are written again"); }, 20000))
                    << status->text().toStdString();
                EXPECT_FALSE(full_config->unsaved_reason().has_value()) << full_config->unsaved_reason().value_or("");
            }
        }
        // The page is gone by now, so ctx can return to the fixture's store before this one is
        // destroyed and no pointer to it is left in ctx.
        ctx.config = config.get();
        full_config.reset();
        // A new manager reads the file from the disk, which stays mounted until the round ends. If
        // room came back the file holds true; if not, the change existed only in the memory of the
        // destroyed store, and the value reads as false.
        EXPECT_EQ(ConfigManager(dir).get_bool("minimize_to_tray"), room_comes_back);
    }
}

}  // namespace
}  // namespace corvan::testing
