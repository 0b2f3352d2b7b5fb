#include "formats/text_file.h"

#include <sys/stat.h>

namespace bp {

File OpenForReading(const std::string& name) {
    File file(std::fopen(name.c_str(), "r"));
    struct stat info {};
    if (file && fstat(fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) file.reset();
    return file;
}

File OpenForWriting(const std::string& name) { return File(std::fopen(name.c_str(), "w")); }

bool CloseWritten(File file) {
    std::FILE* fp = file.release();
    const bool writeFailed = std::ferror(fp) != 0;
    return std::fclose(fp) == 0 && !writeFailed;
}

}  // namespace bp
