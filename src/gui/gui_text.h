#pragma once

// Small text helpers shared by the window, the dialogs and the pages: translation through
// an optional translator, fixed-point numbers independent of the locale, and labels that
// show '&' as it stands. Interface thread only; nothing here throws.

#include <string>
#include <string_view>

#include <QString>

#include "i18n/translator.h"

class QObject;

namespace corvan {

// The translated text of `key`, or the key itself when there is no translator (the
// placeholder values are then ignored).
QString translate(const Translator* tr, std::string_view key, const TrArgs& values = {});

// A text from a worker or an engine for the user: a message made by tr_message (after
// any leading blanks, which stay) in the translator's language, any other text
// unchanged. Without a translator a message shows its key.
QString render_text(const Translator* tr, const QString& text);

// The key of a message made by tr_message ("engine.upload_done"); empty for any other
// text. What a message means is decided by its key, never by the text it renders to.
std::string message_key(const QString& text);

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

// A text for a button or checkbox label, shown as it stands: "&" is no shortcut marker.
QString label_text(const QString& text);

// `text` cut to at most `max_chars` characters (a trailing "…" marks the cut; surrogate
// pairs stay whole). For texts from outside (a board's error box) shown on a page.
QString cut_text(const QString& text, qsizetype max_chars);

// `text` with a break opportunity (U+200B, zero width) after every `run` characters of a
// run without white space, so a word-wrapped label or message box wraps a long address
// or token instead of growing wider than its window.
QString breakable_text(const QString& text, qsizetype run = 40);

// A tooltip that shows `text` as it stands (markup in it stays text) and wraps.
QString plain_tooltip(const QString& text);

}  // namespace corvan
