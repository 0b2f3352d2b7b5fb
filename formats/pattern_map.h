#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bp {

// What was done to a series before it was scaled into a pattern file, undone step by step when a
// forecast goes back to the original units.
enum class Transform {
    None,                // the values themselves
    Difference,          // y[t] - y[t-1]
    SeasonalDifference,  // y[t] - y[t-period]
    ArResidual,          // y[t] - (intercept + ar[0] * y[t-1] + ar[1] * y[t-2] + ...)
};
const char* TransformName(Transform transform);  // "none", "difference", "seasonal-difference", "ar-residual"

// The time column of the samples: enough to label the steps after the last one.
struct TimeAxis {
    enum class Kind { Number, Date } kind = Kind::Number;
    std::string last;  // the last sample's label as the file wrote it (1970, 2001-12-29, 20011229, 2001-12)
    double step = 1;   // Number: the step between labels; Date: days, or months when inMonths
    bool inMonths = false;
    // The label k steps after the last (k from 1); empty when the label cannot be formed.
    std::string Next(long k) const;
};
// The axis of a column of labels: numbers with a steady step, or dates written YYYY-MM-DD,
// YYYYMMDD or YYYY-MM whose step (the most common one, in days or in whole months) is steady;
// none when the labels are neither.
std::optional<TimeAxis> TimeAxisOf(const std::vector<std::string>& labels);

// How a pattern file's values go back to the units of the signal they came from: original =
// scale * value + offset, then the transform undone. It stands beside the pattern file, in
// NAME.map: a first line that begins with the two numbers and says the same in words (all that
// older maps hold), then one line per further fact, a key word first.
struct PatternMap {
    double scale = 1;
    double offset = 0;

    char activation = 0;  // 'a' or 'b': the trainer's range the values were scaled for; 0 unknown
    Transform transform = Transform::None;
    int period = 0;                 // SeasonalDifference's lag
    double intercept = 0;           // ArResidual's linear model
    std::vector<double> ar;         // its coefficients, newest value first
    std::vector<double> history;    // the last original values, oldest first, that the undo starts from
    std::optional<TimeAxis> time;
    std::string gaps;               // "interpolate" or "drop" when the samples had empty cells
    long gapsFilled = 0;            // how many cells were interpolated or dropped

    double Original(double value) const { return scale * value + offset; }
    // How many original values before a forecast the undo needs.
    std::size_t HistoryNeeded() const;
    // What the transform takes away from values[t]: 0, values[t-1], values[t-period] or the linear
    // model's step from the values before t. Precondition: t >= HistoryNeeded().
    double Base(std::span<const double> values, std::size_t t) const;
    // Inputs: `before`, the original values up to the forecast's start (oldest first, at least
    // HistoryNeeded() of them); `values`, the forecast of the transformed series in original
    // units (Original applied). Output: the forecast of the series itself, one value per step.
    std::vector<double> Restore(std::span<const double> before, std::span<const double> values) const;
};

// The map that takes samples from lowest to highest into the outputs of bptrain_a ('a': -A/4 to
// A) or bptrain_b ('b': -A to A), `margin` percent of that range free at each end; a constant
// column goes to the middle.
PatternMap ScaleInto(double lowest, double highest, char shape, double A, double margin);

std::string MapFileName(const std::string& patternFile);
// The first line, alone.
std::string PatternMapLine(const PatternMap& map);
// The whole map file: the first line and a line for every fact beyond the scale that it holds.
std::string PatternMapText(const PatternMap& map);

// Writes the map beside patternFile; false when it cannot be created or written. Replaced whole or
// not at all.
bool WritePatternMap(const std::string& patternFile, const PatternMap& map);

// The map beside patternFile: none when there is no such file; when there is one but it does
// not begin with two decimal numbers, or a later line is not what its key word says, none and
// the reason in `problem`. Lines with key words of later versions are passed over.
std::optional<PatternMap> ReadPatternMap(const std::string& patternFile, std::string& problem);
// The same from the map file's text; `name` only for the message.
std::optional<PatternMap> ParsePatternMap(const std::string& text, const std::string& name, std::string& problem);

}  // namespace bp
