#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "trainer/environment.h"

// The trainers' own texts on the console, by name: the usage, their refusals of a run or of a
// BPTRAIN_* setting, and the lines of training. As in formats/messages.h, the system's texts stand
// letter for letter, and in a failure's text the first %s is the program's name and the second the
// word that the failure concerns.
namespace bp::messages {

namespace text {

// head, then n in decimal, then tail, as one constant text: a limit quoted from its constant.
template <std::size_t kHead, std::size_t kTail>
constexpr auto WithNumber(const char (&head)[kHead], long n, const char (&tail)[kTail]) {
    std::array<char, kHead + kTail + 20> out{};
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < kHead; ++i) out[at++] = head[i];
    char digits[20] = {};
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    while (count > 0) out[at++] = digits[--count];
    for (std::size_t i = 0; i + 1 < kTail; ++i) out[at++] = tail[i];
    return out;
}

inline constexpr auto kBadThreads =
    WithNumber("%s: BPTRAIN_THREADS must be a count from 1 to ", kMaxThreads, ", not %s \n");
inline constexpr auto kBadSeed =
    WithNumber("%s: BPTRAIN_SEED must be a whole number from 0 to ", kMaxSeed, ", not %s \n");

}  // namespace text

// No run file named.
inline constexpr char kUsage[] =
    "Usage: %s {-en -df} runfilename\n"
    " -en => report error every n iterations\n"
    " -df => done if sum squared error < f\n";

// Ours, for inputs that would otherwise be undefined, in the style of the system's failures.
inline constexpr char kReportPeriodZero[] = "%s: Report period must not be 0 \n";
inline constexpr char kOutputIsRunFile[] = " %s: Output file %s is the run file \n";

// The BPTRAIN_* settings refused.
inline constexpr char kUnknownEngine[] = "%s: BPTRAIN_ENGINE must be reference or vector, not %s \n";
inline constexpr char kNoVectorEngine[] = "%s: BPTRAIN_ENGINE=vector needs a processor with AVX2 and FMA \n";
inline constexpr const char* kBadThreads = text::kBadThreads.data();
inline constexpr const char* kBadSeed = text::kBadSeed.data();

// Training on the console: the banner, then a progress line that overwrites itself, then the
// final line (Q, nIterations, Error).
inline constexpr char kTraining[] = "Training...\n";
inline constexpr char kTesting[] = "Testing\n";
inline constexpr char kProgressLine[] = "Iteration %5d/%-5d Error %f\r";
inline constexpr char kFinalLine[] = "Iteration %5d/%-5d Error %f\n";

}  // namespace bp::messages
