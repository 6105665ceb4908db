/*
 * Turns numbers, sizes, durations and percentages into text with the decimal mark and unit words
 * of one language, and holds the style in use. NumberStyle::of() asks the translator for each word
 * and keeps the built-in one when the answer is the key itself, which is how the translator
 * reports an unknown key. Digits are first written with a point and marked() then swaps it;
 * amount() and percent() build on that. The style in use is a pointer to a constant object behind
 * a mutex, replaced by set_shown_numbers() and copied out by shown_numbers().
 */
#include "i18n/shown_numbers.h"

#include <cmath>
#include <memory>
#include <mutex>

#include <QLocale>
#include <QString>

#include "core/system/number_text.h"
#include "i18n/translator.h"

namespace corvan {

namespace {

std::mutex style_lock;
// The caller must hold style_lock for as long as it uses the returned reference.
std::shared_ptr<const NumberStyle>& style_slot() {
    static std::shared_ptr<const NumberStyle> style = std::make_shared<const NumberStyle>();
    return style;
}

}  // namespace

NumberStyle NumberStyle::of(const Translator& tr) {
    NumberStyle style;
    style.decimal_mark = QLocale(QString::fromStdString(tr.language())).decimalPoint().toStdString();
    const char* keys[] = {"unit.b", "unit.kb", "unit.mb", "unit.gb", "unit.tb"};
    for (std::size_t i = 0; i < style.units.size(); ++i) {
        if (std::string word = tr.t(keys[i]); word != keys[i]) style.units[i] = std::move(word);
    }
    if (std::string suffix = tr.t("unit.per_second"); suffix != "unit.per_second") style.per_second = std::move(suffix);
    const char* time_keys[] = {"unit.second", "unit.minute", "unit.hour", "unit.day"};
    for (std::size_t i = 0; i < style.time_units.size(); ++i) {
        if (std::string word = tr.t(time_keys[i]); word != time_keys[i]) style.time_units[i] = std::move(word);
    }
    static const std::string PCT = "{pct}";
    if (const std::string form = tr.t("unit.percent"); form != "unit.percent") {
        // "{pct} %" is split into an empty prefix and the suffix " %"; a form without {pct} leaves
        // the default "%" in place.
        if (const auto at = form.find(PCT); at != std::string::npos) {
            style.percent_prefix = form.substr(0, at);
            style.percent_suffix = form.substr(at + PCT.size());
        }
    }
    return style;
}

std::string NumberStyle::number(double value, int decimals) const { return marked(fixed_point(value, decimals)); }

std::string NumberStyle::marked(std::string plain) const {
    if (decimal_mark != ".") {
        if (const auto point = plain.find('.'); point != std::string::npos) plain.replace(point, 1, decimal_mark);
    }
    return plain;
}

std::string NumberStyle::unit(ByteUnit u, bool speed) const {
    const std::string& word = units[static_cast<std::size_t>(u)];
    return speed ? word + per_second : word;
}

std::string NumberStyle::amount(double value, int decimals, ByteUnit u, bool speed) const {
    return number(value, decimals) + " " + unit(u, speed);
}

std::string NumberStyle::duration(double seconds) const {
    // Casting a double outside the range of long long is undefined, so the value is capped just
    // below 2^63 first; NaN and infinities become 0.
    const double bounded = std::isfinite(seconds) && seconds > 0 ? std::fmin(std::trunc(seconds), 9.0e18) : 0.0;
    const auto total = static_cast<long long>(bounded);
    const long long parts[] = {total % 60, total / 60 % 60, total / 3600 % 24, total / 86400};
    auto part = [&](std::size_t i) { return std::to_string(parts[i]) + " " + time_units[i]; };
    std::size_t top = 3;
    while (top > 0 && parts[top] == 0) --top;
    // The second unit is written even when it is zero: 7200 s gives parts {0, 0, 2, 0}, top = 2
    // and "2 h 0 min".
    return top == 0 ? part(0) : part(top) + " " + part(top - 1);
}

std::string NumberStyle::percent(double value, int decimals) const {
    return percent_prefix + number(value, decimals) + percent_suffix;
}

NumberStyle shown_numbers() {
    std::lock_guard lock(style_lock);
    return *style_slot();
}

void set_shown_numbers(NumberStyle style) {
    // Built before the lock is taken, so no reader waits for the allocation.
    auto next = std::make_shared<const NumberStyle>(std::move(style));
    std::lock_guard lock(style_lock);
    style_slot() = std::move(next);
}

}  // namespace corvan
