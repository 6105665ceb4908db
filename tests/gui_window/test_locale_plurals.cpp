// Counted texts in the shipped languages: the locale tool refuses a counted text that lacks
// a variant its language needs.

#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <string>
#include <vector>

#include "i18n/translator.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;

const fs::path SOURCE_ROOT = fs::path(CORVAN_SOURCE_DIR);
const fs::path LOCALES = SOURCE_ROOT / "src" / "i18n" / "locales";

struct ToolRun {
    int code = -1;
    std::string output;
};

ToolRun locale_tool(const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("python3"),
            QStringList{QString::fromStdString((SOURCE_ROOT / "tools" / "i18n" / "locale_tool.py").string())} + args);
    if (!p.waitForFinished(60000)) return {};
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAll().toStdString()};
}

// The check on a small locale folder: a counted text missing a variant its language's rule
// needs is refused, as is one written as a plain text or one a language counts alone; the
// complete file passes.
TEST(LocaleTool, CheckRefusesACountedTextMissingAVariantItsLanguageNeeds) {
    testing::ScratchDir dir("corvan-locale-tool");
    dir.write("en.json", R"({"bk.days_left": {"one": "{days} day left", "other": "{days} days left"}, "a.plain": "Queue: {count}"})");
    struct Case {
        const char* what;
        const char* code;
        std::string content;
        const char* fault;  // nullptr: passes
    };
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
        dir.write(std::string(c.code) + ".json", c.content);
        const ToolRun run = locale_tool({"check", c.code, "--dir", QString::fromStdString(dir.path().string())});
        if (!c.fault) {
            EXPECT_EQ(run.code, 0) << run.output;
        } else {
            EXPECT_EQ(run.code, 1) << run.output;
            EXPECT_NE(run.output.find(c.fault), std::string::npos) << run.output;
        }
    }
}

// And every shipped language passes it.
TEST(LocaleTool, CheckPassesEveryShippedLanguage) {
    for (const char* code : {"en", "de", "nl", "es", "fr", "it", "ru"}) {
        const ToolRun run = locale_tool({"check", code});
        EXPECT_EQ(run.code, 0) << code << ":\n" << run.output;
    }
}

}  // namespace
}  // namespace corvan
