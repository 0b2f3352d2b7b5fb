#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "formats/scanner.h"

namespace bp::test {
namespace {

struct FloatCase {
    const char* name;
    const char* text;
    std::vector<float> values;  // the reads that succeed, in order, until the first that fails
    const char* rest;           // the next word after the failed read, "" at the end
};

class FloatScanTest : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatScanTest, TakesTheLongestDecimalPrefix) {
    const FloatCase& c = GetParam();
    Scanner in{std::string_view(c.text)};
    for (float expected : c.values) {
        float value = -999;
        ASSERT_TRUE(in.ReadFloat(value)) << c.text;
        EXPECT_EQ(value, expected) << c.text;
    }
    float untouched = -999;
    EXPECT_FALSE(in.ReadFloat(untouched));
    EXPECT_EQ(untouched, -999);
    std::string word;
    if (in.ReadWord(word)) {
        EXPECT_EQ(word, c.rest);
    } else {
        EXPECT_STREQ(c.rest, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, FloatScanTest,
    ::testing::Values(
        FloatCase{"Plain", "7 -0.25 .5 1e-3 2.5E+2 5.", {7, -0.25f, 0.5f, 1e-3f, 250, 5}, ""},
        FloatCase{"AnyWhitespace", " \t\r\n3\n\n\t-4\r\n", {3, -4}, ""},
        FloatCase{"TrailingLettersEndTheNumber", "12abc 5", {12}, "abc"},
        FloatCase{"ExponentWithoutDigits", "1e+x", {1}, "e+x"},
        FloatCase{"NanIsNotANumber", "nan 1", {}, "nan"},
        FloatCase{"InfIsNotANumber", "inf", {}, "inf"},
        FloatCase{"HexStopsAfterTheZero", "0x10", {0}, "x10"},
        FloatCase{"SignAloneIsConsumed", "- 3", {}, "3"},
        FloatCase{"SignAndPointAreConsumed", "-.x", {}, "x"},
        FloatCase{"PointAlone", ".", {}, ""},
        FloatCase{"Empty", "", {}, ""},
        FloatCase{"Overflow", "1e50 -1e50", {INFINITY, -INFINITY}, ""},
        FloatCase{"RoundsToNearestFloat", "0.1 16777217", {0.1f, 16777216.0f}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IntScanTest, SixteenBitCounts) {
    struct Case {
        const char* text;
        Scanner::IntRead::Status status;
        std::int16_t value;
        const char* written;
    };
    const Case cases[] = {
        {"25", Scanner::IntRead::kOk, 25, "25"},
        {"  -32768", Scanner::IntRead::kOk, -32768, "-32768"},
        {"+32767", Scanner::IntRead::kOk, 32767, "+32767"},
        {"32768", Scanner::IntRead::kOutOfRange, 0, "32768"},
        {"40000", Scanner::IntRead::kOutOfRange, 0, "40000"},
        {"-99999999999999999999999", Scanner::IntRead::kOutOfRange, 0, "-99999999999999999999999"},
        {"12.5", Scanner::IntRead::kOk, 12, "12"},
        {"abc", Scanner::IntRead::kNoNumber, 0, ""},
        {"", Scanner::IntRead::kNoNumber, 0, ""},
    };
    for (const Case& c : cases) {
        Scanner in{std::string_view(c.text)};
        const Scanner::IntRead read = in.ReadInt();
        EXPECT_EQ(read.status, c.status) << c.text;
        EXPECT_EQ(read.text, c.written) << c.text;
        if (c.status == Scanner::IntRead::kOk) {
            EXPECT_EQ(read.value, c.value) << c.text;
        }
    }
}

TEST(IntScanTest, AFractionIsLeftForTheNextRead) {
    Scanner in{std::string_view("12.5 x")};
    EXPECT_EQ(in.ReadInt().value, 12);
    EXPECT_EQ(in.ReadInt().status, Scanner::IntRead::kNoNumber);  // '.' cannot begin an integer
    float value = 0;
    EXPECT_TRUE(in.ReadFloat(value));
    EXPECT_EQ(value, 0.5f);
}

TEST(WordScanTest, WordsUpToTheLongestPathAndTheEnd) {
    const std::string longest(Scanner::kLongestWord, 'n');
    const std::string tooLong(5000, 'm');
    Scanner in{std::string_view("a.txt\t" + longest + " " + tooLong + "\r\n")};
    std::string word;
    ASSERT_TRUE(in.ReadWord(word));
    EXPECT_EQ(word, "a.txt");
    ASSERT_TRUE(in.ReadWord(word));
    EXPECT_EQ(word, longest);
    // A longer one could not be opened anyway: it is held shortened, and the whole word is read.
    ASSERT_TRUE(in.ReadWord(word));
    EXPECT_EQ(word, std::string(Scanner::kShownLength, 'm') + "...");
    EXPECT_FALSE(in.ReadWord(word));
    EXPECT_EQ(word, std::string(Scanner::kShownLength, 'm') + "...");
}

// However many digits a number has, the value is the whole text's correctly rounded float, as the
// C library converts it; only a bounded part of the digits is held.
TEST(LongNumberScanTest, RoundsAsTheWholeText) {
    const std::string zeros(3000, '0');
    const std::string halfAboveOne = "1.000000059604644775390625";  // 1 + 2^-24, halfway to the next float
    const std::string texts[] = {
        halfAboveOne + zeros,                         // a tie: to even, 1
        halfAboveOne + zeros + "1",                   // just above the tie: up
        "0.999999970197677612304687" + std::string(2000, '9'),  // just below the tie under 1
        "1" + zeros,                                  // 1e3000: beyond the range
        "0." + zeros + "1",                           // below the smallest float
        "1" + zeros + "e-3000",                       // the digits' own scale taken back
        "0." + zeros + "1e3001",
        std::string(1, '-') + std::string(2000, '3') + "e-1990",
        "1e99999999999999999999999999",
        "-1e-99999999999999999999999999",
        "0e99999999999999999999999999",
        "-" + zeros,                                  // minus zero
        std::string(800, '1') + "." + std::string(800, '5') + "e-780",
        "0.00000000000000000000000000000000000000000000140129846432481707092372958328991613128026194187651577"
        "17570506596754246997642003369818472856217932701110839843750" + zeros + "1",  // halfway below the
                                                                                      // smallest subnormal
    };
    for (const std::string& text : texts) {
        Scanner in{std::string_view(text + " x")};
        float value = 0;
        ASSERT_TRUE(in.ReadFloat(value)) << text.substr(0, 40);
        const float expected = std::strtof(text.c_str(), nullptr);
        EXPECT_EQ(std::signbit(value), std::signbit(expected)) << text.substr(0, 40);
        EXPECT_EQ(value, expected) << text.substr(0, 40);
        std::string rest;
        EXPECT_TRUE(in.ReadWord(rest));
        EXPECT_EQ(rest, "x");
    }
}

TEST(LongNumberScanTest, GeneratedDigitStringsRoundAsTheWholeText) {
    std::uint64_t state = 12345;
    auto next = [&state] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<std::uint32_t>(state >> 33);
    };
    for (int i = 0; i < 2000; ++i) {
        // Decimal texts of exact floats and of halfway points, cut or continued at random: the cases
        // where a digit far down decides the rounding.
        char exact[256];
        const std::uint32_t bits = next() & 0x7f7fffffu;
        float f = 0;
        std::memcpy(&f, &bits, sizeof f);
        const double half = (static_cast<double>(f) + std::nextafter(f, INFINITY)) / 2;  // exact in double
        const bool tie = next() % 2 && std::isfinite(half);
        std::snprintf(exact, sizeof exact, "%.*e", 120, tie ? half : static_cast<double>(f));
        std::string text = exact;
        const std::size_t e = text.find('e');
        std::string mantissa = text.substr(0, e), exponent = text.substr(e);
        switch (next() % 4) {
            case 0: mantissa += std::string(next() % 1500, '0'); break;
            case 1: mantissa += std::string(next() % 1500, '0') + "1"; break;
            case 2: mantissa += std::string(next() % 1500, '9'); break;
            default: mantissa.resize(3 + next() % (mantissa.size() - 2)); break;
        }
        text = mantissa + exponent;
        Scanner in{std::string_view(text)};
        float value = 0;
        ASSERT_TRUE(in.ReadFloat(value)) << text;
        const float expected = std::strtof(text.c_str(), nullptr);
        ASSERT_EQ(std::memcmp(&value, &expected, sizeof value), 0) << text;
    }
}

TEST(LongNumberScanTest, AnOutOfRangeCountIsShownShortened) {
    Scanner in{std::string_view(std::string(5000, '4') + " 7")};
    const Scanner::IntRead read = in.ReadInt();
    EXPECT_EQ(read.status, Scanner::IntRead::kOutOfRange);
    EXPECT_EQ(read.text, std::string(Scanner::kShownLength, '4') + "...");
    EXPECT_EQ(in.ReadInt().value, 7);
}

TEST(StreamScanTest, ReadsAcrossBufferRefills) {
    // Numbers that straddle the stream's read chunks must come out whole.
    std::string text;
    for (int i = 0; i < 5000; ++i) text += std::to_string(i) + ".25 ";
    text += std::string(100000, '7');  // a number longer than any chunk
    std::FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    std::fputs(text.c_str(), fp);
    std::rewind(fp);
    Scanner in(fp);
    for (int i = 0; i < 5000; ++i) {
        float value = 0;
        ASSERT_TRUE(in.ReadFloat(value));
        ASSERT_EQ(value, i + 0.25f);
    }
    float value = 0;
    ASSERT_TRUE(in.ReadFloat(value));
    EXPECT_TRUE(std::isinf(value));
    EXPECT_FALSE(in.ReadFloat(value));
    std::fclose(fp);
}

}  // namespace
}  // namespace bp::test

namespace bp::test {
namespace {

// Positions point messages at words: each read's start, after the whitespace it skipped, in
// lines and byte columns from 1, also where the stream's buffer has been refilled and let go.
TEST(PositionScanTest, EachReadStartsWhereItsWordStands) {
    std::string text;
    for (int line = 1; line <= 3000; ++line) {
        const std::string number = std::to_string(line);
        text.append("\t").append(number).append(" x").append(number).append("\r\n");
    }
    std::FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    std::fputs(text.c_str(), fp);
    std::rewind(fp);
    Scanner in(fp);
    std::uint64_t offset = 0;
    for (std::uint64_t line = 1; line <= 3000; ++line) {
        const std::string number = std::to_string(line);
        float value = 0;
        ASSERT_TRUE(in.ReadFloat(value));
        ASSERT_EQ(in.LastStart().offset, offset + 1);
        ASSERT_EQ(in.LastStart().line, line);
        ASSERT_EQ(in.LastStart().column, 2u);
        EXPECT_EQ(in.Here().column, 2 + number.size());
        ASSERT_FALSE(in.ReadFloat(value));  // stops at the x, which stays
        ASSERT_EQ(in.LastStart().column, 3 + number.size());
        std::string word;
        ASSERT_TRUE(in.ReadWord(word));
        offset += 1 + number.size() + 1 + word.size() + 2;
    }
    std::string word;
    EXPECT_FALSE(in.ReadWord(word));
    EXPECT_TRUE(in.AtEnd());
    EXPECT_EQ(in.LastStart().line, 3001u);
    EXPECT_EQ(in.LastStart().column, 1u);
    EXPECT_EQ(in.LastStart().offset, text.size());
    std::fclose(fp);
}

}  // namespace
}  // namespace bp::test
