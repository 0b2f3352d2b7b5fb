#pragma once

// The command-line conventions of the tools: an option's value in the same word or the next,
// numbers decimal only (the C library's "inf", "nan" and hex forms are refused), "-h" or
// "--help" prints the usage on standard output.
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "formats/decimal.h"

namespace bp::cli {

inline bool WantsHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) return true;
    }
    return false;
}

inline std::optional<long> ParseInteger(std::string_view word, long min, long max) {
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    long value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (word.empty() || error != std::errc() || end != word.data() + word.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

// For an option word such as "-n" or "-n25" at argv[i]: its value, from the rest of the word or
// else from the next word (then i moves on to it); nothing when there is none.
inline std::optional<std::string_view> OptionValue(int argc, char** argv, int& i) {
    const std::string_view word = argv[i];
    if (word.size() > 2) return word.substr(2);
    if (i + 1 >= argc) return std::nullopt;
    return std::string_view(argv[++i]);
}

}  // namespace bp::cli
