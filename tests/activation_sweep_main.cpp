// Every float input of the vector engine's activations and error terms against the reference
// formula, bit for bit, on both activation shapes:
//
//   bp_activation_sweep [THREADS [LOG2_INPUTS]]      (defaults: 8 threads, all 2^32 inputs)
//
// Four sweeps per shape: the activation at every float sum for A = 1 and for A = -0.7213 (whose
// f(0) is a float midpoint); the error term of a hidden unit at every float error, and of an
// output unit at every float output, with A = 1. Each line shows the inputs, the mismatches (there
// must be none), how many units the reference gave, and the time; then a few sums at which the
// reference's float depends on the exponential's last bits. Exit status 0 when all bits agree.
// The unit tests run a sample of the same sweeps.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "vector/fast_engine.h"
#include "activation_sweep.h"

namespace bp::sweep {
namespace {

template <class Shape>
bool SweepShape(const char* shape, int threads, int log2Inputs) {
    struct Case {
        const char* what;
        Kind kind;
        float A;
    };
    const Case cases[] = {{"f(s), A = 1", Kind::kActivation, 1.0f},
                          {"f(s), A = -0.7213", Kind::kActivation, -0.7213f},
                          {"d(o, e) hidden, every e, A = 1", Kind::kHiddenTerm, 1.0f},
                          {"d(o, target - o) output, every o, A = 1", Kind::kOutputTerm, 1.0f}};
    bool ok = true;
    for (const Case& c : cases) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::uint64_t count = std::uint64_t{1} << log2Inputs;
        const Result r = Sweep<Shape>(c.kind, c.A, 0, std::uint64_t{1} << (32 - log2Inputs), count, threads);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%-9s %-42s inputs %llu  mismatches %llu  reference %llu (%.3g%%)  %.1f s\n", shape, c.what,
                    static_cast<unsigned long long>(r.inputs), static_cast<unsigned long long>(r.mismatches),
                    static_cast<unsigned long long>(r.reference),
                    100.0 * static_cast<double>(r.reference) / static_cast<double>(r.inputs), seconds);
        if (r.mismatches != 0) std::printf("  first mismatch at input bits 0x%08x\n", r.firstMismatch);
        for (std::size_t i = 0; i < r.sensitive.size() && i < 8; ++i)
            std::printf("  depends on the exponential's last bits: s = %.9g (0x%08x)\n", FloatOf(r.sensitive[i]),
                        r.sensitive[i]);
        std::fflush(stdout);
        ok &= r.mismatches == 0;
    }
    return ok;
}

}  // namespace
}  // namespace bp::sweep

int main(int argc, char** argv) {
    using namespace bp;
    const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
    const int log2Inputs = argc > 2 ? std::atoi(argv[2]) : 32;
    if (threads < 1 || threads > 64 || log2Inputs < 6 || log2Inputs > 32) {
        std::fprintf(stderr, "usage: bp_activation_sweep [THREADS [LOG2_INPUTS]]  (1 to 64 threads, 6 to 32)\n");
        return 2;
    }
    if (!FastEngineSupported()) {
        std::fprintf(stderr, "bp_activation_sweep: this processor lacks AVX2 or FMA\n");
        return 2;
    }
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = sweep::SweepShape<OffsetShape>("Offset", threads, log2Inputs);
    ok &= sweep::SweepShape<SymmetricShape>("Symmetric", threads, log2Inputs);
    std::printf("%s; %.1f s on %d threads\n", ok ? "all bits equal" : "MISMATCHES",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), threads);
    return ok ? 0 : 1;
}
