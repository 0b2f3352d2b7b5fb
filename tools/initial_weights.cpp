/*
 * Owns the two weight matrices for as long as an InitialWeights lives, and fills them from a
 * seeded generator. The loops' order is part of the result, since every weight takes the next
 * draw.
 */
#include "tools/initial_weights.h"

namespace bp {

namespace {

class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
    std::uint64_t Next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }

private:
    std::uint64_t state_;
};

// An odd numerator keeps the draws symmetric about 0 and lets them reach both ends of the range.
float Weight(std::uint64_t draw, double range) {
    // The shift leaves 24 bits, so u runs from 0 to 16777215: u = 0 gives -range and u = M gives
    // range.
    constexpr double M = 16777215.0;
    const double u = static_cast<double>(draw >> 40);
    return static_cast<float>((2.0 * u - M) / M * range);
}

}  // namespace

InitialWeights::InitialWeights(const Dimensions& d) : dims(d) {
    try {
        AllocateMatrix(&W1, dims.nHiddenNodes, dims.nInputNodes + 1);
        AllocateMatrix(&W2, dims.nOutputNodes, dims.nHiddenNodes + 1);
    } catch (...) {
        // No destructor runs for an object whose constructor throws, so what was already allocated
        // has to be freed here.
        Release();
        throw;
    }
}

InitialWeights::~InitialWeights() { Release(); }

void InitialWeights::Release() {
    FreeMatrix(W1, dims.nHiddenNodes);
    FreeMatrix(W2, dims.nOutputNodes);
}

void DrawInitialWeights(InitialWeights& w, std::uint64_t seed, double range) {
    SplitMix64 rng(seed);
    const int nI = w.dims.nInputNodes, nH = w.dims.nHiddenNodes, nO = w.dims.nOutputNodes;
    for (int H = 0; H < nH; ++H)
        for (int I = 0; I <= nI; ++I) w.W1[H][I] = Weight(rng.Next(), range);
    for (int J = 0; J < nO; ++J)
        for (int H = 0; H <= nH; ++H) w.W2[J][H] = Weight(rng.Next(), range);
}

}  // namespace bp
