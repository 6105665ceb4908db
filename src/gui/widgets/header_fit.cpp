/*
 * Fills a style option as a header would and lets the style compute the section's size, so font
 * and padding count; without a model the text is empty.
 */
#include "gui/widgets/header_fit.h"

#include <QHeaderView>
#include <QStyle>
#include <QStyleOptionHeader>

namespace corvan {

int header_text_width(const QHeaderView* header, int section) {
    QStyleOptionHeader opt;
    opt.initFrom(header);
    opt.section = section;
    opt.orientation = Qt::Horizontal;
    opt.text = header->model() ? header->model()->headerData(section, Qt::Horizontal).toString() : QString();
    return header->style()->sizeFromContents(QStyle::CT_HeaderSection, &opt, QSize(), header).width();
}

}  // namespace corvan
