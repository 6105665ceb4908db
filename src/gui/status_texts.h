#pragma once

// The texts of the main window's status bar, built from the upload statistics (every
// 500 ms from the controller) and the download statistics (from the download page).
// Missing keys count as 0. Numbers use a decimal point whatever the locale.

#include <QString>
#include <QVariantMap>

namespace corvan {

class Translator;

struct UploadStatusTexts {
    QString queue;
    QString speed;
    QString remaining;
    QString eta;
};

struct DownloadStatusTexts {
    QString queue;
    QString speed;
};

// Upload speed: "x.y MB/s" above 1 MiB/s, "x.y KB/s" above 1 KiB/s, else whole "n B/s".
std::string upload_speed_text(double bps);
// Download speed: "⬇ x.y MB/s", "⬇ n KB/s", "⬇ n B/s", or empty at 0.
std::string download_speed_text(double bps);
// Hours, minutes and seconds, each at least two digits: "01:02:05", "100:00:00".
std::string eta_text(double seconds);

UploadStatusTexts upload_status_texts(const Translator* tr, const QVariantMap& stats);
DownloadStatusTexts download_status_texts(const Translator* tr, const QVariantMap& stats);

}  // namespace corvan
