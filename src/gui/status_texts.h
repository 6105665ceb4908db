#pragma once

// The texts of the main window's status bar, built from the upload statistics (every
// 500 ms from the controller) and the download statistics (from the download page).
// Missing keys count as 0. Numbers go through the shown-number style (the interface
// language's decimal mark and unit words); counts are taken from the task states: a task
// that packs, makes PAR2 or posts is running, never pending.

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
// The upload queue's time left as shown: eta_text while the queue posts at a speed, "—"
// while no time can be known (nothing posts yet: packing, PAR2, waiting; or nothing is left).
std::string upload_eta_text(const QVariantMap& stats);
// The GB still to post as shown, one decimal with the interface's mark ("0,2").
std::string remaining_gb_number(const QVariantMap& stats);

UploadStatusTexts upload_status_texts(const Translator* tr, const QVariantMap& stats);
DownloadStatusTexts download_status_texts(const Translator* tr, const QVariantMap& stats);

}  // namespace corvan
