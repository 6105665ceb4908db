// Status bar texts: speed units at their boundaries, the time left, the queue summaries.

#include <gtest/gtest.h>

#include <filesystem>

#include "gui/status_texts.h"
#include "i18n/translator.h"

using namespace corvan;

struct Text {
    double value;
    const char* text;
};

TEST(StatusTexts, UploadSpeedBoundaries) {
    const Text cases[] = {{0, "0 B/s"},          {1024, "1024 B/s"},          {1025, "1.0 KB/s"},
                          {1048576, "1024.0 KB/s"}, {1048577, "1.0 MB/s"}, {5.5 * 1048576, "5.5 MB/s"}};
    for (const Text& c : cases) EXPECT_EQ(upload_speed_text(c.value), c.text) << c.value;
}

TEST(StatusTexts, DownloadSpeedBoundaries) {
    const Text cases[] = {{0, ""},
                          {500, "\u2B07 500 B/s"},
                          {3000, "\u2B07 3 KB/s"},
                          {1048576, "\u2B07 1024 KB/s"},
                          {1048577, "\u2B07 1.0 MB/s"}};
    for (const Text& c : cases) EXPECT_EQ(download_speed_text(c.value), c.text) << c.value;
}

TEST(StatusTexts, TimeLeft) {
    const Text cases[] = {{0, "00:00:00"},         {59.9, "00:00:59"},      {3725, "01:02:05"},
                          {100 * 3600, "100:00:00"}, {1234567, "342:56:07"}};
    for (const Text& c : cases) EXPECT_EQ(eta_text(c.value), c.text) << c.value;
}

TEST(StatusTexts, UploadSummaryWithoutTranslator) {
    const auto texts = upload_status_texts(
        nullptr, {{"pending", 3}, {"active", 2}, {"completed", 5}, {"duplicates", 0}, {"remaining_gb", 1.25},
                  {"eta_seconds", 3725.0}, {"total_speed_bps", 1025.0}});
    EXPECT_EQ(texts.queue.toStdString(), "status.queue_states");
    EXPECT_EQ(texts.speed.toStdString(), "status.speed");
    const auto missing = upload_status_texts(nullptr, {{"duplicates", 2}});
    EXPECT_EQ(missing.queue.toStdString(), "status.queue_states");
}

TEST(StatusTexts, SummariesWithTheEnglishTexts) {
    Translator tr(std::filesystem::path(CORVAN_SOURCE_DIR) / "src/i18n/locales", "en");
    const auto up = upload_status_texts(&tr, {{"pending", 3}, {"active", 2}, {"completed", 5}, {"remaining_gb", 3.0},
                                              {"eta_seconds", 360000.0}, {"total_speed_bps", 1048577.0}});
    // A running task (packing, PAR2, posting) counts as running, not as pending.
    EXPECT_EQ(up.queue.toStdString(), "Queue: 3 pending | 2 running | 5 done");
    EXPECT_EQ(upload_status_texts(&tr, {{"duplicates", 2}}).queue.toStdString(),
              "Queue: 0 pending | 0 done | 2 duplicates");
    EXPECT_EQ(up.speed.toStdString(), tr.t("status.speed", {{"speed", "1.0 MB/s"}}));
    EXPECT_EQ(up.remaining.toStdString(), tr.t("status.remaining", {{"remaining", "3.0 GB"}}));
    EXPECT_EQ(up.eta.toStdString(), tr.t("status.eta", {{"eta", "100:00:00"}}));
    // One decimal, whole or not, before and after the first statistics.
    EXPECT_EQ(upload_status_texts(&tr, {}).remaining.toStdString(), tr.t("status.remaining", {{"remaining", "0.0 GB"}}));
    EXPECT_EQ(upload_status_texts(&tr, {{"remaining_gb", 0.25}}).remaining.toStdString(), "Remaining: 0.2 GB");
    // No time while nothing posts at a speed (packing, PAR2, waiting, idle).
    for (const QVariantMap& unknown : {QVariantMap{}, QVariantMap{{"eta_seconds", 0.0}, {"total_speed_bps", 0.0}},
                                       QVariantMap{{"active", 1}, {"remaining_gb", 1.0}, {"total_speed_bps", 0.0}}}) {
        EXPECT_EQ(upload_status_texts(&tr, unknown).eta.toStdString(), "ETA: \u2014");
    }

    // Taken from the states in every language: the Russian bar says the upload runs.
    const Translator ru(std::filesystem::path(CORVAN_SOURCE_DIR) / "src/i18n/locales", "ru");
    EXPECT_EQ(upload_status_texts(&ru, {{"active", 1}, {"completed", 1}}).queue.toStdString(),
              "Очередь: ожидают 0 | выполняется 1 | завершена 1");
    EXPECT_EQ(download_status_texts(&ru, {{"running", 1}}).queue.toStdString(), "\u2B07 выполняется 1");
    EXPECT_EQ(download_status_texts(&tr, {{"running", 1}, {"pending", 2}}).queue.toStdString(),
              "\u2B07 1 running | 2 pending");
    const auto dl = download_status_texts(&tr, {{"pending", 0}, {"completed", 4}, {"speed_bps", 0}});
    EXPECT_EQ(dl.queue.toStdString(), "\u2B07 " + tr.t("status.completed", {{"count", 4}}));
    EXPECT_TRUE(dl.speed.isEmpty());
    EXPECT_EQ(download_status_texts(&tr, {}).queue.toStdString(), tr.t("status.dl_queue", {{"count", 0}}));
}
