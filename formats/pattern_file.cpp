/*
 * Moves a run's targets and identifiers between a text file and the network's arrays, one pattern
 * after another. ReadPatterns fills net through ScanPatterns and only then checks the amplitude,
 * which is read from target[0][0]. WritePatterns prints the same order of values back.
 */
#include "formats/pattern_file.h"

#include "formats/fatal.h"
#include "formats/messages.h"
#include "formats/replaced_file.h"
#include "formats/text_file.h"

namespace bp {

void ScanPattern(Scanner& in, float* target, int nOutputNodes, float& PatternID) {
    for (int J = 0; J < nOutputNodes; ++J) in.ReadFloat(target[J]);
    in.ReadFloat(PatternID);
}

float ScanPatterns(Scanner& in, Network& net) {
    for (int P = 0; P < net.dims.nPatterns; ++P) ScanPattern(in, net.target[P], net.dims.nOutputNodes, net.PatternID[P]);
    return net.target[0][0];
}

float CheckedAmplitude(const Network& net, const std::string& source) {
    const float Amplitud = net.target[0][0];
    // Compared exactly, so a tiny amplitude passes and -0 is refused as well.
    if (Amplitud == 0) throw Fatal(messages::kAmplitudeZero, source);
    return Amplitud;
}

float ReadPatterns(const std::string& szPattern, Network& net) {
    {
        File file = OpenForReading(szPattern);
        if (!file) throw Fatal(messages::kCantOpenPatterns, szPattern);
        Scanner in(file.get());
        ScanPatterns(in, net);
    }
    return CheckedAmplitude(net, szPattern);
}

void PrintPattern(std::FILE* out, const float* target, int nOutputNodes, float PatternID) {
    for (int J = 0; J < nOutputNodes; ++J) std::fprintf(out, "%.9g ", static_cast<double>(target[J]));
    std::fprintf(out, "%.9g\n", static_cast<double>(PatternID));
}

void WritePatterns(const std::string& szPattern, std::span<const float> targets, std::span<const float> ids,
                   int nOutputNodes) {
    ReplacedFile file(szPattern);
    if (file.stream() == nullptr) throw Fatal(messages::kCantWrite, szPattern);
    // Pattern P's targets begin at P * nOutputNodes: with 3 output nodes, pattern 2 begins at
    // targets[6].
    for (std::size_t P = 0; P < ids.size(); ++P)
        PrintPattern(file.stream(), targets.data() + P * static_cast<std::size_t>(nOutputNodes), nOutputNodes, ids[P]);
    // PrintPattern ignores what fprintf returns, so Commit's result is the one place here where a
    // failed write is noticed.
    if (!file.Commit()) throw Fatal(messages::kCantWrite, szPattern);
}

}  // namespace bp
