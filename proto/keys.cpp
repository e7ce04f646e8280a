#include "proto/keys.hpp"

#include <sodium.h>

#include <stdexcept>

#include "base/sodium.hpp"

namespace proto {

SigningKey SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  base::require_sodium();
  SigningKey k;
  std::copy(seed.begin(), seed.end(), k.seed_.data());
  crypto_sign_seed_keypair(k.public_.data(), k.secret_.data(), k.seed_.data());
  return k;
}

SigningKey SigningKey::generate() {
  base::require_sodium();
  base::SecretArray<32> seed;
  randombytes_buf(seed.data(), seed.size());
  return from_seed(seed.span());
}

Signature SigningKey::sign(std::span<const std::uint8_t> message) const {
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

bool acceptable_public_key(const PublicKey& key) {
  base::require_sodium();
  return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

bool verify(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& sig) {
  if (!acceptable_public_key(key)) return false;
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

}  // namespace proto
