// The command line's test card at 4K, made at each depth on every core: the
// "read" phase of `vresk render --stats` without an input file, which draws it
// into the host's layer after the layer's own zeroing pass.
#include "imageio/TestCard.h"

#include <benchmark/benchmark.h>

namespace {

void BM_TestCard(benchmark::State& state) {
    const auto depth = static_cast<vresk::Depth>(state.range(0));
    for (auto _ : state) {
        vresk::Image card = vresk::makeTestCard(depth, 3840, 2160);
        benchmark::DoNotOptimize(card.bytes());
    }
    state.SetLabel(std::string(vresk::depthName(depth)));
}
BENCHMARK(BM_TestCard)
    ->Arg(int(vresk::Depth::Bits8))
    ->Arg(int(vresk::Depth::Bits16))
    ->Arg(int(vresk::Depth::Float))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
