#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

// The update's operands for one layer, packed for fast_kernels.h's PackedSums: rows 1 to nP-1 of
// a lane matrix widened to double, a piece of lanes at a time, and of a term matrix in pieces of
// one or two columns, with each chunk's rounding mode. Built without AVX2.
namespace bp::fast {

class UpdateOperands {
public:
    // Lanes in pieces of at most four vectors (six when there is one term), terms in pieces of
    // at most two: at most eight accumulators a tile, enough to hide a step's latency of about
    // seven cycles, few enough to stay in registers. A piece's lanes are packed just before its
    // tiles run, into a buffer of one piece for each of `members`. StorageError on failure.
    void Allocate(int lanes, int terms, int nRows, int members);

    // Packs rows 1 to nP-1 of termRows, the terms; before every Sums.
    void PackTerms(const float* const* termRows, int nP);

    // Sums of rows 1 to nP-1 of laneRows (lanes) by the packed terms: out[t*Ld() + L], and with
    // bias, the lanes' sums alone: bias[L]. Member `member` of a team of `members` takes its share
    // of the lane pieces, all of them when there is one. careful counts the careful chunks.
    void Sums(const float* const* laneRows, int nP, float* out, float* bias, long& careful, int member = 0,
              int members = 1);

    // The lanes [first, end) of a member's share.
    std::pair<int, int> Lanes(int member, int members) const;

    // The stride of Sums' out between terms: the lanes rounded up to whole vectors of four.
    int Ld() const;

private:
    int nLanes_ = 0, nTerms_ = 0;
    int nLanePieces_ = 0, nTermPieces_ = 0;
    std::unique_ptr<std::uint8_t[]> lanePieces_, termPieces_, modes_;
    std::size_t pieceDoubles_ = 0;
    std::unique_ptr<double[]> lanes_;
    std::unique_ptr<float[]> terms_;
};

}  // namespace bp::fast
