#include <gtest/gtest.h>

#include <cstring>

#include "core/engine.h"
#include "core/fast_engine.h"
#include "formats/fatal.h"
#include "formats/messages.h"
#include "trainer/environment.h"

namespace bp::test {
namespace {

const char* g_engine = nullptr;
const char* OnlyEngine(const char* name) { return std::strcmp(name, "BPTRAIN_ENGINE") == 0 ? g_engine : nullptr; }

TEST(EnvironmentTest, EngineChoice) {
    struct Case {
        const char* value;
        EngineChoice choice;
        const char* refusal;  // the message of an invalid value
    };
    const bool vector = FastEngineSupported();
    const Case cases[] = {
        {nullptr, EngineChoice::kFastest, nullptr},
        {"", EngineChoice::kFastest, nullptr},
        {"reference", EngineChoice::kReference, nullptr},
        {"vector", EngineChoice::kVector, vector ? nullptr : messages::kNoVectorEngine},
        {"Vector", EngineChoice::kFastest, messages::kUnknownEngine},
        {"fast", EngineChoice::kFastest, messages::kUnknownEngine},
        {"reference ", EngineChoice::kFastest, messages::kUnknownEngine},
    };
    for (const Case& c : cases) {
        g_engine = c.value;
        const char* shown = c.value != nullptr ? c.value : "(unset)";
        if (c.refusal == nullptr) {
            EXPECT_EQ(ReadEnvironment(OnlyEngine).engine, c.choice) << shown;
            continue;
        }
        try {
            ReadEnvironment(OnlyEngine);
            ADD_FAILURE() << shown << " was accepted";
        } catch (const Fatal& failure) {
            EXPECT_EQ(failure.format(), c.refusal) << shown;
            EXPECT_EQ(failure.Message("bptrain_a"), Format(c.refusal, "bptrain_a", c.value)) << shown;
        }
    }
    g_engine = nullptr;
}

const char* g_threads = nullptr;
const char* OnlyThreads(const char* name) { return std::strcmp(name, "BPTRAIN_THREADS") == 0 ? g_threads : nullptr; }

TEST(EnvironmentTest, ThreadCount) {
    struct Case {
        const char* value;
        int threads;  // 0: the engine's choice; -1: refused
    };
    const Case cases[] = {
        {nullptr, 0}, {"", 0},      {"1", 1},    {"8", 8},    {"64", 64}, {"007", 7},
        {"0", -1},    {"65", -1},   {"-2", -1},  {"+2", -1},  {"2x", -1}, {" 2", -1},
        {"four", -1}, {"99999999999999999999", -1},
    };
    for (const Case& c : cases) {
        g_threads = c.value;
        const char* shown = c.value != nullptr ? c.value : "(unset)";
        if (c.threads >= 0) {
            EXPECT_EQ(ReadEnvironment(OnlyThreads).threads, c.threads) << shown;
            continue;
        }
        try {
            ReadEnvironment(OnlyThreads);
            ADD_FAILURE() << shown << " was accepted";
        } catch (const Fatal& failure) {
            EXPECT_EQ(failure.Message("bptrain_a"), Format(messages::kBadThreads, "bptrain_a", c.value)) << shown;
        }
    }
    g_threads = nullptr;
}

}  // namespace
}  // namespace bp::test
