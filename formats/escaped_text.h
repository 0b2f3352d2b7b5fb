#pragma once

#include <string>
#include <string_view>

namespace bp {

// Bytes from a file or the command line made safe to show on a terminal: control bytes become
// "\0", "\t", "\n", "\r" or "\xHH" (ESC is "\x1b"), and so do DEL, bytes that are not UTF-8 and
// the C1 controls U+0080 to U+009F, which some terminals obey as ESC sequences. Text without
// them (UTF-8 included) stays as it is.
// With keepLineEnds, "\n" stays a line end: for a message of several lines.
std::string Escaped(std::string_view bytes, bool keepLineEnds = false);

}  // namespace bp
