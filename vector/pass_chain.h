#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "vector/buffers.h"
#include "vector/fast_chains.h"

// One of the pass's sums for every pattern of a network too large for the small pass, run through
// fast_chains.h's FloatChains: lanes across units, their terms one shared row, each lane starting
// from its own value (or 0), in groups of vectors of eight float lanes. Built without AVX2.
namespace bp::fast {

class PassChain {
public:
    // For nLanes lanes of nTerms terms, with withInit a start value for each lane. The weights'
    // storage doubles as room of at least updateFloats floats for the update's sums (UpdateSums).
    // The lanes are shared out among `members`, each member's lanes in groups of their own.
    // StorageError on failure.
    void Allocate(int nLanes, int nTerms, bool withInit, std::size_t updateFloats, int members);

    // weight(L, i) for lane L and term i; start(L) for lane L's start value. Lanes past the last
    // repeat it, so that they flag a step only where a real lane does.
    template <class Weight, class Start>
    void Pack(Weight weight, Start start) {
        float* dst = weights_.Floats();
        for (int g = 0, lane0 = 0; g < static_cast<int>(groups_.size()); ++g) {
            bool zero = false;
            for (int v = 0; v < groups_[g].vectors; ++v, lane0 += 8) {
                for (int i = 0; i < nTerms_; ++i, dst += 8) {
                    for (int l = 0; l < 8; ++l) {
                        dst[l] = weight(std::min(lane0 + l, nLanes_ - 1), i);
                        zero = zero || dst[l] == 0;
                    }
                }
            }
            groups_[g].zeroWeights = zero;
        }
        if (init_) {
            for (int L = 0; L < static_cast<int>(width_); ++L) init_.Floats()[L] = start(std::min(L, nLanes_ - 1));
        }
    }

    // Every lane's sum over terms, or with member >= 0 that member's share: out[L] for its lanes
    // (rounded up to whole vectors). careful counts the chunks taken again.
    void Sums(const float* terms, float* out, long& careful, int member = -1) const;

    // The lanes [first, end) of a member's share.
    std::pair<int, int> Lanes(int member) const { return {parts_[member].lane0, parts_[member].lane1}; }
    // The lanes rounded up to whole vectors of eight.
    std::size_t Width() const { return width_; }
    // The weights' storage, free between a pass and the next Pack, for the update's sums.
    float* UpdateSums() const { return weights_.Floats(); }

private:
    struct Part {
        int group0, nGroups;
        std::size_t weight0;
        int lane0, lane1;
    };
    int nLanes_ = 0, nTerms_ = 0;
    std::size_t width_ = 0;
    std::vector<FloatGroup> groups_;
    std::vector<Part> parts_;
    FloatBuffer weights_, init_;
};

}  // namespace bp::fast
