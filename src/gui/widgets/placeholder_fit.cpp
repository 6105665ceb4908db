#include "gui/widgets/placeholder_fit.h"

#include <QEvent>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionFrame>

namespace corvan {

namespace {

// QLineEdit keeps this many pixels free on each side of its text inside the contents.
constexpr int TEXT_SIDE_MARGIN = 2;

void fit(QLineEdit* edit) {
    if (edit->placeholderText().isEmpty()) return;
    // What the frame, the padding and the margins take from a field of any width.
    QStyleOptionFrame opt;
    opt.initFrom(edit);
    opt.rect = QRect(0, 0, 1000, edit->height());
    opt.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, edit) : 0;
    const int contents = edit->style()->subElementRect(QStyle::SE_LineEditContents, &opt, edit).width();
    const QMargins margins = edit->textMargins();
    const int overhead = opt.rect.width() - contents + margins.left() + margins.right() + 2 * TEXT_SIDE_MARGIN;
    edit->setMinimumWidth(edit->fontMetrics().horizontalAdvance(edit->placeholderText()) + overhead + 1);
}

class PlaceholderFit : public QObject {
public:
    explicit PlaceholderFit(QLineEdit* edit) : QObject(edit), _edit(edit) { edit->installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == _edit) {
            switch (event->type()) {
                case QEvent::Polish:
                case QEvent::FontChange:
                case QEvent::StyleChange: fit(_edit); break;
                default: break;
            }
        }
        return false;
    }

private:
    QLineEdit* _edit;
};

}  // namespace

void keep_placeholder_whole(QLineEdit* edit) {
    if (!edit) return;
    new PlaceholderFit(edit);
    fit(edit);
}

}  // namespace corvan
