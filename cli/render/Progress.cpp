/*
 * Sums finished frames and the fractions of those in flight into one bar that is redrawn in place
 * on stderr. Workers report through atomics, one slot each, and any of them may end up drawing; a
 * mutex guards the terminal and the drawing state. Once finish() has run, draw() prints nothing
 * more.
 */
#include "render/Progress.h"

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace vresk {

using Clock = std::chrono::steady_clock;

bool Progress::stderrIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

Progress::Progress(int64_t frames, size_t slots, bool enabled)
    : frames_(frames), enabled_(enabled), start_(Clock::now()),
      fractions_(new std::atomic<double>[slots]), slots_(slots) {
    for (size_t i = 0; i < slots; ++i) fractions_[i] = 0.0;
}

Progress::~Progress() { finish(); }

void Progress::setFraction(size_t slot, double fraction) {
    if (!enabled_ || slot >= slots_) return;
    fractions_[slot] = fraction < 0.0 ? 0.0 : (fraction > 1.0 ? 1.0 : fraction);
    draw(false);
}

void Progress::frameDone(size_t slot) {
    // Cleared so that the frame is not still counted as in flight once done_ includes it.
    if (slot < slots_) fractions_[slot] = 0.0;
    ++done_;
    if (enabled_) draw(false);
}

void Progress::note(const std::string& line) {
    {
        std::lock_guard lock(drawMutex_);
        if (shown_ && !finished_) std::fprintf(stderr, "\r%*s\r", 72, "");
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
    // draw() locks the same non-recursive mutex, so the block above has to end first. Forcing
    // skips both time limits and puts the bar back at once.
    if (enabled_ && shown_) draw(true);
}

void Progress::draw(bool force) {
    const auto now = Clock::now();
    if (!force && now - start_ < std::chrono::milliseconds(500)) return;
    // A worker that finds another one drawing skips its update instead of waiting.
    std::unique_lock lock(drawMutex_, std::try_to_lock);
    if (!lock.owns_lock() || finished_) return;
    if (!force && shown_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    double inFlight = 0.0;
    for (size_t i = 0; i < slots_; ++i) inFlight += fractions_[i];
    const int64_t done = done_;
    // With 4 frames, 1 done and two at 0.5, this is (1 + 1) / 4 = 0.5, or 15 of the 30 marks.
    double total = (static_cast<double>(done) + inFlight) / static_cast<double>(frames_);
    if (total > 1.0) total = 1.0;
    constexpr int barWidth = 30;
    const int filled = static_cast<int>(total * barWidth);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(barWidth - filled), '.');
    const double seconds = std::chrono::duration<double>(now - start_).count();
    if (frames_ > 1)
        std::fprintf(stderr, "\rrendering [%s] %3d%%  frame %lld of %lld  %.1fs", bar.c_str(),
                     static_cast<int>(total * 100.0), static_cast<long long>(done),
                     static_cast<long long>(frames_), seconds);
    else
        std::fprintf(stderr, "\rrendering [%s] %3d%%  %.1fs", bar.c_str(),
                     static_cast<int>(total * 100.0), seconds);
    std::fflush(stderr);
    shown_ = true;
}

void Progress::finish() {
    std::lock_guard lock(drawMutex_);
    // Makes a second call harmless, as the destructor calls finish() again after an explicit one.
    if (finished_) return;
    finished_ = true;
    if (shown_) {
        // Erase the line so the terminal is left as it was.
        std::fprintf(stderr, "\r%*s\r", 72, "");
        std::fflush(stderr);
    }
}

} // namespace vresk
