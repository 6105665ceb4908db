// The cloud backup page on the offscreen platform, over a real settings store: its cards,
// the settings round trip, refused input, the debounced save, the history actions, the
// completion of units, the scheduler driven by an injected clock, the change check on
// its worker thread and the retention warnings. Backup and restore runs are recorded by
// launchers the tests put in place of the workers; the real workers run in the program test.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTableView>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "app/backup/backup_units.h"
#include "app/backup/snapshot_store.h"
#include "app/settings_keys_app.h"
#include "gui/tabs/backup/backup_history_model.h"
#include "gui/tabs/backup/cloud_backup_tab.h"
#include "gui_pages/page_fixture.h"
#include "support/hostile_texts.h"

using namespace corvan;
using namespace corvan::testing;
namespace fs = std::filesystem;

namespace {

struct BackupRig : PageRig {
    QDateTime now = QDateTime(QDate(2026, 3, 10), QTime(12, 0));
    std::vector<CloudBackupTab::BackupRequest> backups;
    std::vector<CloudBackupTab::RestoreRequest> restores;
    std::unique_ptr<CloudBackupTab> page;

    BackupRig() : PageRig(false) {}

    CloudBackupTab& open() {
        page = std::make_unique<CloudBackupTab>(context());
        page->set_clock([this] { return now; });
        page->set_backup_launcher([this](const CloudBackupTab::BackupRequest& r) {
            backups.push_back(r);
            return true;
        });
        page->set_restore_launcher([this](const CloudBackupTab::RestoreRequest& r) {
            restores.push_back(r);
            return true;
        });
        return *page;
    }
    std::string folder(const std::string& rel) {
        fs::create_directories(dir / rel);
        return (dir / rel).string();
    }
    Json stored(const char* key) { return config.get(key); }
    int log_count(const std::string& needle) { return count_lines(page->_log_output, needle); }
    std::string last_log() {
        const auto lines = log_lines(page->_log_output);
        return lines.empty() ? std::string() : lines.back();
    }
    std::string iso(const QDateTime& t) { return backup::format_backup_time(t); }
    BackupSourceRow* row(int i) {
        QLayoutItem* item = page->_sources_container->itemAt(i);
        return item ? qobject_cast<BackupSourceRow*>(item->widget()) : nullptr;
    }
    // The page on screen, so that the history's buttons can be clicked where they are drawn.
    void show() {
        page->resize(1400, 1000);
        page->show();
        QCoreApplication::processEvents();
    }
    QString cell(int row, int column) { return page->_bk_model->index(row, column).data().toString(); }
    // A left click on a button of a history row, where the delegate draws it.
    void click_history_button(int row, BackupHistoryButtons::Button button) {
        QTableView* view = page->_bk_table;
        const QModelIndex index = page->_bk_model->index(row, BackupHistoryModel::ACTIONS);
        view->scrollTo(index);
        const QRect rect = BackupHistoryButtons::button_rect(view->visualRect(index), button);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
    }
    bool sizes_known() {
        return process_until([&] { return !page->history_sizes_pending(); });
    }
    void answer(QMessageBox::StandardButton b) {
        ASSERT_NE(page->open_question(), nullptr);
        page->open_question()->button(b)->click();
        process_until([&] { return page->open_question() == nullptr; });
    }
};

}  // namespace

TEST(CloudBackupPage, BuildsItsCardsWithDefaultsAndWritesNothing) {
    BackupRig rig;
    CloudBackupTab& page = rig.open();
    EXPECT_TRUE(page._bk_no_ng->isChecked());
    EXPECT_TRUE(page._bk_retention_warn->isChecked());
    EXPECT_EQ(page._bk_retention_days->value(), 5000);
    EXPECT_FALSE(page._bk_save_pw->isChecked());
    EXPECT_EQ(page._bk_password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(page._bk_password2->echoMode(), QLineEdit::Password);
    EXPECT_EQ(page._rs_password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(page._bk_nzb_dir->placeholderText(), "~/.corvan-uploader/backup_nzb/");
    ASSERT_EQ(page._sources_container->count(), 1);
    EXPECT_NE(page.findChild<QLabel*>("bkNoSources"), nullptr);
    EXPECT_EQ(page._bk_model->columnCount(), 6);
    EXPECT_EQ(page._bk_model->rowCount(), 0);
    const std::pair<QTimer*, int> timers[] = {{page._retention_timer, 7'200'000},
                                             {page._schedule_timer, 60'000},
                                             {page._change_timer, 300'000}};
    for (const auto& [timer, interval] : timers) {
        EXPECT_TRUE(timer->isActive()) << timer->objectName().toStdString();
        EXPECT_EQ(timer->interval(), interval);
        EXPECT_TRUE(timer->objectName().startsWith("_") && timer->objectName().endsWith("_timer"));
    }
    EXPECT_TRUE(rig.stored("backup_sources").is_null());
    EXPECT_TRUE(rig.stored("backup_password").is_null());
}

TEST(CloudBackupPage, SettingsRoundTripKeepsTheRecordsAndReadsOlderForms) {
    BackupRig rig;
    rig.config.update(Json{{"backup_sources", Json::array({"/old/text/form",
                                                            Json{{"path", "/b"},
                                                                 {"mode", "Alle zusammen"},
                                                                 {"volume_mb", 250},
                                                                 {"snapshot", Json{{"f", Json{{"size", 1}}}}},
                                                                 {"unknown", 1}}})},
                           {"backup_history", Json{{"Photos", Json{{"date", "2026-03-01T10:00:00"}, {"nzb", "/n.nzb"}}}}},
                           {"backup_retention_days", 20},
                           {"backup_nzb_dir", "  /nzbs  "},
                           {"backup_password", "secret"}});
    CloudBackupTab& page = rig.open();
    ASSERT_EQ(page.sources().size(), 2u);
    EXPECT_EQ(page.sources()[0].path, "/old/text/form");
    EXPECT_EQ(page.sources()[0].schedule, "Manuell");
    EXPECT_EQ(page.sources()[0].mode, "Ordner einzeln");
    EXPECT_EQ(page.sources()[1].mode, "Alle zusammen");
    EXPECT_EQ(page.sources()[1].volume_mb, 250);
    ASSERT_EQ(page.history().size(), 1u);
    EXPECT_EQ(page.history()[0].id, "Photos");  // an entry from before unit ids keeps its name as id
    EXPECT_EQ(page.history()[0].name, "Photos");
    EXPECT_EQ(page._bk_retention_days->value(), 30);
    for (QLineEdit* field : {page._bk_password, page._bk_password2, page._rs_password}) {
        EXPECT_EQ(field->text(), "secret");
    }
    EXPECT_TRUE(page._bk_save_pw->isChecked());
    EXPECT_EQ(rig.row(1)->_bk_mode->currentData().toString(), "Alle zusammen");
    EXPECT_EQ(rig.row(1)->_bk_volume->value(), 250);
    EXPECT_TRUE(rig.stored("backup_sources")[1].contains("snapshot"));  // loading wrote nothing

    page._save_config();
    const Json sources = rig.stored("backup_sources");
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0]["path"], "/old/text/form");
    EXPECT_EQ(sources[0]["volume_mb"], 100);
    EXPECT_FALSE(sources[1].contains("snapshot"));  // snapshots live in the snapshot store
    EXPECT_FALSE(sources[1].contains("unknown"));
    EXPECT_EQ(rig.stored("backup_retention_days"), 30);
    EXPECT_EQ(rig.stored("backup_nzb_dir"), "/nzbs");
    EXPECT_EQ(rig.stored("backup_history")["Photos"]["name"], "Photos");
    EXPECT_EQ(rig.stored("backup_password"), "secret");

    page._bk_save_pw->setChecked(false);
    page._save_config();
    EXPECT_EQ(rig.stored("backup_password"), "");

    CloudBackupTab again(rig.context());
    EXPECT_EQ(again.sources().size(), 2u);
    EXPECT_EQ(again.history().size(), 1u);
    EXPECT_FALSE(again._bk_save_pw->isChecked());
    EXPECT_TRUE(again._bk_password->text().isEmpty());
}

// A worker's line carries outside text (a folder's name, a server's reply): each is one
// line of the page log, with the outside text escaped.
TEST(CloudBackupPage, WorkerLinesWithOutsideTextAreOneEscapedLineEach) {
    BackupRig rig;
    rig.open();
    for (const auto& h : corvan::testing::hostile_texts()) {
        SCOPED_TRACE(h.what);
        const auto before = log_lines(rig.page->_log_output).size();
        rig.page->_on_backup_log(QString::fromUtf8("\u274C Upload failed: ") + QString::fromStdString(h.raw));
        ASSERT_EQ(log_lines(rig.page->_log_output).size(), before + 1);
        EXPECT_EQ(rig.last_log(), "\u274C Upload failed: " + h.shown);
    }
}

TEST(CloudBackupPage, RefusedSourcesAreExplainedAndNothingIsStored) {
    BackupRig rig;
    const std::string listed = rig.folder("src/listed");
    const std::string custom_nzb = rig.folder("my-nzbs");
    rig.config.update(Json{{"backup_nzb_dir", custom_nzb}});
    CloudBackupTab& page = rig.open();
    page._on_folder_chosen(QString::fromStdString(listed));
    ASSERT_EQ(page.sources().size(), 1u);
    EXPECT_EQ(rig.stored("backup_sources").size(), 1u);
    EXPECT_EQ(rig.log_count("Folder added: " + listed), 1);

    const struct {
        std::string path;
        std::string message;
    } refused[] = {
        {(rig.dir / "does-not-exist").string(), "does not exist"},
        {rig.folder("data/backup_temp/unit"), "inside a folder the backup itself writes to"},
        {rig.folder("data/backup_nzb"), "inside a folder the backup itself writes to"},
        {rig.folder("my-nzbs/sub"), "inside a folder the backup itself writes to"},
        {listed, "already in the list"},
    };
    for (const auto& c : refused) {
        page._on_folder_chosen(QString::fromStdString(c.path));
        EXPECT_NE(rig.last_log().find(c.message), std::string::npos) << c.path << ": " << rig.last_log();
        EXPECT_EQ(page.sources().size(), 1u) << c.path;
        EXPECT_EQ(rig.stored("backup_sources").size(), 1u) << c.path;
    }
    EXPECT_NE(rig.last_log().rfind("\u26A0", 0), std::string::npos);  // a warning, shown in red
}

TEST(CloudBackupPage, AnUnconfirmedPasswordIsNeverStored) {
    BackupRig rig;
    CloudBackupTab& page = rig.open();
    page._bk_save_pw->setChecked(true);
    page._bk_password->setText("  first  ");
    page._bk_password2->setText("first");
    page._save_config();
    EXPECT_EQ(rig.stored("backup_password"), "first");

    page._bk_password->setText("second");
    page._bk_password2->setText("secnod");
    page._on_confirmation_changed();
    EXPECT_NE(rig.last_log().find("differ"), std::string::npos);
    page._save_config();
    EXPECT_EQ(rig.stored("backup_password"), "first");

    page._start_backup();  // no source: refused before the password is looked at
    rig.folder("s");
    page._on_folder_chosen(QString::fromStdString((rig.dir / "s").string()));
    page._start_backup();
    EXPECT_NE(rig.last_log().find("password and its repetition differ"), std::string::npos);
    EXPECT_TRUE(rig.backups.empty());
}

TEST(CloudBackupPage, RestoreInputIsCheckedBeforeAnythingStarts) {
    BackupRig rig;
    CloudBackupTab& page = rig.open();
    const std::string nzb = rig.dir.write("b/unit_2026-03-01.nzb", "<nzb/>").string();
    const std::string file = rig.dir.write("plain-file", "x").string();
    const struct {
        std::string nzb, password, dest, message;
    } cases[] = {
        {"", "", "", "Choose the NZB file"},
        {nzb, "   ", rig.folder("out"), "Enter the archive password"},
        {nzb, "pw", "", "Choose the folder to restore into"},
        {(rig.dir / "missing.nzb").string(), "pw", rig.folder("out"), "does not exist"},
        {nzb, "pw", file, "is not a folder"},
        {nzb, "pw", file + "/below", "is not a folder"},
        {nzb, "pw", "/proc/1/restore-here", "cannot be written"},
    };
    for (const auto& c : cases) {
        page._rs_nzb->setText(QString::fromStdString(c.nzb));
        page._rs_password->setText(QString::fromStdString(c.password));
        page._rs_dest->setText(QString::fromStdString(c.dest));
        page._start_restore();
        EXPECT_NE(rig.last_log().find(c.message), std::string::npos) << c.dest << ": " << rig.last_log();
    }
    EXPECT_TRUE(rig.restores.empty());

    const std::string fresh = (rig.dir / "new" / "target").string();  // created by the restore
    page._rs_nzb->setText(QString::fromStdString("  " + nzb + " "));
    page._rs_password->setText(" pw ");
    page._rs_dest->setText(QString::fromStdString(fresh));
    page._start_restore();
    ASSERT_EQ(rig.restores.size(), 1u);
    EXPECT_EQ(rig.restores[0].nzb, nzb);
    EXPECT_EQ(rig.restores[0].password, "pw");
    EXPECT_EQ(rig.restores[0].dest, fresh);
    page._start_restore();
    EXPECT_NE(rig.last_log().find("already running"), std::string::npos);
    EXPECT_EQ(rig.restores.size(), 1u);
    page._on_restore_err("__KEY__bk.dl_failed");
    page._on_restore_finished();
    EXPECT_EQ(rig.last_log(), "\u274C The download of the backup failed.");
    page._start_restore();
    EXPECT_EQ(rig.restores.size(), 2u);
}

TEST(CloudBackupPage, OptionChangesAreSavedAfterAPauseAndAPendingSaveAtShutdown) {
    BackupRig rig;
    CloudBackupTab& page = rig.open();
    page._bk_retention_days->setValue(400);
    page._bk_no_ng->setChecked(false);
    EXPECT_TRUE(page._save_timer->isActive());
    EXPECT_TRUE(rig.stored("backup_retention_days").is_null());  // not yet: the user may go on typing
    page._save_timer->setInterval(1);
    page._save_timer->start();
    ASSERT_TRUE(process_until([&] { return !page._save_timer->isActive(); }));
    EXPECT_EQ(rig.stored("backup_retention_days"), 400);
    EXPECT_EQ(rig.stored("backup_no_newsgroup"), false);

    page._bk_retention_warn->setChecked(false);
    ASSERT_TRUE(page._save_timer->isActive());
    page.shutdown();
    EXPECT_EQ(rig.stored("backup_retention_warn"), false);
    EXPECT_FALSE(page._schedule_timer->isActive());
}

TEST(CloudBackupPage, HistoryIsNewestFirstAndItsButtonsMuteAndRemoveAfterAQuestion) {
    BackupRig rig;
    const fs::path nzb = rig.dir.write("nzb/a.nzb", std::string(1536, 'x'));
    const QDateTime now = rig.now;
    rig.config.update(Json{
        {"backup_retention_days", 100},
        {"backup_history",
         Json{{"old-1", Json{{"name", "Old"}, {"date", rig.iso(now.addDays(-70))}, {"nzb", nzb.string()}}},
              {"nodate-2", Json{{"name", "NoDate"}}},
              {"new-3", Json{{"name", "New"}, {"date", rig.iso(now.addDays(-66))}, {"nzb", "/gone.nzb"}}}}}});
    CloudBackupTab& page = rig.open();
    rig.show();
    page._refresh_history_table();  // with the injected clock
    ASSERT_TRUE(rig.sizes_known());  // the NZB files are measured on the page's worker
    const BackupHistoryModel* t = page._bk_model;
    ASSERT_EQ(t->rowCount(), 3);
    const char* expected[3][4] = {{"New", "\u2014", "", "\u2713 Safe"},
                                  {"Old", "2 KB", "", "\u23F3 30 days left"},
                                  {"NoDate", "\u2014", "?", "?"}};
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(rig.cell(r, 0).toStdString(), expected[r][0]);
        EXPECT_EQ(rig.cell(r, 1).toStdString(), expected[r][1]);
        if (*expected[r][2]) {
            EXPECT_EQ(rig.cell(r, 2).toStdString(), expected[r][2]);
        }
        EXPECT_EQ(rig.cell(r, 3).toStdString(), expected[r][3]);
        EXPECT_EQ(rig.cell(r, 4), "100%");
        EXPECT_EQ(page._bk_table->indexWidget(t->index(r, BackupHistoryModel::ACTIONS)), nullptr) << "a widget per row";
    }
    EXPECT_EQ(rig.cell(1, 2), now.addDays(-70).toString("dd.MM.yyyy HH:mm"));

    rig.click_history_button(1, BackupHistoryButtons::MUTE);
    ASSERT_TRUE(process_until([&] { return page.history()[0].muted; }));
    EXPECT_EQ(rig.stored("backup_history")["old-1"]["muted"], true);
    EXPECT_TRUE(t->index(1, BackupHistoryModel::ACTIONS).data(Qt::UserRole + 1).toBool()) << "drawn unmuted";
    EXPECT_EQ(rig.last_log(), "\U0001F507 Retention warnings of Old silenced.");

    rig.click_history_button(1, BackupHistoryButtons::REMOVE);
    rig.answer(QMessageBox::No);
    EXPECT_EQ(page.history().size(), 3u);
    rig.click_history_button(1, BackupHistoryButtons::REMOVE);
    EXPECT_EQ(page.open_question()->defaultButton(), page.open_question()->button(QMessageBox::No));
    rig.answer(QMessageBox::Yes);
    EXPECT_EQ(page.history().size(), 2u);
    EXPECT_FALSE(rig.stored("backup_history").contains("old-1"));
    EXPECT_TRUE(fs::exists(nzb));  // the index file stays
    EXPECT_EQ(t->rowCount(), 2);
}

// The history at the order of the stored times, whatever order the settings keep them in:
// each row of the table is a history whose entries should come out newest first, those
// without a readable time last (in the order they were stored).
TEST(CloudBackupPage, HistoryRowsAreOrderedByTheirStoredTime) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, int>> entries;  // name, days before now (-1: no time)
        std::vector<const char*> shown;
    };
    const Case cases[] = {
        {"already newest first", {{"a", 1}, {"b", 2}, {"c", 3}}, {"a", "b", "c"}},
        {"oldest first", {{"a", 30}, {"b", 20}, {"c", 10}}, {"c", "b", "a"}},
        {"across a year's end", {{"dec", 12}, {"jan", 2}, {"nov", 40}}, {"jan", "dec", "nov"}},
        {"without times last, stable", {{"x", -1}, {"a", 5}, {"y", -1}, {"b", 1}}, {"b", "a", "x", "y"}},
    };
    for (const Case& c : cases) {
        BackupRig rig;
        Json history = Json::object();
        int n = 0;
        for (const auto& [name, days] : c.entries) {
            Json e{{"name", name}};
            if (days >= 0) e["date"] = rig.iso(rig.now.addDays(-days));
            history[std::to_string(n++) + "-" + name] = e;  // the map's order is the order stored
        }
        rig.config.update(Json{{"backup_history", history}});
        CloudBackupTab& page = rig.open();
        page._refresh_history_table();
        std::vector<std::string> shown;
        for (int r = 0; r < page._bk_model->rowCount(); ++r) shown.push_back(rig.cell(r, 0).toStdString());
        EXPECT_EQ(shown, std::vector<std::string>(c.shown.begin(), c.shown.end())) << c.what;
    }
}

// A unit's end adds its row and measures only its NZB file: the sizes of the other rows
// stay, and a file that changed since is measured again only when the page reloads.
TEST(CloudBackupPage, AFinishedUnitMeasuresItsOwnNzbOnTheWorker) {
    BackupRig rig;
    const fs::path a = rig.dir.write("nzb/a.nzb", std::string(3072, 'a'));
    rig.config.update(Json{{"backup_history", Json{{"a-1", Json{{"name", "A"}, {"date", rig.iso(rig.now.addDays(-2))},
                                                                {"nzb", a.string()}}}}}});
    CloudBackupTab& page = rig.open();
    ASSERT_TRUE(rig.sizes_known());
    EXPECT_EQ(rig.cell(0, 1), "3 KB");
    const fs::path b = rig.dir.write("nzb/b.nzb", std::string(5120, 'b'));
    page._on_backup_ok("b-2", "B", "/src", QString::fromStdString(b.string()), QString::fromStdString(rig.iso(rig.now)));
    ASSERT_TRUE(rig.sizes_known());
    ASSERT_EQ(page._bk_model->rowCount(), 2);
    EXPECT_EQ(rig.cell(0, 0), "B");
    EXPECT_EQ(rig.cell(0, 1), "5 KB");
    EXPECT_EQ(rig.cell(1, 1), "3 KB");
    // The same unit backed up again into the same file: measured afresh.
    rig.dir.write("nzb/b.nzb", std::string(7168, 'b'));
    page._on_backup_ok("b-2", "B", "/src", QString::fromStdString(b.string()), QString::fromStdString(rig.iso(rig.now)));
    ASSERT_TRUE(rig.sizes_known());
    EXPECT_EQ(rig.cell(0, 1), "7 KB");
}

TEST(CloudBackupPage, ACompletedUnitUpdatesExactlyTheSourceTheWorkerReports) {
    BackupRig rig;
    const std::string photos = rig.folder("d/Photos");
    const std::string other_photos = rig.folder("e/Backup/Photos");
    const std::string docs = rig.folder("c/MyDocs");
    CloudBackupTab& page = rig.open();
    for (const auto& p : {photos, other_photos, docs}) page._on_folder_chosen(QString::fromStdString(p));
    const std::string id_a = backup::unit_id(photos, backup::UnitKind::WholeFolder, "Photos");
    const std::string id_b = backup::unit_id(other_photos, backup::UnitKind::WholeFolder, "Photos");

    const std::string when = rig.iso(rig.now);
    page._on_backup_ok(QString::fromStdString(id_b), "Photos", QString::fromStdString(other_photos), "/n/b.nzb",
                       QString::fromStdString(when));
    EXPECT_TRUE(page.sources()[0].last_backup.empty());  // same name, other source
    EXPECT_EQ(page.sources()[1].last_backup, when);
    EXPECT_TRUE(page.sources()[2].last_backup.empty());  // no suffix match ("MyDocs" / "Docs")
    EXPECT_EQ(rig.row(1)->_bk_status->text().toStdString(), "\u2713 Backed up");
    EXPECT_EQ(rig.row(0)->_bk_status->text().toStdString(), "Ready");

    page._on_backup_ok(QString::fromStdString(id_a), "Photos", QString::fromStdString(photos), "/n/a.nzb",
                       QString::fromStdString(when));
    ASSERT_EQ(page.history().size(), 2u);  // two units of the same name keep two entries
    const Json stored = rig.stored("backup_history");
    EXPECT_EQ(stored[id_a]["source"], photos);
    EXPECT_EQ(stored[id_b]["nzb"], "/n/b.nzb");

    page._toggle_mute(QString::fromStdString(id_a));
    ASSERT_TRUE(page.history()[1].muted);
    page._on_backup_ok(QString::fromStdString(id_a), "Photos", QString::fromStdString(photos), "/n/a2.nzb", "");
    EXPECT_FALSE(page.history()[1].muted);  // a new backup of the unit is no longer muted
    EXPECT_EQ(page.history()[1].nzb, "/n/a2.nzb");
    EXPECT_EQ(page.history().size(), 2u);

    // A unit whose source was removed meanwhile still gets its history entry.
    page._on_backup_ok("gone-123", "Gone", "/removed/source", "/n/g.nzb", QString::fromStdString(when));
    EXPECT_EQ(page.history().size(), 3u);
    EXPECT_TRUE(page.sources()[2].last_backup.empty());

    // A failure of a whole run outside a run names no unit (the worker's "ALL" is not shown).
    page._on_backup_err("ALL", "ALL", "", "__KEY__bk.no_upload_provider");
    EXPECT_EQ(rig.last_log(), "\u274C No server for uploads is set up (Settings \u2192 Providers).");
}

// A run that fails is seen where the user started it and on the source's row, with its
// reason and without the worker's internal words, until a later run backs the source up.
TEST(CloudBackupPage, AFailedRunShowsBesideTheButtonAndOnTheRowUntilALaterRunSucceeds) {
    BackupRig rig;
    const std::string docs = rig.folder("Docs");
    const std::string pics = rig.folder("Pics");
    CloudBackupTab& page = rig.open();
    page._on_folder_chosen(QString::fromStdString(docs));
    page._on_folder_chosen(QString::fromStdString(pics));
    page._bk_password->setText("pw");
    page._bk_password2->setText("pw");
    page._on_backup_ok("docs-1", "Docs", QString::fromStdString(docs), "/n/d.nzb", "");
    page._on_backup_ok("pics-1", "Pics", QString::fromStdString(pics), "/n/p.nzb", "");
    auto* note = page.findChild<QLabel*>("bkStartNote");
    ASSERT_NE(note, nullptr);
    const QString failed = page._t("backup.status_failed");
    const QString no_server = page._t("bk.no_upload_provider");

    struct Case {
        const char* label;
        QString unit_id, unit_name, source, error;
        QStringList ok, bad;
        bool docs_failed, pics_failed;
        QString reason;
    };
    const Case cases[] = {
        {"the whole run (no upload server)", "ALL", "ALL", "", "__KEY__bk.no_upload_provider", {},
         {QString::fromStdString(docs), QString::fromStdString(pics)}, true, true, no_server},
        {"one unit of one source", "pics-1", "Pics", QString::fromStdString(pics), "Upload failed: 3 articles refused",
         {QString::fromStdString(docs)}, {QString::fromStdString(pics)}, false, true,
         "Upload failed: 3 articles refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        page._start_backup();
        ASSERT_TRUE(page.backup_running());
        page._on_backup_err(c.unit_id, c.unit_name, c.source, c.error);
        page._on_backup_run_finished(c.ok, c.bad);
        EXPECT_TRUE(note->isVisibleTo(&page));
        EXPECT_TRUE(note->text().contains(c.reason)) << note->text().toStdString();
        for (const auto& [r, want] : {std::pair{0, c.docs_failed}, std::pair{1, c.pics_failed}}) {
            QLabel* status = rig.row(r)->_bk_status;
            EXPECT_EQ(status->text() == failed, want) << r << ": " << status->text().toStdString();
            if (want) EXPECT_TRUE(status->toolTip().contains(c.reason)) << status->toolTip().toStdString();
        }
        const QRegularExpression internal_word(QStringLiteral("(^|[\\s:])ALL($|[\\s.,])"));
        EXPECT_FALSE(page.log_text().contains(internal_word)) << page.log_text().toStdString();
        EXPECT_FALSE(note->text().contains(internal_word));
        EXPECT_FALSE(note->text().contains(QStringLiteral("__KEY__")));
    }

    // The failure is kept: the page opened again still shows it.
    {
        CloudBackupTab again(rig.context());
        auto* row = qobject_cast<BackupSourceRow*>(again._sources_container->itemAt(1)->widget());
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->_bk_status->text(), failed);
    }
    // A later run that backs the source up clears it, and says so beside the button.
    page._start_backup();
    page._on_backup_ok("pics-1", "Pics", QString::fromStdString(pics), "/n/p2.nzb", "");
    page._on_backup_run_finished({QString::fromStdString(docs), QString::fromStdString(pics)}, {});
    EXPECT_EQ(rig.row(0)->_bk_status->text(), page._t("backup.status_backed_up"));
    EXPECT_EQ(rig.row(1)->_bk_status->text(), page._t("backup.status_backed_up"));
    EXPECT_EQ(note->text(), page._t("bk.backup_done", {{"name", std::string("Docs, Pics")}}));
}

TEST(CloudBackupPage, StartChecksRunInOrderAndAChangedPasswordIsConfirmedWithoutBlocking) {
    BackupRig rig;
    const std::string one = rig.folder("one");
    const std::string two = rig.folder("two");
    CloudBackupTab& page = rig.open();
    page._start_backup();
    EXPECT_NE(rig.last_log().find("Add a source folder first"), std::string::npos);
    page._on_folder_chosen(QString::fromStdString(one));
    page._on_folder_chosen(QString::fromStdString(two));
    rig.row(0)->_bk_checkbox->setChecked(false);
    rig.row(1)->_bk_checkbox->setChecked(false);
    page._start_backup();
    EXPECT_NE(rig.last_log().find("Tick at least one folder"), std::string::npos);
    rig.row(1)->_bk_checkbox->setChecked(true);
    page._start_backup();
    EXPECT_NE(rig.last_log().find("Enter an archive password"), std::string::npos);
    // The log is far below the button: each refusal also stands beside the button.
    auto* note = page.findChild<QLabel*>("bkStartNote");
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisibleTo(&page));
    EXPECT_EQ(note->text(), page._t("bk.no_password"));
    page._bk_password->setText("one");
    page._bk_password2->setText("two");
    page._start_backup();
    EXPECT_TRUE(note->isVisibleTo(&page));
    EXPECT_EQ(note->text(), page._t("bk.pw_mismatch"));

    // A saved password and an existing backup: a different one needs the user's yes.
    page._bk_save_pw->setChecked(true);
    page._bk_password->setText("saved");
    page._bk_password2->setText("saved");
    page._on_backup_ok("u-1", "one", QString::fromStdString(one), "/n.nzb", "");
    ASSERT_EQ(rig.stored("backup_password"), "saved");
    page._bk_password->setText(" other ");
    page._bk_password2->setText("other");
    page._start_backup();
    ASSERT_NE(page.open_question(), nullptr);  // opened with open(): the test goes on running
    rig.answer(QMessageBox::No);
    EXPECT_EQ(rig.last_log(), "Backup cancelled.");
    EXPECT_TRUE(rig.backups.empty());
    page._start_backup();
    rig.answer(QMessageBox::Yes);
    ASSERT_EQ(rig.backups.size(), 1u);
    EXPECT_EQ(rig.backups[0].folders, std::vector<std::string>{two});
    EXPECT_EQ(rig.backups[0].password, "other");
    EXPECT_FALSE(rig.backups[0].scheduled);
    page._start_backup();
    EXPECT_NE(rig.last_log().find("already running"), std::string::npos);
    EXPECT_EQ(rig.backups.size(), 1u);
}

// While a run goes on, its sources say so (not "backed up" after their first unit) and the
// start button rests; both come back when the run ends.
TEST(CloudBackupPage, TheRowShowsTheRunUntilItEnds) {
    BackupRig rig;
    const std::string one = rig.folder("one");
    const std::string two = rig.folder("two");
    CloudBackupTab& page = rig.open();
    page._on_folder_chosen(QString::fromStdString(one));
    page._on_folder_chosen(QString::fromStdString(two));
    rig.row(1)->_bk_checkbox->setChecked(false);
    page._bk_password->setText("pw");
    page._bk_password2->setText("pw");
    page._start_backup();
    ASSERT_EQ(rig.backups.size(), 1u);
    const QString running = page._t("backup.status_running");
    EXPECT_EQ(rig.row(0)->_bk_status->text(), running);
    EXPECT_EQ(rig.row(1)->_bk_status->text(), page._t("backup.status_ready"));
    EXPECT_FALSE(page._start_btn->isEnabled());
    // The first of its units is done: the run goes on.
    page._on_backup_ok("one-sub-1", "sub", QString::fromStdString(one), "/n/1.nzb", "");
    EXPECT_EQ(rig.row(0)->_bk_status->text(), running);
    EXPECT_FALSE(page._start_btn->isEnabled());
    page._on_backup_run_finished({QString::fromStdString(one)}, {});
    EXPECT_EQ(rig.row(0)->_bk_status->text(), page._t("backup.status_backed_up"));
    EXPECT_TRUE(page._start_btn->isEnabled());
}

TEST(CloudBackupPage, TheSchedulerStartsDueSourcesAndBacksOffAfterAFailedRun) {
    BackupRig rig;
    const std::string daily = rig.folder("daily");
    rig.config.update(Json{{"backup_sources", Json::array({Json{{"path", daily},
                                                                {"schedule", "Alle 24h"},
                                                                {"last_backup", rig.iso(rig.now.addSecs(-(24 * 3600 - 60)))}}})},
                           {"backup_password", "stored-pw"}});
    CloudBackupTab& page = rig.open();
    page._bk_password->clear();
    page._bk_password2->clear();  // nothing typed: the saved password serves
    page._check_scheduled_backups();
    EXPECT_TRUE(rig.backups.empty());  // 23 h 59 min: not due
    rig.now = rig.now.addSecs(60);
    page._check_scheduled_backups();
    ASSERT_EQ(rig.backups.size(), 1u);
    EXPECT_TRUE(rig.backups[0].scheduled);
    EXPECT_EQ(rig.backups[0].folders, std::vector<std::string>{daily});
    EXPECT_EQ(rig.backups[0].password, "stored-pw");
    // The stored schedule value is German; the log names it as the schedule list shows it.
    EXPECT_NE(rig.last_log().find("Scheduled backup of daily (Every 24 h) starting"), std::string::npos)
        << rig.last_log();

    page._check_scheduled_backups();  // while it runs: nothing
    EXPECT_EQ(rig.backups.size(), 1u);
    page._on_backup_run_finished({}, {QString::fromStdString(daily)});
    rig.now = rig.now.addSecs(60);
    page._check_scheduled_backups();
    EXPECT_EQ(rig.backups.size(), 1u);  // backing off, not repacking every minute
    rig.now = rig.now.addSecs(15 * 60);
    page._check_scheduled_backups();
    EXPECT_EQ(rig.backups.size(), 2u);
    page._on_backup_run_finished({}, {QString::fromStdString(daily)});

    // A typed password that its repetition does not confirm is never used by a scheduled run.
    rig.now = rig.now.addDays(1);
    page._bk_password->setText("typed");
    page._bk_password2->setText("typo");
    page._check_scheduled_backups();
    EXPECT_EQ(rig.backups.size(), 2u);
    EXPECT_NE(rig.last_log().find("not confirmed by its repetition"), std::string::npos);
}

// A scheduled run killed after its first unit (its end never reported) is retried after
// the usual back-off once the program runs again, although that unit set the source's last
// backup; a run that failed before the restart keeps its back-off across it too.
TEST(CloudBackupPage, AScheduledRunThatNeverEndedIsRetriedAfterTheBackOffAfterARestart) {
    BackupRig rig;
    const std::string daily = rig.folder("daily");
    rig.config.update(Json{{"backup_sources", Json::array({Json{{"path", daily},
                                                                {"schedule", "Alle 24h"},
                                                                {"last_backup", rig.iso(rig.now.addDays(-2))}}})},
                           {"backup_password", "stored-pw"}});
    rig.open()._check_scheduled_backups();
    ASSERT_EQ(rig.backups.size(), 1u);
    // Its first unit is backed up; then the program is killed (no end of the run comes).
    rig.page->_on_backup_ok("daily-1", "daily", QString::fromStdString(daily), "/nzb/daily-1.nzb", {});
    rig.page.reset();

    CloudBackupTab& again = rig.open();
    rig.now = rig.now.addSecs(14 * 60);
    again._check_scheduled_backups();
    EXPECT_EQ(rig.backups.size(), 1u);  // within the back-off
    rig.now = rig.now.addSecs(60);
    again._check_scheduled_backups();
    ASSERT_EQ(rig.backups.size(), 2u);  // 15 minutes after the killed run began
    again._on_backup_run_finished({}, {QString::fromStdString(daily)});
    rig.page.reset();

    // The failed run's back-off (the second failure in a row: 30 minutes) outlives a restart.
    CloudBackupTab& third = rig.open();
    rig.now = rig.now.addSecs(29 * 60);
    third._check_scheduled_backups();
    EXPECT_EQ(rig.backups.size(), 2u);
    rig.now = rig.now.addSecs(60);
    third._check_scheduled_backups();
    ASSERT_EQ(rig.backups.size(), 3u);
    third._on_backup_run_finished({QString::fromStdString(daily)}, {});
    const Json stored = rig.stored("backup_sources").at(0);
    EXPECT_EQ(stored.value("run_started", "?"), "");
    EXPECT_EQ(stored.value("failed_runs", -1), 0);
}

// A removed source takes its snapshot with it, also when a running backup wrote it afterwards.
TEST(CloudBackupPage, ARemovedSourceLeavesNoSnapshot) {
    BackupRig rig;
    const std::string kept = rig.folder("kept");
    const std::string gone = rig.folder("gone");
    rig.dir.write("kept/a.txt", "a");
    rig.dir.write("gone/b.txt", "b");
    backup::SnapshotStore store(rig.dir / "data" / "backup_snapshots");
    auto back_up = [&](const std::string& source) {
        for (const backup::BackupUnit& unit : backup::form_source_units({source})) {
            ASSERT_TRUE(store.stage(unit));
            ASSERT_TRUE(store.commit(unit));
        }
    };
    back_up(kept);
    back_up(gone);
    CloudBackupTab& page = rig.open();
    page._on_folder_chosen(QString::fromStdString(kept));
    page._on_folder_chosen(QString::fromStdString(gone));
    page._remove_source(QString::fromStdString(gone));
    EXPECT_FALSE(store.load(gone));
    EXPECT_TRUE(store.load(kept));

    // Removed while a run backs it up: the run's unit writes its snapshot, the run's end drops it.
    page._on_folder_chosen(QString::fromStdString(gone));
    page._bk_password->setText("pw");
    page._bk_password2->setText("pw");
    page._start_backup();
    ASSERT_EQ(rig.backups.size(), 1u);
    page._remove_source(QString::fromStdString(gone));
    back_up(gone);
    page._on_backup_run_finished({QString::fromStdString(kept), QString::fromStdString(gone)}, {});
    EXPECT_FALSE(store.load(gone));
    EXPECT_TRUE(store.load(kept));
}

// The restore card says where a restore will land: inside the target, in a folder of the
// backed-up source's name.
TEST(CloudBackupPage, TheRestoreCardSaysWhereTheRestoreLands) {
    BackupRig rig;
    const std::string photos = rig.folder("Photos");
    CloudBackupTab& page = rig.open();
    auto* landing = page.findChild<QLabel*>("bkRestoreLanding");
    ASSERT_NE(landing, nullptr);
    EXPECT_EQ(landing->text(), page._t("backup.restore_landing_hint"));
    page._on_backup_ok("2024-0123456789ab", "2024", QString::fromStdString(photos), "/n/2024.nzb", "");
    page._rs_nzb->setText("/n/2024.nzb");
    page._rs_dest->setText("/restore/here");
    EXPECT_EQ(landing->text(), page._t("backup.restore_landing", {{"path", std::string("/restore/here/Photos")}}) +
                                   "\n" + page._t("backup.restore_covers", {{"units", std::string("2024")}}));
    page._rs_nzb->setText("/elsewhere/other.nzb");
    EXPECT_EQ(landing->text(), page._t("backup.restore_landing_any", {{"dest", std::string("/restore/here")}}));
}

// A folder backed up per subfolder is several units: the restore card says which units the
// restore covers, offers the folder's other units with the chosen one, and restores them
// one after another into the same target.
TEST(CloudBackupPage, RestoringAFolderOffersItsSubfolderUnitsAndRestoresThemInTurn) {
    BackupRig rig;
    const std::string photos = rig.folder("Photos");
    const std::string loose = rig.dir.write("n/Photos.nzb", "<nzb/>").string();
    const std::string y2023 = rig.dir.write("n/2023.nzb", "<nzb/>").string();
    const std::string y2024 = rig.dir.write("n/2024.nzb", "<nzb/>").string();
    const std::string other = rig.dir.write("n/Other.nzb", "<nzb/>").string();
    CloudBackupTab& page = rig.open();
    page._on_backup_ok("2023-a", "2023", QString::fromStdString(photos), QString::fromStdString(y2023), "");
    page._on_backup_ok("2024-b", "2024", QString::fromStdString(photos), QString::fromStdString(y2024), "");
    page._on_backup_ok("photos-c", "Photos", QString::fromStdString(photos), QString::fromStdString(loose), "");
    page._on_backup_ok("other-d", "Other", QString::fromStdString(rig.folder("Other")), QString::fromStdString(other), "");
    auto* landing = page.findChild<QLabel*>("bkRestoreLanding");
    auto* with_units = page.findChild<QCheckBox*>("bkRestoreWithUnits");
    ASSERT_NE(landing, nullptr);
    ASSERT_NE(with_units, nullptr);
    const std::string dest = rig.folder("target");
    page._rs_nzb->setText(QString::fromStdString(loose));
    page._rs_password->setText("pw");
    page._rs_dest->setText(QString::fromStdString(dest));
    EXPECT_TRUE(with_units->isVisibleTo(&page));
    EXPECT_TRUE(with_units->isChecked());
    EXPECT_EQ(with_units->text(), page._t("backup.restore_with_units", {{"units", std::string("2023, 2024")}}));
    EXPECT_TRUE(landing->text().endsWith(page._t("backup.restore_covers", {{"units", std::string("Photos, 2023, 2024")}})))
        << landing->text().toStdString();

    // Without the others: only the chosen unit.
    with_units->setChecked(false);
    EXPECT_TRUE(landing->text().endsWith(page._t("backup.restore_covers", {{"units", std::string("Photos")}})));
    page._start_restore();
    ASSERT_EQ(rig.restores.size(), 1u);
    page._on_restore_ok(QString::fromStdString(dest));
    page._on_restore_finished();
    EXPECT_EQ(rig.restores.size(), 1u);

    // With them: the chosen unit first, then each other unit of the folder once the one
    // before has ended, all into the same target with the same password.
    with_units->setChecked(true);
    page._start_restore();
    ASSERT_EQ(rig.restores.size(), 2u);
    EXPECT_EQ(rig.restores[1].nzb, loose);
    page._on_restore_err("__KEY__bk.dl_failed");  // a failed unit does not hold the others back
    page._on_restore_finished();
    ASSERT_EQ(rig.restores.size(), 3u);
    EXPECT_EQ(rig.restores[2].nzb, y2023);
    EXPECT_TRUE(page.restore_running());
    page._on_restore_ok(QString::fromStdString(dest));
    page._on_restore_finished();
    ASSERT_EQ(rig.restores.size(), 4u);
    EXPECT_EQ(rig.restores[3].nzb, y2024);
    for (const auto& r : rig.restores) {
        EXPECT_EQ(r.dest, dest);
        EXPECT_EQ(r.password, "pw");
    }
    page._on_restore_ok(QString::fromStdString(dest));
    page._on_restore_finished();
    EXPECT_EQ(rig.restores.size(), 4u);
    EXPECT_FALSE(page.restore_running());

    // A unit of a folder that has no other units offers nothing more.
    page._rs_nzb->setText(QString::fromStdString(other));
    EXPECT_FALSE(with_units->isVisibleTo(&page));
    EXPECT_TRUE(landing->text().endsWith(page._t("backup.restore_covers", {{"units", std::string("Other")}})));

    // A refused restore says why beside its button.
    page._rs_password->clear();
    page._start_restore();
    auto* note = page.findChild<QLabel*>("bkRestoreNote");
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisibleTo(&page));
    EXPECT_EQ(note->text(), page._t("bk.no_decrypt_pw"));
}

TEST(CloudBackupPage, TheChangeCheckRunsOffTheGuiThreadAndFlagsTheChangedSubfolder) {
    BackupRig rig;
    const std::string source = rig.folder("pics");
    rig.dir.write("pics/2023/a.jpg", "aaaa");
    rig.dir.write("pics/2024/b.jpg", "bbbb");
    rig.config.update(Json{{"backup_sources", Json::array({Json{{"path", source}, {"last_backup", rig.iso(rig.now)}}})}});
    {
        backup::SnapshotStore store(rig.dir / "data" / "backup_snapshots");
        for (const backup::BackupUnit& unit : backup::form_source_units({source})) {
            ASSERT_TRUE(store.stage(unit));
            ASSERT_TRUE(store.commit(unit));
        }
    }
    CloudBackupTab& page = rig.open();
    page._check_folder_changes();
    ASSERT_TRUE(process_until([&] { return !page.change_check_running(); }));
    EXPECT_FALSE(page.sources()[0].has_changes);
    EXPECT_EQ(rig.row(0)->_bk_status->text().toStdString(), "\u2713 Backed up");

    rig.dir.write("pics/2024/b.jpg", "changed content");
    rig.dir.write("pics/2024/c.jpg", "new");
    page._check_folder_changes();
    ASSERT_TRUE(process_until([&] { return !page.change_check_running(); }));
    const backup::SourceRecord& rec = page.sources()[0];
    EXPECT_TRUE(rec.has_changes);
    EXPECT_EQ(rec.changed_subs, std::vector<std::string>{"2024"});
    EXPECT_EQ(rec.change_count, 2);
    EXPECT_EQ(rig.row(0)->_bk_status->text().toStdString(), "\u26A0 1 folder");
    EXPECT_EQ(rig.row(0)->_bk_status->toolTip().toStdString(),
              "Changes since the last backup in:\n  \u2022 2024\n\n2 files changed in total");
    EXPECT_EQ(rig.log_count("\U0001F504 pics / 2024: 1 new file, 1 changed file"), 1);
    EXPECT_EQ(rig.stored("backup_sources")[0]["change_count"], 2);

    page._check_folder_changes();  // the same changes again: no second log line
    ASSERT_TRUE(process_until([&] { return !page.change_check_running(); }));
    EXPECT_EQ(rig.log_count("\U0001F504"), 1);
}

TEST(CloudBackupPage, RetentionWarningsFollowTheTableAndSkipMutedEntries) {
    BackupRig rig;
    rig.config.update(Json{
        {"backup_retention_days", 100},
        {"backup_history", Json{{"a-1", Json{{"name", "Near"}, {"date", rig.iso(rig.now.addDays(-70))}}},
                                {"b-2", Json{{"name", "Quiet"}, {"date", rig.iso(rig.now.addDays(-95))}, {"muted", true}}},
                                {"c-3", Json{{"name", "Gone"}, {"date", rig.iso(rig.now.addDays(-150))}}},
                                {"d-4", Json{{"name", "Fresh"}, {"date", rig.iso(rig.now.addDays(-10))}}}}}});
    CloudBackupTab& page = rig.open();
    page._check_retention_warnings();
    const auto lines = log_lines(page._log_output);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "\u26A0 Near: 30 days left in the retention period (backup of " +
                            rig.now.addDays(-70).toString("dd.MM.yyyy").toStdString() + ").");
    EXPECT_EQ(lines[1], "\u26A0 Gone: the retention period ran out 50 days ago. NZB: ?");
    page._bk_retention_warn->setChecked(false);
    page._check_retention_warnings();
    EXPECT_EQ(log_lines(page._log_output).size(), 2u);
}

TEST(CloudBackupPage, TheLogShowsOutsideTextAsPlainTextColouredByItsFirstSymbol) {
    BackupRig rig;
    CloudBackupTab& page = rig.open();
    const struct {
        QString line;
        const char* colour;
    } cases[] = {{QString::fromUtf8("\u274C <b>bold</b> &amp;"), "#ff5252"},
                 {QString::fromUtf8("\u26A0 warn"), "#ff5252"},
                 {QString::fromUtf8("\u2705 done"), "#00e676"},
                 {QString::fromUtf8("  \u274C indented"), "#8888aa"},
                 {"", "#8888aa"}};
    for (const auto& c : cases) page._on_backup_log(c.line);
    QTextBlock block = page._log_output->document()->begin();
    for (const auto& c : cases) {
        ASSERT_TRUE(block.isValid());
        EXPECT_EQ(block.text(), c.line);
        EXPECT_EQ(block.charFormat().foreground().color().name().toStdString(), c.colour) << c.line.toStdString();
        block = block.next();
    }
    page._on_backup_log("__KEY__bk.all_done");
    EXPECT_EQ(rig.last_log(), "\u2705 Backup finished.");
}
