// Whole frames through the simulated host, the way a compositor renders them.
//
// Every iteration times, side by side, the baseline (the host clearing a frame
// and copying the layer into it: the memory work no render can avoid) and the
// render itself, on the same frame size, depth and number of threads. A case
// reports its time, the ratio to that baseline, megapixels per second and the
// memory it added at its peak. Run with repetitions and take the medians:
//   vresk_frame_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "RunBenchmarks.h"
#include "simhost/Host.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

using namespace simhost;

namespace {

// ------------------------------------------------------------------ memory

// Resident and peak resident set in bytes, from /proc; 0 where there is none.
std::size_t statusBytes(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0) return std::size_t(std::stoull(line.substr(n + 1))) * 1024;
    return 0;
}

// Starts a new peak from the current resident set (Linux 4.0 and later).
bool resetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return bool(out);
}

constexpr double MiB = 1024.0 * 1024.0;

// ------------------------------------------------------------------ layers

const char* depthLabel(Depth d) { return d == Depth::Bits8 ? "8bit" : d == Depth::Bits16 ? "16bit" : "float"; }

// A picture with structure in both directions (the drag must move something),
// premultiplied, opaque but for a soft band. Built once per size and depth.
std::shared_ptr<const Image> layer(int32_t width, int32_t height, Depth depth) {
    static std::map<std::tuple<int32_t, int32_t, Depth>, std::shared_ptr<const Image>> cache;
    auto& slot = cache[{width, height, depth}];
    if (slot) return slot;
    auto img = std::make_shared<Image>(width, height, depth);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const double a = ((x / 64 + y / 64) % 5 == 0) ? 0.5 : 1.0;
            const double ch[4] = {a, a * double((x * 7) % 256) / 255.0, a * double((y * 5) % 256) / 255.0,
                                  a * double(((x ^ y) & 255)) / 255.0};
            void* px = static_cast<unsigned char*>(img->rowData(y)) + std::size_t(x) * pixelSize(depth);
            if (depth == Depth::Bits8) {
                Pixel8 p{uint8_t(ch[0] * 255 + 0.5), uint8_t(ch[1] * 255 + 0.5), uint8_t(ch[2] * 255 + 0.5),
                         uint8_t(ch[3] * 255 + 0.5)};
                std::memcpy(px, &p, sizeof p);
            } else if (depth == Depth::Bits16) {
                Pixel16 p{uint16_t(ch[0] * 65535 + 0.5), uint16_t(ch[1] * 65535 + 0.5),
                          uint16_t(ch[2] * 65535 + 0.5), uint16_t(ch[3] * 65535 + 0.5)};
                std::memcpy(px, &p, sizeof p);
            } else {
                PixelFloat p{float(ch[0]), float(ch[1]), float(ch[2]), float(ch[3])};
                std::memcpy(px, &p, sizeof p);
            }
        }
    }
    slot = std::move(img);
    return slot;
}

// ------------------------------------------------------------------ cases

struct FrameCase {
    int32_t width = 3840, height = 2160;
    Depth depth = Depth::Bits8;
    int32_t quality = 0; // 1: high
    double radius = 500;
    double drag = 200;    // through the centre, left to right
    unsigned threads = 0; // 0: all
    bool smart = false;
};

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The command a render of `c` is sent as, with the shared layer at the right
// depth (the host's own preparation would copy it each time).
std::unique_ptr<Command> prepared(Host& host, const FrameCase& c, int32_t command,
                                  const std::shared_ptr<const Image>& src) {
    RenderSettings s;
    s.depth = c.depth;
    s.quality = c.quality;
    s.threads = c.threads;
    s.smart = c.smart;
    const Rect bounds{0, 0, c.width, c.height};
    s.request = bounds;
    auto cmd = host.prepare(command, nullptr, s);
    cmd->layer = src;
    cmd->paramValues[0].paramType = ParamTypeLayer;
    cmd->paramValues[0].data.layer = *src->world();
    if (command == CmdRender) {
        cmd->outputImage.emplace(c.width, c.height, c.depth);
        cmd->outputWorld = cmd->outputImage->world();
    }
    return cmd;
}

// Clear and copy one frame with the host's own services, as every render starts.
double baselineOnce(Host& host, const FrameCase& c, const std::shared_ptr<const Image>& src) {
    auto cmd = prepared(host, c, CmdRender, src);
    Command::Scope scope(*cmd);
    const UtilityTable& u = *cmd->input.utils;
    World* out = cmd->outputWorld;
    const Rect r = src->world()->extentRect;
    const auto t0 = Clock::now();
    KxErr e = u.fillWorld(cmd->input.effectRef, nullptr, nullptr, out);
    if (e == 0) e = u.copyWorldRect(cmd->input.effectRef, src->world(), out, &r, &r);
    const auto t1 = Clock::now();
    if (e != 0) throw HostError("baseline failed with " + std::to_string(e));
    return seconds(t0, t1);
}

double renderOnce(Host& host, const FrameCase& c, const std::shared_ptr<const Image>& src) {
    if (!c.smart) {
        auto cmd = prepared(host, c, CmdRender, src);
        const auto t0 = Clock::now();
        const CommandOutcome o = host.run(*cmd);
        const auto t1 = Clock::now();
        if (!o.ok()) throw HostError("render failed: " + std::to_string(o.code) + ' ' + o.balance.describe());
        benchmark::DoNotOptimize(cmd->outputImage->rowData(c.height / 2));
        return seconds(t0, t1);
    }
    auto pre = prepared(host, c, CmdSmartPreRender, src);
    const auto t0 = Clock::now();
    const CommandOutcome a = host.run(*pre);
    const auto t1 = Clock::now();
    if (!a.ok()) throw HostError("pre-render failed: " + std::to_string(a.code) + ' ' + a.balance.describe());
    auto smart = host.prepareSmartRender(*pre); // allocates the output, like the plain path's prepare
    const auto t2 = Clock::now();
    const CommandOutcome b = host.run(*smart);
    const auto t3 = Clock::now();
    if (!b.ok()) throw HostError("smart render failed: " + std::to_string(b.code) + ' ' + b.balance.describe());
    return seconds(t0, t1) + seconds(t2, t3);
}

void runFrame(benchmark::State& state, FrameCase c) {
    const auto src = layer(c.width, c.height, c.depth);
    // A host of its own per case, so that no case inherits another's buffers.
    auto host = Host::open(VRESK_MODULE_PATH);
    const double cx = c.width / 2.0, cy = c.height / 2.0;
    host->setParam("From", ParamTrack::constant(cx - c.drag / 2, cy));
    host->setParam("To", ParamTrack::constant(cx + c.drag / 2, cy));
    host->setParam("Reach", ParamTrack::constant(100));
    host->setParam("Radius", ParamTrack::constant(c.radius));

    const bool peaks = resetPeak();
    const std::size_t before = statusBytes("VmRSS:");
    double render = 0, baseline = 0;
    try {
        for (auto _ : state) {
            baseline += baselineOnce(*host, c, src);
            const double t = renderOnce(*host, c, src);
            render += t;
            state.SetIterationTime(t);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const std::size_t peak = statusBytes("VmHWM:");
    const double pixels = double(c.width) * double(c.height) * double(state.iterations());
    state.counters["ratio"] = render / baseline;
    state.counters["baseline_ms"] = baseline * 1e3 / double(state.iterations());
    state.counters["MPps"] = pixels / render / 1e6;
    state.counters["frameMiB"] = double(c.width) * c.height * double(pixelSize(c.depth)) / MiB;
    if (peaks && peak >= before) state.counters["peakAddedMiB"] = double(peak - before) / MiB;
    state.counters["threads"] = c.threads ? c.threads : host->threads();
}

void add(const std::string& name, const FrameCase& c) {
    benchmark::RegisterBenchmark(name.c_str(), [c](benchmark::State& s) { runFrame(s, c); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

std::string caseName(const std::string& group, const FrameCase& c) {
    return group + '/' + std::to_string(c.width) + 'x' + std::to_string(c.height) + '/' + depthLabel(c.depth) +
           (c.quality ? "/high" : "/normal") + "/radius:" + std::to_string(int(c.radius)) +
           "/threads:" + (c.threads ? std::to_string(c.threads) : std::string("all")) +
           (c.smart ? "/smart" : "/plain");
}

void registerCases() {
    // The grid at 3840 x 2160 with a 200-pixel drag through the centre.
    for (Depth d : {Depth::Bits8, Depth::Bits16, Depth::Float})
        for (int32_t q : {0, 1})
            for (double r : {80.0, 500.0, 4000.0})
                for (unsigned t : {0u, 1u})
                    for (bool smart : {false, true}) {
                        FrameCase c;
                        c.depth = d;
                        c.quality = q;
                        c.radius = r;
                        c.threads = t;
                        c.smart = smart;
                        add(caseName("Frame", c), c);
                    }
    // Cost against frame size: the headline setting scaled with the frame, so
    // that each size renders the same picture and warps the same share of it.
    for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}, std::pair{7680, 4320}}) {
        FrameCase c;
        c.width = w;
        c.height = h;
        c.radius = 500.0 * w / 3840;
        c.drag = 200.0 * w / 3840;
        add(caseName("Size", c), c);
    }
    // Cost against threads, at the headline setting and warping the whole frame.
    for (double r : {500.0, 4000.0})
        for (unsigned t : {1u, 2u, 4u, 8u, 0u}) {
            FrameCase c;
            c.threads = t;
            c.radius = r;
            add(caseName("Threads", c), c);
        }
}

} // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // Frames always get pages of their own and give them back when freed, so
    // the peak of one case is not hidden in memory another case left behind.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    registerCases();
    return runBenchmarks(argc, argv);
}
