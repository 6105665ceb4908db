/*
 * Builds the page in its constructor: a plain-text heading of glyph and translated title above a
 * card, whose layout is kept so that derived pages can add widgets under the emblem.
 */
#include "gui/tabs/placeholder_page.h"

#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QVBoxLayout>

namespace corvan {

PlaceholderPage::PlaceholderPage(const TabContext& ctx, const char* glyph, const char* title_key, QWidget* parent)
    : QWidget(parent), _ctx(ctx), _title(ctx.t(title_key)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(16);

    auto* heading = new QLabel(QString::fromUtf8(glyph) + "  " + _title);
    heading->setObjectName("pageTitle");
    heading->setTextFormat(Qt::PlainText);
    layout->addWidget(heading);

    auto* card = new QFrame;
    card->setObjectName("card");
    _card_layout = new QVBoxLayout(card);
    _card_layout->setContentsMargins(20, 16, 20, 16);
    auto* emblem = new QLabel(QString::fromUtf8(glyph));
    emblem->setObjectName("pageEmblem");
    emblem->setAlignment(Qt::AlignCenter);
    emblem->setStyleSheet("font-size: 64px; background: transparent; border: none;");
    // The effect fades the emblem alone, to 18 percent opacity; setGraphicsEffect hands its
    // ownership to the emblem.
    auto* faded = new QGraphicsOpacityEffect(emblem);
    faded->setOpacity(0.18);
    emblem->setGraphicsEffect(faded);
    // Stretch 1 gives the emblem the free height of the card.
    _card_layout->addWidget(emblem, 1);
    layout->addWidget(card, 1);
}

}  // namespace corvan
