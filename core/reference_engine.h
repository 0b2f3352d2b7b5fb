#pragma once

#include "storage/network.h"
#include "core/activation.h"
#include "core/engine.h"
#include "core/window.h"

namespace bp {

// The straightforward engine: every sum one term after another in extended precision, in the
// order the network's definition gives. It is the reference that any faster engine must match
// bit for bit.

// One layer's outputs for one pattern: each unit's sum starts from its bias weight (the last column).
template <class Shape>
void ForwardLayer(float A, const MATRIX W, const float* in, float* out, int nUnits, int nIn) {
    for (int u = 0; u < nUnits; ++u) {
        const float* w = W[u];
        float Sum = w[nIn];
        for (int i = 0; i < nIn; ++i) Sum = MulAdd(Sum, w[i], in[i]);
        out[u] = Shape::f(A, Sum);
    }
}

// The forward part of one pattern: the hidden units from its window, then the output units.
// A forecast past the data steps with this too, so it computes what training computes.
template <class Shape>
void ForwardPattern(const Network& net, float A, const float* window, float* out1, float* out2) {
    const int nI = net.dims.nInputNodes, nH = net.dims.nHiddenNodes, nO = net.dims.nOutputNodes;
    ForwardLayer<Shape>(A, net.W1, window, out1, nH, nI);
    ForwardLayer<Shape>(A, net.W2, out1, out2, nO, nH);
}

// Pattern P's forward and backward pass, and the window of pattern P+1 from its first output.
template <class Shape>
void PassPattern(Network& net, float A, int P) {
    const int nH = net.dims.nHiddenNodes, nO = net.dims.nOutputNodes;
    float* out1 = net.Out1[P];
    float* out2 = net.Out2[P];
    ForwardPattern<Shape>(net, A, net.Activaciones[P], out1, out2);
    for (int J = 0; J < nO; ++J) net.Delta2[P][J] = Shape::d(A, out2[J], OutputError(net.target[P][J], out2[J]));
    for (int H = 0; H < nH; ++H) {
        float Sum = 0;
        for (int J = 0; J < nO; ++J) Sum = MulAdd(Sum, net.Delta2[P][J], net.W2[J][H]);
        net.Delta1[P][H] = Shape::d(A, out1[H], Sum);
    }
    ShiftWindow(net, P);
}

// Forward and backward pass over patterns 1 to nPatterns-1, feeding each first output into the
// next pattern's window. No weight changes here.
template <class Shape>
void PassPatterns(Network& net, float A) {
    for (int P = 1; P < net.dims.nPatterns; ++P) PassPattern<Shape>(net, A, P);
}

// The momentum rule for one weight w with memory d and epoch sum Sum.
inline void ApplyChange(float& w, float& d, float Sum, float Eta, float Alpha) {
    const float Dw = static_cast<float>(static_cast<Extended>(Eta) * Sum + static_cast<Extended>(Alpha) * d);
    w = Add(w, Dw);
    d = Dw;
}

// One layer's batch update: for each receiving unit u, the bias first, then the weight from each
// input i, each with its own sum over patterns 1 to nPatterns-1 of Delta[P][u] times In[P][i].
inline void UpdateLayer(MATRIX W, MATRIX Delw, const MATRIX Delta, const MATRIX In, int nUnits, int nIn, int nPatterns,
                        float Eta, float Alpha) {
    for (int u = 0; u < nUnits; ++u) {
        float Sum = 0;
        for (int P = 1; P < nPatterns; ++P) Sum = Add(Sum, Delta[P][u]);
        ApplyChange(W[u][nIn], Delw[u][nIn], Sum, Eta, Alpha);
        for (int i = 0; i < nIn; ++i) {
            Sum = 0;
            for (int P = 1; P < nPatterns; ++P) Sum = MulAdd(Sum, Delta[P][u], In[P][i]);
            ApplyChange(W[u][i], Delw[u][i], Sum, Eta, Alpha);
        }
    }
}

// Batch update of W2, then W1. No change depends on another's new value.
inline void UpdateWeights(Network& net, float Eta, float Alpha) {
    const Dimensions& d = net.dims;
    UpdateLayer(net.W2, net.Delw2, net.Delta2, net.Out1, d.nOutputNodes, d.nHiddenNodes, d.nPatterns, Eta, Alpha);
    UpdateLayer(net.W1, net.Delw1, net.Delta1, net.Activaciones, d.nHiddenNodes, d.nInputNodes, d.nPatterns, Eta, Alpha);
}

template <class Shape>
class ReferenceEngine final : public Engine {
public:
    explicit ReferenceEngine(Network& net) : net_(net) {}
    void Pass(float Amplitud) override { PassPatterns<Shape>(net_, Amplitud); }
    void Update(float Eta, float Alpha) override { UpdateWeights(net_, Eta, Alpha); }
    void Wrap(float Amplitud) override { WrapWindow(net_, Amplitud); }

private:
    Network& net_;
};

}  // namespace bp
