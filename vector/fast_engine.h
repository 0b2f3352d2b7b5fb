#pragma once

// The vector engine: the reference engine's arithmetic, bit for bit, in AVX2 registers.
//
// Its files, one for each concern:
//   fast_engine.cpp      the engine (FastEngine): the pass, and the update handed to VectorUpdate
//   pass_chain.h         the pass sums of a network too large for the small pass (PassChain)
//   vector_update.h      the update (VectorUpdate), its tiles chosen by tile_choice.h (TileChoice)
//   update_operands.h    the update's operands packed for the double tiles (UpdateOperands)
//   buffers.h            its buffers (NewBuffer, FloatBuffer) and pieces
//   fast_rule.h          when a step in double is the reference's; the exponent ranges' bounds
//   exact_activation.h   the activations and error terms, settled or from the reference formula
//   thread_team.h        the threads (ThreadTeam)
// and the kernels, the only units built for AVX2 and FMA, each written against lanes.h:
//   fast_small_pass.h    the whole pass of a small network in one call (SmallPass)
//   fast_chains.h        the pass sums in float lanes (FloatChains)
//   fast_kernels.h       the double lanes' sums (ChainSums, PackedSums), the float tiles
//                        (FloatRowSums) and the momentum rule (ApplyChanges)
//   fast_activation.h    activations and error terms four units to a vector
//
// Its words, one for each idea, in all of these files:
//   step      one accumulation Sum <- float(Sum + a*b), rounded as the reference rounds it: a
//             FusedStep in float lanes (one fused multiply-add and its test), a DoubleStep in
//             double lanes (rounded to float on its bits), a CarefulStep (the whole rule, ties
//             included) or the OneLaneStep of fast_rule.h that they all match.
//   sum       the steps of one accumulator in their order, from its start value (a bias, or 0).
//   lane      the slot of one sum in a vector: eight float lanes to a vector in a chain, four
//             double lanes in the update and in a chain's chunks taken again. A lane type
//             (lanes.h: Floats8, Floats4, Doubles4, Doubles2) is a register and its operations.
//   term      the operand that every lane of a step shares (broadcast), such as a window value in
//             the hidden sums or an error term in the update; the other operand is the lane's own.
//   chain     a pass sum over its terms, lanes across units: the hidden, output and backward
//             sums of each pattern.
//   group     up to four vectors of a chain's lanes run together (FloatChains); up to eight
//             vectors of double lanes in ChainSums; up to eight vectors of units in the
//             activations.
//   test      the exponents of a fused step, which tell when its one rounding is the reference's
//             (fast_chains.h); a chunk where a step fails it is taken again in double lanes.
//   float tile  the update's sums in float lanes read in place, one fused step at a time,
//             watched by the test (FloatRowSums).
//   piece     a share of the update's lanes (up to four vectors, six with one term) or of its
//             terms (one or two).
//   tile      one lane piece by one term piece: at most eight sums over all rows.
//   row       one pattern's values in the update; the update's sums run over rows 1 to nP-1.
//   chunk     kChunk consecutive steps, checked for halfway sums (or for the test) at once; a
//             chunk that met one is taken again with the whole rule (a careful chunk, counted in
//             carefulChunks).
//   mode      how a chunk rounds, from the census of its terms: exact (0 or a power of two),
//             short (at most 16 significant bits) or long.
//   range     the exponent range of a set of floats, which decides whether a pass or an update
//             stays in the normal float range (fast_rule.h) or goes to the reference.
//   stage     one part of the small pass's work on a pattern, named after what it forms
//             (HiddenSums, HiddenActivations, OutputSums, ...).
//   member    one thread of the engine's team; member 0 is the caller.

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
