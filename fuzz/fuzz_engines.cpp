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
#include "fuzz/fuzz_values.h"
#include "vector/fast_engine.h"

namespace {

using namespace bp::fuzz;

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
