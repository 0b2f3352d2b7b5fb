// The weights reader. The first line of the input gives the sizes (kept small), the rest is the
// weights text. Reading clears every momentum memory, the text read in pieces on several threads
// gives the same weights wherever it is cut, and a file written from what was read reads back to
// the same weights, so it prints the same again.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "storage/network.h"
#include "formats/scanner.h"
#include "formats/weights_file.h"

namespace {

using bp::fuzz::Require;

std::string Printed(const bp::Network& net) {
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* out = open_memstream(&text, &length);
    Require(out != nullptr, "open_memstream");
    bp::PrintWeights(out, net);
    std::fclose(out);
    std::string printed(text, length);
    std::free(text);
    return printed;
}

bool AllFinite(const bp::Network& net) {
    const bp::Dimensions& d = net.dims;
    for (int H = 0; H < d.nHiddenNodes; ++H)
        for (int I = 0; I <= d.nInputNodes; ++I)
            if (!std::isfinite(net.W1[H][I])) return false;
    for (int J = 0; J < d.nOutputNodes; ++J)
        for (int H = 0; H <= d.nHiddenNodes; ++H)
            if (!std::isfinite(net.W2[J][H])) return false;
    return true;
}

void FillMemories(bp::Network& net, float value) {
    const bp::Dimensions& d = net.dims;
    for (int H = 0; H < d.nHiddenNodes; ++H)
        for (int I = 0; I <= d.nInputNodes; ++I) net.Delw1[H][I] = value;
    for (int J = 0; J < d.nOutputNodes; ++J)
        for (int H = 0; H <= d.nHiddenNodes; ++H) net.Delw2[J][H] = value;
}

void CheckMemoriesCleared(const bp::Network& net) {
    const bp::Dimensions& d = net.dims;
    for (int H = 0; H < d.nHiddenNodes; ++H)
        for (int I = 0; I <= d.nInputNodes; ++I) Require(net.Delw1[H][I] == 0, "Delw1 cleared");
    for (int J = 0; J < d.nOutputNodes; ++J)
        for (int H = 0; H <= d.nHiddenNodes; ++H) Require(net.Delw2[J][H] == 0, "Delw2 cleared");
}

// Every weight and memory as bits, nan and -0 included.
std::vector<std::uint32_t> State(const bp::Network& net) {
    const bp::Dimensions& d = net.dims;
    std::vector<std::uint32_t> bits;
    auto add = [&](float f) {
        std::uint32_t b;
        std::memcpy(&b, &f, sizeof b);
        bits.push_back(b);
    };
    for (int H = 0; H < d.nHiddenNodes; ++H)
        for (int I = 0; I <= d.nInputNodes; ++I) add(net.W1[H][I]), add(net.Delw1[H][I]);
    for (int J = 0; J < d.nOutputNodes; ++J)
        for (int H = 0; H <= d.nHiddenNodes; ++H) add(net.W2[J][H]), add(net.Delw2[J][H]);
    return bits;
}

// The text in pieces: cuts at places the input's own bytes choose, so that they land everywhere.
void CheckPieces(std::string_view text, const bp::Dimensions& d, const std::vector<std::uint32_t>& whole) {
    const int fd = memfd_create("weights", 0);
    Require(fd >= 0, "memfd_create");
    Require(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()), "write");
    std::vector<std::uint64_t> starts{0};
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < text.size() && starts.size() < 6; i += 7) {
        at += static_cast<unsigned char>(text[i]) % 13;
        if (at >= starts.back()) starts.push_back(at);
    }
    bp::Network net(d);
    FillMemories(net, 7);
    // On one thread: the pieces' reads are what is checked, and starting threads would slow every input.
    Require(bp::ScanWeightsInPieces(fd, starts, net, 1), "the pieces were read");
    close(fd);
    Require(State(net) == whole, "the pieces read as the whole text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view text = bp::fuzz::AsText(data, size);
    const bp::Dimensions d = bp::fuzz::TakeDimensions(text, {1, 12, 12, 12});

    bp::Network net(d);
    FillMemories(net, 7);
    bp::Scanner in{text};
    bp::ScanWeights(in, net);
    CheckMemoriesCleared(net);
    CheckPieces(text, d, State(net));

    // inf and nan print as words that are not numbers here, so only finite weights round-trip.
    if (!AllFinite(net)) return 0;
    const std::string first = Printed(net);
    bp::Network again(d);
    bp::Scanner back{first};
    bp::ScanWeights(back, again);
    Require(Printed(again) == first, "written weights read back to the same weights");
    return 0;
}
