#pragma once

#include "storage/network.h"
#include "trainer/activation.h"
#include "trainer/window.h"

namespace bp {

// The straightforward engine: every sum one term after another in extended precision, in the
// order the network's definition gives. It is the reference that any faster engine must match
// bit for bit.

// Forward and backward pass over patterns 1 to nPatterns-1, feeding each first output into the
// next pattern's window. No weight changes here.
template <class Shape>
void PassPatterns(Network& net, float A) {
    const int nI = net.dims.nInputNodes, nH = net.dims.nHiddenNodes, nO = net.dims.nOutputNodes;
    for (int P = 1; P < net.dims.nPatterns; ++P) {
        const float* act = net.Activaciones[P];
        float* out1 = net.Out1[P];
        float* out2 = net.Out2[P];
        float* delta1 = net.Delta1[P];
        float* delta2 = net.Delta2[P];
        for (int H = 0; H < nH; ++H) {
            const float* w = net.W1[H];
            float Sum = w[nI];
            for (int I = 0; I < nI; ++I) Sum = MulAdd(Sum, w[I], act[I]);
            out1[H] = Shape::f(A, Sum);
        }
        for (int J = 0; J < nO; ++J) {
            const float* w = net.W2[J];
            float Sum = w[nH];
            for (int H = 0; H < nH; ++H) Sum = MulAdd(Sum, w[H], out1[H]);
            out2[J] = Shape::f(A, Sum);
        }
        for (int J = 0; J < nO; ++J) delta2[J] = Shape::d(A, out2[J], OutputError(net.target[P][J], out2[J]));
        for (int H = 0; H < nH; ++H) {
            float Sum = 0;
            for (int J = 0; J < nO; ++J) Sum = MulAdd(Sum, delta2[J], net.W2[J][H]);
            delta1[H] = Shape::d(A, out1[H], Sum);
        }
        ShiftWindow(net, P);
    }
}

// The momentum rule for one weight w with memory d and epoch sum Sum.
inline void ApplyChange(float& w, float& d, float Sum, float Eta, float Alpha) {
    const float Dw = static_cast<float>(static_cast<Extended>(Eta) * Sum + static_cast<Extended>(Alpha) * d);
    w = Add(w, Dw);
    d = Dw;
}

// Batch update of W2, then W1; each weight's sum is its own pass over patterns 1 to nPatterns-1.
inline void UpdateWeights(Network& net, float Eta, float Alpha) {
    const int nP = net.dims.nPatterns, nI = net.dims.nInputNodes, nH = net.dims.nHiddenNodes,
              nO = net.dims.nOutputNodes;
    for (int J = 0; J < nO; ++J) {
        float Sum = 0;
        for (int P = 1; P < nP; ++P) Sum = Add(Sum, net.Delta2[P][J]);
        ApplyChange(net.W2[J][nH], net.Delw2[J][nH], Sum, Eta, Alpha);
        for (int H = 0; H < nH; ++H) {
            Sum = 0;
            for (int P = 1; P < nP; ++P) Sum = MulAdd(Sum, net.Delta2[P][J], net.Out1[P][H]);
            ApplyChange(net.W2[J][H], net.Delw2[J][H], Sum, Eta, Alpha);
        }
    }
    for (int H = 0; H < nH; ++H) {
        float Sum = 0;
        for (int P = 1; P < nP; ++P) Sum = Add(Sum, net.Delta1[P][H]);
        ApplyChange(net.W1[H][nI], net.Delw1[H][nI], Sum, Eta, Alpha);
        for (int I = 0; I < nI; ++I) {
            Sum = 0;
            for (int P = 1; P < nP; ++P) Sum = MulAdd(Sum, net.Delta1[P][H], net.Activaciones[P][I]);
            ApplyChange(net.W1[H][I], net.Delw1[H][I], Sum, Eta, Alpha);
        }
    }
}

}  // namespace bp
