#pragma once

#include <cstdint>

#include "storage/matrix.h"

namespace bp {

struct Dimensions {
    std::int16_t nPatterns = 0;
    std::int16_t nInputNodes = 0;
    std::int16_t nHiddenNodes = 0;
    std::int16_t nOutputNodes = 0;
};

// The eleven arrays of one run, allocated zero-filled in their fixed order and released together.
// A failed allocation releases whatever was obtained before it and raises StorageError.
// threads: how many may share a large network's rows (AllocateMatrices); the arrays are the same.
struct Network {
    explicit Network(const Dimensions& dims, int threads = 1);
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    Dimensions dims;
    MATRIX Activaciones = nullptr;  // (nPatterns+1) x nInputNodes: input windows, newest first
    MATRIX Out1 = nullptr;          // nPatterns x nHiddenNodes
    MATRIX Out2 = nullptr;          // nPatterns x nOutputNodes
    MATRIX Delta2 = nullptr;        // nPatterns x nOutputNodes
    MATRIX Delw2 = nullptr;         // nOutputNodes x (nHiddenNodes+1), bias last
    MATRIX W2 = nullptr;            // nOutputNodes x (nHiddenNodes+1), bias last
    MATRIX Delta1 = nullptr;        // nPatterns x nHiddenNodes
    MATRIX Delw1 = nullptr;         // nHiddenNodes x (nInputNodes+1), bias last
    MATRIX W1 = nullptr;            // nHiddenNodes x (nInputNodes+1), bias last
    MATRIX target = nullptr;        // nPatterns x nOutputNodes
    VECTOR PatternID = nullptr;     // nPatterns

private:
    void Release();
};

}  // namespace bp
