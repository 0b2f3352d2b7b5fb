#pragma once

// The command-line conventions of the tools: an option's value in the same word or the next,
// numbers decimal only (the C library's "inf", "nan" and hex forms are refused), "-h" or
// "--help" prints the usage on standard output.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "formats/decimal.h"
#include "formats/escaped_text.h"

namespace bp::cli {

inline bool WantsHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) return true;
    }
    return false;
}

// A usage text: the synopsis after the program's name, then one line for each option.
inline void PrintUsage(std::FILE* out, const char* programe, const char* synopsis,
                       std::initializer_list<const char*> lines) {
    std::fprintf(out, "Usage: %s %s\n", programe, synopsis);
    for (const char* line : lines) std::fprintf(out, " %s\n", line);
}

// -a or -b: the activation shape of bptrain_a or bptrain_b; refused when the other one came first.
inline std::optional<std::string> TakeShape(std::string_view word, char& shape) {
    if (shape != 0 && shape != word[1]) return "give either -a or -b, not both";
    shape = word[1];
    return std::nullopt;
}

// A tool's failure once its command line is read: the text that follows the program's name.
class Failure {
public:
    explicit Failure(std::string text) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// The tools' common start: the command line read into args. Returns the exit status when the
// program ends there: 0 after the usage asked for with -h or --help, 1 after a refused command line
// (why, then the usage, on standard error).
template <class Arguments>
std::optional<int> ReadCommandLine(int argc, char** argv, const char* programe, Arguments& args,
                                   void (*printUsage)(std::FILE*, const char*),
                                   std::optional<std::string> (*parse)(int, char**, Arguments&)) {
    if (WantsHelp(argc, argv)) {
        printUsage(stdout, programe);
        return 0;
    }
    if (const auto refusal = parse(argc, argv, args)) {
        // The refusal quotes the command line's words: escaped, like every quoted byte.
        std::fprintf(stderr, "%s: %s\n", programe, Escaped(*refusal).c_str());
        printUsage(stderr, programe);
        return 1;
    }
    return std::nullopt;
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
