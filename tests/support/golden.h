// Golden cases: a program run in a fresh folder on small inputs, and everything it leaves
// behind (each file written, standard error, exit status; standard output stays empty)
// compared with a folder of tests/e2e/golden.
//
//   class MySuite : public GoldenTest {};
//   TEST_P(MySuite, MatchesGolden) { RunAndCompare(GetParam()); }
//   INSTANTIATE_TEST_SUITE_P(Mine, MySuite, OnBothEngines(kCases), GoldenName());
//
// A trainer's case runs once per engine (BPTRAIN_ENGINE=reference, then =vector), against the
// same golden folder; the vector one is skipped on a processor without AVX2 and FMA.
//
// BPTRAIN_UPDATE_GOLDENS=1 in the tests' environment rewrites each golden folder from the
// reference engine's run instead of comparing (the vector runs are skipped then); run the
// tests once more without it to check the vector engine against what was written, and review
// the change with git diff.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/programs.h"
#include "support/sandbox.h"

namespace bp::support {

// The engine a built trainer is told to train with (BPTRAIN_ENGINE).
enum class TrainerEngine { kReference, kVector };
void PrintTo(TrainerEngine engine, std::ostream* os);

struct Case {
    std::string name;  // test name; also the golden folder unless `golden` is set
    Program program;
    std::vector<std::string> args = {};
    std::vector<Entry> files = {};  // the folder before the run
    int status = 0;
    // Bytes on a pipe as standard input; none: /dev/null. The trainers never take them as keys.
    std::optional<std::string> input = {};
    std::string golden = {};
    std::optional<std::string> argv0 = {};  // default: the program's bare name
    bool holdStdinOpen = false;             // keep the input pipe open until the program ends
    // Keys typed at the program's terminal before it starts; the terminal is then its controlling
    // terminal and all three streams, raw (no echo, no line editing, output as written).
    std::optional<std::string> typed = {};
    // Standard output into this file of the folder, compared like any file written; else it must
    // stay empty.
    std::optional<std::string> stdoutFile = {};
    std::map<std::string, std::optional<std::string>> env = {};  // set, or removed when empty
};

std::ostream& operator<<(std::ostream& os, const Case& c);

// What a run left behind.
struct Outcome {
    int status = -1;  // exit status, or 128 and the signal
    std::string out, err;
    std::map<std::string, std::string> files;
    std::map<std::string, Entry::Kind> others;
};

// Runs the case in a fresh folder, with the engine when given.
Outcome Execute(const Case& c, std::optional<TrainerEngine> engine = std::nullopt);

// Runs the case and reports every difference from its golden folder as a test failure.
void RunAndCompare(const Case& c, std::optional<TrainerEngine> engine = std::nullopt);
inline void RunAndCompare(const std::tuple<TrainerEngine, Case>& p) { RunAndCompare(std::get<1>(p), std::get<0>(p)); }

// True when this processor can run the vector engine.
bool VectorEngineRuns();

class GoldenTest : public ::testing::TestWithParam<std::tuple<TrainerEngine, Case>> {};

template <class Cases>
auto OnBothEngines(const Cases& cases) {
    return ::testing::Combine(::testing::Values(TrainerEngine::kReference, TrainerEngine::kVector), ::testing::ValuesIn(cases));
}

// case_reference, case_vector.
struct GoldenName {
    std::string operator()(const ::testing::TestParamInfo<std::tuple<TrainerEngine, Case>>& info) const {
        return std::get<1>(info.param).name + (std::get<0>(info.param) == TrainerEngine::kReference ? "_reference" : "_vector");
    }
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const { return info.param.name; }
};

}  // namespace bp::support
