// One training epoch (pattern pass, weight update, window wrap: the training loop's Epoch())
// of the reference engine and of the vector engine, on the same network.
//
//   bp_bench                                          every size, both activation shapes
//   bp_bench --benchmark_filter='Offset/patterns:1000/inputs:100/'   one size
//
//   bp_bench --benchmark_filter='threads:'            the threads series alone
//   bp_bench --benchmark_filter='^Update/'             the weight update alone
//
// Counters: us_per_epoch, the epoch's time; ns_per_madd, that time over its multiply-adds;
// speedup (vector engine only), the reference's epoch time over the vector engine's for the same
// shape and size, when the reference ran in the same process; vs_one_thread (threads series),
// the vector engine's one-thread time over this one; reference_steps, the passes and updates that
// the vector engine handed to the reference (0 on such data); careful_per_epoch, the chunks of
// steps (and a small network's patterns) it took again because of a halfway sum or a fused float
// step whose exponents left it in doubt. The Update series times the weight update alone,
// after an untimed pass: us_per_update, and ns_per_madd over the update's multiply-adds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/network.h"
#include "core/engine.h"
#include "core/epoch.h"
#include "core/reference_engine.h"
#include "core/window.h"
#include "vector/fast_engine.h"

namespace bp {
namespace {

constexpr float kAmplitude = 1.0f, kEta = 0.15f, kAlpha = 0.075f;

Dimensions DimensionsOf(const benchmark::State& state) {
    return {static_cast<std::int16_t>(state.range(0)), static_cast<std::int16_t>(state.range(1)),
            static_cast<std::int16_t>(state.range(2)), static_cast<std::int16_t>(state.range(3))};
}

// Forward, backward and update multiply-adds of one epoch, bias sums included.
double MultiplyAdds(const Dimensions& d) {
    const double nP = d.nPatterns, nI = d.nInputNodes, nH = d.nHiddenNodes, nO = d.nOutputNodes;
    return (nP - 1) * (nH * nI + nO * nH) + (nP - 1) * nH * nO + (nP - 1) * (nO * (nH + 1) + nH * (nI + 1));
}

// A run's starting state: weights uniform in [-0.5, 0.5] as the weights generator draws them by
// default, a sine of amplitude 1 as targets, the window seeded from a fixed seed.
template <class Shape>
void Prepare(Network& net) {
    const Dimensions& d = net.dims;
    std::uint64_t state = 12345;
    auto weight = [&] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<float>((static_cast<double>(state >> 40) * 2.0 - 16777215.0) / 16777215.0 * 0.5);
    };
    for (int H = 0; H < d.nHiddenNodes; ++H)
        for (int I = 0; I <= d.nInputNodes; ++I) net.W1[H][I] = weight();
    for (int J = 0; J < d.nOutputNodes; ++J)
        for (int H = 0; H <= d.nHiddenNodes; ++H) net.W2[J][H] = weight();
    for (int P = 0; P < d.nPatterns; ++P)
        for (int J = 0; J < d.nOutputNodes; ++J)
            net.target[P][J] = P == 0 ? kAmplitude : static_cast<float>(0.3 + 0.5 * std::sin(0.1 * P + J));
    Rng rng(1);
    SeedWindow<Shape>(net, kAmplitude, rng);
}

// Every timed epoch starts from the same weights, memories and window row 1.
class Snapshot {
public:
    explicit Snapshot(const Network& net) : net_(net) {
        Save(net.W1, net.dims.nHiddenNodes, net.dims.nInputNodes + 1);
        Save(net.Delw1, net.dims.nHiddenNodes, net.dims.nInputNodes + 1);
        Save(net.W2, net.dims.nOutputNodes, net.dims.nHiddenNodes + 1);
        Save(net.Delw2, net.dims.nOutputNodes, net.dims.nHiddenNodes + 1);
        Save(net.Activaciones + 1, 1, net.dims.nInputNodes);
    }
    void Restore() {
        std::size_t at = 0;
        Load(net_.W1, net_.dims.nHiddenNodes, net_.dims.nInputNodes + 1, at);
        Load(net_.Delw1, net_.dims.nHiddenNodes, net_.dims.nInputNodes + 1, at);
        Load(net_.W2, net_.dims.nOutputNodes, net_.dims.nHiddenNodes + 1, at);
        Load(net_.Delw2, net_.dims.nOutputNodes, net_.dims.nHiddenNodes + 1, at);
        Load(net_.Activaciones + 1, 1, net_.dims.nInputNodes, at);
    }

private:
    void Save(const MATRIX m, int rows, int cols) {
        for (int r = 0; r < rows; ++r) values_.insert(values_.end(), m[r], m[r] + cols);
    }
    void Load(MATRIX m, int rows, int cols, std::size_t& at) {
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) m[r][c] = values_[at++];
    }
    const Network& net_;
    std::vector<float> values_;
};

// The update's multiply-adds, bias sums included.
double UpdateMultiplyAdds(const Dimensions& d) {
    const double nP = d.nPatterns, nI = d.nInputNodes, nH = d.nHiddenNodes, nO = d.nOutputNodes;
    return (nP - 1) * (nO * (nH + 1) + nH * (nI + 1));
}

std::map<std::string, double>& ReferenceEpochNs() {
    static std::map<std::string, double> times;
    return times;
}

std::map<std::string, double>& OneThreadEpochNs() {
    static std::map<std::string, double> times;
    return times;
}

std::string Key(const char* shape, const Dimensions& d) {
    return std::string(shape) + "/" + std::to_string(d.nPatterns) + "/" + std::to_string(d.nInputNodes) + "/" +
           std::to_string(d.nHiddenNodes) + "/" + std::to_string(d.nOutputNodes);
}

// The engine of a benchmark, on a network whose weights and patterns Prepare then fills.
template <class Shape>
std::unique_ptr<Engine> EngineFor(Network& net, bool vector, int threads) {
    std::unique_ptr<Engine> engine =
        vector ? MakeFastEngine<Shape>(net, threads) : std::unique_ptr<Engine>(std::make_unique<ReferenceEngine<Shape>>(net));
    Prepare<Shape>(net);
    return engine;
}

// Every iteration starts from the prepared network, runs untimed() and then times timed(); the
// mean time of timed() in nanoseconds.
template <class Untimed, class Timed>
double MeanNs(benchmark::State& state, Network& net, Untimed untimed, Timed timed) {
    Snapshot start(net);
    double totalNs = 0;
    for (auto _ : state) {
        start.Restore();
        untimed();
        const auto t0 = std::chrono::steady_clock::now();
        timed();
        const auto t1 = std::chrono::steady_clock::now();
        const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
        state.SetIterationTime(ns * 1e-9);
        totalNs += ns;
    }
    return totalNs / static_cast<double>(state.iterations());
}

template <class Shape>
void Epoch(benchmark::State& state, const char* shape, bool vector, int threads) {
    if (vector && !FastEngineSupported()) {
        state.SkipWithError("no AVX2 and FMA on this processor");
        return;
    }
    const Dimensions d = DimensionsOf(state);
    Network net(d);
    const std::unique_ptr<Engine> engine = EngineFor<Shape>(net, vector, threads);
    const double epochNs = MeanNs(state, net, [] {}, [&] { Epoch(*engine, {kAmplitude, kEta, kAlpha}); });
    state.counters["us_per_epoch"] = epochNs * 1e-3;
    state.counters["ns_per_madd"] = epochNs / MultiplyAdds(d);
    const std::string key = Key(shape, d);
    if (threads > 1) {
        if (const auto it = OneThreadEpochNs().find(key); it != OneThreadEpochNs().end())
            state.counters["vs_one_thread"] = it->second / epochNs;
    } else if (vector) {
        OneThreadEpochNs()[key] = epochNs;
    }
    if (!vector) {
        ReferenceEpochNs()[key] = epochNs;
        return;
    }
    if (const auto it = ReferenceEpochNs().find(key); it != ReferenceEpochNs().end())
        state.counters["speedup"] = it->second / epochNs;
    const FastEngineCounts& counts = *CountsOf(*engine);
    state.counters["reference_steps"] = static_cast<double>(counts.referencePasses + counts.referenceUpdates);
    const double epochs = static_cast<double>(state.iterations());
    state.counters["careful_per_epoch"] = static_cast<double>(counts.carefulChunks + counts.carefulPatterns) / epochs;
    state.counters["reference_units_per_epoch"] = static_cast<double>(counts.referenceUnits) / epochs;
}

// The update alone: every timed update follows an untimed pass from the same start.
template <class Shape>
void UpdateOnly(benchmark::State& state, bool vector) {
    if (vector && !FastEngineSupported()) {
        state.SkipWithError("no AVX2 and FMA on this processor");
        return;
    }
    const Dimensions d = DimensionsOf(state);
    Network net(d);
    const std::unique_ptr<Engine> engine = EngineFor<Shape>(net, vector, 1);
    const double updateNs = MeanNs(state, net, [&] { engine->Pass(kAmplitude); }, [&] { engine->Update(kEta, kAlpha); });
    state.counters["us_per_update"] = updateNs * 1e-3;
    state.counters["ns_per_madd"] = updateNs / UpdateMultiplyAdds(d);
    if (vector) {
        const FastEngineCounts& counts = *CountsOf(*engine);
        state.counters["reference_updates"] = static_cast<double>(counts.referenceUpdates);
        state.counters["careful_per_update"] =
            static_cast<double>(counts.carefulChunks) / static_cast<double>(state.iterations());
    }
}

}  // namespace
}  // namespace bp

int main(int argc, char** argv) {
    using namespace bp;
    benchmark::Initialize(&argc, argv);
    // Per size, the reference first, so that the vector engine's run can report the speed-up.
    const auto add = [](const char* shape, const std::vector<std::int64_t>& args, bool vector, int threads) {
        const bool offset = std::string(shape) == "Offset";
        std::string name = std::string(vector ? "Vector/" : "Reference/") + shape;
        if (threads > 0) name += "/threads:" + std::to_string(threads);
        auto* b = benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
            if (offset)
                Epoch<OffsetShape>(state, shape, vector, threads > 0 ? threads : 1);
            else
                Epoch<SymmetricShape>(state, shape, vector, threads > 0 ? threads : 1);
        });
        b->Args(args)->ArgNames({"patterns", "inputs", "hidden", "outputs"})->UseManualTime()->Unit(
            args[0] * args[1] * args[2] < 100000 ? benchmark::kMicrosecond : benchmark::kMillisecond);
    };
    for (const char* shape : {"Offset", "Symmetric"}) {
        for (const auto& args : std::vector<std::vector<std::int64_t>>{{31, 8, 4, 1},
                                                                        {100, 16, 8, 1},
                                                                        {300, 10, 20, 1},
                                                                        {1000, 32, 16, 2},
                                                                        {1000, 100, 100, 1},
                                                                        {4000, 64, 256, 4},
                                                                        {1000, 1000, 1000, 1}}) {
            for (const bool vector : {false, true}) add(shape, args, vector, 0);
        }
    }
    // The vector engine on more threads: vs_one_thread is its own one-thread time over this one.
    for (const char* shape : {"Offset", "Symmetric"}) {
        for (const auto& args : std::vector<std::vector<std::int64_t>>{{4000, 64, 256, 4}, {1000, 1000, 1000, 1}}) {
            for (const int threads : {1, 2, 4, 8}) add(shape, args, true, threads);
        }
    }
    // The update alone, on the sizes where it is a large share of the epoch.
    for (const char* shape : {"Offset", "Symmetric"}) {
        for (const auto& args : std::vector<std::vector<std::int64_t>>{
                 {31, 8, 4, 1}, {100, 16, 8, 1}, {300, 10, 20, 1}, {1000, 32, 16, 2}, {1000, 100, 100, 1}, {4000, 64, 256, 4}}) {
            for (const bool vector : {false, true}) {
                const bool offset = std::string(shape) == "Offset";
                const std::string name = std::string("Update/") + (vector ? "Vector/" : "Reference/") + shape;
                benchmark::RegisterBenchmark(name.c_str(),
                                             [=](benchmark::State& state) {
                                                 if (offset)
                                                     UpdateOnly<OffsetShape>(state, vector);
                                                 else
                                                     UpdateOnly<SymmetricShape>(state, vector);
                                             })
                    ->Args(args)
                    ->ArgNames({"patterns", "inputs", "hidden", "outputs"})
                    ->UseManualTime()
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
