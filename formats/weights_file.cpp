/*
 * Moves a network's two weight matrices between memory and text. ReadWeights and WriteWeights
 * handle the file and turn failures into Fatal, while ScanWeights and PrintWeights walk W1 and
 * then W2 in the same order. The text holds no sizes, so the dimensions must match those it was
 * printed with for each value to land in its place.
 */
#include "formats/weights_file.h"

#include "formats/fatal.h"
#include "formats/messages.h"
#include "formats/number_text.h"
#include "formats/replaced_file.h"
#include "formats/text_file.h"

namespace bp {

namespace {

// One layer's weights row by row, each with its memory cleared, read or not.
void ScanLayer(Scanner& in, MATRIX W, MATRIX Delw, int nRows, int nCols) {
    for (int r = 0; r < nRows; ++r) {
        for (int c = 0; c < nCols; ++c) {
            // The result is ignored: where the text has run out, the weight keeps the value it
            // had.
            in.ReadFloat(W[r][c]);
            Delw[r][c] = 0;
        }
    }
}

}  // namespace

void ScanWeights(Scanner& in, Network& net) {
    const int nI = net.dims.nInputNodes, nH = net.dims.nHiddenNodes, nO = net.dims.nOutputNodes;
    ScanLayer(in, net.W1, net.Delw1, nH, nI + 1);
    ScanLayer(in, net.W2, net.Delw2, nO, nH + 1);
}

void PrintWeights(std::FILE* out, const MATRIX W1, const MATRIX W2, const Dimensions& dims) {
    const int nI = dims.nInputNodes, nH = dims.nHiddenNodes, nO = dims.nOutputNodes;
    TextBuffer text(out);  // every value "%g", then its separator
    for (int H = 0; H < nH; ++H) {
        for (int I = 0; I <= nI; ++I) text.G(W1[H][I]), text.Char(I % 8 == 7 ? '\n' : ' ');
    }
    for (int J = 0; J < nO; ++J) {
        for (int H = 0; H <= nH; ++H) text.G(W2[J][H]), text.Char(J % 8 == 7 ? '\n' : ' ');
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
