#pragma once

// BarChartWidget: the statistics page's painted bar chart of (label, value) pairs: a unit
// caption, a dotted five-line value grid, one gradient bar per pair with rounded top
// corners, the value above every positive bar and the label under every bar. An empty
// series paints only the no-data text. No interaction of its own.
//
// Threads: interface thread only.

#include <QString>
#include <QStringList>
#include <QWidget>

#include <string>
#include <utility>
#include <vector>

namespace corvan {

class BarChartWidget : public QWidget {
    Q_OBJECT

public:
    using Series = std::vector<std::pair<std::string, double>>;
    static constexpr int MARGIN_L = 55, MARGIN_R = 15, MARGIN_T = 25, MARGIN_B = 40;

    explicit BarChartWidget(QString color_start = "#0f3460", QString color_end = "#00d4ff",
                            QWidget* parent = nullptr);

    // Replaces the series and schedules one repaint.
    void set_data(Series data, QString unit = "GB");
    void set_no_data_text(QString text) { _no_data_text = std::move(text); }

    const Series& data() const { return _data; }
    const QString& unit() const { return _unit; }
    const QString& no_data_text() const { return _no_data_text; }

    // Geometry of a paint, for tests: the top of the scale and the bar width for a size.
    // The scale has four equal steps of a round size (1, 1.5, 2, 2.5, 3, 4, 5, 6 or 8 times
    // a power of ten) and reaches at least 15 % above the largest value.
    static double scale_top(const Series& data);
    // The texts of the five grid lines from the bottom: each step written with the digits
    // its size needs, so no two lines read alike.
    static QStringList grid_labels(const Series& data);
    static double bar_width(int width, std::size_t count);
    // ".1f" below `limit`, ".0f" from it on.
    static QString value_text(double value, double limit);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Series _data;
    QString _unit = "GB";
    QString _color_start;
    QString _color_end;
    QString _no_data_text = "No data available";
};

}  // namespace corvan
