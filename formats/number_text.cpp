#include "formats/number_text.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace bp {

// std::to_chars with a precision gives printf's conversion in the "C" locale.
char* PrintG(char* out, double value) {
    return std::to_chars(out, out + kNumberChars, value, std::chars_format::general, 6).ptr;
}

char* PrintF(char* out, double value, int precision) {
    return std::to_chars(out, out + kNumberChars, value, std::chars_format::fixed, precision).ptr;
}

char* PrintD(char* out, int value, int width, bool leftAligned) {
    char digits[16];
    const int n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
    const int pad = width > n ? width - n : 0;
    if (!leftAligned) out = static_cast<char*>(std::memset(out, ' ', pad)) + pad;
    out = static_cast<char*>(std::memcpy(out, digits, n)) + n;
    if (leftAligned) out = static_cast<char*>(std::memset(out, ' ', pad)) + pad;
    return out;
}

void TextBuffer::Text(std::string_view text) {
    while (!text.empty()) {
        const std::size_t n = std::min(text.size(), kNumberChars);
        std::memcpy(Room(), text.data(), n);
        end_ += n;
        text.remove_prefix(n);
    }
}

void TextBuffer::Flush() {
    if (end_ != buffer_) std::fwrite(buffer_, 1, static_cast<std::size_t>(end_ - buffer_), out_);
    end_ = buffer_;
}

float ParseFloat(const char* first, const char* last) {
    // from_chars takes no plus sign; strtof does.
    if (first != last && *first == '+') ++first;
    float value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error == std::errc{} && end == last) return value;
    // Out of the float range, which from_chars leaves to its caller: strtof's infinity or zero.
    const std::string text(first, last);
    return std::strtof(text.c_str(), nullptr);
}

}  // namespace bp
