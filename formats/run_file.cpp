/*
 * Turns a list of run records into whitespace-separated text and reads that text back through a
 * Scanner. On the way out, UnwritableRun is asked first, then PrintRunFile formats the values and
 * WriteRunFile puts them in place through a ReplacedFile. On the way in, the header must be read
 * before the records, since the scanner's position is the only state that links the calls. The
 * caller passes the same RunRecord each time, which is how values carry over from one record to
 * the next.
 */
#include "formats/run_file.h"

#include <array>
#include <charconv>

#include "formats/fatal.h"
#include "formats/messages.h"
#include "formats/replaced_file.h"

namespace bp {

namespace {

// to_chars adds no terminating null, so the length comes from result.ptr. 0.15f gives 0.15, where
// a fixed nine digits would give 0.150000006.
std::string Shortest(float value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// A record's five file names, in record order.
std::array<const std::string*, 5> Names(const RunRecord& r) {
    return {&r.szResults, &r.szError, &r.szPattern, &r.szWeights, &r.szWeightsOut};
}

}  // namespace

std::optional<std::string> UnwritableRun(std::optional<float> ErrorLevel, const std::vector<RunRecord>& records) {
    for (const RunRecord& r : records) {
        for (const std::string* each : Names(r)) {
            const std::string& name = *each;
            if (name.empty()) return "a file name of a run record is empty";
            // The same six characters end a word in Scanner::ReadWord; the two sets must stay
            // equal.
            if (name.find_first_of(" \t\n\v\f\r") != std::string::npos)
                return "the file name \"" + name + "\" holds a blank, which would split it in two words";
        }
    }
    // Without a threshold the reader takes a first name that begins as a number for one.
    if (!ErrorLevel && !records.empty()) {
        // Index 0 exists because the loop above has refused empty names. A sign or point matters
        // even when no digit follows: ReadFloat steps over it before failing, so "-out" would come
        // back as "out".
        const char c = records[0].szResults[0];
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')
            return "without a threshold, the first file name \"" + records[0].szResults +
                   "\" would be read as one: it must not begin with a digit, a sign or a point";
    }
    return std::nullopt;
}

void PrintRunFile(std::FILE* out, std::optional<float> ErrorLevel, const std::vector<RunRecord>& records) {
    std::fprintf(out, "%zu", records.size());
    if (ErrorLevel) std::fprintf(out, " %s", Shortest(*ErrorLevel).c_str());
    std::fputc('\n', out);
    for (const RunRecord& r : records) {
        std::fprintf(out, "%s %s %s %s %s %d %d %d %d %d %s %s\n", r.szResults.c_str(), r.szError.c_str(),
                     r.szPattern.c_str(), r.szWeights.c_str(), r.szWeightsOut.c_str(), r.nPatterns, r.nIterations,
                     r.nInputNodes, r.nHiddenNodes, r.nOutputNodes, Shortest(r.Eta).c_str(), Shortest(r.Alpha).c_str());
    }
}

void WriteRunFile(const std::string& runFile, std::optional<float> ErrorLevel, const std::vector<RunRecord>& records) {
    ReplacedFile file(runFile);
    // Checked before printing, which needs a real stream. A throw here or below runs the
    // destructor of file, which discards the unfinished content.
    if (file.stream() == nullptr) throw Fatal(messages::kCantWrite, runFile);
    PrintRunFile(file.stream(), ErrorLevel, records);
    if (!file.Commit()) throw Fatal(messages::kCantWrite, runFile);
}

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
    // Taken before the next read, which moves LastStart().
    if (places != nullptr) places[0] = {in.LastStart(), in.Here()};
    if (float level = 0; in.ReadFloat(level)) {
        header.ErrorLevel = level;
        header.thresholdInHeader = true;
        if (places != nullptr) places[1] = {in.LastStart(), in.Here()};
    }
    return header;
}

int ReadRunOfFile(Scanner& in, int R, RunRecord& record, const std::string& runFile, RecordPlaces* places) {
    const int fields = ReadRunRecord(in, record, places);
    // Later records may stop early because the sizes of the record before still stand in them.
    if (R == 0 && fields < kRecordSizeFields) throw Fatal(messages::kIncompleteRecord, runFile);
    return fields;
}

// A field is assigned only once its word has converted. If "x" stands where nIterations is due, 6
// is returned, the fields from nIterations on keep their old values, and "x" stays unread, so the
// next record begins with it as szResults.
int ReadRunRecord(Scanner& in, RunRecord& r, RecordPlaces* places) {
    std::string* const names[] = {&r.szResults, &r.szError, &r.szPattern, &r.szWeights, &r.szWeightsOut};
    std::int16_t* const counts[] = {&r.nPatterns, &r.nIterations, &r.nInputNodes, &r.nHiddenNodes, &r.nOutputNodes};
    int fields = 0;
    const auto read = [&] {
        // The index is the count before this field, so the mark must precede the increment.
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
