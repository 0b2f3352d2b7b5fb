#include "formats/scanner.h"

#include <cstdlib>

namespace bp {

namespace {

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsSign(int c) { return c == '+' || c == '-'; }

}  // namespace

Scanner::Scanner(std::string_view text) : buffer_(text), streamEnded_(true) {}

Scanner::Scanner(std::FILE* stream) : stream_(stream) {}

int Scanner::Peek(std::size_t ahead) {
    while (pos_ + ahead >= buffer_.size() && !streamEnded_) {
        // Drop what has been consumed so a long file never sits in memory whole.
        if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
            buffer_.erase(0, pos_);
            dropped_ += pos_;
            pos_ = 0;
        }
        char chunk[4096];
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, stream_);
        if (got == 0) streamEnded_ = true;
        buffer_.append(chunk, got);
    }
    if (pos_ + ahead >= buffer_.size()) return EOF;
    return static_cast<unsigned char>(buffer_[pos_ + ahead]);
}

void Scanner::Advance(std::size_t count) { pos_ += count; }

void Scanner::SkipSpace() {
    for (int c = Peek(0); IsSpace(c); c = Peek(0)) {
        Advance(1);
        if (c == '\n') {
            ++line_;
            lineStart_ = dropped_ + pos_;
        }
    }
    lastStart_ = Here();
}

Scanner::Position Scanner::Here() const {
    const std::uint64_t offset = dropped_ + pos_;
    return {offset, line_, offset - lineStart_ + 1};
}

std::size_t Scanner::CountDigits(std::size_t from) {
    std::size_t n = 0;
    while (IsDigit(Peek(from + n))) ++n;
    return n;
}

Scanner::IntRead Scanner::ReadInt() {
    IntRead read;
    SkipSpace();
    std::size_t len = IsSign(Peek(0)) ? 1 : 0;
    const std::size_t digits = CountDigits(len);
    if (digits == 0) {
        Advance(len);
        return read;
    }
    len += digits;
    read.text = buffer_.substr(pos_, len);
    Advance(len);

    long magnitude = 0;  // saturates well above the 16-bit range, so any digit count is safe
    for (char c : read.text) {
        if (!IsDigit(static_cast<unsigned char>(c))) continue;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > 100000) magnitude = 100000;
    }
    const long value = read.text[0] == '-' ? -magnitude : magnitude;
    if (value < INT16_MIN || value > INT16_MAX) {
        read.status = IntRead::kOutOfRange;
        return read;
    }
    read.status = IntRead::kOk;
    read.value = static_cast<std::int16_t>(value);
    return read;
}

bool Scanner::ReadFloat(float& value) {
    SkipSpace();
    std::size_t len = IsSign(Peek(0)) ? 1 : 0;
    std::size_t digits = CountDigits(len);
    len += digits;
    if (Peek(len) == '.') {
        const std::size_t fraction = CountDigits(len + 1);
        digits += fraction;
        len += 1 + fraction;
    }
    if (digits == 0) {
        Advance(len);
        return false;
    }
    if (Peek(len) == 'e' || Peek(len) == 'E') {
        const std::size_t sign = IsSign(Peek(len + 1)) ? 1 : 0;
        const std::size_t exponent = CountDigits(len + 1 + sign);
        if (exponent > 0) len += 1 + sign + exponent;
    }
    // The text is plain decimal by construction, so the C conversion sees nothing it would widen.
    const std::string number = buffer_.substr(pos_, len);
    Advance(len);
    value = std::strtof(number.c_str(), nullptr);
    return true;
}

bool Scanner::ReadWord(std::string& word) {
    SkipSpace();
    std::size_t len = 0;
    while (Peek(len) != EOF && !IsSpace(Peek(len))) ++len;
    if (len == 0) return false;
    word = buffer_.substr(pos_, len);
    Advance(len);
    return true;
}

}  // namespace bp
