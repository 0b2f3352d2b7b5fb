#pragma once

#include <cstdio>
#include <span>
#include <string>

#include "storage/network.h"
#include "formats/scanner.h"

namespace bp {

// One pattern: nOutputNodes targets, then the identifier.
void ScanPattern(Scanner& in, float* target, int nOutputNodes, float& PatternID);

// Every pattern of the run. Returns the amplitude, the first target of pattern 0. Values the text
// does not supply stay as allocated, zero.
float ScanPatterns(Scanner& in, Network& net);

// The amplitude, the first target of pattern 0; an amplitude of 0 (which leaves the activation's
// slope undefined) is fatal, with `source` named as the patterns' file.
float CheckedAmplitude(const Network& net, const std::string& source);

// Loads the run's targets and identifiers and returns its amplitude. A file that cannot be opened,
// and an amplitude of 0 (which leaves the activation's slope undefined), are fatal.
float ReadPatterns(const std::string& szPattern, Network& net);

// One pattern as a line: its nOutputNodes targets, then its identifier, each "%.9g" (which reads
// back as the same float), separated by one blank.
void PrintPattern(std::FILE* out, const float* target, int nOutputNodes, float PatternID);
// A pattern file of ids.size() patterns: targets holds their nOutputNodes targets pattern after
// pattern. Fatal when it cannot be created or written; replaced whole or not at all.
// Precondition: targets.size() == ids.size() * nOutputNodes, nOutputNodes >= 1.
void WritePatterns(const std::string& szPattern, std::span<const float> targets, std::span<const float> ids,
                   int nOutputNodes);

}  // namespace bp
