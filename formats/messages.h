#pragma once

// The texts of the files' failures, by name, which the trainers, the tools and the batch show alike;
// the trainers' own lines and refusals are in trainer/messages.h. The system's own texts stand
// letter for letter, odd spellings and blanks included ("Canot", "fi1e", "Sorrt", two blanks after
// a colon): users' scripts and logs match on them. In a failure's text the first %s is the
// program's name, which only the entry point knows, and the second the file or word that the
// failure concerns.
namespace bp::messages {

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
inline constexpr char kIncompleteRecord[] = " %s: Incomplete run record in %s \n";
inline constexpr char kAmplitudeZero[] = " %s: Amplitude is 0 in %s \n";

}  // namespace bp::messages
