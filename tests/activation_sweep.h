#pragma once

// Sweeps of the vector engine's activations and error terms over float inputs, bit for bit
// against the reference formula: a sample in the unit tests, every float in bp_activation_sweep.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/activation.h"
#include "vector/exact_activation.h"

namespace bp::sweep {

inline float FloatOf(std::uint32_t bits) {
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

inline std::uint32_t BitsOf(float x) {
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// A value in [lo, hi] from the bits of an input, so that every input meets some other operand.
inline float Drawn(std::uint32_t bits, float lo, float hi) {
    std::uint64_t h = (bits + 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
    const double t = static_cast<double>(h >> 11) * 0x1p-53;
    return static_cast<float>(lo + (hi - lo) * t);
}

// Whether the reference's float at s changes when its exponential moves by one unit in the last
// place either way: a unit that must be flagged.
template <class Shape>
bool DependsOnExpBits(float A, float s) {
    const Extended a = A;
    const Extended G = std::is_same_v<Shape, OffsetShape> ? a + a / 4 : a * 2;
    const Extended b = std::is_same_v<Shape, OffsetShape> ? a / 4 : a;
    const double E = std::exp(-static_cast<double>(s));
    const auto at = [&](double e) { return BitsOf(static_cast<float>(G / (1 + static_cast<Extended>(e)) - b)); };
    return at(std::nextafter(E, 0.0)) != at(E) || at(std::nextafter(E, INFINITY)) != at(E);
}

// What runs over every input: the activation at each sum; a hidden unit's error term at each
// error, its output drawn from the curve's range; an output unit's at each output, its target drawn.
enum class Kind { kActivation, kHiddenTerm, kOutputTerm };

struct Result {
    std::uint64_t inputs = 0, mismatches = 0, reference = 0;
    std::uint32_t firstMismatch = 0;                  // the input's bits
    std::vector<std::uint32_t> sensitive;             // sums whose float depends on the exponential's last bits
    void Add(const Result& r) {
        if (mismatches == 0 && r.mismatches != 0) firstMismatch = r.firstMismatch;
        inputs += r.inputs, mismatches += r.mismatches, reference += r.reference;
        sensitive.insert(sensitive.end(), r.sensitive.begin(), r.sensitive.end());
    }
};

// n <= kMaxUnits inputs with the bits first, first + step, ...
template <class Shape>
void Block(Kind kind, float A, std::uint64_t first, std::uint64_t step, int n, Result& r) {
    constexpr int kMax = fast::kMaxUnits;
    const ExactUnits<Shape> units(A);
    const float lower = std::is_same_v<Shape, OffsetShape> ? -A / 4 : -A;
    float in[kMax], other[kMax], fast[kMax], ref[kMax];
    for (int i = 0; i < n; ++i) {
        const auto bits = static_cast<std::uint32_t>(first + static_cast<std::uint64_t>(i) * step);
        in[i] = FloatOf(bits);
        other[i] = Drawn(bits, lower, A);
    }
    int redone = 0;
    switch (kind) {
        case Kind::kActivation:
            redone = units.Activations(in, n, fast);
            for (int i = 0; i < n; ++i) ref[i] = Shape::f(A, in[i]);
            break;
        case Kind::kHiddenTerm:
            redone = units.ErrorTerms(other, in, n, fast);
            for (int i = 0; i < n; ++i) ref[i] = Shape::d(A, other[i], in[i]);
            break;
        case Kind::kOutputTerm:
            redone = units.OutputErrorTerms(in, other, n, fast);
            for (int i = 0; i < n; ++i) ref[i] = Shape::d(A, in[i], OutputError(other[i], in[i]));
            break;
    }
    r.inputs += static_cast<std::uint64_t>(n);
    r.reference += static_cast<std::uint64_t>(redone);
    for (int i = 0; i < n; ++i) {
        if (BitsOf(fast[i]) != BitsOf(ref[i]) && r.mismatches++ == 0) r.firstMismatch = BitsOf(in[i]);
    }
    // Away from the cancellation near f = 0 such sums are rare; a few of each sweep are kept.
    if (kind == Kind::kActivation && redone > 0 && r.sensitive.size() < 4) {
        for (int i = 0; i < n; ++i) {
            const float s = in[i];
            if (std::fabs(s) >= 0.5f && std::fabs(s) <= 16 && std::fabs(ref[i]) > std::fabs(A) / 16 &&
                DependsOnExpBits<Shape>(A, s))
                r.sensitive.push_back(BitsOf(s));
        }
    }
}

// count inputs from the bits first on, step apart, on the given number of threads.
template <class Shape>
Result Sweep(Kind kind, float A, std::uint64_t first, std::uint64_t step, std::uint64_t count, int threads) {
    constexpr std::uint64_t kSlice = std::uint64_t{1} << 16;
    std::atomic<std::uint64_t> next{0};
    std::mutex mutex;
    Result all;
    const auto work = [&] {
        Result mine;
        for (std::uint64_t at; (at = next.fetch_add(kSlice)) < count;) {
            const std::uint64_t end = std::min(count, at + kSlice);
            for (std::uint64_t i = at; i < end; i += fast::kMaxUnits) {
                const auto n = static_cast<int>(std::min<std::uint64_t>(fast::kMaxUnits, end - i));
                Block<Shape>(kind, A, first + i * step, step, n, mine);
            }
        }
        const std::lock_guard<std::mutex> lock(mutex);
        all.Add(mine);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    std::sort(all.sensitive.begin(), all.sensitive.end());
    return all;
}

}  // namespace bp::sweep
