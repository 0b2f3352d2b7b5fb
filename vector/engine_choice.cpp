/*
 * Builds the engine that a run trains with, vector or reference.
 */
#include "vector/engine_choice.h"

#include "core/activation.h"
#include "core/reference_engine.h"
#include "vector/fast_engine.h"

namespace bp {

template <class Shape>
std::unique_ptr<Engine> MakeEngine(Network& net, EngineChoice choice, int threads) {
    // Only kFastest asks the processor; kVector skips the test, so its caller must have made it.
    const bool vector = choice == EngineChoice::kVector || (choice == EngineChoice::kFastest && FastEngineSupported());
    if (vector) return MakeFastEngine<Shape>(net, threads);
    return std::make_unique<ReferenceEngine<Shape>>(net);
}

// The template's body is visible only here, so a further shape needs its own line to link.
template std::unique_ptr<Engine> MakeEngine<OffsetShape>(Network&, EngineChoice, int);
template std::unique_ptr<Engine> MakeEngine<SymmetricShape>(Network&, EngineChoice, int);

}  // namespace bp
