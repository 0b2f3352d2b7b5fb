// Runs that train. With one input unit the window's random seeding is replaced by the
// amplitude, so every number is fixed; the golden values follow the arithmetic exactly.
#include <gtest/gtest.h>

#include "support/support.h"

namespace bp::e2e {
using namespace bp::support;
namespace {


class TrainerTraining : public GoldenTest {};

TEST_P(TrainerTraining, MatchesGolden) { RunAndCompare(GetParam()); }

const std::string kEsc = "\033";

Case Two(std::string name, Program p, std::vector<std::string> args, std::string header, std::optional<std::string> typed,
         std::string golden) {
    Case c{std::move(name), p, std::move(args), kTwoOutputs.With(header + kTwoOutputs.record.Text())};
    c.golden = std::move(golden);
    c.typed = std::move(typed);
    return c;
}

// Keys are typed at the trainer's terminal before it starts, and it takes one per epoch.
const Case kTwoOutputRuns[] = {
    Two("train_a", kTrainerA, {"-e5", "r.run"}, "1 0\n", {}, "train_a"),
    Two("train_b", kTrainerB, {"-e5", "r.run"}, "1 0\n", {}, "train_b"),
    // Neither other keys nor a cursor key's escape sequence act.
    Two("other_keys_ignored", kTrainerA, {"-e5", "r.run"}, "1 0\n", "xq\033[Az", "train_a"),
    // x after epoch 0, E after epoch 1 (console only, no log line), Esc after epoch 2.
    Two("e_then_esc_a", kTrainerA, {"-e5", "r.run"}, "1 0\n", "xE" + kEsc, "keys_e_then_esc_a"),
    Two("e_then_esc_b", kTrainerB, {"-e5", "r.run"}, "1 0\n", "xe" + kEsc, "keys_e_then_esc_b"),
    // The report asked for by E (after epoch 2) meets the threshold.
    Two("e_report_meets_threshold_a", kTrainerA, {"-e5", "r.run"}, "1 0.04\n", "xxE", "e_key_meets_threshold_a"),
    Two("e_report_meets_threshold_b", kTrainerB, {"-e5", "r.run"}, "1 0.04\n", "xxE", "e_key_meets_threshold_b"),
    // Stops at the report of epoch 4: the last two log lines are equal.
    Two("threshold_stop_a", kTrainerA, {"-e2", "r.run"}, "1 0.03\n", {}, "threshold_stop_a"),
    Two("threshold_stop_b", kTrainerB, {"-e2", "r.run"}, "1 0.03\n", {}, "threshold_stop_b"),
};
INSTANTIATE_TEST_SUITE_P(TwoOutputs, TrainerTraining, OnBothEngines(kTwoOutputRuns), GoldenName());

Case OnStandardInput(Case c, std::string bytes, bool holdOpen) {
    c.input = std::move(bytes);
    c.holdStdinOpen = holdOpen;
    return c;
}

// Bytes of a pipe are never keys, whether the pipe has ended or stays open: the runs are those
// of no key at all.
const Case kPipes[] = {
    OnStandardInput(Two("pipe_bytes_are_not_keys_a", kTrainerA, {"-e5", "r.run"}, "1 0\n", {}, "train_a"),
                    "xE" + kEsc, false),
    OnStandardInput(Two("pipe_bytes_are_not_keys_b", kTrainerB, {"-e5", "r.run"}, "1 0\n", {}, "train_b"),
                    "xe" + kEsc, false),
    OnStandardInput(Two("open_pipe_bytes_are_not_keys", kTrainerA, {"-e5", "r.run"}, "1 0\n", {}, "train_a"),
                    "E" + kEsc, true),
};
INSTANTIATE_TEST_SUITE_P(Pipes, TrainerTraining, OnBothEngines(kPipes), GoldenName());

Case Sixty(std::string name, std::vector<std::string> args, std::string header, std::string golden) {
    return {std::move(name), kTrainerA, std::move(args), kSixtyEpochs.With(header + kSixtyEpochs.record.Text()), 0, {},
            std::move(golden)};
}

// 60 epochs: log lines at 0, 25, 50 and 60 with a period of 25; at 0 and 60 by default.
const Case kPeriodAndThreshold[] = {
    Sixty("period_25", {"-e25", "r.run"}, "1 0\n", "period_25"),
    Sixty("period_negative", {"-e-25", "r.run"}, "1 0\n", "period_25"),
    Sixty("period_with_trailing_letters", {"-e25x", "r.run"}, "1 0\n", "period_25"),
    Sixty("period_zero_then_25", {"-e0", "-e25", "r.run"}, "1 0\n", "period_25"),
    Sixty("period_kept_by_bare_e", {"-e25", "-e", "r.run"}, "1 0\n", "period_25"),
    Sixty("other_option_words_ignored", {"-x", "-E7", "--", "-", "-e25", "r.run", "-e1", "extra"}, "1 0\n", "period_25"),
    Sixty("period_default", {"r.run"}, "1 0\n", "period_default"),
    Sixty("period_bare_e_is_default", {"-e", "r.run"}, "1 0\n", "period_default"),
    // The header's 0.0346 replaces -d0.5: the run stops at epoch 50, not 0.
    Sixty("header_threshold_replaces_option", {"-e25", "-d0.5", "r.run"}, "1 0.0346\n", "header_threshold_wins"),
    // A header without a threshold keeps -d's, which stops at epoch 0.
    Sixty("option_threshold_without_header_one", {"-e25", "-d0.5", "r.run"}, "1\n", "option_threshold_kept"),
    // No threshold at all: training never stops early.
    Sixty("no_threshold", {"-e25", "r.run"}, "1\n", "period_25"),
};
INSTANTIATE_TEST_SUITE_P(PeriodAndThreshold, TrainerTraining, OnBothEngines(kPeriodAndThreshold), GoldenName());

Case EscFirst(std::string name, Program p, std::string golden) {
    return {std::move(name),
            p,
            {"r.run"},
            {Runs("2 0\nres1.txt err1.log n1.pat n1.wts out1.wts 6 12 1 2 2 0.5 0.3\n"
                     "res2.txt err2.log n3.pat n3.wts out2.wts 5 60 1 2 1 0.3 0.5\n"),
             kTwoOutputs.pattern, kTwoOutputs.weights, kSixtyEpochs.pattern, kSixtyEpochs.weights},
            0,
            {},
            std::move(golden),
            {},
            false,
            kEsc};
}

Case OneEpoch(std::string name, Program p, std::string golden) {
    return {std::move(name), p, {"r.run"},
            {Runs("1 0\nres.txt err.log a2.pat zero.wts out.wts 3 1 1 2 1 0.25 0.5\n"), {"a2.pat", "2 0\n1 5\n1.5 6\n"}, kNoWeights},
            0, {}, std::move(golden)};
}

std::string WorkedExamplePattern() {
    // Seven targets of 0.5 and two of 0.25: the first error is 1.875/30 = 0.0625.
    std::string p = "1 0\n";
    for (int i = 1; i < 30; ++i) p += std::string(i <= 7 ? "0.5 " : i <= 9 ? "0.25 " : "0 ") + std::to_string(i) + "\n";
    return p;
}

const Case kRuns[] = {
    // Esc ends the first run after epoch 0 with no report; the second run trains in full.
    EscFirst("esc_in_first_of_two_runs_a", kTrainerA, "esc_in_first_of_two_runs_a"),
    EscFirst("esc_in_first_of_two_runs_b", kTrainerB, "esc_in_first_of_two_runs_b"),
    // One epoch is announced as testing but still updates the weights.
    OneEpoch("one_epoch_zero_weights_a", kTrainerA, "one_epoch_zero_weights_a"),
    OneEpoch("one_epoch_zero_weights_b", kTrainerB, "one_epoch_zero_weights_b"),
    // All weights zero in the symmetric build: hidden outputs stay 0, so only the output
    // bias learns and the four-input window cannot change any number.
    {"worked_example_b", kTrainerB, {"r.run"},
     {Runs("1 0\nres.txt err.log w30.pat zero.wts out.wts 30 500 4 6 1 0.15 0.075\n"), {"w30.pat", WorkedExamplePattern()},
      kNoWeights}},
    // Squares and steps beyond the float range print as inf and -inf.
    // Sums near 0 in the symmetric build: 2A/(1+e^-s) - A cancels, so the learnt output
    // weights (eta 1, error term 1) show the outputs with the extended-precision rounding.
    {"tiny_sums_b", kTrainerB, {"r.run"},
     {Runs("1 0\nres.txt err.log t.pat t.wts out.wts 2 1 1 4 1 1 0\n"), {"t.pat", "1 0\n2 1\n"},
      {"t.wts", "0 1e-12 0 2e-12 0 4e-12 0 1e-13\n0 0 0 0 0\n"}}},
    {"float_overflow_a", kTrainerA, {"r.run"},
     {Runs("1 0\nres.txt err.log big.pat zero.wts out.wts 4 1 1 1 1 1e10 0\n"), {"big.pat", "1 0 -3e38 1 -3e38 2 -3e38 3\n"},
      kNoWeights}},
};
INSTANTIATE_TEST_SUITE_P(Runs, TrainerTraining, OnBothEngines(kRuns), GoldenName());

}  // namespace
}  // namespace bp::e2e
