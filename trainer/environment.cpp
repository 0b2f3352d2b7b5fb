/*
 * Turns three BPTRAIN_* variables into one checked Environment. ReadEnvironment fetches each text
 * through an EnvironmentSource, so the parsers work alike on the process's variables and on a
 * table. Null and empty text both give the default; other text is accepted whole or throws Fatal,
 * so the first bad value in the order engine, threads, seed is the one reported.
 */
#include "trainer/environment.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "vector/fast_engine.h"
#include "formats/fatal.h"
#include "trainer/messages.h"

namespace bp {

const char* ProcessEnvironment::Get(const char* name) const { return std::getenv(name); }

const ProcessEnvironment& ProcessEnvironment::Instance() {
    static const ProcessEnvironment environment;
    return environment;
}

void EnvironmentTable::Set(const std::string& name, const char* value) {
    if (value == nullptr)
        values_.erase(name);
    else
        values_[name] = value;
}

const char* EnvironmentTable::Get(const char* name) const {
    const auto found = values_.find(name);
    // Points into the table's own string, so it holds only until that variable is set again or
    // erased.
    return found != values_.end() ? found->second.c_str() : nullptr;
}

namespace {

EngineChoice ReadEngine(const char* value) {
    if (value == nullptr || *value == '\0') return EngineChoice::kFastest;
    const std::string_view name = value;
    if (name == "reference") return EngineChoice::kReference;
    if (name != "vector") throw Fatal(messages::kUnknownEngine, value);
    if (!FastEngineSupported()) throw Fatal(messages::kNoVectorEngine);
    return EngineChoice::kVector;
}

int ReadThreads(const char* value) {
    if (value == nullptr || *value == '\0') return 0;
    int threads = 0;
    for (const char* c = value; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') throw Fatal(messages::kBadThreads, value);
        // The cap keeps a long digit string from overflowing int yet leaves it out of range: "100"
        // goes 1, 10, 65, and 65 is refused below.
        threads = std::min(threads * 10 + (*c - '0'), kMaxThreads + 1);
    }
    // A written 0 is refused too, since 0 stands for unset.
    if (threads < 1 || threads > kMaxThreads) throw Fatal(messages::kBadThreads, value);
    return threads;
}

// Digits only: a sign, blanks or a fraction would be read by no one the same way.
std::optional<std::uint16_t> ReadSeed(const char* value) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    long seed = 0;
    for (const char* c = value; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') throw Fatal(messages::kBadSeed, value);
        seed = std::min(seed * 10 + (*c - '0'), kMaxSeed + 1);
    }
    // Must come before the cast, which would wrap 65536 to 0.
    if (seed > kMaxSeed) throw Fatal(messages::kBadSeed, value);
    return static_cast<std::uint16_t>(seed);
}

}  // namespace

Environment ReadEnvironment(const EnvironmentSource& source) {
    Environment environment;
    environment.engine = ReadEngine(source.Get("BPTRAIN_ENGINE"));
    environment.threads = ReadThreads(source.Get("BPTRAIN_THREADS"));
    environment.seed = ReadSeed(source.Get("BPTRAIN_SEED"));
    return environment;
}

}  // namespace bp
