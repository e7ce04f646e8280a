// GF(2^16) for the Reed-Solomon coder: the field GF(2)[x] / (x^16 + x^5 + x^3 + x^2 + 1) with
// elements as coordinates in the Cantor basis v0 = 1, v(i)^2 + v(i) = v(i-1), so that adding
// is XOR and the integers below 2^i are the subspace spanned by v0 … v(i-1).
//
// Holds the log and exp tables, one multiplication table for every butterfly constant an
// FFT can use, and the Walsh-Hadamard transforms of the log table that rebuilding needs.
// Built once on first use and read-only afterwards, so any thread may use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace core::rs16 {

inline constexpr std::uint32_t kOrder = 65535;   // multiplicative group order
inline constexpr std::size_t kMaxPoints = 16384;  // largest transform: bit_ceil(4096 + 8192)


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
  Field();

  [[nodiscard]] std::uint16_t exp(std::uint32_t e) const { return exp_[e]; }
  [[nodiscard]] const MulTable& table(std::uint32_t c) const { return tables_[c]; }
  [[nodiscard]] const std::vector<std::uint32_t>& log_wht(unsigned n) const { return log_wht_[n]; }

  // Fills t with the tables for multiplying by c.
  void make_table(std::uint16_t c, MulTable& t) const;

  // In-place Walsh-Hadamard transform modulo 65535.
  static void fwht(std::vector<std::uint32_t>& a);

private:
  std::vector<std::uint16_t> log_;
  std::vector<std::uint16_t> exp_;
  std::vector<MulTable> tables_;
  std::array<std::vector<std::uint32_t>, 15> log_wht_;
};

// The field, built on first use.
const Field& field();

}  // namespace core::rs16
