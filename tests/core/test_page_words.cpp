// The words of the pages agree across the window: a page's title names it as its sidebar
// row does, the two pages' queue buttons read the same, and button texts follow one case
// style (only the first word capitalised; abbreviations such as NZB stay as they are).

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <filesystem>

#include "i18n/translator.h"

namespace corvan {
namespace {

const std::filesystem::path LOCALES = std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales";

TEST(PageWords, TitlesNameThePagesAsTheSidebarDoesInEveryLanguage) {
    for (const char* lang : {"en", "de", "fr", "es", "it", "nl", "ru"}) {
        SCOPED_TRACE(lang);
        const Translator tr(LOCALES, lang);
        EXPECT_EQ(tr.t("download.title"), "\u2B07 " + tr.t("nav.download"));
        EXPECT_EQ(tr.t("upload.title"), tr.t("nav.upload"));
        EXPECT_EQ(tr.t("download.start_queue"), tr.t("upload.start_all"));
    }
}

TEST(PageWords, ButtonTextsCapitaliseOnlyTheirFirstWord) {
    const Translator tr(LOCALES, "en");
    for (const char* key : {"upload.add_upload", "upload.add_files", "upload.add_folder", "upload.start_all",
                            "upload.resume_all", "upload.pause_all", "upload.nzb_folder", "upload.mapping_folder",
                            "upload.clear_done", "download.browse_nzb", "download.add_to_queue",
                            "download.start_queue", "download.pause_all", "download.resume_all", "download.open_dir",
                            "download.clear_done", "download.delete_selected", "prov.btn_add", "prov.btn_test"}) {
        const QString text = QString::fromStdString(tr.t(key));
        QStringList words = text.split(' ', Qt::SkipEmptyParts);
        if (!words.isEmpty() && !words.front().front().isLetter()) words.removeFirst();  // a leading symbol
        for (int i = 1; i < words.size(); ++i) {
            const QString& w = words[i];
            const bool abbreviation = w == w.toUpper();
            EXPECT_TRUE(abbreviation || !w.front().isUpper()) << key << ": " << text.toStdString();
        }
    }
}

}  // namespace
}  // namespace corvan
