// The number text that the writers and the scanner make without the C library's formatted I/O
// must be its bytes exactly: every case here is checked against snprintf and strtof.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "formats/number_text.h"

namespace bp::test {
namespace {

std::string Printf(const char* format, double value) {
    char text[kNumberChars];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

template <class Print>
std::string Made(Print print) {
    char text[kNumberChars];
    return std::string(text, print(text));
}

// Values where rounding or the choice of form changes: halfway points of the last digit, the
// %g exponent bounds, carries into a new digit, the extremes of both types, and the specials.
std::vector<double> EdgeValues() {
    std::vector<double> values = {0.0,      -0.0,      1.0,       -1.0,      0.5,        1.5,       2.5,
                                  0.125,    -0.125,    9.9999995, 9.999995,  99999.95,   999999.5,  999999.4,
                                  1e6,      999999.0,  1e-4,      9.99995e-5, 0.0001,    1e-5,      123456.5,
                                  0.0000005, 0.0000015, 1e-7,     5e-7,      4.9999999e-7, 250.0,   1e21,
                                  FLT_MAX,  -FLT_MAX,  FLT_MIN,   FLT_TRUE_MIN, DBL_MAX, DBL_MIN,   DBL_TRUE_MIN,
                                  std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()};
    for (int e = -40; e <= 40; ++e) {
        const double p = std::pow(10.0, e);
        for (double m : {1.0, 5.0, 9.5, 9.9999949, 9.999995}) values.push_back(m * p);
    }
    return values;
}

// Random floats of every bit pattern (the weights and results are floats widened to double),
// and random doubles near the log's quotients.
std::vector<double> RandomValues() {
    std::mt19937 rng(2024);
    std::vector<double> values;
    for (int i = 0; i < 60000; ++i) {
        const std::uint32_t bits = rng();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        values.push_back(f);
    }
    std::uniform_real_distribution<double> unit(0, 1);
    for (int i = 0; i < 20000; ++i) values.push_back(unit(rng) * std::pow(10.0, static_cast<int>(rng() % 20) - 12));
    return values;
}

TEST(NumberTextTest, PrintsWhatPrintfPrints) {
    for (const std::vector<double>& values : {EdgeValues(), RandomValues()}) {
        int mismatches = 0;
        for (double v : values) {
            const struct {
                const char* format;
                std::string made;
            } forms[] = {{"%g", Made([&](char* out) { return PrintG(out, v); })},
                         {"%f", Made([&](char* out) { return PrintF(out, v, 6); })},
                         {"%.8f", Made([&](char* out) { return PrintF(out, v, 8); })}};
            for (const auto& form : forms) {
                const std::string expected = Printf(form.format, v);
                if (form.made != expected && ++mismatches <= 5)
                    ADD_FAILURE() << form.format << " of " << std::hexfloat << v << ": " << form.made << ", printf "
                                  << expected;
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

TEST(NumberTextTest, PrintsIntegersAsPrintfDoes) {
    for (int v : {0, 7, -7, 12345, -12345, 123456, 32767, -32768, 2147483647, -2147483647 - 1}) {
        for (int width : {0, 5}) {
            char format[8];
            for (bool left : {false, true}) {
                std::snprintf(format, sizeof format, left ? "%%-%dd" : "%%%dd", width);
                char expected[32];
                std::snprintf(expected, sizeof expected, format, v);
                EXPECT_EQ(Made([&](char* out) { return PrintD(out, v, width, left); }), expected) << format << " " << v;
            }
        }
    }
}

// Plain decimal text as the scanner hands it on: signs, a bare point on either side, long digit
// strings, exponents, and values past the float range both ways.
TEST(NumberTextTest, ParsesWhatStrtofParses) {
    std::vector<std::string> texts = {"0",      "-0",          "+0",    "1",      "+1.5",   ".5",     "5.",
                                      "-.25",   "1e3",         "1E+3",  "2.5e-3", "1e39",   "-1e39",  "3.4028235e38",
                                      "3.40282357e38",         "1e-38", "1e-40",  "1.4e-45", "7e-46", "1e-50",
                                      "-1e-50", "1e100000",    "1e-100000",
                                      "0.1000000000000000055511151231257827021181583404541015625",
                                      "16777217", "16777216.000000000000000000001", "33554433"};
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        const std::uint32_t bits = rng();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        if (!std::isfinite(f)) continue;
        char text[64];
        std::snprintf(text, sizeof text, i % 3 == 0 ? "%.9g" : i % 3 == 1 ? "%g" : "%.3e", f);
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        const float expected = std::strtof(text.c_str(), nullptr);
        const float made = ParseFloat(text.data(), text.data() + text.size());
        ASSERT_EQ(std::memcmp(&made, &expected, sizeof made), 0) << text << ": " << made << ", strtof " << expected;
    }
}

TEST(NumberTextTest, BufferedTextReachesTheStream) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    std::string expected;
    {
        TextBuffer text(out);
        // Past the buffer's size, so that it is handed down more than once.
        for (int i = 0; i < 20000; ++i) {
            text.G(i * 0.37), text.Char(' '), text.Text("ab"), text.D(i, 5);
            expected += Printf("%g", i * 0.37) + " ab" + Printf("%5.0f", i);
        }
    }
    std::fflush(out);
    std::rewind(out);
    std::string written;
    for (int c; (c = std::fgetc(out)) != EOF;) written += static_cast<char>(c);
    std::fclose(out);
    EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace bp::test
