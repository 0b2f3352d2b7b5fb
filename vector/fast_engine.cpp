// The vector engine: the reference engine's arithmetic, bit for bit, in AVX2 registers; the
// words are those of the glossary in fast_engine.h. The pass is here; the update is
// vector_update.h's, its operands update_operands.h's, the larger networks' pass sums
// pass_chain.h's.
#include "vector/fast_engine.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>

#include "platform/usable_cpus.h"
#include "core/activation.h"
#include "core/engine.h"
#include "core/reference_engine.h"
#include "core/window.h"
#include "vector/buffers.h"
#include "vector/exact_activation.h"
#include "vector/fast_kernels.h"
#include "vector/fast_rule.h"
#include "vector/fast_small_pass.h"
#include "vector/pass_chain.h"
#include "vector/thread_team.h"
#include "vector/vector_update.h"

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

// Left to choose, the engine takes up to kDefaultThreads threads for networks whose hidden sums
// of a pattern need at least kThreadedWork multiply-adds.
constexpr long kThreadedWork = 1 << 18;
constexpr int kDefaultThreads = 4;

using fast::FloatBuffer;
using fast::NewBuffer;
using fast::PassChain;
using fast::PassRanges;
using fast::VectorsFor;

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
    // What the last pass wrote, for the update that follows; none after a pass that was not fast.
    std::optional<PassRanges> passed_;
    // Threads: the pass's hidden and backward sums and the W1 update are shared out among the
    // team's members, each lane computed as on one thread. Every member passes every pattern, the
    // output layer included; member 0 writes the network's rows of the output layer and the
    // window, the others keep their own copies.
    const int nMembers_;
    ThreadTeam team_;
    // The update, W1's sums shared out among the same members.
    fast::VectorUpdate update_;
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
      nMembers_(TeamSize(threads, net.dims)),
      team_(nMembers_),
      update_(net.dims, nMembers_) {
    const std::size_t hiddenLanes = 4 * static_cast<std::size_t>(nHiddenVectors_);
    const std::size_t outputLanes = 4 * static_cast<std::size_t>(VectorsFor(nO_));
    if (small_) {
        smallBlock_ = NewBuffer<float>(fast::SmallPassFloats(nI_, nH_, nO_) + 8);
        const auto address = reinterpret_cast<std::uintptr_t>(smallBlock_.get());
        smallPacked_ = smallBlock_.get() + ((32 - address % 32) % 32) / sizeof(float);
    }
    hiddenChain_.Allocate(nH_, nI_, true, fast::VectorUpdate::W1Floats(net.dims), nMembers_);
    outputChain_.Allocate(nO_, nH_, true, 0, 1);
    backChain_.Allocate(nH_, nO_, false, fast::VectorUpdate::W2Floats(net.dims), nMembers_);
    members_ = std::make_unique<Member[]>(nMembers_);
    for (int t = 0; t < nMembers_; ++t) {
        Member& m = members_[t];
        m.output = NewBuffer<float>(std::max(outputChain_.Width(), outputLanes));
        if (t == 0) continue;
        m.window = NewBuffer<float>(std::max(nI_, 1));
        m.out2 = NewBuffer<float>(nO_);
        m.delta2 = NewBuffer<float>(nO_);
    }
    hidden_ = NewBuffer<float>(std::max(hiddenChain_.Width(), hiddenLanes));
    output_ = NewBuffer<float>(std::max({outputChain_.Width(), outputLanes, fast::VectorUpdate::W2BiasFloats(net.dims)}));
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
    const fast::UpdateRoom room{hiddenChain_.UpdateSums(), backChain_.UpdateSums(), output_.get()};
    const bool fast = update_.Run(net_, passed_ ? &*passed_ : nullptr, Eta, Alpha, room, team_, counts.carefulChunks);
    passed_.reset();
    if (fast) {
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
        fast::Widen(out1, m.out1[(nP_ - 1) & 1]);
        fast::Widen(delta1, m.delta1);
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
    fast::Widen(act, r.fedBack);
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
        for (int u = 0; u < nMembers_; ++u) fast::Widen(allOut1, members_[u].out1[P & 1]);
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
