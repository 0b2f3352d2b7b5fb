// Command lines and inputs that end the trainer with a message, and what stays on disk then.
#include <gtest/gtest.h>

#include "support/support.h"

namespace bp::e2e {
using namespace bp::support;
namespace {

const std::string kNoWeightsRecordHead = "res.txt err.log p.pat nosuch.wts out.wts ";

class TrainerFailure : public GoldenTest {};

TEST_P(TrainerFailure, MatchesGolden) { RunAndCompare(GetParam()); }

const Case kCommandLine[] = {
    {"usage_no_args", kTrainerA, {}, {}, 1, {}, "usage_a"},
    {"usage_options_only", kTrainerA, {"-e5", "-d0.1", "-x"}, {}, 1, {}, "usage_a"},
    {"usage_names_argv0", kTrainerB, {"-e7"}, {}, 1, {}, "usage_argv0", "./bin/bptrain_b"},
    // The usage check comes before the period check.
    {"usage_before_period_zero", kTrainerA, {"-e0"}, {}, 1, {}, "usage_a"},
    // The period is checked before the run file is opened.
    {"period_zero", kTrainerA, {"-e0", "r.run"}, kByHand.With(RunFile({kByHand.record})), 1, {}, "period_zero"},
    {"period_zero_then_five_is_five", kTrainerA, {"-e0", "-e5", "r.run"}, kByHand.With(RunFile({kByHand.record})), 0, {}, "basic"},
    {"period_out_of_range", kTrainerA, {"-e32768", "nosuch.run"}, {}, 1, {}, "period_out_of_range"},
    // "-e" alone changes nothing; "25" is then the run file name.
    {"option_value_as_own_word", kTrainerA, {"-e", "25", "r.run"}, {Runs(RunFile({kByHand.record}))}, 1, {}, "run_file_25"},
};
INSTANTIATE_TEST_SUITE_P(CommandLine, TrainerFailure, OnBothEngines(kCommandLine), GoldenName());

const Case kRunFile[] = {
    {"run_count_out_of_range", kTrainerA, {"r.run"}, kByHand.With("40000 0\n" + kByHand.record.Text()), 1, {}, "run_count_out_of_range"},
    {"record_count_out_of_range", kTrainerA, {"r.run"},
     kByHand.With("1 0\nres.txt err.log p.pat w.wts out.wts 3 99999 1 1 1 0.5 0.25\n"), 1, {}, "record_count_out_of_range"},
    {"run_count_zero", kTrainerA, {"r.run"}, kByHand.With("0 0.1\n" + kByHand.record.Text()), 0, {}, "nothing"},
    {"run_count_negative", kTrainerB, {"r.run"}, kByHand.With("-2\n" + kByHand.record.Text()), 0, {}, "nothing"},
};
INSTANTIATE_TEST_SUITE_P(RunFile, TrainerFailure, OnBothEngines(kRunFile), GoldenName());

// Inputs that are missing, folders or unreadable, and outputs that cannot be created or written,
// are tested with both trainers in tests/faults/.

// The weights file is missing too: allocation must fail before it is looked for.
Case Allocation(std::string name, std::string counts) {
    return {std::move(name), kTrainerA, {"r.run"}, {Runs("1 0\n" + kNoWeightsRecordHead + counts + " 0.5 0.25\n"), kByHand.pattern},
            1, {}, "alloc_failure"};
}

const Case kAllocation[] = {
    Allocation("hidden_zero", "3 0 1 0 1"),
    Allocation("patterns_zero", "0 0 1 1 1"),
    Allocation("inputs_negative", "3 0 -1 1 1"),
    // The window needs nPatterns+1 rows and W1 nInputNodes+1 columns.
    Allocation("patterns_16383", "16383 0 1 1 1"),
    Allocation("inputs_16383", "3 0 16383 1 1"),
    Allocation("outputs_16384", "3 0 1 1 16384"),
    {"inputs_16382_fit", kTrainerA, {"r.run"},
     {Runs("1 0\nres.txt err.log p.pat zero.wts out.wts 3 0 16382 1 1 0.5 0.25\n"), kByHand.pattern, kNoWeights}, 0, {}, "inputs_16382"},
    // Earlier runs keep their outputs; nothing of the failing run is touched.
    {"second_run_alloc_failure", kTrainerA, {"r.run"},
     kByHand.With("2 0\n" + kByHand.record.Text() + "res2.txt err2.log p.pat nosuch.wts out2.wts 3 0 1 0 1 0.5 0.25\n"),
     1, {}, "second_run_alloc_failure"},
    {"second_run_count_out_of_range", kTrainerA, {"r.run"},
     kByHand.With("2 0\n" + kByHand.record.Text() + "res2.txt err2.log p.pat nosuch.wts out2.wts 3 0 1 -32769 1 0.5 0.25\n"),
     1, {}, "second_run_out_of_range"},
};
INSTANTIATE_TEST_SUITE_P(Allocation, TrainerFailure, OnBothEngines(kAllocation), GoldenName());

}  // namespace
}  // namespace bp::e2e
