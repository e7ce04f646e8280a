// The device signing key file "host.key": the 32-byte Ed25519 secret seed as raw bytes, mode
// 0600, never rewritten in place. A first key appears whole or not at all (written aside, then
// linked into place only if no other process made one meanwhile). A file of any other length
// is set aside as "<path>.bad" and a new key is made; a replacement goes through
// "<stem>.key.new" and a final rename, so an interruption leaves either the old key or the new
// one. A key file that others can read is made owner-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error.hpp"
#include "proto/keys.hpp"

namespace core::identity {

// Loads the key, or creates it (and missing parent folders) when there is none. A file that
// cannot be read is an error ("read {path}"); one of the wrong length is moved aside first.
[[nodiscard]] base::Result<proto::SigningKey> load_or_create_key(const std::filesystem::path& path);

// Makes a new key and puts it in place of the old one; the new key is not returned.
[[nodiscard]] base::Status replace_key(const std::filesystem::path& path);

// Creates `path` with mode 0600 holding the 32 bytes, flushed to storage, unless it exists.
// Failures are the operating system's errors, unchanged (EEXIST when the path exists).
[[nodiscard]] base::Status write_private(const std::filesystem::path& path, std::span<const std::uint8_t, 32> secret);

}  // namespace core::identity
