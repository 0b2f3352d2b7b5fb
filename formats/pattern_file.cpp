/*
 * Fills the network's targets and identifiers from a text stream, pattern by pattern, and takes
 * the first target read as the run's amplitude.
 */
#include "formats/pattern_file.h"

#include "formats/fatal.h"
#include "formats/messages.h"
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

float ReadPatterns(const std::string& szPattern, Network& net) {
    float Amplitud = 0;
    {
        File file = OpenForReading(szPattern);
        if (!file) throw Fatal(messages::kCantOpenPatterns, szPattern);
        Scanner in(file.get());
        Amplitud = ScanPatterns(in, net);
    }
    // An empty file ends here too: target[0][0] then keeps its allocated zero, which is what
    // ScanPatterns returns.
    if (Amplitud == 0) throw Fatal(messages::kAmplitudeZero, szPattern);
    return Amplitud;
}

}  // namespace bp
