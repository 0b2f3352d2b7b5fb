#pragma once

// The one-step fit of the trainers' network, chosen on held-out data. A series goes in as plain
// values (original units); what comes out holds every member's weights as a weights file stores
// them, the settings the search chose, every candidate's validation error, the baselines' errors
// on the same origins and the ensemble's errors by horizon, all in memory. Writing the run file and
// the members' files is a separate step (WriteFit), so that a caller without files (a binding,
// a test) gets the same fit.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fit/ensemble.h"

namespace bp::fit {

// What bpfit's command line sets; every other field keeps its default there. A field left at 0
// or empty takes the default the search derives from the series (shown in the comment).
struct FitOptions {
    char shape = 'b';          // 'a': bptrain_a's offset activation, 'b': bptrain_b's symmetric one
    int horizon = 0;           // HORIZON, the steps each origin is scored over; 0: the period, else 10
    int jobs = 0;              // threads; 0: the CPUs this process may use
    int members = 5;           // the best configurations refitted on all the data
    int period = 0;            // the season in steps; 0: detected (1 when there is none)
    int restarts = 3;          // random starts of every configuration
    int origins = 5;           // the validation tail: HORIZON + (origins - 1) * HORIZON / 2 values,
                               // every forecast origin in it scored
    std::vector<int> windows;  // window lengths (nInputNodes) to try; empty: derived from the period
    std::vector<int> hidden;   // hidden units to try; empty: 1, 2 and 4
    std::vector<double> decays;               // weight decays to try; empty: 0.001, 0.03 and 1
    std::vector<TransformKind> transforms;    // empty: all four (seasonal difference only with a period)
    int maxIterations = 200;   // Levenberg-Marquardt steps of one fit
    std::uint64_t seed = 1;    // the restarts' random starts; the same seed gives the same fit
};

// One configuration of the search with its validation errors (mean absolute error over HORIZON
// steps, in original units).
struct Candidate {
    Settings settings;                    // window, hidden units, decay, transform
    double error = 0;                     // mean over restarts and origins: what the choice uses
    std::vector<double> restartErrors;    // per restart, mean over origins
    std::vector<double> originErrors;     // per origin, mean over restarts
};

struct Baseline {
    std::string name;     // "persistence", "seasonal naive", "AR(AIC)"
    int parameter = 0;    // the period of the seasonal naive, the order of the AR
    double error = 0;     // as Candidate::error, on the same origins
};

// Where the search stands, for a progress line; the callback's false stops the search.
struct Progress {
    std::size_t done = 0, total = 0;
    double bestError = 0;  // the best candidate so far (infinity before the first)
};
using ProgressCallback = std::function<bool(const Progress&)>;

struct FitResult {
    char shape = 'b';
    int horizon = 0;
    int period = 1;                        // as used: given or detected
    std::vector<int> origins;              // the validation origins: index of the first value forecast
    std::vector<Candidate> candidates;     // every configuration, in the order searched
    std::vector<std::size_t> chosen;       // indices into candidates of the members, best first
    std::vector<Member> members;           // refitted on all the data, as their files hold them
    std::vector<Baseline> baselines;       // on the same origins
    double ensembleError = 0;              // the members' median on the origins, as Candidate::error
    // How often the best configuration's rank held: at how many origins it was among the best
    // `members` configurations, of origins.size().
    int rankHeld = 0;
    HorizonErrors horizonErrors;           // the ensemble's errors by horizon, for the intervals
    bool cancelled = false;                // the callback stopped the search: nothing else is set
    // The best baseline's name when the ensemble does not beat it where the choice was not made
    // (configurations chosen on the earlier half of the origins, compared on the later half), else
    // empty.
    std::string beatenBy;
};

// Inputs: the series in original units, oldest first (at least 3 * HORIZON + 20 values, all
// finite); the options; a progress callback called from the calling thread (may be empty).
// Output: the fit, or one with `cancelled` when the callback said stop.
// Preconditions: options.shape is 'a' or 'b'. Throws std::invalid_argument for a series too short
// or options out of range, with the reason.
FitResult Fit(const std::vector<double>& series, const FitOptions& options, const ProgressCallback& progress = {});

// The forecast of a fit's ensemble past the end of its series: each member continued with the
// trainers' forward pass (as bpforecast does), their median, and with a level (e.g. 80) the bounds.
// Preconditions: the fit was not cancelled; steps >= 0; level, when given, in (0, 100).
Band ForecastFit(const FitResult& result, int steps, std::optional<double> level = std::nullopt);

// Writes NAME.run (a record per member), NAME.K.pat, NAME.K.pat.map and NAME.K.wts for member
// K from 1, NAME.fit.csv (every candidate) and NAME.run.val (the ensemble's errors by horizon).
// Each file is replaced whole or not at all. `mapTemplate` carries what the input's map recorded
// beyond its scale (activation, time axis, gaps) into the members' maps. Throws
// std::runtime_error naming the file that could not be written.
void WriteFit(const FitResult& result, const std::string& name, const PatternMap& mapTemplate);
// A pattern file of one output as a series: the values from pattern 1 on, in original units
// through the map beside it when there is one (which must record no transform).
struct SeriesFile {
    std::vector<double> values;
    std::optional<PatternMap> map;
};
// Throws std::runtime_error with the reason when the file cannot be read or is not a series.
SeriesFile ReadSeries(const std::string& patternFile);

// NAME.K plus the extension, for member K from 0 (the files say K + 1).
std::string MemberFileName(const std::string& name, std::size_t member, const char* extension);

}  // namespace bp::fit
