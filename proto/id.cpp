#include "proto/id.hpp"

#include <cstring>

namespace proto::id {

std::string format_id(std::uint64_t id) {
  std::string digits = std::to_string(id);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    std::size_t left = digits.size() - i;
    if (i > 0 && left % 3 == 0) out.push_back('-');
    out.push_back(digits[i]);
  }
  return out;
}

namespace {

// Decodes one UTF-8 code point at s[i]; advances i. Invalid bytes decode as themselves so
// that they fail the digit check.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (len == 1 || i + len > s.size()) {
    ++i;
    return c;
  }
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::optional<std::uint64_t> parse_id(std::string_view typed) {
  std::uint64_t value = 0;
  std::size_t kept = 0;  // bytes that remain after dropping separators
  bool all_digits = true;
  for (std::size_t i = 0; i < typed.size();) {
    std::size_t start = i;
    char32_t cp = next_code_point(typed, i);
    if (cp == U'-' || is_white_space(cp)) continue;
    kept += i - start;
    if (cp >= U'0' && cp <= U'9' && i - start == 1) {
      if (kept <= 9) value = value * 10 + (cp - U'0');
    } else {
      all_digits = false;
    }
  }
  if (kept != 9 || !all_digits) return std::nullopt;
  return value;
}

std::array<std::uint8_t, 53> registration_message(const Nonce& nonce) {
  std::array<std::uint8_t, 53> m{};
  std::memcpy(m.data(), registration_label.data(), registration_label.size());
  std::memcpy(m.data() + registration_label.size(), nonce.data(), nonce.size());
  return m;
}

Signature sign_registration(const SigningKey& key, const Nonce& nonce) {
  auto m = registration_message(nonce);
  return key.sign(m);
}

bool verify_registration(const PublicKey& key, const Nonce& nonce, const Signature& sig) {
  auto m = registration_message(nonce);
  return verify(key, m, sig);
}

}  // namespace proto::id
