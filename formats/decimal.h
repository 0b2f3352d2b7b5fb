#pragma once

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

namespace bp {

// A whole word as a finite decimal number, in double precision: an optional sign, digits with an
// optional point, an optional exponent. The C library's "inf", "nan" and hex forms are refused,
// as they are in the trainers' files.
inline std::optional<double> ParseDecimal(std::string_view word) {
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    const std::string_view digits = !word.empty() && word.front() == '-' ? word.substr(1) : word;
    if (digits.empty() || !(digits.front() == '.' || (digits.front() >= '0' && digits.front() <= '9')))
        return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, std::chars_format::general);
    if (error != std::errc() || end != word.data() + word.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace bp
