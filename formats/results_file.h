#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/network.h"

namespace bp {

// One line per pattern 1 to nPatterns-1: the pattern number, its outputs, its identifier, all "%f".
void PrintResults(std::FILE* out, const Network& net);

enum class ResultsWritten { kYes, kNotCreated, kNotWritten };
// Writes the results file. kNotCreated leaves the results to be shown elsewhere; kNotWritten is
// a file that was created but whose writing failed (a full disk, say). The file is replaced whole
// or not at all (formats/replaced_file.h).
ResultsWritten WriteResults(const std::string& szResults, const Network& net);

// A results file read back.
struct ResultsTable {
    int nOutputNodes = 0;                   // 0 when the file has no line
    std::vector<std::vector<double>> rows;  // pattern 1 onwards: the outputs, then the identifier
    std::vector<std::string> identifiers;   // as written, to compare with a pattern file
};
// Nothing when the text is not what PrintResults writes: a line of the wrong length or pattern
// number, a word that is not a number, an unfinished last line. nan and inf are read as such.
std::optional<ResultsTable> ScanResults(std::string_view text);

}  // namespace bp
