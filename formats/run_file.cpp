#include "formats/run_file.h"

#include "formats/fatal.h"

namespace bp {

std::optional<std::int16_t> CheckedCount(const Scanner::IntRead& read, const char* programe) {
    if (read.status == Scanner::IntRead::kOutOfRange)
        throw Fatal(Format("%s: Number out of range: %s \n", programe, read.text.c_str()));
    if (read.status == Scanner::IntRead::kNoNumber) return std::nullopt;
    return read.value;
}

std::int16_t ReadRunCount(Scanner& in, const char* programe, const std::string& runFile) {
    const auto nRuns = CheckedCount(in.ReadInt(), programe);
    if (!nRuns) throw Fatal(Format("%s: Can't read the run count in %s \n", programe, runFile.c_str()));
    return *nRuns;
}

int ReadRunRecord(Scanner& in, RunRecord& r, const char* programe) {
    std::string* const names[] = {&r.szResults, &r.szError, &r.szPattern, &r.szWeights, &r.szWeightsOut};
    std::int16_t* const counts[] = {&r.nPatterns, &r.nIterations, &r.nInputNodes, &r.nHiddenNodes, &r.nOutputNodes};
    int fields = 0;
    for (std::string* name : names) {
        if (!in.ReadWord(*name)) return fields;
        ++fields;
    }
    for (std::int16_t* count : counts) {
        const auto value = CheckedCount(in.ReadInt(), programe);
        if (!value) return fields;
        *count = *value;
        ++fields;
    }
    if (!in.ReadFloat(r.Eta)) return fields;
    ++fields;
    if (!in.ReadFloat(r.Alpha)) return fields;
    return ++fields;
}

}  // namespace bp
