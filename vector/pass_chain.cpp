#include "vector/pass_chain.h"

#include <cstdint>

#include "vector/thread_team.h"

namespace bp::fast {

void PassChain::Allocate(int nLanes, int nTerms, bool withInit, std::size_t updateFloats, int members) {
    nLanes_ = nLanes, nTerms_ = nTerms;
    const int vectors = (nLanes + 7) / 8;
    std::vector<std::uint8_t> sizes(vectors);
    for (int t = 0; t < members; ++t) {
        const int v0 = Share(vectors, t, members), v1 = Share(vectors, t + 1, members);
        // The widest group four vectors of eight float lanes: they hide the latency of a step (five
        // cycles against about three of issue) and stay in the registers.
        const int n = v1 > v0 ? Pieces(v1 - v0, kFloatGroupVectors, sizes.data()) : 0;
        parts_.push_back(Part{static_cast<int>(groups_.size()), n, 8 * static_cast<std::size_t>(v0) * nTerms, 8 * v0,
                              std::min(8 * v1, nLanes)});
        for (int g = 0; g < n; ++g) groups_.push_back(FloatGroup{sizes[g], false});
    }
    width_ = 8 * static_cast<std::size_t>(vectors);
    weights_.Allocate(std::max(width_ * nTerms, updateFloats));
    if (withInit) init_.Allocate(width_);
}

void PassChain::Sums(const float* terms, float* out, long& careful, int member) const {
    const Part whole{0, static_cast<int>(groups_.size()), 0, 0, nLanes_};
    const Part& part = member < 0 ? whole : parts_[member];
    FloatChains(weights_.Floats() + part.weight0, init_ ? init_.Floats() + part.lane0 : nullptr,
                groups_.data() + part.group0, part.nGroups, terms, nTerms_, out + part.lane0, careful);
}

}  // namespace bp::fast
