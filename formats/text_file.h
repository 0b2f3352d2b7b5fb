#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bp {

struct FileCloser {
    void operator()(std::FILE* fp) const { std::fclose(fp); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens a file to read; a directory counts as a file that cannot be opened, since reading one
// would silently give an empty input.
File OpenForReading(const std::string& name);
// Creates or empties a file to write in place, as a log that grows while a run goes on.
File OpenForWriting(const std::string& name);
// Which file an open stream reads, and whether a name reaches that same file (links followed).
struct FileIdentity {
    unsigned long device = 0, inode = 0;
};
FileIdentity IdentityOf(std::FILE* stream);
bool NamesFile(const std::string& name, const FileIdentity& file);
// Whether two names reach one existing file (links followed): an output that would replace an input.
bool SameFile(const std::string& a, const std::string& b);

// Closes a file from OpenForWriting; false when any write or the close itself failed (a full disk, say).
bool CloseWritten(File file);

// For reading back what the programs wrote line by line (logs, results).
// The lines that end with a line end, each without it (and without a carriage return before it);
// an unfinished last line, as in a file still being written, is left out.
std::vector<std::string_view> CompleteLines(std::string_view text);
// The words of one line, separated by blanks and tabs.
std::vector<std::string_view> LineWords(std::string_view line);
// A number as the C library prints one, nan and inf included; the whole word must be used.
std::optional<double> PrintedNumber(std::string_view word);

}  // namespace bp
