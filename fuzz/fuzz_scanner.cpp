// The number scanner, driven by a script of calls taken from the input. The same text is read
// from a buffer and from a stream, whose refills fall at other places: both must give the same
// results, and each result must be what the decimal syntax allows.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "formats/scanner.h"

namespace {

using bp::Scanner;
using bp::fuzz::Require;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether a sign and digits fit 16 bits, worked out apart from the scanner; value gets them if so.
bool FitsSixteenBits(const std::string& text, long& value) {
    std::size_t i = text[0] == '+' || text[0] == '-' ? 1 : 0;
    while (i + 1 < text.size() && text[i] == '0') ++i;
    if (text.size() - i > 6) return false;
    value = std::stol(text.substr(i));
    if (text[0] == '-') value = -value;
    return value >= INT16_MIN && value <= INT16_MAX;
}

void CheckInt(const Scanner::IntRead& read) {
    if (read.status == Scanner::IntRead::kNoNumber) {
        Require(read.text.empty(), "a failed integer read has no text");
        return;
    }
    std::string t = read.text;
    // A number longer than any word held whole shows only its beginning; its value was still read whole.
    const bool shortened = t.size() > Scanner::kLongestWord;
    if (shortened) {
        Require(t.size() == Scanner::kShownLength + 3 && t.substr(Scanner::kShownLength) == "...",
                "a long integer's text is its beginning and \"...\"");
        t.resize(Scanner::kShownLength);
    }
    const std::size_t digitsFrom = t[0] == '+' || t[0] == '-' ? 1 : 0;
    Require(t.size() > digitsFrom, "an integer has digits");
    for (std::size_t i = digitsFrom; i < t.size(); ++i) Require(IsDigit(t[i]), "an integer is a sign and digits");
    if (shortened) return;
    long value = 0;
    const bool fits = FitsSixteenBits(t, value);
    Require(fits == (read.status == Scanner::IntRead::kOk), "out of range exactly beyond 16 bits");
    if (fits) Require(read.value == value, "an integer has the value of its digits");
}

struct Result {
    int call = 0;
    int status = 0;  // the integer's status, or whether the real or word was read
    std::int16_t value = 0;
    std::uint32_t bits = 0;
    std::string text;  // the integer's text or the word
    bool operator==(const Result&) const = default;
};

Result Step(Scanner& in, int call) {
    Result r;
    r.call = call;
    if (call == 0) {
        Scanner::IntRead read = in.ReadInt();
        CheckInt(read);
        r.status = read.status;
        r.value = read.value;
        r.text = std::move(read.text);
    } else if (call == 1) {
        const float untouched = -12345.5f;
        float value = untouched;
        r.status = in.ReadFloat(value);
        if (r.status != 0) {
            Require(value == value, "decimal text never reads as NaN");
        } else {
            Require(value == untouched, "a failed real read stores nothing");
        }
        std::memcpy(&r.bits, &value, sizeof r.bits);
    } else {
        r.status = in.ReadWord(r.text);
        if (r.status != 0) {
            Require(!r.text.empty(), "a word is not empty");
            for (char c : r.text) Require(!IsSpace(c), "a word holds no whitespace");
        } else {
            r.text.clear();
        }
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte tells how many of the following bytes are the script of calls.
    const std::size_t nScript = std::min<std::size_t>(data[0] % 16, size - 1);
    const unsigned char* script = data + 1;
    const unsigned char* text = script + nScript;
    const std::size_t nText = size - 1 - nScript;

    Scanner fromBuffer{bp::fuzz::AsText(text, nText)};
    std::FILE* stream = nText == 0 ? nullptr : fmemopen(const_cast<unsigned char*>(text), nText, "r");
    std::optional<Scanner> fromStream;
    if (stream != nullptr) fromStream.emplace(stream);
    auto step = [&](int call) {
        const Result expected = Step(fromBuffer, call);
        if (fromStream) Require(Step(*fromStream, call) == expected, "a stream reads as the same text in a buffer");
        return expected.status != 0;
    };
    // Failed reads may consume nothing: the script stops when two rounds of it read nothing, and
    // whatever it leaves is drained word by word, so that both readers are compared to the end.
    const std::size_t rounds = 2 * std::max<std::size_t>(nScript, 1);
    for (std::size_t i = 0, failed = 0; i <= nText && failed < rounds; ++i)
        failed = step(nScript == 0 ? 2 : script[i % nScript] % 3) ? 0 : failed + 1;
    while (step(2)) {
    }
    if (stream != nullptr) std::fclose(stream);
    return 0;
}
