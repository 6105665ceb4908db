/*
 * Turns a statistics map into finished, translated label texts, one struct of strings for each
 * half of the status bar. The two builders at the end read the map through number and count, have
 * amounts written by the shown-number style, and pass the results to the translator as placeholder
 * values. The functions keep no state of their own, so a text can be rebuilt at any time from a
 * fresh map.
 */
#include "gui/status_texts.h"

#include <cmath>

#include <fmt/format.h>

#include "gui/gui_text.h"
#include "i18n/shown_numbers.h"

namespace corvan {

namespace {

constexpr double KB = 1024.0;
constexpr double MB = 1048576.0;

// A value that is present but cannot be read as a number also comes out as 0, because QVariant's
// conversion does so.
double number(const QVariantMap& stats, const char* key) {
    const QVariant v = stats.value(key);
    return v.isValid() ? v.toDouble() : 0.0;
}

long long count(const QVariantMap& stats, const char* key) { return stats.value(key).toLongLong(); }

QString count_text(const Translator* tr, const char* key, long long n) { return translate(tr, key, {{"count", n}}); }

}  // namespace

std::string upload_speed_text(double bps) {
    // The limits are exclusive: 1572864 gives 1.5 in MB, while exactly 1048576 still falls to the
    // next line and gives 1024.0 in KB.
    if (bps > MB) return shown_numbers().amount(bps / MB, 1, ByteUnit::MB, true);
    if (bps > KB) return shown_numbers().amount(bps / KB, 1, ByteUnit::KB, true);
    return shown_numbers().amount(bps, 0, ByteUnit::B, true);
}

std::string download_speed_text(double bps) {
    const std::string arrow = "\u2B07 ";
    if (bps > MB) return arrow + shown_numbers().amount(bps / MB, 1, ByteUnit::MB, true);
    // Whole KB here, unlike the upload side with its one decimal: 2048 gives 2.
    if (bps > KB) return arrow + shown_numbers().amount(bps / KB, 0, ByteUnit::KB, true);
    if (bps > 0) return arrow + shown_numbers().amount(bps, 0, ByteUnit::B, true);
    // A negative speed ends here as well, so the arrow never stands without a number.
    return {};
}

std::string eta_text(double seconds) {
    // Must come before the casts, since converting an infinite or NaN double to an integer is
    // undefined; such input shows as 00:00:00.
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    const auto hours = static_cast<long long>(seconds / 3600);
    // The remainder of the hour, in minutes: for 3725 s, hours is 1, fmod leaves 125, which makes
    // 2 minutes, and the last step leaves 5 seconds.
    const auto minutes = static_cast<long long>(std::fmod(seconds, 3600.0) / 60);
    const auto secs = static_cast<long long>(std::fmod(seconds, 60.0));
    return fmt::format("{:02d}:{:02d}:{:02d}", hours, minutes, secs);
}

std::string upload_eta_text(const QVariantMap& stats) {
    if (number(stats, "total_speed_bps") <= 0.0 || number(stats, "eta_seconds") <= 0.0) return "\u2014";
    return eta_text(number(stats, "eta_seconds"));
}

std::string remaining_gb_number(const QVariantMap& stats) { return shown_numbers().number(number(stats, "remaining_gb"), 1); }

UploadStatusTexts upload_status_texts(const Translator* tr, const QVariantMap& stats) {
    // Pending and completed are shown even at 0; running and duplicates appear only above 0, so
    // pending 3, active 0, completed 5 gives two parts.
    QStringList parts{count_text(tr, "status.pending", count(stats, "pending"))};
    if (const long long running = count(stats, "active"); running > 0) parts << count_text(tr, "status.running", running);
    parts << count_text(tr, "status.completed", count(stats, "completed"));
    if (const long long dups = count(stats, "duplicates"); dups > 0) parts << count_text(tr, "status.duplicates", dups);

    const std::string remaining_text = remaining_gb_number(stats) + " " + shown_numbers().unit(ByteUnit::GB);
    return {
        translate(tr, "status.queue_states", {{"states", parts.join(" | ").toStdString()}}),
        translate(tr, "status.speed", {{"speed", upload_speed_text(number(stats, "total_speed_bps"))}}),
        translate(tr, "status.remaining", {{"remaining", remaining_text}}),
        translate(tr, "status.eta", {{"eta", upload_eta_text(stats)}}),
    };
}

DownloadStatusTexts download_status_texts(const Translator* tr, const QVariantMap& stats) {
    QStringList parts;
    if (const long long running = count(stats, "running")) parts << count_text(tr, "status.running", running);
    if (const long long pending = count(stats, "pending")) parts << count_text(tr, "status.pending", pending);
    if (const long long completed = count(stats, "completed")) parts << count_text(tr, "status.dl_completed", completed);
    // With all three counts at 0 no part was added, and a text for an empty queue takes the place
    // of the joined list.
    return {
        parts.isEmpty() ? count_text(tr, "status.dl_queue", 0) : QString::fromUtf8("\u2B07 ") + parts.join(" | "),
        QString::fromStdString(download_speed_text(number(stats, "speed_bps"))),
    };
}

}  // namespace corvan
