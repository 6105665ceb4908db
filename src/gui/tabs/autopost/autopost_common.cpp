/*
 * Supplies the button style sheets and the message box helper for the auto-post pages. The style
 * functions only assemble strings, while open_box returns at once and delivers the answer later
 * through its callback, so callers must put whatever depends on the answer into that callback.
 */
#include "gui/tabs/autopost/autopost_common.h"

namespace corvan::autopost {

QString gradient_button_style(const QString& padding) {
    return QStringLiteral("QPushButton { font-size: 12px; font-weight: bold; padding: %1; background: "
                          "qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 %2, stop:1 %3); color: white; border: none; "
                          "border-radius: 6px; }QPushButton:hover { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, "
                          "stop:0 #1a4a80, stop:1 #00e8ff); }QPushButton:disabled { background: #2a2a44; color: "
                          "#8888aa; }")
        .arg(padding, GRADIENT_START, GRADIENT_END);
}

QString outline_button_style(const char* colour) {
    // The border colour is made by appending two hex digits, so the argument has to be a hex code
    // such as #00e676; a colour name would give an invalid value.
    const QString c = QString::fromLatin1(colour);
    return QStringLiteral("QPushButton { background: ") + BG_CARD + "; color: " + c + "; border: 1px solid " + c +
           "40; border-radius: 6px; padding: 8px 16px; font-size: 12px; font-weight: bold; }QPushButton:hover { "
           "border-color: " +
           c + "; }QPushButton:disabled { color: #555577; border-color: #333355; }";
}

QMessageBox* open_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                      QMessageBox::StandardButtons buttons, std::function<void(QMessageBox::StandardButton)> done) {
    auto* box = new QMessageBox(icon, title, text, buttons, parent);
    // The box deletes itself on closing, so the returned pointer may be used right after the call
    // but must not be kept.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("autopostMessageBox"));
    // Names of files, profiles and templates stand in these texts: never read as markup.
    box->setTextFormat(Qt::PlainText);
    // Enter then picks the refusing answer in a Yes/No question, so a deletion needs a deliberate
    // Yes.
    if (buttons & QMessageBox::No) box->setDefaultButton(QMessageBox::No);
    // The signal's integer is ignored and the answer read from the clicked button. Without one it
    // is NoButton, which a caller testing for Yes takes as a refusal.
    QObject::connect(box, &QMessageBox::finished, box, [box, done](int) {
        if (done) done(static_cast<QMessageBox::StandardButton>(box->standardButton(box->clickedButton())));
    });
    box->open();
    return box;
}

}  // namespace corvan::autopost
