#pragma once

// SpeedIndicator: a right-aligned label in the accent colour that shows a transfer speed
// as "1.5 MB/s". It shows exactly the last value given; no state of its own.
// Interface thread only.

#include <QLabel>

namespace corvan {

class SpeedIndicator : public QLabel {
    Q_OBJECT

public:
    explicit SpeedIndicator(QWidget* parent = nullptr);

    void set_speed(double bytes_per_sec);

    // The text for a speed in bytes per second: units in steps of 1024, chosen from the
    // exact value before rounding (B/s with 0, KB/s and MB/s with 1, GB/s with 2 decimals).
    static QString _format_speed(double bps);
};

}  // namespace corvan
