// The clock a render's steps are timed by (--stats).
#pragma once

#include <chrono>

namespace vresk::render {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace vresk::render
