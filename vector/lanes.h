#pragma once

// The one mapping from the vector engine's kernels to AVX2 and FMA: four lane types, each a struct
// of static functions over one register type, so that a kernel is written once against `L::Add`,
// `L::Fma`, `L::Load` ... and runs on whichever width its template parameter names.
//
//   Floats8   eight floats, __m256        Floats4   four floats, __m128
//   Doubles4  four doubles, __m256d       Doubles2  two doubles, __m128d
//
// Each type has `V`, the register, and `Bits`, the same register seen as integers of the lane's
// width (32 bits for floats, 64 for doubles); the functions on Bits act lane by lane at that
// width. A comparison returns a mask as Bits: all ones where it holds, all zeros elsewhere. Loads
// and stores named plain are unaligned; `Aligned` ones need the register's own alignment. The
// narrower type of each pair halves the work of every operation on a processor that splits the
// wide ones in two: kernels take it where a layer has no more lanes.
//
// Only units built with -mavx2 -mfma include this header (tests/avx2_symbols.sh checks that they
// share no symbol with the rest): everything in it has internal linkage and is always inlined, so
// that none of its code can reach a caller built without AVX2. It holds no arithmetic of the
// engine's own: the rules for when a step rounds as the reference's stay with the kernels.
#if !defined(__AVX2__) || !defined(__FMA__)
#error "vector/lanes.h is for the units built with -mavx2 -mfma only"
#endif

#include <immintrin.h>

#include <cstdint>

// Unrolls a loop over a kernel's vectors, whose count is a template parameter.
#define BP_UNROLL _Pragma("GCC unroll 8")
#define BP_LANE [[gnu::always_inline]] static

namespace bp::lanes {
namespace {

// The fields of a float's bits, and of a double's.
constexpr std::uint32_t kFloatSign = 0x80000000u;
constexpr std::uint32_t kFloatMagnitude = 0x7FFFFFFFu;  // all but the sign
constexpr std::uint32_t kFloatExponent = 0x7F800000u;   // the biased exponent field; all ones: not finite
constexpr std::uint32_t kFloatFraction = 0x007FFFFFu;
constexpr int kFloatFractionBits = 23;
constexpr std::uint64_t kDoubleMagnitude = 0x7FFFFFFFFFFFFFFFu;
constexpr int kDoubleFractionBits = 52;
constexpr int kDoubleBias = 1023;

struct Floats4;

// ---------------------------------------------------------------------------------------------
// Float lanes.

struct Floats8 {
    using V = __m256;
    using Bits = __m256i;
    static constexpr int kLanes = 8;

    BP_LANE V Zero() { return _mm256_setzero_ps(); }
    BP_LANE V Fill(float x) { return _mm256_set1_ps(x); }
    BP_LANE V FillFrom(const float* p) { return _mm256_broadcast_ss(p); }
    BP_LANE V Load(const float* p) { return _mm256_loadu_ps(p); }
    BP_LANE V LoadAligned(const float* p) { return _mm256_load_ps(p); }
    // The lanes of mask from p, 0 in the others; the others' memory is not touched.
    BP_LANE V LoadMasked(const float* p, Bits mask) { return _mm256_maskload_ps(p, mask); }
    BP_LANE void Store(float* p, V x) { _mm256_storeu_ps(p, x); }
    BP_LANE void StoreAligned(float* p, V x) { _mm256_store_ps(p, x); }
    BP_LANE void StoreMasked(float* p, Bits mask, V x) { _mm256_maskstore_ps(p, mask, x); }

    BP_LANE V Add(V a, V b) { return _mm256_add_ps(a, b); }
    // a*b + c, rounded once.
    BP_LANE V Fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    // b where mask is set, else a.
    BP_LANE V Blend(V a, V b, Bits mask) { return _mm256_blendv_ps(a, b, _mm256_castsi256_ps(mask)); }
    BP_LANE Bits IsZero(V x) { return _mm256_castps_si256(_mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_EQ_OQ)); }
    // Not zero, NaNs included.
    BP_LANE Bits NotZero(V x) { return _mm256_castps_si256(_mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_NEQ_UQ)); }
    BP_LANE float First(V x) { return _mm256_cvtss_f32(x); }

    // The halves, as four lanes each, and a vector from two halves.
    BP_LANE __m128 Lower(V x) { return _mm256_castps256_ps128(x); }
    BP_LANE __m128 Upper(V x) { return _mm256_extractf128_ps(x, 1); }
    BP_LANE V Join(__m128 lower, __m128 upper) { return _mm256_set_m128(upper, lower); }
    // Lanes [4h, 4h + 4) widened to double, h 0 or 1; and the floats of two vectors of doubles,
    // lanes [4h, 4h + 4) from d[h].
    BP_LANE __m256d Widen(V x, int h) { return _mm256_cvtps_pd(h == 0 ? Lower(x) : Upper(x)); }
    BP_LANE V FromDoubles(const __m256d* d) { return Join(_mm256_cvtpd_ps(d[0]), _mm256_cvtpd_ps(d[1])); }

    BP_LANE Bits AsBits(V x) { return _mm256_castps_si256(x); }
    BP_LANE V AsFloats(Bits x) { return _mm256_castsi256_ps(x); }
    BP_LANE Bits LoadBits(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
    BP_LANE Bits LoadBitsAligned(const void* p) { return _mm256_load_si256(static_cast<const __m256i*>(p)); }
    BP_LANE void StoreBitsAligned(void* p, Bits x) { _mm256_store_si256(static_cast<__m256i*>(p), x); }
    BP_LANE Bits FillBits(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
    BP_LANE Bits ZeroBits() { return _mm256_setzero_si256(); }
    BP_LANE Bits AllOnes() { return _mm256_set1_epi32(-1); }
    // All ones in the lanes below n (n may lie outside [0, 8]).
    BP_LANE Bits FirstLanes(int n) { return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)); }
    BP_LANE Bits And(Bits a, Bits b) { return _mm256_and_si256(a, b); }
    // ~a & b.
    BP_LANE Bits AndNot(Bits a, Bits b) { return _mm256_andnot_si256(a, b); }
    BP_LANE Bits Or(Bits a, Bits b) { return _mm256_or_si256(a, b); }
    BP_LANE Bits Add(Bits a, Bits b) { return _mm256_add_epi32(a, b); }
    // a - b modulo 2^32.
    BP_LANE Bits Sub(Bits a, Bits b) { return _mm256_sub_epi32(a, b); }
    BP_LANE Bits MinUnsigned(Bits a, Bits b) { return _mm256_min_epu32(a, b); }
    BP_LANE Bits MaxUnsigned(Bits a, Bits b) { return _mm256_max_epu32(a, b); }
    BP_LANE Bits MaxSigned(Bits a, Bits b) { return _mm256_max_epi32(a, b); }
    BP_LANE Bits Equal(Bits a, Bits b) { return _mm256_cmpeq_epi32(a, b); }
    template <int kCount>
    BP_LANE Bits ShiftRight(Bits x) { return _mm256_srli_epi32(x, kCount); }
    // Whether x & bits is 0 in every lane.
    BP_LANE bool NoneOf(Bits x, Bits bits) { return _mm256_testz_si256(x, bits) != 0; }
    // Bit l set where lane l's sign bit is: a mask's lanes as the bits of an int.
    BP_LANE int MoveMask(Bits x) { return _mm256_movemask_ps(_mm256_castsi256_ps(x)); }
};

struct Floats4 {
    using V = __m128;
    using Bits = __m128i;
    static constexpr int kLanes = 4;

    BP_LANE V Zero() { return _mm_setzero_ps(); }
    BP_LANE V Fill(float x) { return _mm_set1_ps(x); }
    BP_LANE V FillFrom(const float* p) { return _mm_broadcast_ss(p); }
    BP_LANE V Lanes(float l0, float l1, float l2, float l3) { return _mm_setr_ps(l0, l1, l2, l3); }
    BP_LANE V Load(const float* p) { return _mm_loadu_ps(p); }
    BP_LANE V LoadAligned(const float* p) { return _mm_load_ps(p); }
    BP_LANE V LoadMasked(const float* p, Bits mask) { return _mm_maskload_ps(p, mask); }
    // Lanes [0, n) from p for n in [1, 4], the others 0: plain loads, since masked ones are slow
    // on some processors and a partial store does not forward to a wider load.
    BP_LANE V LoadFirst(const float* p, int n) {
        switch (n) {
            case 1: return _mm_load_ss(p);
            case 2: return LoadPair(p);
            case 3: return _mm_movelh_ps(LoadPair(p), _mm_load_ss(p + 2));
            default: return _mm_loadu_ps(p);
        }
    }
    BP_LANE void Store(float* p, V x) { _mm_storeu_ps(p, x); }
    BP_LANE void StoreAligned(float* p, V x) { _mm_store_ps(p, x); }
    BP_LANE void StoreMasked(float* p, Bits mask, V x) { _mm_maskstore_ps(p, mask, x); }
    // Lanes [0, n) to p for n in [1, 4]; the memory past them is not touched.
    BP_LANE void StoreFirst(float* p, int n, V x) {
        switch (n) {
            case 1: _mm_store_ss(p, x); break;
            case 2: StorePair(p, x); break;
            case 3:
                StorePair(p, x);
                _mm_store_ss(p + 2, _mm_movehl_ps(x, x));
                break;
            default: _mm_storeu_ps(p, x); break;
        }
    }

    BP_LANE V Add(V a, V b) { return _mm_add_ps(a, b); }
    BP_LANE V Fma(V a, V b, V c) { return _mm_fmadd_ps(a, b, c); }
    BP_LANE V Blend(V a, V b, Bits mask) { return _mm_blendv_ps(a, b, _mm_castsi128_ps(mask)); }
    BP_LANE Bits IsZero(V x) { return _mm_castps_si128(_mm_cmp_ps(x, _mm_setzero_ps(), _CMP_EQ_OQ)); }
    BP_LANE Bits NotZero(V x) { return _mm_castps_si128(_mm_cmp_ps(x, _mm_setzero_ps(), _CMP_NEQ_UQ)); }
    BP_LANE float First(V x) { return _mm_cvtss_f32(x); }
    // Widened to four doubles (h only 0, as for Floats8), or its lower two to two; and the floats
    // of d[0].
    BP_LANE __m256d Widen(V x, int /*h*/ = 0) { return _mm256_cvtps_pd(x); }
    BP_LANE __m128d WidenLower(V x) { return _mm_cvtps_pd(x); }
    BP_LANE V FromDoubles(const __m256d* d) { return _mm256_cvtpd_ps(d[0]); }

    BP_LANE Bits AsBits(V x) { return _mm_castps_si128(x); }
    BP_LANE V AsFloats(Bits x) { return _mm_castsi128_ps(x); }
    BP_LANE Bits LoadBitsAligned(const void* p) { return _mm_load_si128(static_cast<const __m128i*>(p)); }
    BP_LANE void StoreBitsAligned(void* p, Bits x) { _mm_store_si128(static_cast<__m128i*>(p), x); }
    BP_LANE Bits FillBits(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
    BP_LANE Bits ZeroBits() { return _mm_setzero_si128(); }
    BP_LANE Bits AllOnes() { return _mm_set1_epi32(-1); }
    BP_LANE Bits FirstLanes(int n) { return _mm_cmpgt_epi32(_mm_set1_epi32(n), _mm_setr_epi32(0, 1, 2, 3)); }
    BP_LANE Bits And(Bits a, Bits b) { return _mm_and_si128(a, b); }
    BP_LANE Bits AndNot(Bits a, Bits b) { return _mm_andnot_si128(a, b); }
    BP_LANE Bits Or(Bits a, Bits b) { return _mm_or_si128(a, b); }
    BP_LANE Bits Xor(Bits a, Bits b) { return _mm_xor_si128(a, b); }
    BP_LANE Bits Sub(Bits a, Bits b) { return _mm_sub_epi32(a, b); }
    BP_LANE Bits MinUnsigned(Bits a, Bits b) { return _mm_min_epu32(a, b); }
    BP_LANE Bits MaxUnsigned(Bits a, Bits b) { return _mm_max_epu32(a, b); }
    BP_LANE Bits Equal(Bits a, Bits b) { return _mm_cmpeq_epi32(a, b); }
    // a > b as signed integers.
    BP_LANE Bits Greater(Bits a, Bits b) { return _mm_cmpgt_epi32(a, b); }
    BP_LANE bool NoneOf(Bits x, Bits bits) { return _mm_testz_si128(x, bits) != 0; }
    BP_LANE int MoveMask(Bits x) { return _mm_movemask_ps(_mm_castsi128_ps(x)); }

private:
    // Two floats from p, which need not be aligned for an eight-byte access, and two zeros.
    BP_LANE V LoadPair(const float* p) { return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }
    BP_LANE void StorePair(float* p, V x) { _mm_storel_pi(reinterpret_cast<__m64*>(p), x); }
};

// ---------------------------------------------------------------------------------------------
// Double lanes.

struct Doubles4 {
    using V = __m256d;
    using Bits = __m256i;
    static constexpr int kLanes = 4;

    BP_LANE V Zero() { return _mm256_setzero_pd(); }
    BP_LANE V Fill(double x) { return _mm256_set1_pd(x); }
    BP_LANE V Load(const double* p) { return _mm256_loadu_pd(p); }
    BP_LANE V LoadAligned(const double* p) { return _mm256_load_pd(p); }
    // Four floats from p, widened.
    BP_LANE V Load(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
    BP_LANE void Store(double* p, V x) { _mm256_storeu_pd(p, x); }
    BP_LANE void StoreAligned(double* p, V x) { _mm256_store_pd(p, x); }

    BP_LANE V Add(V a, V b) { return _mm256_add_pd(a, b); }
    BP_LANE V Sub(V a, V b) { return _mm256_sub_pd(a, b); }
    BP_LANE V Mul(V a, V b) { return _mm256_mul_pd(a, b); }
    BP_LANE V Div(V a, V b) { return _mm256_div_pd(a, b); }
    // The second operand where either is a NaN.
    BP_LANE V Min(V a, V b) { return _mm256_min_pd(a, b); }
    BP_LANE V Max(V a, V b) { return _mm256_max_pd(a, b); }
    // a*b + c and a*b - c, rounded once.
    BP_LANE V Fma(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
    BP_LANE V Fms(V a, V b, V c) { return _mm256_fmsub_pd(a, b, c); }
    BP_LANE V Blend(V a, V b, Bits mask) { return _mm256_blendv_pd(a, b, _mm256_castsi256_pd(mask)); }
    BP_LANE double First(V x) { return _mm256_cvtsd_f64(x); }
    // 2^n for the integer n in the low bits of x's lanes, n in [-1022, 1023].
    BP_LANE V Power(V x) {
        return _mm256_castsi256_pd(
            _mm256_slli_epi64(_mm256_add_epi64(_mm256_castpd_si256(x), _mm256_set1_epi64x(kDoubleBias)), kDoubleFractionBits));
    }
    // Each lane rounded to float.
    BP_LANE __m128 Floats(V x) { return _mm256_cvtpd_ps(x); }

    BP_LANE Bits AsBits(V x) { return _mm256_castpd_si256(x); }
    BP_LANE V AsDoubles(Bits x) { return _mm256_castsi256_pd(x); }
    BP_LANE Bits FillBits(std::uint64_t x) { return _mm256_set1_epi64x(static_cast<long long>(x)); }
    BP_LANE Bits ZeroBits() { return _mm256_setzero_si256(); }
    BP_LANE Bits AllOnes() { return _mm256_set1_epi32(-1); }
    BP_LANE Bits And(Bits a, Bits b) { return _mm256_and_si256(a, b); }
    BP_LANE Bits AndNot(Bits a, Bits b) { return _mm256_andnot_si256(a, b); }
    BP_LANE Bits Or(Bits a, Bits b) { return _mm256_or_si256(a, b); }
    BP_LANE Bits Add(Bits a, Bits b) { return _mm256_add_epi64(a, b); }
    BP_LANE Bits Equal(Bits a, Bits b) { return _mm256_cmpeq_epi64(a, b); }
    BP_LANE Bits Greater(Bits a, Bits b) { return _mm256_cmpgt_epi64(a, b); }
    template <int kCount>
    BP_LANE Bits ShiftLeft(Bits x) { return _mm256_slli_epi64(x, kCount); }
    template <int kCount>
    BP_LANE Bits ShiftRight(Bits x) { return _mm256_srli_epi64(x, kCount); }
    BP_LANE int MoveMask(Bits x) { return _mm256_movemask_pd(_mm256_castsi256_pd(x)); }
};

struct Doubles2 {
    using V = __m128d;
    using Bits = __m128i;
    static constexpr int kLanes = 2;

    BP_LANE V Fill(double x) { return _mm_set1_pd(x); }
    BP_LANE V Add(V a, V b) { return _mm_add_pd(a, b); }
    BP_LANE V Sub(V a, V b) { return _mm_sub_pd(a, b); }
    BP_LANE V Mul(V a, V b) { return _mm_mul_pd(a, b); }
    BP_LANE V Div(V a, V b) { return _mm_div_pd(a, b); }
    BP_LANE V Min(V a, V b) { return _mm_min_pd(a, b); }
    BP_LANE V Max(V a, V b) { return _mm_max_pd(a, b); }
    BP_LANE V Fma(V a, V b, V c) { return _mm_fmadd_pd(a, b, c); }
    BP_LANE V Fms(V a, V b, V c) { return _mm_fmsub_pd(a, b, c); }
    BP_LANE V Power(V x) {
        return _mm_castsi128_pd(
            _mm_slli_epi64(_mm_add_epi64(_mm_castpd_si128(x), _mm_set1_epi64x(kDoubleBias)), kDoubleFractionBits));
    }
    // Two floats, the upper two lanes 0.
    BP_LANE __m128 Floats(V x) { return _mm_cvtpd_ps(x); }
};

}  // namespace
}  // namespace bp::lanes

#undef BP_LANE
