#pragma once

#include <memory>

#include "storage/network.h"
#include "core/engine.h"

namespace bp {

// Which engine a run trains with. The two give the same bits; choosing one is a diagnostic.
enum class EngineChoice {
    kFastest,    // the vector engine where the processor has AVX2 and FMA, the reference elsewhere
    kReference,
    kVector,     // only where FastEngineSupported()
};

// The engine a run trains with; allocated with the run's arrays, before any file of the run is read.
// threads: those of the vector engine; 0 lets it choose for the network's size.
// For OffsetShape and SymmetricShape. This is the one place that knows both engines.
template <class Shape>
std::unique_ptr<Engine> MakeEngine(Network& net, EngineChoice choice = EngineChoice::kFastest, int threads = 0);

}  // namespace bp
