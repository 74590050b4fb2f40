// The fuzz driver in every build: the committed seed corpus and the inputs that
// once failed replay clean, and a seeded sweep of random inputs stands in for a
// short fuzz run where there is no libFuzzer.
#include "FuzzDriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

namespace fs = std::filesystem;

simhost::Host& host() {
    static const std::unique_ptr<simhost::Host> h = fuzzdriver::openHost(VRESK_MODULE_PATH);
    return *h;
}

std::vector<uint8_t> readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> inputs(const char* dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(VRESK_FUZZ_DIR) / dir))
        if (e.is_regular_file()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string testName(const testing::TestParamInfo<std::string>& i) {
    std::string n = i.param.substr(0, i.param.rfind('.'));
    std::replace_if(n.begin(), n.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return n;
}

class FuzzInput : public testing::TestWithParam<std::string> {
protected:
    void replay(const char* dir) {
        const std::vector<uint8_t> data = readFile(fs::path(VRESK_FUZZ_DIR) / dir / GetParam());
        ASSERT_FALSE(data.empty()) << GetParam();
        EXPECT_EQ(fuzzdriver::runInput(host(), data.data(), data.size()), "") << GetParam();
    }
};

class Seed : public FuzzInput {};
TEST_P(Seed, RunsClean) { replay("corpus"); }
INSTANTIATE_TEST_SUITE_P(Corpus, Seed, testing::ValuesIn(inputs("corpus")), testName);

// Each input that once stopped the fuzzer, kept under the name of what it found.
class Regression : public FuzzInput {};
TEST_P(Regression, RunsClean) { replay("regressions"); }
INSTANTIATE_TEST_SUITE_P(Found, Regression, testing::ValuesIn(inputs("regressions")), testName);

TEST(FuzzSweep, RandomInputsRunClean) {
    uint64_t state = 0x5EED;
    auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return uint8_t(state >> 56);
    };
    const std::vector<std::string> seeds = inputs("corpus");
    for (int i = 0; i < 10000; ++i) {
        // Half mutate a seed, half are noise.
        std::vector<uint8_t> data;
        if (i % 2 == 0) {
            data = readFile(fs::path(VRESK_FUZZ_DIR) / "corpus" / seeds[std::size_t(i / 2) % seeds.size()]);
            for (int m = 0; m < 4 && !data.empty(); ++m) data[next() % data.size()] = next();
        } else {
            data.resize(next() % 96);
            for (uint8_t& b : data) b = next();
        }
        const std::string problem = fuzzdriver::runInput(host(), data.data(), data.size());
        ASSERT_EQ(problem, "") << "input " << i;
    }
}

} // namespace
