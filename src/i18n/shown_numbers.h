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
    // Time units of a duration: second, minute, hour, day ("3 h 12 min", "3 ч 12 мин").
    std::array<std::string, 4> time_units{"s", "min", "h", "d"};
    // The words around a percentage's number: "40%" in English, "40 %" in German.
    std::string percent_prefix;
    std::string percent_suffix = "%";

    // The style of the translator's language: its locale's decimal mark and the unit words
    // of its locale file (keys "unit.b" … "unit.tb" and "unit.per_second"), its time units
    // ("unit.second" … "unit.day") and its percent form ("unit.percent": "{pct}%").
    static NumberStyle of(const Translator& tr);

    // `value` with `decimals` digits after the mark, rounded correctly (ties to even).
    std::string number(double value, int decimals) const;
    // A number written with a decimal point ("1.25"), with this style's mark instead.
    std::string marked(std::string plain) const;
    // The number, a blank and the unit word ("1,5 Mo"); a speed adds the per-second suffix.
    std::string amount(double value, int decimals, ByteUnit unit, bool per_second = false) const;
    // The unit word alone (a spin box's suffix, a chart's axis).
    std::string unit(ByteUnit unit, bool per_second = false) const;
    // A duration in whole seconds, its two largest units: "0 s", "59 s", "2 min 34 s",
    // "3 h 12 min", "2 d 5 h" (not finite or negative: as 0).
    std::string duration(double seconds) const;
    // A percentage with `decimals` digits: "40%" / "40 %" as the language writes it. A spin
    // box takes percent_prefix and percent_suffix as its prefix and suffix.
    std::string percent(double value, int decimals) const;
};

// The style the interface shows now (a copy).
NumberStyle shown_numbers();
void set_shown_numbers(NumberStyle style);

}  // namespace corvan
