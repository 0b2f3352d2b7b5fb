// bpforecast's inputs, driven by one input:
//   line 1: the flag ('a' offset, 'b' symmetric, anything else none: the map's), then the run's
//           number (a digit, from 1), then 'r' for --raw;
//   then the run file "run", and the files "w", "p" and "p.map", separated by lines holding "%%".
// Runs with more than a few patterns or units, or with names outside the private folder, are
// skipped, so that each input runs in microseconds. Inputs that are read must give a network of
// the run's sizes with a non-zero amplitude, and a few steps of the forecast past them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/activation.h"
#include "core/forecast.h"
#include "formats/run_list.h"
#include "fuzz/fuzz_support.h"
#include "tools/cli.h"
#include "tools/forecast_inputs.h"

namespace {

using bp::fuzz::Require;

constexpr int kMaxSize = 32;
constexpr char kNames[][6] = {"run", "w", "p", "p.map"};

std::string g_work;
int g_home = -1;

void RemoveWork() {
    for (const char* name : kNames) unlink((g_work + "/" + name).c_str());
    rmdir(g_work.c_str());
}

bool Local(const std::string& name) { return name.c_str() == name && name.find('/') == std::string::npos; }

// Every run small, and every file it names inside the folder.
bool Acceptable(const bp::RunList& list) {
    for (const bp::ListedRun& run : list.runs) {
        const bp::RunRecord& r = run.record;
        for (const int n : {int{r.nPatterns}, int{r.nInputNodes}, int{r.nHiddenNodes}, int{r.nOutputNodes}})
            if (n > kMaxSize) return false;
        if (!Local(r.szWeightsOut) || !Local(r.szPattern)) return false;
    }
    return true;
}

template <class Shape>
void Step(const bp::forecast::Inputs& inputs) {
    const bp::RunRecord& r = inputs.record;
    Require(inputs.net->dims.nPatterns == r.nPatterns && inputs.net->dims.nOutputNodes == r.nOutputNodes,
            "the network has the run's sizes");
    Require(inputs.A != 0, "the amplitude is never 0");
    bp::Forecaster<Shape> forecaster(*inputs.net, inputs.A);
    for (int k = 0; k < 8; ++k) {
        const std::vector<float>& out = forecaster.Step();
        Require(out.size() == static_cast<std::size_t>(r.nOutputNodes), "one value per output");
        for (const float v : out)
            if (inputs.map) (void)inputs.map->Original(v);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_work = bp::fuzz::MakeFuzzFolder("/tmp/bp-fuzz-forecast.XXXXXX", g_home, RemoveWork);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view input = bp::fuzz::AsText(data, size);
    const std::string_view control = bp::fuzz::TakeLine(input);
    const char flag = !control.empty() && (control[0] == 'a' || control[0] == 'b') ? control[0] : 0;
    const long run = control.size() > 1 && control[1] >= '1' && control[1] <= '9' ? control[1] - '0' : 1;
    const bool raw = control.size() > 2 && control[2] == 'r';

    Require(chdir(g_work.c_str()) == 0, "enter the fuzz folder");
    for (const char* name : kNames) unlink(name);
    const std::vector<std::string_view> parts = bp::fuzz::SplitParts(input, 4);
    for (std::size_t k = 0; k < parts.size(); ++k) bp::fuzz::WriteFile(kNames[k], parts[k]);

    if (Acceptable(bp::ReadRunList("run", std::nullopt))) {
        try {
            const bp::forecast::Inputs inputs = bp::forecast::ReadInputs("run", run, raw);
            const char shape = bp::forecast::ActivationOf(flag, {&inputs});
            Require(shape == 'a' || shape == 'b', "the activation is one of the two");
            if (shape == 'b') Step<bp::SymmetricShape>(inputs);
            else Step<bp::OffsetShape>(inputs);
        } catch (const bp::cli::Failure&) {
        }
    }
    Require(fchdir(g_home) == 0, "leave the fuzz folder");
    return 0;
}
