#pragma once

// NeonProgressBar: a self-painted progress display (rounded dark track, blue gradient fill
// from the left, the value as "42.5%" centred). The value is a percentage, kept within
// 0 to 100; a value that is not a number counts as 0. Interface thread only.

#include <QWidget>

class QPainter;

namespace corvan {

class NeonProgressBar : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double value READ value WRITE setValue)

public:
    explicit NeonProgressBar(QWidget* parent = nullptr);

    double value() const { return _value; }
    // Clamps to 0..100 and repaints, also when the value does not change.
    void setValue(double val);

    // Width of the filled part on a bar `width` pixels wide (truncated).
    int fill_width(int width) const;
    // The text shown: the value with one decimal and "%".
    QString text() const;
    static QString text_for(double value);

    // Paints a bar of `size` at the painter's origin: track, gradient fill for `value`
    // (0..100) and the centred percentage. Shared with the task table's progress column.
    static void paint(QPainter& painter, const QSize& size, double value);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double _value = 0.0;
    double _max = 100.0;
};

}  // namespace corvan
