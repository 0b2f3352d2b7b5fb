#include "formats/weights_file.h"

#include "formats/fatal.h"
#include "formats/messages.h"
#include "formats/replaced_file.h"
#include "formats/text_file.h"

namespace bp {

void ScanWeights(Scanner& in, Network& net) {
    const int nI = net.dims.nInputNodes, nH = net.dims.nHiddenNodes, nO = net.dims.nOutputNodes;
    for (int H = 0; H < nH; ++H) {
        for (int I = 0; I <= nI; ++I) {
            in.ReadFloat(net.W1[H][I]);
            net.Delw1[H][I] = 0;
        }
    }
    for (int J = 0; J < nO; ++J) {
        for (int H = 0; H <= nH; ++H) {
            in.ReadFloat(net.W2[J][H]);
            net.Delw2[J][H] = 0;
        }
    }
}

void PrintWeights(std::FILE* out, const MATRIX W1, const MATRIX W2, const Dimensions& dims) {
    const int nI = dims.nInputNodes, nH = dims.nHiddenNodes, nO = dims.nOutputNodes;
    for (int H = 0; H < nH; ++H) {
        for (int I = 0; I <= nI; ++I) std::fprintf(out, "%g%c", W1[H][I], I % 8 == 7 ? '\n' : ' ');
    }
    for (int J = 0; J < nO; ++J) {
        for (int H = 0; H <= nH; ++H) std::fprintf(out, "%g%c", W2[J][H], J % 8 == 7 ? '\n' : ' ');
    }
}

void ReadWeights(const std::string& szWeights, Network& net) {
    File file = OpenForReading(szWeights);
    if (!file) throw Fatal(messages::kCantOpenWeights, szWeights);
    Scanner in(file.get());
    ScanWeights(in, net);
}

void WriteWeights(const std::string& szWeightsOut, const Network& net) {
    ReplacedFile file(szWeightsOut);
    if (file.stream() == nullptr) throw Fatal(messages::kCantWrite, szWeightsOut);
    PrintWeights(file.stream(), net);
    if (!file.Commit()) throw Fatal(messages::kCantWrite, szWeightsOut);
}

}  // namespace bp
