// The pages' AI summary commands:
//   `ai_frame` {peerId, at, jpeg} (synchronous): stores a picture of the host's screen for the
//     signed-in account; "ai_off" without the account's AI summaries or a sign-in, "invalid_id",
//     "invalid_frame" (not a JPEG's Base64 text of 4 to 716800 bytes, no account address, or a
//     time around a password field's focus); a picture of another account than the store's
//     empties the store's pictures first;
//   `ai_forget` {peerId, sessions} (synchronous): deletes the host's pictures inside the sessions;
//   `ai_enabled` (synchronous): the account's AI summary flag;
//   `ai_summary` {peerId, peerName, sessions, lang} (asynchronous): sends up to 24 of the host's
//     pictures inside the sessions, with the sessions' times, to "/v1/team/ai/summary" and answers
//     the server's JSON as it came; "signed_out", "invalid_id" or the client's codes.
// "account lock" and "frames lock" are never held together, and neither across a request.
// Nothing here logs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/frames.hpp"
#include "app/program/dispatch.hpp"

namespace app::ai {

// The summary request's body: its members sorted by name, "started" and "ended" the smallest
// start and the largest end (0 without sessions), the sessions as given and the picked pictures
// as {"at", "jpeg"} in the order given.
[[nodiscard]] nlohmann::json summary_body(std::uint64_t peer_id, const std::string& peer_name,
                                          const std::vector<Span>& sessions, const std::string& lang,
                                          const std::vector<std::pair<std::int64_t, std::string>>& frames);

// How long the summary request may take (before the client's scale).
inline constexpr std::chrono::milliseconds summary_timeout{150'000};

}  // namespace app::ai

namespace app {

// `ai_frame`, `ai_forget`, `ai_enabled`, `ai_summary`.
[[nodiscard]] std::span<const dispatch::Command> ai_commands();

}  // namespace app
