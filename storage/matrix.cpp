/*
 * Obtains and frees matrices built as a table of row pointers plus one block per row. Each table
 * reaches the caller's pointer before its rows are requested, so after a StorageError partway the
 * caller still holds everything obtained and can release it with FreeMatrix.
 */
#include "storage/matrix.h"

#include <cstdlib>
#include <vector>

#include "platform/quiet_threads.h"

namespace bp {

namespace {

// Every block is zero-filled and bounded by the block rule, whatever its element type.
void* AllocateBlock(int nElements, std::size_t elementSize) {
    // The cap counts elements, not bytes, so a table of row pointers also stops at 16,383 rows.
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
    AllocateColumns(*Pmatrix, nRows, nCols);
}

void AllocateMatrices(const MatrixShape* shapes, int n, int threads) {
    long elements = 0;
    for (int m = 0; m < n; ++m) elements += static_cast<long>(shapes[m].nRows) * shapes[m].nCols;
    if (threads <= 1 || elements < kSharedElements) {
        for (int m = 0; m < n; ++m) AllocateMatrix(shapes[m].matrix, shapes[m].nRows, shapes[m].nCols);
        return;
    }
    for (int m = 0; m < n; ++m) *shapes[m].matrix = static_cast<MATRIX>(AllocateBlock(shapes[m].nRows, sizeof(VECTOR)));
    // One char per thread, so concurrent writes touch separate objects, as packed vector<bool>
    // bits would not.
    std::vector<char> failed(static_cast<std::size_t>(threads), 0);
    auto rows = [&](int t) {
        try {
            for (int m = 0; m < n; ++m) {
                const long nRows = shapes[m].nRows;
                // Adjacent shares meet without gap or overlap: 10 rows on 4 threads split as 0-1,
                // 2-4, 5-6, 7-9.
                for (long r = nRows * t / threads; r < nRows * (t + 1) / threads; ++r)
                    AllocateVector(&(*shapes[m].matrix)[r], shapes[m].nCols);
            }
        } catch (const StorageError&) {
            failed[t] = 1;
        }
    };
    RunOnThreads(threads, rows);
    for (const char f : failed)
        if (f) throw StorageError();
}

void FreeMatrix(MATRIX Matrix, int nRows) {
    if (Matrix == nullptr) return;
    // Rows never obtained are null, which free ignores; nRows must match the allocation.
    for (int i = 0; i < nRows; ++i) std::free(Matrix[i]);
    std::free(Matrix);
}

void FreeVector(VECTOR Vector) { std::free(Vector); }

}  // namespace bp
