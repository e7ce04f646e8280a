// Ed25519 device keys: signing with the device's secret key and strict checking of signatures
// and public keys that arrive from outside.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/secret.hpp"

namespace proto {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

class SigningKey {
public:
  // Derives the key pair from its 32-byte secret seed (the content of "host.key").
  static SigningKey from_seed(std::span<const std::uint8_t, 32> seed);
  // A fresh random key.
  static SigningKey generate();

  [[nodiscard]] const PublicKey& public_key() const { return public_; }
  [[nodiscard]] const base::SecretArray<32>& seed() const { return seed_; }
  [[nodiscard]] Signature sign(std::span<const std::uint8_t> message) const;

private:
  SigningKey() = default;
  base::SecretArray<32> seed_;
  base::SecretArray<64> secret_;  // libsodium's form: seed followed by the public key
  PublicKey public_{};
};

// True for a public key that is a canonical encoding of a point outside the small-order
// subgroup: all-zero and other low-order keys are refused.
[[nodiscard]] bool acceptable_public_key(const PublicKey& key);

// Strict Ed25519 verification (canonical signature, acceptable key, RFC 8032 pure Ed25519).
[[nodiscard]] bool verify(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& sig);

}  // namespace proto
