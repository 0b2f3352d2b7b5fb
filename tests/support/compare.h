// Two texts told apart by where they first differ, with control characters made visible,
// rather than by printing both whole.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bp::support {

// Nothing stands for "no such file".
::testing::AssertionResult SameContent(const std::optional<std::string>& got, const std::optional<std::string>& expected);

std::string Repeat(std::string_view text, std::size_t times);
std::size_t Count(std::string_view text, std::string_view what);

}  // namespace bp::support
