// bpimport, bpcheck and bpforecast as a user runs them: small fixtures, and every file written,
// standard error, standard output and the exit status compared with a golden folder.
#include <gtest/gtest.h>

#include "support/support.h"

namespace bp::tools_test {
namespace {

using namespace bp::support;

class SignalTools : public ::testing::TestWithParam<Case> {};
TEST_P(SignalTools, MatchesGolden) { RunAndCompare(GetParam()); }

Case Tool(std::string name, Program p, std::vector<std::string> args, std::vector<Entry> files, int status = 0,
          std::optional<std::string> stdoutFile = "stdout") {
    Case c{name, p, std::move(args), std::move(files), status};
    c.stdoutFile = std::move(stdoutFile);
    return c;
}

const Entry kCsv{"levels.csv", "day,level\r\n1,3.5\r\n2,4\r\n\r\n3,\"5.5\"\r\n4,4.25\r\n"};

// Weekly dates written YYYYMMDD, two empty cells, one of them at the end.
const Entry kGaps{"g.csv", "date,v\n20011201,1\n20011208,\n20011215,4\n20011222,2\n20011229,\n"};

const Case kImports[] = {
    // By header name, CRLF lines, a quoted value, an empty line: the pattern file and its map.
    Tool("bpimport_csv_by_name_a", kBpimport, {"-a", "-c", "level", "-o", "levels.pat", "levels.csv"}, {kCsv}),
    // Tabs, by number, a margin of 5% and an amplitude of 2 for the symmetric range.
    Tool("bpimport_tsv_b", kBpimport, {"-b", "-c2", "-m", "5%", "-A2", "-o", "t.pat", "t.tsv"},
         {{"t.tsv", "t\tv\n1\t-20\n2\t0\n3\t10\n4\t-1e1\n"}}),
    // Blank-separated with no header, from standard input, to standard output: the map on the console.
    [] {
        Case c = Tool("bpimport_stdin", kBpimport, {"-a"}, {});
        c.input = "  7\n 9 \n8\n";
        return c;
    }(),
    // All samples equal: the middle of the range.
    Tool("bpimport_constant", kBpimport, {"-b", "-o", "c.pat", "c.txt"}, {{"c.txt", "5\n5\n5\n"}}),
    // Refusals name the line, and nothing is written.
    Tool("bpimport_decimal_comma", kBpimport, {"-a", "-c", "v", "-o", "x.pat", "x.csv"}, {{"x.csv", "t;v\n1;0.5\n2;0,5\n"}},
         1),
    Tool("bpimport_short_line", kBpimport, {"-a", "-c", "2", "-o", "x.pat", "x.csv"}, {{"x.csv", "1,2\n3\n"}}, 1),
    Tool("bpimport_no_such_column", kBpimport, {"-a", "-c", "depth", "-o", "x.pat", "levels.csv"}, {kCsv}, 1),
    Tool("bpimport_header_only", kBpimport, {"-b", "-o", "x.pat", "x.csv"}, {{"x.csv", "level\n\n"}}, 1),
    Tool("bpimport_missing_file", kBpimport, {"-a", "none.csv"}, {}, 1),
    // One sample more than a pattern file can hold, and an input that never ends a line.
    Tool("bpimport_too_many_samples", kBpimport, {"-a", "-o", "x.pat", "many.txt"},
         {{"many.txt", Repeat("1\n", 16382)}}, 1),
    Tool("bpimport_endless_line", kBpimport, {"-a", "-o", "x.pat", "/dev/zero"}, {}, 1),
    Tool("bpimport_no_shape", kBpimport, {"levels.csv"}, {kCsv}, 1),
    // A year column beside the signal: without -c the choice is the user's, not the first column.
    Tool("bpimport_several_numeric_columns", kBpimport, {"-b", "-o", "x.pat", "y.csv"}, {{"y.csv", "year,flow\n1901,3\n1902,4\n"}},
         1),
    // Empty cells: an error with their line, or filled or dropped on request; the dates go to the map.
    Tool("bpimport_empty_cell", kBpimport, {"-b", "-c", "v", "-o", "x.pat", "g.csv"}, {kGaps}, 1),
    Tool("bpimport_gaps_interpolate", kBpimport, {"-a", "-c", "v", "--gaps", "interpolate", "-o", "g.pat", "g.csv"}, {kGaps}),
    Tool("bpimport_gaps_drop", kBpimport, {"-b", "-c", "v", "--gaps", "drop", "-o", "g.pat", "g.csv"}, {kGaps}),
    // A spreadsheet's UTF-8 byte-order mark before the header is not part of the column's name.
    Tool("bpimport_byte_order_mark", kBpimport, {"-a", "-c", "level", "-o", "b.pat", "b.csv"},
         {{"b.csv", "\xEF\xBB\xBFlevel\n3\n4\n5\n"}}),
    // An output that is the input, by name or through a link, is refused and the samples stay.
    Tool("bpimport_output_is_input", kBpimport, {"-a", "-o", "levels.csv", "levels.csv"}, {kCsv}, 1),
    Tool("bpimport_map_is_input", kBpimport, {"-a", "-o", "levels", "levels.map"},
         {{"levels.map", "1\n2\n"}}, 1),
    Tool("bpimport_output_links_to_input", kBpimport, {"-b", "-o", "link.pat", "levels.csv"},
         {kCsv, Link("link.pat", "levels.csv")}, 1),
    // Bytes that would drive a terminal are shown escaped in a refusal.
    Tool("bpimport_control_bytes_escaped", kBpimport, {"-a", "x.csv"}, {{"x.csv", "1\n\x1b]0;owned\x07\n"}}, 1),
};
INSTANTIATE_TEST_SUITE_P(Bpimport, SignalTools, ::testing::ValuesIn(kImports), GoldenName());

// Seven patterns of one output; learnt weights for three inputs and two hidden units.
const Entry kPatterns{"s.pat", "1 0\n0.2 1\n0.5 2\n0.7 3\n0.4 4\n0.1 5\n0.3 6\n"};
const Entry kLearnt{"s.out",
                    "-0.0685442 0.392407 0.359117 -0.00822571 -0.105419 0.0867184 0.42068 -0.0512607 -0.318214 "
                    "0.0376713 0.294048 "};
// What a run pinned at the upper limit leaves as its results.
const Entry kSaturated{"s.res", [] {
                           std::string text;
                           for (int P = 1; P < 7; ++P)
                               text += std::to_string(P) + (P % 2 ? " 0.999999 " : " 0.999990 ") + std::to_string(P) + ".000000\n";
                           return text;
                       }()};
// Run 2 stops after nPatterns and carries the rest over from run 1.
const Entry kForecastRuns{"f.run", "2 0\ns.res s.err s.pat s.wts s.out 7 100 3 2 1 0.1 0.5\nt.res t.err s.pat s.wts s.out 5\n"};

const Case kForecasts[] = {
    Tool("bpforecast_a", kBpforecast, {"-a", "f.run"}, {kForecastRuns, kPatterns, kLearnt}),
    Tool("bpforecast_b_run_2_pattern_lines", kBpforecast, {"-b", "-r", "2", "-n", "3", "-p", "f.run"},
         {kForecastRuns, kPatterns, kLearnt}),
    // A map beside the pattern file gives original units, unless --raw.
    Tool("bpforecast_original_units", kBpforecast, {"-a", "-n4", "f.run"},
         {kForecastRuns, kPatterns, kLearnt, {"s.pat.map", "2 3.75  (original units = 2 * value + 3.75)\n"}}),
    Tool("bpforecast_raw", kBpforecast, {"-a", "-n4", "--raw", "f.run"},
         {kForecastRuns, kPatterns, kLearnt, {"s.pat.map", "2 3.75\n"}}),
    Tool("bpforecast_no_such_run", kBpforecast, {"-a", "-r", "3", "f.run"}, {kForecastRuns, kPatterns, kLearnt}, 1),
    Tool("bpforecast_not_trained", kBpforecast, {"-b", "f.run"}, {kForecastRuns, kPatterns}, 1),
    Tool("bpforecast_bad_map", kBpforecast, {"-a", "f.run"}, {kForecastRuns, kPatterns, kLearnt, {"s.pat.map", "x\n"}}, 1),
    // The map says which activation, and the years after the data; a flag against it is refused.
    Tool("bpforecast_activation_and_years_from_map", kBpforecast, {"-n3", "f.run"},
         {kForecastRuns, kPatterns, kLearnt, {"s.pat.map", "2 3.75\nactivation a\ntime number 1990 2\n"}}),
    Tool("bpforecast_flag_against_map", kBpforecast, {"-b", "f.run"},
         {kForecastRuns, kPatterns, kLearnt, {"s.pat.map", "2 3.75\nactivation a\n"}}, 1),
    // A differenced series goes back to its level from the map's history.
    Tool("bpforecast_difference_undone", kBpforecast, {"-a", "-n3", "f.run"},
         {kForecastRuns, kPatterns, kLearnt, {"s.pat.map", "2 0\ntransform difference\nhistory 100\n"}}),
    // Weights for other sizes, too few or too many, would give some other network's forecast:
    // refused, as bpcheck does.
    Tool("bpforecast_weights_of_other_sizes", kBpforecast, {"-a", "f.run"},
         {kForecastRuns, kPatterns, {"s.out", "0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8 0.9 1\n"}}, 1),
    Tool("bpforecast_too_many_weights", kBpforecast, {"-a", "f.run"},
         {kForecastRuns, kPatterns, {"s.out", kLearnt.content + "0.5\n"}}, 1),
    // Results pinned at the activation's upper limit.
    Tool("bpforecast_saturated_run", kBpforecast, {"-a", "-n2", "f.run"}, {kForecastRuns, kPatterns, kLearnt, kSaturated}),
};
INSTANTIATE_TEST_SUITE_P(Bpforecast, SignalTools, ::testing::ValuesIn(kForecasts), GoldenName());

// Eight inputs, four hidden units, one output need 41 weights.
std::string Numbers(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "0.01 ";
    return text;
}
const Entry kSine{"sine.pat", [] {
                      std::string p = "1 0\n";
                      for (int i = 1; i < 31; ++i) p += "0.5 " + std::to_string(i) + "\n";
                      return p;
                  }()};

const Case kChecks[] = {
    Tool("bpcheck_sound", kBpcheck, {"-a", "-W", "ok.run"},
         {{"ok.run", "1 0.00001\nr.res r.err sine.pat w41 r.out 31 10000 8 4 1 0.03 0.9\n"}, kSine, {"w41", Numbers(41)}}),
    // What the trainers read without a word: each finding at its word. Run 3 starts from what
    // run 1 writes, for the same sizes, and writes over the run file.
    Tool("bpcheck_silent_faults", kBpcheck, {"-a", "-d0.5", "bad.run"},
         {{"bad.run",
           "5 0.001\n"
           "r1.res r1.err sine.pat w32 o1 31 100 8 4 1 0.1 0.1\n"
           "r2.res r2.err sine.pat w145 o2 100 100 8 4 1 0.1 0.1\n"
           "r3.res r3.err zero.pat o1 bad.run 2 100 8 4 1 0.1 0.1\n"
           "r4.res r4.err sine.pat wnan o4 31 100 8 4 1 0.1 0.1\n"
           "r5.res r5.err sine.pat w41 o5 31 100 8 4 1 0,03 0.9\n"},
          kSine,
          {"w32", Numbers(32)},
          {"w41", Numbers(41)},
          {"w145", Numbers(145)},
          {"wnan", Numbers(10) + "nan " + Numbers(30)},
          {"zero.pat", "0 0\n0.5 1\n"}},
         1),
    // A record that ends after its counts keeps Eta and Alpha, and a later run reads an output.
    Tool("bpcheck_warnings_only", kBpcheck, {"-b", "two.run"},
         {{"two.run", "3 0\nr1 e1 sine.pat w41 o1 31 10 8 4 1\nr2 e2 sine.pat o1 o2 31 10 8 4 1 0.2 0.1\n"}, kSine,
          {"w41", Numbers(41)}}),
    Tool("bpcheck_warnings_fail_with_W", kBpcheck, {"-W", "two.run"},
         {{"two.run", "2 0\nr1 e1 sine.pat w41 o1 31 10 8 4 1 0.2 0.1\n"}, kSine, {"w41", Numbers(41)}}, 1),
    Tool("bpcheck_counts_out_of_range", kBpcheck, {"c.run"},
         {{"c.run", "2 0\nr e sine.pat w41 o 1 0 8 4 1 0.1 0.1\nr e sine.pat w41 o 31 40000 8 4 1 0.1 0.1\n"}, kSine,
          {"w41", Numbers(41)}},
         1),
    Tool("bpcheck_missing_inputs", kBpcheck, {"m.run"}, {{"m.run", "1 0\nr e none.pat none.wts o 31 10 8 4 1 0.1 0.1\n"}},
         1),
    Tool("bpcheck_no_run_file", kBpcheck, {"none.run"}, {}, 1),
    Tool("bpcheck_flag_against_map", kBpcheck, {"-b", "ok.run"},
         {{"ok.run", "1 0.00001\nr.res r.err sine.pat w41 r.out 31 10000 8 4 1 0.03 0.9\n"}, kSine, {"w41", Numbers(41)},
          {"sine.pat.map", "1 0\nactivation a\n"}},
         1),
    Tool("bpcheck_saturated_results", kBpcheck, {"-a", "f.run"},
         {kForecastRuns, kPatterns, kLearnt, kSaturated, {"s.wts", kLearnt.content}}),
    // A run file's bytes reach the terminal escaped: an ESC sequence in a name, a NUL in a word.
    Tool("bpcheck_control_bytes_escaped", kBpcheck, {"e.run"},
         {{"e.run", std::string("1 0\nr e \x1b[2J\x1b]0;t\x07.pat w o 31 10 8 4 1 0.1 0\0.5\n", 48)}}, 1),
};
INSTANTIATE_TEST_SUITE_P(Bpcheck, SignalTools, ::testing::ValuesIn(kChecks), GoldenName());

}  // namespace
}  // namespace bp::tools_test
