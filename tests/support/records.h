// Run files built from records, word by word, so that a test names only what it changes:
//
//   RunFile({Record{.pat = "pdir"}})                  // "1 0\nr.res r.err pdir w.wts r.out 5 3 1 2 1 0.2 0.1\n"
//   RunFile({Record::Named(1), Record::Named(2)}, "0.03")
//
// Every field is text, so that a record can hold what no sound one would ("3 zero 1 1 1").
#pragma once

#include <string>
#include <vector>

namespace bp::support {

struct Record {
    std::string res = "r.res", err = "r.err", pat = "p.pat", wts = "w.wts", out = "r.out";
    std::string counts = "5 3 1 2 1";  // nPatterns nIterations nInputNodes nHiddenNodes nOutputNodes
    std::string rates = "0.2 0.1";     // Eta Alpha; empty: the record ends after its counts

    // The record whose outputs are rK.res, rK.err and rK.out.
    static Record Named(int k, std::string counts = "5 3 1 2 1") {
        std::string n = "r";  // not "r" + ...: GCC 12 warns wrongly of an overlapping copy there
        n += std::to_string(k);
        return {.res = n + ".res", .err = n + ".err", .out = n + ".out", .counts = std::move(counts)};
    }
    std::string Text() const {
        return res + " " + err + " " + pat + " " + wts + " " + out + " " + counts + (rates.empty() ? "" : " " + rates) +
               "\n";
    }
};

// The header (the run count, then the threshold) and the records.
inline std::string RunFile(const std::vector<Record>& records, const std::string& threshold = "0") {
    std::string text = std::to_string(records.size()) + " " + threshold + "\n";
    for (const Record& r : records) text += r.Text();
    return text;
}

}  // namespace bp::support
