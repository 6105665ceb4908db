/*
 * Drives the real settings page over a real config store and checks what lands in the store, what
 * the widgets show and how often a save is logged. A test usually seeds the config first, builds
 * the page, changes widgets found by object name, waits for or forces the save, then reads the
 * stored keys back. The store outlives the pages, so a second page built on it stands in for a
 * restart. Seeding has to come before make() because the widgets are expected to hold the stored
 * values as soon as the page exists.
 */
#include <QLabel>
#include <QLineEdit>
#include <QCheckBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>

#include <fstream>
#include <functional>

#include "app/download/download_task.h"
#include "core/settings/settings_keys.h"
#include "gui/app_look.h"
#include "gui/tabs/settings/provider_tab.h"
#include "settings_fixture.h"
#include "utils/system_utils.h"

namespace corvan::testing {
namespace {

using namespace settings;
namespace fs = std::filesystem;

// Adds the lookups the download tests share. The caller of make() owns the page, and the page
// works on the fixture's ctx, so ctx.tr has to be set before make() and stay valid while the page
// lives.
class DownloadSettingsPage : public SettingsFixture {
protected:
    std::unique_ptr<SettingsContainer> make() { return std::make_unique<SettingsContainer>(ctx); }
    // The search stops at direct children, so a form that sits deeper, inside one of the
    // sub-pages, is not returned by mistake. The result is what wait_saved() polls for a pending
    // save.
    SettingsForm* dl_form(SettingsContainer& c) {
        return c.findChild<SettingsForm*>(QString(), Qt::FindDirectChildrenOnly);
    }
    // The junk boxes are found by their visible text, not by object name. The match is exact and
    // case-sensitive, and an extension without a box gives null, which the callers dereference
    // unchecked, so pass only extensions the page offers.
    QCheckBox* junk(SettingsContainer& c, const char* ext) {
        for (auto* box : c.download_settings()->findChildren<QCheckBox*>())
            if (box->text() == ext) return box;
        return nullptr;
    }
};

// The tab positions are a contract here: the last step selects the watch folder page by its index.
TEST_F(DownloadSettingsPage, FrameHoldsFourSubPagesInOrder) {
    auto page = make();
    ASSERT_EQ(page->tabs()->count(), 4);
    EXPECT_EQ(page->tabs()->widget(0), static_cast<QWidget*>(page->provider_tab()));
    EXPECT_EQ(page->tabs()->widget(1), page->settings_tab());
    EXPECT_EQ(page->tabs()->widget(2), page->download_settings());
    EXPECT_EQ(page->tabs()->widget(3), page->watchfolder_tab());
    // The spy has to be attached before the switch, since it records only signals emitted after
    // its creation. Opening the tab must announce the watch folders exactly once.
    QSignalSpy loaded(page.get(), &SettingsContainer::watch_folders_loaded);
    page->tabs()->setCurrentIndex(3);
    EXPECT_EQ(loaded.count(), 1);
}

// The sub-page as large as the program's window gives it on a screen of 1366x768 (less
// the sidebar and the title bar), under the program's style sheet and in languages with
// long words: every group is in view without scrolling, and nothing is wider than the page.
TEST_F(DownloadSettingsPage, FitsTheSmallScreenWithoutScrolling) {
    qApp->setStyleSheet(load_style_sheet(std::filesystem::path(CORVAN_SOURCE_DIR)));
    for (const char* language : {"en", "de", "ru"}) {
        SCOPED_TRACE(language);
        Translator tr(std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", language);
        // The translator lives for one round of the loop. The page is declared after it and so is
        // destroyed first, and ctx.tr is cleared after the loop so that it doesn't keep pointing
        // at a dead object.
        ctx.tr = &tr;
        auto page = make();
        page->resize(1146, 700);
        page->tabs()->setCurrentWidget(page->download_settings());
        page->show();
        // The layout and the scroll range settle only when the pending show and resize events have
        // run; reading the scroll bar earlier would measure an unfinished page.
        QApplication::processEvents();
        auto* scroll = page->download_settings()->findChild<QScrollArea*>();
        ASSERT_NE(scroll, nullptr);
        // A maximum of 0 means the content is no taller than the viewport. The next check does the
        // same for the width, through the smallest width the content accepts.
        EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
        EXPECT_LE(scroll->widget()->minimumSizeHint().width(), scroll->viewport()->width());
    }
    ctx.tr = nullptr;
    qApp->setStyleSheet(QString());
}

// Loading must cope with odd stored values and still write nothing: a key that was never set stays
// null and no save is logged.
TEST_F(DownloadSettingsPage, LoadsDefaultsAndStoredFormsWithoutSaving) {
    config->set("dl_junk_extensions", Json::array({".info", ".NFO", ".txt"}));
    config->set("dl_disk_guard_enabled", "false");  // an older text form
    // Above the range of the spin box, which shows its upper end, 20, instead.
    config->set("dl_retry_count", 99);
    auto page = make();
    auto* p = page->download_settings();
    EXPECT_TRUE(w<QCheckBox>(p, "_dl_rename_nzb_cb")->isChecked());  // default true
    EXPECT_EQ(w<QLineEdit>(p, "_dl_dir_input")->text().toStdString(), (scratch.path() / "Downloads").string());
    EXPECT_TRUE(junk(*page, ".txt")->isChecked());
    EXPECT_TRUE(junk(*page, ".info")->isChecked());
    // The stored ".NFO" does not tick the ".nfo" box: stored extensions are compared with their
    // case.
    EXPECT_FALSE(junk(*page, ".nfo")->isChecked());
    // The junk boxes can be used only while junk deletion is switched on, and it is off by
    // default. The free space box below depends on the disk guard in the same way.
    EXPECT_FALSE(junk(*page, ".txt")->isEnabled());
    EXPECT_FALSE(w<QCheckBox>(p, "_dl_disk_guard_cb")->isChecked());
    EXPECT_FALSE(w<QSpinBox>(p, "_dl_min_free_spin")->isEnabled());
    EXPECT_EQ(w<QSpinBox>(p, "_dl_retry_count")->value(), 20);
    EXPECT_TRUE(stored("dl_auto_extract").is_null());
    EXPECT_EQ(saves("Download settings saved."), 0u);
    // The empty temp folder's hint names where the download engine then assembles
    // downloads: below the data folder in the home folder, not beside the download folder.
    EXPECT_EQ(w<QLineEdit>(p, "_dl_temp_dir_input")->placeholderText().toStdString(), "~/.corvan-uploader/dl_temp/");
}

// One row of the table below: a change made through the widgets, the key it must reach and the
// exact JSON expected there. The name only labels a failure.
struct DlCase {
    const char* name;
    std::function<void(SettingsContainer&)> change;
    const char* key;
    Json expected;
};

// The cases run in order on one page and their effects add up. "junk" must come before "junk ext",
// because click() does nothing on a disabled box and the extension boxes are disabled until junk
// deletion is on.
TEST_F(DownloadSettingsPage, EveryControlSavesOnceAndTheDownloadReaderSeesIt) {
    auto page = make();
    auto click = [](const char* n) {
        return [=](SettingsContainer& c) { c.download_settings()->findChild<QCheckBox*>(n)->click(); };
    };
    auto spin = [](const char* n, int v) {
        return [=](SettingsContainer& c) { c.download_settings()->findChild<QSpinBox*>(n)->setValue(v); };
    };
    auto edit = [](const char* n, const char* text) {
        return [=](SettingsContainer& c) {
            auto* e = c.download_settings()->findChild<QLineEdit*>(n);
            e->setText(text);
            // setText() alone does not emit editingFinished, so the signal that ends a user's edit
            // is sent by hand.
            emit e->editingFinished();
        };
    };
    const std::string home = scratch.path().string();
    // Each expected value must differ from what the page holds at that point, or there would be no
    // change to save. Folder texts are trimmed and "~" is expanded: " ~/dl " is stored as the
    // scratch home plus "/dl".
    const std::vector<DlCase> cases{
        {"dir", edit("_dl_dir_input", " ~/dl "), "download_dir", home + "/dl"},
        {"temp", edit("_dl_temp_dir_input", "~/dltmp"), "dl_temp_dir", home + "/dltmp"},
        {"nzb", edit("_dl_nzb_dir_input", ""), "dl_nzb_dir", ""},
        {"extract", click("_dl_auto_extract_cb"), "dl_auto_extract", false},
        {"repair", click("_dl_par_repair_cb"), "dl_par_repair", false},
        {"cleanup", click("_dl_cleanup_archives_cb"), "dl_cleanup_archives", false},
        {"delete nzb", click("_dl_delete_nzb_cb"), "dl_delete_nzb", true},
        {"rename", click("_dl_rename_nzb_cb"), "dl_rename_nzb", false},
        {"pw", click("_dl_nzb_password_cb"), "dl_nzb_password", false},
        {"clipboard", click("_dl_clipboard_cb"), "dl_clipboard_monitor", false},
        {"crc", click("_dl_crc_check_cb"), "dl_crc_check", false},
        {"auto remove", click("_auto_remove_dl_cb"), "auto_remove_completed_downloads", true},
        {"junk", click("_dl_delete_junk_cb"), "dl_delete_junk", true},
        {"junk ext", [this](SettingsContainer& c) { junk(c, ".html")->click(); }, "dl_junk_extensions",
         Json::array({".txt", ".url", ".nfo", ".info"})},
        {"conns", spin("_dl_max_conns", 12), "dl_max_connections", 12},
        {"speed", edit("_dl_speed_limit", "500k"), "dl_speed_limit_kbps", 500},
        {"retry", spin("_dl_retry_count", 0), "dl_retry_count", 0},
        {"guard", click("_dl_disk_guard_cb"), "dl_disk_guard_enabled", false},
        {"emergency", spin("_dl_disk_emergency_spin", 95), "dl_disk_emergency_percent", 95},
        {"free", spin("_dl_min_free_spin", 42), "dl_min_free_gb", 42},
        {"mirror", click("_dl_mirror_mode_cb"), "dl_mirror_mode", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log keeps growing over the cases, so only the difference counts. One change must log
        // one save, neither none nor two.
        const size_t before = saves("Download settings saved.");
        c.change(*page);
        ASSERT_TRUE(wait_saved(dl_form(*page)));
        EXPECT_EQ(saves("Download settings saved.") - before, 1u);
        EXPECT_EQ(stored(c.key), c.expected);
    }
    // What a download made now takes from the page.
    const DownloadTask d = make_download_task(1, "/x.nzb", "x", 1, Json::object(), {}, "", config.get());
    EXPECT_EQ(d.output_dir, fs::path(home + "/dl"));
    EXPECT_EQ(download_speed_limit_kib(*config), 500);
    EXPECT_EQ(d.retry_count, 0);
    EXPECT_EQ(d.max_connections, 12);
    EXPECT_TRUE(d.delete_junk);
    EXPECT_FALSE(d.auto_extract);
    EXPECT_FALSE(d.crc_check);
    // Read through the typed setting, not as raw JSON, to show that the stored array suits the
    // code that consumes it. Unticking ".html" leaves the other four in their order.
    EXPECT_EQ(get(*config, settings::DL_JUNK_EXTENSIONS), (std::vector<std::string>{".txt", ".url", ".nfo", ".info"}));
    EXPECT_TRUE(get(*config, settings::DL_MIRROR_MODE));
    // Read back after a restart.
    auto again = make();
    // The new page shares nothing with the first but the store, so 42 can only have come from
    // there.
    EXPECT_EQ(again->download_settings()->findChild<QSpinBox*>("_dl_min_free_spin")->value(), 42);
    EXPECT_FALSE(junk(*again, ".html")->isChecked());
}

TEST_F(DownloadSettingsPage, TypedDigitsAndHeldArrowsCoalesceIntoOneSave) {
    auto page = make();
    auto* spin = page->download_settings()->findChild<QSpinBox*>("_dl_max_conns");
    const size_t before = saves("Download settings saved.");
    // Selecting the old number first makes the typed digits replace it. Typing gives 25 and ten
    // single steps give 35, the one value that may be stored.
    spin->selectAll();
    QTest::keyClicks(spin, "25");
    for (int i = 0; i < 10; ++i) spin->stepBy(1);
    // Still the old count: the save waits for a pause, so none of the steps before has written
    // anything.
    EXPECT_EQ(saves("Download settings saved."), before);
    ASSERT_TRUE(wait_saved(dl_form(*page)));
    EXPECT_EQ(saves("Download settings saved.") - before, 1u);
    EXPECT_EQ(stored("dl_max_connections"), 35);
}

// The download speed limit box reads a speed however it is written, in KB/s, with the
// provider cell's reader; what it cannot read (or what lies above 10,000 MB/s) it refuses
// with the reason beside the box, and the stored limit stays. The older whole-MB/s value
// is shown in KB/s until the first save.
TEST_F(DownloadSettingsPage, SpeedLimitBoxTakesSpeedsAndRefusesTheRestWithTheReason) {
    config->set("dl_speed_limit", 2);
    ctx.tr = &english;
    auto page = make();
    auto* box = page->dl_speed_limit_input();
    auto* reason = page->dl_speed_limit_error();
    // The older key holds 2 MB/s, shown as 2 * 1024 = 2048.
    EXPECT_EQ(box->text(), "2048");
    struct Case {
        const char* typed;
        // Zero is a real result, meaning no limit, and so differs from none. "1,5 MB/s" takes a
        // decimal comma and gives 1.5 * 1024 = 1536, while "0.5" without a unit is refused.
        std::optional<int> kib;  // none: refused
    };
    const std::vector<Case> cases = {
        {"500", 500},           {"500 KB/s", 500},  {"500k", 500},          {"0.5 MB/s", 512},
        {"1,5 MB/s", 1536},     {"", 0},            {"Unlimited", 0},       {"0", 0},
        {"fast", std::nullopt}, {"-3", std::nullopt}, {"0.5", std::nullopt}, {"20000 MB/s", std::nullopt},
    };
    // The limit that a refused text must leave in force. Accepted rows update it, so by the
    // refused rows at the end of the table it is 0, from the row "0".
    int kept = 2048;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        box->setText(QString::fromUtf8(c.typed));
        emit box->editingFinished();
        (void)wait_saved(dl_form(*page));
        if (c.kib) {
            kept = *c.kib;
            EXPECT_EQ(stored("dl_speed_limit_kbps"), kept);
            EXPECT_TRUE(reason->isHidden());
        } else {
            // Checked through the reader that downloads use, so a refusal must not change the
            // effective limit either.
            EXPECT_EQ(download_speed_limit_kib(*config), kept);
            EXPECT_FALSE(reason->isHidden());
            EXPECT_TRUE(reason->text().contains(QString::fromUtf8(c.typed))) << reason->text().toStdString();
        }
    }
}

TEST_F(DownloadSettingsPage, SaveAllStoresAPendingSpinChange) {
    auto page = make();
    page->download_settings()->findChild<QSpinBox*>("_dl_max_conns")->setValue(9);
    // No wait before the check: save_all() must write the delayed change at once, as when the page
    // goes away before the delay is over.
    page->save_all();
    EXPECT_EQ(stored("dl_max_connections"), 9);
}

TEST_F(DownloadSettingsPage, RefusedFolderKeepsTheStoredOne) {
    config->set("download_dir", (scratch.path() / "kept").string());
    auto page = make();
    {
        // The unnamed stream is closed at the end of the statement, leaving a regular file. A path
        // below a file can't be made into a folder, so the entry "file/x" has to be refused.
        std::ofstream(scratch.path() / "file") << "x";
    }
    auto* e = page->download_settings()->findChild<QLineEdit*>("_dl_dir_input");
    e->setText(QString::fromStdString((scratch.path() / "file" / "x").string()));
    emit e->editingFinished();
    EXPECT_EQ(stored("download_dir"), (scratch.path() / "kept").string());
    // The box goes back to the stored folder too, so the page never shows a path that is not in
    // use.
    EXPECT_EQ(e->text().toStdString(), (scratch.path() / "kept").string());
    EXPECT_NE(page->findChild<QMessageBox*>(), nullptr);
}

TEST_F(DownloadSettingsPage, FactoryResetReloadsTheDownloadPageToo) {
    auto page = make();
    auto* spin = page->download_settings()->findChild<QSpinBox*>("_dl_retry_count");
    spin->setValue(9);
    page->save_all();
    QSignalSpy reset(page.get(), &SettingsContainer::settings_reset);
    auto* tab = page->settings_tab();
    // This click must return with the question still open, since the next line looks up the box
    // and answers it.
    tab->findChild<QPushButton*>("dangerButton")->click();
    tab->findChild<QMessageBox*>("resetConfirm")->button(QMessageBox::Yes)->click();
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(spin->value(), 3);
    page->save_all();
    // The save after the reset must not bring the 9 back. Either no stored value or the default 3
    // is right.
    EXPECT_TRUE(stored("dl_retry_count").is_null() || stored("dl_retry_count") == 3);
}

// After a reset the provider rows are the reset ones: an edit afterwards writes no old
// provider back, and the desktop's autostart entry goes with the reset value.
TEST_F(DownloadSettingsPage, FactoryResetReloadsTheProviderRowsAndRemovesTheAutostartEntry) {
    config->set("providers", Json::array({Json{{"name", "old"}, {"host", "news.old.test"}, {"port", 563},
                                               {"ssl", true}, {"connections", 4}, {"usage", "both"}}}));
    auto page = make();
    auto* autostart = page->settings_tab()->findChild<QCheckBox*>("_autostart_cb");
    ASSERT_NE(autostart, nullptr);
    autostart->click();
    page->save_all();
    ASSERT_TRUE(fs::exists(system_utils::autostart_desktop_file()));
    // The same table is read before and after the reset, so the rows have to be reloaded in place.
    QTableWidget* rows = page->provider_tab()->table();
    ASSERT_EQ(rows->rowCount(), 1);

    auto* tab = page->settings_tab();
    tab->findChild<QPushButton*>("dangerButton")->click();
    tab->findChild<QMessageBox*>("resetConfirm")->button(QMessageBox::Yes)->click();
    EXPECT_EQ(rows->rowCount(), 0);
    EXPECT_FALSE(autostart->isChecked());
    EXPECT_FALSE(fs::exists(system_utils::autostart_desktop_file()));

    // An edit of the provider page now starts from the reset list.
    page->provider_tab()->name_input()->setText("new");
    page->provider_tab()->host_input()->setText("news.new.test");
    page->provider_tab()->add_button()->click();
    const Json stored_list = stored("providers");
    // Had the page kept its old list, adding a provider would have stored two entries, "old" and
    // "new".
    ASSERT_EQ(stored_list.size(), 1u);
    EXPECT_EQ(stored_list[0]["host"], "news.new.test");
    // Another full save must not create the autostart entry again from a state left over from
    // before the reset.
    page->save_all();
    EXPECT_FALSE(fs::exists(system_utils::autostart_desktop_file()));
}

}  // namespace
}  // namespace corvan::testing
