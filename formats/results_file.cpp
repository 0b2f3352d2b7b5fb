/*
 * Prints a network's outputs as lines of text and parses such text back into a table. WriteResults
 * has PrintResults fill the stream of a ReplacedFile and then commits it, while ScanResults works
 * on text already in memory and gives a whole table or nothing.
 */
#include "formats/results_file.h"

#include "formats/number_text.h"
#include "formats/replaced_file.h"
#include "formats/text_file.h"

namespace bp {

void PrintResults(std::FILE* out, const Network& net) {
    TextBuffer text(out);  // "%f " for the pattern and each output, "%f\n" for the identifier
    for (int P = 1; P < net.dims.nPatterns; ++P) {
        text.F(static_cast<double>(P), 6), text.Char(' ');
        for (int J = 0; J < net.dims.nOutputNodes; ++J) text.F(net.Out2[P][J], 6), text.Char(' ');
        text.F(net.PatternID[P], 6), text.Char('\n');
    }
}

ResultsWritten WriteResults(const std::string& szResults, const Network& net) {
    ReplacedFile file(szResults);
    if (file.stream() == nullptr) return ResultsWritten::kNotCreated;
    PrintResults(file.stream(), net);
    return file.Commit() ? ResultsWritten::kYes : ResultsWritten::kNotWritten;
}

std::optional<ResultsTable> ScanResults(std::string_view text) {
    ResultsTable results;
    // Empty text passes and gives a table with no rows.
    if (!text.empty() && text.back() != '\n') return std::nullopt;  // the trainer ends every line
    const std::vector<std::string_view> lines = CompleteLines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string_view> w = LineWords(lines[i]);
        // Pattern number, at least one output and identifier make three words. The first line
        // fixes the output count for the rest: 5 words give 3 outputs.
        if (w.size() < 3 || (results.nOutputNodes != 0 && static_cast<int>(w.size()) != results.nOutputNodes + 2))
            return std::nullopt;
        results.nOutputNodes = static_cast<int>(w.size()) - 2;
        std::vector<double> row;
        for (const std::string_view word : w) {
            const auto value = PrintedNumber(word);
            if (!value) return std::nullopt;
            row.push_back(*value);
        }
        // Line index 0 must hold pattern 1, so a missing, repeated or swapped line rejects the
        // whole text.
        if (row[0] != static_cast<double>(i + 1)) return std::nullopt;
        row.erase(row.begin());
        results.identifiers.emplace_back(w.back());
        results.rows.push_back(std::move(row));
    }
    return results;
}

}  // namespace bp
