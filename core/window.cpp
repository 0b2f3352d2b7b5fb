/*
 * Turns the clock into a seed for Rng.
 */
#include "core/window.h"

#include <ctime>

namespace bp {

// Calls within one second return equal seeds; values recur after 65536 seconds.
std::uint32_t ClockSeed() { return static_cast<std::uint32_t>(std::time(nullptr)) & 0xFFFFu; }

}  // namespace bp
