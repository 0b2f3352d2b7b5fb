/*
 * Finds the first byte where two optional texts part and shows an escaped excerpt of each around
 * it; two small helpers repeat a text and count its occurrences. An absent value equals only
 * another absent value, so a missing file and an empty one differ. Both excerpts begin at the same
 * offset and therefore read alike up to the difference.
 */
#include "support/compare.h"

#include <cstdio>

namespace bp::support {
namespace {

// Line ends stay line ends; bare carriage returns, tabs and other control bytes show as escapes.
std::string Visible(const std::string& s, std::size_t from, std::size_t size) {
    std::string out;
    for (std::size_t i = from; i < s.size() && i < from + size; ++i) {
        const unsigned char ch = static_cast<unsigned char>(s[i]);
        if (ch == '\n') out += "\\n\n";
        else if (ch == '\r') out += "\\r";
        else if (ch == '\t') out += "\\t";
        else if (ch < 32 || ch == 127) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", ch);
            out += buf;
        } else out += static_cast<char>(ch);
    }
    if (from > 0) out = "..." + out;
    if (from + size < s.size()) out += "...";
    return out;
}

}  // namespace

::testing::AssertionResult SameContent(const std::optional<std::string>& got, const std::optional<std::string>& expected) {
    if (got == expected) return ::testing::AssertionSuccess();
    if (!got || !expected) return ::testing::AssertionFailure() << (got ? "a file where none should be" : "no file");
    // When one text is a prefix of the other, this stops at the shorter one's size.
    std::size_t at = 0;
    while (at < got->size() && at < expected->size() && (*got)[at] == (*expected)[at]) ++at;
    // A difference at byte 1000 shows bytes 800 to 1399 of each text; one at byte 150 shows them
    // from byte 0.
    const std::size_t from = at > 200 ? at - 200 : 0;
    return ::testing::AssertionFailure() << "sizes " << got->size() << " and " << expected->size()
                                         << ", first difference at byte " << at << "\n--- got:\n"
                                         << Visible(*got, from, 600) << "\n--- expected:\n"
                                         << Visible(*expected, from, 600);
}

std::string Repeat(std::string_view text, std::size_t times) {
    std::string all;
    all.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) all += text;
    return all;
}

std::size_t Count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    // Matches do not overlap: "aaa" holds "aa" once. An empty what would never move the search on.
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace bp::support
