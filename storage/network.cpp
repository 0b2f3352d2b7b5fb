#include "storage/network.h"

#include <iterator>

namespace bp {

Network::Network(const Dimensions& d, int threads) : dims(d) {
    // Counts are formed in int, so nPatterns+1 of a 16-bit maximum is refused, not wrapped.
    const int nP = d.nPatterns, nI = d.nInputNodes, nH = d.nHiddenNodes, nO = d.nOutputNodes;
    try {
        const MatrixShape shapes[] = {{&Activaciones, nP + 1, nI}, {&Out1, nP, nH},      {&Out2, nP, nO},
                                      {&Delta2, nP, nO},           {&Delw2, nO, nH + 1}, {&W2, nO, nH + 1},
                                      {&Delta1, nP, nH},           {&Delw1, nH, nI + 1}, {&W1, nH, nI + 1},
                                      {&target, nP, nO}};
        AllocateMatrices(shapes, static_cast<int>(std::size(shapes)), threads);
        AllocateVector(&PatternID, nP);
    } catch (...) {
        Release();
        throw;
    }
}

Network::~Network() { Release(); }

// Rows a failed allocation never reached are null slots of a zero-filled table; freeing them is harmless.
void Network::Release() {
    const int nP = dims.nPatterns, nH = dims.nHiddenNodes, nO = dims.nOutputNodes;
    FreeMatrix(Activaciones, nP + 1);
    FreeMatrix(Out1, nP);
    FreeMatrix(Delta1, nP);
    FreeMatrix(Delw1, nH);
    FreeMatrix(W1, nH);
    FreeMatrix(Out2, nP);
    FreeMatrix(Delta2, nP);
    FreeMatrix(Delw2, nO);
    FreeMatrix(W2, nO);
    FreeMatrix(target, nP);
    FreeVector(PatternID);
    Activaciones = Out1 = Out2 = Delta2 = Delw2 = W2 = Delta1 = Delw1 = W1 = target = nullptr;
    PatternID = nullptr;
}

}  // namespace bp
