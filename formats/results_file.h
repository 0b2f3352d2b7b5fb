#pragma once

#include <cstdio>
#include <string>

#include "storage/network.h"

namespace bp {

// One line per pattern 1 to nPatterns-1: the pattern number, its outputs, its identifier, all "%f".
void PrintResults(std::FILE* out, const Network& net);

// Writes the results file; when it cannot be created the results go to the console instead.
// Returns false when the file was created but its writing failed (the message is already shown).
bool WriteResults(const std::string& szResults, const Network& net, std::FILE* console, const char* programe);

}  // namespace bp
