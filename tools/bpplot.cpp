// bpplot: pictures of a training run, drawn by gnuplot. From an error log the learning curve (the
// logged error against the epoch, log scale); from a results file and its pattern file the targets
// and the network's outputs against the pattern number; both side by side when given both. A PNG
// when an output file is named, a plot in characters on standard output when not.
//
// The files are read here, with the trainers' own readers, not by gnuplot, so that what they may write (nan, inf, a log
// with only its final line, a results file of one pattern or none) gives a plot or a clear
// message, never a gnuplot error. The script and its data go to gnuplot through a pipe.
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/decimal.h"
#include "formats/error_log.h"
#include "formats/output_stream.h"
#include "formats/escaped_text.h"
#include "formats/pattern_file.h"
#include "formats/pattern_map.h"
#include "formats/replaced_file.h"
#include "formats/results_file.h"
#include "formats/scanner.h"
#include "formats/text_file.h"
#include "tools/summary_plot.h"

extern char** environ;

namespace {

const char* programe = "bpplot";

struct Failure {
    std::string message;
    bool showUsage = false;
};

[[noreturn]] void Fail(std::string message) { throw Failure{std::move(message)}; }
[[noreturn]] void FailUsage(std::string message) { throw Failure{std::move(message), true}; }

[[noreturn]] void FailToRead(const std::string& name) {
    Fail("can't read " + name + ": " + (errno != 0 ? std::strerror(errno) : "not a file"));
}

void PrintUsage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: %s [-o picture.png] [-s WIDTHxHEIGHT] [--forecast FILE] [--raw] [errorlog] [results patterns]\n",
                 programe);
    std::fprintf(out, "       %s --follow [-s WIDTHxHEIGHT] errorlog\n", programe);
    std::fprintf(out, "       %s [-o picture.png] [-s WIDTHxHEIGHT] --summary FILE [--against COLUMN] [--bars]\n", programe);
    std::fputs(" errorlog         => the learning curve: logged error against epoch, log scale\n", out);
    std::fputs(" results patterns => targets and outputs against the pattern number\n", out);
    std::fputs(" patterns         => with --forecast and no results: the signal alone (for bpfit's ensembles)\n", out);
    std::fputs(" -o picture.png   => write a PNG (else a plot in characters on standard output)\n", out);
    std::fputs(" -s WIDTHxHEIGHT  => size in pixels, or in characters without -o\n", out);
    std::fputs(" --forecast FILE  => a forecast from bpforecast, drawn after the signal\n", out);
    std::fputs(" --raw            => the pattern file's own values, even where PATTERNFILE.map exists\n", out);
    std::fputs(" --follow         => redraw the learning curve about once a second until the run ends\n", out);
    std::fputs(" --summary FILE   => final errors of a batch summary, against a column (default run)\n", out);
}

// More than any error log (32,767 epochs) or results file of one output unit (16,382 patterns)
// can hold, however large their values: a larger file is no plot, and must not fill the memory.
constexpr std::size_t kLargestInput = std::size_t{64} << 20;

// At most `limit` bytes of a file; `more` tells whether it goes on.
std::string ReadUpTo(const std::string& name, std::size_t limit, bool& more) {
    errno = 0;
    bp::File file = bp::OpenForReading(name);
    if (!file) FailToRead(name);
    std::string text;
    char buffer[65536];
    std::size_t got;
    while (text.size() <= limit && (got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
        text.append(buffer, got);
    if (std::ferror(file.get())) FailToRead(name);
    more = text.size() > limit;
    if (more) text.resize(limit);
    return text;
}

std::string ReadWhole(const std::string& name) {
    bool more = false;
    std::string text = ReadUpTo(name, kLargestInput, more);
    if (more) Fail(name + " is larger than 64 MiB: more than an error log or results file holds");
    return text;
}

struct Forecast {
    std::string name;
    std::vector<double> patterns;
    std::vector<std::vector<double>> outputs;  // per step, every output (or the median, low and high)
    std::vector<std::string> labels;           // the steps' dates or years, where the map has a time axis
    bool bounds = false;                       // an ensemble's lines with bounds: median, low, high
};

struct Signal {
    std::string resultsName, patternsName;  // no results: the pattern file alone, beside a forecast
    bp::ResultsTable results;
    std::vector<std::vector<float>> targets;  // pattern 1 onwards
    std::optional<bp::PatternMap> map;        // values shown in the signal's original units
    std::optional<Forecast> forecast;
};

std::string Number(double value);

// ---- the signal in its original units, and its forecast ----

// With the map that bpimport wrote beside the pattern file, targets and outputs are shown as the
// signal was measured; a forecast from bpforecast is in those units too unless made with --raw.
void ReadMap(Signal& s) {
    std::string problem;
    s.map = bp::ReadPatternMap(s.patternsName, problem);
    if (!problem.empty()) Fail(problem);
}

double Shown(const Signal& s, double value) { return s.map ? s.map->Original(value) : value; }

std::optional<double> ForecastNumber(std::string_view word) {
    if (word == "nan" || word == "-nan") return NAN;
    if (word == "inf") return INFINITY;
    if (word == "-inf") return -INFINITY;
    return bp::ParseDecimal(word);
}

// bpforecast's lines: a pattern number (or, where the map has a time axis, the step's date or
// year), then one value per output, or an ensemble's median, low and high. Labelled steps follow
// the data's last pattern, `last`, one a line.
Forecast ReadForecast(const std::string& name, std::size_t nOutputs, bool labelled, double last) {
    const std::string text = ReadWhole(name);
    Forecast f{name, {}, {}, {}, false};
    std::size_t lineNumber = 0, at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = std::string_view(text).substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        std::vector<double> numbers;
        std::size_t w = 0;
        while ((w = line.find_first_not_of(" \t\r", w)) != std::string_view::npos) {
            const std::size_t e = std::min(line.find_first_of(" \t\r", w), line.size());
            const std::string_view word = line.substr(w, e - w);
            if (labelled && numbers.empty() && f.labels.size() == f.patterns.size()) {
                f.labels.emplace_back(word);
                numbers.push_back(last + static_cast<double>(f.labels.size()));
                w = e;
                continue;
            }
            const auto number = ForecastNumber(word);
            if (!number) Fail(name + ":" + std::to_string(lineNumber) + ": \"" + std::string(word) + "\" is not a number");
            numbers.push_back(*number);
            w = e;
        }
        if (numbers.empty()) continue;
        const bool bounds = nOutputs == 1 && numbers.size() == 4;
        if (numbers.size() != nOutputs + 1 && !bounds)
            Fail(name + ":" + std::to_string(lineNumber) + ": a forecast line holds a pattern number and " +
                 std::to_string(nOutputs) + (nOutputs == 1 ? " output" : " outputs") + ", as bpforecast writes it");
        if (!f.patterns.empty() && bounds != f.bounds)
            Fail(name + ":" + std::to_string(lineNumber) + ": lines with and without bounds");
        f.bounds = bounds;
        f.patterns.push_back(numbers[0]);
        f.outputs.emplace_back(numbers.begin() + 1, numbers.end());
    }
    if (f.patterns.empty()) Fail(name + " holds no forecast");
    return f;
}

// A pattern file of one output on its own: its values from pattern 1 on, as the trainers read them.
void ReadPatternsAlone(Signal& s) {
    errno = 0;
    bp::File file = bp::OpenForReading(s.patternsName);
    if (!file) FailToRead(s.patternsName);
    bp::Scanner in(file.get());
    s.results.nOutputNodes = 1;
    float value = 0, id = 0;
    for (bool first = true; in.ReadFloat(value) && in.ReadFloat(id); first = false) {
        if (!first) s.targets.push_back({value});
    }
    if (s.targets.empty()) Fail(s.patternsName + " holds no pattern after the amplitude");
}

// Whole-number ticks for a pattern axis: steps of 1, 2 or 5 times a power of ten.
std::string PatternTicks(double first, double last, bool png) {
    const double span = std::max(1.0, last - first);
    const double most = png ? 10 : 6;
    double step = 1;
    for (double scale = 1;; scale *= 10) {
        for (const double m : {1.0, 2.0, 5.0}) {
            step = m * scale;
            if (span / step <= most) return "set xtics " + Number(step) + "\nset mxtics 1\n";
        }
    }
}

// Read exactly as a trainer reads it, so the targets are the ones the run was compared with.
void ReadTargets(Signal& s) {
    errno = 0;
    bp::File file = bp::OpenForReading(s.patternsName);
    if (!file) FailToRead(s.patternsName);
    bp::Scanner in(file.get());
    const std::size_t nPatterns = s.results.rows.size() + 1;
    const int nO = s.results.nOutputNodes;
    bool identifiersMatch = true;
    for (std::size_t P = 0; P < nPatterns; ++P) {
        std::vector<float> target(static_cast<std::size_t>(nO), 0.0f);
        float id = 0;
        bp::ScanPattern(in, target.data(), nO, id);
        if (P == 0) continue;
        char written[64];
        std::snprintf(written, sizeof written, "%f", static_cast<double>(id));
        identifiersMatch = identifiersMatch && s.results.identifiers[P - 1] == written;
        s.targets.push_back(std::move(target));
    }
    if (!identifiersMatch)
        std::fprintf(stderr, "%s: warning: the identifiers in %s are not those of %s: is it the run's pattern file?\n",
                     programe, s.resultsName.c_str(), s.patternsName.c_str());
}

// ---- the gnuplot script ----

// Single-quoted gnuplot text: a quote is doubled; control characters would end the command.
std::string Quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "''";
        else if (static_cast<unsigned char>(c) < 0x20)
            out += '?';
        else
            out += c;
    }
    return out + "'";
}

std::string Number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// "not drawn: 2 nan, 1 inf", or empty when everything is drawn.
std::string NotDrawn(const std::vector<std::pair<int, const char*>>& counts) {
    std::string note;
    for (const auto& [count, what] : counts) {
        if (count == 0) continue;
        note += (note.empty() ? "not drawn: " : ", ") + std::to_string(count) + " " + what;
    }
    return note;
}

// What is not drawn goes under the title, where it overlaps nothing even in characters.
void Title(std::string& script, const std::string& title, const std::string& note) {
    script += "set title " + Quoted(title);
    if (!note.empty()) script += ".\"\\n\"." + Quoted(note);
    script += "\n";
}

// A label beside the axis costs a character plot the columns it needs; the title says enough.
void AxisLabels(std::string& script, const char* x, const char* y, bool png) {
    script += std::string("set xlabel '") + x + "'\n";
    script += png ? std::string("set ylabel '") + y + "'\n" : "unset ylabel\n";
}

const char* Style(std::size_t nPoints) { return nPoints <= 40 ? "linespoints" : "lines"; }

void CurvePanel(std::string& script, const std::string& name, const std::vector<bp::LogLine>& points, bool png) {
    int nNan = 0, nInf = 0, nZero = 0;
    double lo = INFINITY, hi = -INFINITY;
    script += "$curve << EOD\n";
    for (const bp::LogLine& p : points) {
        const bool drawn = std::isfinite(p.Error) && p.Error > 0;
        nNan += std::isnan(p.Error);
        nInf += std::isinf(p.Error);
        nZero += p.Error <= 0;
        if (drawn) lo = std::min(lo, p.Error), hi = std::max(hi, p.Error);
        script += std::to_string(p.Q) + " " + (drawn ? Number(p.Error) : "NaN") + "\n";
    }
    script += "EOD\n";
    const auto [first, last] = std::minmax_element(
        points.begin(), points.end(), [](const bp::LogLine& a, const bp::LogLine& b) { return a.Q < b.Q; });
    long x0 = first->Q, x1 = last->Q;
    if (x0 == x1) --x0, ++x1;
    Title(script, "learning curve: " + name, NotDrawn({{nNan, "nan"}, {nInf, "inf"}, {nZero, "zero"}}));
    AxisLabels(script, "epoch", "logged error", png);
    script += "set logscale y\nset format y '%g'\n";
    script += "set xrange [" + std::to_string(x0) + ":" + std::to_string(x1) + "]\n";
    if (lo > hi) {
        script += "set yrange [0.001:1]\n";
        script += "set label 2 'no error value to draw' at graph 0.5, graph 0.5 center\nplot NaN notitle\n";
    } else {
        // Whole decades around the values, at least one.
        double y0 = std::pow(10.0, std::floor(std::log10(lo))), y1 = std::pow(10.0, std::ceil(std::log10(hi)));
        if (y0 >= y1) y0 /= 10, y1 *= 10;
        script += "set yrange [" + Number(y0) + ":" + Number(y1) + "]\n";
        script += std::string("plot $curve using 1:2 with ") + Style(points.size()) + " lt 1 lw 2 title 'error'\n";
    }
    script += "unset logscale y\nunset label\nset format y '% h'\n";
}

void SignalPanel(std::string& script, const Signal& s, bool png) {
    const bp::ResultsTable& r = s.results;
    const bool outputs = !s.resultsName.empty();
    const std::size_t n = outputs ? r.rows.size() : s.targets.size();
    int nNanOut = 0, nInfOut = 0, nBadTarget = 0;
    double lo = INFINITY, hi = -INFINITY;
    // A value gnuplot cannot place is written NaN, which breaks the line there.
    auto Cell = [&](double value, int& nNan, int& nInf) {
        script += ' ';
        if (!std::isfinite(value)) {
            ++(std::isnan(value) ? nNan : nInf);
            script += "NaN";
            return;
        }
        lo = std::min(lo, value), hi = std::max(hi, value);
        script += Number(value);
    };
    script += "$signal << EOD\n";
    for (std::size_t P = 1; P <= n; ++P) {
        script += std::to_string(P);
        for (int J = 0; J < r.nOutputNodes; ++J) {
            Cell(Shown(s, s.targets[P - 1][static_cast<std::size_t>(J)]), nBadTarget, nBadTarget);
            if (outputs) Cell(Shown(s, r.rows[P - 1][static_cast<std::size_t>(J)]), nNanOut, nInfOut);
        }
        script += "\n";
    }
    script += "EOD\n";
    double lastPattern = static_cast<double>(n);
    if (s.forecast) {
        script += "$forecast << EOD\n";
        for (std::size_t k = 0; k < s.forecast->patterns.size(); ++k) {
            script += Number(s.forecast->patterns[k]);
            for (const double v : s.forecast->outputs[k]) Cell(v, nNanOut, nInfOut);
            script += "\n";
            lastPattern = std::max(lastPattern, s.forecast->patterns[k]);
        }
        script += "EOD\n";
        // A mark between the last pattern of the data and the first of the forecast.
        script += "set arrow 1 from first " + Number(n + 0.5) + ", graph 0 to first " + Number(n + 0.5) +
                  ", graph 1 nohead dt 3\n";
        script += "set label 3 'data ends' at first " + Number(n + 0.5) + ", graph 0.95 right offset -1,0\n";
    }
    script += PatternTicks(1, lastPattern, png);
    // The forecast's last step named by its date or year (the first would crowd the data's end).
    if (s.forecast && !s.forecast->labels.empty()) {
        const Forecast& f = *s.forecast;
        script += "set xtics add ('" + f.labels.back() + "' " + Number(f.patterns.back()) + ")\n";
    }
    Title(script,
          (outputs ? "continued signal: " + s.resultsName + ", " : "signal: ") + s.patternsName +
              (s.forecast ? ", " + s.forecast->name : "") +
              (s.map ? " (original units)" : ""),
          NotDrawn({{nNanOut, "nan outputs"}, {nInfOut, "inf outputs"}, {nBadTarget, "targets beyond float"}}));
    AxisLabels(script, "pattern", "value", png);
    script += n <= 1 && !s.forecast ? "set xrange [0:2]\n" : "set xrange [1:" + Number(lastPattern) + "]\n";
    if (lo > hi) {
        script += "set yrange [-1:1]\n";
        const char* why = n == 0 ? "one pattern only: nothing to draw" : "no finite value to draw";
        script += std::string("set label 2 '") + why + "' at graph 0.5, graph 0.5 center\nplot NaN notitle\n";
    } else {
        const double pad = hi > lo ? (hi - lo) * 0.08 : std::max(1.0, std::fabs(hi)) * 0.5;
        script += "set yrange [" + Number(lo - pad) + ":" + Number(hi + pad) + "]\n";
        script += "plot";
        for (int J = 0; J < r.nOutputNodes; ++J) {
            const std::string unit = r.nOutputNodes == 1 ? "" : " " + std::to_string(J);
            if (!outputs) {
                script += std::string(" $signal using 1:2 with ") + Style(n) + " lt 1 lw 2 title 'signal'";
                continue;
            }
            script += std::string(J == 0 ? " " : ", ") + "$signal using 1:" + std::to_string(2 * J + 2) + " with " +
                      Style(n) + " lt " + std::to_string(2 * J + 1) + " dt 2 lw 2 title 'target" + unit + "'";
            script += ", $signal using 1:" + std::to_string(2 * J + 3) + " with " + Style(n) + " lt " +
                      std::to_string(2 * J + 2) + " lw 2 title 'output" + unit + "'";
        }
        for (int J = 0; s.forecast && J < r.nOutputNodes; ++J) {
            const std::string unit = r.nOutputNodes == 1 ? "" : " " + std::to_string(J);
            script += ", $forecast using 1:" + std::to_string(J + 2) + " with " + Style(s.forecast->patterns.size()) +
                      " lt " + std::to_string(2 * r.nOutputNodes + J + 1) + " lw 2 title 'forecast" + unit + "'";
        }
        if (s.forecast && s.forecast->bounds) {
            for (const int column : {3, 4})
                script += ", $forecast using 1:" + std::to_string(column) + " with lines lt 3 dt 3 lw 1 " +
                          (column == 3 ? "title 'bounds'" : "notitle");
        }
        script += "\n";
    }
    script += "unset label\nunset arrow\nset xtics autofreq\n";
}

std::string SummaryScript(const std::string& name, const std::string& against, bool bars, bool png) {
    try {
        return bp::plot::SummaryPanel(bp::plot::ReadSummaryCsv(ReadWhole(name)), name, against, bars, png);
    } catch (const std::runtime_error& error) {
        Fail(error.what());
    }
}

// ---- running gnuplot ----

// Writes the script to gnuplot's standard input, with gnuplot's standard output on outFd.
void RunGnuplot(const std::string& script, int outFd) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) Fail(std::string("can't start gnuplot: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    char arg0[] = "gnuplot", arg1[] = "-d";  // -d: no user's init file changes the picture
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[0]);
    if (spawned != 0) {
        close(pipeFds[1]);
        if (spawned == ENOENT) Fail("gnuplot not found: install it (Debian: gnuplot-nox)");
        Fail(std::string("can't start gnuplot: ") + std::strerror(spawned));
    }
    std::size_t done = 0;
    while (done < script.size()) {
        const ssize_t n = write(pipeFds[1], script.data() + done, script.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // gnuplot has gone; its status tells
        done += static_cast<std::size_t>(n);
    }
    close(pipeFds[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || done < script.size()) Fail("gnuplot could not draw the plot");
}

struct Size {
    int width, height;
};

std::optional<Size> ParseSize(std::string_view text, bool png) {
    const std::size_t x = text.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    Size size{};
    const std::string_view w = text.substr(0, x), h = text.substr(x + 1);
    const auto [we, werr] = std::from_chars(w.data(), w.data() + w.size(), size.width);
    const auto [he, herr] = std::from_chars(h.data(), h.data() + h.size(), size.height);
    if (werr != std::errc() || herr != std::errc() || we != w.data() + w.size() || he != h.data() + h.size())
        return std::nullopt;
    const bool fits = png ? size.width >= 100 && size.width <= 10000 && size.height >= 100 && size.height <= 10000
                          : size.width >= 30 && size.width <= 1000 && size.height >= 10 && size.height <= 500;
    if (!fits) return std::nullopt;
    return size;
}

// The terminal's width when standard output is one, so the plot fills it without wrapping.
Size TerminalSize() {
    Size size{80, 24};
    winsize ws{};
    if (isatty(1) && ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 30 && ws.ws_row >= 10) {
        size = {ws.ws_col, ws.ws_row};
    } else if (const char* columns = std::getenv("COLUMNS")) {
        const int c = std::atoi(columns);
        if (c >= 30 && c <= 1000) size.width = c;
    }
    --size.width;  // a full-width line would wrap on some terminals
    --size.height;
    return size;
}

Size ChosenSize(const std::optional<std::string>& sizeText, bool png, int panels) {
    if (sizeText) {
        const auto parsed = ParseSize(*sizeText, png);
        if (!parsed)
            Fail("size must be WIDTHxHEIGHT, " +
                 std::string(png ? "100 to 10000 pixels each" : "30 to 1000 columns and 10 to 500 lines") + ", not " +
                 *sizeText);
        return *parsed;
    }
    if (png) return {panels == 2 ? 1400 : 800, 500};
    return TerminalSize();
}

std::string Preamble(const Size& size, bool png) {
    std::string script;
    if (png)
        script += "set terminal pngcairo size " + std::to_string(size.width) + "," + std::to_string(size.height) +
                  " noenhanced font 'sans,10'\n";
    else
        script += "set terminal dumb size " + std::to_string(size.width) + "," + std::to_string(size.height) + "\n";
    script += "set termoption noenhanced\nset grid\n";
    script += png ? "set key top right opaque\n" : "set key top right\n";
    return script;
}

// gnuplot draws into a file of our own. The character plot is tidied on its way to the terminal
// (gnuplot begins it with a form feed, which would clear some terminals, and leaves its last line
// open); a picture replaces the named file only once it is whole.
bp::File Drawn(const std::string& script) {
    std::FILE* plot = std::tmpfile();
    if (plot == nullptr) Fail(std::string("can't make a temporary file: ") + std::strerror(errno));
    bp::File drawn(plot);
    RunGnuplot(script, fileno(plot));
    std::rewind(plot);
    return drawn;
}

// What gnuplot made must be whole before anything shows it or replaces a picture with it: gnuplot
// can end with status 0 after a write that failed (a full disk, a file-size limit). A PNG ends with
// its IEND chunk; a character plot holds a line for each of its rows.
void CheckDrawn(std::FILE* plot, bool png, const Size& size) {
    std::string head, tail;
    char buffer[65536];
    std::size_t got = 0, lines = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, plot)) > 0) {
        if (head.size() < 8) head.append(buffer, std::min<std::size_t>(got, 8 - head.size()));
        tail = (tail + std::string(buffer, got)).substr(tail.size() + got > 12 ? tail.size() + got - 12 : 0);
        lines += static_cast<std::size_t>(std::count(buffer, buffer + got, '\n'));
    }
    const bool read = std::ferror(plot) == 0;
    std::rewind(plot);
    if (!read) Fail(std::string("can't read gnuplot's picture back: ") + std::strerror(errno));
    static constexpr char kSignature[] = "\x89PNG\r\n\x1a\n";
    static constexpr char kEnd[] = "\0\0\0\0IEND\xae\x42\x60\x82";
    if (png && (head != std::string_view(kSignature, 8) || tail != std::string_view(kEnd, 12)))
        Fail("gnuplot's picture is cut short (no IEND chunk): /tmp, where it draws, is full, or a file-size limit "
             "(ulimit -f) stopped it; nothing was replaced");
    if (!png && lines + 1 < static_cast<std::size_t>(size.height))
        Fail("gnuplot's plot is cut short (" + std::to_string(lines) + " of " + std::to_string(size.height) +
             " lines): /tmp, where it draws, is full, or a file-size limit (ulimit -f) stopped it");
}

void PrintCharacterPlot(std::FILE* plot) {
    int c = 0, last = '\n';
    while ((c = std::getc(plot)) != EOF) {
        if (c != '\f') std::putchar(last = c);
    }
    if (last != '\n') std::putchar('\n');
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        Fail(std::string("can't write the plot: ") + std::strerror(errno));
}

// ---- following a run ----

// Whether a log's last line is its final one. The trainers write no marker, but the final line
// is the only one that reaches the epoch limit, repeats the epoch before it (a stop at the
// threshold on a report epoch), or falls off the report period (Esc, or a stop after E).
bool LogEnded(std::string_view text, const std::vector<bp::LogLine>& lines) {
    if (lines.empty()) return false;
    const long last = lines.back().Q;
    const std::size_t at = text.find("\n  epochs: ");
    if (at != std::string_view::npos && last >= std::atol(std::string(text.substr(at + 11, 12)).c_str())) return true;
    if (lines.size() >= 2 && lines[lines.size() - 2].Q == last) return true;
    if (lines.size() >= 3) {
        const long period = lines[1].Q - lines[0].Q;
        if (period > 0 && last % period != 0) return true;
    }
    return false;
}

// Redraws the learning curve whenever the log grows, until its final line is written.
int Follow(const std::string& name, const std::optional<std::string>& sizeText) {
    const Size size = ChosenSize(sizeText, false, 1);
    const bool terminal = isatty(1) != 0;
    std::string shown;
    bool waitingShown = false;
    for (;;) {
        std::string text;
        if (struct stat info {}; stat(name.c_str(), &info) == 0 || errno != ENOENT) text = ReadWhole(name);
        if (!text.empty() && !bp::IsErrorLog(text) && text.size() >= 24) Fail(name + " is not an error log");
        const std::vector<bp::LogLine> lines = bp::ScanLogLines(text);
        if (!lines.empty() && text != shown) {
            std::string script = Preamble(size, false);
            CurvePanel(script, name, lines, false);
            // Each plot replaces the one before on a terminal; elsewhere they follow each other.
            const bp::File drawn = Drawn(script);
            CheckDrawn(drawn.get(), false, size);
            if (terminal) std::fputs("\033[H\033[J", stdout);
            PrintCharacterPlot(drawn.get());
            shown = text;
        } else if (lines.empty() && !waitingShown) {
            std::fprintf(stderr, "%s: waiting for the first error line of %s\n", programe, name.c_str());
            waitingShown = true;
        }
        if (LogEnded(text, lines)) return 0;
        const timespec second{1, 0};
        nanosleep(&second, nullptr);
    }
}

int Main(int argc, char** argv) {
    std::optional<std::string> output;
    std::optional<std::string> sizeText;
    std::optional<std::string> forecastName;
    bool raw = false, follow = false;
    std::vector<std::string> files;
    std::optional<std::string> summary;
    std::string against = "run";
    bool bars = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "-h" || word == "--help") {
            PrintUsage(stdout);
            return 0;
        }
        if (word == "--summary" || word == "--against") {
            if (i + 1 >= argc) FailUsage("option " + std::string(word) + " needs a value");
            if (word == "--summary") summary = argv[++i];
            else against = argv[++i];
        } else if (word == "--bars") {
            bars = true;
        } else if (word == "--forecast") {
            if (i + 1 >= argc) FailUsage("option --forecast needs a value");
            forecastName = argv[++i];
        } else if (word == "--raw") {
            raw = true;
        } else if (word == "--follow") {
            follow = true;
        } else if (word.size() >= 2 && word[0] == '-' && (word[1] == 'o' || word[1] == 's')) {
            std::string value(word.substr(2));
            if (value.empty()) {
                if (i + 1 >= argc) FailUsage("option " + std::string(word) + " needs a value");
                value = argv[++i];
            }
            (word[1] == 'o' ? output : sizeText) = value;
        } else if (word.size() >= 2 && word[0] == '-') {
            FailUsage("unknown option " + std::string(word));
        } else {
            files.emplace_back(word);
        }
    }
    if (files.empty() && !summary) FailUsage("name an error log, a results file and its pattern file, or both");
    if (summary && !files.empty()) FailUsage("a summary is drawn on its own");
    if (follow) {
        if (output || forecastName || summary || files.size() != 1)
            FailUsage("--follow draws one error log in the terminal: name the log alone, without -o or --forecast");
        return Follow(files[0], sizeText);
    }
    // The picture would take the place of a file it is drawn from.
    std::vector<std::string> inputs = files;
    if (summary) inputs.push_back(*summary);
    if (forecastName) inputs.push_back(*forecastName);
    for (const std::string& name : inputs) {
        const bp::File input = bp::OpenForReading(name);
        if (output && input && bp::NamesFile(*output, bp::IdentityOf(input.get())))
            Fail("the picture " + *output + " would replace " + name + ", which it is drawn from");
    }

    std::optional<std::string> logName;
    std::vector<bp::LogLine> curve;
    std::optional<Signal> signal;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string text = ReadWhole(files[i]);
        if (bp::IsErrorLog(text)) {
            if (logName) Fail("two error logs: " + *logName + " and " + files[i]);
            logName = files[i];
            curve = bp::ScanLogLines(text);
            if (curve.empty()) Fail(files[i] + " holds no error line yet (is its run still going?)");
        } else if (auto results = bp::ScanResults(text)) {
            if (signal) Fail("two results files: " + signal->resultsName + " and " + files[i]);
            if (i + 1 >= files.size()) Fail(files[i] + " is a results file: name its pattern file after it");
            signal = Signal{files[i], files[i + 1], std::move(*results), {}, {}, {}};
            bool more = false;
            if (bp::IsErrorLog(ReadUpTo(files[++i], 64, more)))
                Fail(files[i] + " is an error log, not the pattern file of " + signal->resultsName);
            ReadTargets(*signal);
            if (!raw) ReadMap(*signal);
        } else if (forecastName && !signal && i + 1 == files.size()) {
            // A signal without a run's results: bpfit's pattern file, continued by an ensemble.
            signal = Signal{"", files[i], {}, {}, {}, {}};
            ReadPatternsAlone(*signal);
            if (!raw) ReadMap(*signal);
        } else {
            Fail(files[i] + " is not an error log or results file");
        }
    }

    if (forecastName) {
        if (!signal) FailUsage("--forecast draws after the signal: name a results file and its pattern file, or a pattern file");
        const bool outputs = !signal->resultsName.empty();
        const double last = static_cast<double>(outputs ? signal->results.rows.size() : signal->targets.size());
        signal->forecast = ReadForecast(*forecastName, static_cast<std::size_t>(signal->results.nOutputNodes),
                                        signal->map && signal->map->time, last);
    }

    std::string summaryPanel;
    if (summary) summaryPanel = SummaryScript(*summary, against, bars, output.has_value());
    const int panels = (logName ? 1 : 0) + (signal ? 1 : 0) + (summary ? 1 : 0);
    const Size size = ChosenSize(sizeText, output.has_value(), panels);
    std::string script = Preamble(size, output.has_value());
    if (panels == 2) script += "set multiplot layout 1,2\n";
    if (logName) CurvePanel(script, *logName, curve, output.has_value());
    if (signal) SignalPanel(script, *signal, output.has_value());
    script += summaryPanel;
    if (panels == 2) script += "unset multiplot\n";

    const bp::File drawn = Drawn(script);
    std::FILE* plot = drawn.get();
    CheckDrawn(plot, output.has_value(), size);
    if (!output) {
        PrintCharacterPlot(plot);
        return 0;
    }
    bp::ReplacedFile picture(*output);
    if (picture.stream() == nullptr) Fail("can't write " + *output + ": " + std::strerror(picture.error()));
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, plot)) > 0) std::fwrite(buffer, 1, got, picture.stream());
    if (std::ferror(plot)) Fail("can't read gnuplot's picture back: " + std::string(std::strerror(errno)));
    if (!picture.Commit()) Fail("can't write " + *output + ": " + std::strerror(picture.error()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 0 && argv[0] != nullptr) programe = argv[0];
    // A gnuplot that dies early must give a message, not kill this program on the pipe.
    std::signal(SIGPIPE, SIG_IGN);
    // Beyond a file-size limit (ulimit -f) a write fails with EFBIG and is reported like a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    // A closed standard stream must not become the first file opened, where messages would land.
    bp::KeepStandardStreamsOpen();
    try {
        return Main(argc, argv);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "%s: %s\n", programe, bp::Escaped(failure.message).c_str());
        if (failure.showUsage) PrintUsage(stderr);
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: not enough memory\n", programe);
        return 1;
    }
}
