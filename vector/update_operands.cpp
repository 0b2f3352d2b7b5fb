/*
 * Cuts a layer's lanes and terms into small pieces and feeds them to PackedSums. Allocate fixes
 * the pieces and the buffer sizes, PackTerms lays out the terms with their rounding modes, and
 * Sums widens one piece of lanes at a time and sums it against all the terms. A team's members
 * share the packed terms, so PackTerms must finish before any of them enters Sums; each then works
 * in its own lane buffer and its own columns of the output.
 */
#include "vector/update_operands.h"

#include <algorithm>

#include "vector/buffers.h"
#include "vector/fast_kernels.h"
#include "vector/thread_team.h"

namespace bp::fast {
namespace {

// One piece of lanes, columns c0 to c0 + width - 1 of rows 1 to nP-1, widened to double,
// [P][width] with lanes past nCols 0, which the tiles' steps read in place.
void PackLanes(const float* const* m, int nP, int nCols, int c0, int width, double* dst) {
    // A piece is a narrow column of long rows: without a prefetch each row would wait for memory.
    constexpr int kAhead = 16;
    // With 10 columns, a piece of 4 at column 8 copies 2 and zeroes 2.
    const int full = std::min(width, std::max(nCols - c0, 0));
    for (int P = 1; P < nP; ++P) {
        if (P + kAhead < nP) __builtin_prefetch(m[P + kAhead] + c0);
        const float* row = m[P] + c0;
        double* to = dst + static_cast<std::size_t>(P - 1) * width;
        for (int l = 0; l < full; ++l) to[l] = row[l];
        for (int l = full; l < width; ++l) to[l] = 0.0;
    }
}

// The terms, in pieces of one or two columns, each [P][R].
void PackTermPieces(const float* const* m, int nP, const std::uint8_t* pieces, int nPieces, float* dst) {
    const std::size_t nRows = nP > 1 ? nP - 1 : 0;
    for (int P = 1; P < nP; ++P) {
        const float* row = m[P];
        float* to = dst;
        // A piece starts nRows times its first column into dst: with 5 rows and pieces of 2 and 1,
        // the second starts at float 10.
        for (int q = 0, t0 = 0; q < nPieces; t0 += pieces[q], ++q) {
            const int R = pieces[q];
            for (int r = 0; r < R; ++r) to[(P - 1) * R + r] = row[t0 + r];
            to += nRows * R;
        }
    }
}

}  // namespace

void UpdateOperands::Allocate(int lanes, int terms, int nRows, int members) {
    nLanes_ = lanes, nTerms_ = terms;
    lanePieces_ = NewBuffer<std::uint8_t>(VectorsFor(lanes));
    nLanePieces_ = Pieces(VectorsFor(lanes), terms == 1 ? 6 : 4, lanePieces_.get());
    termPieces_ = NewBuffer<std::uint8_t>(terms);
    nTermPieces_ = Pieces(terms, 2, termPieces_.get());
    modes_ = NewBuffer<std::uint8_t>(static_cast<std::size_t>(nTermPieces_) * ((nRows + kChunk - 1) / kChunk));
    const std::uint8_t* const pieces = lanePieces_.get();
    const int widest = nLanePieces_ > 0 ? *std::max_element(pieces, pieces + nLanePieces_) : 0;
    // Room for the widest piece, as a member packs its pieces one after another into the same
    // buffer. A later nP - 1 must not exceed nRows.
    pieceDoubles_ = static_cast<std::size_t>(nRows) * 4 * widest;
    lanes_ = NewBuffer<double>(pieceDoubles_ * members);
    terms_ = NewBuffer<float>(static_cast<std::size_t>(nRows) * terms);
}

void UpdateOperands::PackTerms(const float* const* termRows, int nP) {
    PackTermPieces(termRows, nP, termPieces_.get(), nTermPieces_, terms_.get());
    ChunkModes(terms_.get(), termPieces_.get(), nTermPieces_, nP > 1 ? nP - 1 : 0, modes_.get());
}

void UpdateOperands::Sums(const float* const* laneRows, int nP, float* out, float* bias, long& careful, int member,
                          int members) {
    // Whole pieces are shared out, so no two members write the same lane: 3 pieces on 2 members go
    // 1 and 2.
    const int p0 = Share(nLanePieces_, member, members), p1 = Share(nLanePieces_, member + 1, members);
    const int nRows = nP > 1 ? nP - 1 : 0;
    double* v = lanes_.get() + pieceDoubles_ * member;
    int lane0 = 0;
    for (int p = 0; p < p0; ++p) lane0 += 4 * lanePieces_[p];
    for (int p = p0; p < p1; lane0 += 4 * lanePieces_[p], ++p) {
        PackLanes(laneRows, nP, nLanes_, lane0, 4 * lanePieces_[p], v);
        PackedSums(v, lanePieces_.get() + p, 1, terms_.get(), termPieces_.get(), nTermPieces_, modes_.get(), nRows,
                   out + lane0, Ld(), careful);
        // The lanes packed for the terms serve again here, before the next piece overwrites them.
        if (bias != nullptr)
            PackedSums(v, lanePieces_.get() + p, 1, nullptr, nullptr, 0, nullptr, nRows, bias + lane0, Ld(), careful);
    }
}

// Splits as Sums does, so a member can go straight on to use the sums it has just written. The
// clipping drops padding lanes: 10 lanes fill 12 places, and the last share ends at 10.
std::pair<int, int> UpdateOperands::Lanes(int member, int members) const {
    const int p0 = Share(nLanePieces_, member, members), p1 = Share(nLanePieces_, member + 1, members);
    int l0 = 0;
    for (int p = 0; p < p0; ++p) l0 += 4 * lanePieces_[p];
    int l1 = l0;
    for (int p = p0; p < p1; ++p) l1 += 4 * lanePieces_[p];
    return {std::min(l0, nLanes_), std::min(l1, nLanes_)};
}

int UpdateOperands::Ld() const { return 4 * VectorsFor(nLanes_); }

}  // namespace bp::fast
