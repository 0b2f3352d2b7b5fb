/*
 * Turns arbitrary bytes into text that shows control bytes and broken UTF-8 as escapes. Escaped
 * walks the input once, copying printable ASCII and whole sequences that PrintableSequence
 * accepts, and escaping the rest byte by byte. A backslash is copied as it is, so the result can't
 * be turned back into the input with certainty.
 */
#include "formats/escaped_text.h"

#include <cstdio>

namespace bp {

namespace {

// The length of a well-formed UTF-8 sequence at the start of `s` that is not a C1 control, else 0.
std::size_t PrintableSequence(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned long code = 0;
    // 0xc0 and 0xc1 could only start overlong forms, and 0xf5 upwards would pass U+10FFFF.
    if (lead >= 0xc2 && lead <= 0xdf) length = 2, code = lead & 0x1fu;
    else if (lead >= 0xe0 && lead <= 0xef) length = 3, code = lead & 0x0fu;
    else if (lead >= 0xf0 && lead <= 0xf4) length = 4, code = lead & 0x07u;
    else return 0;
    if (s.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return 0;
        code = code << 6 | (byte(i) & 0x3fu);
    }
    // Indexed by length, the least code that needs so many bytes: e0 80 80 decodes to 0, below
    // 0x800, and is refused.
    const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    if (code <= 0x9f) return 0;  // U+0080 to U+009F
    return length;
}

}  // namespace

std::string Escaped(std::string_view bytes, bool keepLineEnds) {
    std::string shown;
    shown.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if ((c >= 0x20 && c < 0x7f) || (keepLineEnds && c == '\n')) {
            shown += static_cast<char>(c);
            ++i;
            continue;
        }
        // When the sequence is refused, only this byte is escaped and the scan resumes at the next
        // one.
        if (c >= 0x80) {
            if (const std::size_t n = PrintableSequence(bytes.substr(i))) {
                shown.append(bytes.substr(i, n));
                i += n;
                continue;
            }
        }
        switch (c) {
            case '\0': shown += "\\0"; break;
            case '\t': shown += "\\t"; break;
            case '\n': shown += "\\n"; break;
            case '\r': shown += "\\r"; break;
            default: {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                shown += hex;
            }
        }
        ++i;
    }
    return shown;
}

}  // namespace bp
