#include "formats/weights_file.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>

#include "formats/fatal.h"
#include "formats/messages.h"
#include "formats/number_text.h"
#include "formats/replaced_file.h"
#include "formats/text_file.h"
#include "platform/quiet_threads.h"

namespace bp {

namespace {

// One layer's weights row by row, each with its memory cleared, read or not.
void ScanLayer(Scanner& in, MATRIX W, MATRIX Delw, int nRows, int nCols) {
    for (int r = 0; r < nRows; ++r) {
        for (int c = 0; c < nCols; ++c) {
            // The result is ignored: where the text has run out, the weight keeps the value it
            // had.
            in.ReadFloat(W[r][c]);
            Delw[r][c] = 0;
        }
    }
}

// The weights in file order: W1's rows, then W2's, as one sequence of rows.
struct Layout {
    explicit Layout(const Dimensions& d)
        : nH(d.nHiddenNodes), nO(d.nOutputNodes), w1Cols(d.nInputNodes + 1), w2Cols(d.nHiddenNodes + 1) {}
    int Rows() const { return nH + nO; }
    int Cols(int row) const { return row < nH ? w1Cols : w2Cols; }
    long Values() const { return static_cast<long>(nH) * w1Cols + static_cast<long>(nO) * w2Cols; }
    float* Row(MATRIX W1, MATRIX W2, int row) const { return row < nH ? W1[row] : W2[row - nH]; }

    int nH, nO, w1Cols, w2Cols;
};

// Text of the rows [first, last) in file order, through anything with G(value) and Char(c).
template <class Text>
void PrintRows(Text& text, const MATRIX W1, const MATRIX W2, const Layout& at, int first, int last) {
    for (int row = first; row < last; ++row) {
        const float* values = at.Row(W1, W2, row);
        if (row < at.nH) {
            for (int I = 0; I < at.w1Cols; ++I) text.G(values[I]), text.Char(I % 8 == 7 ? '\n' : ' ');
        } else {
            const char separator = (row - at.nH) % 8 == 7 ? '\n' : ' ';
            for (int H = 0; H < at.w2Cols; ++H) text.G(values[H]), text.Char(separator);
        }
    }
}

// A block's text in memory of its own, kept from one block to the next.
class BlockText {
public:
    void G(double value) {
        char number[kNumberChars];
        text_.append(number, PrintG(number, value));
    }
    void Char(char c) { text_.push_back(c); }
    std::string text_;
    int first_ = 0, last_ = 0;  // its rows
    bool failed_ = false;       // no memory: the caller prints the rows itself
};

void Format(BlockText& text, const MATRIX W1, const MATRIX W2, const Layout& at, int first, int last) {
    text.text_.clear();
    text.first_ = first, text.last_ = last;
    text.failed_ = false;
    long values = 0;
    for (int row = first; row < last; ++row) values += at.Cols(row);
    try {
        // A float's "%g" takes at most 12 characters ("-1.17549e-38"), then its separator.
        text.text_.reserve(static_cast<std::size_t>(values) * 13);
        PrintRows(text, W1, W2, at, first, last);
    } catch (const std::exception&) {
        text.failed_ = true;
    }
}

void Write(std::FILE* out, const BlockText& text, const MATRIX W1, const MATRIX W2, const Layout& at) {
    if (!text.failed_) {
        std::fwrite(text.text_.data(), 1, text.text_.size(), out);
    } else {
        TextBuffer direct(out);
        PrintRows(direct, W1, W2, at, text.first_, text.last_);
    }
}

// A large network's text in rounds: the helper threads format a round's blocks of rows, each into
// a buffer of its own, while the caller writes the round before in order. The buffers are reused,
// since memory seen for the first time costs more than formatting into it.
void PrintShared(std::FILE* out, const MATRIX W1, const MATRIX W2, const Layout& at, int threads) {
    // About 400 KB of text a block: few rounds, little memory.
    constexpr long kBlockValues = 1L << 15;
    std::vector<int> firstRows{0};
    for (int row = 0, values = 0; row < at.Rows(); ++row) {
        values += at.Cols(row);
        if (values >= kBlockValues || row + 1 == at.Rows()) firstRows.push_back(row + 1), values = 0;
    }
    const int nBlocks = static_cast<int>(firstRows.size()) - 1;
    const int width = std::clamp(threads - 1, 1, nBlocks);
    std::vector<BlockText> buffers[2] = {std::vector<BlockText>(width), std::vector<BlockText>(width)};
    int written = 0, set = 0;  // the round before: its blocks, and their set of buffers
    for (int round = 0, block = 0; block < nBlocks; ++round, block += width) {
        std::vector<BlockText>& now = buffers[round % 2];
        const std::vector<BlockText>& before = buffers[(round + 1) % 2];
        const int count = std::min(width, nBlocks - block);
        auto job = [&](int t) {
            if (t == 0) {
                for (int b = 0; b < written; ++b) Write(out, before[b], W1, W2, at);
            } else {
                Format(now[t - 1], W1, W2, at, firstRows[block + t - 1], firstRows[block + t]);
            }
        };
        RunOnThreads(count + 1, job);
        written = count, set = round % 2;
    }
    for (int b = 0; b < written; ++b) Write(out, buffers[set][b], W1, W2, at);
}

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A stream over a file from an offset of its own, read with pread, so that threads sharing one
// descriptor do not move each other's place.
struct FromOffset {
    int fd;
    off_t offset;
};

ssize_t ReadFrom(void* cookie, char* buffer, std::size_t size) {
    auto* at = static_cast<FromOffset*>(cookie);
    ssize_t got;
    do got = pread(at->fd, buffer, size, at->offset);
    while (got < 0 && errno == EINTR);
    if (got > 0) at->offset += got;
    return got;
}

// A piece of the text owns the words that start in [begin, end) and makes their reads just as the
// whole text's scanner makes them: a read never goes past a word, and within a word it depends
// only on that word's bytes and the reads before it in the word.
struct Piece {
    std::uint64_t begin = 0, end = 0;
    std::vector<float> values;          // one for each read, in order
    std::vector<std::size_t> failed;    // the reads that stored nothing
    bool stuck = false;                 // a read took nothing: every later read takes nothing too
    bool ok = true;                     // false: the piece could not be read (memory, stream)
};

// limit: the most reads worth making; expected: about how many the piece holds.
void ScanPiece(int fd, Piece& p, std::size_t limit, std::size_t expected) {
    // A word running into the piece from before belongs to the piece before.
    char before = ' ';
    if (p.begin > 0 && pread(fd, &before, 1, static_cast<off_t>(p.begin - 1)) != 1) before = ' ';
    const bool partWord = !IsSpace(static_cast<unsigned char>(before));
    FromOffset at{fd, static_cast<off_t>(partWord ? p.begin - 1 : p.begin)};
    const std::uint64_t base = static_cast<std::uint64_t>(at.offset);
    const File stream(fopencookie(&at, "r", cookie_io_functions_t{ReadFrom, nullptr, nullptr, nullptr}));
    if (!stream) {
        p.ok = false;
        return;
    }
    Scanner in(stream.get());
    if (partWord) {
        std::string rest;
        in.ReadWord(rest);
    }
    p.values.reserve(std::min(limit, expected));
    std::uint64_t here = base + in.Here().offset;
    for (bool first = true; p.values.size() < limit; first = false) {
        float value = 0;
        const bool read = in.ReadFloat(value);
        const std::uint64_t start = base + in.LastStart().offset;
        // A read that skipped whitespace begins a word; from the end on, that word is the next piece's.
        if ((first || start != here) && start >= p.end) break;
        here = base + in.Here().offset;
        if (!read && here == start) {
            p.stuck = true;
            break;
        }
        if (!read) p.failed.push_back(p.values.size());
        p.values.push_back(value);
    }
}

// Piece p's reads into the weights from the read `slot` of the whole text on; the slots past the
// last weight are not stored.
void StorePiece(const Piece& p, std::size_t slot, MATRIX W1, MATRIX W2, const Layout& at) {
    const std::size_t total = static_cast<std::size_t>(at.Values());
    if (slot >= total) return;
    const std::size_t w1Values = static_cast<std::size_t>(at.nH) * at.w1Cols;
    int row, col;
    if (slot < w1Values) {
        row = static_cast<int>(slot / at.w1Cols), col = static_cast<int>(slot % at.w1Cols);
    } else {
        row = at.nH + static_cast<int>((slot - w1Values) / at.w2Cols);
        col = static_cast<int>((slot - w1Values) % at.w2Cols);
    }
    const std::size_t n = std::min(p.values.size(), total - slot);
    auto failed = p.failed.begin();
    float* values = at.Row(W1, W2, row);
    for (std::size_t i = 0; i < n; ++i) {
        if (failed != p.failed.end() && *failed == i)
            ++failed;
        else
            values[col] = p.values[i];
        if (++col == at.Cols(row) && i + 1 < n) col = 0, values = at.Row(W1, W2, ++row);
    }
}

// Member t's rows of n in order, for `members` members.
int ShareOf(int n, int t, int members) { return static_cast<int>(static_cast<long long>(n) * t / members); }

void ClearMemories(Network& net, const Layout& at, int first, int last) {
    for (int row = first; row < last; ++row) std::fill_n(at.Row(net.Delw1, net.Delw2, row), at.Cols(row), 0.0f);
}

}  // namespace

void ScanWeights(Scanner& in, Network& net) {
    const int nI = net.dims.nInputNodes, nH = net.dims.nHiddenNodes, nO = net.dims.nOutputNodes;
    ScanLayer(in, net.W1, net.Delw1, nH, nI + 1);
    ScanLayer(in, net.W2, net.Delw2, nO, nH + 1);
}

bool ScanWeightsInPieces(int fd, const std::vector<std::uint64_t>& starts, Network& net, int threads) {
    const Layout at(net.dims);
    const int n = static_cast<int>(starts.size());
    struct stat info {};
    if (n == 0 || fstat(fd, &info) != 0) return false;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    std::vector<Piece> pieces(starts.size());
    for (int t = 1; t < n; ++t) pieces[t].begin = starts[t];
    for (int t = 0; t + 1 < n; ++t) pieces[t].end = starts[t + 1];
    pieces[n - 1].end = std::numeric_limits<std::uint64_t>::max();
    // No piece takes more reads than there are weights; a value takes a few bytes at least.
    const auto limit = static_cast<std::size_t>(at.Values());
    const int members = std::clamp(threads, 1, n);
    auto scan = [&](int member) {
        for (int t = member; t < n; t += members) {
            Piece& p = pieces[t];
            const std::uint64_t bytes = std::min(p.end, std::max(size, p.begin)) - p.begin;
            try {
                ScanPiece(fd, p, limit, static_cast<std::size_t>(bytes / 4 + 1));
            } catch (const std::exception&) {
                p.ok = false;
            }
        }
    };
    RunOnThreads(members, scan);
    // Where each piece's reads fall in the whole text's: after those before it, unless a piece
    // before it got stuck.
    std::vector<std::size_t> slots(pieces.size(), limit);
    std::size_t slot = 0;
    for (int t = 0; t < n; ++t) {
        if (!pieces[t].ok) return false;
        slots[t] = slot;
        if (pieces[t].stuck) break;
        slot += pieces[t].values.size();
    }
    auto store = [&](int member) {
        for (int t = member; t < n; t += members) StorePiece(pieces[t], slots[t], net.W1, net.W2, at);
        ClearMemories(net, at, ShareOf(at.Rows(), member, members), ShareOf(at.Rows(), member + 1, members));
    };
    RunOnThreads(members, store);
    return true;
}

void PrintWeights(std::FILE* out, const MATRIX W1, const MATRIX W2, const Dimensions& dims, int threads) {
    const Layout at(dims);
    if (threads > 1 && at.Values() >= kSharedValues) return PrintShared(out, W1, W2, at, threads);
    TextBuffer text(out);  // every value "%g", then its separator
    PrintRows(text, W1, W2, at, 0, at.Rows());
}

void ReadWeights(const std::string& szWeights, Network& net, int threads) {
    File file = OpenForReading(szWeights);
    if (!file) throw Fatal(messages::kCantOpenWeights, szWeights);
    struct stat info {};
    const int fd = fileno(file.get());
    if (threads > 1 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) >= kSharedBytes) {
        // Pieces of at least half the threshold each, spread over no more of the file than the
        // weights need at a generous length a value; the last piece reads on past that.
        const std::uint64_t span = std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size),
                                                           64 * static_cast<std::uint64_t>(Layout(net.dims).Values()));
        const int n = static_cast<int>(std::clamp<std::uint64_t>(span / (kSharedBytes / 2), 1, threads));
        std::vector<std::uint64_t> starts;
        for (int t = 0; t < n; ++t) starts.push_back(span * t / n);
        if (ScanWeightsInPieces(fd, starts, net, n)) return;
    }
    Scanner in(file.get());
    ScanWeights(in, net);
}

void WriteWeights(const std::string& szWeightsOut, const Network& net, int threads) {
    ReplacedFile file(szWeightsOut);
    if (file.stream() == nullptr) throw Fatal(messages::kCantWrite, szWeightsOut);
    PrintWeights(file.stream(), net, threads);
    if (!file.Commit()) throw Fatal(messages::kCantWrite, szWeightsOut);
}

}  // namespace bp
