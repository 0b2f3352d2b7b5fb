// The run file's header and records, read as the trainer reads them: the run count or its
// failure, then records with their carry-over. A record that stops early leaves the field it
// stopped at, and every field after it, exactly as the record before left them.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "formats/fatal.h"
#include "formats/messages.h"
#include "formats/run_file.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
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
