#pragma once

#include "core/engine.h"

namespace bp {

// What a trainer takes from its environment rather than from its command line or run file,
// each setting named BPTRAIN_*. Read once, before the first run.
struct Environment {
    // BPTRAIN_ENGINE=reference|vector: the engine of every run, a diagnostic (both give the same
    // bits). Unset or empty: the vector engine where the processor has AVX2 and FMA.
    EngineChoice engine = EngineChoice::kFastest;
};

// Where the values come from: the process's environment in the programs, a table in a test.
using GetEnv = const char* (*)(const char* name);
const char* ProcessEnvironment(const char* name);

// An invalid value is fatal, with a message that names it.
Environment ReadEnvironment(GetEnv get);

}  // namespace bp
