/*
 * Walks the words left to right up to the run file name, so options after it are never looked at.
 */
#include "trainer/options.h"

#include "formats/run_file.h"
#include "formats/scanner.h"

namespace bp {

Options ScanOptions(int argc, const char* const* argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.empty() || word[0] != '-') {
            options.runFile = word;
            break;
        }
        if (word.size() < 2) continue;
        // The value must be joined to its letter: "-e50" gives 50, but in "-e 50" the 50 becomes
        // the run file.
        Scanner value(std::string_view(word).substr(2));
        if (word[1] == 'e') {
            if (const auto period = CheckedCount(value.ReadInt())) options.nReportErrors = *period;
        } else if (word[1] == 'd') {
            float level = 0;
            if (value.ReadFloat(level)) options.ErrorLevel = level;
        }
    }
    return options;
}

}  // namespace bp
