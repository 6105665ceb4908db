// Counted texts in the shipped languages: each language's plural variants read right for
// every number (one table per language over the numbers that tell the rules apart), and the
// locale tool refuses a counted text that lacks a variant its language needs.

#include <gtest/gtest.h>

#include <QProcess>
#include <QVariantMap>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <string>
#include <vector>

#include "gui/status_texts.h"
#include "i18n/translator.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;

// CORVAN_SOURCE_DIR comes from outside this code as a macro, so the tests read the locale files
// and the Python tool straight from that source tree.
const fs::path SOURCE_ROOT = fs::path(CORVAN_SOURCE_DIR);
// Built from SOURCE_ROOT while the program starts. Objects in one source file are initialised in
// the order they are written, so this line has to stay below SOURCE_ROOT, or it would read a path
// that is not constructed yet.
const fs::path LOCALES = SOURCE_ROOT / "src" / "i18n" / "locales";

struct ToolRun {
    // Keeps -1 when the tool gave no usable exit code. The tests compare with exactly 0 or 1, so a
    // run that never happened counts neither as a pass nor as a refusal.
    int code = -1;
    std::string output;
};

// Runs the Python locale tool with `args` and blocks until it ends. It needs `python3` on the
// PATH. The arguments go over as a list without a shell, so a path with spaces stays one argument.
ToolRun locale_tool(const QStringList& args) {
    QProcess p;
    // Has to come before start(), since the mode applies from the next start. With both channels
    // merged, the tests find a message whether the tool prints it to standard output or to
    // standard error.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("python3"),
            QStringList{QString::fromStdString((SOURCE_ROOT / "tools" / "i18n" / "locale_tool.py").string())} + args);
    // False when the interpreter could not be started or is still running after 60 seconds. The
    // caller then gets code -1 with empty output, and a process still running is killed when `p`
    // is destroyed.
    if (!p.waitForFinished(60000)) return {};
    // exitCode() means something only after a normal exit, so a crashed process is reported as -1
    // instead.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAll().toStdString()};
}

// A counted text of each shipped language over the numbers that tell the plural rules apart.
TEST(LocalePlurals, EachLanguageWritesTheFormOfItsOwnRuleForEveryNumber) {
    // Each number separates rules that agree elsewhere. English has its singular at 1 alone;
    // French also uses it for 0 and 1.5. Russian goes by the last digits: 1, 21 and 101 share one
    // form, 2 and 22 another, and 0, 5, 11 and 25 a third, while the fraction 1.5 takes the
    // "other" variant. 11 is there because it ends in 1 and still does not follow 1.
    const double numbers[] = {0, 1, 2, 5, 11, 21, 22, 25, 101, 1.5};
    struct Row {
        const char* language;
        const char* key;
        const char* name;                  // the counting placeholder
        // Matched to `numbers` by position, so a number added or moved there means the same change
        // in every row. The text includes the number as the language writes it: 1.5 is "1.5" in
        // English and "1,5" in the other languages.
        std::vector<std::string> expected;  // one per number above
    };
    const std::vector<Row> rows = {
        {"en", "bk.days_left", "days",
         {"⏳ 0 days left", "⏳ 1 day left", "⏳ 2 days left", "⏳ 5 days left", "⏳ 11 days left", "⏳ 21 days left",
          "⏳ 22 days left", "⏳ 25 days left", "⏳ 101 days left", "⏳ 1.5 days left"}},
        {"de", "bk.days_left", "days",
         {"⏳ noch 0 Tage", "⏳ noch 1 Tag", "⏳ noch 2 Tage", "⏳ noch 5 Tage", "⏳ noch 11 Tage", "⏳ noch 21 Tage",
          "⏳ noch 22 Tage", "⏳ noch 25 Tage", "⏳ noch 101 Tage", "⏳ noch 1,5 Tage"}},
        {"nl", "bk.days_left", "days",
         {"⏳ nog 0 dagen", "⏳ nog 1 dag", "⏳ nog 2 dagen", "⏳ nog 5 dagen", "⏳ nog 11 dagen", "⏳ nog 21 dagen",
          "⏳ nog 22 dagen", "⏳ nog 25 dagen", "⏳ nog 101 dagen", "⏳ nog 1,5 dagen"}},
        {"es", "bk.days_left", "days",
         {"⏳ Quedan 0 días", "⏳ Queda 1 día", "⏳ Quedan 2 días", "⏳ Quedan 5 días", "⏳ Quedan 11 días",
          "⏳ Quedan 21 días", "⏳ Quedan 22 días", "⏳ Quedan 25 días", "⏳ Quedan 101 días", "⏳ Quedan 1,5 días"}},
        {"fr", "bk.days_left", "days",
         {"⏳ 0 jour restant", "⏳ 1 jour restant", "⏳ 2 jours restants", "⏳ 5 jours restants", "⏳ 11 jours restants",
          "⏳ 21 jours restants", "⏳ 22 jours restants", "⏳ 25 jours restants", "⏳ 101 jours restants",
          "⏳ 1,5 jour restant"}},
        {"it", "bk.days_left", "days",
         {"⏳ Mancano 0 giorni", "⏳ Manca 1 giorno", "⏳ Mancano 2 giorni", "⏳ Mancano 5 giorni",
          "⏳ Mancano 11 giorni", "⏳ Mancano 21 giorni", "⏳ Mancano 22 giorni", "⏳ Mancano 25 giorni",
          "⏳ Mancano 101 giorni", "⏳ Mancano 1,5 giorni"}},
        {"ru", "bk.days_left", "days",
         {"⏳ Осталось 0 дней", "⏳ Остался 1 день", "⏳ Осталось 2 дня", "⏳ Осталось 5 дней", "⏳ Осталось 11 дней",
          "⏳ Остался 21 день", "⏳ Осталось 22 дня", "⏳ Осталось 25 дней", "⏳ Остался 101 день",
          "⏳ Осталось 1,5 дня"}},
        // The status bar's counts (fr/es/it once read «1 terminées», «1 completadas», «1 completati»).
        {"fr", "status.completed", "count",
         {"0 terminée", "1 terminée", "2 terminées", "5 terminées", "11 terminées", "21 terminées", "22 terminées",
          "25 terminées", "101 terminées", "1,5 terminée"}},
        {"es", "status.completed", "count",
         {"0 completadas", "1 completada", "2 completadas", "5 completadas", "11 completadas", "21 completadas",
          "22 completadas", "25 completadas", "101 completadas", "1,5 completadas"}},
        {"it", "status.completed", "count",
         {"0 completate", "1 completata", "2 completate", "5 completate", "11 completate", "21 completate",
          "22 completate", "25 completate", "101 completate", "1,5 completate"}},
        // A number the code once glued to a noun key («CPU: 4 ядер»).
        {"ru", "sup.cores", "count",
         {"0 ядер", "1 ядро", "2 ядра", "5 ядер", "11 ядер", "21 ядро", "22 ядра", "25 ядер", "101 ядро", "1,5 ядра"}},
        {"ru", "sup.lines", "n",
         {"0 строк", "1 строка", "2 строки", "5 строк", "11 строк", "21 строка", "22 строки", "25 строк", "101 строка",
          "1,5 строки"}},
    };
    for (const auto& row : rows) {
        Translator tr(LOCALES, row.language);
        // The loop below indexes `numbers` by the row's length, so a row that is too long would
        // read past the array and one that is too short would leave numbers untested. A mismatch
        // ends the whole test, including the rows after it.
        ASSERT_EQ(row.expected.size(), std::size(numbers));
        for (std::size_t i = 0; i < row.expected.size(); ++i) {
            const double n = numbers[i];
            // Whole numbers are passed as integers and only fractions as double. 21.0 equals its
            // cast 21 and goes in as an integer; 1.5 is cut to 1, differs, and stays a double.
            const std::string shown = n == static_cast<long long>(n)
                                          ? tr.t(row.key, {{row.name, static_cast<long long>(n)}})
                                          : tr.t(row.key, {{row.name, n}});
            EXPECT_EQ(shown, row.expected[i]) << row.language << " " << row.key << " " << n;
        }
    }
}

// A text with two counts agrees with the one its language's words agree with: English
// "of 5 articles", French « 1 article publié sur 5 », Russian «из 21 статьи».
TEST(LocalePlurals, ATextWithTwoCountsAgreesWithTheCountItsLanguageNames) {
    // Apart from the French 3 of 5, the two counts of each pair call for different plural forms,
    // so agreeing with the wrong one shows up in the text. For Russian 2 of 21, the total 21 gives
    // "статьи"; for 21 of 25, the total 25 gives "статей", although 21 alone would take the
    // singular form. French and Italian follow `posted`, while English, Spanish and Russian follow
    // `total`.
    const struct {
        const char* language;
        long long posted, total;
        const char* text;
    } rows[] = {
        {"en", 1, 5, "Upload incomplete: 1 of 5 articles posted"},
        {"en", 0, 1, "Upload incomplete: 0 of 1 article posted"},
        {"fr", 1, 5, "Envoi incomplet\u00a0: 1 article publié sur 5"},
        {"fr", 3, 5, "Envoi incomplet\u00a0: 3 articles publiés sur 5"},
        {"it", 1, 5, "Upload incompleto: 1 articolo pubblicato su 5"},
        {"es", 1, 5, "Subida incompleta: 1 de 5 artículos publicados"},
        {"ru", 2, 21, "Загрузка не завершена: опубликовано 2 из 21 статьи"},
        {"ru", 21, 25, "Загрузка не завершена: опубликовано 21 из 25 статей"},
    };
    for (const auto& row : rows) {
        Translator tr(LOCALES, row.language);
        EXPECT_EQ(tr.t("bk.err_upload_incomplete", {{"posted", row.posted}, {"total", row.total}}), row.text)
            << row.language << " " << row.posted << "/" << row.total;
    }
}

// The status bar's queue line: each count agrees with its word, and the line has the one
// colon of its label (Russian once read «Очередь: ожидает: 0 | готово: 0»).
TEST(LocalePlurals, TheStatusBarQueueLineCountsInTheLanguagesOwnForms) {
    // One set of counts serves all languages. 21 is plural in most of them but takes the singular
    // form in Russian ("завершена 21"), and 2 takes the Russian form for few ("2 дубликата").
    // `active` is 0, and no expected line has a part for it.
    const QVariantMap stats{{"pending", 1}, {"active", 0}, {"completed", 21}, {"duplicates", 2}};
    const struct {
        const char* language;
        const char* line;
    } rows[] = {
        {"en", "Queue: 1 pending | 21 done | 2 duplicates"},
        {"de", "Warteschlange: 1 offen | 21 fertig | 2 Duplikate"},
        {"fr", "File\u00a0: 1 en attente | 21 terminées | 2 doublons"},
        {"es", "Cola: 1 pendiente | 21 completadas | 2 duplicados"},
        {"it", "Coda: 1 in attesa | 21 completate | 2 duplicati"},
        {"ru", "Очередь: ожидает 1 | завершена 21 | 2 дубликата"},
    };
    for (const auto& row : rows) {
        Translator tr(LOCALES, row.language);
        // Converted to UTF-8 so that the comparison is by content with the literals in the table.
        // Only the `queue` text of the result is checked here.
        EXPECT_EQ(upload_status_texts(&tr, stats).queue.toStdString(), row.line) << row.language;
    }
}

// The check on a small locale folder: a counted text missing a variant its language's rule
// needs is refused, as is one written as a plain text or one a language counts alone; the
// complete file passes.
TEST(LocaleTool, CheckRefusesACountedTextMissingAVariantItsLanguageNeeds) {
    testing::ScratchDir dir("corvan-locale-tool");
    // The English file is the reference for the cases below: `bk.days_left` is counted and
    // `a.plain` is not, although it holds a {count} placeholder. A placeholder alone therefore
    // does not make a text a counted one.
    dir.write("en.json", R"({"bk.days_left": {"one": "{days} day left", "other": "{days} days left"}, "a.plain": "Queue: {count}"})");
    struct Case {
        const char* what;
        const char* code;
        std::string content;
        // A part of the message the tool must print, not the whole output.
        const char* fault;  // nullptr: passes
    };
    // The first case is the complete file; each later one breaks a single rule, so the message
    // expected can only come from that. The last one, for instance, has all four Russian variants
    // and merely adds "dual".
    const std::vector<Case> cases = {
        {"Russian complete", "ru",
         R"({"bk.days_left": {"one": "остался {days} день", "few": "осталось {days} дня", "many": "осталось {days} дней", "other": "осталось {days} дня"}, "a.plain": "Очередь: {count}"})",
         nullptr},
        {"Russian without many", "ru",
         R"({"bk.days_left": {"one": "остался {days} день", "few": "осталось {days} дня", "other": "осталось {days} дня"}, "a.plain": "Очередь: {count}"})",
         "plural variant(s) missing: many"},
        {"French without one", "fr", R"({"bk.days_left": {"other": "{days} jours restants"}, "a.plain": "File : {count}"})",
         "plural variant(s) missing: one"},
        {"German as a plain text", "de", R"({"bk.days_left": "{days} Tage übrig", "a.plain": "Warteschlange: {count}"})",
         "English counts this text"},
        {"Italian without the key", "it", R"({"a.plain": "Coda: {count}"})", "missing; English counts this text"},
        {"Dutch counts what English does not", "nl",
         R"({"bk.days_left": {"one": "{days} dag over", "other": "{days} dagen over"}, "a.plain": {"one": "{count}", "other": "{count}"}})",
         "counted here, but English is a plain text"},
        {"Spanish variant loses its placeholder", "es",
         R"({"bk.days_left": {"one": "Queda un día", "other": "Quedan {days} días"}, "a.plain": "Cola: {count}"})",
         "[one] placeholders"},
        {"unknown variant", "ru",
         R"({"bk.days_left": {"one": "a {days}", "few": "b {days}", "many": "c {days}", "dual": "d {days}", "other": "e {days}"}, "a.plain": "x {count}"})",
         "unknown plural variant 'dual'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one folder. The Russian cases overwrite each other's ru.json, while
        // files of other languages stay behind, which is why the run below names the one language
        // to check.
        dir.write(std::string(c.code) + ".json", c.content);
        const ToolRun run = locale_tool({"check", c.code, "--dir", QString::fromStdString(dir.path().string())});
        if (!c.fault) {
            EXPECT_EQ(run.code, 0) << run.output;
        } else {
            EXPECT_EQ(run.code, 1) << run.output;
            // The exit code alone is not enough: Python also exits with 1 on an uncaught
            // exception. The expected message shows that the tool refused the file for the reason
            // the case is about.
            EXPECT_NE(run.output.find(c.fault), std::string::npos) << run.output;
        }
    }
}

// And every shipped language passes it.
TEST(LocaleTool, CheckPassesEveryShippedLanguage) {
    // No --dir is passed here, so the tool uses its default folder. EXPECT lets the loop go on
    // after a failure, so one run reports every language that does not pass.
    for (const char* code : {"en", "de", "nl", "es", "fr", "it", "ru"}) {
        const ToolRun run = locale_tool({"check", code});
        EXPECT_EQ(run.code, 0) << code << ":\n" << run.output;
    }
}

// The code writes no English of its own: no literal with words reaches a widget, a file
// dialog, a page log or a worker's log line without the translator.
TEST(LocaleTool, NoEnglishLiteralReachesTheUser) {
    // Without a file argument the tool chooses for itself what to scan; the next test hands it one
    // file at a time.
    const ToolRun run = locale_tool({"literals"});
    EXPECT_EQ(run.code, 0) << run.output;
}

// The shapes such English takes, each found, beside the shapes that are no English.
TEST(LocaleTool, TheLiteralCheckFindsEveryShapeOfEnglishTheCodeWrites) {
    testing::ScratchDir dir("corvan-literals");
    // Several snippets come in pairs that differ in one detail. "Pending" is reported under
    // Qt::DisplayRole but not under Qt::UserRole, and "No tasks yet" held in a variable is
    // reported when it reaches setText() but not when it only goes to the log. The delimiter in
    // R"c(...)c" is needed because some snippets contain )" themselves, as in "part(s)", which
    // would end a plain raw string.
    const struct {
        const char* code;
        // Written as it stands between the quotes in the snippet, spaces included. Where a snippet
        // holds several literals, such as "Name" and "Size", only the one given here is looked
        // for.
        const char* found;  // the literal reported, nullptr: none
    } cases[] = {
        {R"c(spin->setSuffix(" Parts");)c", " Parts"},
        {R"c(_log(QStringLiteral("ERROR: ") + QString::fromStdString(e.what()));)c", "ERROR: "},
        {R"c(dialog->setNameFilter(QStringLiteral("NZB Files (*.nzb);;All (*)"));)c", "NZB Files (*.nzb);;All (*)"},
        {R"c(_send(&Worker::log, q(fmt::format("✅ {} → {} part(s)", name, n)));)c", "✅ {} → {} part(s)"},
        {R"c(_send(&Worker::log, QStringLiteral("⚠ Backup cancelled."));)c", "⚠ Backup cancelled."},
        {R"c(edit->setPlaceholderText(QStringLiteral("username"));)c", "username"},
        {"label->setText(\n    tr_ok ? _t(\"a.b\")\n          : QStringLiteral(\"Standard\"));", "Standard"},
        {R"c(combo->addItem(QStringLiteral("Automatic"), QStringLiteral("Auto"));)c", "Automatic"},
        {R"c(QMessageBox::warning(this, QStringLiteral("Attention"), text);)c", "Attention"},
        {R"c(auto* title = new QLabel("Upload time");)c", "Upload time"},
        {R"c(auto* go = new QPushButton(QStringLiteral("Start now"), this);)c", "Start now"},
        {R"c(box->addWidget(new QCheckBox(QStringLiteral("Keep files")));)c", "Keep files"},
        {R"c(menu->addAction(QStringLiteral("Open folder"));)c", "Open folder"},
        {R"c(menu.addAction(icon, QStringLiteral("Copy link"), this, &Page::copy);)c", "Copy link"},
        {R"c(table->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size")});)c", "Name"},
        {R"c(item->setData(Qt::DisplayRole, QStringLiteral("Pending"));)c", "Pending"},
        {R"c(model->setData(index, QStringLiteral("Waiting"), Qt::DisplayRole);)c", "Waiting"},
        {"const QString hint = QStringLiteral(\"No tasks yet\");\nlabel->setText(hint);", "No tasks yet"},
        {R"c(return std::to_string(m) + "m " + std::to_string(s) + "s";)c", "m "},
        {R"c(if (s < 60) return fixed_point(seconds, 0) + "s";)c", "s"},
        {R"c(std::snprintf(buf, sizeof buf, "%lldh %lldm", h, m);)c", "%lldh %lldm"},
        // Translated, data, names, examples, symbols, keys: nothing to report.
        {R"c(spin->setSuffix(_t("ex.divider_parts"));)c", nullptr},
        {R"c(combo->addItem(_t("ex.auto"), QStringLiteral("Auto"));)c", nullptr},
        {R"c(edit->setText(d.value("name").toString());)c", nullptr},
        {R"c(edit->setPlaceholderText(QStringLiteral("news.example.com"));)c", nullptr},
        {R"c(edit->setPlaceholderText(QStringLiteral("you@mail.example"));)c", nullptr},
        {R"c(box->addItems({QStringLiteral("OpenVPN"), QStringLiteral("WireGuard")});)c", nullptr},
        {R"c(spin->setSuffix(" %");)c", nullptr},
        {R"c(_log(QString::fromUtf8("  \U0001F4C4 NZB: ") + nzb);)c", nullptr},
        {R"c(_send(&Worker::log, QStringLiteral("__KEY__bk.all_done"));)c", nullptr},
        {R"c(_report({"upload_na", 0.0, 100.0, tr_message("speed.upload_na")});)c", nullptr},
        {R"c(log()->warning("Not shown: {}", x);)c", nullptr},
        {R"c(// label->setText("a comment");)c", nullptr},
        {R"c(auto* title = new QLabel(_t("stats.ul_time"));)c", nullptr},
        {R"c(auto* icon = new QLabel(QStringLiteral("\u26A0"));)c", nullptr},
        {R"c(menu->addAction(_t("ctx.open_folder"), this, &Page::open);)c", nullptr},
        {R"c(table->setHorizontalHeaderLabels({_t("col.name"), _t("col.size")});)c", nullptr},
        {R"c(item->setData(Qt::UserRole, QStringLiteral("Pending"));)c", nullptr},
        {"const QString key = QStringLiteral(\"dl.start\");\nlabel->setText(_t(key));", nullptr},
        {"const QString hint = QStringLiteral(\"No tasks yet\");\nlog()->info(hint.toStdString());", nullptr},
        {R"c(return shown_numbers().duration(seconds);)c", nullptr},
        {R"c(return std::to_string(n) + " " + unit(ByteUnit::MB);)c", nullptr},
        {R"c(log()->info("Upload took {:.1f}s", seconds);)c", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Each snippet becomes the body of a function in page.cpp, replacing the one before. The
        // line break after it matters for the snippet that is a comment: without it the closing
        // brace would be commented out too.
        const fs::path file = dir.write("page.cpp", std::string("void f() {\n") + c.code + "\n}\n");
        const ToolRun run = locale_tool({"literals", QString::fromStdString(file.string())});
        if (!c.found) {
            EXPECT_EQ(run.code, 0) << run.output;
        } else {
            EXPECT_EQ(run.code, 1) << run.output;
            // The quotes are part of the search. A bare "s" or "m " would turn up in almost any
            // output, whereas "s" in quotes matches only where the tool names that literal.
            EXPECT_NE(run.output.find(std::string("\"") + c.found + "\""), std::string::npos) << run.output;
        }
    }
}

}  // namespace
}  // namespace corvan
