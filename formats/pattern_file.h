#pragma once

#include <string>

#include "storage/network.h"
#include "formats/scanner.h"

namespace bp {

// One pattern: nOutputNodes targets, then the identifier.
void ScanPattern(Scanner& in, float* target, int nOutputNodes, float& PatternID);

// Every pattern of the run. Returns the amplitude, the first target of pattern 0. Values the text
// does not supply stay as allocated, zero.
float ScanPatterns(Scanner& in, Network& net);

// Loads the run's targets and identifiers and returns its amplitude. A file that cannot be opened,
// and an amplitude of 0 (which leaves the activation's slope undefined), are fatal.
float ReadPatterns(const std::string& szPattern, Network& net);

}  // namespace bp
