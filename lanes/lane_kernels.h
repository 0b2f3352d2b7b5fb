#pragma once

#include <cstddef>
#include <cstdint>

#include "vector/fast_kernels.h"

// The kernels of many networks of one shape trained side by side: lane k of every vector holds
// network k's value of the same weight, unit or window place, so that every step of one network
// is one lane of one vector step, and eight networks walk their chains of dependent steps at once.
// Built for AVX2 and FMA in a unit of its own (lane_kernels.cpp), which shares no inline code with
// the rest; call only where FastEngineSupported() holds.
//
// Every value is held as a double (a float widened, exactly): [row][unit][lane], eight lanes of a
// unit one after the other, 64 bytes. A step Sum <- float(Sum + a*b) forms Sum + a*b in a double
// fused multiply-add and rounds it to float on its bits: the product of two floats is exact in
// double, and the result is the reference's unless the double sum lies halfway between two floats
// (fast_rule.h's argument). A block of sums (four units of a pattern, or in the update a chunk of
// rows) where a step of one lane met such a point is taken again with fast_rule.h's whole rule,
// which settles it exactly. A sum of two floats alone (the update's bias sums, a weight plus its
// change) is rounded to nearest in double and then to float, which is always the reference's. All of that
// holds while every partial sum stays in the normal float range, which the caller ensures from each
// lane's exponent ranges, and otherwise hands that lane's pass or update to the reference.
// Activations and error terms are those of fast_activation.h, each lane with its own amplitude's
// curve; a unit of a lane that they leave unsettled takes the reference formula for that lane.
namespace bp::group {

inline constexpr int kLanes = 8;
using LaneMask = unsigned;  // bit k: lane k

// A group's values, each [row][unit][lane] as doubles.
struct LaneRows {
    int nP, nI, nH, nO;
    const double* W1;      // [H][nI + 1]: weights from the inputs, then the bias
    const double* W2;      // [J][nH + 1]
    const double* W2T;     // [H][J]: W2 without its biases, by hidden unit, for the backward sums
    const double* target;  // [P][J]
    double* Act;           // [P][I], rows 0 to nP
    double* Out1;          // [P][H]
    double* Out2;          // [P][J]
    double* Delta1;        // [P][H]
    double* Delta2;        // [P][J]
};

inline std::size_t At(int row, int unit, int width) {
    return (static_cast<std::size_t>(row) * width + unit) * kLanes;
}

// Each lane's curve, f(s) = G/(1 + e^-s) - b and the error term's k = 1/G (fast_activation.h's
// Curve), lane by lane; a lane without a curve (zero or non-finite amplitude) holds any finite one
// and is left to the reference whole.
struct LaneCurves {
    alignas(32) double G[kLanes], b[kLanes], A[kLanes], k[kLanes];
};

// The reference's rules, from the caller: this unit shares no inline code with the others.
struct LaneFormulas {
    void* context;
    float (*f)(void* context, int lane, float s);
    float (*d)(void* context, int lane, float o, float e);
    float (*outputD)(void* context, int lane, float o, float target);
};

// What a pass wrote, lane by lane, as magnitude bits: least holds the smallest magnitude less one
// (0xFFFFFFFF where all were 0), most the largest, of Out1, Delta1, Out2 and Delta2 over all
// patterns; the caller starts them so.
struct LanePassRanges {
    std::uint32_t least[4][kLanes], most[4][kLanes];
    long units = 0;     // activations and error terms from the reference formulas
    long blocks = 0;    // blocks of sums taken again with the whole rule
};
enum LaneArray { kOut1, kDelta1, kOut2, kDelta2 };

// Patterns 1 to nP-1 of the lanes in `lanes`, as the reference passes them; the others' values are
// left as they come out. Each lane's products must stay within fast_rule.h's bounds for its result
// to stand (the caller checks that on the ranges afterwards and else passes that lane again).
void LanePass(const LaneRows& rows, const LaneCurves& curves, LaneMask lanes, const LaneFormulas& reference,
              LanePassRanges& ranges);

// The batch update of W2, then W1, with each lane's Eta and Alpha (doubles widened from floats), for
// the lanes in `lanes`; W1, W2 and their changes Delw1, Delw2 are [unit][term + 1] as in LaneRows,
// and W2T is made again from the new W2. Returns the lanes left as they were because a change left
// the normal float range: the caller updates them with the reference. Every lane's operands must
// pass fast_rule.h's bounds. scratch: UpdateScratch doubles; again counts the blocks of sums taken
// again with the whole rule.
LaneMask LaneUpdate(const LaneRows& rows, double* W1, double* Delw1, double* W2, double* Delw2, double* W2T,
                    const double* Eta, const double* Alpha, LaneMask lanes, double* scratch, long& again);
std::size_t UpdateScratch(int nI, int nH, int nO);

}  // namespace bp::group
