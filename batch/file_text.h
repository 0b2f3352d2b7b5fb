#pragma once

#include <cstddef>
#include <fstream>
#include <limits>
#include <string>

namespace bp::batch {

// A file's bytes, at most `limit` of them (a name that reaches a device such as /dev/zero must
// not fill the memory); empty when it cannot be read.
inline std::string FileText(const std::string& name, std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    std::ifstream in(name, std::ios::binary);
    std::string text;
    char buffer[65536];
    while (in && text.size() < limit) {
        in.read(buffer, static_cast<std::streamsize>(std::min(sizeof buffer, limit - text.size())));
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    return text;
}

}  // namespace bp::batch
