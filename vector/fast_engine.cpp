// The vector engine: the reference engine's arithmetic, bit for bit, in AVX2 registers.
//
// Its words, one for each idea, here and in fast_kernels.{h,cpp}, fast_chains.{h,cpp} and fast_rule.h:
//   step      one accumulation Sum <- float(Sum + a*b), rounded as the reference rounds it.
//   sum       the steps of one accumulator in their order, from its start value (a bias, or 0).
//   lane      the slot of one sum in a vector: eight float lanes to a vector in a chain, four
//             double lanes in the update and in a chain's chunks taken again.
//   term      the operand that every lane of a step shares (broadcast), such as a window value in
//             the hidden sums or an error term in the update; the other operand is the lane's own.
//   chain     a pass sum over its terms, lanes across units: the hidden, output and backward
//             sums of each pattern.
//   group     up to four vectors of a chain's lanes run together (FloatChains); up to eight
//             vectors of double lanes in ChainSums.
//   test      the exponents of a chain's fused float step, which tell when its one rounding is
//             the reference's (fast_chains.h); a vector's chunk where a step fails it is taken
//             again in double lanes with ChainSums.
//   float tile  the update's sums in float lanes read in place, one fused multiply-add a step,
//             watched by the exponents of its operands (FloatRowSums).
//   piece     a share of the update's lanes (up to four vectors, six with one term) or of its
//             terms (one or two).
//   tile      one lane piece by one term piece: at most eight sums over all rows.
//   row       one pattern's values in the update; the update's sums run over rows 1 to nP-1.
//   chunk     kChunk consecutive steps, checked for halfway sums (or in a chain for the test) at
//             once; a chunk that met one is taken again with the whole rule (a careful chunk,
//             counted in carefulChunks).
//   mode      how a chunk rounds, from the census of its terms: exact (0 or a power of two),
//             short (at most 16 significant bits) or long.
//   range     the exponent range of a set of floats, which decides whether a pass or an update
//             stays in the normal float range (fast_rule.h) or goes to the reference.
//   member    one thread of the engine's team; member 0 is the caller.
//
#include "vector/fast_engine.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/usable_cpus.h"
#include "core/activation.h"
#include "core/engine.h"
#include "core/reference_engine.h"
#include "core/window.h"
#include "vector/exact_activation.h"
#include "vector/fast_chains.h"
#include "vector/fast_kernels.h"
#include "vector/fast_rule.h"
#include "vector/fast_small_pass.h"
#include "vector/thread_team.h"

namespace bp {

bool FastEngineSupported() {
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
    }();
    return supported;
}

void fast::KernelLimitExceeded(const char* what) {
    std::fprintf(stderr, "vector engine: kernel limit exceeded: %s\n", what);
    std::abort();
}

namespace {

using fast::ExponentRange;

// The widest group of lanes the pass runs at once: four vectors of eight float lanes hide the
// latency of a step (five cycles against about three of issue) and stay in the registers.
constexpr int kGroupVectors = fast::kFloatGroupVectors;
// Left to choose, the engine takes up to kDefaultThreads threads for networks whose hidden sums
// of a pattern need at least kThreadedWork multiply-adds.
constexpr long kThreadedWork = 1 << 18;
constexpr int kDefaultThreads = 4;
// Up to this many lanes, on one thread, the update's sums run in float tiles read in place.
constexpr int kFloatLanes = 32;
// Wider layers too while few of their chunks fail the quick test: past one in kFloatFailing the
// packed double tiles are faster (long sums whose products fall 2^17 to 2^27 below them). Their
// first vector of lanes tells, and is tried again every kFloatRetry updates, as the data moves.
constexpr int kFloatFailing = 4;
constexpr int kFloatRetry = 64;

// Left as the allocator gives it: every buffer is written before it is read (packed weights and
// operands with their padding lanes, sums, copies), and a zero fill would touch every page of
// a large network's buffers once more for nothing.
template <class T>
std::unique_ptr<T[]> Obtain(std::size_t n) {
    T* block = new (std::nothrow) T[n];
    if (block == nullptr) throw StorageError();
    return std::unique_ptr<T[]>(block);
}

int VectorsFor(int lanes) { return (lanes + 3) / 4; }

void Join(ExponentRange& into, ExponentRange r) {
    into.lo = std::min(into.lo, r.lo);
    into.hi = std::max(into.hi, r.hi);
}

// n items in pieces of at most kMax, as even as possible, since a short last piece would run with
// too few sums in flight; returns the count.
int Pieces(int n, int kMax, std::uint8_t* sizes) {
    const int count = (n + kMax - 1) / kMax;
    for (int i = 0; i < count; ++i) sizes[i] = static_cast<std::uint8_t>(n / count + (i < n % count ? 1 : 0));
    return count;
}

// Storage that holds packed weights during a pass and the update's sums after.
class Scratch {
public:
    void Obtain(std::size_t floats) { floats_ = bp::Obtain<float>(floats > 0 ? floats : 1); }
    explicit operator bool() const { return floats_ != nullptr; }
    float* Floats() const { return floats_.get(); }

private:
    std::unique_ptr<float[]> floats_;
};

// The update's operands, rows 1 to nP-1 of a matrix: one piece of lanes, columns c0 to
// c0 + width - 1 widened to double, [P][width] with lanes past nCols 0, which the tiles' steps
// read in place.
void PackLanes(const float* const* m, int nP, int nCols, int c0, int width, double* dst) {
    // A piece is a narrow column of long rows: without a prefetch each row would wait for memory.
    constexpr int kAhead = 16;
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
void PackTerms(const float* const* m, int nP, const std::uint8_t* pieces, int nPieces, float* dst) {
    const std::size_t nRows = nP > 1 ? nP - 1 : 0;
    for (int P = 1; P < nP; ++P) {
        const float* row = m[P];
        float* to = dst;
        for (int q = 0, t0 = 0; q < nPieces; t0 += pieces[q], ++q) {
            const int R = pieces[q];
            for (int r = 0; r < R; ++r) to[(P - 1) * R + r] = row[t0 + r];
            to += nRows * R;
        }
    }
}

// The update's sums over one operand pair: lanes of vec, terms of term, both packed.
struct UpdateOperands {
    int nLanes = 0, nTerms = 0;
    int nVecPieces = 0, nTermPieces = 0;
    std::unique_ptr<std::uint8_t[]> vecPieces, termPieces, modes;
    std::size_t pieceDoubles = 0;
    std::unique_ptr<double[]> vec;
    std::unique_ptr<float[]> term;

    // Lanes in pieces of at most four vectors (six when there is one term), terms in pieces of
    // at most two: at most eight accumulators a tile, enough to hide a step's latency of about
    // seven cycles, few enough to stay in registers. A piece's lanes are packed just before its
    // tiles run, into a buffer of one piece for each of `members`.
    void Allocate(int lanes, int terms, int nRows, int members) {
        nLanes = lanes, nTerms = terms;
        vecPieces = Obtain<std::uint8_t>(VectorsFor(lanes));
        nVecPieces = Pieces(VectorsFor(lanes), terms == 1 ? 6 : 4, vecPieces.get());
        termPieces = Obtain<std::uint8_t>(terms);
        nTermPieces = Pieces(terms, 2, termPieces.get());
        modes = Obtain<std::uint8_t>(static_cast<std::size_t>(nTermPieces) * ((nRows + fast::kChunk - 1) / fast::kChunk));
        const std::uint8_t* const pieces = vecPieces.get();
        const int widest = nVecPieces > 0 ? *std::max_element(pieces, pieces + nVecPieces) : 0;
        pieceDoubles = static_cast<std::size_t>(nRows) * 4 * widest;
        vec = Obtain<double>(pieceDoubles * members);
        term = Obtain<float>(static_cast<std::size_t>(nRows) * terms);
    }
    // Sums of rows 1 to nP-1 of vecRows (lanes) and termRows (terms): out[t*Ld() + L], and with
    // bias, the lanes' sums alone: bias[L]. PackTerms first; then each member of a team of
    // `members` takes its share of the lane pieces, all of them when there is one.
    void PackTerms(const float* const* termRows, int nP) {
        bp::PackTerms(termRows, nP, termPieces.get(), nTermPieces, term.get());
        fast::ChunkModes(term.get(), termPieces.get(), nTermPieces, nP > 1 ? nP - 1 : 0, modes.get());
    }
    void Sums(const float* const* vecRows, int nP, float* out, float* bias, long& careful, int member = 0,
              int members = 1) {
        const int p0 = Share(nVecPieces, member, members), p1 = Share(nVecPieces, member + 1, members);
        const int nRows = nP > 1 ? nP - 1 : 0;
        double* v = vec.get() + pieceDoubles * member;
        int lane0 = 0;
        for (int p = 0; p < p0; ++p) lane0 += 4 * vecPieces[p];
        for (int p = p0; p < p1; lane0 += 4 * vecPieces[p], ++p) {
            PackLanes(vecRows, nP, nLanes, lane0, 4 * vecPieces[p], v);
            fast::PackedSums(v, vecPieces.get() + p, 1, term.get(), termPieces.get(), nTermPieces, modes.get(), nRows,
                             out + lane0, Ld(), careful);
            if (bias != nullptr)
                fast::PackedSums(v, vecPieces.get() + p, 1, nullptr, nullptr, 0, nullptr, nRows, bias + lane0, Ld(),
                                 careful);
        }
    }
    // The lanes of a member's share.
    std::pair<int, int> Lanes(int member, int members) const {
        const int p0 = Share(nVecPieces, member, members), p1 = Share(nVecPieces, member + 1, members);
        int l0 = 0;
        for (int p = 0; p < p0; ++p) l0 += 4 * vecPieces[p];
        int l1 = l0;
        for (int p = p0; p < p1; ++p) l1 += 4 * vecPieces[p];
        return {std::min(l0, nLanes), std::min(l1, nLanes)};
    }
    int Ld() const { return 4 * VectorsFor(nLanes); }
};

// One of the pass's sums for every pattern: lanes across units, their terms one shared row,
// each lane starting from its own value (or 0), in groups of vectors of eight float lanes.
class PassChain {
public:
    // The weights' storage doubles as scratch of at least scratchFloats floats for the update.
    // The lanes are shared out among `members`, each member's lanes in groups of their own.
    void Obtain(int nLanes, int nTerms, bool withInit, std::size_t scratchFloats, int members) {
        nLanes_ = nLanes, nTerms_ = nTerms;
        const int vectors = (nLanes + 7) / 8;
        std::vector<std::uint8_t> sizes(vectors);
        for (int t = 0; t < members; ++t) {
            const int v0 = Share(vectors, t, members), v1 = Share(vectors, t + 1, members);
            const int n = v1 > v0 ? Pieces(v1 - v0, kGroupVectors, sizes.data()) : 0;
            parts_.push_back(Part{static_cast<int>(groups_.size()), n, 8 * static_cast<std::size_t>(v0) * nTerms, 8 * v0,
                                  std::min(8 * v1, nLanes)});
            for (int g = 0; g < n; ++g) groups_.push_back(fast::FloatGroup{sizes[g], false});
        }
        width_ = 8 * static_cast<std::size_t>(vectors);
        weights_.Obtain(std::max(width_ * nTerms, scratchFloats));
        if (withInit) init_.Obtain(width_);
    }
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
    // Every lane's sum, or with member >= 0 that member's share: out[L] for its lanes (rounded
    // up to whole vectors).
    void Sums(const float* terms, float* out, long& careful, int member = -1) const {
        const Part whole{0, static_cast<int>(groups_.size()), 0, 0, nLanes_};
        const Part& part = member < 0 ? whole : parts_[member];
        fast::FloatChains(weights_.Floats() + part.weight0, init_ ? init_.Floats() + part.lane0 : nullptr,
                          groups_.data() + part.group0, part.nGroups, terms, nTerms_, out + part.lane0, careful);
    }
    // The lanes of a member's share.
    std::pair<int, int> Lanes(int member) const { return {parts_[member].lane0, parts_[member].lane1}; }
    std::size_t Width() const { return width_; }
    float* Scratch() const { return weights_.Floats(); }

private:
    struct Part {
        int group0, nGroups;
        std::size_t weight0;
        int lane0, lane1;
    };
    int nLanes_ = 0, nTerms_ = 0;
    std::size_t width_ = 0;
    std::vector<fast::FloatGroup> groups_;
    std::vector<Part> parts_;
    bp::Scratch weights_, init_;
};

// Threads pay only where each member has whole groups of vectors to work on; a small network's
// pass runs on one thread.
int TeamSize(int threads, const Dimensions& d) {
    const int nH = d.nHiddenNodes;
    if (nH <= 16 || threads <= 1 || fast::SmallPassFits(d.nInputNodes, nH, d.nOutputNodes)) return 1;
    return std::min(threads, VectorsFor(nH) / 2);
}

template <class Shape>
class FastEngine final : public Engine {
public:
    FastEngine(Network& net, int threads);
    void Pass(float Amplitud) override;
    void Update(float Eta, float Alpha) override;
    void Wrap(float Amplitud) override { WrapWindow(net_, Amplitud); }

    FastEngineCounts counts;

private:
    bool FastPass(float A);
    int SmallFastPass(float A, ExponentRange w1, ExponentRange w2, ExponentRange act);
    bool MemberPass(float A, int t, ExponentRange w1, ExponentRange w2, ExponentRange& act, ExponentRange& delta2);
    bool FastUpdate(float Eta, float Alpha);
    void ApplyW1Changes(int H0, int H1, const float* s1, float Eta, float Alpha);
    void PackWeights();

    Network& net_;
    const int nP_, nI_, nH_, nO_;
    const int nHiddenVectors_;
    // A small network's pass runs whole in one kernel, its weights packed in smallPacked_
    // (32-byte aligned within smallBlock_).
    const bool small_;
    std::unique_ptr<float[]> smallBlock_;
    float* smallPacked_ = nullptr;
    // The pass's sums: hidden (W1 over the window), output (W2 over Out1) and backward (W2 over
    // Delta2), packed afresh by every pass, since the weights may change between calls. The
    // update uses the hidden and backward chains' storage for its W1 and W2 sums.
    PassChain hiddenChain_, outputChain_, backChain_;
    std::unique_ptr<float[]> output_;    // one pattern's output sums / the W2 bias sums
    std::unique_ptr<float[]> hidden_;    // one pattern's hidden sums, then its backward sums
    // The update: lanes over hidden units and inputs as terms for W1; for W2 lanes over outputs
    // and hidden units as terms when outputs fill a vector, the other way round when not.
    UpdateOperands hiddenByInput_, w2Operands_;
    // What the last pass wrote, as it wrote it, for the update that follows: the exponent ranges
    // of Out1, Delta1, Delta2 and of every window value; none after a pass that was not fast.
    struct PassRanges {
        ExponentRange out1, delta1, delta2, act;
    };
    std::optional<PassRanges> passed_;
    const bool w2LanesOverOutputs_;
    int packedLeft_ = 0;    // updates of a wide W1 in packed tiles before float tiles are tried again
    bool floatW1_ = false;  // a wide W1's float tiles paid in the last update
    // Threads: the pass's hidden and backward sums and the W1 update are shared out among the
    // team's members, each lane computed as on one thread. Every member passes every pattern, the
    // output layer included; member 0 writes the network's rows of the output layer and the
    // window, the others keep their own copies.
    const int nMembers_;
    ThreadTeam team_;
    struct alignas(64) Member {
        std::unique_ptr<float[]> window, output, out2, delta2;
        ExponentRange out1[2];  // Out1 so far, for patterns of even and odd index
        ExponentRange delta1;
        long careful = 0;
        long referenceUnits = 0;
        bool fast = true;
    };
    std::unique_ptr<Member[]> members_;
};

template <class Shape>
FastEngine<Shape>::FastEngine(Network& net, int threads)
    : net_(net),
      nP_(net.dims.nPatterns),
      nI_(net.dims.nInputNodes),
      nH_(net.dims.nHiddenNodes),
      nO_(net.dims.nOutputNodes),
      nHiddenVectors_(VectorsFor(nH_)),
      small_(fast::SmallPassFits(nI_, nH_, nO_)),
      w2LanesOverOutputs_(nO_ >= 4),
      nMembers_(TeamSize(threads, net.dims)),
      team_(nMembers_) {
    const std::size_t hiddenLanes = 4 * static_cast<std::size_t>(nHiddenVectors_);
    const std::size_t outputLanes = 4 * static_cast<std::size_t>(VectorsFor(nO_));
    if (small_) {
        smallBlock_ = Obtain<float>(fast::SmallPassFloats(nI_, nH_, nO_) + 8);
        const auto address = reinterpret_cast<std::uintptr_t>(smallBlock_.get());
        smallPacked_ = smallBlock_.get() + ((32 - address % 32) % 32) / sizeof(float);
    }
    hiddenChain_.Obtain(nH_, nI_, true, hiddenLanes * (nI_ + 1), nMembers_);
    outputChain_.Obtain(nO_, nH_, true, 0, 1);
    backChain_.Obtain(nH_, nO_, false, std::max(hiddenLanes * nO_, outputLanes * (nH_ + 1)), nMembers_);
    members_ = std::make_unique<Member[]>(nMembers_);
    for (int t = 0; t < nMembers_; ++t) {
        Member& m = members_[t];
        m.output = Obtain<float>(std::max(outputChain_.Width(), outputLanes));
        if (t == 0) continue;
        m.window = Obtain<float>(std::max(nI_, 1));
        m.out2 = Obtain<float>(nO_);
        m.delta2 = Obtain<float>(nO_);
    }
    hidden_ = Obtain<float>(std::max(hiddenChain_.Width(), hiddenLanes));
    output_ = Obtain<float>(std::max(outputChain_.Width(), outputLanes));
    const int nRows = nP_ > 1 ? nP_ - 1 : 0;
    hiddenByInput_.Allocate(nH_, nI_, nRows, nMembers_);
    if (w2LanesOverOutputs_)
        w2Operands_.Allocate(nO_, nH_, nRows, 1);
    else
        w2Operands_.Allocate(nH_, nO_, nRows, 1);
}

template <class Shape>
void FastEngine<Shape>::Pass(float Amplitud) {
    if (FastPass(Amplitud)) {
        ++counts.fastPasses;
        return;
    }
    // The pass reads only the weights, the targets and window row 1, none of which it writes,
    // so the reference can start over from the top.
    PassPatterns<Shape>(net_, Amplitud);
    ++counts.referencePasses;
}

template <class Shape>
void FastEngine<Shape>::Update(float Eta, float Alpha) {
    if (FastUpdate(Eta, Alpha)) {
        ++counts.fastUpdates;
        return;
    }
    UpdateWeights(net_, Eta, Alpha);
    ++counts.referenceUpdates;
}

template <class Shape>
void FastEngine<Shape>::PackWeights() {
    const Network& net = net_;
    hiddenChain_.Pack([&](int H, int I) { return net.W1[H][I]; }, [&](int H) { return net.W1[H][nI_]; });
    outputChain_.Pack([&](int J, int H) { return net.W2[J][H]; }, [&](int J) { return net.W2[J][nH_]; });
    backChain_.Pack([&](int H, int J) { return net.W2[J][H]; }, [](int) { return 0.0f; });
}

template <class Shape>
bool FastEngine<Shape>::FastPass(float A) {
    Network& net = net_;
    passed_.reset();
    if (nP_ <= 1) return true;

    ExponentRange w1, w1Bias, w2, w2Bias;
    fast::ScanRows(net.W1, 0, nH_, nI_, w1);
    fast::ScanRows(net.W2, 0, nO_, nH_, w2);
    for (int H = 0; H < nH_; ++H) fast::Widen(w1Bias, net.W1[H][nI_]);
    for (int J = 0; J < nO_; ++J) fast::Widen(w2Bias, net.W2[J][nH_]);
    if (!fast::StartSafe(w1Bias) || !fast::StartSafe(w2Bias)) return false;
    // Every window holds values of row 1 or fed-back first outputs, each added to act as it comes.
    ExponentRange act;
    fast::ScanRows(net.Activaciones, 1, 2, nI_, act);
    if (small_) {
        if (const int done = SmallFastPass(A, w1, w2, act); done >= 0) return done == 1;
    }
    PackWeights();

    for (int t = 0; t < nMembers_; ++t) {
        Member& m = members_[t];
        m.out1[0] = m.out1[1] = m.delta1 = ExponentRange{};
        m.careful = 0;
        m.referenceUnits = 0;
        m.fast = true;
        if (t > 0) std::copy(net.Activaciones[1], net.Activaciones[1] + nI_, m.window.get());
    }
    ExponentRange delta2;
    team_.Run([&](int t) {
        ExponentRange a = act, d2 = {};
        members_[t].fast = MemberPass(A, t, w1, w2, a, d2);
        if (t == 0) act = a, delta2 = d2;
    });
    ExponentRange out1 = members_[0].out1[(nP_ - 1) & 1], delta1;
    bool fast = true;
    for (int t = 0; t < nMembers_; ++t) {
        const Member& m = members_[t];
        counts.carefulChunks += m.careful;
        counts.referenceUnits += m.referenceUnits;
        fast = fast && m.fast;
        Join(out1, m.out1[(nP_ - 1) & 1]);
        Join(delta1, m.delta1);
    }
    if (!fast) return false;
    passed_ = PassRanges{out1, delta1, delta2, act};
    return true;
}

// The reference's formulas for the small pass's kernel, which cannot share them inline.
template <class Shape>
struct ReferenceFormulas {
    Network& net;
    float A;

    static float F(void* context, float s) { return Shape::f(static_cast<ReferenceFormulas*>(context)->A, s); }
    static float D(void* context, float o, float e) { return Shape::d(static_cast<ReferenceFormulas*>(context)->A, o, e); }
    static float OutputD(void* context, float o, float target) {
        return Shape::d(static_cast<ReferenceFormulas*>(context)->A, o, OutputError(target, o));
    }
    static void Pattern(void* context, int P) {
        auto* self = static_cast<ReferenceFormulas*>(context);
        PassPattern<Shape>(self->net, self->A, P);
    }
};

// The whole pass in one kernel: 1 when it stands, 0 when a product left the bounds and the
// reference must pass again, -1 when the amplitude leaves every unit to the reference formulas,
// which the general path does.
template <class Shape>
int FastEngine<Shape>::SmallFastPass(float A, ExponentRange w1, ExponentRange w2, ExponentRange act) {
    Network& net = net_;
    const ExactUnits<Shape> units(A);
    const fast::Curve* curve = units.Curve();
    if (curve == nullptr) return -1;
    const fast::PassRows rows{nP_,        nI_,      nH_,      nO_,         net.W1,      net.W2,
                              net.target, net.Activaciones, net.Out1, net.Out2, net.Delta1, net.Delta2};
    fast::PackSmallPass(rows, smallPacked_);
    ReferenceFormulas<Shape> formulas{net, A};
    const fast::Formulas reference{&formulas, &ReferenceFormulas<Shape>::F, &ReferenceFormulas<Shape>::D,
                                   &ReferenceFormulas<Shape>::OutputD, &ReferenceFormulas<Shape>::Pattern};
    fast::SmallPassRanges r;
    fast::SmallPass(*curve, rows, smallPacked_, reference, r);
    counts.referenceUnits += r.units;
    counts.carefulPatterns += r.patterns;
    counts.carefulChunks += r.checked;
    // Each pattern multiplied W1 by the window values before it, W2 by its Out1 and Delta2.
    Join(act, r.fedBack);
    if (!fast::ProductsSafe(w1, act) || !fast::ProductsSafe(w2, r.out1) || !fast::ProductsSafe(r.delta2, w2)) return 0;
    fast::Widen(act, r.lastOut);
    passed_ = PassRanges{r.out1, r.delta1, r.delta2, act};
    return 1;
}

// Member t's part of the pass: its lanes of the hidden and backward sums, and the whole output
// layer. Every member meets the same verdicts on the ranges, so all stop at the same place.
template <class Shape>
bool FastEngine<Shape>::MemberPass(float A, int t, ExponentRange w1, ExponentRange w2, ExponentRange& act,
                                   ExponentRange& delta2) {
    Network& net = net_;
    Member& m = members_[t];
    const auto [H0, H1] = hiddenChain_.Lanes(t);
    float* hidden = hidden_.get();
    float* output = m.output.get();
    const ExactUnits<Shape> units(A);
    ExponentRange out1;
    for (int P = 1; P < nP_; ++P) {
        if (!fast::ProductsSafe(w1, act)) return false;
        float* o1 = net.Out1[P];
        float* o2 = t == 0 ? net.Out2[P] : m.out2.get();
        float* d1 = net.Delta1[P];
        float* d2 = t == 0 ? net.Delta2[P] : m.delta2.get();
        hiddenChain_.Sums(t == 0 ? net.Activaciones[P] : m.window.get(), hidden, m.careful, t);
        m.referenceUnits += units.Activations(hidden + H0, H1 - H0, o1 + H0);
        const float* const o1Lanes = o1 + H0;
        fast::ScanRows(&o1Lanes, 0, 1, H1 - H0, out1);
        m.out1[P & 1] = out1;
        team_.Barrier();
        ExponentRange allOut1;
        for (int u = 0; u < nMembers_; ++u) Join(allOut1, members_[u].out1[P & 1]);
        if (!fast::ProductsSafe(w2, allOut1)) return false;
        outputChain_.Sums(o1, output, m.careful);
        m.referenceUnits += units.Activations(output, nO_, o2);
        m.referenceUnits += units.OutputErrorTerms(o2, net.target[P], nO_, d2);
        for (int J = 0; J < nO_; ++J) fast::Widen(delta2, d2[J]);
        if (!fast::ProductsSafe(delta2, w2)) return false;
        backChain_.Sums(d2, hidden, m.careful, t);
        m.referenceUnits += units.ErrorTerms(o1 + H0, hidden + H0, H1 - H0, d1 + H0);
        const float* const d1Lanes = d1 + H0;
        fast::ScanRows(&d1Lanes, 0, 1, H1 - H0, m.delta1);
        if (t == 0)
            ShiftWindow(net, P);
        else
            ShiftRow(m.window.get(), m.window.get(), nI_, o2[0]);
        fast::Widen(act, o2[0]);
    }
    return true;
}

template <class Shape>
bool FastEngine<Shape>::FastUpdate(float Eta, float Alpha) {
    Network& net = net_;
    ExponentRange delta2, out1, delta1, act;
    if (passed_) {
        // The pass saw every value it wrote; only window row 1, which it merely read, may have
        // changed since.
        delta2 = passed_->delta2, out1 = passed_->out1, delta1 = passed_->delta1, act = passed_->act;
        if (nP_ > 1) fast::ScanRows(net.Activaciones, 1, 2, nI_, act);
        passed_.reset();
    } else {
        fast::ScanRows(net.Delta2, 1, nP_, nO_, delta2);
        fast::ScanRows(net.Out1, 1, nP_, nH_, out1);
        fast::ScanRows(net.Delta1, 1, nP_, nH_, delta1);
        fast::ScanRows(net.Activaciones, 1, nP_, nI_, act);
    }
    if (!fast::ProductsSafe(delta2, fast::kUnitRange) || !fast::ProductsSafe(delta2, out1) ||
        !fast::ProductsSafe(delta1, fast::kUnitRange) || !fast::ProductsSafe(delta1, act))
        return false;

    long& careful = counts.carefulChunks;
    // The sums as [I][hidden lane] and [H][output lane] or [J][hidden lane]; the bias sums after
    // the others where lanes are receiving units, so that a weight's row has its sums at one stride.
    const int nRows = nP_ > 1 ? nP_ - 1 : 0;
    const int ld1 = hiddenByInput_.Ld(), ld2 = w2Operands_.Ld();
    float* s1 = hiddenChain_.Scratch();
    float* s1Bias = s1 + static_cast<std::size_t>(nI_) * ld1;
    float* s2 = backChain_.Scratch();
    float* s2Bias = w2LanesOverOutputs_ ? s2 + static_cast<std::size_t>(nH_) * ld2 : output_.get();
    // Few lanes: float tiles read the rows where they stand, and packing them would cost more than
    // it saves. W2's sums are few beside W1's and stay on one thread.
    if (w2LanesOverOutputs_) {
        if (nO_ <= kFloatLanes) {
            fast::FloatRowSums(net.Delta2 + 1, nO_, net.Out1 + 1, nH_, nRows, s2, ld2, s2Bias, careful);
        } else {
            w2Operands_.PackTerms(net.Out1, nP_);
            w2Operands_.Sums(net.Delta2, nP_, s2, s2Bias, careful);
        }
    } else {
        if (nH_ <= kFloatLanes) {
            fast::FloatRowSums(net.Out1 + 1, nH_, net.Delta2 + 1, nO_, nRows, s2, ld2, nullptr, careful);
        } else {
            w2Operands_.PackTerms(net.Delta2, nP_);
            w2Operands_.Sums(net.Out1, nP_, s2, nullptr, careful);
        }
        fast::FloatRowSums(net.Delta2 + 1, nO_, nullptr, 0, nRows, nullptr, 0, s2Bias, careful);
    }

    for (int J = 0; J < nO_; ++J) {
        if (w2LanesOverOutputs_) {
            fast::ApplyChanges(net.W2[J], net.Delw2[J], s2 + J, ld2, nH_ + 1, Eta, Alpha);
        } else {
            fast::ApplyChanges(net.W2[J], net.Delw2[J], s2 + J * ld2, 1, nH_, Eta, Alpha);
            fast::ApplyChanges(net.W2[J] + nH_, net.Delw2[J] + nH_, s2Bias + J, 1, 1, Eta, Alpha);
        }
    }
    // A wide layer's first vector of lanes tells first whether float tiles pay, unless they paid
    // last time; the lanes it did are not done again.
    const bool wide = nH_ > kFloatLanes;
    if (nMembers_ == 1 && (!wide || floatW1_ || packedLeft_ == 0)) {
        const auto pays = [&](int lanes, long failed) {
            return failed * kFloatFailing <= fast::FloatRowChunks(lanes, nI_, nRows);
        };
        const long before = careful;
        const int probed = wide && !floatW1_ ? 8 : 0;
        if (probed > 0)
            fast::FloatRowSums(net.Delta1 + 1, probed, net.Activaciones + 1, nI_, nRows, s1, ld1, s1Bias, careful);
        if (probed == 0 || pays(probed, careful - before)) {
            fast::FloatRowSums(net.Delta1 + 1, nH_, net.Activaciones + 1, nI_, nRows, s1, ld1, s1Bias, careful, probed);
            floatW1_ = wide && pays(nH_, careful - before);
            ApplyW1Changes(0, nH_, s1, Eta, Alpha);
            return true;
        }
        packedLeft_ = kFloatRetry;
    }
    if (packedLeft_ > 0) --packedLeft_;
    hiddenByInput_.PackTerms(net.Activaciones, nP_);
    team_.Run([&](int t) {
        members_[t].careful = 0;
        hiddenByInput_.Sums(net.Delta1, nP_, s1, s1Bias, members_[t].careful, t, nMembers_);
        const auto [H0, H1] = hiddenByInput_.Lanes(t, nMembers_);
        ApplyW1Changes(H0, H1, s1, Eta, Alpha);
    });
    for (int t = 0; t < nMembers_; ++t) careful += members_[t].careful;
    return true;
}

template <class Shape>
void FastEngine<Shape>::ApplyW1Changes(int H0, int H1, const float* s1, float Eta, float Alpha) {
    Network& net = net_;
    const int ld1 = hiddenByInput_.Ld();
    for (int H = H0; H < H1; ++H) {
        fast::ApplyChanges(net.W1[H], net.Delw1[H], s1 + H, ld1, nI_ + 1, Eta, Alpha);
    }
}

}  // namespace

int DefaultThreads(const Dimensions& d) {
    // Measured on the benchmark's sizes (see the README's speed table): a pattern's hidden sums
    // must be large enough to outweigh a barrier of a few microseconds per pattern.
    const long work = static_cast<long>(d.nHiddenNodes) * d.nInputNodes;
    if (work < kThreadedWork) return 1;
    return std::clamp(UsableCpus(), 1, kDefaultThreads);
}

template <class Shape>
std::unique_ptr<Engine> MakeFastEngine(Network& net, int threads) {
    try {
        return std::make_unique<FastEngine<Shape>>(net, threads > 0 ? threads : DefaultThreads(net.dims));
    } catch (const std::bad_alloc&) {
        throw StorageError();
    }
}

template std::unique_ptr<Engine> MakeFastEngine<OffsetShape>(Network&, int);
template std::unique_ptr<Engine> MakeFastEngine<SymmetricShape>(Network&, int);

const FastEngineCounts* CountsOf(const Engine& engine) {
    if (const auto* e = dynamic_cast<const FastEngine<OffsetShape>*>(&engine)) return &e->counts;
    if (const auto* e = dynamic_cast<const FastEngine<SymmetricShape>*>(&engine)) return &e->counts;
    return nullptr;
}

}  // namespace bp
