// Pinned peer keys (trust on first use): per device ID, the Ed25519 public key first seen for
// it. A later connection under the same ID that presents another key is refused by the caller.
// The viewer keeps host keys in "known-hosts.txt", the host keeps viewer keys in
// "known-viewers.txt".
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/guarded.hpp"
#include "core/trust/store_file.hpp"

namespace core::pins {

// An Ed25519 public key (the same type as the protocol's device key).
using PublicKey = std::array<std::uint8_t, 32>;

enum class PinCheck {
  NotPinned,  // no pin for that ID
  Same,       // the pinned key equals the presented one
  Different,  // another key is pinned
};

// The pins of one side, shared by its connections, admissions and errands. Without a path the
// pins live in memory only. File: one "<id> <64 hex digits>\n" line per pin, rewritten whole
// on every change and read leniently (bad lines skipped, the later line of an ID wins).
class Pins {
public:
  // Reads the pins from the file; a missing, unreadable or non-UTF-8 file gives no pins.
  explicit Pins(std::optional<std::filesystem::path> path);
  [[nodiscard]] static Pins load(std::optional<std::filesystem::path> path) { return Pins(std::move(path)); }

  Pins(const Pins&) = delete;
  Pins& operator=(const Pins&) = delete;

  [[nodiscard]] std::optional<PublicKey> key(std::uint64_t id) const;
  [[nodiscard]] PinCheck check(std::uint64_t id, const PublicKey& key) const;
  // Pins `key` for `id` unless the ID already has a pin (an existing pin is never replaced),
  // then saves. A failed save is logged; the pin stays in memory and the next save writes it.
  void remember(std::uint64_t id, const PublicKey& key);

  [[nodiscard]] const std::optional<std::filesystem::path>& path() const { return saver_.path(); }

private:
  struct State {
    std::unordered_map<std::uint64_t, PublicKey> map;
    std::uint64_t version = 0;
  };

  mutable base::Guarded<State> state_{"pins"};
  store_file::Saver saver_;
};

// The short form of a key shown to the user: the first 6 bytes of its SHA-256 as upper-case
// hexadecimal in three groups of four, joined by hyphens (XXXX-XXXX-XXXX).
[[nodiscard]] std::string fingerprint(const PublicKey& key);
// Lower-case hexadecimal, two digits per byte.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);
// Exactly 64 hexadecimal digits of either case to 32 bytes; anything else gives nothing.
[[nodiscard]] std::optional<PublicKey> from_hex(std::string_view text);

}  // namespace core::pins
