#pragma once

// FlowLayout: places its items left to right in lines, wrapping to a new line when the
// next item does not fit, like words in a paragraph. Items get exactly their size hint;
// hidden widgets take no room. The height follows the width (height for width). The two
// gaps are used exactly as stored; the base's spacing is not consulted. Interface thread only.

#include <QLayout>
#include <QList>

namespace corvan {

class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent = nullptr, int margin = 0, int hspacing = 6, int vspacing = 4);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;

    // One layout pass over `rect`; places the items unless `test_only`. Returns the height
    // the items need from the top of `rect`, bottom margin included.
    int _do_layout(const QRect& rect, bool test_only) const;

private:
    int _hspacing;
    int _vspacing;
    QList<QLayoutItem*> _items;
};

}  // namespace corvan
