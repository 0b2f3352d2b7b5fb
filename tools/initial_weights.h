#pragma once

#include <cstdint>

#include "storage/matrix.h"
#include "storage/network.h"

namespace bp {

// The trainers allocate W1 with nInputNodes+1 and W2 with nHiddenNodes+1 columns, and Out2 with
// nOutputNodes columns, each at most one block; larger sizes end a trainer's run at allocation.
inline constexpr long kMaxInitialInputNodes = kMaxBlockElements - 1;
inline constexpr long kMaxInitialHiddenNodes = kMaxBlockElements - 1;
inline constexpr long kMaxInitialOutputNodes = kMaxBlockElements;
inline constexpr double kDefaultWeightRange = 0.5;

// W1 and W2 alone, in the trainers' storage: sizes whose weights it cannot hold are refused here
// too (StorageError).
class InitialWeights {
public:
    explicit InitialWeights(const Dimensions& d);
    ~InitialWeights();
    InitialWeights(const InitialWeights&) = delete;
    InitialWeights& operator=(const InitialWeights&) = delete;

    const Dimensions dims;  // nPatterns is not used
    MATRIX W1 = nullptr;    // nHiddenNodes x (nInputNodes+1), bias last
    MATRIX W2 = nullptr;    // nOutputNodes x (nHiddenNodes+1), bias last

private:
    void Release();
};

// Fills w with weightgen's weights for a seed: every weight uniform in [-range, range].
// The generator is fixed so that a seed gives the same weights on every machine: SplitMix64 on a
// 64-bit state that starts at the seed. Each weight takes the top 24 bits u of one draw and is
// range * (2u - M) / M with M = 2^24 - 1, formed in double and rounded to float once. Weights are
// drawn in file order: W1 row by row (bias last), then W2 row by row.
// Preconditions: range > 0 and finite; w's sizes within the maxima above.
void DrawInitialWeights(InitialWeights& w, std::uint64_t seed, double range);

}  // namespace bp
