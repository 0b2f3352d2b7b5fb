// The manual pages: they lint clean, and every message the programs print stands in its page
// letter for letter, so a page cannot drift from its program.
#include <sys/stat.h>

#include <regex>

#include "tool_run.h"

namespace bp::tools_test {
namespace {

const char* const kPages[] = {"bptrain", "rampgen", "weightgen", "bpplot"};

std::string PagePath(const std::string& page) { return std::string(MAN_DIR) + "/" + page + ".1"; }

class ManualTest : public ScratchTest {
protected:
    // The page as a reader sees it, in lines too long to fill, so that no message is broken,
    // hyphenated or stretched by justification.
    std::string Rendered(const std::string& page) const {
        const Outcome o = Run({GROFF, {"-man", "-rLL=400n", "-Tutf8", "-P-cbou", PagePath(page)}});
        EXPECT_EQ(o.status, 0) << o.err;
        return o.out;
    }
};

TEST_F(ManualTest, PagesLintClean) {
    for (const char* page : kPages) {
        const Outcome o = Run({GROFF, {"-man", "-ww", "-z", PagePath(page)}});
        EXPECT_EQ(o.status, 0) << page;
        EXPECT_EQ(o.err, "") << page;
    }
}

struct Tool {
    const char* page;
    const char* program;
};
const Tool kTrainerA{"bptrain", BPTRAIN_A}, kTrainerB{"bptrain", BPTRAIN_B}, kRampgen{"rampgen", RAMPGEN},
    kWeightgen{"weightgen", WEIGHTGEN}, kBpplot{"bpplot", BPPLOT};

struct Trigger {
    const char* name;
    Tool tool;
    std::vector<std::string> args;
    std::map<std::string, std::string> files;  // written before the run; a name ending in / is a folder
    int status;
    std::vector<std::pair<const char*, const char*>> placeholders;  // the run's values as the page names them
    std::map<std::string, std::string> env = {};
    std::optional<std::string> stdoutPath = std::nullopt;  // default: collected
};

std::string TriggerName(const ::testing::TestParamInfo<Trigger>& info) { return info.param.name; }
void PrintTo(const Trigger& t, std::ostream* os) { *os << t.name; }

class ManualMessageTest : public ManualTest, public ::testing::WithParamInterface<Trigger> {};

TEST_P(ManualMessageTest, MessageStandsInThePage) {
    const Trigger& t = GetParam();
    for (const auto& [name, text] : t.files) {
        if (!name.empty() && name.back() == '/') {
            std::filesystem::create_directories(Path(name));
        } else {
            Write(name, text);
            if (name.rfind("bin/", 0) == 0) chmod(Path(name).c_str(), 0755);
        }
    }
    std::map<std::string, std::string> env = t.env;
    for (auto& [key, value] : env) value = std::regex_replace(value, std::regex("^DIR/"), dir_.string() + "/");
    const Outcome o = Run({t.tool.program, t.args, "program", "/dev/null", t.stdoutPath, env});
    ASSERT_EQ(o.status, t.status) << o.err;
    const std::string page = Rendered(t.tool.page);

    std::string messages = o.err;
    std::replace(messages.begin(), messages.end(), '\r', '\n');
    int checked = 0;
    std::istringstream lines(messages);
    for (std::string line; std::getline(lines, line);) {
        // Progress lines and results carry the run's numbers; the page describes their form.
        if (line.rfind("Iteration ", 0) == 0 || (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))))
            continue;
        const std::size_t first = line.find_first_not_of(' '), last = line.find_last_not_of(' ');
        if (first == std::string::npos) continue;
        std::string words = line.substr(first, last - first + 1);
        for (const auto& [value, placeholder] : t.placeholders)
            words = std::regex_replace(words, std::regex(value), placeholder);
        EXPECT_NE(page.find(words), std::string::npos) << "not in " << t.tool.page << ".1: \"" << words << "\"";
        ++checked;
    }
    EXPECT_GT(checked, 0) << o.err;
}

// One run of two patterns and one epoch, whose files the cases below take away or spoil.
const std::string kRun = "1 0\nresults errorlog patterns weights weightsout 2 1 1 1 1 0.1 0.1\n";
const std::map<std::string, std::string> kInputs = {{"patterns", "1 0 0.5 1\n"}, {"weights", ""}};

std::map<std::string, std::string> With(std::map<std::string, std::string> files) {
    files.insert(kInputs.begin(), kInputs.end());
    return files;
}

INSTANTIATE_TEST_SUITE_P(
    Trainer, ManualMessageTest,
    ::testing::Values(
        Trigger{"Usage", kTrainerA, {}, {}, 1, {}},
        Trigger{"ReportPeriodZero", kTrainerA, {"-e0", "runfile"}, {}, 1, {}},
        Trigger{"NumberOutOfRange", kTrainerA, {"-e40000", "runfile"}, {}, 1, {{"40000", "number"}}},
        Trigger{"UnknownEngine", kTrainerA, {"runfile"}, {}, 1, {{"fast$", "value"}}, {{"BPTRAIN_ENGINE", "fast"}}},
        Trigger{"RunFileMissing", kTrainerA, {"runfile"}, {}, 1, {}},
        Trigger{"NoRunCount", kTrainerA, {"runfile"}, {{"runfile", "x\n"}}, 1, {}},
        Trigger{"IncompleteRecord", kTrainerA, {"runfile"}, {{"runfile", "1 0 a b c\n"}}, 1, {}},
        Trigger{"NoMemory", kTrainerA, {"runfile"}, With({{"runfile", "1 0 r e p w o 2 1 1 0 1\n"}}), 1, {}},
        Trigger{"WeightsMissing", kTrainerA, {"runfile"}, {{"runfile", kRun}, {"patterns", "1\n"}}, 1, {}},
        Trigger{"PatternsMissing", kTrainerA, {"runfile"}, {{"runfile", kRun}, {"weights", ""}}, 1, {}},
        Trigger{"AmplitudeZero", kTrainerA, {"runfile"},
                {{"runfile", kRun}, {"weights", ""}, {"patterns", "0 0 0.5 1\n"}}, 1, {}},
        Trigger{"ErrorLogNotCreated", kTrainerA, {"runfile"}, With({{"runfile", kRun}, {"errorlog/", ""}}), 1, {}},
        Trigger{"TestingAndWeightsNotWritten", kTrainerA, {"runfile"},
                With({{"runfile", kRun}, {"weightsout/", ""}}), 1, {{"weightsout$", "file"}}},
        Trigger{"TrainingAndResultsOnTheConsole", kTrainerB, {"runfile"},
                With({{"runfile", "1 0 results e p weights w 5 3 1 1 1\n"}, {"p", "1\n"}, {"results/", ""}}), 0,
                {{"results$", "file"}}},
        Trigger{"ErrorLogNotWritten", kTrainerA, {"runfile"},
                With({{"runfile", "1 0 r /dev/full patterns weights w 2 1 1 1 1\n"}}), 1, {{"/dev/full$", "file"}}}),
    TriggerName);

INSTANTIATE_TEST_SUITE_P(Rampgen, ManualMessageTest,
                         ::testing::Values(Trigger{"NotWritten", kRampgen, {}, {{"exp.pat/", ""}}, 1, {}}),
                         TriggerName);

INSTANTIATE_TEST_SUITE_P(
    Weightgen, ManualMessageTest,
    ::testing::Values(Trigger{"ClockSeed", kWeightgen, {"1", "1", "1"}, {}, 0, {{"seed [0-9]+$", "seed seed"}}},
                      Trigger{"TooFewSizes", kWeightgen, {}, {}, 1, {}},
                      Trigger{"TooManySizes", kWeightgen, {"1", "1", "1", "1"}, {}, 1, {}},
                      Trigger{"BadSize", kWeightgen, {"0", "1", "1"}, {}, 1, {{"not 0$", "not word"}}},
                      Trigger{"BadRange", kWeightgen, {"1", "1", "1", "-r", "0"}, {}, 1, {{"not 0$", "not word"}}},
                      Trigger{"BadSeed", kWeightgen, {"1", "1", "1", "-s", "x"}, {}, 1, {{"not x$", "not word"}}},
                      Trigger{"NoValue", kWeightgen, {"1", "1", "1", "-r"}, {}, 1, {}},
                      Trigger{"UnknownOption", kWeightgen, {"-q"}, {}, 1, {{"-q$", "word"}}},
                      Trigger{"NotWritten", kWeightgen, {"1", "1", "1", "-s", "1"}, {}, 1,
                              {{": No space left on device$", ": reason"}}, {}, "/dev/full"}),
    TriggerName);

const std::string kLog =
    "Learning all parameters:\n  epochs: 0\n  parameters: Eta 0.150000 Alpha : 0.075000\n"
    "  #o-hiden-units: 3\n  #o-parameters: 5\n  #o-input-units: 1\n  \n\n"
    "epoch:\t\t\t\tSSE\t\t\tMSE\t\t\tSSE/o-units\n\n";
const std::string kLine = "Iteration     0 : \t0.1\t0.1\t0.1\n";
const std::string kResults = "1.000000 0.5 1.000000\n";
const std::map<std::string, std::string> kRunFiles = {
    {"results", kResults}, {"patterns", "1 0 0.5 1\n"}, {"errorlog", kLog + kLine}};

std::map<std::string, std::string> Plus(std::map<std::string, std::string> files) {
    files.insert(kRunFiles.begin(), kRunFiles.end());
    return files;
}

INSTANTIATE_TEST_SUITE_P(
    Bpplot, ManualMessageTest,
    ::testing::Values(
        Trigger{"NoFile", kBpplot, {}, {}, 1, {}},
        Trigger{"NoValue", kBpplot, {"-o"}, {}, 1, {}},
        Trigger{"UnknownOption", kBpplot, {"-x"}, {}, 1, {{"-x$", "word"}}},
        Trigger{"Unreadable", kBpplot, {"file"}, {}, 1, {{": No such file or directory$", ": reason"}}},
        Trigger{"NeitherKind", kBpplot, {"file"}, {{"file", "hello\n"}}, 1, {}},
        Trigger{"ResultsAlone", kBpplot, {"file"}, {{"file", kResults}}, 1, {}},
        Trigger{"LogForPatterns", kBpplot, {"results", "file"}, Plus({{"file", kLog + kLine}}), 1, {}},
        Trigger{"TwoLogs", kBpplot, {"file", "file"}, {{"file", kLog + kLine}}, 1, {}},
        Trigger{"TwoResults", kBpplot, {"file", "patterns", "file", "patterns"}, Plus({{"file", kResults}}), 1, {}},
        Trigger{"NoErrorLine", kBpplot, {"errorlog"}, {{"errorlog", kLog}}, 1, {}},
        Trigger{"PngSize", kBpplot, {"-o", "picture.png", "-s", "size", "errorlog"}, Plus({}), 1, {}},
        Trigger{"CharacterSize", kBpplot, {"-s", "size", "errorlog"}, Plus({}), 1, {}},
        Trigger{"OtherRunsPatterns", kBpplot, {"results", "patterns"}, Plus({{"results", "1.0 0.5 7.0\n"}}), 0, {}},
        Trigger{"NoGnuplot", kBpplot, {"errorlog"}, Plus({}), 1, {}, {{"PATH", "DIR/none"}}},
        Trigger{"GnuplotFails", kBpplot, {"errorlog"}, Plus({{"bin/gnuplot", "#!/bin/sh\nexit 1\n"}}), 1, {},
                {{"PATH", "DIR/bin"}}},
        Trigger{"PictureNotWritten", kBpplot, {"-o", "picture.png", "errorlog"}, Plus({{"picture.png/", ""}}), 1,
                {{": Is a directory$", ": reason"}}}),
    TriggerName);

}  // namespace
}  // namespace bp::tools_test
