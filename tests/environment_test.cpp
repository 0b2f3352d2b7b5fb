/*
 * Checks how ReadEnvironment turns the engine, thread count and seed variables into settings. Each
 * test walks a table of values and gives every row a fresh EnvironmentTable, so no row sees the
 * setting of another. An accepted value is compared with the field it should produce; a refused
 * one must throw Fatal, whose message is compared as well. A null value is shown as unset in
 * failure output and must give the same result as an empty string.
 */
#include <gtest/gtest.h>

#include "vector/engine_choice.h"
#include "vector/fast_engine.h"
#include "formats/fatal.h"
#include "trainer/environment.h"
#include "trainer/messages.h"

namespace bp::test {
namespace {

TEST(EnvironmentTest, EngineChoice) {
    struct Case {
        const char* value;
        EngineChoice choice;
        const char* refusal;  // the message of an invalid value
    };
    // The row for "vector" depends on the machine: without support the word must be refused with
    // its own message, not replaced by another engine.
    const bool vector = FastEngineSupported();
    // Names match exactly, so a capital letter or a trailing space makes them unknown. The choice
    // in a refused row is never compared.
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
        EnvironmentTable table;
        table.Set("BPTRAIN_ENGINE", c.value);
        const char* shown = c.value != nullptr ? c.value : "(unset)";
        if (c.refusal == nullptr) {
            EXPECT_EQ(ReadEnvironment(table).engine, c.choice) << shown;
            continue;
        }
        try {
            ReadEnvironment(table);
            ADD_FAILURE() << shown << " was accepted";
        } catch (const Fatal& failure) {
            EXPECT_EQ(failure.format(), c.refusal) << shown;
            EXPECT_EQ(failure.Message("bptrain_a"), Format(c.refusal, "bptrain_a", c.value)) << shown;
        }
    }
}

TEST(EnvironmentTest, ThreadCount) {
    struct Case {
        const char* value;
        // Zero is the result for unset or empty only; the text "0" is refused, hence -1 as the
        // mark.
        int threads;  // 0: the engine's choice; -1: refused
    };
    const Case cases[] = {
        {nullptr, 0}, {"", 0},      {"1", 1},    {"8", 8},    {"64", 64}, {"007", 7},
        {"0", -1},    {"65", -1},   {"-2", -1},  {"+2", -1},  {"2x", -1}, {" 2", -1},
        {"four", -1}, {"99999999999999999999", -1},
    };
    for (const Case& c : cases) {
        EnvironmentTable table;
        table.Set("BPTRAIN_THREADS", c.value);
        const char* shown = c.value != nullptr ? c.value : "(unset)";
        if (c.threads >= 0) {
            EXPECT_EQ(ReadEnvironment(table).threads, c.threads) << shown;
            continue;
        }
        try {
            ReadEnvironment(table);
            ADD_FAILURE() << shown << " was accepted";
        } catch (const Fatal& failure) {
            // Only refused rows get here and none of them is null, so building a string from the
            // value is valid.
            EXPECT_EQ(failure.Message("bptrain_a"),
                      "bptrain_a: BPTRAIN_THREADS must be a count from 1 to 64, not " + std::string(c.value) + " \n")
                << shown;
        }
    }
}

}  // namespace
}  // namespace bp::test

namespace bp::test {
namespace {

TEST(EnvironmentTest, SeedFromZeroTo65535OrTheClock) {
    struct Case {
        const char* value;
        std::optional<std::uint16_t> seed;
        // Needed beside the seed, because an unset variable and a refused one both have no seed.
        bool refused;
    };
    // Leading zeros stay decimal: "00042" is 42, where octal would give 34. 65536 is one past the
    // 16-bit range and must not wrap to 0.
    const Case cases[] = {
        {nullptr, std::nullopt, false}, {"", std::nullopt, false}, {"0", 0, false},
        {"65535", 65535, false},        {"00042", 42, false},      {"65536", std::nullopt, true},
        {"99999999999999999999", std::nullopt, true}, {"-1", std::nullopt, true}, {"+5", std::nullopt, true},
        {" 5", std::nullopt, true},     {"5 ", std::nullopt, true}, {"1e3", std::nullopt, true},
        {"0x10", std::nullopt, true},   {"seed", std::nullopt, true},
    };
    for (const Case& c : cases) {
        EnvironmentTable table;
        table.Set("BPTRAIN_SEED", c.value);
        const char* shown = c.value != nullptr ? c.value : "(unset)";
        try {
            EXPECT_EQ(ReadEnvironment(table).seed, c.seed) << shown;
            EXPECT_FALSE(c.refused) << shown << " was accepted";
        } catch (const Fatal& failure) {
            EXPECT_TRUE(c.refused) << shown;
            EXPECT_EQ(failure.Message("bptrain_a"),
                      "bptrain_a: BPTRAIN_SEED must be a whole number from 0 to 65535, not " + std::string(c.value) + " \n");
        }
    }
}

}  // namespace
}  // namespace bp::test
