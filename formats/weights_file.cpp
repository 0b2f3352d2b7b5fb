#include "formats/weights_file.h"

#include "formats/fatal.h"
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

void PrintWeights(std::FILE* out, const Network& net) {
    const int nI = net.dims.nInputNodes, nH = net.dims.nHiddenNodes, nO = net.dims.nOutputNodes;
    for (int H = 0; H < nH; ++H) {
        for (int I = 0; I <= nI; ++I) std::fprintf(out, "%g%c", net.W1[H][I], I % 8 == 7 ? '\n' : ' ');
    }
    for (int J = 0; J < nO; ++J) {
        for (int H = 0; H <= nH; ++H) std::fprintf(out, "%g%c", net.W2[J][H], J % 8 == 7 ? '\n' : ' ');
    }
}

void ReadWeights(const std::string& szWeights, Network& net, const char* programe) {
    File file = OpenForReading(szWeights);
    if (!file) throw Fatal(Format(" %s: Canot open file %s \n", programe, szWeights.c_str()));
    Scanner in(file.get());
    ScanWeights(in, net);
}

void WriteWeights(const std::string& szWeightsOut, const Network& net, const char* programe) {
    File file = OpenForWriting(szWeightsOut);
    const std::string failure = Format(" %s:  Can't write file %s \n", programe, szWeightsOut.c_str());
    if (!file) throw Fatal(failure);
    PrintWeights(file.get(), net);
    if (!CloseWritten(std::move(file))) throw Fatal(failure);
}

}  // namespace bp
