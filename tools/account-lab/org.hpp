// account-lab's organisation: deploy enrolment and team access tickets.
//
// An `Org` serves two paths of a `Lab`:
//   - POST "/v1/deploy/enroll": a known deploy key files the computer into its organisation's
//     address book and answers 200 {"org", "requireTicket"}; a key whose computer was taken out
//     answers 410; any other key 404 {"error":"unknown_key"}.
//   - POST "/v1/team/ticket": a member (by bearer token) gets {"ticket": …} for the "peerId" and
//     "viewerKey" of the body, signed with the organisation's Ed25519 key over the ticket's signed
//     text; anyone else 403 {"error":"not_member"}.
// Scripted refusals are the lab's own scripts for the same paths, which come first.
//
// Every member is safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proto/access.hpp"
#include "proto/keys.hpp"
#include "tools/account-lab/lab.hpp"

namespace tools::account_lab {

inline constexpr std::string_view enroll_path = "/v1/deploy/enroll";
inline constexpr std::string_view ticket_path = "/v1/team/ticket";

class Org {
public:
  // Serves the two paths on `lab`, which must outlive the lab's serving; signs with a fresh key.
  explicit Org(Lab& lab);
  Org(const Org&) = delete;
  Org& operator=(const Org&) = delete;

  // The ticket-verifying public key, raw and as 64 lower-case hexadecimal digits.
  [[nodiscard]] proto::PublicKey public_key() const;
  [[nodiscard]] std::string public_key_hex() const;

  // Deploy keys: `key` files a computer into `org`, whose policy is `require_ticket`.
  void add_deploy_key(const std::string& key, std::uint64_t org, bool require_ticket);
  // The computers filed under `key` are taken out of the address book (410 from now on).
  void remove_devices(const std::string& key);

  // A signed-in member of `org`, by bearer token, and the flags its tickets grant.
  void add_member(const std::string& token, std::uint64_t org, proto::AccessPerms perms);
  // Tickets from now on are issued `issued_offset` seconds from now and live `lifetime` seconds
  // (an offset far enough back gives expired tickets).
  void ticket_times(std::int64_t issued_offset, std::uint64_t lifetime);
  // Tickets from now on are signed with `other` in place of the organisation's key.
  void sign_with(proto::SigningKey other);

  // The tickets handed out so far, oldest first.
  [[nodiscard]] std::vector<proto::AccessTicket> tickets() const;

private:
  Script enroll(const Seen& seen);
  Script ticket(const Seen& seen);

  struct Policy {
    std::uint64_t org = 0;
    bool require_ticket = false;
  };
  struct Member {
    std::uint64_t org = 0;
    proto::AccessPerms perms;
  };

  mutable std::mutex mutex_;
  proto::SigningKey key_;
  std::optional<proto::SigningKey> signer_;
  std::map<std::string, Policy> deploy_keys_;
  std::map<std::string, bool> removed_;
  std::map<std::string, Member> members_;
  std::int64_t issued_offset_ = 0;
  std::uint64_t lifetime_ = 90;
  std::vector<proto::AccessTicket> handed_;
};

}  // namespace tools::account_lab
