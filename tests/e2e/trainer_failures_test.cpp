// Command lines and inputs that end the trainer with a message, and what stays on disk then.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "harness.h"

namespace bp::e2e {
namespace {

using P = Program;

const std::string kNoWeightsRecordHead = "res.txt err.log p.pat nosuch.wts out.wts ";
const std::string kSecondRecord = "res2.txt err2.log p.pat w.wts out2.wts 3 0 1 1 1 0.5 0.25\n";

class TrainerFailure : public ::testing::TestWithParam<Case> {};

TEST_P(TrainerFailure, MatchesGolden) { RunAndCompare(GetParam()); }

const Case kCommandLine[] = {
    {"usage_no_args", P::TrainerA, {}, {}, 1, {}, "usage_a"},
    {"usage_options_only", P::TrainerA, {"-e5", "-d0.1", "-x"}, {}, 1, {}, "usage_a"},
    {"usage_names_argv0", P::TrainerB, {"-e7"}, {}, 1, {}, "usage_argv0", "./bin/bptrain_b"},
    // The usage check comes before the period check.
    {"usage_before_period_zero", P::TrainerA, {"-e0"}, {}, 1, {}, "usage_a"},
    // The period is checked before the run file is opened.
    {"period_zero", P::TrainerA, {"-e0", "r.run"}, {RunFile("1 0\n" + kRecord), kPattern, kWeights}, 1, {}, "period_zero"},
    {"period_zero_then_five_is_five", P::TrainerA, {"-e0", "-e5", "r.run"}, {RunFile("1 0\n" + kRecord), kPattern, kWeights}, 0, {}, "basic"},
    {"period_out_of_range", P::TrainerA, {"-e32768", "nosuch.run"}, {}, 1, {}, "period_out_of_range"},
    {"run_file_missing", P::TrainerA, {"nosuch.run"}, {}, 1, {}, "run_file_missing"},
    // "-e" alone changes nothing; "25" is then the run file name.
    {"option_value_as_own_word", P::TrainerA, {"-e", "25", "r.run"}, {RunFile("1 0\n" + kRecord)}, 1, {}, "run_file_25"},
    {"run_file_is_folder", P::TrainerA, {"runs"}, {Dir("runs")}, 1, {}, "run_file_folder"},
};
INSTANTIATE_TEST_SUITE_P(CommandLine, TrainerFailure, ::testing::ValuesIn(kCommandLine),
                         [](const auto& info) { return CaseName(info.param); });

const Case kRunFile[] = {
    {"run_count_out_of_range", P::TrainerA, {"r.run"}, {RunFile("40000 0\n" + kRecord), kPattern, kWeights}, 1, {}, "run_count_out_of_range"},
    {"record_count_out_of_range", P::TrainerA, {"r.run"},
     {RunFile("1 0\nres.txt err.log p.pat w.wts out.wts 3 99999 1 1 1 0.5 0.25\n"), kPattern, kWeights}, 1, {}, "record_count_out_of_range"},
    {"run_count_not_a_number", P::TrainerA, {"r.run"}, {RunFile("abc 0.1\n" + kRecord), kPattern, kWeights}, 1, {}, "run_count_unreadable"},
    {"run_file_empty", P::TrainerA, {"r.run"}, {RunFile("")}, 1, {}, "run_count_unreadable"},
    {"first_record_stops_early", P::TrainerA, {"r.run"},
     {RunFile("1 0\nres.txt err.log p.pat w.wts out.wts 3 0 1\n"), kPattern, kWeights}, 1, {}, "incomplete_record"},
    {"first_record_bad_count", P::TrainerA, {"r.run"},
     {RunFile("1 0\nres.txt err.log p.pat w.wts out.wts 3 zero 1 1 1 0.5 0.25\n"), kPattern, kWeights}, 1, {}, "incomplete_record"},
    {"no_record", P::TrainerA, {"r.run"}, {RunFile("1 0\n"), kPattern, kWeights}, 1, {}, "incomplete_record"},
    {"run_count_zero", P::TrainerA, {"r.run"}, {RunFile("0 0.1\n" + kRecord), kPattern, kWeights}, 0, {}, "nothing"},
    {"run_count_negative", P::TrainerB, {"r.run"}, {RunFile("-2\n" + kRecord), kPattern, kWeights}, 0, {}, "nothing"},
};
INSTANTIATE_TEST_SUITE_P(RunFile, TrainerFailure, ::testing::ValuesIn(kRunFile),
                         [](const auto& info) { return CaseName(info.param); });

const Case kInputs[] = {
    {"weights_missing", P::TrainerA, {"r.run"},
     {RunFile("1 0\nres.txt err.log p.pat nosuch.wts out.wts 3 0 1 1 1 0.5 0.25\n"), kPattern}, 1, {}, "weights_missing"},
    {"weights_is_folder", P::TrainerA, {"r.run"},
     {RunFile("1 0\nres.txt err.log p.pat wdir out.wts 3 0 1 1 1 0.5 0.25\n"), kPattern, Dir("wdir")}, 1, {}, "weights_folder"},
    {"pattern_missing", P::TrainerA, {"r.run"},
     {RunFile("1 0\nres.txt err.log nosuch.pat w.wts out.wts 3 0 1 1 1 0.5 0.25\n"), kWeights}, 1, {}, "pattern_missing"},
    {"pattern_is_folder", P::TrainerA, {"r.run"},
     {RunFile("1 0\nres.txt err.log pdir w.wts out.wts 3 0 1 1 1 0.5 0.25\n"), kWeights, Dir("pdir")}, 1, {}, "pattern_folder"},
    // The ramp file starts with 0.000000: no error log may be created.
    {"amplitude_zero", P::TrainerB, {"r.run"},
     {RunFile("1 0\nres.txt err.log exp.pat w.wts out.wts 30 10 1 1 1 0.5 0.25\n"), kWeights,
      {"exp.pat", "0.000000\n1\n0.033333\n2\n0.066667\n3\n"}},
     1, {}, "amplitude_zero"},
};
INSTANTIATE_TEST_SUITE_P(Inputs, TrainerFailure, ::testing::ValuesIn(kInputs),
                         [](const auto& info) { return CaseName(info.param); });

const Case kOutputs[] = {
    {"log_uncreatable", P::TrainerA, {"r.run"},
     {RunFile("1 0\nres.txt nodir/err.log p.pat w.wts out.wts 3 0 1 1 1 0.5 0.25\n"), kPattern, kWeights}, 1, {}, "log_uncreatable"},
    // The whole name is kept, even past what the system accepts.
    {"log_name_too_long", P::TrainerA, {"r.run"},
     {RunFile("1 0\nres.txt " + std::string(300, 'e') + " p.pat w.wts out.wts 3 0 1 1 1 0.5 0.25\n"), kPattern, kWeights},
     1, {}, "log_name_too_long"},
    {"weights_out_uncreatable", P::TrainerA, {"r.run"},
     {RunFile("2 0\nres.txt err.log p.pat w.wts nodir/out.wts 3 0 1 1 1 0.5 0.25\n" + kSecondRecord), kPattern, kWeights},
     1, {}, "weights_out_uncreatable"},
    // Not fatal: the results go to standard error and the next run still happens.
    {"results_uncreatable", P::TrainerA, {"r.run"},
     {RunFile("2 0\nnodir/res.txt err.log p.pat w.wts out.wts 3 0 1 1 1 0.5 0.25\n" + kSecondRecord), kPattern, kWeights},
     0, {}, "results_uncreatable"},
    {"weights_out_unwritable", P::TrainerA, {"r.run"},
     {RunFile("2 0\nres.txt err.log p.pat w.wts /dev/full 3 0 1 1 1 0.5 0.25\n" + kSecondRecord), kPattern, kWeights},
     1, {}, "weights_out_unwritable"},
    // The run still writes its weights and results, then no further run is made.
    {"log_unwritable", P::TrainerA, {"r.run"},
     {RunFile("2 0\nres.txt /dev/full p.pat w.wts out.wts 3 0 1 1 1 0.5 0.25\n" + kSecondRecord), kPattern, kWeights},
     1, {}, "log_unwritable"},
    {"results_unwritable", P::TrainerA, {"r.run"},
     {RunFile("2 0\n/dev/full err.log p.pat w.wts out.wts 3 0 1 1 1 0.5 0.25\n" + kSecondRecord), kPattern, kWeights},
     1, {}, "results_unwritable"},
};
INSTANTIATE_TEST_SUITE_P(Outputs, TrainerFailure, ::testing::ValuesIn(kOutputs),
                         [](const auto& info) { return CaseName(info.param); });

// The weights file is missing too: allocation must fail before it is looked for.
Case Allocation(std::string name, std::string counts) {
    return {std::move(name), P::TrainerA, {"r.run"}, {RunFile("1 0\n" + kNoWeightsRecordHead + counts + " 0.5 0.25\n"), kPattern},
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
    {"inputs_16382_fit", P::TrainerA, {"r.run"},
     {RunFile("1 0\nres.txt err.log p.pat zero.wts out.wts 3 0 16382 1 1 0.5 0.25\n"), kPattern, kNoWeights}, 0, {}, "inputs_16382"},
    // Earlier runs keep their outputs; nothing of the failing run is touched.
    {"second_run_alloc_failure", P::TrainerA, {"r.run"},
     {RunFile("2 0\n" + kRecord + "res2.txt err2.log p.pat nosuch.wts out2.wts 3 0 1 0 1 0.5 0.25\n"), kPattern, kWeights},
     1, {}, "second_run_alloc_failure"},
    {"second_run_count_out_of_range", P::TrainerA, {"r.run"},
     {RunFile("2 0\n" + kRecord + "res2.txt err2.log p.pat nosuch.wts out2.wts 3 0 1 -32769 1 0.5 0.25\n"), kPattern, kWeights},
     1, {}, "second_run_out_of_range"},
};
INSTANTIATE_TEST_SUITE_P(Allocation, TrainerFailure, ::testing::ValuesIn(kAllocation),
                         [](const auto& info) { return CaseName(info.param); });

}  // namespace
}  // namespace bp::e2e
