// Small input files shared by the end-to-end cases.
#pragma once

#include <string>

#include "harness.h"

namespace bp::e2e {

// Amplitude 1; pattern 1: target 0.5, id 7; pattern 2: target -0.25, id 7.5.
inline const Entry kPattern{"p.pat", "1 0\n0.5 7\n-0.25 7.5\n"};
// nInputNodes 1, nHiddenNodes 1, nOutputNodes 1: W1 = 0.5 -1.25, W2 = 2 -0.75.
inline const Entry kWeights{"w.wts", "0.5 -1.25 2 -0.75\n"};
inline const Entry kNoWeights{"zero.wts", ""};

// A record of three patterns, no epoch: its outputs are all derivable by hand.
inline const std::string kRecord = "res.txt err.log p.pat w.wts out.wts 3 0 1 1 1 0.5 0.25\n";

// A two-output network that trains; amplitude 1.
inline const Entry kPattern6{"n1.pat",
                             "1 0.2 0\n0.3 0.1 10\n0.5 -0.2 11\n0.7 0.4 12\n0.6 0.0 13\n0.4 0.3 14\n"};
inline const Entry kWeights6{"n1.wts", "0.5 -0.25\n-0.75 0.1\n0.3 -0.6 0.05\n0.8 0.2 -0.1\n"};
inline const std::string kRecord6 = "res.txt err.log n1.pat n1.wts out.wts 6 12 1 2 2 0.5 0.3\n";

// A one-output network over 60 epochs; amplitude 0.8.
inline const Entry kPattern5{"n3.pat", "0.8 0\n0.2 1\n0.5 2\n0.1 3\n0.6 4\n"};
inline const Entry kWeights5{"n3.wts", "0.4 0.1 -0.3 0.2 0.7 -0.5 0.05\n"};
inline const std::string kRecord5 = "res.txt err.log n3.pat n3.wts out.wts 5 60 1 2 1 0.3 0.5\n";

inline Entry RunFile(std::string content) { return {"r.run", std::move(content)}; }

}  // namespace bp::e2e
