#pragma once

#include <cstdint>
#include <stdexcept>

namespace bp {

// A heap row of 32-bit floats; neither it nor a MATRIX records its own dimensions.
using FLOATPTR = float*;
using VECTOR = FLOATPTR;
// A table of row pointers, each row a block of its own: never one contiguous area.
using MATRIX = VECTOR*;

// The largest element count of one block: 16,383 elements of 4 bytes stay within 65,535 bytes.
inline constexpr int kMaxBlockElements = 16383;

// Raised by every storage function whose block cannot be had; the entry point shows the message.
class StorageError : public std::runtime_error {
public:
    StorageError() : std::runtime_error("not enough memory for the network's arrays") {}
};

void AllocateVector(VECTOR* Vector, int nCols);
void AllocateColumns(MATRIX Matrix, int nRows, int nCols);
void AllocateMatrix(MATRIX* Pmatrix, int nRows, int nCols);
void FreeMatrix(MATRIX Matrix, int nRows);
void FreeVector(VECTOR Vector);

}  // namespace bp
