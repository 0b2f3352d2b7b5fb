#pragma once

#include <memory>

#include "storage/network.h"

// Up to eight networks of one shape trained side by side, network k in lane k of every vector of
// the kernels of lane_kernels.h: after every epoch each network's state is, bit for bit, what the
// reference engine leaves when it trains that network alone. A lane whose step is in doubt is
// handed to the reference's rule for that lane alone: a unit to the formula, a whole pass or update
// to the reference engine's own functions on that lane's network.
namespace bp {

// Whether this processor runs the lanes' kernels (AVX2 and FMA), and whether networks of these
// sizes train in lanes: small ones, the sizes that are trained by the dozen.
bool LanesSupported();
bool LanesFit(const Dimensions& dims);
// Whether networks of these sizes train faster side by side than one by one with the vector
// engine: few hidden units by inputs, one or two outputs (measured with bench/lanes_bench.cpp,
// the README's speed table). Implies LanesFit.
bool LanesPay(const Dimensions& dims);

// What a group did so far, lane by lane summed: epochs' passes and updates made in lanes or by the
// reference (a lane whose ranges could take a sum out of the normal float range); blocks of sums
// taken again with the whole rule of fast_rule.h because a sum was halfway between two floats;
// units whose activation or error term came from the reference formula.
struct LaneCounts {
    long lanePasses = 0, referencePasses = 0;
    long laneUpdates = 0, referenceUpdates = 0;
    long exactBlocks = 0, referenceUnits = 0;
};

template <class Shape>
class LaneGroup {
public:
    static constexpr int kLanes = 8;

    // A group for networks of these sizes (LanesFit); its storage is obtained here, and a failure
    // raises StorageError. Only where LanesSupported().
    explicit LaneGroup(const Dimensions& dims);
    ~LaneGroup();
    LaneGroup(const LaneGroup&) = delete;
    LaneGroup& operator=(const LaneGroup&) = delete;

    // Lane k (free) takes net, of the group's sizes, as it stands: weights and patterns read,
    // window seeded. The network must outlive the lane; its arrays are out of date until Detach,
    // except Out2, which every Epoch writes.
    void Attach(int k, Network& net, float Amplitud, float Eta, float Alpha);
    // Lane k's whole state written back to its network; the lane is free after.
    void Detach(int k);
    bool Attached(int k) const;

    // Lane k's whole state written to its network, which stays in the lane.
    void Sync(int k);

    // One epoch of every attached network: the pass, the update, the window's wrap. Every attached
    // network's Out2 then holds the epoch's outputs, for the error measure.
    void Epoch() {
        Pass();
        Update();
        Wrap();
    }
    // The epoch's three steps, as an engine makes them; after Pass every attached network's Out2
    // holds the pass's outputs.
    void Pass();
    void Update();
    void Wrap();

    LaneCounts counts;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace bp
