#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "core/activation.h"

namespace bp::test {

// Both activation shapes, so that every engine test runs on each.
using Shapes = ::testing::Types<OffsetShape, SymmetricShape>;

class ShapeNames {
public:
    template <class T>
    static std::string GetName(int) {
        return std::is_same_v<T, OffsetShape> ? "Offset" : "Symmetric";
    }
};

// What was written into a temporary file, which is then closed.
inline std::string Contents(std::FILE* fp) {
    std::fflush(fp);
    std::rewind(fp);
    std::string text;
    for (int c; (c = std::fgetc(fp)) != EOF;) text += static_cast<char>(c);
    std::fclose(fp);
    return text;
}

inline std::uint32_t Bits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace bp::test
