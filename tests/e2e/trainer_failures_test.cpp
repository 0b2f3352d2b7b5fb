// Command lines and inputs that end the trainer with a message, and what stays on disk then.
#include <gtest/gtest.h>

#include "support/support.h"

namespace bp::e2e {
using namespace bp::support;
namespace {


const std::string kNoWeightsRecordHead = "res.txt err.log p.pat nosuch.wts out.wts ";
const std::string kSecondRecord = "res2.txt err2.log p.pat w.wts out2.wts 3 0 1 1 1 0.5 0.25\n";

class TrainerFailure : public GoldenTest {};

TEST_P(TrainerFailure, MatchesGolden) { RunAndCompare(GetParam()); }

const Case kCommandLine[] = {
    {"usage_no_args", kTrainerA, {}, {}, 1, {}, "usage_a"},
    {"usage_options_only", kTrainerA, {"-e5", "-d0.1", "-x"}, {}, 1, {}, "usage_a"},
    {"usage_names_argv0", kTrainerB, {"-e7"}, {}, 1, {}, "usage_argv0", "./bin/bptrain_b"},
    // The usage check comes before the period check.
    {"usage_before_period_zero", kTrainerA, {"-e0"}, {}, 1, {}, "usage_a"},
    // The period is checked before the run file is opened.
    {"period_zero", kTrainerA, {"-e0", "r.run"}, {Runs("1 0\n" + kByHand.record.Text()), kByHand.pattern, kByHand.weights}, 1, {}, "period_zero"},
    {"period_zero_then_five_is_five", kTrainerA, {"-e0", "-e5", "r.run"}, {Runs("1 0\n" + kByHand.record.Text()), kByHand.pattern, kByHand.weights}, 0, {}, "basic"},
    {"period_out_of_range", kTrainerA, {"-e32768", "nosuch.run"}, {}, 1, {}, "period_out_of_range"},
    {"run_file_missing", kTrainerA, {"nosuch.run"}, {}, 1, {}, "run_file_missing"},
    // "-e" alone changes nothing; "25" is then the run file name.
    {"option_value_as_own_word", kTrainerA, {"-e", "25", "r.run"}, {Runs("1 0\n" + kByHand.record.Text())}, 1, {}, "run_file_25"},
    {"run_file_is_folder", kTrainerA, {"runs"}, {Dir("runs")}, 1, {}, "run_file_folder"},
};
INSTANTIATE_TEST_SUITE_P(CommandLine, TrainerFailure, OnBothEngines(kCommandLine), GoldenName());

const Case kRunFile[] = {
    {"run_count_out_of_range", kTrainerA, {"r.run"}, {Runs("40000 0\n" + kByHand.record.Text()), kByHand.pattern, kByHand.weights}, 1, {}, "run_count_out_of_range"},
    {"record_count_out_of_range", kTrainerA, {"r.run"},
     {Runs("1 0\nres.txt err.log p.pat w.wts out.wts 3 99999 1 1 1 0.5 0.25\n"), kByHand.pattern, kByHand.weights}, 1, {}, "record_count_out_of_range"},
    {"run_count_not_a_number", kTrainerA, {"r.run"}, {Runs("abc 0.1\n" + kByHand.record.Text()), kByHand.pattern, kByHand.weights}, 1, {}, "run_count_unreadable"},
    {"run_file_empty", kTrainerA, {"r.run"}, {Runs("")}, 1, {}, "run_count_unreadable"},
    {"first_record_stops_early", kTrainerA, {"r.run"},
     {Runs("1 0\nres.txt err.log p.pat w.wts out.wts 3 0 1\n"), kByHand.pattern, kByHand.weights}, 1, {}, "incomplete_record"},
    {"first_record_bad_count", kTrainerA, {"r.run"},
     {Runs("1 0\nres.txt err.log p.pat w.wts out.wts 3 zero 1 1 1 0.5 0.25\n"), kByHand.pattern, kByHand.weights}, 1, {}, "incomplete_record"},
    {"no_record", kTrainerA, {"r.run"}, {Runs("1 0\n"), kByHand.pattern, kByHand.weights}, 1, {}, "incomplete_record"},
    {"run_count_zero", kTrainerA, {"r.run"}, {Runs("0 0.1\n" + kByHand.record.Text()), kByHand.pattern, kByHand.weights}, 0, {}, "nothing"},
    {"run_count_negative", kTrainerB, {"r.run"}, {Runs("-2\n" + kByHand.record.Text()), kByHand.pattern, kByHand.weights}, 0, {}, "nothing"},
};
INSTANTIATE_TEST_SUITE_P(RunFile, TrainerFailure, OnBothEngines(kRunFile), GoldenName());

const Case kInputs[] = {
    {"weights_missing", kTrainerA, {"r.run"},
     {Runs("1 0\nres.txt err.log p.pat nosuch.wts out.wts 3 0 1 1 1 0.5 0.25\n"), kByHand.pattern}, 1, {}, "weights_missing"},
    {"weights_is_folder", kTrainerA, {"r.run"},
     {Runs("1 0\nres.txt err.log p.pat wdir out.wts 3 0 1 1 1 0.5 0.25\n"), kByHand.pattern, Dir("wdir")}, 1, {}, "weights_folder"},
    {"pattern_missing", kTrainerA, {"r.run"},
     {Runs("1 0\nres.txt err.log nosuch.pat w.wts out.wts 3 0 1 1 1 0.5 0.25\n"), kByHand.weights}, 1, {}, "pattern_missing"},
    {"pattern_is_folder", kTrainerA, {"r.run"},
     {Runs("1 0\nres.txt err.log pdir w.wts out.wts 3 0 1 1 1 0.5 0.25\n"), kByHand.weights, Dir("pdir")}, 1, {}, "pattern_folder"},
    // The ramp file starts with 0.000000: no error log may be created.
    {"amplitude_zero", kTrainerB, {"r.run"},
     {Runs("1 0\nres.txt err.log exp.pat w.wts out.wts 30 10 1 1 1 0.5 0.25\n"), kByHand.weights,
      {"exp.pat", "0.000000\n1\n0.033333\n2\n0.066667\n3\n"}},
     1, {}, "amplitude_zero"},
};
INSTANTIATE_TEST_SUITE_P(Inputs, TrainerFailure, OnBothEngines(kInputs), GoldenName());

const Case kOutputs[] = {
    {"log_uncreatable", kTrainerA, {"r.run"},
     {Runs("1 0\nres.txt nodir/err.log p.pat w.wts out.wts 3 0 1 1 1 0.5 0.25\n"), kByHand.pattern, kByHand.weights}, 1, {}, "log_uncreatable"},
    // The whole name is kept, even past what the system accepts.
    {"log_name_too_long", kTrainerA, {"r.run"},
     {Runs("1 0\nres.txt " + std::string(300, 'e') + " p.pat w.wts out.wts 3 0 1 1 1 0.5 0.25\n"), kByHand.pattern, kByHand.weights},
     1, {}, "log_name_too_long"},
    {"weights_out_uncreatable", kTrainerA, {"r.run"},
     {Runs("2 0\nres.txt err.log p.pat w.wts nodir/out.wts 3 0 1 1 1 0.5 0.25\n" + kSecondRecord), kByHand.pattern, kByHand.weights},
     1, {}, "weights_out_uncreatable"},
    // Not fatal: the results go to standard error and the next run still happens.
    {"results_uncreatable", kTrainerA, {"r.run"},
     {Runs("2 0\nnodir/res.txt err.log p.pat w.wts out.wts 3 0 1 1 1 0.5 0.25\n" + kSecondRecord), kByHand.pattern, kByHand.weights},
     0, {}, "results_uncreatable"},
    {"weights_out_unwritable", kTrainerA, {"r.run"},
     {Runs("2 0\nres.txt err.log p.pat w.wts /dev/full 3 0 1 1 1 0.5 0.25\n" + kSecondRecord), kByHand.pattern, kByHand.weights},
     1, {}, "weights_out_unwritable"},
    // The run still writes its weights and results, then no further run is made.
    {"log_unwritable", kTrainerA, {"r.run"},
     {Runs("2 0\nres.txt /dev/full p.pat w.wts out.wts 3 0 1 1 1 0.5 0.25\n" + kSecondRecord), kByHand.pattern, kByHand.weights},
     1, {}, "log_unwritable"},
    {"results_unwritable", kTrainerA, {"r.run"},
     {Runs("2 0\n/dev/full err.log p.pat w.wts out.wts 3 0 1 1 1 0.5 0.25\n" + kSecondRecord), kByHand.pattern, kByHand.weights},
     1, {}, "results_unwritable"},
};
INSTANTIATE_TEST_SUITE_P(Outputs, TrainerFailure, OnBothEngines(kOutputs), GoldenName());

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
     {Runs("2 0\n" + kByHand.record.Text() + "res2.txt err2.log p.pat nosuch.wts out2.wts 3 0 1 0 1 0.5 0.25\n"), kByHand.pattern, kByHand.weights},
     1, {}, "second_run_alloc_failure"},
    {"second_run_count_out_of_range", kTrainerA, {"r.run"},
     {Runs("2 0\n" + kByHand.record.Text() + "res2.txt err2.log p.pat nosuch.wts out2.wts 3 0 1 -32769 1 0.5 0.25\n"), kByHand.pattern, kByHand.weights},
     1, {}, "second_run_out_of_range"},
};
INSTANTIATE_TEST_SUITE_P(Allocation, TrainerFailure, OnBothEngines(kAllocation), GoldenName());

}  // namespace
}  // namespace bp::e2e
