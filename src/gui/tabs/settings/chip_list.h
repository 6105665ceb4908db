#pragma once

// ChipList: a row of removable chips (a text and a "✕" button each) that wraps like
// words in a paragraph. It keeps no list of its own: the page hands it the whole list
// after every change and hears which chip's button was pressed. Interface thread only.

#include <QStringList>
#include <QWidget>


namespace corvan {

class FlowLayout;

class ChipList : public QWidget {
    Q_OBJECT

public:
    explicit ChipList(QWidget* parent = nullptr);

    void set_items(const QStringList& items);
    QStringList items() const { return _items; }

signals:
    void remove_clicked(int index);

private:
    FlowLayout* _layout;
    QStringList _items;
};

}  // namespace corvan
