// SPAKE2 over the Ed25519 group, asymmetric form with identities (side A and side B).
//
// Messages are one side byte ('A' or 'B') followed by the 32-byte encoding of
//   A: X* = x·G + w·M        B: Y* = y·G + w·N
// where x, y are fresh secret scalars and w is the password scalar: HKDF-SHA256 of the password
// (empty salt, info "SPAKE2 pw", 48 bytes) read as a big-endian number modulo the group order.
// M and N are the fixed elements hashed from the seeds "M" and "N". A side finishes with
//   K = x·(Y* − w·N)  (or y·(X* − w·M))
//   key = SHA-256(SHA-256(pw) ‖ SHA-256(idA) ‖ SHA-256(idB) ‖ X* ‖ Y* ‖ K)
// which both sides compute alike only when they used the same password. This is the widely
// deployed construction of the python-spake2 library, and the two interoperate.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "proto/random.hpp"

namespace proto::spake2 {

enum class Side : std::uint8_t { A = 'A', B = 'B' };

inline constexpr std::size_t message_size = 33;
using Message = std::array<std::uint8_t, message_size>;
using Key = base::SecretArray<32>;

// The password scalar (32 bytes little-endian, reduced modulo the group order).
[[nodiscard]] base::SecretArray<32> password_scalar(std::span<const std::uint8_t> password);

// One side of one exchange. It is started once and finished once; the secret state is wiped
// when the object goes away.
class Spake2 {
public:
  // Draws the secret scalar (64 random bytes read as a big-endian number modulo the group order)
  // and computes the outbound message.
  [[nodiscard]] static base::Result<Spake2> start(Side side, std::span<const std::uint8_t> password,
                                                  std::span<const std::uint8_t> id_a,
                                                  std::span<const std::uint8_t> id_b, const RandomSource& random);

  [[nodiscard]] const Message& message() const { return outbound_; }
  [[nodiscard]] Side side() const { return side_; }

  // Checks the other side's message and derives the shared key. The failure texts describe
  // what was wrong with the message.
  [[nodiscard]] base::Result<Key> finish(std::span<const std::uint8_t> inbound) const;

private:
  Spake2() = default;

  Side side_ = Side::A;
  base::SecretArray<32> scalar_;      // x or y
  base::SecretArray<32> pw_scalar_;   // w
  base::SecretArray<32> pw_hash_;     // SHA-256 of the password
  std::array<std::uint8_t, 32> id_a_hash_{};
  std::array<std::uint8_t, 32> id_b_hash_{};
  Message outbound_{};
};

}  // namespace proto::spake2
