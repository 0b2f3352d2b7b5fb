#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "formats/scanner.h"
#include "storage/network.h"

namespace bp::fuzz {

// A broken property is a finding: report it and die, so that libFuzzer keeps the input.
inline void Require(bool holds, const char* property) {
    if (holds) return;
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
}

inline std::string_view AsText(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Splits off the first line (without its line end); the rest follows it.
inline std::string_view TakeLine(std::string_view& text) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return line;
}

// A dimension from a line of the input, kept small so that one input runs in microseconds.
inline int ReadDimension(Scanner& line, int largest) {
    const Scanner::IntRead read = line.ReadInt();
    const int value = read.status == Scanner::IntRead::kOk ? read.value : 1;
    return std::clamp(value, 1, largest);
}

// The sizes of a network from the input's first line, which is taken off: one number for each
// size whose largest value is above 1, in the order of Dimensions; the others are 1.
inline Dimensions TakeDimensions(std::string_view& text, const Dimensions& largest) {
    Scanner line{TakeLine(text)};
    Dimensions d;
    std::int16_t Dimensions::*const sizes[] = {&Dimensions::nPatterns, &Dimensions::nInputNodes,
                                               &Dimensions::nHiddenNodes, &Dimensions::nOutputNodes};
    for (const auto size : sizes)
        d.*size = static_cast<std::int16_t>(largest.*size > 1 ? ReadDimension(line, largest.*size) : 1);
    return d;
}

// The parts of an input separated by lines holding "%%": at most `count`, the last one all that follows.
inline std::vector<std::string_view> SplitParts(std::string_view text, std::size_t count) {
    constexpr std::string_view kSeparator = "\n%%\n";
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < count) {
        const std::size_t at = text.find(kSeparator);
        if (at == std::string_view::npos) break;
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + kSeparator.size());
    }
    parts.push_back(text);
    return parts;
}

inline void WriteFile(const std::string& name, std::string_view content) {
    std::FILE* f = std::fopen(name.c_str(), "wb");
    Require(f != nullptr, "the fuzz folder is writable");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
}

// A private folder for a target's files, made at start from a mkdtemp template and removed by
// `remove` at exit; `home` keeps the folder the fuzzer started in, to go back to after each input.
inline std::string MakeFuzzFolder(std::string pattern, int& home, void (*remove)()) {
    Require(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    home = open(".", O_RDONLY | O_DIRECTORY);
    Require(home != -1, "the fuzzer's own folder");
    std::atexit(remove);
    return pattern;
}

}  // namespace bp::fuzz
