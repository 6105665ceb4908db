#pragma once

// Numbers, sizes and speeds as the interface shows them: with the decimal mark and the unit
// words of the interface language ("65,8 Go" in French, "65,8 ГБ" in Russian, "65,8 GB" in
// German). Start-up sets the style once from the translator; until then, and for every log
// line (which stays in English), the program's own form: a decimal point and B, KB, MB, GB.
// Every size and speed text of the interface is made by NumberStyle::amount.
//
// Threads: the shown style is replaced as a whole under a lock and read as a copy; the
// functions are safe on any thread and never throw for a value (not finite: as fmt writes it).

#include <array>
#include <string>

namespace corvan {

class Translator;

enum class ByteUnit { B = 0, KB = 1, MB = 2, GB = 3, TB = 4 };

struct NumberStyle {
    std::string decimal_mark = ".";
    std::array<std::string, 5> units{"B", "KB", "MB", "GB", "TB"};
    std::string per_second = "/s";  // follows the unit of a speed

    // The style of the translator's language: its locale's decimal mark and the unit words
    // of its locale file (keys "unit.b" … "unit.tb" and "unit.per_second").
    static NumberStyle of(const Translator& tr);

    // `value` with `decimals` digits after the mark, rounded correctly (ties to even).
    std::string number(double value, int decimals) const;
    // A number written with a decimal point ("1.25"), with this style's mark instead.
    std::string marked(std::string plain) const;
    // The number, a blank and the unit word ("1,5 Mo"); a speed adds the per-second suffix.
    std::string amount(double value, int decimals, ByteUnit unit, bool per_second = false) const;
    // The unit word alone (a spin box's suffix, a chart's axis).
    std::string unit(ByteUnit unit, bool per_second = false) const;
};

// The style the interface shows now (a copy).
NumberStyle shown_numbers();
void set_shown_numbers(NumberStyle style);

}  // namespace corvan
