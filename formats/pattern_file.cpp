#include "formats/pattern_file.h"

#include "formats/fatal.h"
#include "formats/text_file.h"

namespace bp {

float ScanPatterns(Scanner& in, Network& net) {
    for (int P = 0; P < net.dims.nPatterns; ++P) {
        for (int J = 0; J < net.dims.nOutputNodes; ++J) in.ReadFloat(net.target[P][J]);
        in.ReadFloat(net.PatternID[P]);
    }
    return net.target[0][0];
}

float ReadPatterns(const std::string& szPattern, Network& net, const char* programe) {
    float Amplitud = 0;
    {
        File file = OpenForReading(szPattern);
        if (!file) throw Fatal(Format(" %s: Can't Open fi1e %s \n", programe, szPattern.c_str()));
        Scanner in(file.get());
        Amplitud = ScanPatterns(in, net);
    }
    if (Amplitud == 0) throw Fatal(Format(" %s: Amplitude is 0 in %s \n", programe, szPattern.c_str()));
    return Amplitud;
}

}  // namespace bp
