// Eight networks of one size side by side in the lanes against the vector engine training one,
// epoch after epoch of a training run (the weights move as in a run):
//
//   bp_lanes_bench                                     every size
//   bp_lanes_bench --benchmark_filter='/31/8/4/1'      the example's size
//
// Counters: us_per_network_epoch, an epoch's time for one network (the group's over eight, or
// the vector engine's own); pays (lanes only), whether bpbatch packs jobs of this size into lanes
// (LanesPay).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/activation.h"
#include "core/epoch.h"
#include "core/window.h"
#include "lanes/lane_group.h"
#include "storage/network.h"
#include "vector/engine_choice.h"
#include "vector/fast_engine.h"

namespace bp {
namespace {

// Weights uniform in [-0.5, 0.5] from a seed of its own, a sine as targets, the window seeded.
void Prepare(Network& net, int seed) {
    const Dimensions& d = net.dims;
    std::uint64_t state = 12345 + static_cast<std::uint64_t>(seed);
    const auto weight = [&] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<float>((static_cast<double>(state >> 40) * 2.0 - 16777215.0) / 16777215.0 * 0.5);
    };
    for (int H = 0; H < d.nHiddenNodes; ++H)
        for (int I = 0; I <= d.nInputNodes; ++I) net.W1[H][I] = weight();
    for (int J = 0; J < d.nOutputNodes; ++J)
        for (int H = 0; H <= d.nHiddenNodes; ++H) net.W2[J][H] = weight();
    for (int P = 0; P < d.nPatterns; ++P)
        for (int J = 0; J < d.nOutputNodes; ++J) net.target[P][J] = P == 0 ? 1.0f : static_cast<float>(0.3 + 0.5 * std::sin(0.1 * P + J));
    Rng rng(static_cast<std::uint32_t>(1 + seed));
    SeedWindow<OffsetShape>(net, 1.0f, rng);
}

double MicrosecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

Dimensions DimensionsOf(const benchmark::State& state) {
    return {static_cast<std::int16_t>(state.range(0)), static_cast<std::int16_t>(state.range(1)),
            static_cast<std::int16_t>(state.range(2)), static_cast<std::int16_t>(state.range(3))};
}

void VectorEngine(benchmark::State& state) {
    const Dimensions d = DimensionsOf(state);
    Network net(d);
    const std::unique_ptr<Engine> engine = MakeFastEngine<OffsetShape>(net, 1);
    Prepare(net, 0);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) Epoch(*engine, {1.0f, 0.03f, 0.9f});
    state.counters["us_per_network_epoch"] = MicrosecondsSince(start) / static_cast<double>(state.iterations());
}

void Lanes(benchmark::State& state) {
    const Dimensions d = DimensionsOf(state);
    std::vector<std::unique_ptr<Network>> nets;
    LaneGroup<OffsetShape> group(d);
    for (int k = 0; k < LaneGroup<OffsetShape>::kLanes; ++k) {
        nets.push_back(std::make_unique<Network>(d));
        Prepare(*nets.back(), k);
        group.Attach(k, *nets.back(), 1.0f, 0.03f + 0.001f * static_cast<float>(k), 0.9f);
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) group.Epoch();
    state.counters["us_per_network_epoch"] =
        MicrosecondsSince(start) / static_cast<double>(state.iterations()) / LaneGroup<OffsetShape>::kLanes;
    state.counters["pays"] = LanesPay(d) ? 1 : 0;
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (const auto& s : std::vector<std::vector<std::int64_t>>{
             {31, 8, 4, 1}, {31, 4, 2, 1}, {100, 8, 4, 1}, {31, 16, 4, 1}, {31, 8, 8, 1}, {31, 8, 4, 4}, {100, 16, 8, 1}, {300, 10, 20, 1}})
        b->Args(s);
    b->ArgNames({"patterns", "inputs", "hidden", "outputs"});
}

}  // namespace
}  // namespace bp

int main(int argc, char** argv) {
    if (!bp::LanesSupported()) {
        std::fputs("no AVX2 and FMA on this processor: nothing to time\n", stderr);
        return 0;
    }
    benchmark::RegisterBenchmark("VectorEngine", bp::VectorEngine)->Apply(bp::Sizes);
    benchmark::RegisterBenchmark("Lanes", bp::Lanes)->Apply(bp::Sizes);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
