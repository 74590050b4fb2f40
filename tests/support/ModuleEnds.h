// A module that ends its own process (it exits, hangs or crashes) and what
// vresk must say of it, on every system: each system's table of cases holds
// its own words, the checks of what validate and render report are one.
#pragma once

#include "support/Files.h"
#include "support/Run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vresk::testing {

struct EndCase {
    const char* mode;       // what the misbehaving fixture is told to do
    const char* check;      // the check validate must fail
    const char* says;       // how validate says it ended
    const char* whileIn;    // where render says it was
    const char* renderSays; // how render says it ended
};

// validate's text report: the check failed in its level with how it ended, the
// line that replays it (`replay` its start at least), the verdict.
inline void expectValidateFailed(const Outcome& r, const EndCase& c, const std::string& replay) {
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, std::string("FAIL  ") + (std::string(c.check) == "load" ? "L1" : "L3") + "  " +
                                    c.check + ": the "))
        << r.out;
    EXPECT_TRUE(contains(r.out, c.says)) << r.out;
    EXPECT_TRUE(contains(r.out, "replay: " + replay)) << r.out;
    EXPECT_TRUE(contains(r.out, "the module FAILED validation")) << r.out;
}

// A render: a failure saying where and how the module ended it, and nothing
// left in its output folder.
inline void expectRenderEnded(const Outcome& r, const EndCase& c, const TempFolder& folder) {
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(contains(r.err, c.whileIn)) << r.err;
    EXPECT_TRUE(contains(r.err, c.renderSays)) << r.err;
    EXPECT_EQ(folder.entries(), std::vector<std::string>{}) << r.err;
}

} // namespace vresk::testing
