#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "vector/engine_choice.h"

namespace bp {

inline constexpr int kMaxThreads = 64;
inline constexpr long kMaxSeed = 65535;  // the seed is 16 bits wide

// What a trainer takes from its environment rather than from its command line or run file,
// each setting named BPTRAIN_*. Read once, before the first run.
struct Environment {
    // BPTRAIN_ENGINE=reference|vector: the engine of every run, a diagnostic (both give the same
    // bits). Unset or empty: the vector engine where the processor has AVX2 and FMA.
    EngineChoice engine = EngineChoice::kFastest;
    // BPTRAIN_THREADS=N: the threads of the vector engine, 1 to kMaxThreads (1: none besides the
    // program's own). Unset or empty (0 here): the engine's choice for each network.
    int threads = 0;
    // BPTRAIN_SEED=N, 0 to kMaxSeed: every run's window seeded with N instead of the clock, so
    // that a run can be repeated byte for byte. Unset or empty: the clock.
    std::optional<std::uint16_t> seed;
};

// Where the settings' values come from: the process's environment in the programs, a table in a
// test.
class EnvironmentSource {
public:
    virtual ~EnvironmentSource() = default;
    // The value of the variable `name`; null when it is unset.
    virtual const char* Get(const char* name) const = 0;
};

// The process's own environment.
class ProcessEnvironment final : public EnvironmentSource {
public:
    const char* Get(const char* name) const override;
    // The one the programs read; it holds nothing of its own.
    static const ProcessEnvironment& Instance();
};

// Variables set by name, the others unset.
class EnvironmentTable final : public EnvironmentSource {
public:
    EnvironmentTable() = default;
    EnvironmentTable(std::initializer_list<std::pair<const std::string, std::string>> values) : values_(values) {}
    // Sets name to value; a null value unsets it.
    void Set(const std::string& name, const char* value);
    const char* Get(const char* name) const override;

private:
    std::map<std::string, std::string> values_;
};

// An invalid value is fatal, with a message that names it.
Environment ReadEnvironment(const EnvironmentSource& source);

}  // namespace bp
