#include "vector/vector_update.h"

#include <algorithm>

#include "vector/buffers.h"
#include "vector/fast_rule.h"

namespace bp::fast {

VectorUpdate::VectorUpdate(const Dimensions& d, int members)
    : nP_(d.nPatterns),
      nI_(d.nInputNodes),
      nH_(d.nHiddenNodes),
      nO_(d.nOutputNodes),
      nMembers_(members),
      w2LanesOverOutputs_(nO_ >= 4),
      memberCareful_(std::make_unique<MemberCount[]>(members)) {
    const int nRows = nP_ > 1 ? nP_ - 1 : 0;
    hiddenByInput_.Allocate(nH_, nI_, nRows, nMembers_);
    if (w2LanesOverOutputs_)
        w2Operands_.Allocate(nO_, nH_, nRows, 1);
    else
        w2Operands_.Allocate(nH_, nO_, nRows, 1);
}

std::size_t VectorUpdate::W1Floats(const Dimensions& d) {
    return 4 * static_cast<std::size_t>(VectorsFor(d.nHiddenNodes)) * (d.nInputNodes + 1);
}

std::size_t VectorUpdate::W2Floats(const Dimensions& d) {
    const std::size_t hiddenLanes = 4 * static_cast<std::size_t>(VectorsFor(d.nHiddenNodes));
    const std::size_t outputLanes = 4 * static_cast<std::size_t>(VectorsFor(d.nOutputNodes));
    return std::max(hiddenLanes * d.nOutputNodes, outputLanes * (d.nHiddenNodes + 1));
}

std::size_t VectorUpdate::W2BiasFloats(const Dimensions& d) { return 4 * static_cast<std::size_t>(VectorsFor(d.nOutputNodes)); }

bool VectorUpdate::Run(Network& net, const PassRanges* passed, float Eta, float Alpha, const UpdateRoom& room,
                       ThreadTeam& team, long& careful) {
    ExponentRange delta2, out1, delta1, act;
    if (passed != nullptr) {
        // The pass saw every value it wrote; only window row 1, which it merely read, may have
        // changed since.
        delta2 = passed->delta2, out1 = passed->out1, delta1 = passed->delta1, act = passed->act;
        if (nP_ > 1) ScanRows(net.Activaciones, 1, 2, nI_, act);
    } else {
        ScanRows(net.Delta2, 1, nP_, nO_, delta2);
        ScanRows(net.Out1, 1, nP_, nH_, out1);
        ScanRows(net.Delta1, 1, nP_, nH_, delta1);
        ScanRows(net.Activaciones, 1, nP_, nI_, act);
    }
    if (!ProductsSafe(delta2, kUnitRange) || !ProductsSafe(delta2, out1) || !ProductsSafe(delta1, kUnitRange) ||
        !ProductsSafe(delta1, act))
        return false;

    // The sums as [I][hidden lane] and [H][output lane] or [J][hidden lane]; the bias sums after
    // the others where lanes are receiving units, so that a weight's row has its sums at one stride.
    const int nRows = nP_ > 1 ? nP_ - 1 : 0;
    const int ld1 = hiddenByInput_.Ld(), ld2 = w2Operands_.Ld();
    float* s1 = room.w1;
    float* s1Bias = s1 + static_cast<std::size_t>(nI_) * ld1;
    float* s2 = room.w2;
    float* s2Bias = w2LanesOverOutputs_ ? s2 + static_cast<std::size_t>(nH_) * ld2 : room.w2Bias;
    // Few lanes: float tiles read the rows where they stand, and packing them would cost more than
    // it saves. W2's sums are few beside W1's and stay on one thread.
    if (w2LanesOverOutputs_) {
        if (nO_ <= TileChoice::kFloatLanes) {
            FloatRowSums(net.Delta2 + 1, nO_, net.Out1 + 1, nH_, nRows, s2, ld2, s2Bias, careful);
        } else {
            w2Operands_.PackTerms(net.Out1, nP_);
            w2Operands_.Sums(net.Delta2, nP_, s2, s2Bias, careful);
        }
    } else {
        if (nH_ <= TileChoice::kFloatLanes) {
            FloatRowSums(net.Out1 + 1, nH_, net.Delta2 + 1, nO_, nRows, s2, ld2, nullptr, careful);
        } else {
            w2Operands_.PackTerms(net.Delta2, nP_);
            w2Operands_.Sums(net.Out1, nP_, s2, nullptr, careful);
        }
        FloatRowSums(net.Delta2 + 1, nO_, nullptr, 0, nRows, nullptr, 0, s2Bias, careful);
    }

    for (int J = 0; J < nO_; ++J) {
        if (w2LanesOverOutputs_) {
            ApplyChanges(net.W2[J], net.Delw2[J], s2 + J, ld2, nH_ + 1, Eta, Alpha);
        } else {
            ApplyChanges(net.W2[J], net.Delw2[J], s2 + J * ld2, 1, nH_, Eta, Alpha);
            ApplyChanges(net.W2[J] + nH_, net.Delw2[J] + nH_, s2Bias + J, 1, 1, Eta, Alpha);
        }
    }
    // A wide layer's first vector of lanes tells first whether float tiles pay, unless they paid
    // last time; the lanes it did are not done again.
    if (w1Tiles_.TryFloat(nH_, nMembers_)) {
        const auto pays = [&](int lanes, long failed) { return TileChoice::Pays(failed, FloatRowChunks(lanes, nI_, nRows)); };
        const long before = careful;
        const int probed = w1Tiles_.ProbeLanes(nH_);
        if (probed > 0) FloatRowSums(net.Delta1 + 1, probed, net.Activaciones + 1, nI_, nRows, s1, ld1, s1Bias, careful);
        if (probed == 0 || pays(probed, careful - before)) {
            FloatRowSums(net.Delta1 + 1, nH_, net.Activaciones + 1, nI_, nRows, s1, ld1, s1Bias, careful, probed);
            w1Tiles_.FloatTilesRan(nH_, pays(nH_, careful - before));
            ApplyW1Changes(net, 0, nH_, s1, Eta, Alpha);
            return true;
        }
        w1Tiles_.ProbeFailed();
    }
    w1Tiles_.PackedTilesRan();
    hiddenByInput_.PackTerms(net.Activaciones, nP_);
    team.Run([&](int t) {
        memberCareful_[t].careful = 0;
        hiddenByInput_.Sums(net.Delta1, nP_, s1, s1Bias, memberCareful_[t].careful, t, nMembers_);
        const auto [H0, H1] = hiddenByInput_.Lanes(t, nMembers_);
        ApplyW1Changes(net, H0, H1, s1, Eta, Alpha);
    });
    for (int t = 0; t < nMembers_; ++t) careful += memberCareful_[t].careful;
    return true;
}

void VectorUpdate::ApplyW1Changes(Network& net, int H0, int H1, const float* s1, float Eta, float Alpha) const {
    const int ld1 = hiddenByInput_.Ld();
    for (int H = H0; H < H1; ++H) ApplyChanges(net.W1[H], net.Delw1[H], s1 + H, ld1, nI_ + 1, Eta, Alpha);
}

}  // namespace bp::fast
