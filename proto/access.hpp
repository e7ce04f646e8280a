// Access tickets: short-lived grants, signed with an organisation's ticket key, that name the
// organisation, the host's device ID and the viewer's device key, with seven permission flags.
//
// A ticket has three forms: JSON from the account server, the compact encoding inside the
// session message, and the signed text (seven lines joined by line feeds).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "proto/codec.hpp"
#include "proto/keys.hpp"
#include "proto/session_records.hpp"

namespace proto {

inline constexpr std::string_view access_label = "tessaline-access-v";
// A ticket lives at most this long, and its issuer's clock may run this far ahead of the host's.
inline constexpr std::uint64_t ticket_max_lifetime_s = 120;
inline constexpr std::uint64_t ticket_max_skew_s = 300;

struct AccessPerms {
  bool control = false;
  bool download = false;
  bool upload = false;
  bool sound = false;
  bool microphone = false;
  bool admin = false;
  // The ticket admits the viewer into a session that nobody at the host accepts.
  bool unattended = false;
  TL_FIELDS(AccessPerms, control, download, upload, sound, microphone, admin, unattended)
};

// The rule of the ticket check that failed first (category "access ticket").
enum class TicketFault { BadVersion = 1, BadSignature, WrongOrg, WrongHost, WrongViewer, OutOfTime };
const std::error_category& ticket_category();
std::error_code make_error_code(TicketFault f);

struct AccessTicket {
  std::uint32_t version = 1;
  std::uint64_t org = 0;
  std::uint64_t host_peer = 0;
  std::string viewer_key;  // 64 lower-case hexadecimal digits
  AccessPerms perms;
  std::uint64_t issued = 0;
  std::uint64_t expires = 0;
  std::string signature;  // 128 hexadecimal digits
  TL_FIELDS(AccessTicket, version, org, host_peer, viewer_key, perms, issued, expires, signature)

  // The text that the signature covers.
  [[nodiscard]] codec::Bytes signed_bytes() const;

  // Checks the ticket for this organisation's key, this host and this viewer at `now`
  // (seconds since the UNIX epoch). Gives the granted flags, or an error whose code is the
  // TicketFault of the first rule that failed.
  [[nodiscard]] base::Result<AccessPerms> check(const PublicKey& verifying_key, std::uint64_t org_id,
                                                std::uint64_t host_id, const PublicKey& viewer_public,
                                                std::uint64_t now) const;

  // Reads the account server's JSON form: all eight keys required, no key twice, unknown keys
  // ignored; "perms" keys are optional and default to false.
  static base::Result<AccessTicket> from_json(std::string_view text);
  // The same JSON form, compact, keys in field order.
  [[nodiscard]] std::string to_json() const;
};

// What a host bound to an organisation holds to check tickets.
struct AccessPolicy {
  PublicKey key{};  // the organisation's ticket-verifying key
  std::uint64_t org = 0;
};

// The session's permissions, each flag kept only when the ticket grants it too.
[[nodiscard]] Permissions narrow(const Permissions& session, const AccessPerms& ticket);

// The latest expiry among the tickets accepted in a session; it only ever moves later.
struct TicketClock {
  std::uint64_t deadline = 0;

  // Accepts a fresh ticket during the session: it must check, admit an unattended session if
  // the session is one, and grant every flag the session holds now. True when accepted (the
  // deadline then moves to the ticket's expiry if that is later).
  bool renew(const AccessPolicy& policy, const AccessTicket& ticket, std::uint64_t host_id,
             const PublicKey& viewer_public, std::uint64_t now, const Permissions& current, bool unattended);

  [[nodiscard]] bool expired(std::uint64_t now) const { return now >= deadline; }
  // Seconds since the UNIX epoch on `clock`, 0 before the epoch.
  [[nodiscard]] static std::uint64_t now(const base::Clock& clock);
};

}  // namespace proto

template <>
struct std::is_error_code_enum<proto::TicketFault> : std::true_type {};
