// weightgen: initial weights for the trainers, written to standard output in the trainers' own
// layout, every weight drawn uniformly from [-range, range].
//
// The weights are drawn by DrawInitialWeights (tools/initial_weights.h), which the Python module
// shares, so that a seed gives the same weights on every machine and from either.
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
#include "tools/initial_weights.h"

namespace {

constexpr long kMaxInputNodes = bp::kMaxInitialInputNodes;
constexpr long kMaxHiddenNodes = bp::kMaxInitialHiddenNodes;
constexpr long kMaxOutputNodes = bp::kMaxInitialOutputNodes;
constexpr double kDefaultRange = bp::kDefaultWeightRange;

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
        bp::InitialWeights w({1, static_cast<std::int16_t>(args.sizes[0]), static_cast<std::int16_t>(args.sizes[1]),
                              static_cast<std::int16_t>(args.sizes[2])});
        bp::DrawInitialWeights(w, *args.seed, args.range);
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
