// Replays the corpus of every fuzz target (tests/fuzz/corpus/<target>/) in the ordinary
// build, so every test run checks the targets' promises on the inputs kept there: a
// target stops the program (std::abort) when the code under test breaks one. Each input
// is named on the error stream before it runs, so a stop points at its input.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_corpus/fuzz_targets.h"

namespace corvan::testing {
namespace {

namespace fs = std::filesystem;

class FuzzCorpus : public ::testing::TestWithParam<FuzzTarget> {};

TEST_P(FuzzCorpus, EveryInputKeepsTheTargetsPromises) {
    const FuzzTarget& target = GetParam();
    const fs::path corpus = fs::path(CORVAN_FUZZ_CORPUS_DIR) / target.name;
    ASSERT_TRUE(fs::is_directory(corpus)) << "a fuzz target without a corpus: " << corpus;
    std::vector<fs::path> inputs;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
    ASSERT_FALSE(inputs.empty()) << "empty corpus: " << corpus;
    for (const auto& input : inputs) {
        std::ifstream in(input, std::ios::binary);
        ASSERT_TRUE(in) << input;
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "%s: %s\n", target.name.c_str(), input.filename().c_str());
        std::fflush(stderr);
        EXPECT_EQ(target.run(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), 0) << input;
        // The input cut in the middle (a page or file cut short) must hold as well.
        if (!data.empty()) {
            EXPECT_EQ(target.run(reinterpret_cast<const std::uint8_t*>(data.data()), data.size() / 2), 0) << input;
        }
    }
    EXPECT_EQ(target.run(reinterpret_cast<const std::uint8_t*>(""), 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, ::testing::ValuesIn(fuzz_targets()),
                         [](const ::testing::TestParamInfo<FuzzTarget>& info) { return info.param.name; });

}  // namespace
}  // namespace corvan::testing
