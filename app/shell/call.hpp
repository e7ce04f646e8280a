// One command call from a page, and the channels a page opens for records streamed back to it.
//
// A Call is a cheap handle; copies share the call. It is answered exactly once, from any
// thread: the answer is handed to the main loop, which finishes the page's request. A call
// whose last handle goes away unanswered is answered with an error, so a page never waits for
// ever.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace app::shell {

// JSON text of `value` for the page, invalid UTF-8 in its strings replaced.
[[nodiscard]] std::string dump(const nlohmann::json& value);

using Bytes = std::vector<std::uint8_t>;

struct ChannelHub;

// A command's JSON payload as the page wrote it, with the keys it gives twice: for each member of
// the top-level object, the first key that an object inside the member's value repeats, or the
// member's own key when the top level repeats it. `value` is discarded when the text is not JSON.
struct JsonPayload {
  nlohmann::json value;
  std::map<std::string, std::string, std::less<>> repeated;
};
[[nodiscard]] JsonPayload read_json_payload(std::span<const std::uint8_t> text);

// Records sent to one channel of one page, in order. Sends made during one turn of the main
// loop reach the page together. Once the page has gone (closed, reloaded or navigated), a send
// fails with "closed".
class Channel {
public:
  Channel(std::shared_ptr<ChannelHub> hub, std::uint32_t id) : hub_(std::move(hub)), id_(id) {}
  base::Status send(nlohmann::json record) const;
  base::Status send(Bytes record) const;
  // A record that is JSON text already (valid, compact), sent as it stands.
  base::Status send_text(std::string_view json_text) const;
  [[nodiscard]] std::uint32_t id() const { return id_; }

private:
  std::shared_ptr<ChannelHub> hub_;
  std::uint32_t id_;
};

class Call {
public:
  struct State;
  explicit Call(std::shared_ptr<State> state) : state_(std::move(state)) {}

  [[nodiscard]] const std::string& command() const;
  // The label of the calling window, as the shell knows it (never what the page claims).
  [[nodiscard]] const std::string& label() const;
  // JSON payload (null for a raw body).
  [[nodiscard]] const nlohmann::json& args() const;
  [[nodiscard]] bool is_raw() const;
  // The first key given twice in the named argument `key` (see JsonPayload), if any.
  [[nodiscard]] std::optional<std::string> repeated_key(std::string_view key) const;
  [[nodiscard]] std::span<const std::uint8_t> body() const;
  // A request header of a raw call, by its name in any case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The page channel named by the argument `key` ({"__channel": id}).
  [[nodiscard]] base::Result<Channel> channel(std::string_view key) const;

  // Answers; only the first answer of a call counts.
  void reply(nlohmann::json value) const;
  // The same, keeping the order of the object's keys.
  void reply_ordered(const nlohmann::ordered_json& value) const;
  void reply_bytes(Bytes bytes) const;
  // The same for the session's media records: through the calling page's feed when it has one
  // (app/page_feed), else as reply_bytes.
  void reply_records(Bytes bytes) const;
  void reply_error(std::string message) const;
  [[nodiscard]] bool answered() const;

private:
  std::shared_ptr<State> state_;
};

}  // namespace app::shell
