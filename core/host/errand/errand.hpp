// The host's errand server: one-shot tasks a viewer runs on a connection of its own, without a
// screen session. Each ask is checked against the connection's rights, reported to the
// application as HostEvent::Errand, carried out and answered with one or more ErrandReply
// values, one ask after the other. Serving ends after 30 s without a message.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/asio.hpp"
#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "core/host/errand/sysupdate.hpp"
#include "core/host/session/session.hpp"
#include "core/services/desktop/host_apps.hpp"
#include "proto/session.hpp"

namespace core::errand {

inline constexpr std::chrono::seconds kSilence{30};

// Sends one answer, waiting for room; false once the outgoing queue is closed.
using Send = std::function<base::Task<bool>(proto::ErrandReply)>;
using base::try_blocking;

// Sends `r`, moving it out. Named values only cross a co_await here: GCC 12 may destroy a
// temporary of the awaiting full-expression twice.
inline base::Task<bool> deliver(const Send& send, proto::ErrandReply& r) {
  auto task = send(std::move(r));
  co_return co_await std::move(task);
}

struct RunningRow {
  std::uint32_t pid = 0;
  std::string name;
  friend bool operator==(const RunningRow&, const RunningRow&) = default;
};
struct InstalledRow {
  std::uint32_t index = 0;
  std::string key;
  std::string name;
  friend bool operator==(const InstalledRow&, const InstalledRow&) = default;
};

// What the server uses besides its connection; every part has the program's own default.
struct Config {
  base::Clock* clock = nullptr;  // none: the real clock
  // Files never fetched, whatever path names them: the device key and the grant file.
  std::vector<std::filesystem::path> refused;
  std::function<std::vector<std::uint8_t>()> screenshot;  // PNG bytes, empty when none
  std::function<proto::Health()> health;
  std::function<std::vector<proto::RunningApp>()> running;  // with their usage filled in
  std::function<bool(std::uint32_t)> quit;
  // Starts the power action; runs on the call's blocking pool and is not awaited.
  std::function<base::Status(proto::PowerAction)> power;
  // The host's update searches and installed programs, shared by every errand it serves.
  std::shared_ptr<sysupdate::Searches> updates = std::make_shared<sysupdate::Searches>();
  std::shared_ptr<host_apps::Apps> apps = std::make_shared<host_apps::Apps>();
};

// Serves one errand connection until 30 s pass without a message (success), the stream fails
// or the outgoing queue closes (failure); blocking steps run on the call's pool, without which
// it fails at once.
base::Task<base::Status> serve(host::ErrandCall call, std::shared_ptr<const Config> config);
// The server as the session kit holds it.
[[nodiscard]] host::ErrandServe server(std::shared_ptr<const Config> config = std::make_shared<Config>());
// The program's errand server on `clock` (none: the real clock) with the host's installed
// programs `apps` (none: programs of its own); it never fetches the `refused` files.
[[nodiscard]] host::ErrandServe errands(std::vector<std::filesystem::path> refused = {}, base::Clock* clock = nullptr,
                                        std::shared_ptr<host_apps::Apps> apps = nullptr);

// Whether a connection with these rights and offered management words may run the ask.
[[nodiscard]] bool permitted(const proto::ErrandAsk& ask, const proto::Permissions& p,
                             const std::vector<std::string>& offered);
// The answer to a message that does not decode: Done {false, "unsupported"}; nothing for one
// that does.
[[nodiscard]] std::optional<proto::ErrandReply> unknown_ask(std::span<const std::uint8_t> bytes);
// A fresh random token: 16 lower-case hexadecimal digits.
[[nodiscard]] std::string token();
// The word the application is told for the ask ("screenshot", "restart", "put", ...); empty for
// a chunk, which is never reported.
[[nodiscard]] std::string_view action_text(const proto::ErrandAsk& ask);

// The row numbered `wanted`, listing the rows afresh (and replacing them) when it is missing.
// Blocking when `list` is.
template <typename Row, typename Number, typename List>
std::pair<std::optional<Row>, std::vector<Row>> known(std::vector<Row> rows, std::uint32_t wanted, Number number,
                                                      List list) {
  auto find = [&]() -> std::optional<Row> {
    for (const auto& r : rows)
      if (number(r) == wanted) return r;
    return std::nullopt;
  };
  if (auto r = find()) return {std::move(r), std::move(rows)};
  rows = list();
  auto r = find();
  return {std::move(r), std::move(rows)};
}

[[nodiscard]] std::vector<RunningRow> running_list();
[[nodiscard]] std::vector<InstalledRow> installed_list(host_apps::Apps& apps);

}  // namespace core::errand
