/*
 * Runs bpplot as a separate program on small logs, results and pattern files, and checks its exit
 * status, its two output streams and the picture it leaves. The fixture's SetUp writes the input
 * files, one helper passes the arguments, and each test compares what comes back with exact text
 * or sizes. Tests that need a real plot sit on a fixture that skips them when gnuplot is missing,
 * while refusals and a missing or failing gnuplot are tested without it. Two tables drive the
 * picture and refusal tests, so a new case there is one more entry.
 */
#include <sys/stat.h>

#include <algorithm>

#include "support/support.h"

namespace bp::tools_test {
namespace {

using namespace bp::support;

// Files as the trainers write them.
const std::string kLogHeader =
    "Learning all parameters:\n  epochs: 300\n  parameters: Eta 0.150000 Alpha : 0.075000\n"
    "  #o-hiden-units: 3\n  #o-parameters: 5\n  #o-input-units: 1\n  \n\n"
    "epoch:\t\t\t\tSSE\t\t\tMSE\t\t\tSSE/o-units\n\n";
// Must stay below kLogHeader, since such constants in one file are initialised in the order they
// stand. The SSE falls from 0.04986458 to 0.00053317; the last value lies between 0.0001 and
// 0.001, and the character plot is searched for the label 0.0001.
const std::string kLog = kLogHeader +
                         "Iteration     0 : \t0.04986458\t0.00997292\t0.04986458\n"
                         "Iteration   100 : \t0.03453970\t0.00690794\t0.03453970\n"
                         "Iteration   200 : \t0.01092955\t0.00218591\t0.01092955\n"
                         "Iteration   300 : \t0.00053317\t0.00010663\t0.00053317\n";
const std::string kLogFinalLineOnly = kLogHeader + "Iteration     0 : \t0.14062500\t0.03515625\t0.14062500\n";
// Only iteration 0 holds an ordinary value. The rest are one inf, two nan (with and without a
// sign) and one zero, which gives the note "2 nan, 1 inf, 1 zero" that SaysWhatItCouldNotDraw
// expects.
const std::string kLogBeyondFloat = kLogHeader +
                                    "Iteration     0 : \t0.04986458\t0.00997292\t0.04986458\n"
                                    "Iteration   100 : \tinf\tinf\tinf\n"
                                    "Iteration   200 : \t-nan\t-nan\t-nan\n"
                                    "Iteration   300 : \tnan\tnan\tnan\n"
                                    "Iteration   400 : \t0.00000000\t0.00000000\t0.00000000\n";
const std::string kLogAllNan = kLogHeader + "Iteration     0 : \tnan\tnan\tnan\n";
const std::string kPatterns = "1 0\n0.8 1\n0.6 2\n0.4 3\n0.2 4\n";
// Four lines for the five patterns of kPatterns: the last column holds the identifiers 1 to 4, and
// identifier 0 has no line. The first output, 0.778921, thus belongs to the pattern "0.8 1".
const std::string kResults =
    "1.000000 0.778921 1.000000\n2.000000 0.609128 2.000000\n3.000000 0.415417 3.000000\n"
    "4.000000 0.185983 4.000000\n";
const std::string kResultsOnePattern = "1.000000 0.778921 1.000000\n";
// The sign does not matter to the count: nan and -nan make "2 nan outputs", inf and -inf make "2
// inf outputs".
const std::string kResultsBeyondFloat =
    "1.000000 nan 1.000000\n2.000000 -nan 2.000000\n3.000000 inf 3.000000\n4.000000 -inf 4.000000\n";
const std::string kPatternsTwoOutputs = "1 1 0\n0.8 0.1 1\n0.6 0.2 2\n";
const std::string kResultsTwoOutputs = "1.000000 0.700000 0.150000 1.000000\n2.000000 0.500000 0.250000 2.000000\n";

struct Png {
    bool valid = false;
    unsigned width = 0, height = 0;
};

// A PNG starts with 8 signature bytes, then its first chunk: a length of 4 bytes, the type IHDR at
// 12, the width at 16 and the height at 20. Anything shorter than 24 bytes is returned as not
// valid, so the reads below stay inside the string. Image data and checksums are not looked at.
Png ReadPngHeader(const std::string& bytes) {
    // The escape \x89 ends at the P, which is no hex digit, and the signature has no zero byte, so
    // the string holds all 8 bytes.
    static const std::string signature = "\x89PNG\r\n\x1a\n";
    Png png;
    if (bytes.size() < 24 || bytes.compare(0, 8, signature) != 0 || bytes.compare(12, 4, "IHDR") != 0) return png;
    auto BigEndian = [&](std::size_t at) {
        unsigned value = 0;
        // PNG stores numbers high byte first: the bytes 0, 0, 3, 32 give 3 * 256 + 32 = 800. The
        // cast matters where char is signed: a byte from 0x80 up would turn negative and set all
        // the higher bits.
        for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    png = {true, BigEndian(16), BigEndian(20)};
    return png;
}

class BpplotTest : public SandboxTest {
protected:
    // GoogleTest makes a new fixture for each test and calls this before the body, so a test can
    // count on all these names being there.
    void SetUp() override {
        Write("run.err", kLog);
        Write("final.err", kLogFinalLineOnly);
        Write("float.err", kLogBeyondFloat);
        Write("nan.err", kLogAllNan);
        Write("header.err", kLogHeader);
        Write("run.pat", kPatterns);
        Write("run.res", kResults);
        Write("one.res", kResultsOnePattern);
        Write("none.res", "");
        Write("float.res", kResultsBeyondFloat);
        Write("two.pat", kPatternsTwoOutputs);
        Write("two.res", kResultsTwoOutputs);
        Write("other.txt", "1 2 3\nhello\n");
    }
    // Asserts nothing itself; the caller judges the status and both streams. The env given here
    // takes the place of whatever Start put in the launch.
    Result Bpplot(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) const {
        Launch launch = Start(kBpplot, std::move(args));
        launch.env = std::move(env);
        return Run(launch);
    }
};

// Drawing needs gnuplot on the PATH: without it these tests are skipped, and say why.
class BpplotDrawingTest : public BpplotTest {
protected:
    void SetUp() override {
        // The macro returns from SetUp and GoogleTest then leaves out the test body, so no file
        // needs to be written.
        if (const auto why = Missing("gnuplot", "gnuplot-nox")) GTEST_SKIP() << *why;
        BpplotTest::SetUp();
    }
};

struct PictureCase {
    const char* name;
    std::vector<std::string> args;
    unsigned width, height;
};

// GoogleTest finds this by the argument's type; without it a failure would show the raw bytes of
// the struct.
void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

class BpplotPictureTest : public BpplotDrawingTest, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(BpplotPictureTest, WritesAPngOfTheSize) {
    const PictureCase& c = GetParam();
    std::vector<std::string> args{"-o", "plot.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result o = Bpplot(args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "");
    // A missing file becomes an empty string, which ReadPngHeader finds not valid, so the test
    // fails at the assertion below.
    const std::string bytes = Read("plot.png").value_or("");
    const Png png = ReadPngHeader(bytes);
    ASSERT_TRUE(png.valid);
    EXPECT_EQ(png.width, c.width);
    EXPECT_EQ(png.height, c.height);
    EXPECT_GT(bytes.size(), 5000u);  // axes, labels and lines, not a blank canvas
}

// One chart is expected at 800x500 and two side by side at 1400x500, unless -s says otherwise.
// Inputs without a drawable value, such as LogAllNan and ResultsOfNoPattern, must still end in
// status 0 and a full-sized picture.
INSTANTIATE_TEST_SUITE_P(Files, BpplotPictureTest,
                         ::testing::Values(PictureCase{"LearningCurve", {"run.err"}, 800, 500},
                                           PictureCase{"ContinuedSignal", {"run.res", "run.pat"}, 800, 500},
                                           PictureCase{"BothSideBySide", {"run.err", "run.res", "run.pat"}, 1400, 500},
                                           PictureCase{"LogMayComeLast", {"run.res", "run.pat", "run.err"}, 1400, 500},
                                           PictureCase{"SizeGiven", {"-s", "640x480", "run.err"}, 640, 480},
                                           PictureCase{"LogOfFinalLineOnly", {"final.err"}, 800, 500},
                                           PictureCase{"LogBeyondFloat", {"float.err"}, 800, 500},
                                           PictureCase{"LogAllNan", {"nan.err"}, 800, 500},
                                           PictureCase{"ResultsOfOnePattern", {"one.res", "run.pat"}, 800, 500},
                                           PictureCase{"ResultsOfNoPattern", {"none.res", "run.pat"}, 800, 500},
                                           PictureCase{"ResultsBeyondFloat", {"float.res", "run.pat"}, 800, 500},
                                           PictureCase{"TwoOutputs", {"two.res", "two.pat"}, 800, 500}),
                         [](const ::testing::TestParamInfo<PictureCase>& info) {
                             return std::string(info.param.name);
                         });

// A final newline adds no empty last line: "a\nb\n" and "a\nb" both give two lines. A test that
// cares about the final newline has to look at the text itself.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(BpplotDrawingTest, DrawsInCharactersWithoutAnOutputFile) {
    const Result o = Bpplot({"run.err", "run.res", "run.pat"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const std::vector<std::string> lines = Lines(o.out);
    EXPECT_EQ(lines.size(), 23u);  // 80 by 24 less one each, so nothing wraps or scrolls
    std::size_t widest = 0;
    for (const std::string& line : lines) widest = std::max(widest, line.size());
    // size() counts bytes, so a multi-byte character in a line of 79 columns would make it measure
    // more and fail here.
    EXPECT_EQ(widest, 79u);
    for (const char* text : {"learning curve: run.err", "continued signal: run.res, run.pat", "epoch", "pattern",
                             "target", "output", "0.0001"})
        EXPECT_NE(o.out.find(text), std::string::npos) << text << " in\n" << o.out;
    EXPECT_EQ(o.out.find("not drawn"), std::string::npos);
    EXPECT_EQ(o.out.back(), '\n');
}

// A size from -s is used in full, 30 lines for 120x30, while a width from COLUMNS loses one
// column: 133 gives 132. Each line must have that width, not just the widest.
TEST_F(BpplotDrawingTest, CharacterPlotFollowsTheSizeAndWidth) {
    const Result sized = Bpplot({"-s", "120x30", "run.err"});
    ASSERT_EQ(sized.status, 0) << sized.err;
    EXPECT_EQ(Lines(sized.out).size(), 30u);
    const Result wide = Bpplot({"run.err"}, {{"COLUMNS", "133"}});
    ASSERT_EQ(wide.status, 0) << wide.err;
    for (const std::string& line : Lines(wide.out)) EXPECT_EQ(line.size(), 132u);
}

// Values left out are told in the plot and are no error, so the notes are looked for on standard
// output and the status stays 0.
TEST_F(BpplotDrawingTest, SaysWhatItCouldNotDraw) {
    struct Case {
        std::vector<std::string> args;
        const char* note;
    };
    for (const Case& c :
         {Case{{"float.err"}, "not drawn: 2 nan, 1 inf, 1 zero"}, Case{{"nan.err"}, "no error value to draw"},
          Case{{"float.res", "run.pat"}, "not drawn: 2 nan outputs, 2 inf outputs"},
          Case{{"none.res", "run.pat"}, "one pattern only: nothing to draw"}}) {
        const Result o = Bpplot(c.args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.out.find(c.note), std::string::npos) << c.note << " in\n" << o.out;
    }
}

TEST_F(BpplotDrawingTest, WarnsOfAnotherRunsPatternFile) {
    // As many patterns as in run.pat, so only the identifiers differ: after the first they are 2,
    // 3, 4, 5, where run.res has 1, 2, 3, 4.
    Write("shifted.pat", "1 0\n0.8 2\n0.6 3\n0.4 4\n0.2 5\n");
    const Result o = Bpplot({"run.res", "shifted.pat"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(
        o.err,
        "bpplot: warning: the identifiers in run.res are not those of shifted.pat: is it the run's pattern file?\n");
}

struct Refusal {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // the first line on standard error
    // True if the usage text must follow the message, false if it must be absent.
    bool usage;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// Derived from BpplotTest, so these run without gnuplot too: bpplot has to refuse its input before
// it reports a missing gnuplot.
class BpplotRefusalTest : public BpplotTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(BpplotRefusalTest, FailsWithAClearMessageAndNoPicture) {
    const Refusal& r = GetParam();
    std::vector<std::string> args{"-o", "plot.png"};
    // The case's arguments go last, so that in SizeMissing nothing follows -s that could pass for
    // its value.
    args.insert(args.end(), r.args.begin(), r.args.end());
    const Result o = Bpplot(args);
    EXPECT_EQ(o.status, 1);
    // Without any newline, find returns npos, npos + 1 wraps to 0 and the substring is empty, so
    // an unfinished line fails the comparison.
    EXPECT_EQ(o.err.substr(0, o.err.find('\n') + 1), std::string(r.message) + "\n");
    EXPECT_EQ(o.err.find("\nUsage: bpplot") != std::string::npos, r.usage) << o.err;
    EXPECT_FALSE(Read("plot.png"));
}

// Size limits are in pixels here because the test always passes -o. TwoResults gives each results
// file a pattern file, so that the second results file is the only fault.
INSTANTIATE_TEST_SUITE_P(
    Files, BpplotRefusalTest,
    ::testing::Values(
        Refusal{"NoFile", {}, "bpplot: name an error log, a results file and its pattern file, or both", true},
        Refusal{"UnknownOption", {"-x", "run.err"}, "bpplot: unknown option -x", true},
        Refusal{"SizeMissing", {"run.err", "-s"}, "bpplot: option -s needs a value", true},
        Refusal{"BadSize", {"-s", "80x", "run.err"},
                "bpplot: size must be WIDTHxHEIGHT, 100 to 10000 pixels each, not 80x", false},
        Refusal{"Missing", {"gone.err"}, "bpplot: can't read gone.err: No such file or directory", false},
        Refusal{"Directory", {"."}, "bpplot: can't read .: not a file", false},
        Refusal{"NeitherKind", {"other.txt"}, "bpplot: other.txt is not an error log or results file", false},
        Refusal{"PatternFileAlone", {"run.pat"}, "bpplot: run.pat is not an error log or results file", false},
        Refusal{"ResultsWithoutPatterns", {"run.res"},
                "bpplot: run.res is a results file: name its pattern file after it", false},
        Refusal{"LogInPlaceOfPatterns", {"run.res", "run.err"},
                "bpplot: run.err is an error log, not the pattern file of run.res", false},
        Refusal{"TwoLogs", {"run.err", "final.err"}, "bpplot: two error logs: run.err and final.err", false},
        Refusal{"TwoResults", {"run.res", "run.pat", "one.res", "run.pat"},
                "bpplot: two results files: run.res and one.res", false},
        Refusal{"HeaderOnly", {"header.err"},
                "bpplot: header.err holds no error line yet (is its run still going?)", false}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(BpplotTest, ExplainsAMissingOrFailingGnuplot) {
    // This folder is never made, so gnuplot is not found even where it is installed.
    const Result missing = Bpplot({"-o", "plot.png", "run.err"}, {{"PATH", Path("nothing here")}});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "bpplot: gnuplot not found: install it (Debian: gnuplot-nox)\n");
    EXPECT_FALSE(Read("plot.png"));

    MakeDir("bin");
    // Prints something before it fails, to show that partial output does not end up as plot.png.
    // It works with only this folder on the PATH, since /bin/sh is named in full and echo and exit
    // are built into the shell.
    Write("bin/gnuplot", "#!/bin/sh\necho half > /dev/stdout\nexit 3\n");
    chmod(Path("bin/gnuplot").c_str(), 0755);
    const Result failing = Bpplot({"-o", "plot.png", "run.err"}, {{"PATH", Path("bin")}});
    EXPECT_EQ(failing.status, 1);
    EXPECT_EQ(failing.err, "bpplot: gnuplot could not draw the plot\n");
    EXPECT_FALSE(Read("plot.png"));
}

TEST_F(BpplotDrawingTest, UnwritablePictureIsAFailure) {
    const Result o = Bpplot({"-o", "no/such/folder/plot.png", "run.err"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "bpplot: can't write no/such/folder/plot.png: No such file or directory\n");
}

// The trainer's own files, not hand-made ones: what it writes is what bpplot reads.
TEST_F(BpplotDrawingTest, PlotsWhatATrainerWrote) {
    Write("w.pat", kPatterns);
    Write("w.wts", "0.3 -0.2 0.1 0.4 -0.3 0.2 0.2 -0.1 0.3 0.1");
    // Names the files that bpplot is given below; the 5 is the number of patterns in kPatterns.
    Write("w.run", "1 0\nw.res w.err w.pat w.wts w.out 5 300 1 3 1 0.5 0.5\n");
    // Has to succeed first, as w.err and w.res exist only once the trainer has run.
    ASSERT_EQ(Run(kTrainerB, {"-e50", "w.run"}).status, 0);
    const Result o = Bpplot({"w.err", "w.res", "w.pat"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_NE(o.out.find("learning curve: w.err"), std::string::npos);
    EXPECT_EQ(o.out.find("not drawn"), std::string::npos);
    ASSERT_EQ(Bpplot({"-o", "w.png", "w.err", "w.res", "w.pat"}).status, 0);
    EXPECT_TRUE(ReadPngHeader(Read("w.png").value_or("")).valid);
}

}  // namespace
}  // namespace bp::tools_test
