// Small runs whose outputs are the same on every invocation: with one input unit the window
// holds only the amplitude, so the clock's seed never enters.
#pragma once

#include <string>
#include <vector>

namespace bp::faults {

inline const std::string kPattern = "1 0\n0.5 1\n0.8 2\n0.2 3\n0.6 4\n";
inline const std::string kWeights = "0.1 -0.2 0.3 0.4 -0.5 0.6 0.2 ";  // 1 input, 2 hidden, 1 output

struct Record {
    std::string res = "r.res", err = "r.err", pat = "p.pat", wts = "w.wts", out = "r.out";
    std::string counts = "5 3 1 2 1";  // nPatterns nIterations nInputNodes nHiddenNodes nOutputNodes
    std::string rates = "0.2 0.1";

    // The record whose outputs are rK.res, rK.err and rK.out.
    static Record Named(int k, std::string counts = "5 3 1 2 1") {
        std::string n = "r";
        n += std::to_string(k);
        Record r;
        r.res = n + ".res";
        r.err = n + ".err";
        r.out = n + ".out";
        r.counts = std::move(counts);
        return r;
    }
    std::string Text() const { return res + " " + err + " " + pat + " " + wts + " " + out + " " + counts + " " + rates + "\n"; }
};

inline std::string RunFile(const std::vector<Record>& records) {
    std::string text = std::to_string(records.size()) + " 0\n";
    for (const Record& r : records) text += r.Text();
    return text;
}

}  // namespace bp::faults
