// The manual pages: they lint clean, and every message the programs print stands in its page
// letter for letter, so a page cannot drift from its program.
#include <sys/stat.h>

#include <regex>

#include "support/support.h"

namespace bp::tools_test {
namespace {

using namespace bp::support;

// Every page named here is linted, but bpbatch and bpfit have no Tool below, so none of their
// messages is checked. A new page needs an entry here for the lint, and a Tool with a suite of
// triggers for its messages.
const char* const kPages[] = {"bptrain",  "rampgen", "weightgen", "bpplot",
                              "bpbatch",  "bpimport", "bpcheck",  "bpforecast", "bpfit"};

std::string PagePath(const std::string& page) { return std::string(MAN_DIR) + "/" + page + ".1"; }

// Renders a page for the message tests and holds the lint test. The sandbox it inherits gives each
// run a folder for its files.
class ManualTest : public SandboxTest {
protected:
    // The page as a reader sees it, in lines too long to fill, so that no message is broken,
    // hyphenated or stretched by justification.
    std::string Rendered(const std::string& page) const {
        // -P-cbou passes options to groff's terminal driver that leave out colour escapes and the
        // overstriking used for bold and underline. Without them a bold word in a message would
        // carry extra bytes, and a plain text search would miss it.
        const Result o = Run({.path = GROFF, .args = {"-man", "-rLL=400n", "-Tutf8", "-P-cbou", PagePath(page)}});
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so only
        // compiles in a function returning void.
        EXPECT_EQ(o.status, 0) << o.err;
        return o.out;
    }
};

TEST_F(ManualTest, PagesLintClean) {
    for (const char* page : kPages) {
        // -ww turns on every warning and -z drops the formatted page, so only diagnostics are left
        // to look at.
        const Result o = Run({.path = GROFF, .args = {"-man", "-ww", "-z", PagePath(page)}});
        EXPECT_EQ(o.status, 0) << page;
        // A groff warning alone does not change the exit status, so the error text has to be empty
        // as well.
        EXPECT_EQ(o.err, "") << page;
    }
}

// Page and program are kept apart because one page can describe several programs: both trainers
// share bptrain.
struct Tool {
    const char* page;
    Program program;
};
const Tool kTrainerAPage{"bptrain", kTrainerA}, kTrainerBPage{"bptrain", kTrainerB}, kRampgenPage{"rampgen", kRampgen},
    kWeightgenPage{"weightgen", kWeightgen}, kBpplotPage{"bpplot", kBpplot}, kBpimportPage{"bpimport", kBpimport},
    kBpcheckPage{"bpcheck", kBpcheck}, kBpforecastPage{"bpforecast", kBpforecast};

// One run that makes a program print a message, with what is needed to find that message in the
// page. The cases below fill the fields by position, so a new field belongs at the end with a
// default; anywhere else it would shift the values of existing cases.
struct Trigger {
    const char* name;
    Tool tool;
    std::vector<std::string> args;
    // A map, so the entries are created in order of name, not in the order a case lists them.
    std::map<std::string, std::string> files;  // written before the run; a name ending in / is a folder
    int status;
    // The first of each pair is a regular expression, so brackets, + and * in a message need
    // escaping; the second is its replacement. They are applied in the order listed, each to the
    // result of the one before.
    std::vector<std::pair<const char*, const char*>> placeholders;  // the run's values as the page names them
    // A value that starts with DIR/ is taken relative to the sandbox folder. Each entry here must
    // hold a value, since the test rewrites it in place.
    std::map<std::string, std::optional<std::string>> env = {};
    std::optional<std::string> stdoutPath = std::nullopt;  // default: collected
    bool draws = false;  // needs gnuplot on the PATH
};

// The name becomes part of the test's name, so it must be letters, digits or underscores and
// unique within its suite. Different suites may reuse one, as NotWritten does.
std::string TriggerName(const ::testing::TestParamInfo<Trigger>& info) { return info.param.name; }
// GoogleTest finds this by argument type and prints the case's name in a failure, rather than the
// raw bytes of the struct.
void PrintTo(const Trigger& t, std::ostream* os) { *os << t.name; }

class ManualMessageTest : public ManualTest, public ::testing::WithParamInterface<Trigger> {};

TEST_P(ManualMessageTest, MessageStandsInThePage) {
    const Trigger& t = GetParam();
    if (const auto why = Missing("gnuplot", "gnuplot-nox"); why && t.draws) GTEST_SKIP() << *why;
    for (const auto& [name, text] : t.files) {
        if (!name.empty() && name.back() == '/') {
            // A folder standing where a program wants to write its output makes opening that file
            // fail, which is how several cases get their message.
            MakeDir(name);
        } else {
            Write(name, text);
            // Scripts under bin/ play the part of gnuplot and must be executable to be started
            // through the PATH.
            if (name.rfind("bin/", 0) == 0) chmod(Path(name).c_str(), 0755);
        }
    }
    Launch launch = Start(t.tool.program, t.args);
    // Messages begin with the name the program was started under, so a fixed name gives "program:
    // ..." whatever the path of the binary, and the page can use the same word.
    launch.argv0 = "program";
    launch.stdoutPath = t.stdoutPath;
    launch.env = t.env;
    // The sandbox's path is known only while the test runs, so the static cases write DIR/ for it:
    // "DIR/bin" becomes the bin folder inside the sandbox.
    for (auto& [key, value] : launch.env) value = std::regex_replace(*value, std::regex("^DIR/"), dir() + "/");
    const Result o = Run(launch);
    // Fatal, because after an unexpected exit status the messages belong to some other failure and
    // comparing them would only mislead.
    ASSERT_EQ(o.status, t.status) << o.err;
    const std::string page = Rendered(t.tool.page);

    // Only standard error is searched for messages; what a program sends to standard output is not
    // compared here.
    std::string messages = o.err;
    // Text that a program overwrites on the console with a carriage return would otherwise run
    // together with the next message as one line, which the page could not contain.
    std::replace(messages.begin(), messages.end(), '\r', '\n');
    int checked = 0;
    std::istringstream lines(messages);
    for (std::string line; std::getline(lines, line);) {
        // Progress lines and results carry the run's numbers; the page describes their form.
        if (line.rfind("Iteration ", 0) == 0 || (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))))
            continue;
        // Indentation and trailing blanks are cut, so a message matches however deep the page sets
        // it, and a $ in a placeholder's expression meets the last visible character.
        const std::size_t first = line.find_first_not_of(' '), last = line.find_last_not_of(' ');
        if (first == std::string::npos) continue;
        std::string words = line.substr(first, last - first + 1);
        // Every pair is tried on every line and replaces each match, so an expression should carry
        // enough neighbouring text to hit only the value: "not 0$" turns "not 0" into "not word"
        // and leaves other zeros alone.
        for (const auto& [value, placeholder] : t.placeholders)
            words = std::regex_replace(words, std::regex(value), placeholder);
        EXPECT_NE(page.find(words), std::string::npos) << "not in " << t.tool.page << ".1: \"" << words << "\"";
        ++checked;
    }
    // A run that printed nothing, or only progress lines, would otherwise pass without a single
    // comparison.
    EXPECT_GT(checked, 0) << o.err;
}

// One run of two patterns and one epoch, whose files the cases below take away or spoil.
const std::string kRun = "1 0\nresults errorlog patterns weights weightsout 2 1 1 1 1 0.1 0.1\n";
// The two input files that kRun names, enough for a run to get as far as its outputs.
const std::map<std::string, std::string> kInputs = {{"patterns", "1 0 0.5 1\n"}, {"weights", ""}};

// Adds the standard inputs to a case's own files. insert keeps a key that is already there, so a
// file given by the case wins over the one in kInputs.
std::map<std::string, std::string> With(std::map<std::string, std::string> files) {
    files.insert(kInputs.begin(), kInputs.end());
    return files;
}

// Failures come from the files and the environment. A folder such as errorlog/ blocks creating a
// file, while /dev/full can be opened but refuses the data, which gives the "not written" message
// instead. In OutputIsRunFile the expression "file runfile is" includes its neighbours so that
// only the name changes, giving "file file is".
INSTANTIATE_TEST_SUITE_P(
    Trainer, ManualMessageTest,
    ::testing::Values(
        Trigger{"Usage", kTrainerAPage, {}, {}, 1, {}},
        Trigger{"ReportPeriodZero", kTrainerAPage, {"-e0", "runfile"}, {}, 1, {}},
        Trigger{"NumberOutOfRange", kTrainerAPage, {"-e40000", "runfile"}, {}, 1, {{"40000", "number"}}},
        Trigger{"UnknownEngine", kTrainerAPage, {"runfile"}, {}, 1, {{"fast$", "value"}}, {{"BPTRAIN_ENGINE", "fast"}}},
        Trigger{"BadThreadCount", kTrainerAPage, {"runfile"}, {}, 1, {{"0$", "value"}}, {{"BPTRAIN_THREADS", "0"}}},
        Trigger{"BadSeed", kTrainerAPage, {"runfile"}, {}, 1, {{"not 1e3$", "not value"}}, {{"BPTRAIN_SEED", "1e3"}}},
        Trigger{"RunFileMissing", kTrainerAPage, {"runfile"}, {}, 1, {}},
        Trigger{"NoRunCount", kTrainerAPage, {"runfile"}, {{"runfile", "x\n"}}, 1, {}},
        Trigger{"IncompleteRecord", kTrainerAPage, {"runfile"}, {{"runfile", "1 0 a b c\n"}}, 1, {}},
        Trigger{"NoMemory", kTrainerAPage, {"runfile"}, With({{"runfile", "1 0 r e p w o 2 1 1 0 1\n"}}), 1, {}},
        Trigger{"WeightsMissing", kTrainerAPage, {"runfile"}, {{"runfile", kRun}, {"patterns", "1\n"}}, 1, {}},
        Trigger{"PatternsMissing", kTrainerAPage, {"runfile"}, {{"runfile", kRun}, {"weights", ""}}, 1, {}},
        Trigger{"AmplitudeZero", kTrainerAPage, {"runfile"},
                {{"runfile", kRun}, {"weights", ""}, {"patterns", "0 0 0.5 1\n"}}, 1, {}},
        Trigger{"ErrorLogNotCreated", kTrainerAPage, {"runfile"}, With({{"runfile", kRun}, {"errorlog/", ""}}), 1, {}},
        Trigger{"TestingAndWeightsNotWritten", kTrainerAPage, {"runfile"},
                With({{"runfile", kRun}, {"weightsout/", ""}}), 1, {{"weightsout$", "file"}}},
        Trigger{"TrainingAndResultsOnTheConsole", kTrainerBPage, {"runfile"},
                With({{"runfile", "1 0 results e p weights w 5 3 1 1 1\n"}, {"p", "1\n"}, {"results/", ""}}), 0,
                {{"results$", "file"}}},
        Trigger{"ErrorLogNotWritten", kTrainerAPage, {"runfile"},
                With({{"runfile", "1 0 r /dev/full patterns weights w 2 1 1 1 1\n"}}), 1, {{"/dev/full$", "file"}}},
        Trigger{"OutputIsRunFile", kTrainerAPage, {"runfile"},
                With({{"runfile", "1 0 results runfile patterns weights w 2 1 1 1 1\n"}}), 1,
                {{"file runfile is", "file file is"}}}),
    TriggerName);

// The folder exp.pat takes the name of the file that rampgen writes when run without arguments.
INSTANTIATE_TEST_SUITE_P(Rampgen, ManualMessageTest,
                         ::testing::Values(Trigger{"NotWritten", kRampgenPage, {}, {{"exp.pat/", ""}}, 1, {}}),
                         TriggerName);

// ClockSeed gives no -s, so the seed differs from run to run and its expression accepts any
// digits; "seed seed" keeps the word and puts the page's placeholder after it. NotWritten sends
// standard output to /dev/full, where writing fails with "No space left on device".
INSTANTIATE_TEST_SUITE_P(
    Weightgen, ManualMessageTest,
    ::testing::Values(Trigger{"ClockSeed", kWeightgenPage, {"1", "1", "1"}, {}, 0, {{"seed [0-9]+$", "seed seed"}}},
                      Trigger{"TooFewSizes", kWeightgenPage, {}, {}, 1, {}},
                      Trigger{"TooManySizes", kWeightgenPage, {"1", "1", "1", "1"}, {}, 1, {}},
                      Trigger{"BadSize", kWeightgenPage, {"0", "1", "1"}, {}, 1, {{"not 0$", "not word"}}},
                      Trigger{"BadRange", kWeightgenPage, {"1", "1", "1", "-r", "0"}, {}, 1, {{"not 0$", "not word"}}},
                      Trigger{"BadSeed", kWeightgenPage, {"1", "1", "1", "-s", "x"}, {}, 1, {{"not x$", "not word"}}},
                      Trigger{"NoValue", kWeightgenPage, {"1", "1", "1", "-r"}, {}, 1, {}},
                      Trigger{"UnknownOption", kWeightgenPage, {"-q"}, {}, 1, {{"-q$", "word"}}},
                      Trigger{"NotWritten", kWeightgenPage, {"1", "1", "1", "-s", "1"}, {}, 1,
                              {{": No space left on device$", ": reason"}}, {}, "/dev/full"}),
    TriggerName);

// The head of an error log with no epoch after it. NoErrorLine uses it alone; the other cases
// append kLine to make a log that has something to plot.
const std::string kLog =
    "Learning all parameters:\n  epochs: 0\n  parameters: Eta 0.150000 Alpha : 0.075000\n"
    "  #o-hiden-units: 3\n  #o-parameters: 5\n  #o-input-units: 1\n  \n\n"
    "epoch:\t\t\t\tSSE\t\t\tMSE\t\t\tSSE/o-units\n\n";
const std::string kLine = "Iteration     0 : \t0.1\t0.1\t0.1\n";
const std::string kResults = "1.000000 0.5 1.000000\n";
const std::map<std::string, std::string> kRunFiles = {
    {"results", kResults}, {"patterns", "1 0 0.5 1\n"}, {"errorlog", kLog + kLine}};

// Works as With does, with a complete finished run. The case's own file wins here too:
// OtherRunsPatterns supplies results ending in 7.0, and they replace the ones ending in 1.000000.
std::map<std::string, std::string> Plus(std::map<std::string, std::string> files) {
    files.insert(kRunFiles.begin(), kRunFiles.end());
    return files;
}

INSTANTIATE_TEST_SUITE_P(
    Bpplot, ManualMessageTest,
    ::testing::Values(
        Trigger{"NoFile", kBpplotPage, {}, {}, 1, {}},
        Trigger{"NoValue", kBpplotPage, {"-o"}, {}, 1, {}},
        Trigger{"UnknownOption", kBpplotPage, {"-x"}, {}, 1, {{"-x$", "word"}}},
        Trigger{"Unreadable", kBpplotPage, {"file"}, {}, 1, {{": No such file or directory$", ": reason"}}},
        Trigger{"NeitherKind", kBpplotPage, {"file"}, {{"file", "hello\n"}}, 1, {}},
        Trigger{"ResultsAlone", kBpplotPage, {"file"}, {{"file", kResults}}, 1, {}},
        Trigger{"LogForPatterns", kBpplotPage, {"results", "file"}, Plus({{"file", kLog + kLine}}), 1, {}},
        Trigger{"TwoLogs", kBpplotPage, {"file", "file"}, {{"file", kLog + kLine}}, 1, {}},
        Trigger{"TwoResults", kBpplotPage, {"file", "patterns", "file", "patterns"}, Plus({{"file", kResults}}), 1, {}},
        Trigger{"NoErrorLine", kBpplotPage, {"errorlog"}, {{"errorlog", kLog}}, 1, {}},
        Trigger{"PngSize", kBpplotPage, {"-o", "picture.png", "-s", "size", "errorlog"}, Plus({}), 1, {}},
        Trigger{"CharacterSize", kBpplotPage, {"-s", "size", "errorlog"}, Plus({}), 1, {}},
        Trigger{"OtherRunsPatterns", kBpplotPage, {"results", "patterns"}, Plus({{"results", "1.0 0.5 7.0\n"}}), 0, {}, {},
                std::nullopt, true},
        Trigger{"NoGnuplot", kBpplotPage, {"errorlog"}, Plus({}), 1, {}, {{"PATH", "DIR/none"}}},
        Trigger{"GnuplotFails", kBpplotPage, {"errorlog"}, Plus({{"bin/gnuplot", "#!/bin/sh\nexit 1\n"}}), 1, {},
                {{"PATH", "DIR/bin"}}},
        Trigger{"PictureCutShort", kBpplotPage, {"-o", "picture.png", "errorlog"},
                Plus({{"bin/gnuplot", "#!/bin/sh\n/bin/cat >/dev/null\nprintf x\n"}}), 1, {}, {{"PATH", "DIR/bin"}}},
        Trigger{"PlotCutShort", kBpplotPage, {"-s", "60x20", "errorlog"},
                Plus({{"bin/gnuplot", "#!/bin/sh\n/bin/cat >/dev/null\nprintf \"x\\\\n\"\n"}}), 1,
                {{"\\(1 of 20", "(n of rows"}}, {{"PATH", "DIR/bin"}}},
        Trigger{"PictureNotWritten", kBpplotPage, {"-o", "picture.png", "errorlog"}, Plus({{"picture.png/", ""}}), 1,
                {{": Is a directory$", ": reason"}}},
        Trigger{"PictureOverAnInput", kBpplotPage, {"-o", "errorlog", "errorlog"}, Plus({}), 1,
                {{"picture errorlog", "picture picture.png"}, {"replace errorlog", "replace file"}}},
        Trigger{"InputTooLarge", kBpplotPage, {"/dev/zero"}, {}, 1, {{"/dev/zero", "file"}}}),
    TriggerName);

// Three samples in the second column, from 3.5 to 5.5, with an empty line that does not count as
// one. The numbers in the placeholders below follow from these values, so changing one means
// changing the others.
const std::string kCsv = "day,level\n1,3.5\n2,4\n\n3,5.5\n";

INSTANTIATE_TEST_SUITE_P(
    Bpimport, ManualMessageTest,
    ::testing::Values(
        Trigger{"Written", kBpimportPage, {"-a", "-c", "level", "-o", "levels.pat", "levels.csv"}, {{"levels.csv", kCsv}}, 0,
                {{"^program: 3 samples", "program: n samples"}, {"column 2", "column c"}, {"\\(level\\)", "(name)"},
                 {"levels.csv", "file"}, {"from 3.5 to 5.5", "from low to high"},
                 {"to -0.125 to 0.875", "to bottom to top"}, {"amplitude 1$", "amplitude A"},
                 {"for levels.pat needs nPatterns 4", "for name needs nPatterns n"}}},
        Trigger{"MapOnTheConsole", kBpimportPage, {"-b", "-c2", "levels.csv"}, {{"levels.csv", kCsv}}, 0,
                {{"^program: 3 samples", "program: n samples"}, {"column 2", "column c"}, {"\\(level\\)", "(name)"},
                 {"levels.csv", "file"}, {"from 3.5 to 5.5", "from low to high"},
                 {"to -0.8 to 0.8", "to bottom to top"}, {"bptrain_b", "bptrain_a"}, {"amplitude 1$", "amplitude A"},
                 {"units: 1.25 4.5  \\(original units = 1.25 \\* value \\+ 4.5\\)",
                  "units: scale offset  (original units = scale * value + offset)"},
                 {"for the pattern file needs nPatterns 4", "for name needs nPatterns n"}},
                {}, "/dev/null"},
        Trigger{"NoShape", kBpimportPage, {"levels.csv"}, {}, 1, {}},
        Trigger{"BadMargin", kBpimportPage, {"-a", "-m", "50"}, {}, 1, {{"not 50$", "not word"}}},
        Trigger{"NotANumber", kBpimportPage, {"-a", "levels.csv"}, {{"levels.csv", "x\n1\n0,5\n"}}, 1,
                {{"levels.csv:3", "file:line"}, {"\"0,5\"", "\"word\""}, {"column 1", "column c"}}},
        Trigger{"NoSuchColumnName", kBpimportPage, {"-a", "-c", "depth", "levels.csv"}, {{"levels.csv", kCsv}}, 1,
                {{"levels.csv:1", "file:line"}, {"\"depth\"", "\"name\""}}},
        Trigger{"TooManySamples", kBpimportPage, {"-a", "many.txt"}, {{"many.txt", Repeat("1\n", 16382)}}, 1,
                {{"many.txt", "file"}}},
        Trigger{"EndlessLine", kBpimportPage, {"-a", "/dev/zero"}, {}, 1, {{"/dev/zero:1", "file:line"}}},
        Trigger{"Unreadable", kBpimportPage, {"-a", "levels.csv"}, {}, 1,
                {{"open levels.csv", "open file"}, {": No such file or directory$", ": reason"}}},
        Trigger{"OutputIsInput", kBpimportPage, {"-a", "-o", "levels.csv", "levels.csv"}, {{"levels.csv", kCsv}}, 1,
                {{"file levels.csv would", "file name would"}, {"replace levels.csv", "replace file"}}},
        Trigger{"MapIsInput", kBpimportPage, {"-a", "-o", "levels", "levels.map"}, {{"levels.map", kCsv}}, 1,
                {{"map levels.map would", "map name would"}, {"replace levels.map", "replace file"}}},
        Trigger{"SpanTooLarge", kBpimportPage, {"-a", "levels.csv"}, {{"levels.csv", "1e308\n-1e308\n"}}, 1,
                {{"from -1e\\+308 to 1e\\+308", "from low to high"}}},
        Trigger{"NotWritten", kBpimportPage, {"-a", "-c", "level", "-o", "x.pat", "levels.csv"}, {{"levels.csv", kCsv}, {"x.pat/", ""}}, 1,
                {{"write x.pat", "write name"}, {": Is a directory$", ": reason"}}},
        Trigger{"PatternsNotWritten", kBpimportPage, {"-a", "-c", "level", "levels.csv"}, {{"levels.csv", kCsv}}, 1,
                {{": No space left on device$", ": reason"}}, {}, "/dev/full"}),
    TriggerName);

// One input, one hidden unit and one output. With a bias for each layer that takes (1 + 1) * 1 +
// (1 + 1) * 1 = 4 weights, the number the weight files below are measured against.
const std::string kForecastRun = "1 0\nres err pat wts out 3 1 1 1 1\n";

// Four zeros in out fit the run; three leave the last 1 at 0, and five are too many. In both of
// those messages .* swallows the description of the sizes, for which the page has the single word
// "sizes", and the differing ends keep the two messages apart. FlagAgainstMap replaces its whole
// sentence in one step, since the page uses letters for both the trainer and the flag.
INSTANTIATE_TEST_SUITE_P(
    Bpforecast, ManualMessageTest,
    ::testing::Values(
        Trigger{"NoShape", kBpforecastPage, {"run"}, {{"run", kForecastRun}, {"out", "0 0 0 0"}, {"pat", "1 0 0.5 1 0.2 2"}}, 1,
                {}},
        Trigger{"FlagAgainstMap", kBpforecastPage, {"-b", "run"},
                {{"run", kForecastRun}, {"out", "0 0 0 0"}, {"pat", "1 0 0.5 1 0.2 2"}, {"pat.map", "1 0\nactivation a\n"}}, 1,
                {{"pat.map records the activation of bptrain_a, not -b", "file.map records the activation of bptrain_x, not -y"}}},
        Trigger{"WeightsOfOtherSizes", kBpforecastPage, {"-a", "run"}, {{"run", kForecastRun}, {"out", "0 0 0"}}, 1,
                {{"szWeightsOut out holds 3 numbers where run 1 needs .*: the last 1 are 0",
                  "szWeightsOut file holds n numbers where run run needs sizes: the last k are 0"}}},
        Trigger{"BadSteps", kBpforecastPage, {"-a", "-n", "-1", "run"}, {}, 1, {{"not -1$", "not word"}}},
        Trigger{"NoSuchRun", kBpforecastPage, {"-a", "-r", "2", "run"}, {{"run", kForecastRun}}, 1,
                {{"run has no run 2: it lists 1", "runfile has no run run: it lists n"}}},
        Trigger{"NotTrained", kBpforecastPage, {"-a", "run"}, {{"run", kForecastRun}}, 1,
                {{"open out, the learnt weights of run 1", "open file, the learnt weights of run run"},
                 {": No such file or directory$", ": reason"}}},
        Trigger{"TooManyWeights", kBpforecastPage, {"-a", "run"}, {{"run", kForecastRun}, {"out", "0.1 0.2 0.3 0.4 0.5\n"}}, 1,
                {{"szWeightsOut out holds 5 numbers where run 1 needs .*: a file for other sizes is read in file order",
                  "szWeightsOut file holds n numbers where run run needs sizes: a file for other sizes is read in file order"}}}),
    TriggerName);

// These are the messages bpcheck prints on standard error; its findings go to standard output,
// which FindingsNotWritten points at /dev/full. BadThreshold expects the option and its value
// quoted together, as "-dx".
INSTANTIATE_TEST_SUITE_P(Bpcheck, ManualMessageTest,
                         ::testing::Values(Trigger{"NoRunFile", kBpcheckPage, {"-a"}, {}, 1, {}},
                                           Trigger{"BadThreshold", kBpcheckPage, {"-dx", "run"}, {}, 1,
                                                   {{"not -dx$", "not word"}}},
                                           Trigger{"FindingsNotWritten", kBpcheckPage, {"run"}, {}, 1,
                                                   {{": No space left on device$", ": reason"}}, {}, "/dev/full"}),
                         TriggerName);

}  // namespace
}  // namespace bp::tools_test
