#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/network.h"
#include "test_support.h"
#include "core/activation.h"
#include "core/engine.h"
#include "core/epoch.h"
#include "vector/fast_chains.h"
#include "vector/fast_engine.h"
#include "vector/fast_kernels.h"
#include "vector/fast_rule.h"
#include "core/lockstep_engine.h"
#include "core/reference_engine.h"
#include "core/window.h"
#include "vector/engine_choice.h"

namespace bp::test {
namespace {

using Random = std::mt19937;

// A float with 24 random significant bits and the given binary exponent.
float RandomFloat(Random& rng, int exponent) {
    const std::uint32_t bits = rng() & 0x7FFFFFu;
    return std::ldexp(static_cast<float>(0x800000u | bits), exponent - 23);
}

int Between(Random& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
bool Coin(Random& rng) { return (rng() & 1u) != 0; }
float Signed(Random& rng, float x) { return Coin(rng) ? -x : x; }

fast::ExponentRange RangeOf(std::initializer_list<float> values) {
    fast::ExponentRange range;
    for (float v : values) fast::Widen(range, v);
    return range;
}

// ---------------------------------------------------------------------------------------------
// The rule: a step done in double, rounded by its bits, against the extended-precision step.

struct StepOperands {
    float Sum, a, b;
};

// Sum near a float F of exponent E, and a product a*b that takes Sum + a*b to within a few
// units of the 64th bit of the point halfway between F and its neighbour, from either side,
// or exactly onto it: x = M -+ h*2^(-2m) with h half of F's unit, for m = 1 (far from M) up to
// 23 (far below the 64-bit resolution), m = 20 being exactly half a 64-bit unit, the tie of
// the 64-bit rounding.
StepOperands Halfway(Random& rng) {
    const int E = Between(rng, -38, 60);
    const float F = RandomFloat(rng, E);
    const int m = Between(rng, 1, 23);
    const int k = E - 24;  // h = 2^k
    const int ka = Between(rng, k / 2 - 8, k / 2 + 8), kb = k - ka;
    const float up = std::ldexp(1.0f + std::ldexp(1.0f, -m), ka), down = std::ldexp(1.0f - std::ldexp(1.0f, -m), kb);
    StepOperands op{};
    switch (Between(rng, 0, 2)) {
        case 0: op = {F, up, down}; break;  // x = F + h - h*2^-2m, just below M
        case 1: op = {std::nextafter(F, INFINITY), -up, down}; break;  // just above M
        default: op = {F, std::ldexp(1.0f, ka), std::ldexp(1.0f, kb)}; break;  // exactly M
    }
    if (Coin(rng)) op = {-op.Sum, -op.a, op.b};
    return op;
}

StepOperands Ordinary(Random& rng) {
    const float Sum = Between(rng, 0, 9) == 0 ? 0.0f : Signed(rng, RandomFloat(rng, Between(rng, -60, 60)));
    return {Sum, Signed(rng, RandomFloat(rng, Between(rng, -30, 30))), Signed(rng, RandomFloat(rng, Between(rng, -30, 30)))};
}

// Sums that cancel down to a few units of the product's last place, the smallest results the
// bounds admit among them.
StepOperands Cancelling(Random& rng) {
    const float a = Signed(rng, RandomFloat(rng, Between(rng, -40, 10)));
    const float b = Signed(rng, RandomFloat(rng, Between(rng, -40, 10)));
    float Sum = static_cast<float>(-static_cast<double>(a) * b);
    for (int n = Between(rng, -3, 3); n != 0; n += n > 0 ? -1 : 1) Sum = std::nextafter(Sum, n > 0 ? INFINITY : -INFINITY);
    return {Sum, a, b};
}

// Near the top of what the bounds admit: products up to 2^111, sums up to 2^126.
StepOperands Large(Random& rng) {
    const int ea = Between(rng, 30, 60);
    return {Signed(rng, RandomFloat(rng, Between(rng, 100, 125))), Signed(rng, RandomFloat(rng, ea)),
            Signed(rng, RandomFloat(rng, Between(rng, 30, 108 - ea)))};
}

// Products that fill the float's last place exactly, and carries into the next binade.
StepOperands Carrying(Random& rng) {
    const int E = Between(rng, -30, 30);
    const float top = std::ldexp(2.0f - std::ldexp(1.0f, -23), E);  // largest significand
    const float unit = std::ldexp(1.0f, E - 23);
    return {Signed(rng, top), unit * static_cast<float>(Between(rng, 1, 4)), static_cast<float>(Between(rng, -1, 1)) * 0.75f};
}

StepOperands Zeros(Random& rng) {
    const float values[] = {0.0f, -0.0f, 1.5f, -2.25f};
    return {values[rng() % 4], values[rng() % 4], values[rng() % 4]};
}

TEST(StepRuleTest, MatchesTheExtendedStepWithinTheBounds) {
    struct Case {
        const char* name;
        StepOperands (*make)(Random&);
    };
    const Case cases[] = {{"Ordinary", Ordinary},   {"Halfway", Halfway}, {"Cancelling", Cancelling},
                          {"Large", Large},         {"Carrying", Carrying}, {"Zeros", Zeros}};
    for (const Case& c : cases) {
        Random rng(7);
        int mismatches = 0;
        for (int n = 0; n < 20000; ++n) {
            const StepOperands op = c.make(rng);
            ASSERT_TRUE(fast::StartSafe(RangeOf({op.Sum})) && fast::ProductsSafe(RangeOf({op.a}), RangeOf({op.b})))
                << c.name << ": the generator left the admitted range";
            const float expected = MulAdd(op.Sum, op.a, op.b);
            const float actual = static_cast<float>(fast::OneLaneStep(op.Sum, op.a, op.b));
            if (Bits(actual) != Bits(expected) && ++mismatches <= 5) {
                ADD_FAILURE() << c.name << ": Sum " << op.Sum << " a " << op.a << " b " << op.b << " gives " << actual
                              << ", the reference " << expected;
            }
        }
        EXPECT_EQ(mismatches, 0) << c.name;
    }
}

// The rounding of a tie is where double and extended precision part: these three differ.
TEST(StepRuleTest, HalfwaySumsFollowTheSixtyFourBitRounding) {
    // F = 2^30 + 2^7 has an odd last bit; M = F + 2^6 lies halfway to the next float.
    const float F = 1073741952.0f;
    struct Case {
        const char* name;
        int m;
        float expected;
    };
    const Case cases[] = {
        {"AboveHalfA64BitUnitBelowRoundsDown", 18, F},
        {"ExactlyHalfA64BitUnitIsATieToTheEvenFloat", 20, 1073742080.0f},
        {"BelowHalfA64BitUnitIsATieToTheEvenFloat", 22, 1073742080.0f},
    };
    for (const Case& c : cases) {
        // a*b = 2^6 (1 - 2^-2m), so x = M - 2^(6-2m).
        const float a = std::ldexp(1.0f + std::ldexp(1.0f, -c.m), 3), b = std::ldexp(1.0f - std::ldexp(1.0f, -c.m), 3);
        EXPECT_EQ(MulAdd(F, a, b), c.expected) << c.name;
        EXPECT_EQ(static_cast<float>(fast::OneLaneStep(F, a, b)), c.expected) << c.name;
    }
}

TEST(StepRuleTest, ChainsStayExact) {
    Random rng(11);
    for (int chain = 0; chain < 2000; ++chain) {
        const int length = Between(rng, 1, 60);
        float reference = Ordinary(rng).Sum;
        double fast = reference;
        for (int i = 0; i < length; ++i) {
            const StepOperands op = (i % 3 == 0) ? Halfway(rng) : Ordinary(rng);
            reference = MulAdd(reference, op.a, op.b);
            fast = fast::OneLaneStep(fast, op.a, op.b);
        }
        ASSERT_EQ(Bits(static_cast<float>(fast)), Bits(reference)) << "chain " << chain;
    }
}

// Outside the bounds the double step goes wrong, so the bounds must refuse these operands.
TEST(StepRuleTest, BoundsRefuseOperandsThatLeaveTheNormalRange) {
    struct Case {
        const char* name;
        std::vector<StepOperands> chain;
    };
    const float max = FLT_MAX;
    const Case cases[] = {
        // The double keeps 2^-140 (1 + 2^-23), below the subnormal grid of 2^-149, and that
        // bit later tips 2^-150 (halfway to the smallest subnormal) up instead of to 0.
        {"SubnormalSum",
         {{0.0f, std::ldexp(1.0f, -70), std::ldexp(1.0f + std::ldexp(1.0f, -23), -70)},
          {0.0f, -std::ldexp(1.0f, -70), std::ldexp(1.0f - std::ldexp(1.0f, -10), -70)}}},
        // The first step overflows to infinity, which no finite term brings back.
        {"OverflowFromTheStart", {{max, std::ldexp(1.0f, 104), 1.0f}, {0.0f, -std::ldexp(1.0f, 105), 1.0f}}},
        {"OverflowFromAProduct",
         {{0.0f, std::ldexp(1.0f, 64), std::ldexp(1.0f, 64)}, {0.0f, -std::ldexp(1.0f, 64), std::ldexp(1.0f, 41)}}},
    };
    for (const Case& c : cases) {
        float reference = c.chain[0].Sum;
        double fast = reference;
        fast::ExponentRange starts = RangeOf({reference}), as, bs;
        for (const StepOperands& op : c.chain) {
            reference = MulAdd(reference, op.a, op.b);
            fast = fast::OneLaneStep(fast, op.a, op.b);
            fast::Widen(as, op.a);
            fast::Widen(bs, op.b);
        }
        EXPECT_NE(Bits(static_cast<float>(fast)), Bits(reference)) << c.name << ": the case no longer shows a difference";
        EXPECT_FALSE(fast::StartSafe(starts) && fast::ProductsSafe(as, bs)) << c.name;
    }
}

TEST(StepRuleTest, BoundsOfExponentRanges) {
    struct Case {
        const char* name;
        std::initializer_list<float> a, b;
        bool safe;
    };
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float grid = std::ldexp(1.0f, -40);  // 2^-40 times 2^-40 has the coarsest grid at 2^-126
    const Case cases[] = {
        {"OrdinaryValues", {0.5f, -3.0f}, {1e-3f, 7.0f}, true},
        {"ZerosTimesAnyFiniteValue", {0.0f, -0.0f}, {1e30f, 1e-30f}, true},
        {"ZeroTimesInfinityIsNaN", {0.0f}, {inf}, false},
        {"SmallestAdmittedPair", {grid}, {grid}, true},
        {"OneStepFinerGrid", {grid}, {grid / 2}, false},
        {"Subnormal", {1.0f}, {std::ldexp(1.0f, -130)}, false},
        {"LargestAdmittedPair", {std::ldexp(1.5f, 54)}, {std::ldexp(1.5f, 55)}, true},
        {"ProductReaching2To111", {std::ldexp(1.0f, 56)}, {std::ldexp(1.0f, 55)}, false},
        {"Infinity", {inf}, {1e-10f}, false},
        {"NaN", {1.0f}, {nan}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(fast::ProductsSafe(RangeOf(c.a), RangeOf(c.b)), c.safe) << c.name;

    EXPECT_TRUE(fast::StartSafe(RangeOf({0.0f})));
    EXPECT_TRUE(fast::StartSafe(RangeOf({std::ldexp(1.0f, -103), std::ldexp(1.9f, 125)})));
    EXPECT_FALSE(fast::StartSafe(RangeOf({std::ldexp(1.0f, -104)})));
    EXPECT_FALSE(fast::StartSafe(RangeOf({std::ldexp(1.0f, 126)})));
}

// ---------------------------------------------------------------------------------------------
// The vector kernels against the reference step, lane by lane.

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!FastEngineSupported()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
    }
};

// Lanes in groups of every width, a tie planted in some lanes (one per group at least). Terms are
// long, or (40 terms) long with a few powers of two and short ones among them, or powers of two
// with a few long ones among them.
TEST_F(KernelTest, ChainSumsKeepEachLanesOrderAndSettleTies) {
    const std::vector<std::uint8_t> groups = {1, 2, 3, 4, 5, 6, 7, 8};
    const int nLanes = 4 * 36;
    for (const auto& [nTerms, kind] : std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {9, 0}, {40, 1}, {40, 2}}) {
        for (bool withInit : {false, true}) {
            Random rng(static_cast<unsigned>(nTerms * 2 + withInit + 1000 * kind));
            std::vector<float> terms(nTerms), init(nLanes), w(nLanes * nTerms);
            std::vector<std::vector<float>> byLane(nLanes, std::vector<float>(nTerms));
            for (int i = 0; i < nTerms; ++i) {
                const int e = Between(rng, -3, 3);
                const bool powerOfTwo = kind == 1 ? i % 9 == 4 : kind == 2 && i % 9 != 0;
                terms[i] = Signed(rng, powerOfTwo           ? std::ldexp(1.0f, e)
                                       : kind == 1 && i % 18 == 13 ? std::ldexp(1.5f, e)
                                                                   : RandomFloat(rng, e));
            }
            for (float& x : init) x = Signed(rng, RandomFloat(rng, Between(rng, -5, 5)));
            if (nTerms > 0) terms[0] = 1.0f + std::ldexp(1.0f, -17);
            for (int L = 0; L < nLanes; ++L) {
                for (int i = 0; i < nTerms; ++i) byLane[L][i] = Signed(rng, RandomFloat(rng, Between(rng, -5, 5)));
                // Lanes 0, 7, 14, ...: init + w*terms[0] ends a 64-bit unit or more below a halfway point.
                if (withInit && nTerms > 0 && L % 7 == 0) {
                    int e;
                    std::frexp(init[L], &e);
                    byLane[L][0] = std::copysign(std::ldexp(1.0f - std::ldexp(1.0f, -17), e - 1 - 24), init[L]);
                }
            }
            for (int g = 0, lane0 = 0, at = 0; g < static_cast<int>(groups.size()); lane0 += 4 * groups[g], ++g) {
                for (int i = 0; i < nTerms; ++i)
                    for (int l = 0; l < 4 * groups[g]; ++l) w[at++] = byLane[lane0 + l][i];
            }
            const std::vector<double> wideInit(init.begin(), init.end());
            std::vector<float> out(nLanes);
            long careful = 0;
            fast::ChainSums(w.data(), withInit ? wideInit.data() : nullptr, groups.data(), static_cast<int>(groups.size()),
                            terms.data(), nTerms, out.data(), careful);
            for (int L = 0; L < nLanes; ++L) {
                float expected = withInit ? init[L] : 0.0f;
                for (int i = 0; i < nTerms; ++i) expected = MulAdd(expected, byLane[L][i], terms[i]);
                ASSERT_EQ(Bits(out[L]), Bits(expected)) << "lane " << L << " of " << nTerms << " terms";
            }
            EXPECT_EQ(careful, withInit && nTerms > 0 ? static_cast<long>(groups.size()) : 0) << nTerms << " terms";
        }
    }
}

// Groups of every width, flagged for zero weights or not (a zero weight in an unflagged group only
// costs a chunk taken again), zero starts, terms and weights, chunk ends; and in some lanes steps
// that the exponent test must refuse: a tiny weight, a start far below its product, and a start F
// plus h (1 - 2^-44), h half of F's unit, just below the halfway point by less than half a 64-bit
// unit, where the fused step alone keeps F and the reference ties to F's even neighbour.
TEST_F(KernelTest, FloatChainsKeepEachLanesOrderAndTakeDoubtfulChunksAgain) {
    const std::vector<fast::FloatGroup> groups = {{1, false}, {2, false}, {3, false}, {4, false},
                                                  {4, true},  {3, true},  {2, true},  {1, true}};
    const int nLanes = 8 * 20;
    const float a0 = 1.0f + std::ldexp(1.0f, -22);
    for (const int nTerms : {0, 1, 31, 33, 70}) {
        for (const bool withInit : {false, true}) {
            Random rng(static_cast<unsigned>(nTerms * 2 + withInit + 77));
            std::vector<float> terms(nTerms), init(nLanes, 0.0f);
            std::vector<std::vector<float>> byLane(nLanes, std::vector<float>(nTerms));
            for (int i = 0; i < nTerms; ++i) terms[i] = i % 11 == 5 ? Signed(rng, 0.0f) : Signed(rng, RandomFloat(rng, Between(rng, -3, 3)));
            if (nTerms > 0) terms[0] = a0;
            for (int L = 0; L < nLanes; ++L) {
                if (withInit && L % 5 != 0) init[L] = Signed(rng, RandomFloat(rng, Between(rng, -5, 5)));
                for (int i = 0; i < nTerms; ++i)
                    byLane[L][i] = (L + i) % 9 == 4 ? Signed(rng, 0.0f) : Signed(rng, RandomFloat(rng, Between(rng, -5, 5)));
                if (nTerms == 0) continue;
                if (L % 13 == 1) byLane[L][nTerms / 2] = std::ldexp(1.0f, -24);
                if (withInit && L % 17 == 2) init[L] = std::ldexp(1.0f, -60);
                if (init[L] != 0 && L % 7 == 3) {
                    if ((Bits(init[L]) & 1u) == 0) init[L] = std::nextafter(init[L], 0.0f);  // an odd F
                    int e;
                    std::frexp(init[L], &e);
                    byLane[L][0] = std::copysign(std::ldexp(1.0f - std::ldexp(1.0f, -22), e - 1 - 24), init[L]);
                    ASSERT_NE(Bits(std::fma(byLane[L][0], a0, init[L])), Bits(MulAdd(init[L], byLane[L][0], a0)))
                        << "lane " << L << ": the planted step no longer shows a difference";
                }
            }
            std::vector<float> w;
            for (int L0 = 0; L0 < nLanes; L0 += 8)
                for (int i = 0; i < nTerms; ++i)
                    for (int l = 0; l < 8; ++l) w.push_back(byLane[L0 + l][i]);
            std::vector<float> out(nLanes);
            long careful = 0;
            fast::FloatChains(w.data(), withInit ? init.data() : nullptr, groups.data(), static_cast<int>(groups.size()),
                              terms.data(), nTerms, out.data(), careful);
            for (int L = 0; L < nLanes; ++L) {
                float expected = init[L];
                for (int i = 0; i < nTerms; ++i) expected = MulAdd(expected, byLane[L][i], terms[i]);
                ASSERT_EQ(Bits(out[L]), Bits(expected)) << "lane " << L << " of " << nTerms << " terms, start " << withInit;
            }
            if (nTerms > 1) {
                EXPECT_GT(careful, 0) << nTerms << " terms";
            }
        }
    }
}

// Every tile shape, chunk boundaries, and terms that are powers of two (whose ties go to even)
// alone or mixed with others, against the reference step.
TEST_F(KernelTest, PackedSumsCoverEveryTileAndRoundingMode) {
    // Term (P, T) is a power of two when (P + T) % powerOfTwoEvery == 0 (never for 0), or when
    // not, with mostlyPowersOfTwo; of few significant bits when (P + T) % shortEvery == 1.
    // A tie is planted in lane 5 at rows tieAt and tieAt + 1 of term 0 (none when negative).
    struct Case {
        const char* name;
        std::vector<std::uint8_t> vecPieces, termPieces;  // no term pieces: the constant 1
        int nRows;
        int powerOfTwoEvery;
        bool mostlyPowersOfTwo;
        int shortEvery;
        int tieAt;
    };
    const Case cases[] = {
        {"OneTermWideVectors", {6, 4, 1}, {1}, 45, 0, false, 0, 0},
        {"TermPairs", {4, 3, 2, 1}, {2, 2, 1}, 70, 0, false, 0, 0},
        {"PowersOfTwoMixedIn", {3, 2}, {2, 1}, 70, 3, false, 7, -1},
        {"FewPowersOfTwo", {3, 2}, {2, 1}, 70, 17, false, 29, 40},
        {"OnlyPowersOfTwo", {2, 3}, {2}, 64, 1, false, 0, -1},
        {"FewLongTerms", {2, 3}, {2, 1}, 70, 19, true, 31, 18},  // row 19 of term 0 is a long term
        {"BiasSums", {6, 3, 1}, {}, 33, 0, false, 0, -1},
        {"NoRows", {1}, {1}, 0, 0, false, 0, -1},
    };
    for (const Case& c : cases) {
        Random rng(5);
        int nLanes = 0, nTerms = 0;
        for (int K : c.vecPieces) nLanes += 4 * K;
        for (int R : c.termPieces) nTerms += R;
        const bool unit = c.termPieces.empty();
        const int terms = unit ? 1 : nTerms;
        std::vector<std::vector<float>> v(c.nRows, std::vector<float>(nLanes)), t(c.nRows, std::vector<float>(terms, 1.0f));
        for (int P = 0; P < c.nRows; ++P) {
            for (float& x : v[P]) x = Signed(rng, RandomFloat(rng, Between(rng, -6, 6)));
            if (unit) continue;
            for (int T = 0; T < terms; ++T) {
                const bool power = (c.powerOfTwoEvery != 0 && (P + T) % c.powerOfTwoEvery == 0) != c.mostlyPowersOfTwo;
                const bool few = c.shortEvery != 0 && (P + T) % c.shortEvery == 1;
                const int e = Between(rng, -6, 6);
                t[P][T] = Signed(rng, few ? std::ldexp(3.0f, e) : power ? std::ldexp(1.0f, e) : RandomFloat(rng, e));
            }
        }
        // A tie missed by more than half a 64-bit unit: (1 + 2^-23) + 2^-24 (1 - 2^-34) in lane 5,
        // term 0, with nothing before or after to hide the last bit.
        if (c.tieAt >= 0) {
            for (int P = 0; P < c.nRows; ++P) v[P][5] = 0;
            v[c.tieAt][5] = 1.0f + std::ldexp(1.0f, -23), t[c.tieAt][0] = 1.0f;
            v[c.tieAt + 1][5] = std::ldexp(1.0f + std::ldexp(1.0f, -17), -12);
            t[c.tieAt + 1][0] = std::ldexp(1.0f - std::ldexp(1.0f, -17), -12);
        }
        std::vector<double> vecPacked;
        std::vector<float> termPacked;
        for (int p = 0, L0 = 0; p < static_cast<int>(c.vecPieces.size()); L0 += 4 * c.vecPieces[p], ++p)
            for (int P = 0; P < c.nRows; ++P)
                for (int l = 0; l < 4 * c.vecPieces[p]; ++l) vecPacked.push_back(v[P][L0 + l]);
        for (int q = 0, T0 = 0; q < static_cast<int>(c.termPieces.size()); T0 += c.termPieces[q], ++q)
            for (int P = 0; P < c.nRows; ++P)
                for (int r = 0; r < c.termPieces[q]; ++r) termPacked.push_back(t[P][T0 + r]);
        const int nPieces = static_cast<int>(c.termPieces.size());
        std::vector<std::uint8_t> modes(nPieces * ((c.nRows + fast::kChunk - 1) / fast::kChunk) + 1);
        if (!unit) fast::ChunkModes(termPacked.data(), c.termPieces.data(), nPieces, c.nRows, modes.data());
        std::vector<float> out(terms * nLanes, -1.0f);
        long careful = 0;
        fast::PackedSums(vecPacked.data(), c.vecPieces.data(), static_cast<int>(c.vecPieces.size()),
                         unit ? nullptr : termPacked.data(), c.termPieces.data(), nPieces, modes.data(), c.nRows,
                         out.data(), nLanes, careful);
        for (int T = 0; T < terms; ++T) {
            for (int L = 0; L < nLanes; ++L) {
                float expected = 0;
                for (int P = 0; P < c.nRows; ++P) expected = MulAdd(expected, t[P][T], v[P][L]);
                ASSERT_EQ(Bits(out[T * nLanes + L]), Bits(expected)) << c.name << ": term " << T << ", lane " << L;
            }
        }
        if (c.tieAt >= 0) {
            EXPECT_GT(careful, 0) << c.name;
        }
    }
}

// Float lanes against the reference step: four lanes, eight, a masked last vector, pieces of terms,
// the lanes' own sums, chunk ends and zeros; and in lane 2 (lane 9 where there are more), term 0,
// the two kinds of step whose single rounding can part from the reference's: a product far below
// the sum that takes it just below a halfway point (within half a 64-bit unit, where the fused
// multiply-add alone errs; or by 2^-34 of a unit, where double lanes alone err), and a halfway
// product added to a sum far below it (2^-70 or 2^-60 of it, likewise). Around the planted step,
// that lane's steps are exact and pass the test, so that only the planted one can fail it.
TEST_F(KernelTest, FloatRowSumsFollowTheReference) {
    enum Plant { kNone, kSmallProduct, kTinySum };
    struct Case {
        const char* name;
        int nLanes, nTerms, nRows;
        bool unit;
        Plant plant;
        int plantRow, fineness;
        int firstLane = 0;
        unsigned plantLanes = 0;  // where planted, of lanes 0 to 31; 0: lane 9, or 2 in fewer than ten lanes
    };
    const Case cases[] = {
        {"FourLanes", 4, 8, 31, true, kNone, 0, 0},
        {"EightLanesTwoPieces", 8, 16, 40, true, kNone, 0, 0},
        {"MaskedLastVector", 13, 9, 33, true, kNone, 0, 0},
        {"WideAndNarrow", 20, 3, 17, false, kNone, 0, 0},
        {"FromTheSecondVector", 20, 9, 33, true, kNone, 0, 0, 8},
        {"OwnSumsOnly", 6, 0, 25, true, kNone, 0, 0},
        {"NoRows", 5, 2, 0, true, kNone, 0, 0},
        {"SmallProductWithinHalfAUnit", 8, 3, 40, true, kSmallProduct, 20, 21},
        {"SmallProductOffTheDoubleGrid", 13, 2, 40, false, kSmallProduct, 17, 17},
        {"SmallProductAtAChunkStart", 4, 1, 40, false, kSmallProduct, 16, 21},
        {"TinySumWithinHalfAUnit", 13, 2, 30, true, kTinySum, 9, 70},
        {"TinySumOffTheDoubleGrid", 8, 5, 30, false, kTinySum, 12, 60},
        {"TinySumFromTheFirstRow", 4, 5, 10, false, kTinySum, 1, 70},
        // A failed test takes only the lanes that failed it again, one by one, or by halves of a
        // vector where more failed; the other lanes keep their float results.
        {"SmallProductInTheUpperHalf", 8, 8, 40, false, kSmallProduct, 20, 21, 0, 1u << 6},
        {"SmallProductsInTwoLanes", 13, 7, 40, true, kSmallProduct, 17, 17, 0, 1u << 2 | 1u << 7},
        {"TinySumsInTheLowerHalf", 8, 6, 30, false, kTinySum, 9, 70, 0, 0x0Fu},
        {"TinySumsInBothHalves", 16, 8, 30, true, kTinySum, 12, 60, 0, 0x3E00u},
        // Operands past the second-level cache: the rows run in blocks, each sum carried from one
        // to the next.
        {"RowsInBlocks", 100, 20, 700, true, kNone, 0, 0},
        {"SmallProductsAcrossBlocks", 100, 20, 700, true, kSmallProduct, 300, 21, 0, 1u << 9 | 1u << 20},
    };
    for (const Case& c : cases) {
        Random rng(11);
        const int terms = std::max(c.nTerms, 1);
        std::vector<std::vector<float>> lanes(c.nRows, std::vector<float>(c.nLanes)), t(c.nRows, std::vector<float>(terms));
        for (int P = 0; P < c.nRows; ++P) {
            // Zeros where nothing is planted (they fail the test): lane 1's sums meet their first
            // product late.
            const bool zeros = c.plant == kNone;
            for (int L = 0; L < c.nLanes; ++L)
                lanes[P][L] = zeros && ((L == 1 && P < 10) || (P + L) % 23 == 5)
                                  ? 0.0f
                                  : Signed(rng, RandomFloat(rng, Between(rng, -2, 2)));
            for (int T = 0; T < terms; ++T)
                t[P][T] = zeros && (P + T) % 19 == 7 ? 0.0f : Signed(rng, RandomFloat(rng, Between(rng, -2, 2)));
        }
        const int k = c.plantRow;
        const unsigned plantLanes = c.plantLanes != 0 ? c.plantLanes : 1u << (c.nLanes > 9 ? 9 : 2);
        for (int L = 0; c.plant != kNone && L < c.nLanes; ++L) {
            if (L >= 32 || (plantLanes >> L & 1) == 0) continue;
            const float sign = k % 2 == 0 ? 1.0f : -1.0f, step = std::ldexp(1.0f, -10);
            for (int P = 0; P < c.nRows; ++P) t[P][0] = 1.0f;
            if (c.plant == kSmallProduct) {
                // Sum F = 1 + 2^-23 (odd last bit) by exact steps of 2^-10, then F + 2^-24 (1 - 2^-2m),
                // just below the halfway point.
                const float F = 1.0f + std::ldexp(1.0f, -23);
                lanes[0][L] = sign * (F - static_cast<float>(k - 1) * step);
                for (int P = 1; P < k; ++P) lanes[P][L] = sign * step;
                lanes[k][L] = sign * std::ldexp(1.0f + std::ldexp(1.0f, -c.fineness), -11);
                t[k][0] = std::ldexp(1.0f - std::ldexp(1.0f, -c.fineness), -13);
            } else {
                // Sum 2^-fineness (or twice that), kept by steps of the same size up and down, then the
                // product 1 + 2^-11 + 2^-24, halfway above the even 1 + 2^-11.
                const float tiny = std::ldexp(1.0f, -c.fineness);
                lanes[0][L] = sign * tiny;
                for (int P = 1; P < k; ++P) lanes[P][L] = (P % 2 == 1 ? sign : -sign) * tiny;
                lanes[k][L] = sign * (1.0f + std::ldexp(1.0f, -12)), t[k][0] = 1.0f + std::ldexp(1.0f, -12);
            }
            for (int P = k + 1; P < c.nRows; ++P) lanes[P][L] = sign * step;
        }
        std::vector<const float*> laneRows, termRows;
        for (int P = 0; P < c.nRows; ++P) laneRows.push_back(lanes[P].data()), termRows.push_back(t[P].data());
        const int ld = c.nLanes + 3;
        std::vector<float> out(terms * ld, -1.0f), own(c.nLanes, -1.0f);
        long careful = 0;
        fast::FloatRowSums(laneRows.data(), c.nLanes, termRows.data(), c.nTerms, c.nRows, out.data(), ld,
                           c.unit ? own.data() : nullptr, careful, c.firstLane);
        for (int l = 0; l < c.firstLane; ++l) {
            for (int T = 0; T < c.nTerms; ++T) ASSERT_EQ(out[T * ld + l], -1.0f) << c.name << ": lane " << l << " written";
            ASSERT_EQ(own[l], -1.0f) << c.name << ": lane " << l << "'s own sum written";
        }
        for (int l = c.firstLane; l < c.nLanes; ++l) {
            for (int T = 0; T < c.nTerms; ++T) {
                float expected = 0;
                for (int P = 0; P < c.nRows; ++P) expected = MulAdd(expected, lanes[P][l], t[P][T]);
                ASSERT_EQ(Bits(out[T * ld + l]), Bits(expected)) << c.name << ": term " << T << ", lane " << l;
            }
            float expected = 0;
            for (int P = 0; P < c.nRows; ++P) expected = Add(expected, lanes[P][l]);
            if (c.unit) {
                ASSERT_EQ(Bits(own[l]), Bits(expected)) << c.name << ": lane " << l << "'s own sum";
            }
            for (int x = c.nLanes; x < ld; ++x) ASSERT_EQ(out[x], -1.0f) << c.name << ": written past the lanes";
        }
        if (c.plant != kNone) {
            EXPECT_GT(careful, 0) << c.name;
        }
    }
}

float Within(Random& rng) { return std::uniform_real_distribution<float>(-0.5f, 0.5f)(rng); }

// The momentum rule in vector form against the reference's, on groups of four and shorter ends,
// strided sums, and the values it leaves to the reference's rule: a change halfway between floats
// in double, changes in the subnormal range, overflow, infinities and NaNs, signed zeros.
TEST_F(KernelTest, ApplyChangesFollowTheReference) {
    struct Triple {
        float w, d, Sum;
    };
    struct Case {
        const char* name;
        float Eta, Alpha;
        int n, stride;
        Triple (*make)(Random&, int i);
    };
    const Case cases[] = {
        {"Ordinary", 0.15f, 0.075f, 37, 3,
         [](Random& rng, int) { return Triple{Within(rng), Within(rng) * 0.1f, Within(rng) * 4}; }},
        {"ShortEnd", 0.15f, 0.075f, 3, 1,
         [](Random& rng, int) { return Triple{Within(rng), Within(rng), Within(rng)}; }},
        // Eta*Sum + Alpha*d = F + h (1 - 2^-34), h half of F's unit: a double halfway point, not a 64-bit one.
        {"HalfwayChange", 1.0f, 1.0f + 0x1p-17f, 9, 2,
         [](Random& rng, int i) {
             const float F = 1.0f + std::ldexp(1.0f, -23), h = std::ldexp(1.0f, -24);
             return i % 2 == 0 ? Triple{Within(rng), h * (1.0f - 0x1p-17f), F} : Triple{Within(rng), 0.0f, F};
         }},
        {"SubnormalChanges", 1e-30f, 1e-20f, 8, 1,
         [](Random& rng, int) { return Triple{Within(rng) * 1e-38f, Within(rng) * 1e-19f, Within(rng) * 1e-9f}; }},
        {"Overflow", 1e30f, 1.0f, 6, 1,
         [](Random& rng, int i) { return Triple{std::ldexp(1.0f, 127) * (i % 2 == 0 ? 1.0f : -1.0f), 3e38f, Within(rng) * 1e9f}; }},
        {"NotFinite", 0.15f, 0.075f, 7, 1,
         [](Random& rng, int i) {
             const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
             const float odd[] = {inf, -inf, nan, -nan};
             Triple x{Within(rng), Within(rng), Within(rng)};
             (i % 3 == 0 ? x.w : i % 3 == 1 ? x.d : x.Sum) = odd[i % 4];
             return x;
         }},
        // A NaN weight beside a NaN change (from a NaN rate): which of the two is kept is the reference's.
        {"TwoNaNs", std::bit_cast<float>(0xFFFFFFFFu), 0.5f, 9, 1,
         [](Random& rng, int i) {
             const std::uint32_t nans[] = {0xFFC00000u, 0x7FC00000u, 0x7FC00001u};
             return Triple{std::bit_cast<float>(nans[i % 3]), Within(rng), i < 5 ? 0.0f : Within(rng)};
         }},
        {"SignedZeros", 0.15f, 0.075f, 8, 1,
         [](Random&, int i) { return Triple{i % 2 == 0 ? 0.0f : -0.0f, i % 4 < 2 ? 0.0f : -0.0f, i % 8 < 4 ? 0.0f : -0.0f}; }},
        {"NoLearningRate", 0.0f, 0.0f, 5, 1,
         [](Random& rng, int) { return Triple{Within(rng), Within(rng), Within(rng)}; }},
    };
    for (const Case& c : cases) {
        Random rng(13);
        std::vector<float> w(c.n), d(c.n), sums(c.n * c.stride, -1.0f);
        for (int i = 0; i < c.n; ++i) {
            const Triple x = c.make(rng, i);
            w[i] = x.w, d[i] = x.d, sums[i * c.stride] = x.Sum;
        }
        std::vector<float> wRef = w, dRef = d;
        for (int i = 0; i < c.n; ++i) ApplyChange(wRef[i], dRef[i], sums[i * c.stride], c.Eta, c.Alpha);
        fast::ApplyChanges(w.data(), d.data(), sums.data(), c.stride, c.n, c.Eta, c.Alpha);
        for (int i = 0; i < c.n; ++i) {
            EXPECT_EQ(Bits(w[i]), Bits(wRef[i])) << c.name << ": weight " << i;
            EXPECT_EQ(Bits(d[i]), Bits(dRef[i])) << c.name << ": memory " << i;
        }
    }
}

// Past a kernel's limits there is no result at all, only a message naming the limit.
TEST_F(KernelTest, LimitsAreRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int n = fast::kMaxTerms + 1;
    std::vector<float> floats(36 * static_cast<std::size_t>(n), 0.5f), out(64);
    const std::vector<double> doubles(floats.begin(), floats.end());
    std::vector<const float*> rows(n, floats.data());
    const std::uint8_t one = 1, nine = 9, three = 3;
    std::vector<std::uint8_t> modes(1024);
    long careful = 0;
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    const Case cases[] = {
        {"ChainTerms", [&] { fast::ChainSums(floats.data(), nullptr, &one, 1, floats.data(), n, out.data(), careful); },
         "more than 16,383 terms"},
        {"ChainGroupWidth", [&] { fast::ChainSums(floats.data(), nullptr, &nine, 1, floats.data(), 1, out.data(), careful); },
         "a group of more than 8 vectors"},
        {"FloatChainsTerms",
         [&] {
             const fast::FloatGroup g{1, false};
             fast::FloatChains(floats.data(), nullptr, &g, 1, floats.data(), n, out.data(), careful);
         },
         "more than 16,383 terms"},
        {"FloatChainsGroupWidth",
         [&] {
             const fast::FloatGroup g{5, false};
             fast::FloatChains(floats.data(), nullptr, &g, 1, floats.data(), 1, out.data(), careful);
         },
         "a group of more than 4 vectors"},
        {"PackedTileTerms",
         [&] { fast::PackedSums(doubles.data(), &one, 1, floats.data(), &three, 1, modes.data(), 4, out.data(), 4, careful); },
         "a tile of more than 8 sums"},
        {"PackedRows",
         [&] { fast::PackedSums(doubles.data(), &one, 1, nullptr, nullptr, 0, nullptr, n, out.data(), 4, careful); },
         "more than 16,383 rows"},
        {"FloatRowSumsRows",
         [&] { fast::FloatRowSums(rows.data(), 4, rows.data(), 1, n, out.data(), 4, nullptr, careful); },
         "more than 16,383 rows"},
    };
    for (const Case& c : cases) EXPECT_DEATH(c.call(), c.message) << c.name;
}

// ---------------------------------------------------------------------------------------------
// The engines side by side: every stored value after every epoch.

struct Arrays {
    const char* name;
    MATRIX m;
    int rows, cols;
};

std::vector<Arrays> AllArrays(const Network& n) {
    const int nP = n.dims.nPatterns, nI = n.dims.nInputNodes, nH = n.dims.nHiddenNodes, nO = n.dims.nOutputNodes;
    return {{"Activaciones", n.Activaciones, nP + 1, nI}, {"Out1", n.Out1, nP, nH},     {"Out2", n.Out2, nP, nO},
            {"Delta2", n.Delta2, nP, nO},             {"Delw2", n.Delw2, nO, nH + 1}, {"W2", n.W2, nO, nH + 1},
            {"Delta1", n.Delta1, nP, nH},             {"Delw1", n.Delw1, nH, nI + 1}, {"W1", n.W1, nH, nI + 1},
            {"target", n.target, nP, nO}};
}

// Where the two networks first differ, or empty.
std::string FirstDifference(const Network& ref, const Network& fast) {
    const std::vector<Arrays> a = AllArrays(ref), b = AllArrays(fast);
    for (std::size_t k = 0; k < a.size(); ++k) {
        for (int r = 0; r < a[k].rows; ++r) {
            for (int c = 0; c < a[k].cols; ++c) {
                if (Bits(a[k].m[r][c]) != Bits(b[k].m[r][c]))
                    return std::string(a[k].name) + "[" + std::to_string(r) + "][" + std::to_string(c) + "]: reference " +
                           std::to_string(a[k].m[r][c]) + ", fast " + std::to_string(b[k].m[r][c]);
            }
        }
    }
    return {};
}

// How a scenario fills a network: weights, targets and the amplitude.
struct Fill {
    float A = 1;
    float Eta = 0.15f, Alpha = 0.075f;
    float (*weight)(Random&) = nullptr;
    float (*target)(Random&, float A) = nullptr;
    // Called before the epoch of that index on both networks alike (may change anything);
    // zeroSum is a sum where the activation passes through 0.
    void (*meddle)(Network&, int epoch, Random&, float zeroSum) = nullptr;
};

float UsualWeight(Random& rng) { return std::uniform_real_distribution<float>(-0.5f, 0.5f)(rng); }
float SaturatingWeight(Random& rng) { return std::uniform_real_distribution<float>(-30, 30)(rng); }
float ZeroWeight(Random&) { return 0; }
// Exponents from 2^-70 to 2^70: some epochs carry sums out of the normal range, most do not.
float WideWeight(Random& rng) {
    return Signed(rng, RandomFloat(rng, Between(rng, 0, 3) == 0 ? Between(rng, -70, 70) : Between(rng, -4, 1)));
}
// Few significant bits: sums of such values land exactly halfway between floats.
float DyadicWeight(Random& rng) { return static_cast<float>(Between(rng, -8, 8)) * std::ldexp(1.0f, Between(rng, -14, 10)); }
float UsualTarget(Random& rng, float A) { return std::uniform_real_distribution<float>(-0.2f, 0.9f)(rng) * A; }
float DyadicTarget(Random& rng, float) { return static_cast<float>(Between(rng, -4, 4)) * 0.125f; }

void NonFiniteAfterTwoEpochs(Network& net, int epoch, Random& rng, float) {
    if (epoch != 2) return;
    const float values[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN()};
    const float v = values[rng() % 4];
    if (Coin(rng))
        net.W1[rng() % net.dims.nHiddenNodes][rng() % (net.dims.nInputNodes + 1)] = v;
    else
        net.W2[rng() % net.dims.nOutputNodes][rng() % (net.dims.nHiddenNodes + 1)] = v;
}

// The weights are read after the engine is made, and may be changed between epochs.
void NewWeightsEachEpoch(Network& net, int, Random& rng, float) {
    for (int H = 0; H < net.dims.nHiddenNodes; ++H)
        for (int I = 0; I <= net.dims.nInputNodes; ++I) net.W1[H][I] = UsualWeight(rng);
}

// Planted sums: at pattern 1 one hidden unit sums its bias and W1[H][0] times the window's first
// value, A; every other weight of the unit is 0.
int PlantSum(Network& net, Random& rng, float bias, float w) {
    const int H = static_cast<int>(rng() % net.dims.nHiddenNodes);
    net.W1[H][net.dims.nInputNodes] = bias;
    net.W1[H][0] = w;
    for (int I = 1; I < net.dims.nInputNodes; ++I) net.W1[H][I] = 0;
    return H;
}

// A sum with an odd last bit where the activation is near 0 and shows a change of one unit, and
// its binary exponent e (half its unit is 2^(e - 25)).
float OddSumNearZero(float zeroSum, int& e) {
    float F = zeroSum == 0 ? std::ldexp(1.0f + std::ldexp(1.0f, -23), -10) : zeroSum;
    if ((Bits(F) & 1u) == 0) F = std::nextafter(F, 0.0f);
    std::frexp(F, &e);
    return F;
}

// The bias F plus W1*A = h (1 - 2^-30), h half of F's unit, A = 1 - 2^-15: a halfway sum,
// missed by more than half a 64-bit unit, that the reference rounds back to F and a tie to even
// would take to F's other neighbour.
void PlantHalfwaySum(Network& net, int epoch, Random& rng, float zeroSum) {
    if (epoch != 0) return;
    int e;
    const float F = OddSumNearZero(zeroSum, e);
    PlantSum(net, rng, F, std::copysign(std::ldexp(1.0f + std::ldexp(1.0f, -15), e - 1 - 24), F));
}

// The fused float steps of a small network's pass round x = Sum + W1*A once; the reference rounds
// it to 64 bits first. Two sums where that differs:
// - the bias F plus h (1 - 2^-44), with A = 1 + 2^-22: just below the halfway point, by less
//   than half a 64-bit unit, so the reference meets the halfway point and ties to F's even
//   neighbour where a single rounding keeps F;
// - a start of 2^-80 plus a product that is itself a halfway point whose lower neighbour is even,
//   with A = 1.5: the reference ties down, a single rounding goes up.
int PlantSumJustBelowHalfway(Network& net, Random& rng, float zeroSum) {
    int e;
    const float F = OddSumNearZero(zeroSum, e);
    return PlantSum(net, rng, F, std::copysign(std::ldexp(1.0f - std::ldexp(1.0f, -22), e - 1 - 24), F));
}

void PlantJustBelowHalfway(Network& net, int epoch, Random& rng, float zeroSum) {
    if (epoch == 0) PlantSumJustBelowHalfway(net, rng, zeroSum);
}

// The same sum, its unit's output passed straight to every output sum (weight 1, the others and
// the bias 0): in the symmetric shape the unit in doubt then moves the first output too, which
// the next pattern's window takes, so the pass must go on from the output the reference left.
void PlantJustBelowHalfwayFedBack(Network& net, int epoch, Random& rng, float zeroSum) {
    if (epoch != 0) return;
    const int H = PlantSumJustBelowHalfway(net, rng, zeroSum);
    for (int J = 0; J < net.dims.nOutputNodes; ++J)
        for (int K = 0; K <= net.dims.nHiddenNodes; ++K) net.W2[J][K] = K == H ? 1.0f : 0.0f;
}

void PlantHalfwayProductOnATinyStart(Network& net, int epoch, Random& rng, float zeroSum) {
    if (epoch != 0) return;
    const double A = 1.5;
    // Near 0 the symmetric curve has slope A/2 < 1: a sum of 1.1 2^-11 shows its last unit.
    float w = static_cast<float>((zeroSum == 0 ? std::ldexp(1.1, -11) : zeroSum) / A);
    for (;; w = std::nextafter(w, 0.0f)) {
        const double p = w * A;  // exact
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(p);
        const bool halfway = (bits & ((std::uint64_t{1} << 29) - 1)) == (std::uint64_t{1} << 28);
        if (halfway && static_cast<float>(p) != static_cast<float>(std::nextafter(p, INFINITY))) break;
    }
    PlantSum(net, rng, std::ldexp(1.0f, -80), w);
}

struct Scenario {
    const char* name;
    Fill fill;
    int networks, epochs;
    // Whether the fast engine must do every step itself, or must hand some to the reference.
    enum { kAllFast, kSomeReference, kEither } expect;
    // Every network of these dimensions; none: random small ones.
    std::optional<Dimensions> dims = std::nullopt;
};

const Scenario kScenarios[] = {
    {"Usual", {1, 0.15f, 0.075f, UsualWeight, UsualTarget}, 200, 6, Scenario::kAllFast},
    {"NegativeAmplitude", {-1.5f, 0.15f, 0.075f, UsualWeight, UsualTarget}, 30, 5, Scenario::kAllFast},
    {"Saturating", {2, 0.15f, 0.075f, SaturatingWeight, UsualTarget}, 40, 5, Scenario::kEither},
    {"ZeroWeights", {1, 0.15f, 0.075f, ZeroWeight, UsualTarget}, 30, 4, Scenario::kAllFast},
    {"DyadicValues", {1, 0.25f, 0.5f, DyadicWeight, DyadicTarget}, 40, 4, Scenario::kEither},
    {"HalfwaySum", {1 - 1.0f / 32768, 0.15f, 0.075f, UsualWeight, UsualTarget, PlantHalfwaySum}, 30, 3,
     Scenario::kAllFast},
    {"JustBelowHalfwayAtSixtyFourBits",
     {1 + 1.0f / 4194304, 0.15f, 0.075f, UsualWeight, UsualTarget, PlantJustBelowHalfway}, 30, 3, Scenario::kAllFast},
    {"JustBelowHalfwayFedBack",
     {1 + 1.0f / 4194304, 0.15f, 0.075f, UsualWeight, UsualTarget, PlantJustBelowHalfwayFedBack}, 60, 3, Scenario::kEither},
    {"HalfwayProductOnATinyStart", {1.5f, 0.15f, 0.075f, UsualWeight, UsualTarget, PlantHalfwayProductOnATinyStart}, 30, 3,
     Scenario::kAllFast},
    {"WideExponents", {1, 0.15f, 0.075f, WideWeight, UsualTarget}, 60, 5, Scenario::kSomeReference},
    {"Diverging", {1, 1e30f, 1e4f, UsualWeight, UsualTarget}, 30, 8, Scenario::kSomeReference},
    {"InfinityOrNaNMidRun", {1, 0.15f, 0.075f, UsualWeight, UsualTarget, NonFiniteAfterTwoEpochs}, 40, 5,
     Scenario::kSomeReference},
    {"ZeroAmplitude", {0, 0.15f, 0.075f, UsualWeight, UsualTarget}, 16, 3, Scenario::kSomeReference},
    {"WeightsChangedBetweenEpochs", {1, 0.15f, 0.075f, UsualWeight, UsualTarget, NewWeightsEachEpoch}, 20, 4,
     Scenario::kAllFast},
    // 256 hidden units by 300 inputs: many groups and thread shares, and a W1 of 300 KB that the
    // pass streams from the second-level cache.
    {"LargeW1", {1, 0.15f, 0.075f, UsualWeight, UsualTarget}, 1, 2, Scenario::kAllFast, Dimensions{8, 300, 256, 2}},
    // Enough patterns that the update's operands outgrow the second-level cache.
    {"ManyPatterns", {1, 0.15f, 0.075f, UsualWeight, UsualTarget}, 1, 2, Scenario::kAllFast, Dimensions{700, 40, 64, 2}},
    // The fused steps' planted sums where the hidden layer runs in several groups and shares.
    {"JustBelowHalfwayInAWideLayer", {1 + 1.0f / 4194304, 0.15f, 0.075f, UsualWeight, UsualTarget, PlantJustBelowHalfway},
     12, 2, Scenario::kAllFast, Dimensions{5, 40, 70, 3}},
    {"HalfwayProductOnATinyStartInAWideLayer",
     {1.5f, 0.15f, 0.075f, UsualWeight, UsualTarget, PlantHalfwayProductOnATinyStart}, 12, 2, Scenario::kAllFast,
     Dimensions{5, 40, 70, 3}},
};

Dimensions RandomDimensions(Random& rng) {
    static const int sizes[] = {1, 2, 3, 4, 5, 7, 8, 9, 13, 17, 24, 25, 31};
    auto pick = [&](int maxIndex) { return static_cast<std::int16_t>(sizes[rng() % maxIndex]); };
    const int patterns[] = {1, 2, 3, 5, 9, 17, 30};
    return {static_cast<std::int16_t>(patterns[rng() % 7]), pick(13), pick(13), pick(10)};
}

template <class Shape>
class FastEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!FastEngineSupported()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
    }
};
TYPED_TEST_SUITE(FastEngineTest, Shapes, ShapeNames);

TYPED_TEST(FastEngineTest, MakeEngineChoosesTheVectorEngine) {
    Network net({3, 2, 2, 1});
    EXPECT_NE(CountsOf(*MakeEngine<TypeParam>(net)), nullptr);
    ReferenceEngine<TypeParam> reference(net);
    EXPECT_EQ(CountsOf(reference), nullptr);
}

TYPED_TEST(FastEngineTest, EveryEpochLeavesWhatTheReferenceLeaves) {
    // One thread, and a team that shares out every network with more than sixteen hidden units.
    for (const int threads : {1, 3})
    for (const Scenario& s : kScenarios) {
        Random rng(std::hash<std::string>{}(s.name) & 0xFFFFFFu);
        FastEngineCounts total;
        for (int n = 0; n < s.networks; ++n) {
            const Dimensions dims = s.dims ? *s.dims : RandomDimensions(rng);
            if (threads > 1 && dims.nHiddenNodes <= 16) continue;  // one thread runs those alike
            Network ref(dims), fastNet(dims);
            ReferenceEngine<TypeParam> refEngine(ref);
            const std::unique_ptr<Engine> fastEngine = MakeFastEngine<TypeParam>(fastNet, threads);
            Random fill(static_cast<unsigned>(rng()));
            for (Network* net : {&ref, &fastNet}) {
                Random same = fill;
                for (int H = 0; H < dims.nHiddenNodes; ++H)
                    for (int I = 0; I <= dims.nInputNodes; ++I) net->W1[H][I] = s.fill.weight(same);
                for (int J = 0; J < dims.nOutputNodes; ++J)
                    for (int H = 0; H <= dims.nHiddenNodes; ++H) net->W2[J][H] = s.fill.weight(same);
                for (int P = 0; P < dims.nPatterns; ++P)
                    for (int J = 0; J < dims.nOutputNodes; ++J) net->target[P][J] = s.fill.target(same, s.fill.A);
                Rng seed(1234);
                SeedWindow<TypeParam>(*net, s.fill.A, seed);
            }
            const std::string where = std::string(s.name) + ", " + std::to_string(threads) + " threads, network " + std::to_string(n) + " (" +
                                      std::to_string(dims.nPatterns) + " patterns, " + std::to_string(dims.nInputNodes) +
                                      "-" + std::to_string(dims.nHiddenNodes) + "-" + std::to_string(dims.nOutputNodes) + ")";
            const float zeroSum = std::is_same_v<TypeParam, OffsetShape> ? -std::log(4.0f) : 0.0f;
            std::string difference;
            LockstepEngine both(refEngine, *fastEngine, [&](LockstepEngine::Step step) {
                if (step == LockstepEngine::Step::kWrap || !difference.empty()) return;
                const std::string first = FirstDifference(ref, fastNet);
                if (!first.empty())
                    difference = (step == LockstepEngine::Step::kPass ? "after the pass: " : "after the update: ") + first;
            });
            for (int epoch = 0; epoch < s.epochs; ++epoch) {
                if (s.fill.meddle != nullptr) {
                    const Random before = rng;
                    Random same = before;
                    s.fill.meddle(ref, epoch, same, zeroSum);
                    same = before;
                    s.fill.meddle(fastNet, epoch, same, zeroSum);
                    rng = same;
                }
                Epoch(both, {s.fill.A, s.fill.Eta, s.fill.Alpha});
                ASSERT_EQ(difference, "") << where << " of epoch " << epoch;
            }
            const FastEngineCounts& c = *CountsOf(*fastEngine);
            total.fastPasses += c.fastPasses, total.fastUpdates += c.fastUpdates;
            total.referencePasses += c.referencePasses, total.referenceUpdates += c.referenceUpdates;
            total.carefulChunks += c.carefulChunks;
        }
        const long handedOver = total.referencePasses + total.referenceUpdates;
        if (s.expect == Scenario::kAllFast) {
            EXPECT_EQ(handedOver, 0) << s.name;
        } else if (s.expect == Scenario::kSomeReference) {
            EXPECT_GT(handedOver, 0) << s.name;
        }
        EXPECT_GT(total.fastPasses + total.fastUpdates, 0) << s.name;
    }
}

}  // namespace
}  // namespace bp::test
