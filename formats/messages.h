#pragma once

// Every text the trainers show on the console, by name. The system's own texts stand letter for
// letter, odd spellings and blanks included ("Canot", "fi1e", "Sorrt", two blanks after a colon):
// users' scripts and logs match on them. In a failure's text the first %s is the program's name,
// which only the entry point knows, and the second the file or word that the failure concerns.
namespace bp::messages {

// No run file named.
inline constexpr char kUsage[] =
    "Usage: %s {-en -df} runfilename\n"
    " -en => report error every n iterations\n"
    " -df => done if sum squared error < f\n";

// The system's failures.
inline constexpr char kCantOpenRunFile[] = "%s: Can't open file %s \n";
inline constexpr char kCantOpenWeights[] = " %s: Canot open file %s \n";
inline constexpr char kCantOpenPatterns[] = " %s: Can't Open fi1e %s \n";
inline constexpr char kCantOpenLog[] = " %s:  Can't open file %s \n";
inline constexpr char kCantWrite[] = " %s:  Can't write file %s \n";
inline constexpr char kNoMemory[] = " Sorrt Not enough memory for nodes !\n";

// Ours, for inputs that would otherwise be undefined, in the same style.
inline constexpr char kNumberOutOfRange[] = "%s: Number out of range: %s \n";
inline constexpr char kNoRunCount[] = "%s: Can't read the run count in %s \n";
inline constexpr char kReportPeriodZero[] = "%s: Report period must not be 0 \n";
inline constexpr char kIncompleteRecord[] = " %s: Incomplete run record in %s \n";
inline constexpr char kAmplitudeZero[] = " %s: Amplitude is 0 in %s \n";
inline constexpr char kOutputIsRunFile[] = " %s: Output file %s is the run file \n";
inline constexpr char kUnknownEngine[] = "%s: BPTRAIN_ENGINE must be reference or vector, not %s \n";
inline constexpr char kBadSeed[] = "%s: BPTRAIN_SEED must be a whole number from 0 to 65535, not %s \n";
inline constexpr char kNoVectorEngine[] = "%s: BPTRAIN_ENGINE=vector needs a processor with AVX2 and FMA \n";
inline constexpr char kBadThreads[] = "%s: BPTRAIN_THREADS must be a count from 1 to 64, not %s \n";

// Training on the console: the banner, then a progress line that overwrites itself, then the
// final line (Q, nIterations, Error).
inline constexpr char kTraining[] = "Training...\n";
inline constexpr char kTesting[] = "Testing\n";
inline constexpr char kProgressLine[] = "Iteration %5d/%-5d Error %f\r";
inline constexpr char kFinalLine[] = "Iteration %5d/%-5d Error %f\n";

}  // namespace bp::messages
