/*
 * Splits a translated text around its number and lets the spin box draw the number itself between
 * the two halves.
 */
#include "gui/widgets/counted_unit.h"

#include <QSpinBox>

#include "gui/gui_text.h"
#include "i18n/shown_numbers.h"

namespace corvan {

void show_counted_unit(QSpinBox* spin, const Translator* tr, std::string key) {
    // The translator is captured as a bare pointer, so it must outlive the spin box.
    auto apply = [spin, tr, key = std::move(key)](int value) {
        // Whole numbers are written as they are, so the number is found as written here.
        const QString number = QString::number(value);
        const QString text = tr ? translate(tr, key, {{"count", value}}) : QString();
        // For 2 and "2 Tage" the number is at 0: empty prefix, suffix " Tage". When it is not
        // found, both are cleared.
        const qsizetype at = text.indexOf(number);
        spin->setPrefix(at < 0 ? QString() : text.left(at));
        spin->setSuffix(at < 0 ? QString() : text.mid(at + number.size()));
    };
    apply(spin->value());
    QObject::connect(spin, &QSpinBox::valueChanged, spin, apply);
}

void show_percent_unit(QSpinBox* spin) {
    const NumberStyle numbers = shown_numbers();
    spin->setPrefix(QString::fromStdString(numbers.percent_prefix));
    spin->setSuffix(QString::fromStdString(numbers.percent_suffix));
}

}  // namespace corvan
