// The run file's header and records, read as the trainer reads them: the run count or its
// failure, then records with their carry-over. A record that stops early leaves the field it
// stopped at, and every field after it, exactly as the record before left them. The whole-file
// reader that the tools use must list the same runs with the same values and the same failure,
// each field's word inside the text.
#include <algorithm>
#include <array>
#include <optional>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "formats/fatal.h"
#include "formats/messages.h"
#include "formats/run_file.h"
#include "formats/run_list.h"
#include "formats/scanner.h"

namespace {

using bp::fuzz::Require;

std::string Bits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return std::to_string(bits);
}

std::array<std::string, bp::kRecordFields> Fields(const bp::RunRecord& r) {
    return {r.szResults,
            r.szError,
            r.szPattern,
            r.szWeights,
            r.szWeightsOut,
            std::to_string(r.nPatterns),
            std::to_string(r.nIterations),
            std::to_string(r.nInputNodes),
            std::to_string(r.nHiddenNodes),
            std::to_string(r.nOutputNodes),
            Bits(r.Eta),
            Bits(r.Alpha)};
}

// The input as a file, for the reader that takes a file's name.
std::string AsFile(const unsigned char* data, std::size_t size) {
    static std::string name;
    static int fd = -1;
    if (fd == -1) {
        const char* tmp = std::getenv("TMPDIR");
        name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz_run_file_XXXXXX";
        fd = mkstemp(name.data());
        Require(fd != -1, "a temporary file can be made");
    }
    Require(ftruncate(fd, 0) == 0 && pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "the input is written");
    return name;
}

// The trainers' own sequence, as their entry point reads a run file, and what the whole-file
// reader makes of the same text.
void CompareWithTheWholeFileReader(const unsigned char* data, std::size_t size) {
    std::vector<std::array<std::string, bp::kRecordFields>> runs;
    std::optional<bp::Fatal> failure;
    bp::Scanner in{bp::fuzz::AsText(data, size)};
    int nRuns = 0;
    try {
        const bp::RunFileHeader header = bp::ReadRunFileHeader(in, std::nullopt, "run");
        nRuns = header.nRuns;
        bp::RunRecord record;
        for (int R = 0; R < nRuns; ++R) {
            const int fields = bp::ReadRunOfFile(in, R, record, "run");
            runs.push_back(Fields(record));
            if (fields == 0) break;  // the end of the text: every later run is this one again
        }
    } catch (const bp::Fatal& f) {
        failure = f;
    }
    const std::string name = AsFile(data, size);
    const bp::RunList list = bp::ReadRunList(name, std::nullopt);
    Require(list.opened, "the file opens");
    Require(failure.has_value() == list.failure.has_value(), "both fail, or neither");
    if (failure) Require(failure->format() == list.failure->format(), "the same failure");
    if (!failure) Require(list.RunCount() == std::max(nRuns, 0), "every run is listed or counted");
    Require(runs.size() == list.runs.size(), "the same runs listed");
    for (std::size_t R = 0; R < runs.size(); ++R) {
        const bp::ListedRun& run = list.runs[R];
        Require(Fields(run.record) == runs[R], "each run has the trainers' values");
        for (int i = 0; i < run.fieldsRead; ++i) {
            const auto& place = run.sources[static_cast<std::size_t>(i)].place;
            Require(place && place->begin.offset < place->end.offset && place->end.offset <= size,
                    "a field's word lies inside the text");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    CompareWithTheWholeFileReader(data, size);
    bp::Scanner in{bp::fuzz::AsText(data, size)};
    try {
        const std::int16_t nRuns = bp::ReadRunCount(in, "run");
        float level = 0;
        in.ReadFloat(level);
        bp::RunRecord record;
        // Past a few hundred records a file only repeats what the first ones exercised.
        for (int R = 0; R < nRuns && R < 300; ++R) {
            const auto before = Fields(record);
            const int fields = bp::ReadRunRecord(in, record);
            Require(fields >= 0 && fields <= bp::kRecordFields, "a record has at most twelve fields");
            const auto after = Fields(record);
            for (int i = fields; i < bp::kRecordFields; ++i)
                Require(after[i] == before[i], "fields a record does not supply keep their values");
            for (int i = 0; i < fields && i < 5; ++i) {
                Require(!after[i].empty(), "a file name is not empty");
                Require(after[i].find_first_of(" \t\n\v\f\r") == std::string::npos, "a file name is one word");
            }
        }
    } catch (const bp::Fatal& failure) {
        Require(failure.format() == bp::messages::kNumberOutOfRange ||
                    (failure.format() == bp::messages::kNoRunCount && failure.subject() == "run"),
                "the run file's only failures are its run count and out-of-range counts");
    }
    return 0;
}
