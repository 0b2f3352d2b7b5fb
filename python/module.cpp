// _bptrain: the programs' own code for Python, each entry a thin layer over a library the programs
// use. The pure-Python package bptrain (python/bptrain/) wraps it with types and documentation;
// every array handed in here is already float32 and C-contiguous.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/activation.h"
#include "core/forecast.h"
#include "formats/error_log.h"
#include "formats/fatal.h"
#include "formats/messages.h"
#include "formats/pattern_file.h"
#include "formats/pattern_map.h"
#include "formats/replaced_file.h"
#include "formats/results_file.h"
#include "formats/run_file.h"
#include "formats/run_list.h"
#include "formats/scanner.h"
#include "formats/text_file.h"
#include "formats/weights_file.h"
#include "python/bindings.h"
#include "tools/initial_weights.h"
#include "trainer/environment.h"
#include "trainer/run_control.h"
#include "vector/fast_engine.h"

namespace py = pybind11;

namespace bp::python {

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The name the programs' messages begin with: the trainer's for a training, else the package's.
constexpr const char* kPackage = "bptrain";
// Any shape but 'b' counts as the offset one here and wherever the shape is tested below; ShapeOf
// lets no third value in.
const char* ProgramOf(char shape) { return shape == 'b' ? "bptrain_b" : "bptrain_a"; }

// ---- failures as Python exceptions, with the programs' texts ----

// A message as the programs show it, without the blanks and the line end around it.
std::string Trimmed(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(" \n");
    // Without this return a text of blanks alone would call substr with npos, which throws.
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \n") - begin + 1);
}

// Compares pointers, not characters: a failure counts as one of a file only if its format is the
// very constant from messages, and a copy of the same text would not match. A new message about a
// file that cannot be opened or written must be added to this list, or Guarded raises it as a
// ValueError.
bool IsFileFailure(const char* format) {
    for (const char* f : {messages::kCantOpenRunFile, messages::kCantOpenWeights, messages::kCantOpenPatterns,
                          messages::kCantOpenLog, messages::kCantWrite}) {
        if (format == f) return true;
    }
    return false;
}

// Asks the file system anew, after the failure, whether the file exists; an empty name skips the
// question and gives a plain OSError. The Python error has to be set before error_already_set is
// constructed, since that object takes over the error it finds pending.
[[noreturn]] void RaiseOSError(const std::string& text, const std::string& file) {
    struct stat info {};
    const bool missing = !file.empty() && stat(file.c_str(), &info) != 0 && errno == ENOENT;
    PyErr_SetString(missing ? PyExc_FileNotFoundError : PyExc_OSError, text.c_str());
    throw py::error_already_set();
}

// Runs body, turning the programs' failures into exceptions: a file that cannot be opened or
// written is an OSError (FileNotFoundError when it does not exist), a value the programs refuse a
// ValueError, and arrays that cannot be had a MemoryError, each with the program's text.
template <class Body>
auto Guarded(const char* programe, Body&& body) -> decltype(body()) {
    // What is caught here is turned into a Python exception; anything else, such as a
    // py::value_error or a KeyboardInterrupt raised inside body, passes through unchanged. The
    // catches build Python errors, so the GIL must be held again when an exception arrives, which
    // TrainLoaded's scoped release sees to.
    try {
        return body();
    } catch (const Fatal& failure) {
        const std::string text = Trimmed(failure.Message(programe));
        // For these formats the failure's subject is used as the file name, to tell a missing file
        // from one that exists but cannot be used.
        if (IsFileFailure(failure.format())) RaiseOSError(text, failure.subject());
        throw py::value_error(text);
    } catch (const StorageError&) {
        PyErr_SetString(PyExc_MemoryError, Trimmed(messages::kNoMemory).c_str());
        throw py::error_already_set();
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, Trimmed(messages::kNoMemory).c_str());
        throw py::error_already_set();
    }
}

// A count as the run file holds it: 16 bits, else the trainers' "Number out of range".
std::int16_t Count(long long value, const char* programe) {
    // The test is made on the wide value, before the cast: 40000 would otherwise become -25536
    // without a word. Zero and negative counts down to -32768 pass, so a caller that needs at
    // least one must test that itself.
    if (value < INT16_MIN || value > INT16_MAX)
        throw py::value_error(Trimmed(Message(messages::kNumberOutOfRange, programe, std::to_string(value))));
    return static_cast<std::int16_t>(value);
}

// The number of dimensions is tested first, because shape(1) of a one-dimensional array would
// raise pybind11's own index error in place of this message.
void RequireShape(const FloatArray& a, const char* what, py::ssize_t rows, py::ssize_t cols) {
    if (a.ndim() != 2 || a.shape(0) != rows || a.shape(1) != cols)
        throw py::value_error(std::string(what) + " must have the shape (" + std::to_string(rows) + ", " +
                              std::to_string(cols) + ")");
}

// ---- arrays in and out of the trainers' storage ----

void CopyIn(MATRIX m, const FloatArray& a) {
    // The loop bounds come from the array and neither side checks an index, so m must have at
    // least the array's rows and columns. The callers either size the network from the same arrays
    // or call RequireShape first.
    const auto v = a.unchecked<2>();
    for (py::ssize_t r = 0; r < v.shape(0); ++r)
        for (py::ssize_t c = 0; c < v.shape(1); ++c) m[r][c] = v(r, c);
}

// Copies rows firstRow to rows-1 into a new array that shares nothing with the network, so Python
// may keep or change it after the network is gone. With rows = 10 and firstRow = 1 the result has
// 9 rows, and its row 0 is m's row 1.
FloatArray CopyOut(const MATRIX m, int rows, int cols, int firstRow = 0) {
    FloatArray a({rows - firstRow, cols});
    auto v = a.mutable_unchecked<2>();
    for (int r = firstRow; r < rows; ++r)
        for (int c = 0; c < cols; ++c) v(r - firstRow, c) = m[r][c];
    return a;
}

// ---- a training ----

// A stream in memory: the error log is made by its own writer and kept until it is saved.
class MemoryStream {
public:
    MemoryStream() : stream_(open_memstream(&data_, &size_)) {
        if (stream_ == nullptr) throw std::bad_alloc();
    }
    // The buffer that open_memstream allocates belongs to the caller and is released with free,
    // after fclose, which may still write to it. After Take the stream is already closed and only
    // the buffer is left to free.
    ~MemoryStream() {
        if (stream_ != nullptr) std::fclose(stream_);
        std::free(data_);
    }
    // A copy would close the same stream and free the same buffer a second time.
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    std::FILE* get() const { return stream_; }
    // Ends the stream and returns its text; to be called once, after the last write. data_ and
    // size_ are sure to describe the whole text only after a flush or a close, so the string is
    // made after fclose. Clearing stream_ keeps the destructor from closing it again.
    std::string Take() {
        std::fclose(stream_);
        stream_ = nullptr;
        return std::string(data_, size_);
    }

private:
    // data_ and size_ must stay declared before stream_: members are initialised in this order,
    // and their initialisers could otherwise overwrite what open_memstream had stored through the
    // two addresses.
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* stream_;
};

// What a run leaves: its network (learnt weights, outputs, targets, identifiers), its error log's
// text and lines, and the record it was trained with, whose names save() writes under.
struct TrainedRun {
    char shape = 'a';
    RunRecord record;
    // Null until TrainWith has the record's sizes; the hooks, the bound properties and the
    // functions that save or continue the run read it without a test.
    std::unique_ptr<Network> net;
    float Amplitud = 0;
    std::uint16_t seed = 0;
    std::optional<float> ErrorLevel;
    // TrainWith replaces this with the option's value before the training starts.
    std::int16_t nReportErrors = 100;
    std::string log;
    // Entry i of logQ and entry i of logError belong to the same line of the log;
    // PythonHooks::Line adds to both together.
    std::vector<int> logQ;
    std::vector<float> logError;
    int finalQ = 0;
    bool stopped = false;  // the progress callback asked to stop
};

// The trainer's hooks for Python: the log lines into the memory log, the progress callback on
// every report epoch, and every ~50 ms a look for a signal (Ctrl-C). Python is entered only with
// the GIL taken back, briefly.
class PythonHooks final : public TrainingHooks {
public:
    // Keeps references to the run and the log, which must outlive the hooks, and run.net must be
    // set by then. progress_ is a counted Python reference, so the object has to be built and
    // destroyed with the GIL held. The first look for a signal comes 50 ms after this point.
    PythonHooks(TrainedRun& run, ErrorLog& log, py::object progress)
        : run_(run), log_(log), progress_(std::move(progress)), lastLook_(Clock::now()) {}

    // The clock costs far less than the smallest epoch; a signal is looked for every ~50 ms.
    Request Poll() override {
        // This is where a False from the callback takes effect: Progress and Final return nothing,
        // so Tell can only note the wish for the next poll.
        if (stop_) return Request::kStop;
        if (const auto now = Clock::now(); now - lastLook_ >= kLookEvery) {
            lastLook_ = now;
            py::gil_scoped_acquire gil;
            // PyErr_CheckSignals runs Python's own handlers, and does so on the main thread only.
            // The exception is made while the GIL is held, because it takes Python's pending error
            // with it.
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
        return Request::kNone;
    }
    void Progress(int Q, int nIterations, float Error) override { Tell(Q, nIterations, Error); }
    void Periodic(int Q, float Error) override { Line(Q, Error); }
    // The last report is both logged and told, whereas Progress only tells and Periodic only logs;
    // a callback that raises here does so after the line is recorded.
    void Final(int Q, int nIterations, float Error) override {
        Line(Q, Error);
        Tell(Q, nIterations, Error);
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kLookEvery = std::chrono::milliseconds(50);

    // Runs without the GIL, so it must touch no Python object. The text log and the two vectors
    // get each line in the same call, which keeps them in step.
    void Line(int Q, float Error) {
        log_.ReportLine(Q, Error, run_.net->dims.nPatterns, run_.net->dims.nOutputNodes);
        run_.logQ.push_back(Q);
        run_.logError.push_back(Error);
    }
    // The callback may stop the training by returning False, as Esc does at the console.
    void Tell(int Q, int nIterations, float Error) {
        // Comparing with None changes no reference count, so it can be done without the GIL, and a
        // training without a callback never waits for it here.
        if (progress_.is_none()) return;
        py::gil_scoped_acquire gil;
        // answer is declared after gil and so is released before it, while the GIL is still held.
        // An exception from the callback leaves from here as error_already_set.
        const py::object answer = progress_(Q, nIterations, Error);
        // Only the object False stops the training: a callback that returns nothing gives None,
        // and a returned 0 does not count either. stop_ is read by Poll, while run_.stopped stays
        // with the run after the hooks are gone.
        if (answer.is(py::bool_(false))) stop_ = run_.stopped = true;
    }

    TrainedRun& run_;
    ErrorLog& log_;
    py::object progress_;
    Clock::time_point lastLook_;
    bool stop_ = false;
};

// The numbers are held wider than the trainers' own types so that a value out of range reaches the
// checks in TrainWith and EngineOf and gets their message. An unset seed, engine or thread count
// falls back to the environment; an unset threshold is passed on as none.
struct TrainOptions {
    std::optional<float> threshold;
    long long reportEvery = 100;
    std::optional<long long> seed;
    std::optional<std::string> engine;
    std::optional<long long> threads;
    py::object progress;
};

// The two names are the package's words for the trainers' letters; TrainArrays needs the letter
// for its messages before TrainWith asks for it again.
char ShapeOf(const std::string& activation) {
    if (activation == "offset") return 'a';
    if (activation == "symmetric") return 'b';
    throw py::value_error("activation must be \"offset\" (bptrain_a) or \"symmetric\" (bptrain_b), not \"" +
                          activation + "\"");
}

// The engine and threads as the programs choose them: the environment's BPTRAIN_* unless the call
// names them.
std::pair<EngineChoice, int> EngineOf(const TrainOptions& o, const Environment& environment, const char* programe) {
    EngineChoice engine = environment.engine;
    if (o.engine) {
        if (*o.engine == "reference") {
            engine = EngineChoice::kReference;
        } else if (*o.engine == "vector") {
            // A vector engine asked for by name is refused on a processor that cannot run it, not
            // quietly replaced by the reference.
            if (!FastEngineSupported()) throw py::value_error(Trimmed(Message(messages::kNoVectorEngine, programe)));
            engine = EngineChoice::kVector;
        } else {
            throw py::value_error("engine must be \"reference\", \"vector\" or None, not \"" + *o.engine + "\"");
        }
    }
    int threads = environment.threads;
    if (o.threads) {
        // Checked at full width, so that the cast below cannot turn a huge number into one that
        // looks valid.
        if (*o.threads < 1 || *o.threads > kMaxThreads)
            throw py::value_error("threads must be from 1 to " + std::to_string(kMaxThreads) + " or None, not " +
                                  std::to_string(*o.threads));
        threads = static_cast<int>(*o.threads);
    }
    return {engine, threads};
}

// One run on a network that holds its weights and patterns, through the trainers' own TrainRun.
// The GIL is released meanwhile; the hooks take it back only to look for signals and to report.
template <class Shape>
void TrainLoaded(TrainedRun& run, const TrainOptions& o, EngineChoice choice, int threads) {
    // Declared outside the block so that it outlives the log, which writes to its stream.
    MemoryStream text;
    {
        ErrorLog log(text.get(), LogHeaderOf(run.record));
        PythonHooks hooks(run, log, o.progress);
        // The order of these declarations matters. Locals are destroyed in reverse, so the engine
        // goes first, then the GIL is taken back, and only then are the hooks destroyed with their
        // Python reference. Were the release declared before the hooks, that reference would be
        // dropped without the GIL.
        py::gil_scoped_release released;
        const std::unique_ptr<Engine> engine = MakeEngine<Shape>(*run.net, choice, threads);
        run.finalQ = TrainRun<Shape>(*run.net, *engine, run.record, run.Amplitud, run.seed, run.nReportErrors,
                                     run.ErrorLevel, hooks);
    }
    // Taken once the block has ended the log, since Take closes the stream. If the training
    // throws, this line is not reached and TrainWith's run is discarded with the exception.
    run.log = text.Take();
}

// What both kinds of training share: the options checked as the trainers check theirs, then the
// loading (from arrays or from the record's files), then the training.
template <class Load>
std::unique_ptr<TrainedRun> TrainWith(const std::string& activation, RunRecord record, const TrainOptions& o,
                                      Load&& load) {
    const char shape = ShapeOf(activation);
    const char* programe = ProgramOf(shape);
    auto run = std::make_unique<TrainedRun>();
    run->shape = shape;
    run->ErrorLevel = o.threshold;
    Guarded(programe, [&] {
        run->nReportErrors = Count(o.reportEvery, programe);
        // A period of 0 fits 16 bits and so passes Count; it is refused here, before any storage
        // is allocated.
        if (run->nReportErrors == 0) throw Fatal(messages::kReportPeriodZero);
        const Environment environment = ReadEnvironment(ProcessEnvironment::Instance());
        const auto [choice, threads] = EngineOf(o, environment, programe);
        if (o.seed) {
            // Checked before the cast to 16 bits, which would keep only the low bits: 65537 would
            // become 1.
            if (*o.seed < 0 || *o.seed > kMaxSeed)
                throw py::value_error("seed must be a whole number from 0 to " + std::to_string(kMaxSeed) +
                                      " or None, not " +
                                      std::to_string(*o.seed));
            run->seed = static_cast<std::uint16_t>(*o.seed);
        } else {
            // The seed in use is kept in the run whether it came from the call, the environment or
            // the clock, so that Python can read it back and repeat the training.
            run->seed = static_cast<std::uint16_t>(environment.seed ? *environment.seed : ClockSeed());
        }
        // From here on the record is read from run: the parameter has been moved from, and the
        // sizes below and load both use the run's copy.
        run->record = std::move(record);
        run->net = std::make_unique<Network>(Dimensions{run->record.nPatterns, run->record.nInputNodes,
                                                        run->record.nHiddenNodes, run->record.nOutputNodes});
        // load fills the network with weights, targets and identifiers and returns the amplitude,
        // all before the training reads them. It runs with the GIL held, so it may read Python
        // arrays.
        run->Amplitud = load(*run->net, run->record);
        if (shape == 'b') {
            TrainLoaded<SymmetricShape>(*run, o, choice, threads);
        } else {
            TrainLoaded<OffsetShape>(*run, o, choice, threads);
        }
    });
    return run;
}

std::unique_ptr<TrainedRun> TrainArrays(const std::string& activation, const FloatArray& targets, const FloatArray& ids,
                                        const FloatArray& W1, const FloatArray& W2, long long epochs, float eta,
                                        float alpha, const TrainOptions& o) {
    // The sizes come from the arrays' shapes, W1 having one column more than there are inputs, for
    // the bias. Targets of shape (50, 2) with W1 of shape (4, 6) mean 50 patterns, 2 outputs, 4
    // hidden units and 5 inputs, and W2 must then be (2, 5).
    const char* programe = ProgramOf(ShapeOf(activation));
    if (targets.ndim() != 2 || targets.shape(0) < 1 || targets.shape(1) < 1)
        throw py::value_error("targets must hold at least one pattern of at least one output");
    if (W1.ndim() != 2 || W1.shape(0) < 1 || W1.shape(1) < 2)
        throw py::value_error("W1 must have the shape (hidden, inputs + 1), with at least one of each");
    RunRecord record;
    // No file is read in this kind of training, so the record gets only the three names that Save
    // falls back on.
    record.szResults = "run.res", record.szError = "run.err", record.szWeightsOut = "run.out";
    record.nPatterns = Count(targets.shape(0), programe);
    record.nOutputNodes = Count(targets.shape(1), programe);
    record.nHiddenNodes = Count(W1.shape(0), programe);
    record.nInputNodes = Count(W1.shape(1) - 1, programe);
    record.nIterations = Count(epochs, programe);
    record.Eta = eta, record.Alpha = alpha;
    // Checked here because CopyIn would write past the end of the network's W2 if the array were
    // larger than the sizes taken from the others.
    RequireShape(W2, "W2", record.nOutputNodes, record.nHiddenNodes + 1);
    if (ids.ndim() != 1 || ids.shape(0) != targets.shape(0))
        throw py::value_error("ids must hold one identifier per pattern (" + std::to_string(targets.shape(0)) + ")");
    // The lambda holds the arrays by reference; that is enough, as TrainWith calls it before it
    // returns.
    return TrainWith(activation, std::move(record), o, [&](Network& net, const RunRecord&) {
        CopyIn(net.target, targets);
        CopyIn(net.W1, W1);
        CopyIn(net.W2, W2);
        const auto id = ids.unchecked<1>();
        for (int P = 0; P < net.dims.nPatterns; ++P) net.PatternID[P] = id(P);
        // Takes the filled network, so it has to follow the copies.
        return CheckedAmplitude(net, "the targets");
    });
}

// The record is passed by value, so the run trains with a copy and later changes to the caller's
// record do not reach it.
std::unique_ptr<TrainedRun> TrainRecord(const std::string& activation, const RunRecord& record, const TrainOptions& o) {
    return TrainWith(activation, record, o, [](Network& net, const RunRecord& r) { return LoadRun(r, net); });
}

// "runs" and "a.res" give "runs/a.res", and "runs/" adds no second slash. A name that starts with
// a slash is used as it stands, whatever the folder.
std::string Joined(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder == "." || name.starts_with('/')) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The three files the trainer writes after a run, with the trainer's writers, each whole or not
// at all. The log, which the trainer writes as it goes, goes last, so that a failure before it
// leaves no log that claims a finished run.
void SaveFiles(const TrainedRun& run, const std::string& res, const std::string& err, const std::string& out) {
    Guarded(ProgramOf(run.shape), [&] {
        WriteWeights(out, *run.net);
        // Any answer but kYes becomes a failure, which stops the saving before the log is touched;
        // the weights file has been written by then.
        if (WriteResults(res, *run.net) != ResultsWritten::kYes) throw Fatal(messages::kCantWrite, res);
        ReplacedFile file(err);
        if (file.stream() == nullptr) throw Fatal(messages::kCantOpenLog, err);
        std::fwrite(run.log.data(), 1, run.log.size(), file.stream());
        if (!file.Commit()) throw Fatal(messages::kCantWrite, err);
    });
}

// SaveFiles under the names given, else the record's, within folder.
void Save(const TrainedRun& run, const std::string& folder, const std::optional<std::string>& results,
          const std::optional<std::string>& errorLog, const std::optional<std::string>& weights) {
    // The three names fall back separately: a call may name the results file alone and leave the
    // other two to the record.
    const std::string res = Joined(folder, results.value_or(run.record.szResults));
    const std::string err = Joined(folder, errorLog.value_or(run.record.szError));
    const std::string out = Joined(folder, weights.value_or(run.record.szWeightsOut));
    try {
        SaveFiles(run, res, err, out);
    } catch (...) {
        // Ctrl-C while a file is written removes its temporary file, so the write fails: what
        // the user did is the KeyboardInterrupt, not the failure it caused.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        throw;
    }
}

// A trained network continued past its data, as bpforecast continues the saved run: with the
// weights as the weights file holds them ("%g"), so that the two give the same numbers. Each
// step's outputs.
template <class Shape>
FloatArray Continue(const TrainedRun& run, long long steps) {
    const Dimensions& dims = run.net->dims;
    const int nO = dims.nOutputNodes;
    // A second network, so that the rounding below does not touch the run's own weights. It gets
    // the targets at full precision from memory and the weights from the printed text.
    Network saved(dims);
    for (int P = 0; P < dims.nPatterns; ++P) {
        for (int J = 0; J < nO; ++J) saved.target[P][J] = run.net->target[P][J];
    }
    MemoryStream file;
    // Printing and scanning again rounds each weight to the six significant digits of "%g":
    // 0.123456789 comes back as 0.123457. Copying the weights directly would be shorter but would
    // give slightly different forecasts.
    PrintWeights(file.get(), *run.net);
    const std::string text = file.Take();
    Scanner in(text);
    ScanWeights(in, saved);
    // The caller has refused negative steps; 0 gives an array without rows, and the loop does not
    // run.
    FloatArray out({static_cast<py::ssize_t>(steps), static_cast<py::ssize_t>(nO)});
    auto v = out.mutable_unchecked<2>();
    Forecaster<Shape> forecaster(saved, run.Amplitud);
    for (long long k = 0; k < steps; ++k) {
        const std::vector<float>& o = forecaster.Step();
        for (int J = 0; J < nO; ++J) v(k, J) = o[static_cast<std::size_t>(J)];
    }
    return out;
}

// ---- weights, patterns, runs and maps ----

py::tuple Weightgen(long long nI, long long nH, long long nO, std::uint64_t seed, double range) {
    // The three arrays run in parallel: entry i of each belongs to the same size. The check is
    // made at full width, ahead of the casts to 16 bits below.
    const long long maxima[] = {kMaxInitialInputNodes, kMaxInitialHiddenNodes, kMaxInitialOutputNodes};
    const char* names[] = {"inputs", "hidden", "outputs"};
    const long long sizes[] = {nI, nH, nO};
    for (int i = 0; i < 3; ++i) {
        if (sizes[i] < 1 || sizes[i] > maxima[i])
            throw py::value_error(std::string(names[i]) + " must be an integer from 1 to " + std::to_string(maxima[i]) +
                                  ", not " + std::to_string(sizes[i]));
    }
    // Written as !(range > 0) so that NaN is refused too: every ordering comparison with it is
    // false, and a test for range <= 0 would let it through.
    if (!(range > 0) || range > 3.4028234663852886e38)
        throw py::value_error("range must be a positive number, not " + std::to_string(range));
    // The weights as weightgen's file holds them ("%g") and a trainer reads them back: training
    // on them is training on that file.
    return Guarded(kPackage, [&] {
        // The weights' shapes do not depend on the number of patterns, so one is enough.
        const Dimensions dims{1, static_cast<std::int16_t>(nI), static_cast<std::int16_t>(nH), static_cast<std::int16_t>(nO)};
        MemoryStream file;
        {
            // The block ends the drawn weights before the network is allocated, so the two are not
            // held in memory together.
            InitialWeights w(dims);
            DrawInitialWeights(w, seed, range);
            PrintWeights(file.get(), w.W1, w.W2, dims);
        }
        const std::string text = file.Take();
        Network net(dims);
        Scanner in(text);
        ScanWeights(in, net);
        return py::make_tuple(CopyOut(net.W1, net.dims.nHiddenNodes, net.dims.nInputNodes + 1),
                              CopyOut(net.W2, net.dims.nOutputNodes, net.dims.nHiddenNodes + 1));
    });
}

// The order is that of Dimensions: patterns, inputs, hidden, outputs. The arguments have one type,
// so a swapped pair would compile unnoticed.
Dimensions SizesOf(long long nP, long long nI, long long nH, long long nO, const char* programe) {
    return {Count(nP, programe), Count(nI, programe), Count(nH, programe), Count(nO, programe)};
}

py::tuple ReadWeightsFile(const std::string& name, long long nI, long long nH, long long nO) {
    return Guarded(kPackage, [&] {
        // The network is sized before the file is read, so the caller has to know the sizes. The
        // single pattern only fills a place.
        Network net(SizesOf(1, nI, nH, nO, kPackage));
        ReadWeights(name, net);
        return py::make_tuple(CopyOut(net.W1, net.dims.nHiddenNodes, net.dims.nInputNodes + 1),
                              CopyOut(net.W2, net.dims.nOutputNodes, net.dims.nHiddenNodes + 1));
    });
}

void WriteWeightsFile(const std::string& name, const FloatArray& W1, const FloatArray& W2) {
    if (W1.ndim() != 2 || W1.shape(0) < 1 || W1.shape(1) < 2)
        throw py::value_error("W1 must have the shape (hidden, inputs + 1), with at least one of each");
    if (W2.ndim() != 2 || W2.shape(0) < 1) throw py::value_error("W2 must have the shape (outputs, hidden + 1)");
    // W2's own row count is passed as the expected one, so only the columns are really tested: W1
    // with 4 rows needs a W2 with 5 columns.
    RequireShape(W2, "W2", W2.shape(0), W1.shape(0) + 1);
    Guarded(kPackage, [&] {
        // The sizes are read off the shapes: W1 of (4, 6) and W2 of (2, 5) make 5 inputs, 4 hidden
        // units and 2 outputs. A size beyond 16 bits is refused by Count before anything is copied
        // or written.
        Network net(SizesOf(1, W1.shape(1) - 1, W1.shape(0), W2.shape(0), kPackage));
        CopyIn(net.W1, W1);
        CopyIn(net.W2, W2);
        WriteWeights(name, net);
    });
}

// The patterns as the trainers read them: nPatterns of them, values the file lacks left 0.
py::tuple ReadPatternsFile(const std::string& name, long long nP, long long nO) {
    return Guarded(kPackage, [&] {
        // Reading patterns involves no weights, so inputs and hidden units are set to 1 to keep
        // the network small.
        Network net(SizesOf(nP, 1, 1, nO, kPackage));
        File file = OpenForReading(name);
        if (!file) throw Fatal(messages::kCantOpenPatterns, name);
        Scanner in(file.get());
        ScanPatterns(in, net);
        FloatArray ids(net.dims.nPatterns);
        auto v = ids.mutable_unchecked<1>();
        for (int P = 0; P < net.dims.nPatterns; ++P) v(P) = net.PatternID[P];
        return py::make_tuple(CopyOut(net.target, net.dims.nPatterns, net.dims.nOutputNodes), ids);
    });
}

// How many patterns of nO targets and an identifier the file holds whole.
long long CountPatterns(const std::string& name, long long nO) {
    return Guarded(kPackage, [&] {
        File file = OpenForReading(name);
        if (!file) throw Fatal(messages::kCantOpenPatterns, name);
        Scanner in(file.get());
        long long numbers = 0;
        // Counts numbers, not lines, until ReadFloat gives no more. With nO = 2 a pattern takes 3
        // numbers, so 10 numbers make 3 patterns and the division drops the last one.
        for (float value = 0; in.ReadFloat(value);) ++numbers;
        return numbers / (nO + 1);
    });
}

void WritePatternsFile(const std::string& name, const FloatArray& targets, const FloatArray& ids) {
    if (targets.ndim() != 2 || targets.shape(1) < 1) throw py::value_error("targets must have the shape (patterns, outputs)");
    if (ids.ndim() != 1 || ids.shape(0) != targets.shape(0))
        throw py::value_error("ids must hold one identifier per pattern (" + std::to_string(targets.shape(0)) + ")");
    Guarded(kPackage, [&] {
        // The targets go over as one flat run of values with the row length beside it, which is
        // right only for row-by-row storage without gaps; FloatArray's c_style flag makes pybind11
        // convert any other layout first.
        WritePatterns(name, {targets.data(), static_cast<std::size_t>(targets.size())},
                      {ids.data(), static_cast<std::size_t>(ids.size())}, static_cast<int>(targets.shape(1)));
    });
}

py::tuple ReadRunFile(const std::string& name, const std::string& programe) {
    // The caller names the program, so that a failure reads as that trainer would have put it.
    return Guarded(programe.c_str(), [&] {
        const RunList list = ReadRunList(name, std::nullopt);
        // The list carries its failure as a value. Thrown here, inside Guarded, it becomes the
        // matching Python exception, and the runs read before it are not returned.
        if (list.failure) throw *list.failure;
        std::vector<RunRecord> runs;
        for (int R = 0; R < list.RunCount(); ++R) runs.push_back(list.Run(R).record);
        return py::make_tuple(list.ErrorLevel, runs);
    });
}

void WriteRunFileOf(const std::string& name, std::optional<float> ErrorLevel, const std::vector<RunRecord>& records) {
    // The records are checked before the file is touched, so one that cannot be written leaves an
    // existing file as it was.
    if (const auto problem = UnwritableRun(ErrorLevel, records)) throw py::value_error(*problem);
    Guarded(kPackage, [&] { WriteRunFile(name, ErrorLevel, records); });
}

std::optional<PatternMap> ReadMap(const std::string& patternFile) {
    std::string problem;
    std::optional<PatternMap> map = ReadPatternMap(patternFile, problem);
    // Two results are told apart here: a problem text raises, while no map and no problem return
    // None to Python.
    if (!problem.empty()) {
        // The kind of exception hangs on how ReadPatternMap words its problem: a text starting
        // with "can't open" is an OSError, any other a ValueError. Changing that wording there
        // changes what Python callers must catch.
        if (problem.starts_with("can't open")) RaiseOSError(std::string(kPackage) + ": " + problem, MapFileName(patternFile));
        throw py::value_error(std::string(kPackage) + ": " + problem);
    }
    return map;
}

void WriteMap(const std::string& patternFile, const PatternMap& map) {
    // The errors name the map file, which MapFileName derives from the pattern file's name, and
    // not the pattern file that the caller passed.
    if (!WritePatternMap(patternFile, map))
        RaiseOSError(Trimmed(Message(messages::kCantWrite, kPackage, MapFileName(patternFile))), MapFileName(patternFile));
}

void BindPatternMap(py::module_& m) {
    // No constructor is bound, so Python gets a time axis only from a map that has one.
    py::class_<TimeAxis>(m, "TimeAxis", "The time column of a series' samples: enough to label the steps after the last.")
        .def_property_readonly("kind", [](const TimeAxis& t) { return t.kind == TimeAxis::Kind::Date ? "date" : "number"; })
        .def_readonly("last", &TimeAxis::last, "the last sample's label as its file wrote it")
        .def_readonly("step", &TimeAxis::step, "numbers: the step; dates: days, or months when in_months")
        .def_readonly("in_months", &TimeAxis::inMonths)
        .def("next", &TimeAxis::Next, py::arg("k"), "The label k steps after the last; empty when it cannot be formed.");
    py::class_<PatternMap>(m, "PatternMap",
                           "How a pattern file's values go back to the units of the signal they came from: "
                           "original = scale * value + offset, then the transform undone.")
        .def(py::init([](double scale, double offset) {
                 // Only these two are set here; the other fields keep PatternMap's defaults until
                 // they are assigned through the properties.
                 PatternMap map;
                 map.scale = scale, map.offset = offset;
                 return map;
             }),
             py::arg("scale") = 1.0, py::arg("offset") = 0.0)
        .def_readwrite("scale", &PatternMap::scale)
        .def_readwrite("offset", &PatternMap::offset)
        .def_property(
            "activation", [](const PatternMap& p) { return p.activation == 0 ? std::string() : std::string(1, p.activation); },
            [](PatternMap& p, const std::string& a) {
                // The map stores one character, with 0 for unknown, which Python sees as an empty
                // string. The check lets in at most one character, so a[0] below loses nothing.
                if (a != "" && a != "a" && a != "b") throw py::value_error("activation must be \"a\", \"b\" or \"\"");
                p.activation = a.empty() ? 0 : a[0];
            },
            "the trainer the values were scaled for, \"a\" or \"b\"; \"\" when unknown")
        .def_property(
            "transform", [](const PatternMap& p) { return std::string(TransformName(p.transform)); },
            [](PatternMap& p, const std::string& name) { p.transform = TransformNamed(name); })
        .def_readwrite("period", &PatternMap::period)
        .def_readwrite("intercept", &PatternMap::intercept)
        .def_readwrite("ar", &PatternMap::ar)
        .def_readwrite("history", &PatternMap::history)
        .def_readonly("time", &PatternMap::time)
        .def_readwrite("gaps", &PatternMap::gaps)
        .def_readwrite("gaps_filled", &PatternMap::gapsFilled)
        .def_property_readonly("text", &PatternMapText, "the map file's text")
        .def(
            "original",
            [](const PatternMap& p, const py::array_t<double, py::array::forcecast>& values) {
                py::array_t<double> out(values.request().shape);
                const double* in = values.data();
                double* o = out.mutable_data();
                for (py::ssize_t k = 0; k < values.size(); ++k) o[k] = p.Original(in[k]);
                return out;
            },
            py::arg("values"), "The values in the signal's own units (scale and offset; the transform is not undone).")
        .def("__repr__", [](const PatternMap& p) { return "<PatternMap " + Trimmed(PatternMapLine(p)) + ">"; });
}

std::string ReadText(const std::string& name) {
    // Stands outside Guarded and so raises its own OSError, or FileNotFoundError for a missing
    // file.
    File file = OpenForReading(name);
    if (!file) RaiseOSError(std::string(kPackage) + ": can't open " + name, name);
    std::string text;
    char buffer[1 << 16];
    // Appends just the n bytes each call delivered, in blocks of up to 65536, so the file's length
    // need not be known beforehand and zero bytes in it are kept.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) text.append(buffer, n);
    return text;
}

py::tuple ReadLog(const std::string& name) {
    const std::string text = ReadText(name);
    // Asked before the scan, so that some other text is reported as such and not searched for log
    // lines.
    if (!IsErrorLog(text)) throw py::value_error(name + " is not an error log");
    const std::vector<LogLine> lines = ScanLogLines(text);
    py::array_t<long> Q(static_cast<py::ssize_t>(lines.size()));
    py::array_t<double> Error(static_cast<py::ssize_t>(lines.size()));
    auto q = Q.mutable_unchecked<1>();
    auto e = Error.mutable_unchecked<1>();
    // The two arrays are filled together: place i of each is the same line of the log.
    for (std::size_t i = 0; i < lines.size(); ++i) q(i) = lines[i].Q, e(i) = lines[i].Error;
    return py::make_tuple(Q, Error);
}

py::tuple ReadResultsFile(const std::string& name) {
    const std::optional<ResultsTable> table = ScanResults(ReadText(name));
    if (!table) throw py::value_error(name + " is not a results file");
    const py::ssize_t n = static_cast<py::ssize_t>(table->rows.size()), nO = table->nOutputNodes;
    // A table without rows gives arrays of shape (0, nO) and (0).
    py::array_t<double> outputs({n, nO});
    py::array_t<double> ids(n);
    auto o = outputs.mutable_unchecked<2>();
    auto d = ids.mutable_unchecked<1>();
    for (py::ssize_t P = 0; P < n; ++P) {
        const std::vector<double>& row = table->rows[static_cast<std::size_t>(P)];
        for (py::ssize_t J = 0; J < nO; ++J) o(P, J) = row[static_cast<std::size_t>(J)];
        // The identifier is the last value of a row, after the outputs: with nO = 2 the row 0.1,
        // 0.2, 7 gives the outputs 0.1 and 0.2 and the identifier 7.
        d(P) = row.back();
    }
    return py::make_tuple(outputs, ids);
}

}  // namespace

// Compares with the names TransformName gives, so the spellings are not repeated in the test. A
// new transform must be added to this list and to the message below, or Python can read its name
// from a map but not set it. It stands outside the unnamed namespace because the fit binding calls
// it too.
Transform TransformNamed(const std::string& name) {
    for (const Transform t : {Transform::None, Transform::Difference, Transform::SeasonalDifference, Transform::ArResidual}) {
        if (name == TransformName(t)) return t;
    }
    throw py::value_error("transform must be none, difference, seasonal-difference or ar-residual, not " + name);
}

}  // namespace bp::python

PYBIND11_MODULE(_bptrain, m) {
    using namespace bp;
    using namespace bp::python;
    m.doc() = "The trainers' own code for Python; use the package bptrain, which documents every entry.";

    py::class_<RunRecord>(m, "RunRecord")
        .def(py::init<>())
        .def_readwrite("results", &RunRecord::szResults)
        .def_readwrite("error_log", &RunRecord::szError)
        .def_readwrite("patterns", &RunRecord::szPattern)
        .def_readwrite("weights", &RunRecord::szWeights)
        .def_readwrite("weights_out", &RunRecord::szWeightsOut)
        .def_readwrite("n_patterns", &RunRecord::nPatterns)
        .def_readwrite("epochs", &RunRecord::nIterations)
        .def_readwrite("inputs", &RunRecord::nInputNodes)
        .def_readwrite("hidden", &RunRecord::nHiddenNodes)
        .def_readwrite("outputs", &RunRecord::nOutputNodes)
        .def_readwrite("eta", &RunRecord::Eta)
        .def_readwrite("alpha", &RunRecord::Alpha);

    // pybind11 turns None into an empty optional, so assigning None to threshold, seed, engine or
    // threads puts the default back.
    py::class_<TrainOptions>(m, "TrainOptions")
        .def(py::init<>())
        .def_readwrite("threshold", &TrainOptions::threshold)
        .def_readwrite("report_every", &TrainOptions::reportEvery)
        .def_readwrite("seed", &TrainOptions::seed)
        .def_readwrite("engine", &TrainOptions::engine)
        .def_readwrite("threads", &TrainOptions::threads)
        .def_readwrite("progress", &TrainOptions::progress);

    // No constructor is bound: runs come from train_arrays and train_record, which hand their
    // ownership to Python. The array properties build a new copy at each access, so writing into
    // one does not change the run, and code that needs an array often should keep it.
    py::class_<TrainedRun>(m, "TrainedRun")
        .def_property_readonly("activation", [](const TrainedRun& r) { return r.shape == 'b' ? "symmetric" : "offset"; })
        .def_readonly("record", &TrainedRun::record)
        .def_readonly("seed", &TrainedRun::seed)
        .def_readonly("amplitude", &TrainedRun::Amplitud)
        .def_readonly("threshold", &TrainedRun::ErrorLevel)
        .def_readonly("report_every", &TrainedRun::nReportErrors)
        .def_readonly("log_text", &TrainedRun::log)
        .def_readonly("final_epoch", &TrainedRun::finalQ)
        .def_readonly("stopped", &TrainedRun::stopped)
        .def_property_readonly("log_epochs", [](const TrainedRun& r) { return py::array_t<int>(r.logQ.size(), r.logQ.data()); })
        .def_property_readonly("log_errors",
                               [](const TrainedRun& r) { return py::array_t<float>(r.logError.size(), r.logError.data()); })
        .def_property_readonly("W1", [](const TrainedRun& r) {
            return CopyOut(r.net->W1, r.net->dims.nHiddenNodes, r.net->dims.nInputNodes + 1);
        })
        .def_property_readonly("W2", [](const TrainedRun& r) {
            return CopyOut(r.net->W2, r.net->dims.nOutputNodes, r.net->dims.nHiddenNodes + 1);
        })
        .def_property_readonly("outputs", [](const TrainedRun& r) {
            // Leaves out row 0, as the passes compute outputs from pattern 1 on. With 10 patterns
            // this has 9 rows, and row k belongs beside row k+1 of targets and ids.
            return CopyOut(r.net->Out2, r.net->dims.nPatterns, r.net->dims.nOutputNodes, 1);
        })
        .def_property_readonly("targets", [](const TrainedRun& r) {
            return CopyOut(r.net->target, r.net->dims.nPatterns, r.net->dims.nOutputNodes);
        })
        .def_property_readonly("ids", [](const TrainedRun& r) {
            // Built from a bare pointer without an owner, which makes pybind11 copy the values.
            return py::array_t<float>(r.net->dims.nPatterns, r.net->PatternID);
        })
        .def("save", &Save, py::arg("folder"), py::arg("results"), py::arg("error_log"), py::arg("weights"))
        .def("continue_", [](const TrainedRun& r, long long steps) {
            // Refused before Continue, where the number becomes the array's row count.
            if (steps < 0) throw py::value_error("steps must not be negative");
            return Guarded(ProgramOf(r.shape), [&] {
                // The shape is a template argument there, so the run's letter is turned into a
                // type here, as TrainWith does for the training.
                return r.shape == 'b' ? Continue<SymmetricShape>(r, steps) : Continue<OffsetShape>(r, steps);
            });
        });

    // These functions are bound without argument names or defaults, so Python must pass every
    // argument by position, in the order of the C++ parameters. Reordering those breaks the
    // callers without a compile error.
    m.def("train_arrays", &TrainArrays);
    m.def("train_record", &TrainRecord);
    m.def("weightgen", &Weightgen);
    m.def("read_weights", &ReadWeightsFile);
    m.def("write_weights", &WriteWeightsFile);
    m.def("read_patterns", &ReadPatternsFile);
    m.def("count_patterns", &CountPatterns);
    m.def("write_patterns", &WritePatternsFile);
    m.def("read_run", &ReadRunFile);
    m.def("write_run", &WriteRunFileOf);
    m.def("read_map", &ReadMap);
    m.def("write_map", &WriteMap);
    m.def("read_log", &ReadLog);
    m.def("read_results", &ReadResultsFile);
    m.def("vector_engine_supported", &FastEngineSupported);
    BindPatternMap(m);
#ifdef BP_PYTHON_FIT
    // The fit classes and functions exist only in a build with BP_PYTHON_FIT; has_fit is set
    // either way, so Python can test it without catching an error.
    BindFit(m);
    m.attr("has_fit") = true;
#else
    m.attr("has_fit") = false;
#endif
}
