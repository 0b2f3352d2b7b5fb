#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "storage/network.h"
#include "formats/scanner.h"
#include "formats/weights_file.h"
#include "test_support.h"

namespace bp::test {
namespace {

// Every weight and memory of both layers, as bits, so that -0 and nan compare too.
std::vector<std::uint32_t> State(const Network& net) {
    const Dimensions& d = net.dims;
    std::vector<std::uint32_t> bits;
    for (int H = 0; H < d.nHiddenNodes; ++H)
        for (int I = 0; I <= d.nInputNodes; ++I) bits.push_back(Bits(net.W1[H][I])), bits.push_back(Bits(net.Delw1[H][I]));
    for (int J = 0; J < d.nOutputNodes; ++J)
        for (int H = 0; H <= d.nHiddenNodes; ++H) bits.push_back(Bits(net.W2[J][H])), bits.push_back(Bits(net.Delw2[J][H]));
    return bits;
}

// Weights a read leaves alone keep this, and memories must be cleared from it.
void Fill(Network& net, float weight) {
    const Dimensions& d = net.dims;
    for (int H = 0; H < d.nHiddenNodes; ++H)
        for (int I = 0; I <= d.nInputNodes; ++I) net.W1[H][I] = weight, net.Delw1[H][I] = 3;
    for (int J = 0; J < d.nOutputNodes; ++J)
        for (int H = 0; H <= d.nHiddenNodes; ++H) net.W2[J][H] = weight, net.Delw2[J][H] = 3;
}

class TextFile {
public:
    explicit TextFile(const std::string& text) : fp_(std::tmpfile()) {
        std::fwrite(text.data(), 1, text.size(), fp_);
        std::fflush(fp_);
    }
    ~TextFile() { std::fclose(fp_); }
    int fd() const { return fileno(fp_); }

private:
    std::FILE* fp_;
};

std::vector<std::uint32_t> Scanned(const std::string& text, const Dimensions& d) {
    Network net(d);
    Fill(net, 7.5f);
    Scanner in{std::string_view(text)};
    ScanWeights(in, net);
    return State(net);
}

std::vector<std::uint32_t> InPieces(const TextFile& file, const std::vector<std::uint64_t>& starts, const Dimensions& d,
                                    int threads = 1) {
    Network net(d);
    Fill(net, 7.5f);
    EXPECT_TRUE(ScanWeightsInPieces(file.fd(), starts, net, threads));
    return State(net);
}

// Texts whose reads do not follow its words: a failed read that takes a sign or a point, words
// that hold two numbers, words that stop every read after them, line ends of every kind, too few
// values and too many. Each is cut once at every byte, and in several places at once, and must
// read as it reads whole.
TEST(WeightsInPiecesTest, ReadAsTheWholeTextWhereverItIsCut) {
    const Dimensions d{1, 3, 2, 2};  // 8 weights in W1, 6 in W2
    const std::vector<std::string> texts = {
        "0.5 -1 2e3 4E-2 +5 .5 6. -0 1e 7 8 9 10 11 12 13 14 15",
        "1 2 3\n4\t5\r\n6\v7\f8   9\n\n10 11 12 13 14",
        "1.5.5 --5 -.-.5 ..5 1-2 1e+ 3e-x 4 5 6 7 8 9",
        "1 2 3 4 x 5 6 7 8 9 10 11 12 13 14",
        "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 x",
        "  \n 1 2 - 3 . 4 +. 5 6",
        "1 2 3",
        "123456789012345678901234567890e-25 0.000000000000000000000000000000000001 1e99999999999 -1e-99999",
        "1 2 3 4 5 6 7 8 9 10 11 12 13 14 nan 1",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const TextFile file(text);
        const std::vector<std::uint32_t> whole = Scanned(text, d);
        for (std::uint64_t cut = 0; cut <= text.size() + 1; ++cut) {
            SCOPED_TRACE(cut);
            EXPECT_EQ(InPieces(file, {0, cut}, d), whole);
        }
        EXPECT_EQ(InPieces(file, {0}, d), whole);
        EXPECT_EQ(InPieces(file, {0, 2, 3, 3, 9, 10, 11, 17, 30}, d, 4), whole);
    }
}

// A large text of random values with the odd bad word, cut into many pieces at random, the bad
// words landing on every side of a cut.
TEST(WeightsInPiecesTest, ReadAsTheWholeTextOnALargeFile) {
    std::mt19937 random(22);
    const Dimensions d{1, 120, 100, 3};
    const std::vector<std::string> odd = {"--1", ".", "-", "1.2.3", "4e", "5-6", "7e+8"};
    for (const bool bad : {false, true}) {
        std::string text;
        const long values = (120 + 1) * 100 + 101 * 3;
        std::uniform_real_distribution<float> value(-2, 2);
        char number[32];
        for (long i = 0; i < values + 50; ++i) {
            if (i % 997 == 13) text += odd[static_cast<std::size_t>(i) % odd.size()];
            else std::snprintf(number, sizeof number, "%g", value(random)), text += number;
            text += i % 8 == 7 ? "\n" : " ";
        }
        if (bad) text.insert(text.size() * 2 / 3, " x ");
        SCOPED_TRACE(bad);
        const TextFile file(text);
        const std::vector<std::uint32_t> whole = Scanned(text, d);
        for (int round = 0; round < 20; ++round) {
            std::vector<std::uint64_t> starts{0};
            std::uniform_int_distribution<std::uint64_t> at(0, text.size());
            for (int i = 0; i < 15; ++i) starts.push_back(at(random));
            std::sort(starts.begin(), starts.end());
            EXPECT_EQ(InPieces(file, starts, d, 1 + round % 4), whole);
        }
    }
}

// Through the file: a file above the threshold read on several threads, as on one.
TEST(WeightsFileTest, ALargeFileReadsTheSameOnAnyNumberOfThreads) {
    const Dimensions d{1, 300, 300, 2};
    Network written(d);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-1, 1);
    Fill(written, 0);
    for (int H = 0; H < 300; ++H)
        for (int I = 0; I <= 300; ++I) written.W1[H][I] = value(random) * 1e-3f;
    const std::string name = testing::TempDir() + "/large.wts";
    WriteWeights(name, written);
    std::FILE* fp = std::fopen(name.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    std::fseek(fp, 0, SEEK_END);
    ASSERT_GE(static_cast<std::uint64_t>(std::ftell(fp)), kSharedBytes);
    std::fclose(fp);
    std::vector<std::uint32_t> one, eight;
    for (const int threads : {1, 8}) {
        Network net(d);
        Fill(net, 7.5f);
        ReadWeights(name, net, threads);
        (threads == 1 ? one : eight) = State(net);
    }
    EXPECT_EQ(eight, one);
    std::remove(name.c_str());
}

// The writer's text on several threads is byte for byte that of one, for every kind of float.
TEST(WeightsFileTest, ALargeNetworkPrintsTheSameOnAnyNumberOfThreads) {
    const Dimensions d{1, 255, 257, 9};  // rows of W2 past the 8th end their values with line ends
    Network net(d);
    std::mt19937 random(7);
    std::uniform_int_distribution<std::uint32_t> bits;
    const float special[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(), -NAN, NAN,
                             std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::max()};
    auto draw = [&](int i) {
        if (i % 101 == 0) return special[static_cast<std::size_t>(i / 101) % std::size(special)];
        const std::uint32_t b = bits(random);
        float f;
        std::memcpy(&f, &b, sizeof f);
        return f;
    };
    int i = 0;
    for (int H = 0; H < d.nHiddenNodes; ++H)
        for (int I = 0; I <= d.nInputNodes; ++I) net.W1[H][I] = draw(i++);
    for (int J = 0; J < d.nOutputNodes; ++J)
        for (int H = 0; H <= d.nHiddenNodes; ++H) net.W2[J][H] = draw(i++);
    ASSERT_GE(i, kSharedValues);
    std::FILE* one = std::tmpfile();
    PrintWeights(one, net, 1);
    const std::string text = Contents(one);
    // Its three blocks of rows: one a round on two threads, two and one on three, all at once on five.
    for (const int threads : {2, 3, 5}) {
        std::FILE* shared = std::tmpfile();
        PrintWeights(shared, net, threads);
        EXPECT_EQ(Contents(shared), text) << threads << " threads";
    }
}

}  // namespace
}  // namespace bp::test
