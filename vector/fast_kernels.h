#pragma once

#include <cstdint>

// The vector kernels of the fast engine. They are compiled for AVX2 and FMA in a unit of their own that
// shares no inline code with the rest of the trainer, so that a processor without them never
// meets one of their instructions; call them only when FastEngineSupported() holds.
//
// Every kernel forms sums Sum <- float(Sum + a*b) of float operands in double lanes, each lane
// keeping its own terms in their given order. The product of two floats is exact in double, and
// the double sum s is rounded to float by integer arithmetic on its bits. That matches the
// extended-precision step of the reference except where s lies exactly halfway between two
// floats: a chunk of steps that met such a tie is taken again with the whole rule of fast_rule.h.
// The match also needs every partial sum to be a normal float, which the caller ensures from the
// operands' exponent ranges (see fast_rule.h).
namespace bp::fast {

// Half a float unit in the last place, and the bits below a float's last place, in a double's
// fraction field (normal range).
inline constexpr std::uint64_t kHalfUlp = std::uint64_t{1} << 28;
inline constexpr std::uint64_t kBelowUlp = (std::uint64_t{1} << 29) - 1;
// A double unit is 2^11 units of the 64-bit significand: a halfway sum's rounding error e, scaled
// by this, crosses half a double unit exactly where e crosses half a 64-bit unit.
inline constexpr double kTieNudge = 2048.0;

// The fused float step's test (fast_chains.h): t = (Sum - w) - ((E_a - 143) << 23) on the bits,
// gathered by OR over a chunk of steps, passes while these bits of it stay clear.
inline constexpr std::uint32_t kStepTestBits = 0x70000000u;
inline constexpr std::uint32_t kStepTestOffset = 143u << 23;

// The longest chain of steps a kernel takes: the block rule bounds every row, and so every count
// of terms and rows, by this; the exactness bounds of fast_rule.h rely on it as well.
inline constexpr int kMaxTerms = 16383;

// Ends the program with a message naming the kernel limit that a caller passed: a kernel meets
// its limits or gives no result at all. Defined outside the AVX2 unit.
[[noreturn]] void KernelLimitExceeded(const char* what);

// Biased float exponents of the nonzero values seen: lo counts a subnormal as exponent 1, hi
// keeps its raw 0; an infinity or NaN shows as 255. Nothing seen: lo 255, hi 0.
struct ExponentRange {
    int lo = 255;
    int hi = 0;
    bool Empty() const { return lo == 255 && hi == 0; }
};

// Widens range by elements [0, nCols) of rows [firstRow, endRow).
void ScanRows(const float* const* rows, int firstRow, int endRow, int nCols, ExponentRange& range);

// ChainSums: sums whose lanes lie across units and whose terms are one shared row, in double lanes.
//   Inputs   packed: the lanes' operands, group after group; group g has groupVectors[g] (1 to 8)
//            vectors of 4 lanes, stored term by term, [i][4*K] (floats, or doubles for T = double).
//            init: each lane's start value, 4*K a group (null: 0). terms: nTerms shared terms.
//   Outputs  out[L] = init[L], then for i from 0 to nTerms-1 the step with packed(L, i) * terms[i],
//            each lane rounded as the reference's MulAdd; 4*K floats a group. carefulChunks grows
//            by the chunks that met a tie and were taken again with the whole rule.
//   Preconditions  nTerms <= kMaxTerms; every product and start within fast_rule.h's bounds
//            (ProductsSafe, StartSafe), which the caller checks on the operands' ranges.
//   To the reference  nothing: a tie is settled here by the whole rule. The pass's chains
//            (fast_chains.h) take their doubtful chunks again through this.
void ChainSums(const float* packed, const double* init, const std::uint8_t* groupVectors, int nGroups,
               const float* terms, int nTerms, float* out, long& carefulChunks);

// PackedSums: the update's sums over rows in double tiles, both operands packed.
//   Inputs   v: the lanes, floats widened to double, in pieces of pieceVectors[p] vectors of 4
//            (K at most 4, or 6 with one term), each piece row by row, [P][4*K]. b: the terms in
//            pieces of pieceTerms[q] (1 or 2), each [P][R]; null stands for the constant 1 (one
//            term, pieces of up to 6 vectors). modes[q*nChunks + c]: ChunkModes' verdict on chunk
//            c of term piece q.
//   Outputs  out[t*ldOut + L] = the sum over P < nRows of b(P, t) * v(P, L) in row order, for
//            every term t and lane L, rounded step by step as the reference's MulAdd.
//            carefulChunks grows by the chunks taken again with the whole rule.
//   Preconditions  nRows <= kMaxTerms; both operands' ranges pass ProductsSafe.
//   To the reference  nothing: ties are settled here.
void PackedSums(const double* v, const std::uint8_t* pieceVectors, int nVecPieces, const float* b,
                const std::uint8_t* pieceTerms, int nTermPieces, const std::uint8_t* modes, int nRows, float* out,
                int ldOut, long& carefulChunks);

// FloatRowSums: the update's sums in float tiles, both operands read in place.
//   Inputs   laneRows[P][L] for rows P < nRows and lanes L < nLanes; termRows[P][t] for terms
//            t < nTerms (null with nTerms 0); the rows as the network holds them.
//   Outputs  out[t*ldOut + L] = the sum over P of termRows[P][t] * laneRows[P][L] in row order,
//            and with unitOut, unitOut[L] = the sum over P of laneRows[P][L] (the constant 1 as
//            term); only lanes from firstLane (a multiple of 8) to nLanes are written. Each step
//            is one fused step, tested from the exponents as the pass's chains are
//            (fast_chains.h); a chunk with a failed test is taken again in double lanes for the
//            lanes that failed it, and with the whole rule if one of its steps was a tie there;
//            carefulChunks counts those chunks.
//   Preconditions  nRows <= kMaxTerms; the ranges of both operands pass ProductsSafe.
//   To the reference  nothing: every doubt is settled here.
void FloatRowSums(const float* const* laneRows, int nLanes, const float* const* termRows, int nTerms, int nRows,
                  float* out, int ldOut, float* unitOut, long& carefulChunks, int firstLane = 0);
// The chunks of rows that FloatRowSums tests, one vector of lanes by up to eight terms each.
// Failed tests are far more common than halfway sums, and each sends its chunk's failing lanes to
// double lanes: short chunks keep that work small.
inline constexpr int kFloatChunk = 8;
inline long FloatRowChunks(int nLanes, int nTerms, int nRows) {
    return static_cast<long>((nLanes + 7) / 8) * ((nTerms + 7) / 8) * ((nRows + kFloatChunk - 1) / kFloatChunk);
}

// The momentum rule of the reference's ApplyChange for n weights: w[i] and its memory d[i] with
// the epoch sum sums[i * stride].
void ApplyChanges(float* w, float* d, const float* sums, int stride, int n, float Eta, float Alpha);

// The reference's ApplyChange itself for one weight, for those that ApplyChanges leaves: one rule,
// not a copy, built outside the AVX2 objects, which share no inline code with the rest.
void ReferenceChange(float& w, float& d, float Sum, float Eta, float Alpha);

// How each chunk of kChunk rows of each term piece rounds, from how many of its terms are 0 or
// a power of two, or have few significant bits; modes needs (nRows + kChunk - 1) / kChunk bytes
// per piece.
void ChunkModes(const float* b, const std::uint8_t* pieceTerms, int nPieces, int nRows, std::uint8_t* modes);
inline constexpr int kChunk = 32;

}  // namespace bp::fast
