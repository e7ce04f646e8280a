// Reconnect grants: a host lets a viewer it admitted come back within 600 s without being
// admitted again in person (for example after a restart the viewer asked for). The grant's
// secret serves as the handshake password. Grants survive a restart in
// "reconnect-grants.txt", which only the owner can read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "base/guarded.hpp"
#include "base/secret.hpp"
#include "core/trust/pins.hpp"
#include "core/trust/store_file.hpp"
#include "proto/session_records.hpp"

namespace core::reconnect {

using pins::PublicKey;

// How long a grant stays live, in seconds.
inline constexpr std::uint64_t kGrantSeconds = 600;

// What the returning viewer may do in its session (the six session permission flags).
using Permissions = proto::Permissions;

// A grant's secret: its text, 32 lower-case hexadecimal digits when issued here. Wiped when
// dropped and never formatted, so it cannot end up in a log line.
using Secret = base::SecretBytes;
[[nodiscard]] inline std::string_view text_of(const Secret& s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

struct Grant {
  Secret secret;
  std::uint64_t expires = 0;  // UNIX seconds; live while now < expires
  Permissions perms;
  bool unattended = false;  // the session's unattended flag, handed back on return
};

// The permission byte of the file: bits 0-5 the flags in field order, bit 7 always set.
[[nodiscard]] std::uint8_t perm_byte(const Permissions& p);
// Bits 0-4 give the first five flags; admin is bit 5 when bit 7 is set, else it follows control.
[[nodiscard]] Permissions perms_from_byte(std::uint8_t b);

// The host's grants, shared by its admissions and sessions. Without a path they live in memory
// only. Every change rewrites the whole file; saves are serialised so the newest state is the
// one on disk. A failed save is logged and the in-memory change stands.
class Grants {
public:
  // Reads the grants from the file; a missing or unreadable file gives none.
  explicit Grants(std::optional<std::filesystem::path> path);
  [[nodiscard]] static Grants load(std::optional<std::filesystem::path> path) { return Grants(std::move(path)); }

  Grants(const Grants&) = delete;
  Grants& operator=(const Grants&) = delete;

  // Issues a fresh grant for `key` (replacing any earlier one and purging expired grants), live
  // until now + 600 s; returns its secret. The key is marked fresh for this process.
  [[nodiscard]] Secret issue(const PublicKey& key, const Permissions& perms, bool unattended, std::uint64_t now);
  // A copy of the key's grant while it is live; changes nothing.
  [[nodiscard]] std::optional<Grant> peek(const PublicKey& key, std::uint64_t now) const;
  // Removes the key's grant; returns it when it was live.
  std::optional<Grant> take(const PublicKey& key, std::uint64_t now);
  // A successful return of the viewer under its grant. A grant issued by this process survives
  // its first use (it is kept for a later restart); otherwise the grant is used up, in the file
  // too, before this returns: an error means the file still holds it (it is gone from memory),
  // and the caller must not let the session go on, or a later restart would bring it back.
  [[nodiscard]] base::Status used(const PublicKey& key, std::uint64_t now);
  // Withdraws the key's grant.
  void revoke(const PublicKey& key);

  [[nodiscard]] const std::optional<std::filesystem::path>& path() const { return saver_.path(); }

private:
  struct State {
    std::map<PublicKey, Grant> map;
    std::uint64_t version = 0;
  };

  // Applies `change` (which tells whether it changed anything) under the grants lock, then
  // saves; a failed save is logged and returned, and the change stands in memory.
  template <typename F>
  base::Status update(F&& change);
  base::Status save();

  mutable base::Guarded<State> state_{"grants"};
  base::Guarded<std::set<PublicKey>> fresh_{"grants"};
  store_file::Saver saver_;
};

// Writes a file that only its owner can read, replacing it whole (through the private-file
// writer: exclusive 0600 temporary sibling, flushed, renamed over the path).
[[nodiscard]] base::Status write_private(const std::filesystem::path& path, std::span<const std::uint8_t> text);

}  // namespace core::reconnect
