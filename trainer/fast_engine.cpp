#include "trainer/fast_engine.h"

#include <cstddef>
#include <cstdint>
#include <new>

#include "trainer/activation.h"
#include "trainer/engine.h"
#include "trainer/fast_kernels.h"
#include "trainer/fast_rule.h"
#include "trainer/reference_engine.h"
#include "trainer/window.h"

namespace bp {

bool FastEngineSupported() {
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return supported;
}

namespace {

using fast::ExponentRange;

// The kernels' widest group: six vectors in flight hide the latency of a step.
constexpr int kGroupVectors = 6;

template <class T>
std::unique_ptr<T[]> Obtain(std::size_t n) {
    T* block = new (std::nothrow) T[n]();
    if (block == nullptr) throw StorageError();
    return std::unique_ptr<T[]>(block);
}

int VectorsFor(int lanes) { return (lanes + 3) / 4; }

// nVectors in groups of at most kGroupVectors, as even as possible: a short last group would run
// with too few sums in flight.
int Partition(int nVectors, std::uint8_t* groups) {
    const int n = (nVectors + kGroupVectors - 1) / kGroupVectors;
    for (int g = 0; g < n; ++g) groups[g] = static_cast<std::uint8_t>(nVectors / n + (g < nVectors % n ? 1 : 0));
    return n;
}

// Vector starts over n >= 4 lanes, the last one moved back to end at lane n: rows have no padding
// to read into, and a lane computed twice comes out the same.
void Offsets(int n, int* off) {
    for (int v = 0; v < VectorsFor(n); ++v) off[v] = 4 * v + 4 <= n ? 4 * v : n - 4;
}

// Lane by lane, term by term, in the kernels' group layout; lanes past nLanes hold 0.
template <class Value>
void Pack(float* dst, const std::uint8_t* groups, int nGroups, int nTerms, int nLanes, Value value) {
    for (int g = 0, lane0 = 0; g < nGroups; ++g) {
        const int width = 4 * groups[g];
        for (int i = 0; i < nTerms; ++i) {
            for (int l = 0; l < width; ++l) dst[i * width + l] = lane0 + l < nLanes ? value(lane0 + l, i) : 0.0f;
        }
        dst += width * nTerms;
        lane0 += width;
    }
}

template <class Shape>
class FastEngine final : public Engine {
public:
    explicit FastEngine(Network& net);
    void Pass(float Amplitud) override;
    void Update(float Eta, float Alpha) override;

    FastEngineCounts counts;

private:
    bool FastPass(float A);
    bool FastUpdate(float Eta, float Alpha);
    void PackWeights();
    bool ProductSums(const float* const* U, int nU, const int* offU, const float* const* V, int nV, const int* offV,
                     float* out);
    void BiasSums(const float* const* U, int nU, const int* offU, float* out);

    Network& net_;
    const int nP_, nI_, nH_, nO_;
    const int nHiddenVectors_;
    int nHiddenGroups_ = 0, nOutputGroups_ = 0;
    std::unique_ptr<std::uint8_t[]> hiddenGroups_, outputGroups_;
    // Packed weights for one Pass; Update reuses the first four for its sums, and Pass packs
    // afresh, since the weights may change between calls.
    std::unique_ptr<float[]> w1_;      // W1, terms over inputs / the W1 sums
    std::unique_ptr<float[]> b1_;      // W1 biases / the W1 bias sums
    std::unique_ptr<float[]> w2_;      // W2 for the backward sums, terms over outputs / the W2 sums
    std::unique_ptr<float[]> output_;  // one pattern's output sums / the W2 bias sums
    std::unique_ptr<float[]> w2t_, b2_;  // W2 and its biases for the output sums, when outputs fill vectors
    std::unique_ptr<float[]> hidden_;     // one pattern's hidden sums, then its backward sums
    std::unique_ptr<double[]> outputAcc_;  // output sums done one lane each
    std::unique_ptr<int[]> offI_, offH_, offO_;
};

// Few outputs run as scalar sums between the hidden units' activations, which hide their latency.
constexpr int kVectorOutputs = 8;

template <class Shape>
FastEngine<Shape>::FastEngine(Network& net)
    : net_(net),
      nP_(net.dims.nPatterns),
      nI_(net.dims.nInputNodes),
      nH_(net.dims.nHiddenNodes),
      nO_(net.dims.nOutputNodes),
      nHiddenVectors_(VectorsFor(nH_)) {
    const std::size_t hiddenLanes = 4 * static_cast<std::size_t>(nHiddenVectors_);
    hiddenGroups_ = Obtain<std::uint8_t>(nHiddenVectors_);
    nHiddenGroups_ = Partition(nHiddenVectors_, hiddenGroups_.get());
    w1_ = Obtain<float>(hiddenLanes * nI_);
    b1_ = Obtain<float>(hiddenLanes);
    w2_ = Obtain<float>(hiddenLanes * nO_);
    hidden_ = Obtain<float>(hiddenLanes);
    if (nO_ >= kVectorOutputs) {
        const int nOutputVectors = VectorsFor(nO_);
        outputGroups_ = Obtain<std::uint8_t>(nOutputVectors);
        nOutputGroups_ = Partition(nOutputVectors, outputGroups_.get());
        w2t_ = Obtain<float>(4 * static_cast<std::size_t>(nOutputVectors) * nH_);
        b2_ = Obtain<float>(4 * static_cast<std::size_t>(nOutputVectors));
        output_ = Obtain<float>(4 * static_cast<std::size_t>(nOutputVectors));
    } else {
        output_ = Obtain<float>(nO_);
        outputAcc_ = Obtain<double>(nO_);
    }
    if (nI_ >= 4) Offsets(nI_, (offI_ = Obtain<int>(VectorsFor(nI_))).get());
    if (nH_ >= 4) Offsets(nH_, (offH_ = Obtain<int>(VectorsFor(nH_))).get());
    if (nO_ >= 4) Offsets(nO_, (offO_ = Obtain<int>(VectorsFor(nO_))).get());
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
    Pack(w1_.get(), hiddenGroups_.get(), nHiddenGroups_, nI_, nH_, [&](int H, int I) { return net.W1[H][I]; });
    for (int H = 0; H < 4 * nHiddenVectors_; ++H) b1_[H] = H < nH_ ? net.W1[H][nI_] : 0.0f;
    Pack(w2_.get(), hiddenGroups_.get(), nHiddenGroups_, nO_, nH_, [&](int H, int J) { return net.W2[J][H]; });
    if (w2t_ != nullptr) {
        Pack(w2t_.get(), outputGroups_.get(), nOutputGroups_, nH_, nO_, [&](int J, int H) { return net.W2[J][H]; });
        for (int J = 0; J < 4 * VectorsFor(nO_); ++J) b2_[J] = J < nO_ ? net.W2[J][nH_] : 0.0f;
    }
}

template <class Shape>
bool FastEngine<Shape>::FastPass(float A) {
    Network& net = net_;
    if (nP_ <= 1) return true;

    ExponentRange w1, w1Bias, w2, w2Bias;
    fast::ScanRows(net.W1, 0, nH_, nI_, w1);
    fast::ScanRows(net.W2, 0, nO_, nH_, w2);
    for (int H = 0; H < nH_; ++H) fast::Widen(w1Bias, net.W1[H][nI_]);
    for (int J = 0; J < nO_; ++J) fast::Widen(w2Bias, net.W2[J][nH_]);
    if (!fast::StartSafe(w1Bias) || !fast::StartSafe(w2Bias)) return false;
    // Every window holds values of row 1 or fed-back first outputs, each added to act as it comes.
    ExponentRange act, out1, delta2;
    fast::ScanRows(net.Activaciones, 1, 2, nI_, act);
    PackWeights();

    long& careful = counts.carefulBlocks;
    float* hidden = hidden_.get();
    float* output = output_.get();
    for (int P = 1; P < nP_; ++P) {
        if (!fast::ProductsSafe(w1, act)) return false;
        float* o1 = net.Out1[P];
        float* o2 = net.Out2[P];
        float* d1 = net.Delta1[P];
        float* d2 = net.Delta2[P];
        fast::ChainSums(w1_.get(), b1_.get(), hiddenGroups_.get(), nHiddenGroups_, net.Activaciones[P], nI_, hidden,
                        careful);
        // Operands are checked once the row is complete; sums made from an unchecked one are
        // thrown away with the whole pass.
        if (w2t_ == nullptr) {
            double* acc = outputAcc_.get();
            for (int J = 0; J < nO_; ++J) acc[J] = net.W2[J][nH_];
            for (int H = 0; H < nH_; ++H) {
                const float o = Shape::f(A, hidden[H]);
                o1[H] = o;
                fast::Widen(out1, o);
                for (int J = 0; J < nO_; ++J) acc[J] = fast::Step(acc[J], net.W2[J][H], o);
            }
            if (!fast::ProductsSafe(w2, out1)) return false;
            for (int J = 0; J < nO_; ++J) output[J] = static_cast<float>(acc[J]);
        } else {
            for (int H = 0; H < nH_; ++H) fast::Widen(out1, o1[H] = Shape::f(A, hidden[H]));
            if (!fast::ProductsSafe(w2, out1)) return false;
            fast::ChainSums(w2t_.get(), b2_.get(), outputGroups_.get(), nOutputGroups_, o1, nH_, output, careful);
        }
        for (int J = 0; J < nO_; ++J) o2[J] = Shape::f(A, output[J]);
        for (int J = 0; J < nO_; ++J) fast::Widen(delta2, d2[J] = Shape::d(A, o2[J], OutputError(net.target[P][J], o2[J])));
        if (!fast::ProductsSafe(delta2, w2)) return false;
        fast::ChainSums(w2_.get(), nullptr, hiddenGroups_.get(), nHiddenGroups_, d2, nO_, hidden, careful);
        for (int H = 0; H < nH_; ++H) d1[H] = Shape::d(A, o1[H], hidden[H]);
        ShiftWindow(net, P);
        fast::Widen(act, o2[0]);
    }
    return true;
}

// Sum[u][v] over patterns of U[P][u]*V[P][v], lanes over whichever dimension takes fewer vector
// steps. Stored at out[u*nV + v], or at out[v*nU + u] when the result says transposed.
template <class Shape>
bool FastEngine<Shape>::ProductSums(const float* const* U, int nU, const int* offU, const float* const* V, int nV,
                                    const int* offV, float* out) {
    long& careful = counts.carefulBlocks;
    const long overV = static_cast<long>(VectorsFor(nV)) * nU, overU = static_cast<long>(VectorsFor(nU)) * nV;
    if (nV >= 4 && (nU < 4 || overV <= overU)) {
        fast::PatternSums(V, offV, VectorsFor(nV), U, nU, 1, nP_, out, nV, careful);
        return false;
    }
    if (nU >= 4) {
        fast::PatternSums(U, offU, VectorsFor(nU), V, nV, 1, nP_, out, nU, careful);
        return true;
    }
    // At most three by three sums: one lane each, all of them in flight.
    double acc[9] = {};
    for (int P = 1; P < nP_; ++P) {
        for (int u = 0; u < nU; ++u) {
            for (int v = 0; v < nV; ++v) acc[u * nV + v] = fast::Step(acc[u * nV + v], U[P][u], V[P][v]);
        }
    }
    for (int i = 0; i < nU * nV; ++i) out[i] = static_cast<float>(acc[i]);
    return false;
}

// Sum[u] over patterns of U[P][u], into out[u].
template <class Shape>
void FastEngine<Shape>::BiasSums(const float* const* U, int nU, const int* offU, float* out) {
    if (nU >= 4) {
        fast::PatternSums(U, offU, VectorsFor(nU), nullptr, 1, 1, nP_, out, 0, counts.carefulBlocks);
        return;
    }
    double acc[3] = {};
    for (int P = 1; P < nP_; ++P) {
        for (int u = 0; u < nU; ++u) acc[u] = fast::Step(acc[u], U[P][u], 1.0f);
    }
    for (int u = 0; u < nU; ++u) out[u] = static_cast<float>(acc[u]);
}

template <class Shape>
bool FastEngine<Shape>::FastUpdate(float Eta, float Alpha) {
    Network& net = net_;
    ExponentRange delta2, out1, delta1, act;
    fast::ScanRows(net.Delta2, 1, nP_, nO_, delta2);
    fast::ScanRows(net.Out1, 1, nP_, nH_, out1);
    fast::ScanRows(net.Delta1, 1, nP_, nH_, delta1);
    fast::ScanRows(net.Activaciones, 1, nP_, nI_, act);
    if (!fast::ProductsSafe(delta2, fast::kUnitRange) || !fast::ProductsSafe(delta2, out1) ||
        !fast::ProductsSafe(delta1, fast::kUnitRange) || !fast::ProductsSafe(delta1, act))
        return false;

    float* s2 = w2_.get();
    float* s2Bias = output_.get();
    float* s1 = w1_.get();
    float* s1Bias = b1_.get();
    const bool t2 = ProductSums(net.Delta2, nO_, offO_.get(), net.Out1, nH_, offH_.get(), s2);
    BiasSums(net.Delta2, nO_, offO_.get(), s2Bias);
    const bool t1 = ProductSums(net.Delta1, nH_, offH_.get(), net.Activaciones, nI_, offI_.get(), s1);
    BiasSums(net.Delta1, nH_, offH_.get(), s1Bias);

    for (int J = 0; J < nO_; ++J) {
        ApplyChange(net.W2[J][nH_], net.Delw2[J][nH_], s2Bias[J], Eta, Alpha);
        for (int H = 0; H < nH_; ++H)
            ApplyChange(net.W2[J][H], net.Delw2[J][H], t2 ? s2[H * nO_ + J] : s2[J * nH_ + H], Eta, Alpha);
    }
    for (int H = 0; H < nH_; ++H) {
        ApplyChange(net.W1[H][nI_], net.Delw1[H][nI_], s1Bias[H], Eta, Alpha);
        for (int I = 0; I < nI_; ++I)
            ApplyChange(net.W1[H][I], net.Delw1[H][I], t1 ? s1[I * nH_ + H] : s1[H * nI_ + I], Eta, Alpha);
    }
    return true;
}

}  // namespace

template <class Shape>
std::unique_ptr<Engine> MakeFastEngine(Network& net) {
    try {
        return std::make_unique<FastEngine<Shape>>(net);
    } catch (const std::bad_alloc&) {
        throw StorageError();
    }
}

template std::unique_ptr<Engine> MakeFastEngine<OffsetShape>(Network&);
template std::unique_ptr<Engine> MakeFastEngine<SymmetricShape>(Network&);

const FastEngineCounts* CountsOf(const Engine& engine) {
    if (const auto* e = dynamic_cast<const FastEngine<OffsetShape>*>(&engine)) return &e->counts;
    if (const auto* e = dynamic_cast<const FastEngine<SymmetricShape>*>(&engine)) return &e->counts;
    return nullptr;
}

}  // namespace bp
