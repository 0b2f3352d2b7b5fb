// bpcheck: reads a run file exactly as the trainers do and reports, for every run, what would
// silently go wrong, one finding a line in the form compilers use. It never writes a file.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "formats/decimal.h"
#include "formats/output_stream.h"
#include "tools/cli.h"
#include "tools/run_check.h"

namespace {

void PrintUsage(std::FILE* out, const char* programe) {
    bp::cli::PrintUsage(out, programe, "[-a|-b] [-df] [-W] RUNFILE",
                        {
                            "checks a run file and the files its runs read, as the trainers would read them",
                            "-a, -b => also check the targets against bptrain_a's or bptrain_b's output range",
                            "-df    => the -d the trainer will be given, to warn when the header overrides it",
                            "-W     => warnings fail too",
                        });
}

struct Arguments {
    // Handed to CheckRunFile as it is; without -a or -b the shape keeps its initial value.
    bp::check::CheckOptions check;
    bool warningsFail = false;
    std::string runFile;
};

// Returns the reason for a refusal, or nothing when the words are accepted. args is filled word by
// word, so after a refusal it may be half set.
std::optional<std::string> ParseArguments(int argc, char** argv, Arguments& args) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-a" || word == "-b") {
            if (auto refusal = bp::cli::TakeShape(word, args.check.shape)) return refusal;
        } else if (word == "-W") {
            args.warningsFail = true;
        } else if (word.rfind("-d", 0) == 0) {
            // As the trainers take it: the value in the same word.
            const auto level = bp::ParseDecimal(word.substr(2));
            if (!level) return "-d needs a number in the same word, as the trainers take it (-d0.01), not " + word;
            // The number and its spelling are both passed on: -d0.01 gives 0.01 as a float and the
            // text "0.01".
            args.check.ErrorLevel = static_cast<float>(*level);
            args.check.ErrorLevelText = word.substr(2);
        } else if (!word.empty() && word[0] == '-') {
            // Tested after the known options. A lone "-" ends here too, since a run file can't
            // come from standard input.
            return "unknown option " + word;
        } else if (!args.runFile.empty()) {
            return "too many arguments";
        } else {
            args.runFile = word;
        }
    }
    if (args.runFile.empty()) return "no run file named";
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    const char* programe = argc > 0 && argv[0] != nullptr ? argv[0] : "bpcheck";
    // Beyond a file-size limit (ulimit -f) a write fails with EFBIG and is reported like a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    // A closed standard stream must not become the first file opened, where messages would land.
    bp::KeepStandardStreamsOpen();
    Arguments args;
    if (const auto status = bp::cli::ReadCommandLine(argc, argv, programe, args, PrintUsage, ParseArguments))
        return *status;
    int errors = 0, warnings = 0;
    for (const bp::check::Finding& finding : bp::check::CheckRunFile(args.runFile, args.check)) {
        std::fputs(bp::check::FormatFinding(finding).c_str(), stdout);
        ++(finding.error ? errors : warnings);
    }
    // Findings that never reached their reader are no check: a full disk is a failure.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "%s: can't write the findings: %s\n", programe, std::strerror(errno));
        return 1;
    }
    return errors > 0 || (args.warningsFail && warnings > 0) ? 1 : 0;
}
