#pragma once

// bpimport's two halves that tests and the fuzzer call directly: a column of samples read from
// CSV, TSV or blank-separated text, and the pattern file with its map written whole.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/pattern_map.h"
#include "storage/matrix.h"

namespace bp::import {

// Pattern 0 holds the amplitude, and nPatterns rows must fit one storage block with one to spare
// (the window has nPatterns+1 rows).
constexpr long kMaxSamples = kMaxBlockElements - 2;

struct Column {
    std::vector<double> samples;
    std::string title;  // the header's name for the column, if there is a header
    std::size_t index = 0;
    std::vector<std::string> times;  // the time column's label of every sample, when there is one
    std::optional<std::size_t> timeIndex;
    std::string gaps;     // how empty cells were met: "interpolate" or "drop"
    long gapsFilled = 0;  // how many were
};

// The column `wanted` (a number from 1, or a header's name; none: the only column of numbers) of
// the text `in`, which `source` names in messages, with the labels of its time column (one the
// header names so, else the first when the signal is another). The separator is the first line's
// (tab, semicolon, comma, else blanks); a UTF-8 byte-order mark before it is skipped. Empty cells
// are refused unless `gaps` is "interpolate" (filled linearly between their neighbours) or "drop"
// (their rows left out). Throws cli::Failure naming the line of a refusal: no such column, several
// columns of numbers and none wanted, a field that is not a number, an empty cell, no samples,
// more than kMaxSamples.
Column ReadColumn(std::FILE* in, const std::string& source, const std::optional<std::string>& wanted,
                  const std::string& gaps = "");

// The samples mapped linearly into the output range of bptrain_a's activation (shape 'a', -A/4 to
// A) or bptrain_b's ('b', -A to A), margin percent of it free at each end (0 to below 50), with
// the amplitude A (above 0, at most FLT_MAX) as the first value; all samples alike map to the
// middle. The map records the shape, the column's time axis and its gaps. Throws cli::Failure
// when the samples span more than a double holds.
struct Mapped {
    std::string patterns;  // the pattern file's text
    PatternMap map;        // back to the original units
    double lowest = 0, highest = 0;              // the samples' range
    double lowestMapped = 0, highestMapped = 0;  // where it lands
    double A = 0;                                // the amplitude as the trainers read it (a float)
};
Mapped MapColumn(const Column& column, char shape, double margin, double amplitude);

// The pattern file `output` and its map's text (PatternMapText) beside it (MapFileName), each
// replaced whole; neither old file is replaced unless both new ones were written whole. Throws
// cli::Failure with the reason.
void WriteImport(const std::string& output, std::string_view patterns, std::string_view mapText);

}  // namespace bp::import
