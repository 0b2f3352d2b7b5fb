#pragma once

#include <memory>

#include "storage/network.h"
#include "core/fast_engine.h"
#include "core/reference_engine.h"
#include "core/window.h"

namespace bp {

// The three steps of an epoch on the run's Network, whose arrays stay the authoritative state
// after each call. Epoch() makes them in their order.
class Engine {
public:
    virtual ~Engine() = default;
    // Patterns 1 to nPatterns-1 forward and backward, each first output fed into the next window.
    virtual void Pass(float Amplitud) = 0;
    // The batch update of W2, then W1, with momentum.
    virtual void Update(float Eta, float Alpha) = 0;
    // The window's row 1 for the next epoch.
    virtual void Wrap(float Amplitud) = 0;
};

template <class Shape>
class ReferenceEngine final : public Engine {
public:
    explicit ReferenceEngine(Network& net) : net_(net) {}
    void Pass(float Amplitud) override { PassPatterns<Shape>(net_, Amplitud); }
    void Update(float Eta, float Alpha) override { UpdateWeights(net_, Eta, Alpha); }
    void Wrap(float Amplitud) override { WrapWindow(net_, Amplitud); }

private:
    Network& net_;
};

// Which engine a run trains with. The two give the same bits; choosing one is a diagnostic.
enum class EngineChoice {
    kFastest,    // the vector engine where the processor has AVX2 and FMA, the reference elsewhere
    kReference,
    kVector,     // only where FastEngineSupported()
};

// The engine a run trains with; allocated with the run's arrays, before any file of the run is read.
// threads: those of the vector engine; 0 lets it choose for the network's size.
template <class Shape>
std::unique_ptr<Engine> MakeEngine(Network& net, EngineChoice choice = EngineChoice::kFastest, int threads = 0) {
    const bool vector = choice == EngineChoice::kVector || (choice == EngineChoice::kFastest && FastEngineSupported());
    if (vector) return MakeFastEngine<Shape>(net, threads);
    return std::make_unique<ReferenceEngine<Shape>>(net);
}

}  // namespace bp
