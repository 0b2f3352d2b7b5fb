#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace bp {

struct FileCloser {
    void operator()(std::FILE* fp) const { std::fclose(fp); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens a file to read; a directory counts as a file that cannot be opened, since reading one
// would silently give an empty input.
File OpenForReading(const std::string& name);
// Creates or empties a file to write.
File OpenForWriting(const std::string& name);
// Closes a written file; false when any write or the close itself failed (a full disk, say).
bool CloseWritten(File file);

}  // namespace bp
