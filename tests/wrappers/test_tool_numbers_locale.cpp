// Numbers the PAR2 and 7-Zip wrappers read from tool output and settings use "." as the
// decimal point whatever the desktop's locale: the GUI lets the C library follow the
// user's locale, where strtod and std::stod stop at the "." of "37.5".

#include <gtest/gtest.h>

#include "support/comma_locale.h"
#include "wrappers/parpar_wrapper.h"
#include "wrappers/seven_zip.h"

namespace corvan {
namespace {

TEST(ToolNumbersUnderCommaLocale, ProgressBlockSizeAndDictionaryReadTheDecimalPoint) {
    testing::CommaDecimalLocale locale;
    if (!locale.active()) GTEST_SKIP() << "no comma-decimal locale could be compiled here";

    struct ProgressCase {
        const char* line;
        std::optional<double> value;
    };
    for (const auto& c : {ProgressCase{"Calculating: 37.5%", 37.5}, ProgressCase{"100% complete", 100.0},
                          ProgressCase{"+2.25%", 2.25}, ProgressCase{"37,5%", std::nullopt},
                          ProgressCase{"+-5%", std::nullopt}, ProgressCase{"abc%", std::nullopt}}) {
        EXPECT_EQ(ParPar::parse_progress(c.line), c.value) << c.line;
    }

    EXPECT_EQ(ParPar::block_size_args(std::string("1.5 MB")),
              (std::vector<std::string>{"--input-slices", "1572864B"}));
    EXPECT_EQ(ParPar::block_size_args(std::string("0.5 KB")), (std::vector<std::string>{"--input-slices", "512B"}));

    EXPECT_EQ(SevenZip::normalise_dictionary_size("1.5g"), "1536m");
    EXPECT_EQ(SevenZip::normalise_dictionary_size("0.5 MB"), "512k");
}

}  // namespace
}  // namespace corvan
