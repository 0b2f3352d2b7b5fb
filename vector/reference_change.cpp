// Built without AVX2: the vector kernels call in here for the weights they leave to the
// reference's rule, which then runs as the reference engine's own code.
#include "core/reference_engine.h"
#include "vector/fast_kernels.h"

namespace bp::fast {

void ReferenceChange(float& w, float& d, float Sum, float Eta, float Alpha) { ApplyChange(w, d, Sum, Eta, Alpha); }

}  // namespace bp::fast
