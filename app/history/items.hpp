// Which history entries go to the account server, and the JSON items they become there: the
// history-sharing item ("/v1/connections") and the team audit log's item ("/v1/team/log").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/store/history.hpp"

namespace app::history {

// Audit items keep this many characters of the peer's name and of the end reason.
inline constexpr std::size_t audit_text_chars = 64;

// Copies of the entries waiting to be shared with `account`, oldest first: not yet shared,
// earmarked for exactly that account, ended at or after `since`.
[[nodiscard]] List to_share(const List& list, std::string_view account, std::uint64_t since);
// Copies of the entries waiting for the audit log of `account`, oldest first: not yet audited,
// earmarked for exactly that account, ended.
[[nodiscard]] List to_audit(const List& list, std::string_view account);

// The sharing item: the entry's session without its events, counters, sharing and audit fields.
[[nodiscard]] nlohmann::json share_item(const Entry& entry);
// The audit item: the session with its events; the peer's name and the end reason cut to their
// first 64 characters, and the start standing for a missing end.
[[nodiscard]] nlohmann::json audit_item(const Entry& entry);

// The first `n` characters (Unicode scalar values) of UTF-8 `text`; never cuts inside one.
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t n);

// The compact JSON text of a body sent to the account server (invalid UTF-8 replaced).
[[nodiscard]] std::string compact(const nlohmann::json& body);

}  // namespace app::history
