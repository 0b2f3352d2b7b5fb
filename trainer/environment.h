#pragma once

#include <cstdint>
#include <optional>

#include "vector/engine_choice.h"

namespace bp {

// What a trainer takes from its environment rather than from its command line or run file,
// each setting named BPTRAIN_*. Read once, before the first run.
struct Environment {
    // BPTRAIN_ENGINE=reference|vector: the engine of every run, a diagnostic (both give the same
    // bits). Unset or empty: the vector engine where the processor has AVX2 and FMA.
    EngineChoice engine = EngineChoice::kFastest;
    // BPTRAIN_THREADS=N: the threads of the vector engine, 1 to kMaxThreads (1: none besides the
    // program's own). Unset or empty (0 here): the engine's choice for each network.
    int threads = 0;
    // BPTRAIN_SEED=N, 0 to 65535: every run's window seeded with N instead of the clock, so that
    // a run can be repeated byte for byte. Unset or empty: the clock.
    std::optional<std::uint16_t> seed;
};

inline constexpr int kMaxThreads = 64;

// Where the values come from: the process's environment in the programs, a table in a test.
using GetEnv = const char* (*)(const char* name);
const char* ProcessEnvironment(const char* name);

// An invalid value is fatal, with a message that names it.
Environment ReadEnvironment(GetEnv get);

}  // namespace bp
