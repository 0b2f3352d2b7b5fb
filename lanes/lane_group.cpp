#include "lanes/lane_group.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "core/activation.h"
#include "vector/fast_engine.h"
#include "vector/exact_activation.h"
#include "vector/fast_rule.h"
#include "core/reference_engine.h"
#include "core/window.h"
#include "lanes/lane_kernels.h"

namespace bp {

using fast::ExponentRange;
using group::At;
using group::LaneMask;

bool LanesSupported() { return FastEngineSupported(); }

bool LanesFit(const Dimensions& d) {
    // Small enough for a pattern's sums to stay in the first-level cache, and every sum within the
    // bound on terms that the range argument of fast_rule.h needs.
    return d.nPatterns >= 2 && d.nPatterns - 1 <= fast::kMaxTerms && d.nInputNodes >= 1 && d.nInputNodes <= 1024 &&
           d.nHiddenNodes >= 1 && d.nHiddenNodes <= 64 && d.nOutputNodes >= 1 && d.nOutputNodes <= 16;
}

bool LanesPay(const Dimensions& d) {
    return LanesFit(d) && d.nHiddenNodes * d.nInputNodes <= 64 && d.nOutputNodes <= 2;
}

namespace {

// Blocks of doubles aligned for the kernels' loads, zero-filled, so that a free lane computes on
// harmless values.
struct DoubleBlock {
    double* p = nullptr;
    explicit DoubleBlock(std::size_t n) {
        p = static_cast<double*>(::operator new[](n * sizeof(double), std::align_val_t{64}, std::nothrow));
        if (p == nullptr) throw StorageError();
        std::memset(p, 0, n * sizeof(double));
    }
    ~DoubleBlock() { ::operator delete[](p, std::align_val_t{64}); }
    DoubleBlock(const DoubleBlock&) = delete;
    DoubleBlock& operator=(const DoubleBlock&) = delete;
};

// Rows [row0, row1) of a matrix, columns [0, cols), to and from lane k of the lanes' [row][unit] of width units.
void ToRows(const double* lanes, int width, MATRIX m, int row0, int row1, int cols, int k) {
    for (int r = row0; r < row1; ++r)
        for (int c = 0; c < cols; ++c) m[r][c] = static_cast<float>(lanes[At(r, c, width) + k]);
}
void FromRows(double* lanes, int width, const MATRIX m, int row0, int row1, int cols, int k) {
    for (int r = row0; r < row1; ++r)
        for (int c = 0; c < cols; ++c) lanes[At(r, c, width) + k] = m[r][c];
}

ExponentRange Exponents(std::uint32_t least, std::uint32_t most) {
    ExponentRange r;
    r.hi = static_cast<int>(most >> 23);
    if (least != 0xFFFFFFFFu) {
        const int e = static_cast<int>((least + 1) >> 23);
        r.lo = e > 1 ? e : 1;
    }
    return r;
}

void Join(ExponentRange& into, ExponentRange r) {
    into.lo = r.lo < into.lo ? r.lo : into.lo;
    into.hi = r.hi > into.hi ? r.hi : into.hi;
}

// Lane k's exponent range over rows [row0, row1), columns [col0, col1).
ExponentRange Scan(const double* lanes, int width, int row0, int row1, int col0, int col1, int k) {
    ExponentRange range;
    for (int r = row0; r < row1; ++r)
        for (int c = col0; c < col1; ++c) fast::Widen(range, static_cast<float>(lanes[At(r, c, width) + k]));
    return range;
}

}  // namespace

template <class Shape>
struct LaneGroup<Shape>::State {
    explicit State(const Dimensions& d)
        : dims(d),
          nP(d.nPatterns),
          nI(d.nInputNodes),
          nH(d.nHiddenNodes),
          nO(d.nOutputNodes),
          w1(Size(nH, nI + 1)),
          delw1(Size(nH, nI + 1)),
          w2(Size(nO, nH + 1)),
          delw2(Size(nO, nH + 1)),
          w2t(Size(nH, nO)),
          target(Size(nP, nO)),
          act(Size(nP + 1, nI)),
          out1(Size(nP, nH)),
          out2(Size(nP, nO)),
          delta1(Size(nP, nH)),
          delta2(Size(nP, nO)),
          scratch(group::UpdateScratch(nI, nH, nO)),
          params(4 * kLanes) {
        rows = {nP, nI, nH, nO, w1.p, w2.p, w2t.p, target.p, act.p, out1.p, out2.p, delta1.p, delta2.p};
        eta = params.p;
        alpha = params.p + kLanes;
        for (double& x : curves.G) x = 1;
        for (double& x : curves.k) x = 1;
    }
    static std::size_t Size(int rows, int cols) { return static_cast<std::size_t>(rows) * cols * kLanes; }

    Dimensions dims;
    int nP, nI, nH, nO;
    DoubleBlock w1, delw1, w2, delw2, w2t, target, act, out1, out2, delta1, delta2, scratch, params;
    group::LaneRows rows{};
    group::LaneCurves curves{};
    double* eta;
    double* alpha;
    Network* nets[kLanes] = {};
    float A[kLanes] = {}, Eta[kLanes] = {}, Alpha[kLanes] = {};
    LaneMask attached = 0, curved = 0;
    LaneMask passedInLanes = 0;  // the lanes whose last pass stood in lanes, for the update after it
    group::LanePassRanges ranges{};

    // Lane k's network made current in the arrays that a pass reads (weights, window row 1) or in all.
    void WeightsToNet(int k) {
        Network& net = *nets[k];
        ToRows(w1.p, nI + 1, net.W1, 0, nH, nI + 1, k);
        ToRows(w2.p, nH + 1, net.W2, 0, nO, nH + 1, k);
    }
    void AllToNet(int k) {
        Network& net = *nets[k];
        WeightsToNet(k);
        ToRows(delw1.p, nI + 1, net.Delw1, 0, nH, nI + 1, k);
        ToRows(delw2.p, nH + 1, net.Delw2, 0, nO, nH + 1, k);
        ToRows(act.p, nI, net.Activaciones, 0, nP + 1, nI, k);
        ToRows(out1.p, nH, net.Out1, 0, nP, nH, k);
        ToRows(out2.p, nO, net.Out2, 0, nP, nO, k);
        ToRows(delta1.p, nH, net.Delta1, 0, nP, nH, k);
        ToRows(delta2.p, nO, net.Delta2, 0, nP, nO, k);
    }
    // Rows [row0, row1) of what a pass writes, from lane k's network.
    void PassFromNet(int k, int row0, int row1) {
        const Network& net = *nets[k];
        FromRows(out1.p, nH, net.Out1, row0, row1, nH, k);
        FromRows(out2.p, nO, net.Out2, row0, row1, nO, k);
        FromRows(delta1.p, nH, net.Delta1, row0, row1, nH, k);
        FromRows(delta2.p, nO, net.Delta2, row0, row1, nO, k);
        FromRows(act.p, nI, net.Activaciones, row0 + 1, row1 + 1, nI, k);
    }
    void WeightsFromNet(int k) {
        const Network& net = *nets[k];
        FromRows(w1.p, nI + 1, net.W1, 0, nH, nI + 1, k);
        FromRows(w2.p, nH + 1, net.W2, 0, nO, nH + 1, k);
        FromRows(delw1.p, nI + 1, net.Delw1, 0, nH, nI + 1, k);
        FromRows(delw2.p, nH + 1, net.Delw2, 0, nO, nH + 1, k);
        for (int H = 0; H < nH; ++H)
            for (int J = 0; J < nO; ++J) w2t.p[At(H, J, nO) + k] = net.W2[J][H];
    }

    // The reference's whole pass, or whole update, of lane k on its network.
    void ReferencePass(int k) {
        Network& net = *nets[k];
        WeightsToNet(k);
        ToRows(act.p, nI, net.Activaciones, 1, 2, nI, k);
        PassPatterns<Shape>(net, A[k]);
        PassFromNet(k, 1, nP);
    }
    void ReferenceUpdate(int k) {
        AllToNet(k);
        UpdateWeights(*nets[k], Eta[k], Alpha[k]);
        WeightsFromNet(k);
    }

    // The reference formulas and patterns for the kernel, lane by lane.
    static State& Of(void* context) { return *static_cast<State*>(context); }
    static float F(void* context, int k, float s) { return Shape::f(Of(context).A[k], s); }
    static float D(void* context, int k, float o, float e) { return Shape::d(Of(context).A[k], o, e); }
    static float OutputD(void* context, int k, float o, float t) { return Shape::d(Of(context).A[k], o, OutputError(t, o)); }
    // The lanes of `lanes` whose pass stands in lanes, the others passed by the reference.
    LaneMask Pass(LaneMask lanes, LaneCounts& counts) {
        // A lane's sums must start in the safe range; its products are checked after the pass.
        ExponentRange w1r[kLanes], w2r[kLanes], row1[kLanes];
        LaneMask vector = 0;
        for (LaneMask m = lanes; m != 0; m &= m - 1) {
            const int k = __builtin_ctz(m);
            w1r[k] = Scan(w1.p, nI + 1, 0, nH, 0, nI, k);
            w2r[k] = Scan(w2.p, nH + 1, 0, nO, 0, nH, k);
            row1[k] = Scan(act.p, nI, 1, 2, 0, nI, k);
            if (fast::StartSafe(Scan(w1.p, nI + 1, 0, nH, nI, nI + 1, k)) && fast::StartSafe(Scan(w2.p, nH + 1, 0, nO, nH, nH + 1, k)))
                vector |= 1u << k;
        }
        for (int a = 0; a < 4; ++a)
            for (int k = 0; k < kLanes; ++k) ranges.least[a][k] = 0xFFFFFFFFu, ranges.most[a][k] = 0;
        ranges.units = ranges.blocks = 0;
        if (vector != 0) {
            const group::LaneFormulas formulas{this, &F, &D, &OutputD};
            group::LanePass(rows, curves, vector, formulas, ranges);
            counts.referenceUnits += ranges.units;
            counts.exactBlocks += ranges.blocks;
        }
        LaneMask stood = 0;
        for (LaneMask m = vector; m != 0; m &= m - 1) {
            const int k = __builtin_ctz(m);
            ExponentRange fed = row1[k];
            Join(fed, Exponents(ranges.least[group::kOut2][k], ranges.most[group::kOut2][k]));
            const ExponentRange o1 = Exponents(ranges.least[group::kOut1][k], ranges.most[group::kOut1][k]);
            const ExponentRange d2 = Exponents(ranges.least[group::kDelta2][k], ranges.most[group::kDelta2][k]);
            if (fast::ProductsSafe(w1r[k], fed) && fast::ProductsSafe(w2r[k], o1) && fast::ProductsSafe(d2, w2r[k])) {
                stood |= 1u << k;
                // What the update multiplies: every window value of rows 1 to nP-1 is one of row 1 or a
                // first output of a pattern before.
                passed[k] = {o1, Exponents(ranges.least[group::kDelta1][k], ranges.most[group::kDelta1][k]), d2, fed};
            }
        }
        for (LaneMask m = lanes & ~stood; m != 0; m &= m - 1) ReferencePass(__builtin_ctz(m));
        counts.lanePasses += __builtin_popcount(stood);
        counts.referencePasses += __builtin_popcount(lanes & ~stood);
        return stood;
    }

    void Update(LaneMask lanes, LaneMask passedInLanes, LaneCounts& counts) {
        LaneMask vector = 0;
        for (LaneMask m = passedInLanes; m != 0; m &= m - 1) {
            const int k = __builtin_ctz(m);
            const Passed& p = passed[k];
            if (fast::ProductsSafe(p.delta2, fast::kUnitRange) && fast::ProductsSafe(p.delta2, p.out1) &&
                fast::ProductsSafe(p.delta1, fast::kUnitRange) && fast::ProductsSafe(p.delta1, p.act))
                vector |= 1u << k;
        }
        LaneMask doubtful = 0;
        if (vector != 0)
            doubtful = group::LaneUpdate(rows, w1.p, delw1.p, w2.p, delw2.p, w2t.p, eta, alpha, vector, scratch.p,
                                         counts.exactBlocks);
        const LaneMask reference = (lanes & ~vector) | doubtful;
        for (LaneMask m = reference; m != 0; m &= m - 1) ReferenceUpdate(__builtin_ctz(m));
        counts.laneUpdates += __builtin_popcount(lanes & ~reference);
        counts.referenceUpdates += __builtin_popcount(reference);
    }

    struct Passed {
        ExponentRange out1, delta1, delta2, act;
    };
    Passed passed[kLanes];
};

template <class Shape>
LaneGroup<Shape>::LaneGroup(const Dimensions& dims) {
    try {
        s_ = std::make_unique<State>(dims);
    } catch (const std::bad_alloc&) {
        throw StorageError();
    }
}

template <class Shape>
LaneGroup<Shape>::~LaneGroup() = default;

template <class Shape>
bool LaneGroup<Shape>::Attached(int k) const {
    return (s_->attached >> k & 1u) != 0;
}

template <class Shape>
void LaneGroup<Shape>::Attach(int k, Network& net, float Amplitud, float Eta, float Alpha) {
    State& s = *s_;
    s.nets[k] = &net;
    s.A[k] = Amplitud, s.Eta[k] = Eta, s.Alpha[k] = Alpha;
    s.eta[k] = Eta, s.alpha[k] = Alpha;
    s.WeightsFromNet(k);
    FromRows(s.target.p, s.nO, net.target, 0, s.nP, s.nO, k);
    FromRows(s.act.p, s.nI, net.Activaciones, 0, s.nP + 1, s.nI, k);
    FromRows(s.out1.p, s.nH, net.Out1, 0, s.nP, s.nH, k);
    FromRows(s.out2.p, s.nO, net.Out2, 0, s.nP, s.nO, k);
    FromRows(s.delta1.p, s.nH, net.Delta1, 0, s.nP, s.nH, k);
    FromRows(s.delta2.p, s.nO, net.Delta2, 0, s.nP, s.nO, k);
    const ExactUnits<Shape> units(Amplitud);
    const fast::Curve* c = units.Curve();
    s.curves.G[k] = c != nullptr ? c->G : 1;
    s.curves.b[k] = c != nullptr ? c->b : 0;
    s.curves.A[k] = c != nullptr ? c->A : 0;
    s.curves.k[k] = c != nullptr ? c->k : 1;
    s.attached |= 1u << k;
    s.curved = c != nullptr ? s.curved | 1u << k : s.curved & ~(1u << k);
}

template <class Shape>
void LaneGroup<Shape>::Detach(int k) {
    s_->AllToNet(k);
    s_->attached &= ~(1u << k);
}

template <class Shape>
void LaneGroup<Shape>::Sync(int k) {
    s_->AllToNet(k);
}

template <class Shape>
void LaneGroup<Shape>::Pass() {
    State& s = *s_;
    const LaneMask lanes = s.attached;
    s.passedInLanes = s.Pass(lanes & s.curved, counts);
    // A lane whose amplitude gives no curve has every unit from the reference formulas: the
    // reference engine takes its whole epoch, step by step, after the kernel, which writes every
    // lane's rows.
    for (LaneMask m = lanes & ~s.curved; m != 0; m &= m - 1) {
        const int k = __builtin_ctz(m);
        s.ReferencePass(k);
        ++counts.referencePasses;
    }
    for (LaneMask m = lanes; m != 0; m &= m - 1) {
        const int k = __builtin_ctz(m);
        ToRows(s.out2.p, s.nO, s.nets[k]->Out2, 0, s.nP, s.nO, k);
    }
}

template <class Shape>
void LaneGroup<Shape>::Update() {
    State& s = *s_;
    s.Update(s.attached, s.passedInLanes, counts);
    s.passedInLanes = 0;
}

template <class Shape>
void LaneGroup<Shape>::Wrap() {
    // Row 1 of the next epoch from the window after the last pattern, the amplitude in front.
    State& s = *s_;
    for (LaneMask m = s.attached; m != 0; m &= m - 1) {
        const int k = __builtin_ctz(m);
        for (int I = s.nI - 1; I >= 1; --I) s.act.p[At(1, I, s.nI) + k] = s.act.p[At(s.nP, I - 1, s.nI) + k];
        s.act.p[At(1, 0, s.nI) + k] = s.A[k];
    }
}

template class LaneGroup<OffsetShape>;
template class LaneGroup<SymmetricShape>;

}  // namespace bp
