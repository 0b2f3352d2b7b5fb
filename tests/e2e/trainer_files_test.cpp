// Layout of the files a run reads and writes, and how the run file's records carry over.
// No case here trains: with no epoch every output is 0 and the weights come out as read.
#include <gtest/gtest.h>

#include "support/support.h"

namespace bp::e2e {
using namespace bp::support;
namespace {


class TrainerFiles : public GoldenTest {};

TEST_P(TrainerFiles, MatchesGolden) { RunAndCompare(GetParam()); }

Case Basic(std::string name, Entry pattern, Entry weights, std::string golden) {
    return {std::move(name), kTrainerA, {"r.run"}, {Runs(RunFile({kByHand.record})), std::move(pattern), std::move(weights)},
            0, {}, std::move(golden)};
}

const Case kReading[] = {
    Basic("basic", kByHand.pattern, kByHand.weights, "basic"),
    {"basic_symmetric", kTrainerB, {"r.run"}, kByHand.With(RunFile({kByHand.record})), 0, {}, "basic"},
    // Any whitespace separates; numbers beyond those needed are never read.
    Basic("pattern_laid_out_freely", {"p.pat", "1\t0\n\n  0.5\n7 -0.25\t\t7.5 99 junk\n"}, kByHand.weights, "basic"),
    Basic("pattern_short", {"p.pat", "1 0 0.5"}, kByHand.weights, "pattern_short"),
    Basic("pattern_word_stops_reading", {"p.pat", "1 0 0.5 7 abc 7.5"}, kByHand.weights, "pattern_word"),
    Basic("weights_short", kByHand.pattern, {"w.wts", "0.5 -1.25"}, "weights_short"),
    // "2x" gives 2 to one weight and ends the loading.
    Basic("weights_word_stops_reading", kByHand.pattern, {"w.wts", "0.5 -1.25 2x 7"}, "weights_word"),
    // A sign alone begins a number but forms none: it is taken, its weight stays 0, reading goes on.
    Basic("weights_lone_sign", kByHand.pattern, {"w.wts", "0.5 - 2 -0.75"}, "weights_lone_sign"),
    Basic("weights_extra_values_ignored", kByHand.pattern, {"w.wts", "0.5\n-1.25\n\t2 -0.75 9 9 9\n"}, "basic"),
    // Read first, then rewritten in the output format.
    {"weights_read_and_written_in_place", kTrainerA, {"r.run"},
     {Runs("1 0\nres.txt err.log p.pat w.wts w.wts 3 0 1 1 1 0.5 0.25\n"), kByHand.pattern, {"w.wts", "0.50 -1.250 2.0 -0.750\n"}},
     0, {}, "weights_in_place"},
};
INSTANTIATE_TEST_SUITE_P(Reading, TrainerFiles, OnBothEngines(kReading), GoldenName());

// Amplitude 1 and 200 zeros close pattern 0; pattern 1's first target is 2; the rest is 0.
std::string WidePattern() {
    std::string p = "1";
    for (int i = 0; i < 200; ++i) p += " 0";
    return p + " 2\n";
}

const Case kWriting[] = {
    // A line end after every 8th value of a W1 row: 7 inputs put each row on its own line.
    {"weights_layout_7_inputs", kTrainerA, {"r.run"},
     {Runs("1 0\nres.txt err.log p.pat w.wts out.wts 3 0 7 2 1 0.5 0.25\n"), kByHand.pattern,
      {"w.wts",
       "0.5 0 -1.25 1e-5 123456 1234567 0.1 3.14159265\n"
       "-0.0001 0.00001234 100 2.5e-3 7 8 9 10\n"
       "0.333333333 -2 1.5\n"}}},
    // 9 inputs: the line end falls inside a row and the next row goes on on the same line.
    {"weights_layout_9_inputs", kTrainerA, {"r.run"},
     {Runs("1 0\nres.txt err.log p.pat w.wts out.wts 3 0 9 2 1 0.5 0.25\n"), kByHand.pattern,
      {"w.wts", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n16\n17\n18\n19\n20\n21\n22\n23\n"}}},
    // In W2 the row decides: every value of row 7 is followed by a line end. Empty weights: all 0.
    {"weights_layout_9_outputs", kTrainerA, {"r.run"},
     {Runs("1 0\nres.txt err.log one.pat zero.wts out.wts 2 0 1 1 9 0.5 0.25\n"), {"one.pat", "1"}, kNoWeights}},
    // Identifiers print in fixed point however large, never with an exponent.
    {"results_three_outputs", kTrainerA, {"r.run"},
     {Runs("1 0\nres.txt err.log p3.pat zero.wts out.wts 4 0 1 1 3 0.5 0.25\n"),
      {"p3.pat", "2 0 0 1\n0.5 -1 0.25 7\n1 0 -0.5 7.5\n0 0 0 -1e10\n"}, kNoWeights}},
    // One pattern: nothing is passed, the error is 0, the results file is empty. The longest
    // run a 16-bit count allows fills the progress line's five-digit fields.
    {"one_pattern_longest_run", kTrainerA, {"-e10000", "r.run"},
     kByHand.With("1 0\nres.txt err.log p.pat w.wts out.wts 1 32767 1 1 1 0.5 0.25\n")},
    // nPatterns*nOutputNodes = 40000 does not fit 16 bits; results go to /dev/null.
    {"error_divisor_beyond_16_bits", kTrainerA, {"r.run"},
     {Runs("1 0\n/dev/null err.log wide.pat zero.wts out.wts 200 0 1 1 200 0.5 0.25\n"),
      {"wide.pat", WidePattern()}, kNoWeights}},
    {"long_file_names", kTrainerA, {"r.run"},
     {Runs("1 0\n" + std::string(96, 'r') + ".txt " + std::string(61, 'e') + ".log p.pat w.wts out.wts 3 0 1 1 1 0.5 0.25\n"),
      kByHand.pattern, kByHand.weights}},
};
INSTANTIATE_TEST_SUITE_P(Writing, TrainerFiles, OnBothEngines(kWriting), GoldenName());

const Case kRunFile[] = {
    // The third run repeats the second record, files and parameters alike.
    {"three_runs_two_records", kTrainerA, {"r.run"},
     kByHand.With("3 0\n" + kByHand.record.Text() + "res2.txt err2.log p.pat w.wts out2.wts 3 -2 1 1 1 0.5 0.25\n")},
    // Records without Eta and Alpha keep the current ones (0.15 and 0.075 at first);
    // line breaks, tabs and blank lines mean nothing.
    {"records_stop_after_outputs", kTrainerA, {"r.run"},
     {Runs("3 0 r1.txt e1.log p.pat\tw.wts o1.wts 3 0 1 1 1\n\n"
              "r2.txt\ne2.log p.pat w.wts o2.wts\n3 0\n1 1 1 0.5 0.25 r3.txt e3.log p.pat w.wts o3.wts 3 0 1 1 1\n"),
      kByHand.pattern, kByHand.weights}},
    // A later record cut short by the end of the file keeps the earlier values.
    {"later_record_incomplete", kTrainerA, {"r.run"},
     kByHand.With("2 0\n" + kByHand.record.Text() + "res2.txt err2.log p.pat w.wts out2.wts 3\n")},
};
INSTANTIATE_TEST_SUITE_P(RunFile, TrainerFiles, OnBothEngines(kRunFile), GoldenName());

}  // namespace
}  // namespace bp::e2e
