#pragma once

#include <string>

namespace bp {

// printf-style formatting into a string.
[[gnu::format(printf, 1, 2)]] std::string Format(const char* format, ...);

}  // namespace bp
