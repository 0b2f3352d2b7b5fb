// The vector engine against the reference, epoch by epoch, on two networks of equal contents:
// after every Pass and every Update all eleven arrays must agree bit for bit.
//
// The input, read front to back; past its end come zeros, or bytes from a generator seeded by
// the whole input, so that a short input can still fill a large network:
//   flags     bit 0 the symmetric shape, bit 1 junk in the arrays a pass writes before it writes
//             them, bit 2 Amplitud taken from target[0][0] as a run does, bit 3 zeros past the end
//             (a large network that is all zeros but for a few values written out), bit 4 the
//             vector engine on three threads (a network of more than sixteen hidden units is
//             then shared out)
//   mode      how values are made (Mode below)
//   nPatterns, nInputNodes, nHiddenNodes, nOutputNodes, epochs, changes: one byte each
//   Amplitud, Eta, Alpha; then target, rows 0 and 1 of Activaciones, W1, W2, Delw1, Delw2
//   the junk, if asked for; then, before each epoch E > 0 whose bit E-1 of `changes` is set, a
//   count and that many elements rewritten in both networks from outside; with bit 7 set the
//   changes come instead between the Pass and the Update of each epoch E whose bit E is set.
// Both engines are made before any value is stored, as a run makes its engine before it reads
// its weights, so an engine that kept what it saw at construction shows up at once. Where the
// processor cannot run the vector engine, every input passes untried.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "storage/network.h"
#include "core/activation.h"
#include "core/engine.h"
#include "core/epoch.h"
#include "core/lockstep_engine.h"
#include "core/reference_engine.h"
#include "core/window.h"
#include "vector/fast_engine.h"

namespace {

// The input's bytes, then a splitmix64 stream keyed by the input.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
        std::uint64_t h = 0xcbf29ce484222325u;
        for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3u;
        state_ = h;
    }
    void ZerosPastEnd() { zerosPastEnd_ = true; }
    std::uint8_t U8() {
        if (pos_ < size_) return data_[pos_++];
        if (zerosPastEnd_) return 0;
        if (spare_ == 0) {
            std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
            word_ = z ^ (z >> 31);
            spare_ = 8;
        }
        --spare_;
        return static_cast<std::uint8_t>(word_ >> (8 * spare_));
    }
    // Little-endian; each call in its own statement, since operands are evaluated in no set order.
    std::uint16_t U16() {
        const unsigned low = U8();
        return static_cast<std::uint16_t>(low | unsigned{U8()} << 8);
    }
    std::uint32_t U32() {
        const std::uint32_t low = U16();
        return low | std::uint32_t{U16()} << 16;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_, pos_ = 0;
    std::uint64_t state_, word_ = 0;
    int spare_ = 0;
    bool zerosPastEnd_ = false;
};

// Made quiet: a network never holds a signalling NaN (its files are text, its arithmetic makes
// quiet ones), and whether an extended sum keeps a signalling NaN's payload or the other
// operand's depends on whether the compiler loaded it before the addition.
float FromBits(std::uint32_t bits) {
    if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0) bits |= 0x00400000u;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

std::uint32_t BitsOf(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// How one value is made. Realistic values are what a run holds; raw bits reach every special
// value and the fallbacks; few-bit values (m * 2^e, m < 32) make sums land on halfway points
// exactly; near-unit values 2^e (1 + k 2^-23) make products whose sums land a few bits off a
// halfway point, on either side, and with wide exponents reach the edges of the normal range;
// mostly realistic mixes in a special value now and then, as one bad number in a good file;
// scaled values are realistic ones times a power of two common to the array, which takes whole
// layers to the edges of the range together, as a diverging run does.
enum Kind : std::uint8_t { kRealistic, kRawBits, kFewBits, kNearUnit, kMostlyRealistic, kScaled, kKinds };

// The input's mode: one kind for everything (realistic twice as often), a kind per array, or a
// kind per value.
enum Mode : std::uint8_t { kAllOneKind, kKindPerArray = kKinds, kKindPerValue, kAlsoRealistic, kModes };

enum class Role { kWeight, kMemory, kTarget, kWindow, kAmplitude, kEta, kAlpha };

constexpr std::uint32_t kSpecials[] = {
    0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000, 0x7F800001, 0xFFBFFFFF,
    0x00000001, 0x807FFFFF, 0x00800000, 0x80800000, 0x7F7FFFFF, 0xFF7FFFFF, 0x71800000, 0x0C000000,
};

float Uniform(Bytes& in) { return static_cast<float>(static_cast<std::int32_t>(in.U32()) * 0x1p-31); }

float Realistic(Bytes& in, Role role, float A) {
    switch (role) {
        case Role::kWeight: return Uniform(in);
        case Role::kMemory: {
            const float x = Uniform(in);
            return std::fabs(x) < 0.5f ? 0.0f : 0.1f * x;  // a run starts its memories at 0
        }
        case Role::kTarget:
        case Role::kWindow: return static_cast<float>(static_cast<bp::Extended>(A) * Uniform(in));
        case Role::kAmplitude: {
            static constexpr float kAmplitudes[] = {1, 0.5f, 2, -1.5f, 1 - 1.0f / 32768, 0.8f, 10, 0.3f};
            const std::uint8_t b = in.U8();
            return b < 128 ? kAmplitudes[b % 8] : 0.1f + 4 * std::fabs(Uniform(in));
        }
        case Role::kEta: {
            static constexpr float kEtas[] = {0.15f, 0.25f, 0.5f, 0.1f, 0.9f, 0.01f, 1, 0.3f};
            const std::uint8_t b = in.U8();
            return b < 128 ? kEtas[b % 8] : std::fabs(Uniform(in));
        }
        case Role::kAlpha: {
            static constexpr float kAlphas[] = {0.075f, 0.5f, 0, 0.9f, 0.25f, 0.1f, 0.05f, 0.75f};
            const std::uint8_t b = in.U8();
            return b < 128 ? kAlphas[b % 8] : std::fabs(Uniform(in));
        }
    }
    return 0;
}

float Value(Bytes& in, Kind kind, Role role, float A, int scale) {
    switch (kind) {
        case kScaled: return std::ldexp(Realistic(in, role, A), scale);
        case kRawBits: return FromBits(in.U32());
        case kFewBits: {
            const std::uint8_t m = in.U8(), e = in.U8();
            const float x = std::ldexp(static_cast<float>(m & 31), e % 32 - 22);
            return m & 0x80 ? -x : x;
        }
        case kNearUnit: {
            const auto k = static_cast<std::int8_t>(in.U8());
            const std::uint8_t e = in.U8();
            // Mostly exponents near those of a run; now and then across the whole normal range.
            const int exponent = e < 208 ? e % 52 - 44 : (e - 208) * 5 - 126;
            const float x = std::ldexp(1.0f + std::ldexp(static_cast<float>(k >> 1), -23), exponent);
            return k & 1 ? -x : x;
        }
        case kMostlyRealistic: {
            const std::uint8_t b = in.U8();
            return b < 3 ? FromBits(kSpecials[in.U8() % 16]) : Realistic(in, role, A);
        }
        default: return Realistic(in, role, A);
    }
}

class Values {
public:
    Values(Bytes& in, std::uint8_t mode)
        : in_(in), mode_(mode % kModes == kAlsoRealistic ? std::uint8_t{kRealistic} : mode % kModes) {}

    // The kind for the next array (read from the input only when each array has its own).
    void NextArray() {
        arrayKind_ = mode_ == kKindPerArray ? Kind(in_.U8() % kKinds) : Kind(mode_ % kKinds);
        if (arrayKind_ == kScaled) scale_ = Scale();
    }
    float Next(Role role, float A) {
        if (mode_ != kKindPerValue) return Value(in_, arrayKind_, role, A, scale_);
        const Kind kind = Kind(in_.U8() % kKinds);
        return Value(in_, kind, role, A, kind == kScaled ? Scale() : 0);
    }

private:
    int Scale() { return static_cast<std::int8_t>(in_.U8()); }

    Bytes& in_;
    const std::uint8_t mode_;
    Kind arrayKind_ = kRealistic;
    int scale_ = 0;
};

int Dimension(std::uint8_t b) {
    if (b < 128) return 1 + b % 12;
    if (b < 240) return 1 + (b - 128) % 40;
    if (b < 248) return 41 + (b - 240) * 4;  // several chunks and lane groups
    // Layers so wide that the engine may lay its buffers out otherwise (W1 of 257 x 257 outgrows
    // a core's cache); few patterns, so that they stay fast.
    static constexpr int kWide[] = {72, 96, 127, 128, 129, 160, 200, 257};
    return kWide[b - 248];
}

// Steps of one epoch, about: the reference's multiply-adds of a pass and of an update, over
// patterns 1 to nPatterns-1.
long Work(const bp::Dimensions& d) {
    const long nP = d.nPatterns, nI = d.nInputNodes, nH = d.nHiddenNodes, nO = d.nOutputNodes;
    return std::max(nP - 1, 1L) * (nH * (nI + 1) + 2 * nO * (nH + 1));
}

// Most inputs stay within a few milliseconds under the sanitizers; this leaves room for one
// pattern through the widest layers, which take tens.
constexpr long kMaxWork = 70000;

void Shrink(bp::Dimensions& d) {
    while (Work(d) > kMaxWork) {
        std::int16_t* largest = &d.nPatterns;
        for (std::int16_t* n : {&d.nInputNodes, &d.nHiddenNodes, &d.nOutputNodes})
            if (*n > *largest) largest = n;
        *largest = static_cast<std::int16_t>(*largest - (*largest + 7) / 8);
    }
}

struct Array {
    const char* name;
    bp::MATRIX a;
    bp::MATRIX b;
    int rows, cols;
};

struct Case {
    bool symmetric;
    float A, Eta, Alpha;
    int epochs;
};

void Describe(const bp::Network& net, const Case& c) {
    const bp::Dimensions& d = net.dims;
    std::fprintf(stderr, "shape %s, nPatterns %d nInputNodes %d nHiddenNodes %d nOutputNodes %d, %d epochs\n",
                 c.symmetric ? "symmetric" : "offset", d.nPatterns, d.nInputNodes, d.nHiddenNodes, d.nOutputNodes,
                 c.epochs);
    std::fprintf(stderr, "Amplitud %a (0x%08x) Eta %a (0x%08x) Alpha %a (0x%08x)\n", c.A, BitsOf(c.A), c.Eta,
                 BitsOf(c.Eta), c.Alpha, BitsOf(c.Alpha));
}

// Every element of every array, by its bits: NaNs must carry the same payload and sign, zeros
// the same sign.
void Compare(const bp::Network& ref, const bp::Network& fast, const Case& c, int epoch, const char* step) {
    const bp::Dimensions& d = ref.dims;
    const int nP = d.nPatterns, nI = d.nInputNodes, nH = d.nHiddenNodes, nO = d.nOutputNodes;
    bp::VECTOR refId = ref.PatternID, fastId = fast.PatternID;
    const Array arrays[] = {
        {"Activaciones", ref.Activaciones, fast.Activaciones, nP + 1, nI},
        {"Out1", ref.Out1, fast.Out1, nP, nH},
        {"Out2", ref.Out2, fast.Out2, nP, nO},
        {"Delta2", ref.Delta2, fast.Delta2, nP, nO},
        {"Delw2", ref.Delw2, fast.Delw2, nO, nH + 1},
        {"W2", ref.W2, fast.W2, nO, nH + 1},
        {"Delta1", ref.Delta1, fast.Delta1, nP, nH},
        {"Delw1", ref.Delw1, fast.Delw1, nH, nI + 1},
        {"W1", ref.W1, fast.W1, nH, nI + 1},
        {"target", ref.target, fast.target, nP, nO},
        {"PatternID", &refId, &fastId, 1, nP},
    };
    int shown = 0;
    for (const Array& array : arrays) {
        for (int r = 0; r < array.rows; ++r) {
            for (int k = 0; k < array.cols; ++k) {
                const std::uint32_t want = BitsOf(array.a[r][k]), got = BitsOf(array.b[r][k]);
                if (want == got) continue;
                if (shown == 0) {
                    std::fprintf(stderr, "engines differ after the %s of epoch %d\n", step, epoch);
                    Describe(ref, c);
                }
                if (++shown <= 24)
                    std::fprintf(stderr, "  %s[%d][%d]: reference 0x%08x (%a), fast 0x%08x (%a)\n", array.name, r, k,
                                 want, array.a[r][k], got, array.b[r][k]);
            }
        }
    }
    if (shown == 0) return;
    std::fprintf(stderr, "  %d elements differ\n", shown);
    __builtin_trap();
}

// Stores the same value at the same place of both networks.
struct Twins {
    bp::Network& a;
    bp::Network& b;
    void Set(bp::MATRIX bp::Network::*m, int r, int k, float v) const {
        (a.*m)[r][k] = v;
        (b.*m)[r][k] = v;
    }
};

template <class Shape>
void Run(Bytes& in, Values& values, const bp::Dimensions& d, std::uint8_t flags, int epochs, std::uint8_t changes) {
    bp::Network ref(d), fast(d);
    bp::ReferenceEngine<Shape> reference(ref);
    const std::unique_ptr<bp::Engine> vector = bp::MakeFastEngine<Shape>(fast, flags & 16 ? 3 : 1);
    const Twins both{ref, fast};
    const int nP = d.nPatterns, nI = d.nInputNodes, nH = d.nHiddenNodes, nO = d.nOutputNodes;

    Case c{std::is_same_v<Shape, bp::SymmetricShape>, 0, 0, 0, epochs};
    values.NextArray();
    c.A = values.Next(Role::kAmplitude, 1);
    c.Eta = values.Next(Role::kEta, c.A);
    c.Alpha = values.Next(Role::kAlpha, c.A);

    auto fill = [&](bp::MATRIX bp::Network::*m, int rows, int cols, Role role) {
        values.NextArray();
        for (int r = 0; r < rows; ++r)
            for (int k = 0; k < cols; ++k) both.Set(m, r, k, values.Next(role, c.A));
    };
    fill(&bp::Network::target, nP, nO, Role::kTarget);
    if (flags & 4) c.A = ref.target[0][0];
    // Rows 0 and 1 of the window as a run seeds them, or made like the rest.
    values.NextArray();
    if (in.U8() < 128) {
        bp::Rng r1(in.U32());
        bp::Rng r2 = r1;
        bp::SeedWindow<Shape>(ref, c.A, r1);
        bp::SeedWindow<Shape>(fast, c.A, r2);
    } else {
        for (int r = 0; r < 2; ++r)
            for (int k = 0; k < nI; ++k) both.Set(&bp::Network::Activaciones, r, k, values.Next(Role::kWindow, c.A));
    }
    fill(&bp::Network::W1, nH, nI + 1, Role::kWeight);
    fill(&bp::Network::W2, nO, nH + 1, Role::kWeight);
    fill(&bp::Network::Delw1, nH, nI + 1, Role::kMemory);
    fill(&bp::Network::Delw2, nO, nH + 1, Role::kMemory);
    if (flags & 2) {
        // What a pass writes before it reads: a stale value read first would show as a difference.
        for (int P = 0; P < nP; ++P) {
            for (int H = 0; H < nH; ++H) both.Set(&bp::Network::Out1, P, H, FromBits(in.U32()));
            for (int H = 0; H < nH; ++H) both.Set(&bp::Network::Delta1, P, H, FromBits(in.U32()));
            for (int J = 0; J < nO; ++J) both.Set(&bp::Network::Out2, P, J, FromBits(in.U32()));
            for (int J = 0; J < nO; ++J) both.Set(&bp::Network::Delta2, P, J, FromBits(in.U32()));
            ref.PatternID[P] = fast.PatternID[P] = FromBits(in.U32());
        }
        for (int P = 2; P <= nP; ++P)
            for (int I = 0; I < nI; ++I) both.Set(&bp::Network::Activaciones, P, I, FromBits(in.U32()));
    }

    // Weights, memories, targets or the window's row 1 changed from outside.
    auto change = [&] {
        const int n = 1 + in.U8() % 16;
        values.NextArray();
        for (int i = 0; i < n; ++i) {
            const std::uint8_t which = in.U8();
            const std::uint16_t at = in.U16();
            using N = bp::Network;
            switch (which % 6) {
                case 0: both.Set(&N::W1, at % nH, at / nH % (nI + 1), values.Next(Role::kWeight, c.A)); break;
                case 1: both.Set(&N::W2, at % nO, at / nO % (nH + 1), values.Next(Role::kWeight, c.A)); break;
                case 2: both.Set(&N::Delw1, at % nH, at / nH % (nI + 1), values.Next(Role::kMemory, c.A)); break;
                case 3: both.Set(&N::Delw2, at % nO, at / nO % (nH + 1), values.Next(Role::kMemory, c.A)); break;
                case 4: both.Set(&N::target, at % nP, at / nP % nO, values.Next(Role::kTarget, c.A)); break;
                default: both.Set(&N::Activaciones, 1, at % nI, values.Next(Role::kWindow, c.A)); break;
            }
        }
    };
    const bool changeMidEpoch = (changes & 0x80) != 0;
    int epoch = 0;
    bool changed = false;
    bp::LockstepEngine lockstep(reference, *vector, [&](bp::LockstepEngine::Step step) {
        if (step == bp::LockstepEngine::Step::kWrap) return;
        const bool pass = step == bp::LockstepEngine::Step::kPass;
        Compare(ref, fast, c, epoch, pass ? "Pass" : "Update");
        if (pass && changed && changeMidEpoch) change();
    });
    for (; epoch < epochs; ++epoch) {
        changed = changeMidEpoch ? (changes >> epoch & 1) : epoch > 0 && (changes >> (epoch - 1) & 1);
        if (changed && !changeMidEpoch) change();
        bp::Epoch(lockstep, {c.A, c.Eta, c.Alpha});
    }

    if (std::getenv("BP_FUZZ_ENGINES_VERBOSE") != nullptr) {
        const bp::FastEngineCounts* counts = bp::CountsOf(*vector);
        Describe(ref, c);
        std::fprintf(stderr, "passes %ld fast %ld reference, updates %ld fast %ld reference, %ld careful blocks\n",
                     counts->fastPasses, counts->referencePasses, counts->fastUpdates, counts->referenceUpdates,
                     counts->carefulChunks);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!bp::FastEngineSupported()) return 0;
    Bytes in(data, size);
    const std::uint8_t flags = in.U8();
    if (flags & 8) in.ZerosPastEnd();
    Values values(in, in.U8());
    bp::Dimensions d;
    d.nPatterns = static_cast<std::int16_t>(Dimension(in.U8()));
    d.nInputNodes = static_cast<std::int16_t>(Dimension(in.U8()));
    d.nHiddenNodes = static_cast<std::int16_t>(Dimension(in.U8()));
    d.nOutputNodes = static_cast<std::int16_t>(Dimension(in.U8()));
    Shrink(d);
    int epochs = 1 + in.U8() % 8;
    while (epochs > 1 && epochs * Work(d) > kMaxWork) --epochs;
    const std::uint8_t changes = in.U8();
    if (flags & 1)
        Run<bp::SymmetricShape>(in, values, d, flags, epochs, changes);
    else
        Run<bp::OffsetShape>(in, values, d, flags, epochs, changes);
    return 0;
}
