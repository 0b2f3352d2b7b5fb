// The fitting tool's search, ensemble and forecast for Python: fit/fit.h, as bpfit runs it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "fit/fit.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace bp::python {

namespace {

// bpfit's failures read "bpfit: " and the reason.
std::string FitMessage(const std::exception& failure) { return std::string("bpfit: ") + failure.what(); }

struct FitCall {
    std::vector<double> series;
    char shape = 'b';
    fit::FitOptions options;
    py::object progress;
};

// The search, with the GIL released. The search asks its callback from this thread (every
// 100 ms or after every fit); there the GIL is taken back to look for Ctrl-C and to call the
// Python callback, at most every 50 ms and once at the end. A Python error is kept and the search told to stop, so that its threads end
// before the error is raised.
std::unique_ptr<fit::FitResult> RunFit(FitCall& call) {
    std::optional<py::error_already_set> failure;
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    std::size_t told = 0, total = 0;
    const fit::ProgressCallback progress = [&](const fit::Progress& p) {
        py::gil_scoped_acquire gil;
        try {
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            const auto now = std::chrono::steady_clock::now();
            if (call.progress.is_none() || (p.done < p.total && now - last < std::chrono::milliseconds(50))) return true;
            last = now, told = p.done, total = p.total;
            return !call.progress(p.done, p.total, p.bestError).is(py::bool_(false));
        } catch (py::error_already_set& error) {
            failure.emplace(std::move(error));
            return false;
        }
    };
    auto result = std::make_unique<fit::FitResult>();
    try {
        py::gil_scoped_release released;
        *result = fit::Fit(call.series, call.options, progress);
    } catch (const std::invalid_argument& failure) {
        throw py::value_error(FitMessage(failure));
    }
    if (failure) throw std::move(*failure);
    // The search may end between two of its reports: the callback hears of the end in any case.
    if (!call.progress.is_none() && !result->cancelled && (told < total || total == 0)) {
        total = result->candidates.size() * static_cast<std::size_t>(call.options.restarts);
        double best = HUGE_VAL;
        for (const fit::Candidate& c : result->candidates) best = std::min(best, c.error);
        call.progress(total, total, best);
    }
    return result;
}

std::unique_ptr<fit::FitResult> FitSeries(const py::array_t<double, py::array::c_style | py::array::forcecast>& series,
                                          const std::string& activation, int horizon, int members, int period,
                                          int restarts, int origins, std::vector<int> windows, std::vector<int> hidden,
                                          std::vector<double> decays, const std::vector<std::string>& transforms,
                                          int maxIterations, std::uint64_t seed, int jobs, py::object progress) {
    if (series.ndim() != 1) throw py::value_error("the series must be one column of values");
    FitCall call;
    call.series.assign(series.data(), series.data() + series.size());
    fit::FitOptions& o = call.options;
    o.shape = activation == "offset" ? 'a' : activation == "symmetric" ? 'b' : 0;
    if (o.shape == 0)
        throw py::value_error("activation must be \"offset\" (bptrain_a) or \"symmetric\" (bptrain_b), not \"" +
                              activation + "\"");
    o.horizon = horizon, o.members = members, o.period = period, o.restarts = restarts, o.origins = origins;
    o.windows = std::move(windows), o.hidden = std::move(hidden), o.decays = std::move(decays);
    for (const std::string& name : transforms) o.transforms.push_back(TransformNamed(name));
    o.maxIterations = maxIterations, o.seed = seed, o.jobs = jobs;
    call.progress = std::move(progress);
    std::unique_ptr<fit::FitResult> result = RunFit(call);
    if (result->cancelled) throw py::value_error("bpfit: the search was stopped by the progress callback");
    return result;
}

py::tuple Forecast(const fit::FitResult& result, int steps, std::optional<double> level) {
    if (steps < 0) throw py::value_error("steps must not be negative");
    if (level && !(*level > 0 && *level < 100)) throw py::value_error("the interval's level must lie between 0 and 100 percent");
    const fit::Band band = fit::ForecastFit(result, steps, level);
    const auto array = [](const std::vector<double>& v) { return py::array_t<double>(v.size(), v.data()); };
    if (!level) return py::make_tuple(array(band.median), py::none(), py::none());
    return py::make_tuple(array(band.median), array(band.low), array(band.high));
}

py::tuple SettingsOf(const fit::Settings& s) {
    return py::make_tuple(s.window, s.hidden, s.decay, std::string(TransformName(s.transform)));
}

// bpfit's files for the fit: a run file of its members and each member's pattern, map and weights
// files, so that bpforecast and the trainers take it from there. With labels (the series' time
// column), the members' maps record its time axis.
void SaveFit(const fit::FitResult& result, const std::string& name, const std::vector<std::string>& labels) {
    PatternMap mapTemplate;
    if (!labels.empty()) mapTemplate.time = TimeAxisOf(labels);
    try {
        fit::WriteFit(result, name, mapTemplate);
    } catch (const std::runtime_error& failure) {
        PyErr_SetString(PyExc_OSError, FitMessage(failure).c_str());
        throw py::error_already_set();
    }
}

}  // namespace

void BindFit(py::module_& m) {
    py::class_<fit::FitResult>(m, "FitResult")
        .def_property_readonly("activation", [](const fit::FitResult& r) { return r.shape == 'a' ? "offset" : "symmetric"; })
        .def_readonly("horizon", &fit::FitResult::horizon)
        .def_readonly("period", &fit::FitResult::period)
        .def_readonly("origins", &fit::FitResult::origins)
        .def_readonly("ensemble_error", &fit::FitResult::ensembleError)
        .def_readonly("rank_held", &fit::FitResult::rankHeld)
        .def_readonly("beaten_by", &fit::FitResult::beatenBy)
        .def_property_readonly("candidates",
                               [](const fit::FitResult& r) {
                                   py::list out;
                                   for (const fit::Candidate& c : r.candidates)
                                       out.append(py::make_tuple(SettingsOf(c.settings), c.error));
                                   return out;
                               })
        .def_property_readonly("members",
                               [](const fit::FitResult& r) {
                                   py::list out;
                                   for (const fit::Member& member : r.members) out.append(SettingsOf(member.settings));
                                   return out;
                               })
        .def_property_readonly("baselines",
                               [](const fit::FitResult& r) {
                                   py::list out;
                                   for (const fit::Baseline& b : r.baselines)
                                       out.append(py::make_tuple(b.name, b.parameter, b.error));
                                   return out;
                               })
        .def("forecast", &Forecast, py::arg("steps"), py::arg("level"))
        .def("save", &SaveFit, py::arg("name"), py::arg("labels"));
    m.def("fit", &FitSeries);
}

}  // namespace bp::python
