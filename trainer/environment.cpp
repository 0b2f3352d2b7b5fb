#include "trainer/environment.h"

#include <cstdlib>
#include <string_view>

#include "formats/fatal.h"
#include "formats/messages.h"

namespace bp {

const char* ProcessEnvironment(const char* name) { return std::getenv(name); }

namespace {

EngineChoice ReadEngine(const char* value) {
    if (value == nullptr || *value == '\0') return EngineChoice::kFastest;
    const std::string_view name = value;
    if (name == "reference") return EngineChoice::kReference;
    if (name != "vector") throw Fatal(messages::kUnknownEngine, value);
    if (!FastEngineSupported()) throw Fatal(messages::kNoVectorEngine);
    return EngineChoice::kVector;
}

}  // namespace

Environment ReadEnvironment(GetEnv get) {
    Environment environment;
    environment.engine = ReadEngine(get("BPTRAIN_ENGINE"));
    return environment;
}

}  // namespace bp
