#include "core/fec/field.hpp"

#include <bit>
#include <stdexcept>

namespace core::rs16 {

namespace {
constexpr std::uint32_t kPoly = 0x1002D;  // x^16 + x^5 + x^3 + x^2 + 1
}  // namespace

Field::Field() {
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

void Field::make_table(std::uint16_t c, MulTable& t) const {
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

void Field::fwht(std::vector<std::uint32_t>& a) {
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

const Field& field() {
  static const Field f;
  return f;
}

}  // namespace core::rs16
