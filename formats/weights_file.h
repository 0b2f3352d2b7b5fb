#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "storage/network.h"
#include "formats/scanner.h"

namespace bp {

// The weights text: W1 row after row, then W2, each value "%g" and one separator. In W1 a line
// end follows every 8th value of a row; in W2 every value of rows 7, 15, 23 ... is followed by one.
void ScanWeights(Scanner& in, Network& net);
// W1 and W2 alone, for their sizes in dims (nPatterns is not used): all that a file of weights needs.
// threads: how many may share the text of a large network (kSharedValues weights or more); the
// bytes are the same for any count.
void PrintWeights(std::FILE* out, const MATRIX W1, const MATRIX W2, const Dimensions& dims, int threads = 1);
inline void PrintWeights(std::FILE* out, const Network& net, int threads = 1) {
    PrintWeights(out, net.W1, net.W2, net.dims, threads);
}

// Loads W1 and W2 and clears the momentum memories; a file that cannot be opened is fatal.
// threads: how many may share a file of kSharedBytes or more; the weights are the same for any count.
void ReadWeights(const std::string& szWeights, Network& net, int threads = 1);
// Writes the learnt weights; fatal when the file cannot be created or written. The file is
// replaced whole or not at all (formats/replaced_file.h). threads: as for PrintWeights.
void WriteWeights(const std::string& szWeightsOut, const Network& net, int threads = 1);

// Below these sizes one thread reads or writes the whole text: starting threads would cost more
// than they save.
inline constexpr std::uint64_t kSharedBytes = std::uint64_t{1} << 20;
inline constexpr long kSharedValues = 1L << 16;

// Inputs: fd, an open regular file of weights text, read from its start; starts, ascending byte
// offsets, one piece per offset (the first piece starts at 0 whatever its offset, the last reads
// on to the end of the file); threads, how many share the pieces (at most one a piece).
// Output: net's W1 and W2 as ScanWeights over the whole text leaves them, Delw1 and Delw2 cleared,
// and true; false when a piece could not be read (no memory, no stream), with net untouched.
// ReadWeights picks the pieces; tests and the fuzzer choose their own.
bool ScanWeightsInPieces(int fd, const std::vector<std::uint64_t>& starts, Network& net, int threads);

}  // namespace bp
