#pragma once

#include <memory>

#include "storage/network.h"

namespace bp {

class Engine;

// Whether this processor can run the vector engine (it needs AVX2 and FMA); asked at run time.
bool FastEngineSupported();

// The vector engine: after every Pass and Update the network's arrays hold, bit for bit, what the
// reference engine leaves. Its buffers are obtained here, sized from the network's dimensions,
// and a failure raises StorageError; it reads no weight here, since none is loaded yet.
// Only for a processor where FastEngineSupported() holds. With threads > 1 a large network's
// pass and update are shared out among that many threads (fewer where there is too little to
// share); the bits stay the same. threads 0: as many as pay for the network's size.
template <class Shape>
std::unique_ptr<Engine> MakeFastEngine(Network& net, int threads = 0);

// The threads that MakeFastEngine takes for a network when left to choose.
int DefaultThreads(const Dimensions& dims);

// What a vector engine did so far: steps it made itself, steps it handed to the reference
// because an operand could take a sum out of the normal float range (or was not finite), and
// chunks of steps it took again (in double lanes, or with the whole rule) because one of their steps
// was a tie or a fused float step whose exponents left it in doubt, and units whose
// activation or error term it took from the reference formula because their float could depend on
// the exponential's last bits or on the extended-precision roundings; and the patterns of a small
// network that it took whole from the reference because a step could round otherwise.
struct FastEngineCounts {
    long fastPasses = 0;
    long referencePasses = 0;
    long fastUpdates = 0;
    long referenceUpdates = 0;
    long carefulChunks = 0;
    long referenceUnits = 0;
    long carefulPatterns = 0;
};

// The counts of a vector engine; null for any other engine.
const FastEngineCounts* CountsOf(const Engine& engine);

}  // namespace bp
