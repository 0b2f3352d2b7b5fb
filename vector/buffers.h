#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "storage/network.h"

// The vector engine's buffers and how it cuts lanes and terms into pieces. Built without AVX2.
namespace bp::fast {

// n items of T left as the allocator gives them: every buffer is written before it is read
// (packed weights and operands with their padding lanes, sums, copies), and a zero fill would
// touch every page of a large network's buffers once more for nothing. A failure raises
// StorageError.
template <class T>
std::unique_ptr<T[]> NewBuffer(std::size_t n) {
    T* block = new (std::nothrow) T[n];
    if (block == nullptr) throw StorageError();
    return std::unique_ptr<T[]>(block);
}

// Floats that hold packed weights during a pass and the update's sums after; empty until
// Allocate.
class FloatBuffer {
public:
    void Allocate(std::size_t floats) { floats_ = NewBuffer<float>(floats > 0 ? floats : 1); }
    explicit operator bool() const { return floats_ != nullptr; }
    float* Floats() const { return floats_.get(); }

private:
    std::unique_ptr<float[]> floats_;
};

// Vectors of four lanes for `lanes` lanes.
inline int VectorsFor(int lanes) { return (lanes + 3) / 4; }

// n items in pieces of at most kMax, as even as possible, since a short last piece would run with
// too few sums in flight; returns the count, and each piece's size in sizes.
inline int Pieces(int n, int kMax, std::uint8_t* sizes) {
    const int count = (n + kMax - 1) / kMax;
    for (int i = 0; i < count; ++i) sizes[i] = static_cast<std::uint8_t>(n / count + (i < n % count ? 1 : 0));
    return count;
}

}  // namespace bp::fast
