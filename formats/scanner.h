#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace bp {

// Reads whitespace-separated words and decimal numbers from a text buffer or an open stream.
// Numbers are decimal only: an optional sign, digits with an optional point and fraction, and an
// optional exponent; the longest prefix that forms one is taken. Words that merely look like numbers
// to a C library ("nan", "inf", "0x10") are not numbers here. A failed read stores nothing.
// However long a word is, a read holds only a bounded part of it in memory.
class Scanner {
public:
    // The longest word held whole: the longest path the system can open. A longer word is held
    // as its first kShownLength bytes and "...", a name that no system call accepts, so opening
    // it fails like that of any other file that cannot be opened.
    static constexpr std::size_t kLongestWord = 4095;
    static constexpr std::size_t kShownLength = 4096;

    explicit Scanner(std::string_view text);
    explicit Scanner(std::FILE* stream);

    struct IntRead {
        enum Status { kOk, kNoNumber, kOutOfRange } status = kNoNumber;
        std::int16_t value = 0;
        std::string text;  // the sign and digits as written, for messages; shortened as a long word is
    };

    // Reads a 16-bit integer. A leading sign of a failed read is consumed, as formatted input does.
    IntRead ReadInt();
    // Reads a decimal real into value; on failure value is untouched and only a leading sign and
    // point are consumed. Returns whether a number was read.
    bool ReadFloat(float& value);
    // Reads one word of non-whitespace characters; false at the end of the text.
    bool ReadWord(std::string& word);

    // A place in the text, for messages that point at a word. Lines and columns count from 1,
    // columns in bytes.
    struct Position {
        std::uint64_t offset = 0;
        std::uint64_t line = 1;
        std::uint64_t column = 1;
    };
    // The next character not yet read.
    Position Here() const;
    // Whether the text has no character left.
    bool AtEnd() { return Peek(0) == EOF; }
    // Where the last read began after skipping whitespace: the start of what it took, or of the
    // text it stopped at.
    Position LastStart() const { return lastStart_; }

private:
    int Peek(std::size_t ahead);
    void Advance(std::size_t count);
    void SkipSpace();
    // Moves past the character at Peek(0), adding it to `held` unless that is full.
    void Take(std::string& held, std::size_t limit);

    std::FILE* stream_ = nullptr;
    std::string buffer_;
    std::size_t pos_ = 0;
    bool streamEnded_ = false;
    // Words never hold a line end, so lines are counted where whitespace is skipped.
    std::uint64_t dropped_ = 0;    // bytes let go from the front of buffer_
    std::uint64_t line_ = 1;
    std::uint64_t lineStart_ = 0;  // offset of the current line's first byte
    Position lastStart_;
};

}  // namespace bp
