// One small render whose every pixel is of one kind, for instruction counts
// under callgrind (bench/callgrind-per-pixel.sh): beside the drag (the kernel
// leaves after the across falloff), far behind it (after across and along),
// or inside the falloff (the kernel samples).
//   vresk_kernel_probe beside|behind|inside 8|16|float normal|high
#include "simhost/Host.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

using namespace simhost;

namespace {

constexpr int32_t Size = 64; // pixels each way; the script divides by Size * Size

int usage() {
    std::fprintf(stderr, "usage: vresk_kernel_probe beside|behind|inside 8|16|float normal|high\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) return usage();
    const std::string kind = argv[1], depth = argv[2], quality = argv[3];
    RenderSettings s;
    s.threads = 1;
    if (depth == "8") s.depth = Depth::Bits8;
    else if (depth == "16") s.depth = Depth::Bits16;
    else if (depth == "float") s.depth = Depth::Float;
    else return usage();
    if (quality == "high") s.quality = 1;
    else if (quality != "normal") return usage();
    try {
        auto host = Host::open(VRESK_MODULE_PATH);
        host->setParam("Reach", ParamTrack::constant(100));
        if (kind == "beside") {
            // A horizontal drag far below the frame: every pixel lies more than
            // Radius to the side.
            host->setParam("From", ParamTrack::constant(10, 5000));
            host->setParam("To", ParamTrack::constant(50, 5000));
            host->setParam("Radius", ParamTrack::constant(80));
        } else if (kind == "behind") {
            // Level with the frame but far to its right: within Radius to the side,
            // beyond the drag length plus Radius behind.
            host->setParam("From", ParamTrack::constant(5000, 32));
            host->setParam("To", ParamTrack::constant(5040, 32));
            host->setParam("Radius", ParamTrack::constant(80));
        } else if (kind == "inside") {
            // A short drag through the centre with a radius far larger than the
            // frame: every pixel samples, nearly all of them inside the frame.
            host->setParam("From", ParamTrack::constant(31, 32));
            host->setParam("To", ParamTrack::constant(33, 32));
            host->setParam("Radius", ParamTrack::constant(4000));
        } else {
            return usage();
        }
        Image layer(Size, Size, s.depth);
        for (int32_t y = 0; y < Size; ++y)
            for (int32_t x = 0; x < Size; ++x)
                for (int c = 0; c < 4; ++c)
                    layer.setChannel(x, y, c,
                                     (c == 0 ? 1.0 : double((x * 4 + y * (c + 1)) % 256) / 255.0) *
                                         (s.depth == Depth::Bits8 ? 255.0 : s.depth == Depth::Bits16 ? 65535.0 : 1.0));
        const RenderResult r = host->render(layer, s);
        if (!r.ok()) {
            std::fprintf(stderr, "vresk_kernel_probe: %s\n", r.describeProblems().c_str());
            return 1;
        }
        std::printf("%d\n", Size * Size);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vresk_kernel_probe: %s\n", e.what());
        return 1;
    }
    return 0;
}
