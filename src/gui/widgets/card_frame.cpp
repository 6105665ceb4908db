/*
 * Builds parentless, pre-styled widgets and style sheet strings for pages to put together. Colours
 * from the palette are filled into numbered markers, and a marker that occurs several times gets
 * the same value everywhere. The outcome label is made hidden by one function and later coloured,
 * filled and shown by another.
 */
#include "gui/widgets/card_frame.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

#include "gui/palette.h"

namespace corvan {

Card make_card(const QString& title) {
    Card card;
    // Created without a parent, so the caller must place the frame in a layout or widget that
    // takes ownership. The layout and the heading belong to the frame and go with it.
    card.frame = new QFrame;
    card.frame->setObjectName("pageCard");
    // QLabel derives from QFrame, so the border is tied to the object name, and the second rule
    // strips border and background from labels inside the card. Changing the name means changing
    // both selectors.
    card.frame->setStyleSheet(QStringLiteral("QFrame#pageCard { background: %1; border: 1px solid %2; border-radius: 10px; }"
                                             "QFrame#pageCard QLabel { border: none; background: transparent; }")
                                  .arg(palette::BG, palette::BORDER));
    card.layout = new QVBoxLayout(card.frame);
    card.layout->setContentsMargins(20, 16, 20, 16);
    card.layout->setSpacing(10);
    auto* heading = new QLabel(title);
    heading->setObjectName("pageCardTitle");
    // Plain text keeps a title that contains markup characters from being rendered as rich text.
    heading->setTextFormat(Qt::PlainText);
    heading->setStyleSheet(QStringLiteral("color: %1; font-size: 14px; font-weight: bold;").arg(palette::ACCENT));
    card.layout->addWidget(heading);
    return card;
}

QLineEdit* styled_line_edit(const QString& placeholder) {
    auto* edit = new QLineEdit;
    edit->setPlaceholderText(placeholder);
    edit->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 6px; "
                                       "padding: 8px 12px; font-size: 13px; }")
                            .arg(palette::BG_DARK, palette::TEXT, palette::BORDER));
    return edit;
}

QComboBox* styled_combo() {
    auto* box = new QComboBox;
    // %1 is the background of box and list and also the text colour of the selected entry, so a
    // selection reads as dark on accent (%4).
    box->setStyleSheet(QStringLiteral("QComboBox { background: %1; color: %2; border: 1px solid %3; border-radius: 4px; "
                                      "padding: 4px 8px; font-size: 12px; }"
                                      "QComboBox::drop-down { border: none; }"
                                      "QComboBox QAbstractItemView { background: %1; color: %2; "
                                      "selection-background-color: %4; selection-color: %1; }")
                           .arg(palette::BG_DARK, palette::TEXT, palette::BORDER, palette::ACCENT));
    return box;
}

QSpinBox* styled_spin(int min, int max) {
    auto* spin = new QSpinBox;
    // QSpinBox keeps its value inside this range, so a later setValue beyond it is clamped: with 1
    // to 10, setting 50 gives 10.
    spin->setRange(min, max);
    spin->setStyleSheet(QStringLiteral("QSpinBox { background: %1; color: %2; border: 1px solid %3; border-radius: 4px; "
                                       "padding: 4px; }")
                            .arg(palette::BG_DARK, palette::TEXT, palette::BORDER));
    return spin;
}

// The rules match by object name: for "startBtn" the selector becomes QPushButton#startBtn, and
// the button must carry exactly that name or it stays unstyled. The hover colours are fixed here
// and do not follow the palette.
QString accent_button_style(const char* object_name) {
    return QStringLiteral("QPushButton#%1 { font-size: 13px; font-weight: bold; padding: 6px 20px; color: white; "
                          "border: none; border-radius: 6px; background: qlineargradient(x1:0, y1:0, x2:1, y2:0, "
                          "stop:0 %2, stop:1 %3); }"
                          "QPushButton#%1:hover { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, "
                          "stop:0 #1a4a7a, stop:1 #33ddff); }")
        .arg(QLatin1String(object_name), palette::GRADIENT_DARK, palette::ACCENT);
}

// Works by object name like accent_button_style, but both gradients are written out, so the name
// is the only value filled in.
QString go_button_style(const char* object_name) {
    return QStringLiteral("QPushButton#%1 { font-size: 13px; font-weight: bold; padding: 6px 20px; color: white; "
                          "border: none; border-radius: 6px; background: qlineargradient(x1:0, y1:0, x2:1, y2:0, "
                          "stop:0 #4caf50, stop:1 #2e7d32); }"
                          "QPushButton#%1:hover { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, "
                          "stop:0 #66bb6a, stop:1 #43a047); }")
        .arg(QLatin1String(object_name));
}

QString outline_button_style(const QString& colour, const QString& fill) {
    // The selector names no object, so the sheet suits being set on the button itself; on a
    // container it would restyle each push button inside. Hovering turns %1 from text colour into
    // background, with a fixed dark text on it.
    return QStringLiteral("QPushButton { background: %2; color: %1; border: 1px solid %1;"
                          " font-size: 11px; font-weight: bold; border-radius: 5px; padding: 4px 14px; }"
                          " QPushButton:hover { background: %1; color: #0d0d14; }")
        .arg(colour, fill);
}

QLabel* outcome_note(const char* object_name) {
    auto* note = new QLabel;
    note->setObjectName(QLatin1String(object_name));
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Hidden explicitly, because a child widget would otherwise appear together with its parent,
    // as an empty line.
    note->hide();
    return note;
}

void show_outcome(QLabel* note, const QString& text, Outcome outcome) {
    // A null note is accepted and ignored, so a caller need not check for one.
    if (!note) return;
    // Whatever is neither Done nor Partial is shown in red.
    const char* colour = outcome == Outcome::Done ? palette::GREEN : outcome == Outcome::Partial ? palette::YELLOW : palette::RED;
    // Replaces the whole sheet on each call, so no colour remains from an earlier outcome.
    note->setStyleSheet(
        QStringLiteral("color: %1; font-size: 12px; background: transparent; border: none;").arg(QLatin1String(colour)));
    note->setText(text);
    note->show();
}

}  // namespace corvan
