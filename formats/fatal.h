#pragma once

#include <stdexcept>
#include <string>

namespace bp {

// A failure that ends the program with status 1; its text is the console message, written once
// by the entry point after every open file of the run has been closed by unwinding.
class Fatal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// printf-style formatting into a string, for messages that are thrown rather than printed.
[[gnu::format(printf, 1, 2)]] std::string Format(const char* format, ...);

}  // namespace bp
