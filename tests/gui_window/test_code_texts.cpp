// Texts that the code writes in English (task states, column headers, the status bar's
// prefix, list entries, placeholders, Qt's own buttons) reach the user in the chosen
// language, while what the program stores and compares keeps the English words.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QMenu>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTranslator>

#include <filesystem>
#include <string>

#include "app/update_checker.h"
#include "gui/dialogs/update_dialog.h"
#include "gui/qt_language.h"
#include "gui/status_texts.h"
#include "gui/tabs/queue/queue_tab.h"
#include "gui/tabs/vpn/add_profile_dialog.h"
#include "gui/widgets/queue_table.h"
#include "i18n/shown_numbers.h"
#include "i18n/translator.h"
#include "support/packing_paths.h"
#include "utils/process.h"
#include "window_fixture.h"

namespace corvan::testing {
namespace {

Translator locale_tr(const char* language) {
    return Translator(std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", language);
}

// True when a visible label of `root` shows exactly `text`.
bool shows_label(QWidget* root, const QString& text) {
    for (QLabel* l : root->findChildren<QLabel*>()) {
        if (l->text().trimmed() == text) return true;
    }
    return false;
}

class CodeTexts : public WindowFixture {};

TEST_F(CodeTexts, TheGermanWindowShowsGermanWhereTheCodeWritesEnglish) {
    const Translator tr = locale_tr("de");
    MainWindow w(CORVAN_SOURCE_DIR, dir.path(), nullptr, *config, db.get(), const_cast<Translator*>(&tr));

    // The task table: headers and states in German; the row keeps the written state.
    auto* table = w.queue_tab()->findChild<QueueTable*>();
    ASSERT_NE(table, nullptr);
    const QAbstractItemModel* m = table->model();
    QStringList headers;
    for (int c = 1; c < m->columnCount(); ++c) headers << m->headerData(c, Qt::Horizontal).toString();
    EXPECT_EQ(headers, QStringList({"Name", "Größe", "Status", "Fortschritt", "Geschw.", "Aktionen"}));
    table->add_task_row(1, "a.bin", "1 MB");
    table->add_task_row(2, "b.bin", "1 MB");
    table->update_task_row(2, "Failed: 502 spool full");
    QApplication::processEvents();
    EXPECT_EQ(m->index(0, 3).data().toString(), "Eingereiht");
    EXPECT_EQ(m->index(1, 3).data().toString(), "Fehlgeschlagen: 502 spool full");
    EXPECT_EQ(m->index(1, 3).data(Qt::ToolTipRole).toString(), "Fehlgeschlagen: 502 spool full");
    EXPECT_EQ(table->status_of(2), "Failed: 502 spool full");
    const struct {
        const char* written;
        const char* shown;
    } states[] = {{"Processing", "In Bearbeitung"}, {"I/O Check", "E/A-Prüfung"},    {"Dupe Check", "Duplikatprüfung"},
                  {"Uploading", "Upload läuft"},    {"Completed", "Abgeschlossen"}, {"Paused", "Pausiert"},
                  {"Downloading", "Download läuft"}, {"\u23F8 Disk Guard", "\u23F8 Festplattenschutz"}};
    for (const auto& s : states) {
        EXPECT_EQ(QueueTable::shown_state(&tr, QString::fromUtf8(s.written)).toStdString(), s.shown) << s.written;
    }
    // A message the page rendered already is shown as it came.
    EXPECT_EQ(QueueTable::shown_state(&tr, "Warte auf Upload..."), "Warte auf Upload...");

    // The status bar's queue line.
    EXPECT_TRUE(upload_status_texts(&tr, {}).queue.startsWith("Warteschlange: ")) << upload_status_texts(&tr, {}).queue.toStdString();

    // The remote inputs page: its first sub-page and the poll limit.
    auto* rss = w.findChild<QPushButton*>("remote_subpage_rss");
    ASSERT_NE(rss, nullptr);
    EXPECT_TRUE(rss->text().endsWith("RSS-Feeds")) << rss->text().toStdString();
    EXPECT_TRUE(shows_label(w.pages()->widget(REMOTE), "Max.:"));

    // The settings' "Auto" choices; the block size still stores "Auto".
    auto* conns = w.findChild<QSpinBox*>("_dl_max_conns");
    auto* threads = w.findChild<QSpinBox*>("_par_threads");
    auto* block = w.findChild<QComboBox*>("_par_block_size");
    ASSERT_TRUE(conns && threads && block);
    EXPECT_EQ(conns->specialValueText(), "Automatisch (Provider)");
    EXPECT_EQ(threads->specialValueText(), "Automatisch");
    EXPECT_EQ(block->itemText(0), "Automatisch");
    EXPECT_EQ(block->itemData(0).toString(), "Auto");

    // The VPN profile dialog: countries and placeholders; the profile stores the English name.
    AddProfileDialog vpn(&w, &tr);
    EXPECT_EQ(vpn.country_combo->itemText(0), QString::fromUtf8("\U0001F1F3\U0001F1F1  Niederlande"));
    EXPECT_EQ(vpn.path_edit->placeholderText(), "/Pfad/zur/config.ovpn");
    EXPECT_EQ(vpn.user_edit->placeholderText(), "(optional)");
    EXPECT_EQ(vpn.pass_edit->placeholderText(), "(optional)");
    vpn.name_edit->setText("n");
    EXPECT_EQ(vpn.get_profile()["country"], "Netherlands");

    // The update dialog's release notes caption.
    UpdateChecker checker("1.0.0", dir.path(), CORVAN_SOURCE_DIR, UpdateSettings{});
    UpdateInfo release;
    release.version = "1.2.0";
    UpdateDialog update(checker, release, &tr, &w);
    EXPECT_TRUE(shows_label(&update, QString::fromUtf8("\U0001F4CB  Änderungen")));
}

// Sizes and units the code puts into lists and spin boxes are written as the interface
// writes them (Russian units, not "128 KB … 4 MB"), while the settings keep what they store.
TEST_F(CodeTexts, TheRussianWindowWritesTheSizesAndUnitsOfItsListsInRussian) {
    const Translator tr = locale_tr("ru");
    set_shown_numbers(NumberStyle::of(tr));  // as start-up does
    struct Restore {
        ~Restore() { set_shown_numbers(NumberStyle{}); }
    } restore;
    MainWindow w(CORVAN_SOURCE_DIR, dir.path(), nullptr, *config, db.get(), const_cast<Translator*>(&tr));

    auto* block = w.findChild<QComboBox*>("_par_block_size");
    auto* dict = w.findChild<QComboBox*>("_dict_size");
    auto* article = w.findChild<QSpinBox*>("_article_size");
    ASSERT_TRUE(block && dict && article);
    QStringList shown, kept;
    for (int i = 0; i < block->count(); ++i) {
        shown << block->itemText(i);
        kept << block->itemData(i).toString();
    }
    EXPECT_EQ(shown.join(" | ").toStdString(), "Авто | 128 КБ | 256 КБ | 512 КБ | 1 МБ | 2 МБ | 4 МБ");
    EXPECT_EQ(kept.join(" | ").toStdString(), "Auto | 128 KB | 256 KB | 512 KB | 1 MB | 2 MB | 4 MB");
    EXPECT_EQ(dict->itemText(0).toStdString(), "64 КБ");
    EXPECT_EQ(dict->itemData(0).toString().toStdString(), "64 KB");
    EXPECT_EQ(article->suffix().toStdString(), " Б");
    // The feed editors' poll interval.
    QStringList suffixes;
    for (auto* spin : w.findChildren<QSpinBox*>()) {
        if (spin->maximum() == 1440) suffixes << spin->suffix();
    }
    ASSERT_FALSE(suffixes.isEmpty());
    for (const QString& s : suffixes) EXPECT_EQ(s.toStdString(), " мин");
}

// What the code writes beside numbers, into file dialogs and into the download status
// line is the language's own: a unit agrees with each count, the filters are translated,
// and finished downloads are counted as downloads, not as uploads.
TEST_F(CodeTexts, UnitsFiltersAndCountsTheCodeWritesAreTheLanguagesOwn) {
    const struct {
        const char* language;
        std::vector<std::pair<int, const char*>> days;  // the clean-up's days
        const char* parts;                              // the part divider at 40
        const char* all_files;
        const char* downloads_done;                     // one download finished
    } rows[] = {
        {"en", {{1, "1 day"}, {2, "2 days"}}, "40 parts", "All files (*)", "\u2B07 1 done"},
        {"de", {{1, "1 Tag"}, {2, "2 Tage"}, {21, "21 Tage"}}, "40 Teile", "Alle Dateien (*)", "\u2B07 1 fertig"},
        {"ru", {{1, "1 день"}, {2, "2 дня"}, {5, "5 дней"}, {21, "21 день"}, {22, "22 дня"}, {111, "111 дней"}},
         "40 частей", "Все файлы (*)", "\u2B07 завершено 1"},
        {"fr", {{1, "1 jour"}, {2, "2 jours"}}, "40 parties", "Tous les fichiers (*)", "\u2B07 1 terminé"},
        {"it", {{1, "1 giorno"}, {2, "2 giorni"}}, "40 parti", "Tutti i file (*)", "\u2B07 1 completato"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.language);
        const Translator tr = locale_tr(row.language);
        MainWindow w(CORVAN_SOURCE_DIR, dir.path(), nullptr, *config, db.get(), const_cast<Translator*>(&tr));
        auto* days = w.findChild<QSpinBox*>("_cleanup_days_spin");
        auto* parts = w.findChild<QSpinBox*>("_part_count_divider");
        ASSERT_TRUE(days && parts);
        for (const auto& [value, text] : row.days) {
            days->setValue(value);
            EXPECT_EQ(days->text().toStdString(), text);
        }
        parts->setValue(40);
        EXPECT_EQ(parts->text().toStdString(), row.parts);

        w.queue_tab()->add_menu()->actions().at(0)->trigger();  // add files
        QFileDialog* chooser = w.queue_tab()->open_file_dialog();
        ASSERT_NE(chooser, nullptr);
        EXPECT_EQ(chooser->nameFilters(), QStringList{QString::fromUtf8(row.all_files)});
        chooser->close();
        AddProfileDialog vpn(&w, &tr);
        EXPECT_TRUE(vpn.browse_filter().endsWith(QString::fromUtf8(row.all_files))) << vpn.browse_filter().toStdString();

        EXPECT_EQ(download_status_texts(&tr, {{"completed", 1}}).queue.toStdString(), row.downloads_done);
    }
}

// Qt's own buttons follow the language once start-up installed Qt's translations.
TEST(QtTranslations, StandardButtonsSpeakTheChosenLanguage) {
    const QLocale before;
    const struct {
        const char* language;
        const char* cancel;
        const char* yes;
        const char* folder;  // the file dialog's type of a folder (none: Qt's files lack it)
    } cases[] = {{"de", "Abbrechen", "&Ja", nullptr}, {"fr", "Annuler", "&Oui", "Dossier"}, {"ru", "Отмена", "&Да", "Папка"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        QTranslator* qt = install_qt_translations(*qApp, c.language);
        ASSERT_NE(qt, nullptr) << "no Qt translations on this system (scripts/setup.sh installs them)";
        QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Yes);
        EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text().toStdString(), c.cancel);
        EXPECT_EQ(box.button(QDialogButtonBox::Yes)->text().toStdString(), c.yes);
        EXPECT_EQ(QLocale().decimalPoint(), ",");
        if (c.folder) EXPECT_EQ(QFileIconProvider().type(QFileInfo(QDir::tempPath())).toStdString(), c.folder);
        QCoreApplication::removeTranslator(qt);
        delete qt;
    }
    EXPECT_EQ(install_qt_translations(*qApp, "en"), nullptr);
    QDialogButtonBox english(QDialogButtonBox::Cancel);
    EXPECT_EQ(english.button(QDialogButtonBox::Cancel)->text().toStdString(), "Cancel");
    QLocale::setDefault(before);
}

// The dates of Qt's file dialog follow the program's language, while the environment the
// child processes inherit and the C library's locale stay the user's.
TEST(QtTranslations, FileDialogDatesFollowTheLanguageAndTheUsersLocaleStays) {
    const struct {
        const char* language;
        const char* date;
    } cases[] = {{"ru", "28.12.2026 16:05"}, {"de", "28.12.26 16:05"}, {"en", "12/28/26 4:05 PM"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        for (const char* users_time : {"", "C.UTF-8"}) {
            ProcessOptions opts;
            opts.argv = {helper_program("gui_language_dates_probe"), c.language};
            opts.env_unset = {"LC_ALL", "LC_TIME"};
            opts.env_set = {{"QT_QPA_PLATFORM", "offscreen"}, {"LANG", "C.UTF-8"}};
            if (*users_time) opts.env_set["LC_TIME"] = users_time;
            opts.capture_stdout = true;
            const auto result = run_process(std::move(opts));
            ASSERT_TRUE(result.started) << result.start_error;
            ASSERT_EQ(result.status_code(), 0) << result.describe();
            EXPECT_EQ(result.stdout_text,
                      std::string(c.date) + "\n" + (*users_time ? users_time : "-") + "\nC.UTF-8\n");
        }
    }
}

}  // namespace
}  // namespace corvan::testing
