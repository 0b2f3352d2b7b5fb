#pragma once

#include <memory>

#include "storage/network.h"
#include "core/fast_engine.h"
#include "core/reference_engine.h"

namespace bp {

// What the training loop needs of an engine: one epoch's pattern pass, then its weight update.
// An engine works on the run's Network, whose arrays stay the authoritative state after each call.
class Engine {
public:
    virtual ~Engine() = default;
    virtual void Pass(float Amplitud) = 0;
    virtual void Update(float Eta, float Alpha) = 0;
};

template <class Shape>
class ReferenceEngine final : public Engine {
public:
    explicit ReferenceEngine(Network& net) : net_(net) {}
    void Pass(float Amplitud) override { PassPatterns<Shape>(net_, Amplitud); }
    void Update(float Eta, float Alpha) override { UpdateWeights(net_, Eta, Alpha); }

private:
    Network& net_;
};

// The engine a run trains with; allocated with the run's arrays, before any file of the run is read.
// The vector engine where the processor has AVX2 and FMA, the reference elsewhere.
template <class Shape>
std::unique_ptr<Engine> MakeEngine(Network& net) {
    if (FastEngineSupported()) return MakeFastEngine<Shape>(net);
    return std::make_unique<ReferenceEngine<Shape>>(net);
}

}  // namespace bp
