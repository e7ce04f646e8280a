// Reed-Solomon erasure coder over GF(2^16) on an additive FFT.
//
// The mathematics. Field elements are 16-bit integers read as coordinates in a Cantor basis
// v0 … v15 (v0 = 1, v(i)^2 + v(i) = v(i-1)), so adding is XOR and the subspace V(i) spanned by
// v0 … v(i-1) is the set of integers below 2^i. Its vanishing polynomial s(i) is linear over
// GF(2), has s(i)(v(i)) = 1 and derivative 1, and maps the element p to the element p >> i.
// The novel polynomial basis X(j) = product of s(i) over the bits i of j gives, for a
// polynomial of 2^r coefficients, an FFT over any coset b + V(r) with one butterfly per pair
// of points at distance 2^i in layer i:
//     lo += c * hi; hi += lo    with c = s(i)(b + p) = (b + p) >> i for the block at p,
// and the inverse FFT undoes the layers from the bottom up.
//
// The code. With T the smallest power of two ≥ m, recovery shard i sits at point i and data
// shard j at point T + j. Cut the points into cosets of V(t), T = 2^t: a word is a codeword when
// the T-coefficient interpolants of its cosets sum to zero. Over the whole space V(n) that is
// the Reed-Solomon code of polynomials of degree below 2^n - T (any T columns of the check
// matrix are a triangular transform of a Vandermonde matrix), so shortening it (points past
// the data are zero) and puncturing it (recovery points from m on are not sent) keeps it MDS.
// Encoding sums the inverse FFTs of the data cosets and evaluates that sum on V(t). Rebuilding
// with erasure set E uses the error locator L(x) = product of (x - e): the values of f·L are
// known on all of V(n) (zero at erasures), one inverse FFT gives its coefficients, the formal
// derivative (XOR only in this basis) and one FFT give (f·L)' at the erasures, where it equals
// f(e)·L'(e). L and L' come from a dyadic convolution of the erasure set with the log table.
#include "core/fec/rs16.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TL_RS16_X86 1
#endif

namespace core::rs16 {

namespace {

constexpr std::uint32_t kOrder = 65535;        // multiplicative group order
constexpr std::uint32_t kPoly = 0x1002D;        // x^16 + x^5 + x^3 + x^2 + 1
constexpr std::size_t kMaxPoints = 16384;       // largest transform: bit_ceil(4096 + 8192)
constexpr std::size_t kTablePlane = 32;         // shard planes are padded to this many bytes

// Multiplication by one constant c: lo[q][x] / hi[q][x] are the low / high byte of
// c * (x << 4q), for the four nibbles of a symbol.
// gf[] holds the same map as four 8×8 bit matrices for the GF(2^8) affine instruction:
// low→low, high→low, low→high, high→high.
struct MulTable {
  alignas(16) std::uint8_t lo[4][16];
  alignas(16) std::uint8_t hi[4][16];
  std::uint64_t gf[4];
};

class Field {
public:
  Field() {
    // Powers of x in the polynomial representation.
    std::vector<std::uint16_t> pexp(kOrder);
    std::vector<std::uint16_t> plog(65536, 0);
    std::uint32_t a = 1;
    for (std::uint32_t i = 0; i < kOrder; ++i) {
      if (i != 0 && a == 1) throw std::logic_error("rs16: field polynomial is not primitive");
      pexp[i] = static_cast<std::uint16_t>(a);
      plog[a] = static_cast<std::uint16_t>(i);
      a <<= 1;
      if (a & 0x10000) a ^= kPoly;
    }
    auto pmul = [&](std::uint32_t x, std::uint32_t y) -> std::uint32_t {
      if (x == 0 || y == 0) return 0;
      return pexp[(plog[x] + plog[y]) % kOrder];
    };
    // Cantor basis, in the polynomial representation.
    std::array<std::uint16_t, 16> basis{};
    basis[0] = 1;
    for (unsigned i = 1; i < 16; ++i) {
      std::uint32_t found = 0;
      for (std::uint32_t v = 2; v < 65536 && found == 0; ++v) {
        if ((pmul(v, v) ^ v) == basis[i - 1]) found = v;
      }
      if (found == 0) throw std::logic_error("rs16: no Cantor basis");
      basis[i] = static_cast<std::uint16_t>(found);
    }
    // Coordinate conversion: Cantor coordinates -> polynomial representation and back.
    std::vector<std::uint16_t> to_poly(65536, 0);
    std::vector<std::int32_t> from_poly(65536, -1);
    from_poly[0] = 0;
    for (std::uint32_t c = 1; c < 65536; ++c) {
      to_poly[c] = static_cast<std::uint16_t>(to_poly[c & (c - 1)] ^ basis[std::countr_zero(c)]);
      if (from_poly[to_poly[c]] >= 0) throw std::logic_error("rs16: Cantor basis is dependent");
      from_poly[to_poly[c]] = static_cast<std::int32_t>(c);
    }
    log_.assign(65536, 0);
    exp_.assign(2 * kOrder + 1, 0);
    for (std::uint32_t i = 0; i < kOrder; ++i) {
      auto e = static_cast<std::uint16_t>(from_poly[pexp[i]]);
      exp_[i] = e;
      exp_[i + kOrder] = e;
      log_[e] = static_cast<std::uint16_t>(i);
    }
    exp_[2 * kOrder] = exp_[kOrder];
    // Tables for every butterfly constant a transform can use.
    tables_.resize(kMaxPoints);
    for (std::uint32_t c = 0; c < kMaxPoints; ++c) make_table(static_cast<std::uint16_t>(c), tables_[c]);
    // Walsh-Hadamard transforms of the log table cut to 2^n entries (log 0 taken as 0).
    for (unsigned n = 0; n < log_wht_.size(); ++n) {
      auto& w = log_wht_[n];
      w.assign(std::size_t{1} << n, 0);
      for (std::size_t x = 1; x < w.size(); ++x) w[x] = log_[x];
      fwht(w);
    }
  }

  [[nodiscard]] std::uint16_t exp(std::uint32_t e) const { return exp_[e]; }
  [[nodiscard]] const MulTable& table(std::uint32_t c) const { return tables_[c]; }
  [[nodiscard]] const std::vector<std::uint32_t>& log_wht(unsigned n) const { return log_wht_[n]; }

  void make_table(std::uint16_t c, MulTable& t) const {
    std::uint16_t col[16] = {};  // c times each coordinate vector
    if (c != 0) {
      const std::uint32_t lc = log_[c];
      for (unsigned j = 0; j < 16; ++j) col[j] = exp_[lc + log_[1u << j]];
    }
    // Matrix row i (output bit i) sits in byte 7 - i of its quadword: gather the columns as
    // bytes, transpose the 8×8 bit block, reverse the bytes.
    for (unsigned blk = 0; blk < 4; ++blk) {
      const unsigned in = (blk & 1) ? 8 : 0;   // high→ blocks read the high byte
      const unsigned out = (blk & 2) ? 8 : 0;  // →high blocks write the high byte
      std::uint64_t x = 0;
      for (unsigned j = 0; j < 8; ++j) x |= std::uint64_t{static_cast<std::uint8_t>(col[in + j] >> out)} << (8 * j);
      std::uint64_t u = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
      x ^= u ^ (u << 7);
      u = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
      x ^= u ^ (u << 14);
      u = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
      x ^= u ^ (u << 28);
      t.gf[blk] = __builtin_bswap64(x);
    }
    for (unsigned q = 0; q < 4; ++q) {
      const std::uint16_t* b = col + 4 * q;
      std::uint16_t v[16];
      v[0] = 0;
      for (unsigned x = 1; x < 16; ++x) v[x] = static_cast<std::uint16_t>(v[x & (x - 1)] ^ b[std::countr_zero(x)]);
      for (unsigned x = 0; x < 16; ++x) {
        t.lo[q][x] = static_cast<std::uint8_t>(v[x]);
        t.hi[q][x] = static_cast<std::uint8_t>(v[x] >> 8);
      }
    }
  }

  // In-place Walsh-Hadamard transform modulo 65535.
  static void fwht(std::vector<std::uint32_t>& a) {
    const std::size_t n = a.size();
    for (std::size_t h = 1; h < n; h <<= 1) {
      for (std::size_t i = 0; i < n; i += 2 * h) {
        for (std::size_t j = i; j < i + h; ++j) {
          const std::uint32_t u = a[j];
          const std::uint32_t v = a[j + h];
          const std::uint32_t sum = u + v;
          const std::uint32_t dif = u + kOrder - v;
          a[j] = sum >= kOrder ? sum - kOrder : sum;
          a[j + h] = dif >= kOrder ? dif - kOrder : dif;
        }
      }
    }
  }

private:
  std::vector<std::uint16_t> log_;
  std::vector<std::uint16_t> exp_;
  std::vector<MulTable> tables_;
  std::array<std::vector<std::uint32_t>, 15> log_wht_;
};

const Field& field() {
  static const Field f;
  return f;
}

// ---------------------------------------------------------------------------------------------
// Shard kernels. A work shard is two planes of `plane` bytes (a multiple of 32): the low bytes of
// its symbols, then the high bytes. A kernel works on `count` shard pairs (x + j·stride,
// y + j·stride) and on the bytes [0, width) of both planes (width a multiple of 32).

struct Geom {
  std::size_t count;
  std::size_t stride;
  std::size_t plane;
  std::size_t width;
};

struct Kernels {
  void (*fft)(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g);      // x += c*y; y += x
  void (*ifft)(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g);     // y += x; x += c*y
  void (*mul_add)(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g);  // x += c*y
  void (*mul)(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g);      // y = c*x
  void (*add)(std::uint8_t* x, std::uint8_t* y, const Geom& g);                         // x += y
  // x += y[0] + … + y[n-1], for one shard (g.count is ignored)
  void (*add_many)(std::uint8_t* x, const std::uint8_t* const* y, std::size_t n, const Geom& g);
};

inline void mul_sym(const MulTable& t, std::uint8_t a, std::uint8_t b, std::uint8_t& plo, std::uint8_t& phi) {
  plo = static_cast<std::uint8_t>(t.lo[0][a & 15] ^ t.lo[1][a >> 4] ^ t.lo[2][b & 15] ^ t.lo[3][b >> 4]);
  phi = static_cast<std::uint8_t>(t.hi[0][a & 15] ^ t.hi[1][a >> 4] ^ t.hi[2][b & 15] ^ t.hi[3][b >> 4]);
}

void fft_portable(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; ++o) {
      std::uint8_t plo, phi;
      mul_sym(t, y[o], y[g.plane + o], plo, phi);
      x[o] ^= plo;
      x[g.plane + o] ^= phi;
      y[o] ^= x[o];
      y[g.plane + o] ^= x[g.plane + o];
    }
  }
}

void ifft_portable(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; ++o) {
      y[o] ^= x[o];
      y[g.plane + o] ^= x[g.plane + o];
      std::uint8_t plo, phi;
      mul_sym(t, y[o], y[g.plane + o], plo, phi);
      x[o] ^= plo;
      x[g.plane + o] ^= phi;
    }
  }
}

void mul_add_portable(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; ++o) {
      std::uint8_t plo, phi;
      mul_sym(t, y[o], y[g.plane + o], plo, phi);
      x[o] ^= plo;
      x[g.plane + o] ^= phi;
    }
  }
}

void mul_portable(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; ++o) {
      std::uint8_t plo, phi;
      mul_sym(t, x[o], x[g.plane + o], plo, phi);
      y[o] = plo;
      y[g.plane + o] = phi;
    }
  }
}

void add_portable(std::uint8_t* x, std::uint8_t* y, const Geom& g) {
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; ++o) {
      x[o] ^= y[o];
      x[g.plane + o] ^= y[g.plane + o];
    }
  }
}

void add_many_portable(std::uint8_t* x, const std::uint8_t* const* y, std::size_t n, const Geom& g) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t o = 0; o < g.width; ++o) {
      x[o] ^= y[i][o];
      x[g.plane + o] ^= y[i][g.plane + o];
    }
  }
}

constexpr Kernels kPortable{fft_portable, ifft_portable, mul_add_portable, mul_portable, add_portable,
                            add_many_portable};

#ifdef TL_RS16_X86

// --- SSSE3 -----------------------------------------------------------------------------------
#define TL_SSSE3 __attribute__((target("ssse3")))
#define TL_SSSE3_INLINE __attribute__((target("ssse3"), always_inline)) inline
#define TL_LD128(p) _mm_load_si128(reinterpret_cast<const __m128i*>(p))
#define TL_ST128(p, v) _mm_store_si128(reinterpret_cast<__m128i*>(p), v)

struct Sse {
  __m128i l[4];
  __m128i h[4];
};

TL_SSSE3_INLINE Sse sse_tables(const MulTable& t) {
  Sse s;
  for (int q = 0; q < 4; ++q) {
    s.l[q] = TL_LD128(t.lo[q]);
    s.h[q] = TL_LD128(t.hi[q]);
  }
  return s;
}

TL_SSSE3_INLINE void sse_mul(const Sse& s, __m128i lo, __m128i hi, __m128i& plo, __m128i& phi) {
  const __m128i m = _mm_set1_epi8(0x0f);
  const __m128i a0 = _mm_and_si128(lo, m);
  const __m128i a1 = _mm_and_si128(_mm_srli_epi64(lo, 4), m);
  const __m128i b0 = _mm_and_si128(hi, m);
  const __m128i b1 = _mm_and_si128(_mm_srli_epi64(hi, 4), m);
  plo = _mm_xor_si128(_mm_xor_si128(_mm_shuffle_epi8(s.l[0], a0), _mm_shuffle_epi8(s.l[1], a1)),
                      _mm_xor_si128(_mm_shuffle_epi8(s.l[2], b0), _mm_shuffle_epi8(s.l[3], b1)));
  phi = _mm_xor_si128(_mm_xor_si128(_mm_shuffle_epi8(s.h[0], a0), _mm_shuffle_epi8(s.h[1], a1)),
                      _mm_xor_si128(_mm_shuffle_epi8(s.h[2], b0), _mm_shuffle_epi8(s.h[3], b1)));
}

TL_SSSE3 void fft_ssse3(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  const Sse s = sse_tables(t);
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 16) {
      const __m128i ylo = TL_LD128(y + o), yhi = TL_LD128(y + p + o);
      __m128i plo, phi;
      sse_mul(s, ylo, yhi, plo, phi);
      const __m128i xlo = _mm_xor_si128(TL_LD128(x + o), plo);
      const __m128i xhi = _mm_xor_si128(TL_LD128(x + p + o), phi);
      TL_ST128(x + o, xlo);
      TL_ST128(x + p + o, xhi);
      TL_ST128(y + o, _mm_xor_si128(ylo, xlo));
      TL_ST128(y + p + o, _mm_xor_si128(yhi, xhi));
    }
  }
}

TL_SSSE3 void ifft_ssse3(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  const Sse s = sse_tables(t);
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 16) {
      const __m128i xlo = TL_LD128(x + o), xhi = TL_LD128(x + p + o);
      const __m128i ylo = _mm_xor_si128(TL_LD128(y + o), xlo);
      const __m128i yhi = _mm_xor_si128(TL_LD128(y + p + o), xhi);
      TL_ST128(y + o, ylo);
      TL_ST128(y + p + o, yhi);
      __m128i plo, phi;
      sse_mul(s, ylo, yhi, plo, phi);
      TL_ST128(x + o, _mm_xor_si128(xlo, plo));
      TL_ST128(x + p + o, _mm_xor_si128(xhi, phi));
    }
  }
}

TL_SSSE3 void mul_add_ssse3(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  const Sse s = sse_tables(t);
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 16) {
      __m128i plo, phi;
      sse_mul(s, TL_LD128(y + o), TL_LD128(y + p + o), plo, phi);
      TL_ST128(x + o, _mm_xor_si128(TL_LD128(x + o), plo));
      TL_ST128(x + p + o, _mm_xor_si128(TL_LD128(x + p + o), phi));
    }
  }
}

TL_SSSE3 void mul_ssse3(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  const Sse s = sse_tables(t);
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 16) {
      __m128i plo, phi;
      sse_mul(s, TL_LD128(x + o), TL_LD128(x + p + o), plo, phi);
      TL_ST128(y + o, plo);
      TL_ST128(y + p + o, phi);
    }
  }
}

TL_SSSE3 void add_ssse3(std::uint8_t* x, std::uint8_t* y, const Geom& g) {
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 16) {
      TL_ST128(x + o, _mm_xor_si128(TL_LD128(x + o), TL_LD128(y + o)));
      TL_ST128(x + p + o, _mm_xor_si128(TL_LD128(x + p + o), TL_LD128(y + p + o)));
    }
  }
}

TL_SSSE3 void add_many_ssse3(std::uint8_t* x, const std::uint8_t* const* y, std::size_t n, const Geom& g) {
  for (std::size_t o = 0; o < g.width; o += 16) {
    __m128i lo = TL_LD128(x + o), hi = TL_LD128(x + g.plane + o);
    for (std::size_t i = 0; i < n; ++i) {
      lo = _mm_xor_si128(lo, TL_LD128(y[i] + o));
      hi = _mm_xor_si128(hi, TL_LD128(y[i] + g.plane + o));
    }
    TL_ST128(x + o, lo);
    TL_ST128(x + g.plane + o, hi);
  }
}

constexpr Kernels kSsse3{fft_ssse3, ifft_ssse3, mul_add_ssse3, mul_ssse3, add_ssse3, add_many_ssse3};

// --- AVX2 ------------------------------------------------------------------------------------
#define TL_AVX2 __attribute__((target("avx2")))
#define TL_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
#define TL_LD256(p) _mm256_load_si256(reinterpret_cast<const __m256i*>(p))
#define TL_ST256(p, v) _mm256_store_si256(reinterpret_cast<__m256i*>(p), v)

struct Avx {
  __m256i l[4];
  __m256i h[4];
};

TL_AVX2_INLINE Avx avx_tables(const MulTable& t) {
  Avx s;
  for (int q = 0; q < 4; ++q) {
    s.l[q] = _mm256_broadcastsi128_si256(TL_LD128(t.lo[q]));
    s.h[q] = _mm256_broadcastsi128_si256(TL_LD128(t.hi[q]));
  }
  return s;
}

TL_AVX2_INLINE void avx_mul(const Avx& s, __m256i lo, __m256i hi, __m256i& plo, __m256i& phi) {
  const __m256i m = _mm256_set1_epi8(0x0f);
  const __m256i a0 = _mm256_and_si256(lo, m);
  const __m256i a1 = _mm256_and_si256(_mm256_srli_epi64(lo, 4), m);
  const __m256i b0 = _mm256_and_si256(hi, m);
  const __m256i b1 = _mm256_and_si256(_mm256_srli_epi64(hi, 4), m);
  plo = _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(s.l[0], a0), _mm256_shuffle_epi8(s.l[1], a1)),
                         _mm256_xor_si256(_mm256_shuffle_epi8(s.l[2], b0), _mm256_shuffle_epi8(s.l[3], b1)));
  phi = _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(s.h[0], a0), _mm256_shuffle_epi8(s.h[1], a1)),
                         _mm256_xor_si256(_mm256_shuffle_epi8(s.h[2], b0), _mm256_shuffle_epi8(s.h[3], b1)));
}

TL_AVX2 void fft_avx2(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  const Avx s = avx_tables(t);
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 32) {
      const __m256i ylo = TL_LD256(y + o), yhi = TL_LD256(y + p + o);
      __m256i plo, phi;
      avx_mul(s, ylo, yhi, plo, phi);
      const __m256i xlo = _mm256_xor_si256(TL_LD256(x + o), plo);
      const __m256i xhi = _mm256_xor_si256(TL_LD256(x + p + o), phi);
      TL_ST256(x + o, xlo);
      TL_ST256(x + p + o, xhi);
      TL_ST256(y + o, _mm256_xor_si256(ylo, xlo));
      TL_ST256(y + p + o, _mm256_xor_si256(yhi, xhi));
    }
  }
}

TL_AVX2 void ifft_avx2(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  const Avx s = avx_tables(t);
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 32) {
      const __m256i xlo = TL_LD256(x + o), xhi = TL_LD256(x + p + o);
      const __m256i ylo = _mm256_xor_si256(TL_LD256(y + o), xlo);
      const __m256i yhi = _mm256_xor_si256(TL_LD256(y + p + o), xhi);
      TL_ST256(y + o, ylo);
      TL_ST256(y + p + o, yhi);
      __m256i plo, phi;
      avx_mul(s, ylo, yhi, plo, phi);
      TL_ST256(x + o, _mm256_xor_si256(xlo, plo));
      TL_ST256(x + p + o, _mm256_xor_si256(xhi, phi));
    }
  }
}

TL_AVX2 void mul_add_avx2(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  const Avx s = avx_tables(t);
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 32) {
      __m256i plo, phi;
      avx_mul(s, TL_LD256(y + o), TL_LD256(y + p + o), plo, phi);
      TL_ST256(x + o, _mm256_xor_si256(TL_LD256(x + o), plo));
      TL_ST256(x + p + o, _mm256_xor_si256(TL_LD256(x + p + o), phi));
    }
  }
}

TL_AVX2 void mul_avx2(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  const Avx s = avx_tables(t);
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 32) {
      __m256i plo, phi;
      avx_mul(s, TL_LD256(x + o), TL_LD256(x + p + o), plo, phi);
      TL_ST256(y + o, plo);
      TL_ST256(y + p + o, phi);
    }
  }
}

TL_AVX2 void add_avx2(std::uint8_t* x, std::uint8_t* y, const Geom& g) {
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 32) {
      TL_ST256(x + o, _mm256_xor_si256(TL_LD256(x + o), TL_LD256(y + o)));
      TL_ST256(x + p + o, _mm256_xor_si256(TL_LD256(x + p + o), TL_LD256(y + p + o)));
    }
  }
}

TL_AVX2 void add_many_avx2(std::uint8_t* x, const std::uint8_t* const* y, std::size_t n, const Geom& g) {
  for (std::size_t o = 0; o < g.width; o += 32) {
    __m256i lo = TL_LD256(x + o), hi = TL_LD256(x + g.plane + o);
    for (std::size_t i = 0; i < n; ++i) {
      lo = _mm256_xor_si256(lo, TL_LD256(y[i] + o));
      hi = _mm256_xor_si256(hi, TL_LD256(y[i] + g.plane + o));
    }
    TL_ST256(x + o, lo);
    TL_ST256(x + g.plane + o, hi);
  }
}

constexpr Kernels kAvx2{fft_avx2, ifft_avx2, mul_add_avx2, mul_avx2, add_avx2, add_many_avx2};

// --- AVX2 with GFNI: one constant multiply is four 8×8 bit-matrix products ----------------
#define TL_GFNI __attribute__((target("avx2,gfni")))
#define TL_GFNI_INLINE __attribute__((target("avx2,gfni"), always_inline)) inline

struct Gf {
  __m256i ll, hl, lh, hh;  // source byte → product byte
};

TL_GFNI_INLINE Gf gf_tables(const MulTable& t) {
  return {_mm256_set1_epi64x(static_cast<long long>(t.gf[0])), _mm256_set1_epi64x(static_cast<long long>(t.gf[1])),
          _mm256_set1_epi64x(static_cast<long long>(t.gf[2])), _mm256_set1_epi64x(static_cast<long long>(t.gf[3]))};
}

TL_GFNI_INLINE void gf_mul(const Gf& s, __m256i lo, __m256i hi, __m256i& plo, __m256i& phi) {
  plo = _mm256_xor_si256(_mm256_gf2p8affine_epi64_epi8(lo, s.ll, 0), _mm256_gf2p8affine_epi64_epi8(hi, s.hl, 0));
  phi = _mm256_xor_si256(_mm256_gf2p8affine_epi64_epi8(lo, s.lh, 0), _mm256_gf2p8affine_epi64_epi8(hi, s.hh, 0));
}

TL_GFNI void fft_gfni(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  const Gf s = gf_tables(t);
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 32) {
      const __m256i ylo = TL_LD256(y + o), yhi = TL_LD256(y + p + o);
      __m256i plo, phi;
      gf_mul(s, ylo, yhi, plo, phi);
      const __m256i xlo = _mm256_xor_si256(TL_LD256(x + o), plo);
      const __m256i xhi = _mm256_xor_si256(TL_LD256(x + p + o), phi);
      TL_ST256(x + o, xlo);
      TL_ST256(x + p + o, xhi);
      TL_ST256(y + o, _mm256_xor_si256(ylo, xlo));
      TL_ST256(y + p + o, _mm256_xor_si256(yhi, xhi));
    }
  }
}

TL_GFNI void ifft_gfni(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  const Gf s = gf_tables(t);
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 32) {
      const __m256i xlo = TL_LD256(x + o), xhi = TL_LD256(x + p + o);
      const __m256i ylo = _mm256_xor_si256(TL_LD256(y + o), xlo);
      const __m256i yhi = _mm256_xor_si256(TL_LD256(y + p + o), xhi);
      TL_ST256(y + o, ylo);
      TL_ST256(y + p + o, yhi);
      __m256i plo, phi;
      gf_mul(s, ylo, yhi, plo, phi);
      TL_ST256(x + o, _mm256_xor_si256(xlo, plo));
      TL_ST256(x + p + o, _mm256_xor_si256(xhi, phi));
    }
  }
}

TL_GFNI void mul_add_gfni(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  const Gf s = gf_tables(t);
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 32) {
      __m256i plo, phi;
      gf_mul(s, TL_LD256(y + o), TL_LD256(y + p + o), plo, phi);
      TL_ST256(x + o, _mm256_xor_si256(TL_LD256(x + o), plo));
      TL_ST256(x + p + o, _mm256_xor_si256(TL_LD256(x + p + o), phi));
    }
  }
}

TL_GFNI void mul_gfni(std::uint8_t* x, std::uint8_t* y, const MulTable& t, const Geom& g) {
  const Gf s = gf_tables(t);
  const std::size_t p = g.plane;
  for (std::size_t j = 0; j < g.count; ++j, x += g.stride, y += g.stride) {
    for (std::size_t o = 0; o < g.width; o += 32) {
      __m256i plo, phi;
      gf_mul(s, TL_LD256(x + o), TL_LD256(x + p + o), plo, phi);
      TL_ST256(y + o, plo);
      TL_ST256(y + p + o, phi);
    }
  }
}

constexpr Kernels kGfni{fft_gfni, ifft_gfni, mul_add_gfni, mul_gfni, add_avx2, add_many_avx2};

#endif  // TL_RS16_X86

bool cpu_has(Isa isa) {
  switch (isa) {
    case Isa::portable:
      return true;
    case Isa::ssse3:
#ifdef TL_RS16_X86
      return __builtin_cpu_supports("ssse3");
#else
      return false;
#endif
    case Isa::avx2:
#ifdef TL_RS16_X86
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
    case Isa::avx2_gfni:
#ifdef TL_RS16_X86
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("gfni");
#else
      return false;
#endif
  }
  return false;
}

const Kernels& kernels_for(Isa isa) {
#ifdef TL_RS16_X86
  if (isa == Isa::avx2_gfni) return kGfni;
  if (isa == Isa::avx2) return kAvx2;
  if (isa == Isa::ssse3) return kSsse3;
#endif
  (void)isa;
  return kPortable;
}

Isa best_isa() {
  if (cpu_has(Isa::avx2_gfni)) return Isa::avx2_gfni;
  if (cpu_has(Isa::avx2)) return Isa::avx2;
  if (cpu_has(Isa::ssse3)) return Isa::ssse3;
  return Isa::portable;
}

std::atomic<Isa>& current_isa() {
  static std::atomic<Isa> isa{best_isa()};
  return isa;
}

// ---------------------------------------------------------------------------------------------
// Work memory: one aligned block per thread, kept between calls unless it grew large.

class Scratch {
public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { std::free(p_); }

  std::uint8_t* get(std::size_t bytes) {
    if (bytes > cap_) {
      std::free(p_);
      p_ = nullptr;
      cap_ = 0;
      const std::size_t rounded = (bytes + 63) / 64 * 64;
      p_ = static_cast<std::uint8_t*>(std::aligned_alloc(64, rounded));
      if (p_ == nullptr) throw std::bad_alloc();
      cap_ = rounded;
    }
    return p_;
  }
  // Gives back a block that only a rare large frame needed.
  void trim() {
    if (cap_ > kKeep) {
      std::free(p_);
      p_ = nullptr;
      cap_ = 0;
    }
  }

private:
  // Enough for the largest transform of 1400-byte shards (16384 × 1408 bytes).
  static constexpr std::size_t kKeep = std::size_t{32} << 20;
  std::uint8_t* p_ = nullptr;
  std::size_t cap_ = 0;
};

thread_local Scratch t_scratch;

struct TrimOnExit {
  ~TrimOnExit() { t_scratch.trim(); }
};

// Work shards (stride 2·plane bytes) seen through one column slice [col, col + width) of both
// planes, and the transforms on them. Working slice by slice keeps a whole transform in cache.
struct Work {
  const Field& f;
  const Kernels& k;
  std::uint8_t* base;
  std::size_t plane;
  std::size_t stride;
  std::size_t col = 0;
  std::size_t width = 0;

  [[nodiscard]] std::uint8_t* at(std::size_t i) const { return base + i * stride + col; }
  [[nodiscard]] Geom geom(std::size_t count) const { return {count, stride, plane, width}; }

  // Bytes of the slice that the shard's planes actually hold (the rest is padding).
  [[nodiscard]] std::size_t held(std::size_t shard_len) const {
    const std::size_t h = shard_len / 2;
    return col < h ? std::min(width, h - col) : 0;
  }

  void load(std::size_t i, const std::uint8_t* src, std::size_t shard_len) const {
    const std::size_t h = shard_len / 2;
    const std::size_t n = held(shard_len);
    std::uint8_t* d = at(i);
    std::memcpy(d, src + col, n);
    std::memset(d + n, 0, width - n);
    std::memcpy(d + plane, src + h + col, n);
    std::memset(d + plane + n, 0, width - n);
  }

  void store(std::size_t i, std::uint8_t* dst, std::size_t shard_len) const {
    const std::size_t h = shard_len / 2;
    const std::size_t n = held(shard_len);
    const std::uint8_t* s = at(i);
    std::memcpy(dst + col, s, n);
    std::memcpy(dst + h + col, s + plane, n);
  }

  void zero(std::size_t i) const {
    std::memset(at(i), 0, width);
    std::memset(at(i) + plane, 0, width);
  }

  // Inverse FFT over the coset beta + V(r) of the points held at 0 … 2^r - 1. Points from
  // `valid` on are zero and need not be held in memory; afterwards every point is set.
  void ifft(unsigned r, std::size_t beta, std::size_t valid) const {
    const std::size_t size = std::size_t{1} << r;
    for (unsigned i = 0; i < r; ++i) {
      const std::size_t h = std::size_t{1} << i;
      for (std::size_t p = 0; p < valid && p < size; p += 2 * h) {
        const std::size_t c = (beta + p) >> i;
        std::uint8_t* lo = at(p);
        std::uint8_t* hi = at(p + h);
        if (p + h >= valid) {
          // Upper half all zero: hi = lo, lo = (c + 1) * lo.
          for (std::size_t j = 0; j < h; ++j) {
            std::memcpy(hi + j * stride, lo + j * stride, width);
            std::memcpy(hi + j * stride + plane, lo + j * stride + plane, width);
          }
          if ((c ^ 1) != 1) k.mul(lo, lo, f.table(c ^ 1), geom(h));
        } else if (c == 0) {
          k.add(hi, lo, geom(h));
        } else {
          k.ifft(lo, hi, f.table(c), geom(h));
        }
      }
    }
  }

  // FFT over the coset beta + V(r). `need` (2^r + 1 prefix counts) marks the outputs wanted:
  // point x is wanted when need[x + 1] > need[x]; other outputs may be left unfinished.
  void fft(unsigned r, std::size_t beta, const std::vector<std::uint32_t>& need) const {
    const std::size_t size = std::size_t{1} << r;
    for (unsigned i = r; i-- > 0;) {
      const std::size_t h = std::size_t{1} << i;
      for (std::size_t p = 0; p < size; p += 2 * h) {
        if (need[p + 2 * h] == need[p]) continue;
        const std::size_t c = (beta + p) >> i;
        std::uint8_t* lo = at(p);
        std::uint8_t* hi = at(p + h);
        const bool hi_needed = need[p + 2 * h] != need[p + h];
        if (c == 0) {
          if (hi_needed) k.add(hi, lo, geom(h));
        } else if (hi_needed) {
          k.fft(lo, hi, f.table(c), geom(h));
        } else {
          k.mul_add(lo, hi, f.table(c), geom(h));
        }
      }
    }
  }

  // Adds to the 2^n coefficients (novel basis) their formal derivative: coefficient l gains
  // the coefficients l + 2^i over the zero bits i of l. Ascending order reads only untouched
  // coefficients. (The polynomial itself vanishes where the result is read.)
  void add_derivative(unsigned n) const {
    const std::size_t size = std::size_t{1} << n;
    const std::uint8_t* src[32];
    for (std::size_t l = 0; l + 1 < size; ++l) {
      std::size_t count = 0;
      for (std::size_t zeros = ~l & (size - 1); zeros != 0; zeros &= zeros - 1) {
        src[count++] = at(l | (std::size_t{1} << std::countr_zero(zeros)));
      }
      k.add_many(at(l), src, count, geom(1));
    }
  }
};

std::size_t padded_plane(std::size_t shard_len) {
  return (shard_len / 2 + kTablePlane - 1) / kTablePlane * kTablePlane;
}

// Column slice width (per plane) that keeps `shards` work shards within about 1 MiB, so that
// large transforms run from cache; small ones take the whole plane in one slice.
std::size_t slice_width(std::size_t shards, std::size_t plane) {
  constexpr std::size_t kBudget = std::size_t{1} << 20;
  const std::size_t w = kBudget / (2 * shards) / kTablePlane * kTablePlane;
  return std::clamp<std::size_t>(w, kTablePlane, plane);
}

base::Status check(std::size_t k, std::size_t m, std::size_t shard_len) {
  if (k < 1 || k > max_data || m < 1 || m > max_recovery) {
    return base::fail(base::Error(make_error_code(Errc::bad_counts),
                                  fmt::format("{} data and {} recovery shards", k, m)));
  }
  if (shard_len == 0 || shard_len % 2 != 0) {
    return base::fail(base::Error(make_error_code(Errc::bad_shard_size), fmt::format("shard size {}", shard_len)));
  }
  return {};
}

class Category final : public std::error_category {
public:
  [[nodiscard]] const char* name() const noexcept override { return "rs16"; }
  [[nodiscard]] std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::bad_counts:
        return "shard counts out of range";
      case Errc::bad_shard_size:
        return "bad shard size";
      case Errc::too_few_shards:
        return "too few shards";
    }
    return "rs16 error";
  }
};

}  // namespace

const std::error_category& category() {
  static const Category c;
  return c;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), category()}; }

bool isa_supported(Isa isa) { return cpu_has(isa); }
Isa isa() { return current_isa().load(std::memory_order_relaxed); }
bool set_isa(Isa isa) {
  if (!cpu_has(isa)) return false;
  current_isa().store(isa, std::memory_order_relaxed);
  return true;
}
const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::portable:
      return "portable";
    case Isa::ssse3:
      return "ssse3";
    case Isa::avx2:
      return "avx2";
    case Isa::avx2_gfni:
      return "avx2-gfni";
  }
  return "?";
}

base::Status encode(std::span<const std::uint8_t* const> data, std::size_t shard_len,
                    std::span<std::uint8_t* const> recovery) {
  const std::size_t k = data.size();
  const std::size_t m = recovery.size();
  if (auto st = check(k, m, shard_len); !st) return st;

  const Field& f = field();
  const std::size_t big_t = std::bit_ceil(m);
  const auto t = static_cast<unsigned>(std::countr_zero(big_t));
  const std::size_t chunks = (k + big_t - 1) / big_t;
  const std::size_t plane = padded_plane(shard_len);
  const std::size_t stride = 2 * plane;
  const std::size_t shards = (chunks > 1 ? 2 : 1) * big_t;

  TrimOnExit trim;
  std::uint8_t* mem = t_scratch.get(shards * stride);
  Work acc{f, kernels_for(isa()), mem, plane, stride};
  Work tmp{f, acc.k, mem + big_t * stride, plane, stride};
  std::vector<std::uint32_t> need(big_t + 1);
  for (std::size_t x = 0; x <= big_t; ++x) need[x] = static_cast<std::uint32_t>(std::min(x, m));

  const std::size_t width = slice_width(big_t, plane);
  // Loads and stores run over whole shards; transforms slice by slice.
  auto sliced = [&](const Work& w, auto&& step) {
    Work v = w;
    for (std::size_t col = 0; col < plane; col += width) {
      v.col = col;
      v.width = std::min(width, plane - col);
      step(v);
    }
  };
  acc.width = tmp.width = plane;
  for (std::size_t j = 0; j < chunks; ++j) {
    const Work& w = j == 0 ? acc : tmp;
    const std::size_t first = j * big_t;
    const std::size_t valid = std::min(big_t, k - first);
    for (std::size_t q = 0; q < valid; ++q) w.load(q, data[first + q], shard_len);
    sliced(w, [&](const Work& v) { v.ifft(t, (j + 1) * big_t, valid); });
    if (j > 0) acc.k.add(acc.at(0), tmp.at(0), acc.geom(big_t));
  }
  sliced(acc, [&](const Work& v) { v.fft(t, 0, need); });
  for (std::size_t i = 0; i < m; ++i) acc.store(i, recovery[i], shard_len);
  return {};
}

base::Status decode(std::span<const std::uint8_t* const> data, std::span<const std::uint8_t* const> recovery,
                    std::size_t shard_len, std::span<std::uint8_t* const> restored) {
  const std::size_t k = data.size();
  const std::size_t m = recovery.size();
  if (auto st = check(k, m, shard_len); !st) return st;
  if (restored.size() != k) return base::fail(base::Error(make_error_code(Errc::bad_counts), "restored list size"));

  std::size_t present = 0;
  for (const auto* p : data) {
    if (p != nullptr) ++present;
  }
  const std::size_t missing_data = k - present;
  for (const auto* p : recovery) {
    if (p != nullptr) ++present;
  }
  if (present < k) {
    return base::fail(base::Error(make_error_code(Errc::too_few_shards),
                                  fmt::format("{} of {} shards needed", present, k)));
  }
  if (missing_data == 0) return {};
  for (std::size_t j = 0; j < k; ++j) {
    if (data[j] == nullptr && restored[j] == nullptr) {
      return base::fail(base::Error(make_error_code(Errc::bad_counts), "no room for a restored shard"));
    }
  }

  const Field& f = field();
  const std::size_t big_t = std::bit_ceil(m);
  const std::size_t size = std::bit_ceil(big_t + k);
  const auto n = static_cast<unsigned>(std::countr_zero(size));
  const std::size_t used = big_t + k;

  // Erasures: recovery points not sent or lost, and lost data points.
  std::vector<std::uint8_t> erased(size, 0);
  for (std::size_t x = 0; x < big_t; ++x) erased[x] = (x >= m || recovery[x] == nullptr) ? 1 : 0;
  for (std::size_t j = 0; j < k; ++j) erased[big_t + j] = data[j] == nullptr ? 1 : 0;
  // log L(x) for kept points and log L'(e) for erased ones: the dyadic convolution of the
  // erasure set with the log table.
  std::vector<std::uint32_t> lam(size);
  for (std::size_t x = 0; x < size; ++x) lam[x] = erased[x];
  Field::fwht(lam);
  const auto& lw = f.log_wht(n);
  for (std::size_t x = 0; x < size; ++x) lam[x] = static_cast<std::uint32_t>(std::uint64_t{lam[x]} * lw[x] % kOrder);
  Field::fwht(lam);
  const std::uint64_t inv_size = std::uint64_t{1} << (16 - n);  // 2^-n modulo 2^16 - 1
  for (auto& v : lam) v = static_cast<std::uint32_t>(v * inv_size % kOrder);

  // Kept points are multiplied by L(x); rebuilt data points at the end by 1 / L'(e).
  std::vector<MulTable> factor(used);
  std::vector<std::uint32_t> need(size + 1, 0);
  for (std::size_t x = 0; x < used; ++x) {
    if (!erased[x]) {
      f.make_table(f.exp(lam[x]), factor[x]);
    } else if (x >= big_t) {
      f.make_table(f.exp(kOrder - lam[x]), factor[x]);
    }
  }
  for (std::size_t x = 0; x < size; ++x) need[x + 1] = need[x] + ((x >= big_t && erased[x]) ? 1 : 0);

  const std::size_t plane = padded_plane(shard_len);
  const std::size_t stride = 2 * plane;
  TrimOnExit trim;
  Work w{f, kernels_for(isa()), t_scratch.get(size * stride), plane, stride};
  w.width = plane;
  for (std::size_t x = 0; x < used; ++x) {
    if (erased[x]) {
      w.zero(x);
      continue;
    }
    w.load(x, x < big_t ? recovery[x] : data[x - big_t], shard_len);
    w.k.mul(w.at(x), w.at(x), factor[x], w.geom(1));
  }
  const std::size_t width = slice_width(size, plane);
  Work v = w;
  for (std::size_t col = 0; col < plane; col += width) {
    v.col = col;
    v.width = std::min(width, plane - col);
    v.ifft(n, 0, used);
    v.add_derivative(n);
    v.fft(n, 0, need);
  }
  for (std::size_t j = 0; j < k; ++j) {
    if (data[j] != nullptr) continue;
    const std::size_t e = big_t + j;
    w.k.mul(w.at(e), w.at(e), factor[e], w.geom(1));
    w.store(e, restored[j], shard_len);
  }
  return {};
}

}  // namespace core::rs16
