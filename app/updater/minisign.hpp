// The signature check of update packages: minisign signatures verified with libsodium.
//
// A public key is the text of a minisign public-key file (a comment line and the key line), or
// that text in Base64 as the program's configuration carries it (152 characters). A signature
// is the text of a ".minisig" file: an untrusted comment line, the signature line ("ED": Ed25519
// over the BLAKE2b-512 digest of the data; legacy "Ed": Ed25519 over the data itself), the
// trusted comment line and the global signature, which covers the signature and the trusted
// comment. A signature is accepted only when its key id is the key's, both signatures hold and
// the trusted comment is the one the caller expects.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace app::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};

  // Either form above; fails with "public key: {why}".
  static base::Result<PublicKey> parse(std::string_view text);
};

struct Signature {
  bool prehashed = true;  // "ED"; false: legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global{};

  // Fails with "signature: {why}".
  static base::Result<Signature> parse(std::string_view text);
};

// Checks `data` against `signature_text` under `key`, and that the trusted comment reads
// exactly `trusted_comment`. Fails with "signature: {why}".
[[nodiscard]] base::Status verify(const PublicKey& key, std::string_view signature_text,
                                  std::span<const std::uint8_t> data, std::string_view trusted_comment);

}  // namespace app::updater
