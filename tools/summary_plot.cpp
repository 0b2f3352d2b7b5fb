/*
 * Turns the CSV text of a batch summary into a gnuplot script for one panel. ReadSummaryCsv only
 * splits the text into strings; SummaryPanel then finds its two columns by header name, leaves out
 * runs whose final error is not a finite number, and writes the remaining pairs as an inline data
 * block followed by the plot command. Whether the chosen column is numeric throughout decides
 * between a true x axis and one evenly spaced place per run.
 */
#include "tools/summary_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "formats/text_file.h"

namespace bp::plot {
namespace {

constexpr const char* kFinalError = "final error";

// Inside single quotes gnuplot reads a doubled quote as one, so it's becomes 'it''s'. Control
// characters turn into ? because a newline would end the command.
std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("''") : static_cast<unsigned char>(c) < 0x20 ? "?" : std::string(1, c);
    return out + "'";
}

// A string column of a data block: in double quotes, which it cannot hold itself.
std::string DataLabel(std::string text) {
    std::replace(text.begin(), text.end(), '"', '\'');
    std::replace_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, '?');
    return "\"" + text + "\"";
}

// An infinity or NaN is stored in value even though the result is false, so callers must test the
// result first.
bool Number(const std::string& text, double& value) {
    const std::optional<double> printed = PrintedNumber(text);
    if (printed) value = *printed;
    return printed && std::isfinite(*printed);
}

std::size_t Column(const SummaryTable& table, const std::string& name) {
    const auto it = std::find(table.columns.begin(), table.columns.end(), name);
    if (it != table.columns.end()) return static_cast<std::size_t>(it - table.columns.begin());
    std::string names;
    for (const std::string& column : table.columns) names += (names.empty() ? "" : ", ") + column;
    throw std::runtime_error("the summary has no column " + name + "; its columns: " + names);
}

}  // namespace

SummaryTable ReadSummaryCsv(const std::string& text) {
    SummaryTable table;
    std::vector<std::string> row;
    std::string field;
    // any records that the current line has had a quote or an ordinary character; without it a
    // last line of just "" and no newline would be lost.
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // A doubled quote is looked for before a closing one, so "a ""b""" reads as a "b".
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += '"', ++i;
            else if (c == '"') quoted = false;
            else field += c;
        } else if (c == '"') {
            quoted = any = true;
        } else if (c == ',') {
            row.push_back(field), field.clear();
        } else if (c == '\n') {
            // The row has at least one field here, even for a blank line, so the first line fills
            // columns and each later one goes to rows.
            row.push_back(field), field.clear();
            (table.columns.empty() ? table.columns : table.rows.emplace_back()) = row;
            row.clear();
            any = false;
        } else if (c != '\r') {
            field += c, any = true;
        }
    }
    // The last line may lack its newline.
    if (any || !field.empty() || !row.empty()) {
        row.push_back(field);
        (table.columns.empty() ? table.columns : table.rows.emplace_back()) = row;
    }
    return table;
}

std::string SummaryPanel(const SummaryTable& table, const std::string& name, const std::string& against, bool bars,
                         bool png) {
    const std::size_t x = Column(table, against), y = Column(table, kFinalError);
    std::vector<std::pair<std::string, double>> points;
    int missing = 0;
    bool numeric = true;
    for (const auto& row : table.rows) {
        double error = 0, ignored = 0;
        // The length test comes first because it guards both row[y] here and row[x] below.
        if (row.size() <= std::max(x, y) || !Number(row[y], error)) {
            ++missing;
            continue;
        }
        // One label that is not a number makes the whole column text; rows skipped above have no
        // say.
        numeric = numeric && Number(row[x], ignored);
        points.emplace_back(row[x], error);
    }
    if (points.empty()) throw std::runtime_error(name + " holds no run with a final error");
    // A logarithmic axis cannot show zero or less, so a single error of 0 keeps the axis linear.
    const bool positive = std::all_of(points.begin(), points.end(), [](const auto& p) { return p.second > 0; });

    std::string script = "$summary << EOD\n";
    for (const auto& [label, error] : points) {
        char value[64];
        std::snprintf(value, sizeof value, "%.9g", error);
        script += (numeric ? label : DataLabel(label)) + " " + value + "\n";
    }
    script += "EOD\n";
    std::string title = "final error against " + against + ": " + name;
    if (missing > 0) title += " (" + std::to_string(missing) + " without a final error)";
    script += "set title " + Quoted(title) + "\n";
    script += "set xlabel " + Quoted(against) + "\n";
    script += png ? "set ylabel 'final error'\n" : "unset ylabel\n";
    if (positive) script += "set logscale y\nset format y '%g'\n";
    // Bars take this branch even for numbers: values 1, 10 and 100 stand at places 0, 1 and 2.
    if (bars || !numeric) {
        // One bar (or point) per run in the summary's order, labelled with its value of the column.
        script += "set style fill solid 0.6\nset boxwidth 0.7\nset xtics rotate by -45\n";
        // Column 0 is gnuplot's row count from 0, so three runs get the range -0.5 to 2.5, half a
        // place of margin at either end.
        script += "set xrange [-0.5:" + std::to_string(points.size()) + "-0.5]\n";
        script += std::string("plot $summary using 0:2:xtic(1) with ") + (bars ? "boxes" : "points pt 7") +
                  " lt 1 notitle\n";
    } else {
        script += "set offsets graph 0.05, graph 0.05, 0, 0\n";
        script += "plot $summary using 1:2 with points pt 7 ps 1.5 lt 1 notitle\n";
    }
    script += "unset logscale y\nunset xtics\nset xtics\nset offsets 0, 0, 0, 0\n";
    return script;
}

}  // namespace bp::plot
