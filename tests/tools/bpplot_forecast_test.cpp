// bpplot with a forecast after the signal, in original units where a map exists, with
// whole-number pattern ticks, and following a log while its run writes it.
#include <algorithm>
#include <sstream>

#include "support/support.h"

namespace bp::tools_test {
namespace {

using namespace bp::support;
using namespace std::chrono_literals;

// An error log up to its first Iteration line. The 300 epochs named here are the limit that the
// follow tests run up to.
const std::string kHeader =
    "Learning all parameters:\n  epochs: 300\n  parameters: Eta 0.150000 Alpha : 0.075000\n"
    "  #o-hiden-units: 3\n  #o-parameters: 5\n  #o-input-units: 1\n  \n\n"
    "epoch:\t\t\t\tSSE\t\t\tMSE\t\t\tSSE/o-units\n\n";
// The epoch is padded to five places, so 100 gives "Iteration   100 : ". The error is taken as
// text and fills all three columns unchanged, which is enough for tests that look at epochs and
// not at the errors themselves.
std::string LogLine(int Q, const char* error) {
    char line[128];
    std::snprintf(line, sizeof line, "Iteration %5d : \t%s\t%s\t%s\n", Q, error, error, error);
    return line;
}

class BpplotForecastTest : public SandboxTest {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so each test below can count on
        // gnuplot and on the three files written here.
        if (const auto why = Missing("gnuplot", "gnuplot-nox")) GTEST_SKIP() << *why;
        Write("run.pat", "1 0\n0.8 1\n0.6 2\n0.4 3\n0.2 4\n");
        Write("run.res", "1.000000 0.7 1.000000\n2.000000 0.6 2.000000\n3.000000 0.4 3.000000\n4.000000 0.2 4.000000\n");
        // Goes on from pattern 5, right after the last results line, 4. The nan at 7 is there to
        // be left out and counted, while 8 still sets the end of the axis.
        Write("run.fc", "5 0.3\n6 0.35\n7 nan\n8 0.5\n");
    }
    Result Bpplot(std::vector<std::string> args) const { return Run(kBpplot, std::move(args)); }

    // The line of tick labels under the pattern axis.
    static std::string TickLine(const std::string& plot) {
        std::vector<std::string> lines;
        std::istringstream in(plot);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        for (std::size_t i = 1; i < lines.size(); ++i) {
            if (lines[i].find("pattern") != std::string::npos) return lines[i - 1];
        }
        return "";
    }
};

TEST_F(BpplotForecastTest, DrawsTheForecastAfterTheSignalWithAMarkWhereTheDataEnds) {
    const Result o = Bpplot({"-s", "100x30", "--forecast", "run.fc", "run.res", "run.pat"});
    ASSERT_EQ(o.status, 0) << o.err;
    for (const char* text : {"continued signal: run.res, run.pat, run.fc", "forecast", "data ends", "not drawn: 1 nan"})
        EXPECT_NE(o.out.find(text), std::string::npos) << text << " in\n" << o.out;
    // The axis reaches the forecast's last pattern, in whole numbers only.
    const std::string ticks = TickLine(o.out);
    // Only the forecast reaches 8, as the signal ends at 4.
    EXPECT_NE(ticks.find('8'), std::string::npos) << o.out;
    EXPECT_EQ(ticks.find('.'), std::string::npos) << ticks;
}

// With only patterns 1 and 2 to show, evenly spaced ticks could easily fall on fractions such as
// 1.5.
TEST_F(BpplotForecastTest, PatternTicksAreWholeNumbersOnAShortSignal) {
    Write("two.pat", "1 0\n0.8 1\n0.6 2\n");
    Write("two.res", "1.000000 0.7 1.000000\n2.000000 0.5 2.000000\n");
    const Result o = Bpplot({"-s", "100x30", "two.res", "two.pat"});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string ticks = TickLine(o.out);
    EXPECT_NE(ticks.find('1'), std::string::npos) << o.out;
    EXPECT_NE(ticks.find('2'), std::string::npos) << o.out;
    EXPECT_EQ(ticks.find('.'), std::string::npos) << ticks;
}

TEST_F(BpplotForecastTest, ShowsOriginalUnitsWhereAMapExistsUnlessRaw) {
    Write("run.pat.map", "100 1000  (original units = 100 * value + 1000)\n");
    // With a map the forecast file is already in original units: 1030 is what 0.3 becomes, 100 *
    // 0.3 + 1000.
    Write("units.fc", "5 1030\n6 1035\n");
    const Result mapped = Bpplot({"-s", "100x30", "--forecast", "units.fc", "run.res", "run.pat"});
    ASSERT_EQ(mapped.status, 0) << mapped.err;
    EXPECT_NE(mapped.out.find("(original units)"), std::string::npos) << mapped.out;
    // 100 * 0.8 + 1000 = 1080.
    EXPECT_NE(mapped.out.find("1080"), std::string::npos) << mapped.out;  // the first target, 0.8
    // The map file is still in the folder, so --raw alone must keep the units out of the title;
    // the forecast is the one in network units again.
    const Result raw = Bpplot({"-s", "100x30", "--raw", "--forecast", "run.fc", "run.res", "run.pat"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.out.find("(original units)"), std::string::npos) << raw.out;
}

TEST_F(BpplotForecastTest, AnEnsembleBesideItsPatternFileAloneWithBoundsAndTheNextYears) {
    Write("run.pat.map", "100 1000\nactivation b\ntransform none\ntime number 1990 1\n");
    // Each line holds a time, a value and its lower and upper bound, so 1991 has 1030 between 1010
    // and 1050.
    Write("band.fc", "1991 1030 1010 1050\n1992 1035 1005 1065\n");
    const Result o = Bpplot({"-s", "100x30", "--forecast", "band.fc", "run.pat"});
    ASSERT_EQ(o.status, 0) << o.err;
    for (const char* text : {"signal: run.pat, band.fc (original units)", "signal", "forecast", "bounds", "1992"})
        EXPECT_NE(o.out.find(text), std::string::npos) << text << " in\n" << o.out;
    Write("mixed.fc", "1991 1030 1010 1050\n1992 1035\n");
    const Result mixed = Bpplot({"--forecast", "mixed.fc", "run.pat"});
    EXPECT_EQ(mixed.status, 1);
    EXPECT_EQ(mixed.err, "bpplot: mixed.fc:2: lines with and without bounds\n");
}

// One command line that bpplot must refuse. The files are written after those of SetUp, so they
// can add to them or replace them; message is the first line of standard error without its
// newline.
struct Refusal {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> files;
    const char* message;
};
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// WithParamInterface adds only the parameter, since BpplotForecastTest already brings in
// ::testing::Test; TestWithParam would bring in a second one.
class BpplotForecastRefusal : public BpplotForecastTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(BpplotForecastRefusal, FailsWithAClearMessage) {
    const Refusal& r = GetParam();
    for (const auto& [name, text] : r.files) Write(name, text);
    const Result o = Bpplot(r.args);
    EXPECT_EQ(o.status, 1);
    // Compares up to and including the first newline, so further lines may follow the message. If
    // there is no newline, find gives npos, npos + 1 wraps to 0 and the empty string fails the
    // comparison.
    EXPECT_EQ(o.err.substr(0, o.err.find('\n') + 1), std::string(r.message) + "\n");
    EXPECT_EQ(o.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Forecasts, BpplotForecastRefusal,
    ::testing::Values(
        Refusal{"WithoutTheSignal", {"--forecast", "run.fc", "log.err"}, {{"log.err", kHeader + LogLine(0, "0.1")}},
                "bpplot: --forecast draws after the signal: name a results file and its pattern file, or a pattern file"},
        Refusal{"ValueMissing", {"run.res", "run.pat", "--forecast"}, {}, "bpplot: option --forecast needs a value"},
        Refusal{"TwoOutputsForOne", {"--forecast", "bad.fc", "run.res", "run.pat"}, {{"bad.fc", "5 0.1\n6 0.1 0.2\n"}},
                "bpplot: bad.fc:2: a forecast line holds a pattern number and 1 output, as bpforecast writes it"},
        Refusal{"NotANumber", {"--forecast", "bad.fc", "run.res", "run.pat"}, {{"bad.fc", "5 0,1\n"}},
                "bpplot: bad.fc:1: \"0,1\" is not a number"},
        Refusal{"Empty", {"--forecast", "bad.fc", "run.res", "run.pat"}, {{"bad.fc", "\n"}},
                "bpplot: bad.fc holds no forecast"},
        Refusal{"BadMap", {"run.res", "run.pat"}, {{"run.pat.map", "scale offset\n"}},
                "bpplot: run.pat.map does not begin with two numbers (scale and offset)"},
        Refusal{"FollowWithMore", {"--follow", "log.err", "run.res", "run.pat"}, {},
                "bpplot: --follow draws one error log in the terminal: name the log alone, without -o or --forecast"},
        Refusal{"FollowNotALog", {"--follow", "run.res"}, {}, "bpplot: run.res is not an error log"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// The final line is the one that reaches the epoch limit, repeats the epoch before it, or falls
// off the report period; a finished log is drawn once.
TEST_F(BpplotForecastTest, FollowEndsAtTheFinalLine) {
    const std::string finals[] = {
        LogLine(0, "0.1") + LogLine(100, "0.05") + LogLine(200, "0.02") + LogLine(300, "0.01"),  // the limit
        LogLine(0, "0.1") + LogLine(100, "0.05") + LogLine(100, "0.05"),                          // the threshold
        LogLine(0, "0.1") + LogLine(100, "0.05") + LogLine(137, "0.04"),                          // Esc
    };
    for (const std::string& lines : finals) {
        Write("done.err", kHeader + lines);
        Launch launch = Start(kBpplot, {"--follow", "-s", "60x15", "done.err"});
        // The limit turns a follower that misses the final line into a failed test instead of a
        // hang.
        const Result o = Run(launch, 10s);
        ASSERT_FALSE(o.timedOut) << lines;
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(Count(o.out, "learning curve: done.err"), 1u) << lines;
    }
}

TEST_F(BpplotForecastTest, FollowRedrawsAsTheLogGrows) {
    Write("grow.err", "");
    Launch launch = Start(kBpplot, {"--follow", "-s", "60x15", "grow.err"});
    // Process takes the launch as it stands, so the folder has to be set here; the other tests
    // leave that to the sandbox's Run.
    launch.dir = dir();
    // Puts the drawings and the waiting message on the one console that ReadUntil searches, which
    // is also why the count below reads o.err.
    launch.mergeOutputs = true;
    Process follow(launch);
    ASSERT_TRUE(follow.ReadUntil("waiting for the first error line of grow.err", 5s)) << follow.console();
    Write("grow.err", kHeader + LogLine(0, "0.1") + LogLine(100, "0.05"));
    // Waiting for this drawing before the log grows again matters: if both additions were seen at
    // once, there could be one drawing instead of two.
    ASSERT_TRUE(follow.ReadUntil("learning curve: grow.err", 5s)) << follow.console();
    // Epoch 300 reaches the header's limit, so the follower ends by itself and Wait finds a normal
    // exit.
    Write("grow.err", kHeader + LogLine(0, "0.1") + LogLine(100, "0.05") + LogLine(300, "0.01"));
    const Result o = follow.Wait(10s);
    EXPECT_TRUE(o.exited && o.status == 0) << o.err;
    EXPECT_EQ(Count(o.err, "learning curve: grow.err"), 2u) << o.err;
}

}  // namespace
}  // namespace bp::tools_test
