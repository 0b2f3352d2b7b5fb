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

RunFileHeader ReadRunFileHeader(Scanner& in, std::optional<float> ErrorLevel, const char* programe,
                                const std::string& runFile, FieldPlace* places) {
    RunFileHeader header{ReadRunCount(in, programe, runFile), ErrorLevel};
    if (places != nullptr) places[0] = {in.LastStart(), in.Here()};
    if (float level = 0; in.ReadFloat(level)) {
        header.ErrorLevel = level;
        header.thresholdInHeader = true;
        if (places != nullptr) places[1] = {in.LastStart(), in.Here()};
    }
    return header;
}

int ReadRunOfFile(Scanner& in, int R, RunRecord& record, const char* programe, const std::string& runFile,
                  RecordPlaces* places) {
    const int fields = ReadRunRecord(in, record, programe, places);
    if (R == 0 && fields < kRecordSizeFields)
        throw Fatal(Format(" %s: Incomplete run record in %s \n", programe, runFile.c_str()));
    return fields;
}

int ReadRunRecord(Scanner& in, RunRecord& r, const char* programe, RecordPlaces* places) {
    std::string* const names[] = {&r.szResults, &r.szError, &r.szPattern, &r.szWeights, &r.szWeightsOut};
    std::int16_t* const counts[] = {&r.nPatterns, &r.nIterations, &r.nInputNodes, &r.nHiddenNodes, &r.nOutputNodes};
    int fields = 0;
    const auto read = [&] {
        if (places != nullptr) (*places)[fields] = {in.LastStart(), in.Here()};
        ++fields;
    };
    for (std::string* name : names) {
        if (!in.ReadWord(*name)) return fields;
        read();
    }
    for (std::int16_t* count : counts) {
        const auto value = CheckedCount(in.ReadInt(), programe);
        if (!value) return fields;
        *count = *value;
        read();
    }
    if (!in.ReadFloat(r.Eta)) return fields;
    read();
    if (!in.ReadFloat(r.Alpha)) return fields;
    read();
    return fields;
}

}  // namespace bp
