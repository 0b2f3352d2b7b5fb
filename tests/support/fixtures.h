// The small networks the program tests run, each as its pattern file, weights file and the run
// record that trains it. Their outputs do not depend on the clock: with one input unit the
// window holds only the amplitude, so the random seeding never enters.
#pragma once

#include <string>
#include <vector>

#include "support/records.h"
#include "support/sandbox.h"

namespace bp::support {

// The run file that the golden cases name, r.run, with this text.
inline Entry Runs(std::string text) { return {"r.run", std::move(text)}; }

struct Fixture {
    Entry pattern;
    Entry weights;
    Record record;
    std::vector<Entry> Files() const { return {pattern, weights}; }
    // Its files and the run file r.run with this text.
    std::vector<Entry> With(std::string runText) const { return {Runs(std::move(runText)), pattern, weights}; }
};

// Three patterns of one unit per layer and no epoch: every output can be worked out by hand.
// Amplitude 1; pattern 1: target 0.5, id 7; pattern 2: target -0.25, id 7.5; W1 = 0.5 -1.25, W2 = 2 -0.75.
inline const Fixture kByHand{{"p.pat", "1 0\n0.5 7\n-0.25 7.5\n"},
                             {"w.wts", "0.5 -1.25 2 -0.75\n"},
                             {"res.txt", "err.log", "p.pat", "w.wts", "out.wts", "3 0 1 1 1", "0.5 0.25"}};

// Two outputs that train for 12 epochs; amplitude 1.
inline const Fixture kTwoOutputs{{"n1.pat", "1 0.2 0\n0.3 0.1 10\n0.5 -0.2 11\n0.7 0.4 12\n0.6 0.0 13\n0.4 0.3 14\n"},
                                 {"n1.wts", "0.5 -0.25\n-0.75 0.1\n0.3 -0.6 0.05\n0.8 0.2 -0.1\n"},
                                 {"res.txt", "err.log", "n1.pat", "n1.wts", "out.wts", "6 12 1 2 2", "0.5 0.3"}};

// One output over 60 epochs; amplitude 0.8.
inline const Fixture kSixtyEpochs{{"n3.pat", "0.8 0\n0.2 1\n0.5 2\n0.1 3\n0.6 4\n"},
                                  {"n3.wts", "0.4 0.1 -0.3 0.2 0.7 -0.5 0.05\n"},
                                  {"res.txt", "err.log", "n3.pat", "n3.wts", "out.wts", "5 60 1 2 1", "0.3 0.5"}};

// Five patterns, two hidden units, three epochs: the sound run that fault tests spoil one
// thing of. Its record is Record's default.
inline const Fixture kSmall{{"p.pat", "1 0\n0.5 1\n0.8 2\n0.2 3\n0.6 4\n"},
                            {"w.wts", "0.1 -0.2 0.3 0.4 -0.5 0.6 0.2 "},
                            {}};

// An empty weights file: every weight 0.
inline const Entry kNoWeights{"zero.wts", ""};

}  // namespace bp::support
