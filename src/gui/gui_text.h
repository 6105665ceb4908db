#pragma once

// Small text helpers shared by the window, the dialogs and the pages: translation through
// an optional translator, fixed-point numbers independent of the locale, and escaping of
// outside text before it goes into rich text. Interface thread only; nothing here throws.

#include <string>
#include <string_view>

#include <QString>

#include "i18n/translator.h"

class QObject;

namespace corvan {

// The translated text of `key`, or the key itself when there is no translator (the
// placeholder values are then ignored).
QString translate(const Translator* tr, std::string_view key, const TrArgs& values = {});

// Widgets that carry the program's translator (the main window). Dialogs built with such
// a parent take their texts from it.
class TranslatorSource {
public:
    virtual ~TranslatorSource() = default;
    virtual Translator* translator() const = 0;
};

// The translator of `parent` when it is a TranslatorSource, otherwise none.
Translator* translator_of(const QObject* parent);

// `value` in fixed-point notation with `decimals` digits after a point, rounded from the
// exact binary value to the nearest (ties to even), whatever the locale.
std::string fixed(double value, int decimals);

// `value` in its shortest round-trip form, always with a decimal point for finite whole
// numbers (3.0, 1.25, 0.1).
std::string shortest(double value);

// Outside text (file names, server replies) made safe for a rich-text label or tooltip.
QString escaped(const QString& text);

// A text for a button or checkbox label, shown as it stands: "&" is no shortcut marker.
QString label_text(const QString& text);

}  // namespace corvan
