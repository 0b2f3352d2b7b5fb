#pragma once

#include <cstddef>
#include <memory>

#include "storage/network.h"
#include "vector/fast_kernels.h"
#include "vector/thread_team.h"
#include "vector/tile_choice.h"
#include "vector/update_operands.h"

// The vector engine's batch update: W2, then W1, with momentum, bit for bit the reference's
// UpdateWeights. Built without AVX2; its sums run in fast_kernels.h's kernels.
namespace bp::fast {

// What a fast pass wrote, as it wrote it, for the update that follows: the exponent ranges of
// Out1, Delta1, Delta2 and of every window value.
struct PassRanges {
    ExponentRange out1, delta1, delta2, act;
};

// Where the update leaves its sums: room that the pass lends between passes, of at least
// W1Floats, W2Floats and W2BiasFloats floats.
struct UpdateRoom {
    float* w1;
    float* w2;
    float* w2Bias;
};

class VectorUpdate {
public:
    // For a network of dimensions d, W1's sums shared out among `members` threads. StorageError
    // on failure.
    VectorUpdate(const Dimensions& d, int members);

    static std::size_t W1Floats(const Dimensions& d);
    static std::size_t W2Floats(const Dimensions& d);
    static std::size_t W2BiasFloats(const Dimensions& d);

    // The update on net's arrays, with the ranges of the pass just made when it was fast (null
    // otherwise: they are scanned here). Returns false, having written nothing, where an
    // operand's range could take a sum out of the normal float range: the caller then takes the
    // reference's update. Inputs: the rows 1 to nP-1 of Delta1, Delta2, Out1 and Activaciones;
    // outputs: W1, W2, Delw1, Delw2. team runs W1's sums when it has more than one member (as
    // many as given to the constructor); careful counts the chunks taken again.
    bool Run(Network& net, const PassRanges* passed, float Eta, float Alpha, const UpdateRoom& room, ThreadTeam& team,
             long& careful);

private:
    void ApplyW1Changes(Network& net, int H0, int H1, const float* s1, float Eta, float Alpha) const;

    const int nP_, nI_, nH_, nO_;
    const int nMembers_;
    // Lanes over hidden units and inputs as terms for W1; for W2 lanes over outputs and hidden
    // units as terms when outputs fill a vector, the other way round when not.
    const bool w2LanesOverOutputs_;
    UpdateOperands hiddenByInput_, w2Operands_;
    TileChoice w1Tiles_;
    struct alignas(64) MemberCount {
        long careful = 0;
    };
    std::unique_ptr<MemberCount[]> memberCareful_;
};

}  // namespace bp::fast
