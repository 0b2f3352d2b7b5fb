#pragma once

#include <vector>

#include "storage/network.h"
#include "core/reference_engine.h"
#include "core/window.h"

namespace bp {

// The window that continues the recorded signal: what pattern nPatterns's window would hold in
// training had every output been its target. Position i holds the first target of pattern
// nPatterns-1-i, the amplitude for pattern 0, and positions reaching before pattern 0 wrap round
// to the end of the signal, as the window does from one epoch to the next.
inline std::vector<float> ForecastWindow(const Network& net, float A) {
    const int nP = net.dims.nPatterns, nI = net.dims.nInputNodes;
    std::vector<float> window(static_cast<std::size_t>(nI));
    for (int i = 0; i < nI; ++i) {
        int P = (nP - 1 - i) % nP;
        if (P < 0) P += nP;
        window[static_cast<std::size_t>(i)] = P == 0 ? A : net.target[P][0];
    }
    return window;
}

// Runs a trained network freely past its data: each step is the trainers' forward pass for one
// pattern, and its first output enters the window as in training.
template <class Shape>
class Forecaster {
public:
    Forecaster(const Network& net, float A)
        : net_(net),
          A_(A),
          window_(ForecastWindow(net, A)),
          out1_(static_cast<std::size_t>(net.dims.nHiddenNodes)),
          out2_(static_cast<std::size_t>(net.dims.nOutputNodes)) {}

    // One step; returns its outputs, valid until the next step.
    const std::vector<float>& Step() {
        ForwardPattern<Shape>(net_, A_, window_.data(), out1_.data(), out2_.data());
        ShiftRow(window_.data(), window_.data(), net_.dims.nInputNodes, out2_[0]);
        return out2_;
    }
    const std::vector<float>& Window() const { return window_; }
    const std::vector<float>& Hidden() const { return out1_; }

private:
    const Network& net_;
    float A_;
    std::vector<float> window_;
    std::vector<float> out1_, out2_;
};

}  // namespace bp
