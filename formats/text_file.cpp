/*
 * Opens, identifies and closes text files through stdio streams and POSIX calls, and splits text
 * read back into lines, words and numbers. A File that is merely destroyed drops the result of
 * fclose, so a written file has to go through CloseWritten for a failure to be seen. The views
 * returned for lines and words point into the caller's text, which must outlive them.
 */
#include "formats/text_file.h"

#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>

#include "formats/output_stream.h"

namespace bp {

File OpenForReading(const std::string& name) {
    File file(std::fopen(name.c_str(), "r"));
    struct stat info {};
    // Opening a directory with "r" can succeed and only its reads fail, so the type is checked on
    // the open descriptor.
    if (file && fstat(fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) file.reset();
    return file;
}

File OpenForWriting(const std::string& name) {
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return File(fd < 0 ? nullptr : OpenOutputStream(fd, name, true));
}

FileIdentity IdentityOf(std::FILE* stream) {
    struct stat info {};
    if (fstat(fileno(stream), &info) != 0) return {};
    return {static_cast<unsigned long>(info.st_dev), static_cast<unsigned long>(info.st_ino)};
}

bool NamesFile(const std::string& name, const FileIdentity& file) {
    struct stat info {};
    // Inode numbers are unique only within one device, so both must match.
    return stat(name.c_str(), &info) == 0 && info.st_dev == file.device && info.st_ino == file.inode;
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat info {};
    return stat(a.c_str(), &info) == 0 &&
           NamesFile(b, {static_cast<unsigned long>(info.st_dev), static_cast<unsigned long>(info.st_ino)});
}

bool CloseWritten(File file) {
    // Released first, so that the deleter does not close the stream a second time.
    std::FILE* fp = file.release();
    const bool flushed = FlushOutput(fp);
    // fclose stands first so that the stream is closed even after a failed flush.
    return std::fclose(fp) == 0 && flushed;
}

std::vector<std::string_view> CompleteLines(std::string_view text) {
    std::vector<std::string_view> lines;
    // "a\r\n\nb" gives "a" and "", and leaves "b" out.
    for (std::size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string_view> LineWords(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        // Trailing blanks leave i equal to start, which adds no empty word.
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::optional<double> PrintedNumber(std::string_view word) {
    // strtod needs a terminating NUL, which a view need not have.
    const std::string text(word);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // For an empty word end equals the text's end too, hence the separate test; "1.5x" stops at
    // the x and is refused.
    if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

}  // namespace bp
