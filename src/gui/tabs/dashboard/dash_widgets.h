#pragma once

// The dashboard's building blocks: DashCard (the dark card every dashboard card stands
// on) and TaskRow (one row of the upload or download list: name, size, progress bar and
// status badge; a press with any mouse button reports the row's task id). Rows are kept
// and refilled, never rebuilt, so a refresh started from a row's own press is safe.
//
// Threads: interface thread only.

#include <QFrame>

#include <cstdint>

class QLabel;
class QVBoxLayout;

namespace corvan {

class NeonProgressBar;

class DashCard : public QFrame {
    Q_OBJECT

public:
    explicit DashCard(const QString& title = {}, QWidget* parent = nullptr);
    QVBoxLayout* card_layout() const { return _layout; }

private:
    QVBoxLayout* _layout;
};

class TaskRow : public QFrame {
    Q_OBJECT

public:
    explicit TaskRow(QWidget* parent = nullptr);

    struct Content {
        std::int64_t id = 0;
        QString name;
        QString tooltip;
        QString size;
        double progress = 0.0;
        QString badge;
        QString badge_tooltip;
        const char* fg = "#8888aa";
        const char* bg = "#1a1a2e";
        int badge_width = 90;
        bool selected = false;
    };
    void set_content(const Content& c);

    std::int64_t task_id() const { return _id; }
    bool selected() const { return _selected; }
    QString name_text() const;
    QString size_text() const;
    QString badge_text() const;
    QString badge_style() const;
    int badge_width() const;
    double progress() const;

signals:
    void pressed(std::int64_t task_id);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _show_name();

    std::int64_t _id = 0;
    QString _full_name;  // the name label shows it elided to its width
    bool _selected = false;
    bool _styled = false;
    QLabel* _name;
    QLabel* _size;
    NeonProgressBar* _bar;
    QLabel* _badge;
};

}  // namespace corvan
