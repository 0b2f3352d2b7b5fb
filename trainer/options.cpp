#include "trainer/options.h"

#include <cstdio>

#include "formats/run_file.h"
#include "formats/scanner.h"

namespace bp {

Options ScanOptions(int argc, const char* const* argv, const char* programe) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.empty() || word[0] != '-') {
            options.runFile = word;
            break;
        }
        if (word.size() < 2) continue;
        Scanner value(std::string_view(word).substr(2));
        if (word[1] == 'e') {
            if (const auto period = CheckedCount(value.ReadInt(), programe)) options.nReportErrors = *period;
        } else if (word[1] == 'd') {
            float level = 0;
            if (value.ReadFloat(level)) options.ErrorLevel = level;
        }
    }
    return options;
}

void PrintUsage(std::FILE* console, const char* programe) {
    std::fprintf(console, "Usage: %s {-en -df} runfilename\n", programe);
    std::fputs(" -en => report error every n iterations\n", console);
    std::fputs(" -df => done if sum squared error < f\n", console);
}

}  // namespace bp
