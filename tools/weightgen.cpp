// weightgen: initial weights for the trainers, written to standard output in the trainers' own
// layout, every weight drawn uniformly from [-range, range].
//
// The generator is fixed so that a seed gives the same file on every machine: SplitMix64 on a
// 64-bit state that starts at the seed. Each weight takes the top 24 bits u of one draw and is
// range * (2u - M) / M with M = 2^24 - 1, formed in double and rounded to float once. Weights are
// drawn in file order: W1 row by row (bias last), then W2 row by row.
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "storage/matrix.h"
#include "storage/network.h"
#include "formats/weights_file.h"
#include "formats/decimal.h"
#include "formats/output_stream.h"
#include "tools/cli.h"

namespace {

// The trainers allocate W1 with nInputNodes+1 and W2 with nHiddenNodes+1 columns, and Out2 with
// nOutputNodes columns, each at most one block; larger sizes end a trainer's run at allocation.
constexpr long kMaxInputNodes = bp::kMaxBlockElements - 1;
constexpr long kMaxHiddenNodes = bp::kMaxBlockElements - 1;
constexpr long kMaxOutputNodes = bp::kMaxBlockElements;
constexpr double kDefaultRange = 0.5;

class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
    std::uint64_t Next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }

private:
    std::uint64_t state_;
};

// An odd numerator keeps the draws symmetric about 0 and lets them reach both ends of the range.
float Weight(std::uint64_t draw, double range) {
    constexpr double M = 16777215.0;
    const double u = static_cast<double>(draw >> 40);
    return static_cast<float>((2.0 * u - M) / M * range);
}

void PrintUsage(std::FILE* out, const char* programe) {
    std::fprintf(out, "Usage: %s nInputNodes nHiddenNodes nOutputNodes [-r range] [-s seed]\n", programe);
    std::fputs(" writes a weights file for those sizes to standard output\n", out);
    std::fprintf(out, " nInputNodes, nHiddenNodes: 1 to %ld; nOutputNodes: 1 to %ld\n", kMaxInputNodes,
                 kMaxOutputNodes);
    std::fputs(" -r range => every weight uniform in [-range, range], range > 0 (default 0.5)\n", out);
    std::fputs(" -s seed  => an integer from 0 to 18446744073709551615 (default: from the clock)\n", out);
}

std::optional<long> ParseSize(std::string_view word, long max) {
    long value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (word.empty() || error != std::errc() || end != word.data() + word.size() || value < 1 || value > max)
        return std::nullopt;
    return value;
}

// Decimal only, as the trainers' files are; the C library's "inf", "nan" and hex forms are refused.
std::optional<double> ParseRange(std::string_view word) {
    const std::optional<double> value = bp::ParseDecimal(word);
    if (!value || !(*value > 0) || *value > FLT_MAX) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> ParseSeed(std::string_view word) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (word.empty() || error != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

std::uint64_t ClockSeed() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// W1 and W2 alone, in the trainers' storage: sizes whose weights it cannot hold are refused here too.
class Weights {
public:
    explicit Weights(const bp::Dimensions& d) : dims(d) {
        try {
            bp::AllocateMatrix(&W1, dims.nHiddenNodes, dims.nInputNodes + 1);
            bp::AllocateMatrix(&W2, dims.nOutputNodes, dims.nHiddenNodes + 1);
        } catch (...) {
            Release();
            throw;
        }
    }
    ~Weights() { Release(); }
    Weights(const Weights&) = delete;
    Weights& operator=(const Weights&) = delete;

    const bp::Dimensions dims;
    bp::MATRIX W1 = nullptr;
    bp::MATRIX W2 = nullptr;

private:
    void Release() {
        bp::FreeMatrix(W1, dims.nHiddenNodes);
        bp::FreeMatrix(W2, dims.nOutputNodes);
    }
};

struct Arguments {
    long sizes[3] = {};
    double range = kDefaultRange;
    std::optional<std::uint64_t> seed;
};

// Returns the reason the command line is refused, or nothing.
std::optional<std::string> ParseArguments(int argc, char** argv, Arguments& args) {
    static const char* const names[] = {"nInputNodes", "nHiddenNodes", "nOutputNodes"};
    static const long maxima[] = {kMaxInputNodes, kMaxHiddenNodes, kMaxOutputNodes};
    int nSizes = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word.size() >= 2 && word[0] == '-' && (word[1] == 'r' || word[1] == 's')) {
            // The value may stand in the same word, as the trainers' options do, or in the next.
            std::string_view value = word.substr(2);
            if (value.empty()) {
                if (i + 1 >= argc) return "option " + std::string(word) + " needs a value";
                value = argv[++i];
            }
            if (word[1] == 'r') {
                const auto range = ParseRange(value);
                if (!range) return "range must be a positive decimal number, not " + std::string(value);
                args.range = *range;
            } else {
                args.seed = ParseSeed(value);
                if (!args.seed)
                    return "seed must be an integer from 0 to 18446744073709551615, not " + std::string(value);
            }
        } else if (!word.empty() && word[0] == '-') {
            return "unknown option " + std::string(word);
        } else if (nSizes == 3) {
            return "too many arguments";
        } else {
            const auto size = ParseSize(word, maxima[nSizes]);
            if (!size)
                return std::string(names[nSizes]) + " must be an integer from 1 to " + std::to_string(maxima[nSizes]) +
                       ", not " + std::string(word);
            args.sizes[nSizes++] = *size;
        }
    }
    if (nSizes < 3) return "three sizes are needed: nInputNodes nHiddenNodes nOutputNodes";
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    const char* programe = argc > 0 && argv[0] != nullptr ? argv[0] : "weightgen";
    // Beyond a file-size limit (ulimit -f) a write fails with EFBIG and is reported like a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    // A closed standard stream must not become the first file opened, where messages would land.
    bp::KeepStandardStreamsOpen();
    Arguments args;
    if (const auto status = bp::cli::ReadCommandLine(argc, argv, programe, args, PrintUsage, ParseArguments))
        return *status;
    if (!args.seed) {
        args.seed = ClockSeed();
        std::fprintf(stderr, "%s: seed %" PRIu64 "\n", programe, *args.seed);
    }

    try {
        Weights w({1, static_cast<std::int16_t>(args.sizes[0]), static_cast<std::int16_t>(args.sizes[1]),
                   static_cast<std::int16_t>(args.sizes[2])});
        SplitMix64 rng(*args.seed);
        const int nI = w.dims.nInputNodes, nH = w.dims.nHiddenNodes, nO = w.dims.nOutputNodes;
        for (int H = 0; H < nH; ++H)
            for (int I = 0; I <= nI; ++I) w.W1[H][I] = Weight(rng.Next(), args.range);
        for (int J = 0; J < nO; ++J)
            for (int H = 0; H <= nH; ++H) w.W2[J][H] = Weight(rng.Next(), args.range);
        bp::PrintWeights(stdout, w.W1, w.W2, w.dims);
    } catch (const bp::StorageError&) {
        std::fprintf(stderr, "%s: not enough memory for these sizes\n", programe);
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: not enough memory for these sizes\n", programe);
        return 1;
    }
    // A full disk or a closed output is a failure, not a weights file.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "%s: can't write the weights: %s\n", programe, std::strerror(errno));
        return 1;
    }
    return 0;
}
