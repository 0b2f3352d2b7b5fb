/*
 * Keeps the way back from scaled network values to the units of the original series, and the
 * labels of the steps that follow its samples. ScaleInto derives scale and offset, and TimeAxisOf
 * finds the step of a label column that TimeAxis::Next later continues. PatternMapText and
 * ParsePatternMap are two halves of one text format, so a change to a key word or to the order of
 * values has to be made in both. A forecast goes through Original first and then Restore, which
 * adds back what the transform took away, using Base for each step.
 */
#include "formats/pattern_map.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <sstream>
#include <sys/stat.h>

#include "formats/decimal.h"
#include "formats/replaced_file.h"
#include "formats/text_file.h"

namespace bp {

namespace {

// The shortest text that reads back as the same double.
std::string Shortest(double value) {
    char text[32];
    // to_chars writes no terminating zero, so the string is cut at result.ptr. The longest double
    // takes 24 characters, which leaves room in the 32.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// A date label and how it was written.
struct Date {
    int year = 0;
    // A YYYY-MM label has no day and counts as the 1st, so it can go through the same day
    // arithmetic as full dates.
    unsigned month = 1, day = 1;
    enum class Style { Dashed, Compact, Month } style = Style::Dashed;
};

// A range that runs past the end of the text gives false rather than an exception. ParseDate
// relies on the digits being checked here before std::stoi sees them, since stoi would also take
// blanks and signs.
bool AllDigits(const std::string& text, std::size_t from, std::size_t count) {
    if (from + count > text.size()) return false;
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

// The length and the place of the dashes choose the style, and the calendar then has the last
// word: 2001-02-30 has the right shape but ymd.ok() refuses it.
std::optional<Date> ParseDate(const std::string& text) {
    Date date;
    const auto number = [&](std::size_t from, std::size_t count) { return std::stoi(text.substr(from, count)); };
    if (text.size() == 10 && AllDigits(text, 0, 4) && text[4] == '-' && AllDigits(text, 5, 2) && text[7] == '-' &&
        AllDigits(text, 8, 2)) {
        date = {number(0, 4), static_cast<unsigned>(number(5, 2)), static_cast<unsigned>(number(8, 2)), Date::Style::Dashed};
    } else if (text.size() == 8 && AllDigits(text, 0, 8)) {
        date = {number(0, 4), static_cast<unsigned>(number(4, 2)), static_cast<unsigned>(number(6, 2)), Date::Style::Compact};
    } else if (text.size() == 7 && AllDigits(text, 0, 4) && text[4] == '-' && AllDigits(text, 5, 2)) {
        date = {number(0, 4), static_cast<unsigned>(number(5, 2)), 1, Date::Style::Month};
    } else {
        return std::nullopt;
    }
    const std::chrono::year_month_day ymd{std::chrono::year{date.year}, std::chrono::month{date.month},
                                          std::chrono::day{date.day}};
    if (!ymd.ok()) return std::nullopt;
    return date;
}

// Days since 1970-01-01, so the difference of two results is the number of days between the labels
// across month and year ends.
long DayNumber(const Date& date) {
    const std::chrono::sys_days days{std::chrono::year{date.year} / std::chrono::month{date.month} /
                                     std::chrono::day{date.day}};
    return static_cast<long>(days.time_since_epoch().count());
}

// Months counted from year 0 with January as 0: 2001-12 gives 2001 * 12 + 11 = 24023.
// TimeAxis::Next takes this apart again with / 12 and % 12 + 1, so the two must change together.
long MonthNumber(const Date& date) { return long{date.year} * 12 + static_cast<long>(date.month) - 1; }

// Writes a label in the style that ParseDate recognised, so continued labels look like those of
// the file. The Month style leaves the day out.
std::string FormatDate(int year, unsigned month, unsigned day, Date::Style style) {
    char text[32];
    if (style == Date::Style::Dashed) {
        std::snprintf(text, sizeof text, "%04d-%02u-%02u", year, month, day);
    } else if (style == Date::Style::Compact) {
        std::snprintf(text, sizeof text, "%04d%02u%02u", year, month, day);
    } else {
        std::snprintf(text, sizeof text, "%04d-%02u", year, month);
    }
    return text;
}

// The most common of the steps between neighbours, and whether every step is a multiple of it
// no larger than a few of it (a missing row or two is fine, a shuffled column is not).
std::optional<long> SteadyStep(const std::vector<long>& points) {
    if (points.size() < 2) return std::nullopt;
    std::map<long, long> counts;
    // Counts how often each gap occurs; the map keeps the gaps in ascending order.
    for (std::size_t i = 1; i < points.size(); ++i) ++counts[points[i] - points[i - 1]];
    // max_element returns the first of equal counts, so on a tie the smallest gap becomes the
    // step.
    const auto common = std::max_element(counts.begin(), counts.end(),
                                         [](const auto& x, const auto& y) { return x.second < y.second; });
    const long step = common->first;
    // A most common gap of zero (repeated labels) or below (a falling column) gives no axis.
    if (step <= 0) return std::nullopt;
    for (const auto& [gap, count] : counts) {
        // Calendar steps wobble by a day or so (months, leap years); anything else breaks the axis.
        const bool near = std::labs(gap - step) * 10 <= step;
        // A single repeated or backward label is enough to refuse the column, however steady the
        // rest is.
        if (gap <= 0 || (!near && gap % step != 0)) return std::nullopt;
    }
    return step;
}

}  // namespace

// ParsePatternMap compares against these same words, so changing one makes existing map files
// unreadable. The return after the switch covers a value outside the enumeration.
const char* TransformName(Transform transform) {
    switch (transform) {
        case Transform::None: return "none";
        case Transform::Difference: return "difference";
        case Transform::SeasonalDifference: return "seasonal-difference";
        case Transform::ArResidual: return "ar-residual";
    }
    return "none";
}

std::string TimeAxis::Next(long k) const {
    if (kind == Kind::Number) {
        // The label may come from a map file, where ParsePatternMap does not check it, so it can
        // fail to parse here; the result is then empty.
        const auto last = ParseDecimal(this->last);
        if (!last) return "";
        char text[40];
        // Ten significant digits keep binary rounding out of the label: 0.3 plus one step of 0.1
        // prints as 0.4. Each label is computed from the last sample and k, so rounding does not
        // add up from step to step.
        std::snprintf(text, sizeof text, "%.10g", *last + static_cast<double>(k) * step);
        return text;
    }
    const auto date = ParseDate(last);
    if (!date) return "";
    // A YYYY-MM label can only move by months, so its step counts as months even when inMonths is
    // not set.
    if (inMonths || date->style == Date::Style::Month) {
        // From 2001-12 with a step of 1, k = 1 gives 24023 + 1 = 24024, which is year 2002 and
        // remainder 0, hence January.
        const long m = MonthNumber(*date) + k * static_cast<long>(step);
        const std::chrono::year_month ym{std::chrono::year{static_cast<int>(m / 12)},
                                         std::chrono::month{static_cast<unsigned>(m % 12 + 1)}};
        // The same day of the month, or the month's last where it is shorter.
        const unsigned lastDay = static_cast<unsigned>(std::chrono::year_month_day_last{ym.year(), std::chrono::month_day_last{ym.month()}}.day());
        return FormatDate(static_cast<int>(ym.year()), static_cast<unsigned>(ym.month()), std::min(date->day, lastDay),
                          date->style);
    }
    const std::chrono::sys_days days{std::chrono::days{DayNumber(*date) + k * static_cast<long>(step)}};
    const std::chrono::year_month_day ymd{days};
    return FormatDate(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                      date->style);
}

// Dates are tried before numbers, so eight digits that form valid dates are treated as days where
// those are steady.
std::optional<TimeAxis> TimeAxisOf(const std::vector<std::string>& labels) {
    if (labels.size() < 2) return std::nullopt;
    std::vector<Date> dates;
    for (const std::string& label : labels) {
        const auto date = ParseDate(label);
        // Stopping early leaves dates shorter than labels, which is how the test below knows that
        // the column is not all dates of one style.
        if (!date || (!dates.empty() && date->style != dates.front().style)) break;
        dates.push_back(*date);
    }
    TimeAxis axis;
    axis.last = labels.back();
    if (dates.size() == labels.size()) {
        axis.kind = TimeAxis::Kind::Date;
        std::vector<long> days, months;
        for (const Date& date : dates) days.push_back(DayNumber(date)), months.push_back(MonthNumber(date));
        // Also true for each YYYY-MM column, since ParseDate gives all of them day 1.
        const bool sameDay = std::all_of(dates.begin(), dates.end(), [&](const Date& d) { return d.day == dates[0].day; });
        // Monthly data falls on the same day of every month; days then step unevenly.
        if (const auto step = sameDay ? SteadyStep(months) : std::nullopt; step) {
            axis.step = static_cast<double>(*step), axis.inMonths = true;
            return axis;
        }
        // Reached when the day of the month varies or the months are not steady, as with daily or
        // weekly samples.
        if (const auto step = SteadyStep(days)) {
            axis.step = static_cast<double>(*step);
            return axis;
        }
        // Compact dates are numbers too, but not steady ones across a month's end.
    }
    std::vector<double> numbers;
    for (const std::string& label : labels) {
        const auto number = ParseDecimal(label);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    // Unlike SteadyStep, the first gap is the step here, and the others must be whole multiples of
    // it: 1970, 1971, 1973 passes with step 1, but 1970, 1972, 1973 fails because its second ratio
    // is 0.5.
    const double step = numbers[1] - numbers[0];
    // Written as a negation so that a NaN is refused too.
    if (!(step > 0)) return std::nullopt;
    for (std::size_t i = 1; i < numbers.size(); ++i) {
        const double gap = numbers[i] - numbers[i - 1];
        const double ratio = gap / step;
        // The tolerance is relative to the step and absorbs the rounding of decimal labels such as
        // 0.1, 0.2, 0.3. The gap is tested separately because a ratio of 0 or -1 is whole as well.
        if (!(gap > 0) || std::fabs(ratio - std::round(ratio)) > 1e-6) return std::nullopt;
    }
    axis.kind = TimeAxis::Kind::Number;
    axis.step = step;
    return axis;
}

// Base looks back exactly this far, so a new transform needs its lag here as well as its case
// there. Restore and ParsePatternMap both depend on the number.
std::size_t PatternMap::HistoryNeeded() const {
    switch (transform) {
        case Transform::None: return 0;
        case Transform::Difference: return 1;
        case Transform::SeasonalDifference: return static_cast<std::size_t>(period);
        case Transform::ArResidual: return ar.size();
    }
    return 0;
}

double PatternMap::Base(std::span<const double> values, std::size_t t) const {
    switch (transform) {
        case Transform::None: return 0;
        case Transform::Difference: return values[t - 1];
        case Transform::SeasonalDifference: return values[t - static_cast<std::size_t>(period)];
        case Transform::ArResidual: break;
    }
    // ArResidual leaves the switch for this model. ar[0] belongs to the newest value: with
    // intercept 1, ar {0.5, 0.25} and values ending in 8, 4, the base is 1 + 0.5 * 4 + 0.25 * 8 =
    // 5.
    double base = intercept;
    for (std::size_t i = 0; i < ar.size(); ++i) base += ar[i] * values[t - 1 - i];
    return base;
}

std::vector<double> PatternMap::Restore(std::span<const double> before, std::span<const double> values) const {
    if (transform == Transform::None) return {values.begin(), values.end()};
    // The undo runs on the known values followed by the restored ones.
    const std::size_t need = HistoryNeeded();
    // Only the tail of `before` that the transform looks back on is copied. The min keeps the
    // iterator inside `before`, but Base still needs the full HistoryNeeded() values.
    std::vector<double> series(before.end() - static_cast<std::ptrdiff_t>(std::min(need, before.size())), before.end());
    const std::size_t start = series.size();
    // Each restored value becomes history for the next, so the steps must run in time order. For
    // Difference with 10 as the last known value, the forecasts 1 and 2 become 11 and then 13. The
    // span is made anew for each call, since push_back may move the vector's storage.
    for (const double value : values) series.push_back(Base(series, series.size()) + value);
    // The known values in front served only as a start and are left out, so the result has one
    // entry per forecast value.
    return {series.begin() + static_cast<std::ptrdiff_t>(start), series.end()};
}

// For shape 'b', A = 1 and margin 10, free is 2 * 10 / 100 = 0.2 and the usable range is -0.8 to
// 0.8. Samples from 0 to 16 then get scale 16 / 1.6 = 10 and offset 0 + 0.8 * 10 = 8.
// Precondition: A above 0 and margin below 50, otherwise hi - lo is not positive.
PatternMap ScaleInto(double lowest, double highest, char shape, double A, double margin) {
    // The activation reaches its ends only for infinite sums: the margin keeps the samples inside.
    const double bottom = shape == 'a' ? -A / 4 : -A;
    const double free = (A - bottom) * margin / 100;
    const double lo = bottom + free, hi = A - free;
    PatternMap map;
    if (highest > lowest) {
        map.scale = (highest - lowest) / (hi - lo);
        map.offset = lowest - lo * map.scale;
    } else {
        // Dividing by a zero spread is avoided: scale stays 1, and the offset makes the middle of
        // the range map back to the constant.
        map.offset = lowest - (lo + hi) / 2;
    }
    map.activation = shape;
    return map;
}

std::string MapFileName(const std::string& patternFile) { return patternFile + ".map"; }

std::string PatternMapLine(const PatternMap& map) {
    const std::string scale = Shortest(map.scale), offset = Shortest(map.offset);
    // A negative offset is written as a subtraction: scale 2 and offset -5 give "2 -5  (original
    // units = 2 * value - 5)". ParsePatternMap reads only the first two numbers, so the words in
    // brackets are for people.
    const std::string sum = map.offset < 0 ? " - " + Shortest(-map.offset) : " + " + offset;
    return scale + " " + offset + "  (original units = " + scale + " * value" + sum + ")\n";
}

std::string PatternMapText(const PatternMap& map) {
    std::string text = PatternMapLine(map);
    // One word after another: a line is a key word and its values, separated by single blanks.
    const auto line = [&](std::initializer_list<std::string> words) {
        const char* separator = "";
        for (const std::string& word : words) text.append(separator).append(word), separator = " ";
        text.push_back('\n');
    };
    if (map.activation != 0) line({"activation", std::string(1, map.activation)});
    // The name and its parameters are joined with blanks into one string, which the reader splits
    // again: "transform ar-residual 1 0.5 0.25" is intercept 1 and two coefficients, newest first.
    std::string transform = TransformName(map.transform);
    if (map.transform == Transform::SeasonalDifference) transform.append(" ").append(std::to_string(map.period));
    if (map.transform == Transform::ArResidual) {
        transform.append(" ").append(Shortest(map.intercept));
        for (const double a : map.ar) transform.append(" ").append(Shortest(a));
    }
    line({"transform", transform});
    if (!map.history.empty()) {
        std::string values;
        for (const double v : map.history) values.append(values.empty() ? "" : " ").append(Shortest(v));
        line({"history", values});
    }
    if (map.time) {
        const TimeAxis& t = *map.time;
        const bool date = t.kind == TimeAxis::Kind::Date;
        // The unit is attached to a date's step, as in "time date 2001-12 1m"; a number's step has
        // none. The reader wants exactly three words after the key.
        line({"time", date ? "date" : "number", t.last, Shortest(t.step).append(date ? (t.inMonths ? "m" : "d") : "")});
    }
    if (!map.gaps.empty()) line({"gaps", map.gaps, std::to_string(map.gapsFilled)});
    return text;
}

std::optional<PatternMap> ParsePatternMap(const std::string& text, const std::string& name, std::string& problem) {
    problem.clear();
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    std::istringstream first(line);
    std::string words[2];
    first >> words[0] >> words[1];
    const auto scale = ParseDecimal(words[0]), offset = ParseDecimal(words[1]);
    if (!scale || !offset) {
        problem = name + " does not begin with two numbers (scale and offset)";
        return std::nullopt;
    }
    PatternMap map;
    map.scale = *scale, map.offset = *offset;
    // Counting starts at 2 because the first line is already read. Blank lines are skipped but
    // still counted, so messages give the line's true place in the file.
    for (long lineNumber = 2; std::getline(lines, line); ++lineNumber) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream in(line);
        std::string key;
        if (!(in >> key)) continue;
        std::vector<std::string> rest;
        for (std::string word; in >> word;) rest.push_back(word);
        const std::string where = name + ":" + std::to_string(lineNumber) + ": ";
        std::vector<double> numbers;
        // Stays true for a line without values, so each branch that needs a value must check the
        // count as well.
        bool allNumbers = true;
        for (const std::string& word : rest) {
            const auto number = ParseDecimal(word);
            if (number) numbers.push_back(*number);
            allNumbers = allNumbers && number;
        }
        if (key == "activation") {
            if (rest.size() != 1 || (rest[0] != "a" && rest[0] != "b")) {
                problem = where + "the activation is \"a\" or \"b\"";
                return std::nullopt;
            }
            map.activation = rest[0][0];
        } else if (key == "transform") {
            const std::string kind = rest.empty() ? "" : rest[0];
            // The first word names the transform and is no number, so the collection starts over
            // from the second.
            numbers.clear();
            allNumbers = true;
            for (std::size_t i = 1; i < rest.size(); ++i) {
                const auto number = ParseDecimal(rest[i]);
                if (number) numbers.push_back(*number);
                allNumbers = allNumbers && number;
            }
            if (kind == "none" && rest.size() == 1) {
                map.transform = Transform::None;
            } else if (kind == "difference" && rest.size() == 1) {
                map.transform = Transform::Difference;
            } else if (kind == "seasonal-difference" && rest.size() == 2 && allNumbers && numbers[0] >= 1 &&
                       numbers[0] <= 16382 && numbers[0] == std::floor(numbers[0])) {
                map.transform = Transform::SeasonalDifference;
                // The condition above admits only whole periods from 1 to 16382, so the cast loses
                // nothing. It tests allNumbers before numbers[0], which guarantees that the
                // element exists.
                map.period = static_cast<int>(numbers[0]);
            } else if (kind == "ar-residual" && rest.size() >= 3 && allNumbers) {
                map.transform = Transform::ArResidual;
                map.intercept = numbers[0];
                // At least three words were required, so there is at least one coefficient after
                // the intercept.
                map.ar.assign(numbers.begin() + 1, numbers.end());
            } else {
                problem = where + "the transform is none, difference, seasonal-difference PERIOD or ar-residual "
                                  "INTERCEPT COEFFICIENTS...";
                return std::nullopt;
            }
        } else if (key == "history") {
            if (!allNumbers) {
                problem = where + "the history holds numbers only";
                return std::nullopt;
            }
            map.history = numbers;
        } else if (key == "time") {
            TimeAxis axis;
            const bool date = rest.size() == 3 && rest[0] == "date";
            std::string step = rest.size() == 3 ? rest[2] : "";
            // The unit is taken off before the step is parsed: "1m" becomes 1 with inMonths set. A
            // date step without a letter is accepted and means days.
            if (date && !step.empty() && (step.back() == 'd' || step.back() == 'm')) {
                axis.inMonths = step.back() == 'm';
                step.pop_back();
            }
            const auto value = ParseDecimal(step);
            // The word count is tested first, because rest[0] may not exist. The negated
            // comparison refuses zero, negative steps and NaN.
            if (rest.size() != 3 || (rest[0] != "number" && !date) || !value || !(*value > 0)) {
                problem = where + "the time axis is \"number LAST STEP\" or \"date LAST STEPd|STEPm\"";
                return std::nullopt;
            }
            axis.kind = date ? TimeAxis::Kind::Date : TimeAxis::Kind::Number;
            axis.last = rest[1];
            axis.step = *value;
            map.time = axis;
        } else if (key == "gaps") {
            if (rest.size() != 2 || (rest[0] != "interpolate" && rest[0] != "drop") || !ParseDecimal(rest[1])) {
                problem = where + "the gaps are \"interpolate COUNT\" or \"drop COUNT\"";
                return std::nullopt;
            }
            map.gaps = rest[0];
            map.gapsFilled = static_cast<long>(*ParseDecimal(rest[1]));
        }
    }
    // Checked after the last line because the history and transform lines may come in either
    // order. More history than needed is accepted, since Restore uses only the newest values.
    if (map.history.size() < map.HistoryNeeded()) {
        problem = name + ": the transform " + TransformName(map.transform) + " needs " +
                  std::to_string(map.HistoryNeeded()) + " values of history, and the map holds " +
                  std::to_string(map.history.size());
        return std::nullopt;
    }
    return map;
}

bool WritePatternMap(const std::string& patternFile, const PatternMap& map) {
    ReplacedFile file(MapFileName(patternFile));
    if (file.stream() == nullptr) return false;
    // The result of fputs is not looked at; Commit's return value is what tells the caller whether
    // the map was written.
    std::fputs(PatternMapText(map).c_str(), file.stream());
    return file.Commit();
}

std::optional<PatternMap> ReadPatternMap(const std::string& patternFile, std::string& problem) {
    problem.clear();
    const std::string name = MapFileName(patternFile);
    struct stat info {};
    // Having no map is no error, so `problem` stays empty, and that is how a caller tells this
    // case from a bad map. Other stat failures go on to the open, which supplies the reason.
    if (stat(name.c_str(), &info) != 0 && errno == ENOENT) return std::nullopt;
    // Cleared so that an errno left from earlier cannot be reported as the reason; if it is still
    // 0 after a refused open, the message says "a folder".
    errno = 0;
    File file = OpenForReading(name);
    if (!file) {
        problem = "can't open " + name + ": " + (errno != 0 ? std::strerror(errno) : "a folder");
        return std::nullopt;
    }
    // A map is a few lines; a longer file is not one.
    constexpr std::size_t kLongest = std::size_t{1} << 20;
    std::string text;
    // c is an int so that a byte of 255 stays distinct from EOF. Reading stops at 1048576 bytes,
    // which bounds the memory used, and what was read up to there is parsed.
    for (int c = 0; (c = std::fgetc(file.get())) != EOF && text.size() < kLongest;) text.push_back(static_cast<char>(c));
    return ParsePatternMap(text, name, problem);
}

}  // namespace bp
