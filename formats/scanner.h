#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace bp {

// Reads whitespace-separated words and decimal numbers from a text buffer or an open stream.
// Numbers are decimal only: an optional sign, digits with an optional point and fraction, and an
// optional exponent; the longest prefix that forms one is taken. Words that merely look like numbers
// to a C library ("nan", "inf", "0x10") are not numbers here. A failed read stores nothing.
class Scanner {
public:
    explicit Scanner(std::string_view text);
    explicit Scanner(std::FILE* stream);

    struct IntRead {
        enum Status { kOk, kNoNumber, kOutOfRange } status = kNoNumber;
        std::int16_t value = 0;
        std::string text;  // the sign and digits as written, for messages
    };

    // Reads a 16-bit integer. A leading sign of a failed read is consumed, as formatted input does.
    IntRead ReadInt();
    // Reads a decimal real into value; on failure value is untouched and only a leading sign and
    // point are consumed. Returns whether a number was read.
    bool ReadFloat(float& value);
    // Reads one word of non-whitespace characters; false at the end of the text.
    bool ReadWord(std::string& word);

private:
    int Peek(std::size_t ahead);
    void Advance(std::size_t count);
    void SkipSpace();
    std::size_t CountDigits(std::size_t from);

    std::FILE* stream_ = nullptr;
    std::string buffer_;
    std::size_t pos_ = 0;
    bool streamEnded_ = false;
};

}  // namespace bp
