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

// One matrix of AllocateMatrices: where its table goes, and its size.
struct MatrixShape {
    MATRIX* matrix;
    int nRows, nCols;
};
// Inputs: n matrices, each table slot null; threads, how many may share the rows.
// Output: every table obtained in order, then every row, each a block of its own as
// AllocateMatrix makes them. Where threads > 1 and the matrices hold kSharedElements or more,
// the rows are obtained on that many threads at once: memory touched for the first time costs
// far more than the allocation itself, and the threads touch theirs side by side.
// A block that cannot be had raises StorageError, the blocks obtained left in their slots.
void AllocateMatrices(const MatrixShape* shapes, int n, int threads);
inline constexpr long kSharedElements = 1L << 20;
void FreeMatrix(MATRIX Matrix, int nRows);
void FreeVector(VECTOR Vector);

}  // namespace bp
