#include "gui/widgets/speed_indicator.h"

#include "gui/gui_text.h"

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
    if (bps < KB) {
        text = fixed(bps, 0) + " B/s";
    } else if (bps < MB) {
        text = fixed(bps / KB, 1) + " KB/s";
    } else if (bps < GB) {
        text = fixed(bps / MB, 1) + " MB/s";
    } else {
        text = fixed(bps / GB, 2) + " GB/s";
    }
    return QString::fromStdString(text);
}

}  // namespace corvan
