/*
 * Allocates and frees the zero-filled float vectors and row-pointer tables of a network, throwing
 * StorageError when a block is refused.
 */
#include "storage/matrix.h"

#include <cstdlib>

namespace bp {

namespace {

// Every block is zero-filled and bounded by the block rule, whatever its element type.
void* AllocateBlock(int nElements, std::size_t elementSize) {
    // The limit counts elements, not bytes, so a table of 16384 row pointers is refused just like
    // a row of 16384 floats.
    if (nElements <= 0 || nElements > kMaxBlockElements) throw StorageError();
    void* block = std::calloc(static_cast<std::size_t>(nElements), elementSize);
    if (block == nullptr) throw StorageError();
    return block;
}

}  // namespace

void AllocateVector(VECTOR* Vector, int nCols) {
    *Vector = static_cast<VECTOR>(AllocateBlock(nCols, sizeof(float)));
}

void AllocateColumns(MATRIX Matrix, int nRows, int nCols) {
    for (int i = 0; i < nRows; ++i) AllocateVector(&Matrix[i], nCols);
}

void AllocateMatrix(MATRIX* Pmatrix, int nRows, int nCols) {
    *Pmatrix = static_cast<MATRIX>(AllocateBlock(nRows, sizeof(VECTOR)));
    // The caller's pointer is already set here, so if a row throws, FreeMatrix can still release
    // the table and earlier rows.
    AllocateColumns(*Pmatrix, nRows, nCols);
}

void FreeMatrix(MATRIX Matrix, int nRows) {
    if (Matrix == nullptr) return;
    for (int i = 0; i < nRows; ++i) std::free(Matrix[i]);
    std::free(Matrix);
}

void FreeVector(VECTOR Vector) { std::free(Vector); }

}  // namespace bp
