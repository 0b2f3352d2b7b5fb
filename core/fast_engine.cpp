#include "core/fast_engine.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>

#include "core/activation.h"
#include "core/engine.h"
#include "core/exact_activation.h"
#include "core/fast_kernels.h"
#include "core/fast_rule.h"
#include "core/reference_engine.h"
#include "core/window.h"

namespace bp {

bool FastEngineSupported() {
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
    }();
    return supported;
}

namespace {

using fast::ExponentRange;

// The widest group of lanes the pass runs at once: eight vectors in flight hide the latency of
// a step (about seven cycles against one or two of issue) and still fit the registers.
constexpr int kGroupVectors = 8;
// Past this many bytes as doubles (a core's L2 cache holds 512 KB) the pass streams W1 from L3
// for every pattern, and floats halve that traffic for one conversion per vector.
constexpr std::size_t kW1DoubleBytes = std::size_t{512} << 10;
// Up to this many lanes the update reads its operands in place.
constexpr int kInPlaceLanes = 8;

template <class T>
std::unique_ptr<T[]> Obtain(std::size_t n) {
    T* block = new (std::nothrow) T[n]();
    if (block == nullptr) throw StorageError();
    return std::unique_ptr<T[]>(block);
}

int VectorsFor(int lanes) { return (lanes + 3) / 4; }

// n items in pieces of at most kMax, as even as possible, since a short last piece would run with
// too few sums in flight; returns the count.
int Pieces(int n, int kMax, std::uint8_t* sizes) {
    const int count = (n + kMax - 1) / kMax;
    for (int i = 0; i < count; ++i) sizes[i] = static_cast<std::uint8_t>(n / count + (i < n % count ? 1 : 0));
    return count;
}

// Storage that holds packed weights (doubles, or floats for a large W1) during a pass and the update's
// sums (floats) after.
class Scratch {
public:
    void Obtain(std::size_t doubles, std::size_t floats) {
        const std::size_t bytes = std::max(doubles * sizeof(double), floats * sizeof(float));
        bytes_ = bp::Obtain<std::byte>(bytes > 0 ? bytes : 1);
    }
    double* Doubles() const { return reinterpret_cast<double*>(bytes_.get()); }
    float* Floats() const { return reinterpret_cast<float*>(bytes_.get()); }

private:
    std::unique_ptr<std::byte[]> bytes_;
};

// Lane by lane, term by term, in the kernels' group layout; lanes past nLanes hold 0.
template <class T, class Value>
void Pack(T* dst, const std::uint8_t* groups, int nGroups, int nTerms, int nLanes, Value value) {
    for (int g = 0, lane0 = 0; g < nGroups; ++g) {
        const int width = 4 * groups[g];
        for (int i = 0; i < nTerms; ++i) {
            for (int l = 0; l < width; ++l) dst[i * width + l] = lane0 + l < nLanes ? value(lane0 + l, i) : T{0};
        }
        dst += width * nTerms;
        lane0 += width;
    }
}

// The update's operands, rows 1 to nP-1 of a matrix: lanes in pieces of vectors, each piece
// [P][4K] with lanes past nCols 0; or terms in pieces of one or two columns, each [P][R].
// Row by row, so that every row is read once, front to back.
void PackLanes(const float* const* m, int nP, int nCols, const std::uint8_t* pieces, int nPieces, float* dst) {
    const std::size_t nRows = nP > 1 ? nP - 1 : 0;
    for (int P = 1; P < nP; ++P) {
        const float* row = m[P];
        std::size_t base = 0;
        for (int p = 0, c0 = 0; p < nPieces; c0 += 4 * pieces[p], ++p) {
            const int width = 4 * pieces[p];
            float* to = dst + base + (P - 1) * static_cast<std::size_t>(width);
            for (int l = 0; l < width; ++l) to[l] = c0 + l < nCols ? row[c0 + l] : 0.0f;
            base += nRows * width;
        }
    }
}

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
    std::unique_ptr<float[]> vec, term;

    // Lanes in pieces of at most four vectors (six when there is one term), terms in pieces of
    // at most two: at most eight accumulators a tile, enough to hide a step's latency of about
    // seven cycles, few enough to stay in registers with their operands.
    void Allocate(int lanes, int terms, int nRows) {
        nLanes = lanes, nTerms = terms;
        vecPieces = Obtain<std::uint8_t>(VectorsFor(lanes));
        nVecPieces = Pieces(VectorsFor(lanes), terms == 1 ? 6 : 4, vecPieces.get());
        termPieces = Obtain<std::uint8_t>(terms);
        nTermPieces = Pieces(terms, 2, termPieces.get());
        modes = Obtain<std::uint8_t>(static_cast<std::size_t>(nTermPieces) * ((nRows + fast::kChunk - 1) / fast::kChunk));
        vec = Obtain<float>(static_cast<std::size_t>(nRows) * Ld());
        term = Obtain<float>(static_cast<std::size_t>(nRows) * terms);
    }
    // Sums of rows 1 to nP-1 of vecRows (lanes) and termRows (terms): out[t*Ld() + L].
    void Sums(const float* const* vecRows, const float* const* termRows, int nP, float* out, long& careful) {
        PackLanes(vecRows, nP, nLanes, vecPieces.get(), nVecPieces, vec.get());
        PackTerms(termRows, nP, termPieces.get(), nTermPieces, term.get());
        const int nRows = nP > 1 ? nP - 1 : 0;
        fast::ChunkModes(term.get(), termPieces.get(), nTermPieces, nRows, modes.get());
        fast::PackedSums(vec.get(), vecPieces.get(), nVecPieces, term.get(), termPieces.get(), nTermPieces, modes.get(),
                         nRows, out, Ld(), careful);
    }
    // Sums of the lanes alone, once Sums has packed them: out[L].
    void BiasSums(int nP, float* out, long& careful) const {
        fast::PackedSums(vec.get(), vecPieces.get(), nVecPieces, nullptr, nullptr, 0, nullptr, nP > 1 ? nP - 1 : 0, out,
                         Ld(), careful);
    }
    int Ld() const { return 4 * VectorsFor(nLanes); }
};

template <class Shape>
class FastEngine final : public Engine {
public:
    explicit FastEngine(Network& net);
    void Pass(float Amplitud) override;
    void Update(float Eta, float Alpha) override;
    void Wrap(float Amplitud) override { WrapWindow(net_, Amplitud); }

    FastEngineCounts counts;

private:
    bool FastPass(float A);
    bool FastUpdate(float Eta, float Alpha);
    void PackWeights();

    Network& net_;
    const int nP_, nI_, nH_, nO_;
    const int nHiddenVectors_;
    int nHiddenGroups_ = 0, nOutputGroups_ = 0;
    std::unique_ptr<std::uint8_t[]> hiddenGroups_, outputGroups_;
    // Packed weights for one Pass; Update reuses w1_ and w2_ for its sums, and Pass packs
    // afresh, since the weights may change between calls.
    Scratch w1_;                         // W1, terms over inputs / the W1 sums
    Scratch w2_;                         // W2 for the backward sums, terms over outputs / the W2 sums
    std::unique_ptr<double[]> b1_;       // W1 biases
    std::unique_ptr<double[]> w2t_, b2_;  // W2 and its biases for the output sums, terms over hidden units
    std::unique_ptr<float[]> biasSums_;  // the update's W1 bias sums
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
    const bool w1Floats_;  // W1 packed as floats, w1_.Floats()
};

template <class Shape>
FastEngine<Shape>::FastEngine(Network& net)
    : net_(net),
      nP_(net.dims.nPatterns),
      nI_(net.dims.nInputNodes),
      nH_(net.dims.nHiddenNodes),
      nO_(net.dims.nOutputNodes),
      nHiddenVectors_(VectorsFor(nH_)),
      w2LanesOverOutputs_(nO_ >= 4),
      w1Floats_(4 * static_cast<std::size_t>(nHiddenVectors_) * nI_ * sizeof(double) > kW1DoubleBytes) {
    const std::size_t hiddenLanes = 4 * static_cast<std::size_t>(nHiddenVectors_);
    hiddenGroups_ = Obtain<std::uint8_t>(nHiddenVectors_);
    nHiddenGroups_ = Pieces(nHiddenVectors_, kGroupVectors, hiddenGroups_.get());
    const std::size_t outputLanes = 4 * static_cast<std::size_t>(VectorsFor(nO_));
    w1_.Obtain(hiddenLanes * nI_, hiddenLanes * nI_);
    b1_ = Obtain<double>(hiddenLanes);
    biasSums_ = Obtain<float>(hiddenLanes);
    w2_.Obtain(hiddenLanes * nO_, std::max(hiddenLanes * nO_, outputLanes * nH_));
    hidden_ = Obtain<float>(hiddenLanes);
    output_ = Obtain<float>(outputLanes);
    const int nOutputVectors = VectorsFor(nO_);
    outputGroups_ = Obtain<std::uint8_t>(nOutputVectors);
    nOutputGroups_ = Pieces(nOutputVectors, kGroupVectors, outputGroups_.get());
    w2t_ = Obtain<double>(outputLanes * nH_);
    b2_ = Obtain<double>(outputLanes);
    const int nRows = nP_ > 1 ? nP_ - 1 : 0;
    hiddenByInput_.Allocate(nH_, nI_, nRows);
    if (w2LanesOverOutputs_)
        w2Operands_.Allocate(nO_, nH_, nRows);
    else
        w2Operands_.Allocate(nH_, nO_, nRows);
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
    const auto w1 = [&](int H, int I) { return net.W1[H][I]; };
    if (w1Floats_)
        Pack(w1_.Floats(), hiddenGroups_.get(), nHiddenGroups_, nI_, nH_, w1);
    else
        Pack(w1_.Doubles(), hiddenGroups_.get(), nHiddenGroups_, nI_, nH_, w1);
    for (int H = 0; H < 4 * nHiddenVectors_; ++H) b1_[H] = H < nH_ ? net.W1[H][nI_] : 0.0f;
    Pack(w2_.Doubles(), hiddenGroups_.get(), nHiddenGroups_, nO_, nH_, [&](int H, int J) { return net.W2[J][H]; });
    Pack(w2t_.get(), outputGroups_.get(), nOutputGroups_, nH_, nO_, [&](int J, int H) { return net.W2[J][H]; });
    for (int J = 0; J < 4 * VectorsFor(nO_); ++J) b2_[J] = J < nO_ ? net.W2[J][nH_] : 0.0f;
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
    ExponentRange act, out1, delta1, delta2;
    fast::ScanRows(net.Activaciones, 1, 2, nI_, act);
    PackWeights();

    long& careful = counts.carefulBlocks;
    float* hidden = hidden_.get();
    float* output = output_.get();
    const ExactUnits<Shape> units(A);
    long referenceUnits = 0;
    for (int P = 1; P < nP_; ++P) {
        if (!fast::ProductsSafe(w1, act)) return false;
        float* o1 = net.Out1[P];
        float* o2 = net.Out2[P];
        float* d1 = net.Delta1[P];
        float* d2 = net.Delta2[P];
        if (w1Floats_)
            fast::ChainSums(w1_.Floats(), b1_.get(), hiddenGroups_.get(), nHiddenGroups_, net.Activaciones[P], nI_,
                            hidden, careful);
        else
            fast::ChainSums(w1_.Doubles(), b1_.get(), hiddenGroups_.get(), nHiddenGroups_, net.Activaciones[P], nI_,
                            hidden, careful);
        referenceUnits += units.Activations(hidden, nH_, o1);
        for (int H = 0; H < nH_; ++H) fast::Widen(out1, o1[H]);
        if (!fast::ProductsSafe(w2, out1)) return false;
        fast::ChainSums(w2t_.get(), b2_.get(), outputGroups_.get(), nOutputGroups_, o1, nH_, output, careful);
        referenceUnits += units.Activations(output, nO_, o2);
        referenceUnits += units.OutputErrorTerms(o2, net.target[P], nO_, d2);
        for (int J = 0; J < nO_; ++J) fast::Widen(delta2, d2[J]);
        if (!fast::ProductsSafe(delta2, w2)) return false;
        fast::ChainSums(w2_.Doubles(), nullptr, hiddenGroups_.get(), nHiddenGroups_, d2, nO_, hidden, careful);
        referenceUnits += units.ErrorTerms(o1, hidden, nH_, d1);
        for (int H = 0; H < nH_; ++H) fast::Widen(delta1, d1[H]);
        ShiftWindow(net, P);
        fast::Widen(act, o2[0]);
    }
    counts.referenceUnits += referenceUnits;
    passed_ = PassRanges{out1, delta1, delta2, act};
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

    long& careful = counts.carefulBlocks;
    float* s1 = w1_.Floats();  // [I][hidden lane]
    float* s1Bias = biasSums_.get();
    float* s2 = w2_.Floats();
    float* s2Bias = output_.get();
    const int nRows = nP_ > 1 ? nP_ - 1 : 0;
    const int ld1 = hiddenByInput_.Ld(), ld2 = w2Operands_.Ld();
    // Few lanes: the rows are read where they stand, and packing them would cost more than it saves.
    if (nH_ <= kInPlaceLanes) {
        fast::RowSums(net.Delta1 + 1, nH_, net.Activaciones + 1, nI_, nRows, s1, ld1, careful);
        fast::RowSums(net.Delta1 + 1, nH_, nullptr, 1, nRows, s1Bias, ld1, careful);
    } else {
        hiddenByInput_.Sums(net.Delta1, net.Activaciones, nP_, s1, careful);
        hiddenByInput_.BiasSums(nP_, s1Bias, careful);
    }
    if (w2LanesOverOutputs_) {
        if (nO_ <= kInPlaceLanes) {
            fast::RowSums(net.Delta2 + 1, nO_, net.Out1 + 1, nH_, nRows, s2, ld2, careful);  // [H][output lane]
            fast::RowSums(net.Delta2 + 1, nO_, nullptr, 1, nRows, s2Bias, ld2, careful);
        } else {
            w2Operands_.Sums(net.Delta2, net.Out1, nP_, s2, careful);
            w2Operands_.BiasSums(nP_, s2Bias, careful);
        }
    } else {
        if (nH_ <= kInPlaceLanes)
            fast::RowSums(net.Out1 + 1, nH_, net.Delta2 + 1, nO_, nRows, s2, ld2, careful);  // [J][hidden lane]
        else
            w2Operands_.Sums(net.Out1, net.Delta2, nP_, s2, careful);
        fast::RowSums(net.Delta2 + 1, nO_, nullptr, 1, nRows, s2Bias, ld2, careful);
    }

    for (int J = 0; J < nO_; ++J) {
        ApplyChange(net.W2[J][nH_], net.Delw2[J][nH_], s2Bias[J], Eta, Alpha);
        for (int H = 0; H < nH_; ++H) {
            const float Sum = w2LanesOverOutputs_ ? s2[H * ld2 + J] : s2[J * ld2 + H];
            ApplyChange(net.W2[J][H], net.Delw2[J][H], Sum, Eta, Alpha);
        }
    }
    for (int H = 0; H < nH_; ++H) {
        ApplyChange(net.W1[H][nI_], net.Delw1[H][nI_], s1Bias[H], Eta, Alpha);
        for (int I = 0; I < nI_; ++I) ApplyChange(net.W1[H][I], net.Delw1[H][I], s1[I * ld1 + H], Eta, Alpha);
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
