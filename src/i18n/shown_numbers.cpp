#include "i18n/shown_numbers.h"

#include <memory>
#include <mutex>

#include <QLocale>
#include <QString>

#include "core/system/number_text.h"
#include "i18n/translator.h"

namespace corvan {

namespace {

std::mutex style_lock;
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

NumberStyle shown_numbers() {
    std::lock_guard lock(style_lock);
    return *style_slot();
}

void set_shown_numbers(NumberStyle style) {
    auto next = std::make_shared<const NumberStyle>(std::move(style));
    std::lock_guard lock(style_lock);
    style_slot() = std::move(next);
}

}  // namespace corvan
