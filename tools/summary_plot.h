#pragma once

// bpplot's picture of a batch summary: the final error of every run against a column that the
// user names, as points or as bars.

#include <string>
#include <vector>

namespace bp::plot {

struct SummaryTable {
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
};

// The CSV as bpbatch writes it: a header line, then rows; quoted fields may hold commas and quotes.
SummaryTable ReadSummaryCsv(const std::string& text);

// The gnuplot commands of the panel; throws std::runtime_error naming the columns there are
// when `against` is not one of them, or when no run has a final error.
std::string SummaryPanel(const SummaryTable& table, const std::string& name, const std::string& against, bool bars,
                         bool png);

}  // namespace bp::plot
