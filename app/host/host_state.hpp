// The host side's pieces of the program's state: the status shown to the pages, the chat lines of
// the host's session and the holder of the running host core. Plain values; the functions that
// make and read them are in app/host/.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/guarded.hpp"

namespace core::host {
class HostHandle;
}

namespace app {

// What the host is doing, as the pages see it: a kind and its fields.
struct HostStatus {
  struct Connecting {
    bool operator==(const Connecting&) const = default;
  };
  // Registered under this device ID (formatted).
  struct Online {
    std::string id;
    bool operator==(const Online&) const = default;
  };
  // The link to the server was lost; the short error code.
  struct Offline {
    std::string error;
    bool operator==(const Offline&) const = default;
  };
  // Incoming connections are off; the device ID (formatted), or "" while none is known.
  struct Disabled {
    std::string id;
    bool operator==(const Disabled&) const = default;
  };
  // A viewer is connected: the ID last shown online in this start ("" for none), the viewer's
  // label and the session's start in milliseconds since the UNIX epoch.
  struct InSession {
    std::string id;
    std::string viewer;
    std::uint64_t since = 0;
    bool operator==(const InSession&) const = default;
  };

  std::variant<Connecting, Online, Offline, Disabled, InSession> value;

  template <typename T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(value);
  }
  // "connecting", "online", "offline", "disabled" or "inSession".
  [[nodiscard]] std::string_view kind() const;
  // {"kind": …, then the kind's fields in order}.
  [[nodiscard]] nlohmann::ordered_json json() const;
  bool operator==(const HostStatus&) const = default;
};

// One line of the host's chat: written by the host's user ("mine") or by the viewer; at is in
// milliseconds since the UNIX epoch.
struct ChatLine {
  bool mine = false;
  std::string text;
  std::uint64_t at = 0;
  [[nodiscard]] nlohmann::ordered_json json() const {
    return nlohmann::ordered_json{{"mine", mine}, {"text", text}, {"at", at}};
  }
  bool operator==(const ChatLine&) const = default;
};

// A connection request that waits for the local user's answer: what the pages were told of it
// ("host-request", with its whole time to answer) and when.
struct WaitingRequest {
  nlohmann::ordered_json payload;
  base::Clock::Mono since{};
};
// The waiting requests of one host start, oldest first ("waiting lock", held alone).
using WaitingRequests = base::Guarded<std::vector<WaitingRequest>>;

// The running host core as the program holds it. Dropping it only lets go of the handle; the
// host is stopped by `stop` before that.
class HostLink {
public:
  HostLink(std::shared_ptr<core::host::HostHandle> handle, std::function<void()> stop)
      : handle_(std::move(handle)), stop_(std::move(stop)) {}

  [[nodiscard]] core::host::HostHandle& handle() const { return *handle_; }
  // Stops the host core and every session of it; its events from now on reach nobody.
  void stop() const {
    if (stop_) stop_();
  }
  // The requests of this start that wait for an answer, kept by its event pump.
  [[nodiscard]] const std::shared_ptr<WaitingRequests>& waiting() const { return waiting_; }

private:
  std::shared_ptr<core::host::HostHandle> handle_;
  std::function<void()> stop_;
  std::shared_ptr<WaitingRequests> waiting_ = std::make_shared<WaitingRequests>("waiting");
};

// The host side's seams (app/host/seams.hpp).
struct HostSeams;

}  // namespace app
