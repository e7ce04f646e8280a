#include "proto/spake2.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "proto/secure.hpp"
#include "base/sodium.hpp"

namespace proto::spake2 {

namespace {

using Point = std::array<std::uint8_t, 32>;

// The fixed blinding elements: each is hashed from its seed ("M", "N") with HKDF-SHA256 (empty
// salt, info "SPAKE2 arbitrary element", 48 bytes, read big-endian modulo 2^255 − 19), taken as
// the first y-coordinate from there up that lies on the curve, and multiplied by the cofactor 8
// into the prime-order subgroup. Nobody knows their discrete logarithms.
constexpr Point M = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f, 0x8c, 0x78, 0x54, 0x96, 0x3b,
                     0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6, 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Point N = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72, 0xea, 0xf9, 0xc3, 0xc6, 0x32,
                     0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65, 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

const Point& blinding(Side s) { return s == Side::A ? M : N; }
const Point& unblinding(Side s) { return s == Side::A ? N : M; }

// A big-endian number of up to 64 bytes, reduced modulo the group order (little-endian out).
base::SecretArray<32> reduce_big_endian(std::span<const std::uint8_t> be) {
  base::SecretArray<64> wide;
  std::reverse_copy(be.begin(), be.end(), wide.data());
  base::SecretArray<32> out;
  crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
  return out;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> in) {
  std::array<std::uint8_t, 32> h{};
  crypto_hash_sha256(h.data(), in.data(), in.size());
  return h;
}

}  // namespace

base::SecretArray<32> password_scalar(std::span<const std::uint8_t> password) {
  static constexpr std::string_view info = "SPAKE2 pw";
  auto prk = secure::hkdf_extract({}, password);
  base::SecretArray<48> expanded;
  // 48 bytes never exceed what HKDF can expand.
  (void)secure::hkdf_expand(prk, {reinterpret_cast<const std::uint8_t*>(info.data()), info.size()}, expanded.span());
  return reduce_big_endian(expanded.span());
}

base::Result<Spake2> Spake2::start(Side side, std::span<const std::uint8_t> password,
                                   std::span<const std::uint8_t> id_a, std::span<const std::uint8_t> id_b,
                                   const RandomSource& random) {
  if (!base::sodium_ready()) return base::fail("libsodium failed to start");
  Spake2 s;
  s.side_ = side;
  s.pw_scalar_ = password_scalar(password);
  crypto_hash_sha256(s.pw_hash_.data(), password.data(), password.size());
  s.id_a_hash_ = sha256(id_a);
  s.id_b_hash_ = sha256(id_b);

  base::SecretArray<64> entropy;
  random(entropy.span());
  s.scalar_ = reduce_big_endian(entropy.span());

  base::SecretArray<32> own;    // x·G
  base::SecretArray<32> blind;  // w·M or w·N
  if (crypto_scalarmult_ed25519_base_noclamp(own.data(), s.scalar_.data()) != 0)
    return base::fail("the secret scalar is zero");
  if (crypto_scalarmult_ed25519_noclamp(blind.data(), s.pw_scalar_.data(), blinding(side).data()) != 0)
    return base::fail("the password scalar is zero");
  s.outbound_[0] = static_cast<std::uint8_t>(side);
  if (crypto_core_ed25519_add(s.outbound_.data() + 1, own.data(), blind.data()) != 0)
    return base::fail("point addition failed");
  return s;
}

base::Result<Key> Spake2::finish(std::span<const std::uint8_t> inbound) const {
  if (inbound.size() != message_size)
    return base::failf("message of {} bytes, expected {}", inbound.size(), message_size);
  auto their_side = inbound[0];
  if (their_side != static_cast<std::uint8_t>(Side::A) && their_side != static_cast<std::uint8_t>(Side::B))
    return base::fail("message from an unknown side");
  if (their_side == static_cast<std::uint8_t>(side_)) return base::fail("message from the same side");
  const std::uint8_t* elem = inbound.data() + 1;
  if (crypto_core_ed25519_is_valid_point(elem) != 1) return base::fail("element is not in the group");
  if (std::memcmp(elem, outbound_.data() + 1, 32) == 0) return base::fail("message reflected back");

  base::SecretArray<32> unblind;  // w·N or w·M
  base::SecretArray<32> base;     // y·G or x·G of the other side
  base::SecretArray<32> shared;   // K
  if (crypto_scalarmult_ed25519_noclamp(unblind.data(), pw_scalar_.data(), unblinding(side_).data()) != 0 ||
      crypto_core_ed25519_sub(base.data(), elem, unblind.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(shared.data(), scalar_.data(), base.data()) != 0)
    return base::fail("the shared element is the identity");

  const std::uint8_t* x_msg = side_ == Side::A ? outbound_.data() + 1 : elem;
  const std::uint8_t* y_msg = side_ == Side::A ? elem : outbound_.data() + 1;
  base::SecretArray<32 * 6> transcript;
  auto* t = transcript.data();
  std::memcpy(t, pw_hash_.data(), 32);
  std::memcpy(t + 32, id_a_hash_.data(), 32);
  std::memcpy(t + 64, id_b_hash_.data(), 32);
  std::memcpy(t + 96, x_msg, 32);
  std::memcpy(t + 128, y_msg, 32);
  std::memcpy(t + 160, shared.data(), 32);
  Key key;
  crypto_hash_sha256(key.data(), transcript.data(), transcript.size());
  return key;
}

}  // namespace proto::spake2
