/*
 * Turns a number of bytes per second into label text: set_speed passes it to the static
 * _format_speed, which picks a unit and leaves the writing of the number to shown_numbers().
 */
#include "gui/widgets/speed_indicator.h"

#include "gui/gui_text.h"
#include "i18n/shown_numbers.h"

namespace corvan {

SpeedIndicator::SpeedIndicator(QWidget* parent) : QLabel("0 B/s", parent) {
    setStyleSheet("color: #00d4ff; font-weight: bold; font-size: 14px;");
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setTextFormat(Qt::PlainText);
}

void SpeedIndicator::set_speed(double bytes_per_sec) { setText(_format_speed(bytes_per_sec)); }

QString SpeedIndicator::_format_speed(double bps) {
    constexpr double KB = 1024.0;
    constexpr double MB = KB * 1024.0;
    constexpr double GB = MB * 1024.0;
    std::string text;
    // Each limit belongs to the larger unit: 1023 stays in B, 1024 becomes 1.0 KB, and 1048575 is
    // still passed on as KB, at about 1023.999. Negative values take this first branch.
    if (bps < KB) {
        text = shown_numbers().amount(bps, 0, ByteUnit::B, true);
    } else if (bps < MB) {
        text = shown_numbers().amount(bps / KB, 1, ByteUnit::KB, true);
    } else if (bps < GB) {
        text = shown_numbers().amount(bps / MB, 1, ByteUnit::MB, true);
    } else {
        text = shown_numbers().amount(bps / GB, 2, ByteUnit::GB, true);
    }
    return QString::fromStdString(text);
}

}  // namespace corvan
