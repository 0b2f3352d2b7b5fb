// bpimport's CSV reader, mapping and writer, driven by one input:
//   line 1: the column wanted (-c; empty: none, the only column of numbers), then after a blank
//           'a' or 'b' for the shape, at once 'i' or 'd' for --gaps interpolate or drop, then
//           optionally a fault word ("!w3" and the like: the 3rd write of an output fails, as in
//           fuzz_whole_run; without one, half of the inputs fail a call chosen by their hash);
//   the rest: the samples' text, as a file would hold it.
// Every column read must hold at least one finite sample and at most kMaxSamples; its mapping
// must give finite targets inside the activation's range; and the pattern file and its map,
// written over old ones in a private folder, must be both old or both new, whole, with no other
// file left.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "formats/output_stream.h"
#include "fuzz/fault_layer.h"
#include "fuzz/fuzz_support.h"
#include "tools/cli.h"
#include "tools/import_column.h"

namespace {

using bp::fuzz::Require;

std::string g_work;
int g_home = -1;


void RemoveWork() {
    for (const char* name : {"s.pat", "s.pat.map"}) unlink((g_work + "/" + name).c_str());
    rmdir(g_work.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_work = bp::fuzz::MakeFuzzFolder("/tmp/bp-fuzz-import.XXXXXX", g_home, RemoveWork);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view input = bp::fuzz::AsText(data, size);
    const std::string_view control = bp::fuzz::TakeLine(input);
    const std::size_t blank = control.find(' ');
    std::optional<std::string> wanted(control.substr(0, std::min<std::size_t>(blank, 64)));
    if (wanted->empty()) wanted.reset();
    const std::string_view rest = blank == std::string_view::npos ? "" : control.substr(blank + 1);
    const char shape = !rest.empty() && rest[0] == 'b' ? 'b' : 'a';
    const char how = rest.size() > 1 ? rest[1] : 0;
    const std::string gaps = how == 'i' ? "interpolate" : how == 'd' ? "drop" : "";
    std::string faultWord(rest.substr(std::min<std::size_t>(rest.find('!'), rest.size())));
    if (faultWord.empty()) faultWord = bp::fuzz::HashedFault(bp::fuzz::AsText(data, size));

    std::FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    if (input.empty()) in = std::fopen("/dev/null", "r");
    Require(in != nullptr, "fmemopen");
    bp::import::Column column;
    try {
        column = bp::import::ReadColumn(in, "input", wanted, gaps);
    } catch (const bp::cli::Failure&) {
        std::fclose(in);
        return 0;
    }
    std::fclose(in);
    Require(!column.samples.empty() && static_cast<long>(column.samples.size()) <= bp::import::kMaxSamples,
            "a column read holds from 1 to kMaxSamples samples");
    for (const double x : column.samples) Require(std::isfinite(x), "every sample is finite");
    Require(!column.timeIndex || column.times.size() == column.samples.size(), "a time label for every sample");
    Require(gaps.empty() ? column.gapsFilled == 0 : column.gapsFilled >= 0, "empty cells only with --gaps");

    bp::import::Mapped mapped;
    try {
        mapped = bp::import::MapColumn(column, shape, 10, 1);
    } catch (const bp::cli::Failure&) {
        return 0;
    }
    const double bottom = shape == 'a' ? -0.25 : -1;
    for (const double y : {mapped.lowestMapped, mapped.highestMapped})
        Require(std::isfinite(y) && y >= bottom && y <= 1, "the samples map inside the activation's range");
    Require(std::isfinite(mapped.map.scale) && std::isfinite(mapped.map.offset), "the map back is finite");
    const std::string mapLine = bp::PatternMapText(mapped.map);

    Require(chdir(g_work.c_str()) == 0, "enter the fuzz folder");
    bp::fuzz::WriteFile("s.pat", "old patterns\n");
    bp::fuzz::WriteFile("s.pat.map", "old map\n");
    bp::fuzz::FaultLayer layer(faultWord);
    bool written = true;
    bp::SetOutputHook(&layer);
    try {
        bp::import::WriteImport("s.pat", mapped.patterns, mapLine);
    } catch (const bp::cli::Failure&) {
        written = false;
    }
    bp::SetOutputHook(nullptr);
    Require(written != layer.injected(), "a failed call, and only one, fails the import");
    const auto patterns = bp::fuzz::ReadFile("s.pat"), map = bp::fuzz::ReadFile("s.pat.map");
    Require(written ? patterns == mapped.patterns && map == mapLine : patterns == "old patterns\n" && map == "old map\n",
            "the pattern file and its map are both new, or both old");
    layer.Expect("s.pat", {bp::fuzz::Expected::kExactly, *patterns});
    layer.Expect("s.pat.map", {bp::fuzz::Expected::kExactly, *map});
    bp::fuzz::CheckFolder(layer);
    Require(fchdir(g_home) == 0, "leave the fuzz folder");
    return 0;
}
