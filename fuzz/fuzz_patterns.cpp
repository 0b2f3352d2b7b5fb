// The pattern reader. The first line of the input gives nPatterns and nOutputNodes (kept
// small), the rest is the pattern text. The amplitude is the first target, and the values read,
// written out again in the same order, read back to the same bits.
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "storage/network.h"
#include "formats/pattern_file.h"
#include "formats/scanner.h"

namespace {

using bp::fuzz::Require;

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view text = bp::fuzz::AsText(data, size);
    const bp::Dimensions d = bp::fuzz::TakeDimensions(text, {64, 1, 1, 8});

    bp::Network net(d);
    bp::Scanner in{text};
    const float Amplitud = bp::ScanPatterns(in, net);
    Require(SameBits(Amplitud, net.target[0][0]), "the amplitude is the first target");

    // Nine significant digits carry any finite float exactly.
    std::string written;
    char number[64];
    auto put = [&](float value) {
        std::snprintf(number, sizeof number, "%.9g ", value);
        written += number;
    };
    bool finite = true;
    for (int P = 0; P < d.nPatterns; ++P) {
        for (int J = 0; J < d.nOutputNodes; ++J) {
            finite = finite && net.target[P][J] - net.target[P][J] == 0;
            put(net.target[P][J]);
        }
        finite = finite && net.PatternID[P] - net.PatternID[P] == 0;
        put(net.PatternID[P]);
    }
    if (!finite) return 0;
    bp::Network again(d);
    bp::Scanner back{written};
    bp::ScanPatterns(back, again);
    for (int P = 0; P < d.nPatterns; ++P) {
        for (int J = 0; J < d.nOutputNodes; ++J)
            Require(SameBits(again.target[P][J], net.target[P][J]), "targets read back to the same bits");
        Require(SameBits(again.PatternID[P], net.PatternID[P]), "identifiers read back to the same bits");
    }
    return 0;
}
