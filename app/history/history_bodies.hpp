// What the account server receives of the connection history: the history-sharing body
// ("/v1/connections"), the team audit log's batches ("/v1/team/log") and its session-start
// report ("/v1/team/log/start"). Every body names this device by its public key (64 lower-case
// hexadecimal digits) and its name; members are sorted by name and written compactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/store/history.hpp"
#include "base/asio.hpp"
#include "base/error.hpp"
#include "proto/keys.hpp"

namespace app::account {

// The largest audit batch body, in bytes, with one byte to spare.
inline constexpr std::size_t audit_limit = 409'600;
// The most entries in one audit batch or one sharing request.
inline constexpr std::size_t batch_entries = 50;

// The key as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string device_key_hex(const proto::PublicKey& key);

// {"deviceKey", "deviceName", "sessions": sharing items of `entries`, in order}.
[[nodiscard]] nlohmann::json share_body(const proto::PublicKey& key, std::string_view name,
                                        std::span<const history::Entry> entries);
// {"deviceKey", "deviceName", "sessions": audit items of `entries`, in order}.
[[nodiscard]] nlohmann::json audit_body(const proto::PublicKey& key, std::string_view name,
                                        std::span<const history::Entry> entries);
// The session-start report; the peer's name whole.
[[nodiscard]] nlohmann::json audit_start_body(const proto::PublicKey& key, std::string_view name,
                                              std::uint64_t entry_id, std::uint64_t peer_id,
                                              std::string_view peer_name, std::uint64_t started);

// Cuts `entries` (in their order) into audit batches whose bodies, for a device named `name`,
// stay within `limit` bytes with one to spare and hold at most 50 entries each. An entry too
// large alone is sent with the first half of its events (then a quarter …, then none), then of
// its files; one still too large without them is left out with the warning "[audit] session {id}
// too big to send". The entries given are not changed.
[[nodiscard]] std::vector<history::List> audit_batches(std::span<const history::Entry> entries, std::size_t limit,
                                                       std::string_view name);

}  // namespace app::account

namespace app::account {

class Client;

// POSTs the sharing body of `batch` to "/v1/connections" (bearer `token`, the client's time-out).
base::Task<base::Result<nlohmann::json>> share_sessions(Client& client, std::string token, proto::PublicKey key,
                                                        std::string name, history::List batch);
// POSTs an audit batch body to "/v1/team/log" (bearer `token`, the client's time-out).
base::Task<base::Result<nlohmann::json>> audit_log(Client& client, std::string token, nlohmann::json body);
// POSTs a session-start report to "/v1/team/log/start" (bearer `token`, 10 s).
base::Task<base::Result<nlohmann::json>> audit_start(Client& client, std::string token, nlohmann::json body);

}  // namespace app::account
