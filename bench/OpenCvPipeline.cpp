// The same frame as FrameBench's headline case, made by a hand-built OpenCV
// pipeline: clear, copy, then a falloff map and a bilinear remap, either over the
// box the drag can reach or over the whole frame. A yardstick for the effect in
// the simulated host, not a copy of it: OpenCV's remap rounds its weights to
// 1/32 of a pixel, and nothing here is exact.
//   vresk_opencv_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include "RunBenchmarks.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

namespace {

constexpr int Width = 3840, Height = 2160;

// The picture FrameBench renders: structure in both directions, opaque but for
// a soft band (premultiplied).
const cv::Mat& layer() {
    static const cv::Mat image = [] {
        cv::Mat m(Height, Width, CV_8UC4);
        for (int y = 0; y < Height; ++y) {
            auto* row = m.ptr<cv::Vec4b>(y);
            for (int x = 0; x < Width; ++x) {
                const double a = ((x / 64 + y / 64) % 5 == 0) ? 0.5 : 1.0;
                row[x] = cv::Vec4b(uchar(a * 255 + 0.5), uchar(a * ((x * 7) % 256) + 0.5),
                                   uchar(a * ((y * 5) % 256) + 0.5), uchar(a * ((x ^ y) & 255) + 0.5));
            }
        }
        return m;
    }();
    return image;
}

// The drag of the headline case: 200 pixels left to right through the centre,
// Reach 100, Radius 500.
struct Drag {
    double endX = Width / 2.0 + 100.0, endY = Height / 2.0;
    double shiftX = -200.0, shiftY = 0.0; // From - end
    double radius = 500.0;
    double length = 200.0;
};

double smooth(double t) { return t <= 0 ? 0 : t >= 1 ? 1 : (3.0 - 2.0 * t) * (t * t); }

// The drag's weight at a pixel: across, then along, as the effect defines it.
double weight(const Drag& d, double px, double py) {
    const double dirX = -d.shiftX / d.length, dirY = -d.shiftY / d.length;
    const double dx = px - d.endX, dy = py - d.endY;
    const double across = dirY * dx - dirX * dy, along = dirX * dx + dirY * dy;
    const double a = 1.0 - smooth(std::fabs(across) / d.radius);
    if (a <= 0) return 0;
    const double b = 1.0 - smooth(along >= 0 ? along / d.radius : -along / (d.length + d.radius));
    return b <= 0 ? 0 : a * b;
}

// The pixels the falloff can reach, clipped to the frame.
cv::Rect reach(const Drag& d) {
    const int left = int(std::floor(d.endX - d.length - d.radius)), right = int(std::ceil(d.endX + d.radius)) + 1;
    const int top = int(std::floor(d.endY - d.radius)), bottom = int(std::ceil(d.endY + d.radius)) + 1;
    return cv::Rect(left, top, right - left, bottom - top) & cv::Rect(0, 0, Width, Height);
}

// The source position of every pixel of `area`, on all of OpenCV's threads.
void falloffMap(const Drag& d, const cv::Rect& area, cv::Mat& mapX, cv::Mat& mapY) {
    mapX.create(area.height, area.width, CV_32FC1);
    mapY.create(area.height, area.width, CV_32FC1);
    cv::parallel_for_(cv::Range(0, area.height), [&](const cv::Range& rows) {
        for (int j = rows.start; j < rows.end; ++j) {
            float* mx = mapX.ptr<float>(j);
            float* my = mapY.ptr<float>(j);
            const double py = area.y + j;
            for (int i = 0; i < area.width; ++i) {
                const double px = area.x + i;
                const double w = weight(d, px, py);
                mx[i] = float(px + w * d.shiftX);
                my[i] = float(py + w * d.shiftY);
            }
        }
    });
}

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// threads 0: all. wholeFrame: the map and the remap over every pixel.
void frame(benchmark::State& state, int threads, bool wholeFrame) {
    cv::setNumThreads(threads == 0 ? int(std::max(1u, std::thread::hardware_concurrency())) : threads);
    const cv::Mat& src = layer();
    const Drag drag;
    cv::Mat out(Height, Width, CV_8UC4), mapX, mapY;
    double baseline = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        out.setTo(cv::Scalar::all(0));
        src.copyTo(out);
        const auto t1 = Clock::now();
        const cv::Rect area = wholeFrame ? cv::Rect(0, 0, Width, Height) : reach(drag);
        falloffMap(drag, area, mapX, mapY);
        cv::Mat target = out(area);
        cv::remap(src, target, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        const auto t2 = Clock::now();
        state.SetIterationTime(seconds(t0, t2));
        baseline += seconds(t0, t1);
        benchmark::DoNotOptimize(out.data);
    }
    state.counters["baseline_ms"] = benchmark::Counter(baseline * 1e3 / double(state.iterations()));
    state.counters["threads"] = cv::getNumThreads();
}

void registerAll() {
    for (const bool whole : {false, true})
        for (const int t : {0, 1}) {
            const std::string name = std::string("OpenCV/3840x2160/8bit/") + (whole ? "wholeFrame" : "reach") +
                                     "/radius:500/threads:" + (t ? std::to_string(t) : "all");
            benchmark::RegisterBenchmark(name.c_str(), [t, whole](benchmark::State& s) { frame(s, t, whole); })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
}

} // namespace

int main(int argc, char** argv) {
    registerAll();
    return runBenchmarks(argc, argv);
}
