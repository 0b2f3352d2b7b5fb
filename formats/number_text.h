#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

namespace bp {

// Numbers as text, byte for byte what the C library's formatted output ("C" locale) and input
// make of them, without its format parsing and locale look-ups: a large run writes and reads
// tens of thousands of numbers. Each Print writes at its out pointer, returns the end and
// writes no terminating zero; out must have room for kNumberChars.
inline constexpr std::size_t kNumberChars = 400;  // %f of the largest double, with its sign and point

// "%g": six significant digits, trailing zeros and point dropped, exponent form below 1e-4 and
// from 1e6 on; inf, -inf, nan and -nan as the C library spells them.
char* PrintG(char* out, double value);
// "%.<precision>f".
char* PrintF(char* out, double value, int precision);
// "%<width>d", or "%-<width>d" when leftAligned.
char* PrintD(char* out, int value, int width = 0, bool leftAligned = false);

// The float nearest to the plain decimal number [first, last) (an optional sign, digits with an
// optional point and fraction, an optional exponent), as strtof gives it: past the float range,
// infinity or zero.
float ParseFloat(const char* first, const char* last);

// Text made in a buffer of its own and handed to a stream in large writes; what is left goes at
// the end of its life. A failed write shows in the stream's error flag, as with formatted output.
class TextBuffer {
public:
    explicit TextBuffer(std::FILE* out) : out_(out) {}
    ~TextBuffer() { Flush(); }
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    void G(double value) { end_ = PrintG(Room(), value); }
    void F(double value, int precision) { end_ = PrintF(Room(), value, precision); }
    void D(int value, int width = 0, bool leftAligned = false) { end_ = PrintD(Room(), value, width, leftAligned); }
    void Char(char c) { *Room() = c, ++end_; }
    void Text(std::string_view text);
    void Flush();

private:
    char* Room() {
        if (end_ + kNumberChars > buffer_ + sizeof buffer_) Flush();
        return end_;
    }

    std::FILE* out_;
    char buffer_[std::size_t{1} << 15];
    char* end_ = buffer_;
};

}  // namespace bp
