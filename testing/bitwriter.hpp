// Builds bitstreams for the tests: fixed-width fields, Exp-Golomb codes, RBSP trailing bits and
// emulation prevention, so that parameter sets can be written field by field.
#pragma once

#include <cstdint>
#include <vector>

namespace tl_test {

class BitWriter {
public:
  BitWriter& bits(std::uint64_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) bit((value >> i) & 1);
    return *this;
  }
  BitWriter& bit(bool b) {
    if (pos_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (pos_ % 8));
    ++pos_;
    return *this;
  }
  BitWriter& ue(std::uint64_t v) {
    const std::uint64_t x = v + 1;
    unsigned n = 0;
    while ((x >> (n + 1)) != 0) ++n;
    bits(0, n);
    return bits(x, n + 1);
  }
  BitWriter& se(std::int64_t v) { return ue(v > 0 ? static_cast<std::uint64_t>(2 * v - 1) : static_cast<std::uint64_t>(-2 * v)); }
  // The stop bit and zero bits up to the byte boundary.
  BitWriter& trailing() {
    bit(true);
    while (pos_ % 8) bit(false);
    return *this;
  }
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
};

// Inserts emulation-prevention bytes (00 00 0x with x <= 3 becomes 00 00 03 0x).
inline std::vector<std::uint8_t> escape(const std::vector<std::uint8_t>& rbsp) {
  std::vector<std::uint8_t> out;
  unsigned zeros = 0;
  for (const auto b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// A NAL unit: header bytes followed by the escaped payload.
inline std::vector<std::uint8_t> nal(std::vector<std::uint8_t> header, const std::vector<std::uint8_t>& rbsp) {
  const auto payload = escape(rbsp);
  header.insert(header.end(), payload.begin(), payload.end());
  return header;
}

}  // namespace tl_test
