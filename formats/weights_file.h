#pragma once

#include <cstdio>
#include <string>

#include "storage/network.h"
#include "formats/scanner.h"

namespace bp {

// The weights text: W1 row after row, then W2, each value "%g" and one separator. In W1 a line
// end follows every 8th value of a row; in W2 every value of rows 7, 15, 23 ... is followed by one.
void ScanWeights(Scanner& in, Network& net);
void PrintWeights(std::FILE* out, const Network& net);

// Loads W1 and W2 and clears the momentum memories; a file that cannot be opened is fatal.
void ReadWeights(const std::string& szWeights, Network& net, const char* programe);
// Writes the learnt weights; a file that cannot be created or written is fatal.
void WriteWeights(const std::string& szWeightsOut, const Network& net, const char* programe);

}  // namespace bp
