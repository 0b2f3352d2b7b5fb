#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace bp::batch {

// The whole of a file's bytes; empty when it cannot be read.
inline std::string FileText(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace bp::batch
