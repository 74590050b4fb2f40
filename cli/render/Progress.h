// A progress bar on stderr for renders that take a while: shown only when stderr
// is a terminal, only once the work has run for half a second, and cleared at
// the end so that nothing of it stays on the screen.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vresk {

class Progress {
public:
    // `slots`: how many frames may be in flight at once.
    Progress(int64_t frames, size_t slots, bool enabled);
    ~Progress();

    // Fraction (0..1) of the frame being rendered in `slot`.
    void setFraction(size_t slot, double fraction);
    void frameDone(size_t slot);
    // A line of its own on stderr, above the bar when one is shown.
    void note(const std::string& line);
    void finish();

    // Whether stderr is a terminal.
    static bool stderrIsTerminal();

private:
    void draw(bool force);
    const int64_t frames_;
    const bool enabled_;
    const std::chrono::steady_clock::time_point start_;
    std::unique_ptr<std::atomic<double>[]> fractions_;
    size_t slots_;
    std::atomic<int64_t> done_{0};
    std::mutex drawMutex_;
    std::chrono::steady_clock::time_point lastDraw_{};
    bool shown_ = false;
    bool finished_ = false;
};

} // namespace vresk
