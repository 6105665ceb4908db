#pragma once

// ReflowGrid: boxes side by side in up to a given number of columns, row by row in the order
// they were added, that wrap into fewer columns when the width runs short, so that a page
// never has to scroll sideways because its boxes hold long texts (other languages, large
// fonts). The columns share the width evenly. Its least width is that of one column; its
// height follows the number of columns in use. Interface thread only.

#include <QList>
#include <QWidget>

class QGridLayout;

namespace corvan {

class ReflowGrid : public QWidget {
public:
    explicit ReflowGrid(int max_columns, int spacing = 12, QWidget* parent = nullptr);

    // Appends a box (the grid takes it over as a child).
    void add(QWidget* box);

    // The number of columns in use now.
    int columns() const { return _columns; }

    // The most columns whose boxes fit side by side in `width`, at least one.
    int columns_for(int width) const;

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _place(int columns);

    QGridLayout* _grid;
    QList<QWidget*> _boxes;
    int _max_columns;
    int _columns;
};

}  // namespace corvan
