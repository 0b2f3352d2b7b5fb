#include "formats/scanner.h"

#include "formats/number_text.h"

#include <algorithm>
#include <charconv>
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

void Scanner::Take(std::string& held, std::size_t limit) {
    if (held.size() < limit) held += static_cast<char>(Peek(0));
    Advance(1);
}

namespace {

// A number's value is decided by its first kSignificantDigits significant digits and whether any
// later digit is nonzero: no value halfway between two floats has more than 113 significant
// digits, so the digits kept, with a 1 after them for a nonzero rest, round as the whole text does.
constexpr std::size_t kSignificantDigits = 768;
// Beyond this an exponent's size no longer matters, however many digits the mantissa had: it
// stays far below the int64 range even after the mantissa's own scale is added.
constexpr std::int64_t kExponentCap = 100'000'000'000'000'000;

class Decimal {
public:
    void Digit(int c, bool fraction) {
        if (kept_ == 0 && c == '0') {
            if (fraction) --scale_;
        } else if (kept_ < kSignificantDigits) {
            digits_[kept_++] = static_cast<char>(c);
            if (fraction) --scale_;
        } else {
            if (!fraction) ++scale_;
            sticky_ = sticky_ || c != '0';
        }
    }
    void ExponentDigit(int c) { exponent_ = std::min(exponent_ * 10 + (c - '0'), kExponentCap); }

    float Value(bool negative, bool negativeExponent) const {
        char text[kSignificantDigits + 32];
        std::size_t n = 0;
        if (negative) text[n++] = '-';
        if (kept_ == 0) {
            text[n++] = '0';
            return ParseFloat(text, text + n);
        }
        for (std::size_t i = 0; i < kept_; ++i) text[n++] = digits_[i];
        std::int64_t scale = scale_ + (negativeExponent ? -exponent_ : exponent_);
        if (sticky_) {
            text[n++] = '1';
            --scale;
        }
        // Far outside the float range either way: the conversion needs no more than this.
        scale = std::clamp<std::int64_t>(scale, -100'000, 100'000);
        if (scale != 0) {
            text[n++] = 'e';
            n = static_cast<std::size_t>(std::to_chars(text + n, text + sizeof text - 1, scale).ptr - text);
        }
        return ParseFloat(text, text + n);
    }

private:
    char digits_[kSignificantDigits];
    std::size_t kept_ = 0;
    std::int64_t scale_ = 0;  // the value is digits_ times ten to this
    std::int64_t exponent_ = 0;
    bool sticky_ = false;
};

}  // namespace

Scanner::IntRead Scanner::ReadInt() {
    IntRead read;
    SkipSpace();
    const bool hasSign = IsSign(Peek(0));
    if (!IsDigit(Peek(hasSign ? 1 : 0))) {
        if (hasSign) Advance(1);
        return read;
    }
    std::size_t length = 0;
    long magnitude = 0;  // saturates well above the 16-bit range, so any digit count is safe
    const bool negative = Peek(0) == '-';
    if (hasSign) {
        Take(read.text, kShownLength);
        ++length;
    }
    for (int c = Peek(0); IsDigit(c); c = Peek(0)) {
        magnitude = std::min(magnitude * 10 + (c - '0'), 100000L);
        Take(read.text, kShownLength);
        ++length;
    }
    if (length > kLongestWord) read.text.append(3, '.');
    const long value = negative ? -magnitude : magnitude;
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
    const bool negative = Peek(0) == '-';
    if (IsSign(Peek(0))) Advance(1);
    Decimal number;
    bool any = false;
    for (int c = Peek(0); IsDigit(c); c = Peek(0), any = true) {
        number.Digit(c, false);
        Advance(1);
    }
    if (Peek(0) == '.') {
        Advance(1);
        for (int c = Peek(0); IsDigit(c); c = Peek(0), any = true) {
            number.Digit(c, true);
            Advance(1);
        }
    }
    if (!any) return false;
    bool negativeExponent = false;
    if (Peek(0) == 'e' || Peek(0) == 'E') {
        const std::size_t sign = IsSign(Peek(1)) ? 1 : 0;
        if (IsDigit(Peek(1 + sign))) {
            negativeExponent = Peek(1) == '-';
            Advance(1 + sign);
            for (int c = Peek(0); IsDigit(c); c = Peek(0)) {
                number.ExponentDigit(c);
                Advance(1);
            }
        }
    }
    value = number.Value(negative, negativeExponent);
    return true;
}

bool Scanner::ReadWord(std::string& word) {
    SkipSpace();
    if (Peek(0) == EOF) return false;
    word.clear();
    std::size_t length = 0;
    for (int c = Peek(0); c != EOF && !IsSpace(c); c = Peek(0), ++length) Take(word, kShownLength);
    if (length > kLongestWord) word.append(3, '.');
    return true;
}

}  // namespace bp
