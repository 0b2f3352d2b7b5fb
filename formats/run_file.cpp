/*
 * Reads a run file's header and records, field by field, from one Scanner. The header must be read
 * first, since every reader continues where the last one stopped. Counts go through CheckedCount,
 * which throws for a number out of range but returns nothing for a missing one, leaving each
 * caller to decide what that means.
 */
#include "formats/run_file.h"

#include "formats/fatal.h"
#include "formats/messages.h"

namespace bp {

std::optional<std::int16_t> CheckedCount(const Scanner::IntRead& read) {
    if (read.status == Scanner::IntRead::kOutOfRange)
        throw Fatal(messages::kNumberOutOfRange, read.text);
    if (read.status == Scanner::IntRead::kNoNumber) return std::nullopt;
    return read.value;
}

std::int16_t ReadRunCount(Scanner& in, const std::string& runFile) {
    const auto nRuns = CheckedCount(in.ReadInt());
    if (!nRuns) throw Fatal(messages::kNoRunCount, runFile);
    return *nRuns;
}

RunFileHeader ReadRunFileHeader(Scanner& in, std::optional<float> ErrorLevel, const std::string& runFile,
                                FieldPlace* places) {
    RunFileHeader header{ReadRunCount(in, runFile), ErrorLevel};
    if (places != nullptr) places[0] = {in.LastStart(), in.Here()};
    // A second word such as "res.txt" fails here without losing a character, so it is still there
    // to be the first record's szResults.
    if (float level = 0; in.ReadFloat(level)) {
        header.ErrorLevel = level;
        header.thresholdInHeader = true;
        if (places != nullptr) places[1] = {in.LastStart(), in.Here()};
    }
    return header;
}

int ReadRunOfFile(Scanner& in, int R, RunRecord& record, const std::string& runFile, RecordPlaces* places) {
    const int fields = ReadRunRecord(in, record, places);
    if (R == 0 && fields < kRecordSizeFields) throw Fatal(messages::kIncompleteRecord, runFile);
    return fields;
}

int ReadRunRecord(Scanner& in, RunRecord& r, RecordPlaces* places) {
    // The order of these two arrays is the order of the words in the file and sets the index of
    // each field in places.
    std::string* const names[] = {&r.szResults, &r.szError, &r.szPattern, &r.szWeights, &r.szWeightsOut};
    std::int16_t* const counts[] = {&r.nPatterns, &r.nIterations, &r.nInputNodes, &r.nHiddenNodes, &r.nOutputNodes};
    int fields = 0;
    // Must run right after each successful read, because the next read moves LastStart().
    const auto read = [&] {
        if (places != nullptr) (*places)[fields] = {in.LastStart(), in.Here()};
        ++fields;
    };
    for (std::string* name : names) {
        if (!in.ReadWord(*name)) return fields;
        read();
    }
    for (std::int16_t* count : counts) {
        const auto value = CheckedCount(in.ReadInt());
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
