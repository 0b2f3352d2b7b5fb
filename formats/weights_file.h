#pragma once

#include <cstdio>
#include <string>

#include "storage/network.h"
#include "formats/scanner.h"

namespace bp {

// The weights text: W1 row after row, then W2, each value "%g" and one separator. In W1 a line
// end follows every 8th value of a row; in W2 every value of rows 7, 15, 23 ... is followed by one.
void ScanWeights(Scanner& in, Network& net);
// W1 and W2 alone, for their sizes in dims (nPatterns is not used): all that a file of weights needs.
void PrintWeights(std::FILE* out, const MATRIX W1, const MATRIX W2, const Dimensions& dims);
inline void PrintWeights(std::FILE* out, const Network& net) { PrintWeights(out, net.W1, net.W2, net.dims); }

// Loads W1 and W2 and clears the momentum memories; a file that cannot be opened is fatal.
void ReadWeights(const std::string& szWeights, Network& net);
// Writes the learnt weights; fatal when the file cannot be created or written. The file is
// replaced whole or not at all (formats/replaced_file.h).
void WriteWeights(const std::string& szWeightsOut, const Network& net);

}  // namespace bp
