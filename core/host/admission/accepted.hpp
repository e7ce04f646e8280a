// What admission hands over once it has told a viewer Accepted: the connection, the session
// stream and its keys, the outgoing queue and its writer, the chat, and what the viewer may do.
// The session (or the errand) owns all of it from then on and releases it when it ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"
#include "core/host/admission/pre_chat.hpp"
#include "core/host/admission/prompt.hpp"
#include "core/host/shared.hpp"
#include "core/net/quic.hpp"
#include "core/route/host_route.hpp"
#include "proto/keys.hpp"
#include "proto/secure.hpp"
#include "proto/session_records.hpp"

namespace core::host {

// Holds the host's deciding flag for one admission and clears it when dropped. An empty hold
// (default-made or moved from) clears nothing.
class DecidingHold {
public:
  DecidingHold() = default;
  // Sets the flag from false to true; none when another admission holds it.
  [[nodiscard]] static std::optional<DecidingHold> take(std::atomic<bool>& flag) {
    bool expected = false;
    if (!flag.compare_exchange_strong(expected, true)) return std::nullopt;
    return DecidingHold(&flag);
  }
  DecidingHold(DecidingHold&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  DecidingHold& operator=(DecidingHold&& o) noexcept {
    if (this != &o) {
      release();
      flag_ = std::exchange(o.flag_, nullptr);
    }
    return *this;
  }
  DecidingHold(const DecidingHold&) = delete;
  DecidingHold& operator=(const DecidingHold&) = delete;
  ~DecidingHold() { release(); }

  // Clears the flag now.
  void release() {
    if (auto* f = std::exchange(flag_, nullptr)) f->store(false);
  }
  [[nodiscard]] bool held() const { return flag_ != nullptr; }

private:
  explicit DecidingHold(std::atomic<bool>* flag) : flag_(flag) {}
  std::atomic<bool>* flag_ = nullptr;
};

struct Admitted {
  std::shared_ptr<Shared> shared;
  route::host::Opened path;              // endpoint and connection; kept until the very end
  std::shared_ptr<quic::Stream> stream;  // the session stream; the writer sends on it as well
  proto::secure::SecureReceiver receiver;
  proto::secure::DatagramSealer sealer;
  proto::secure::DatagramOpener opener;
  HostOutbox out;                                     // the writer's queue (admission used lane 0)
  base::Oneshot<base::Status>::Receiver writer_done;  // completes when the writer task ends
  base::Channel<std::string> chat;                    // the local user's lines for this viewer
  std::optional<ChatOpen> chat_guard;                 // none for an errand
  PreChat pre;
  std::uint64_t viewer_id = 0;
  proto::Key32 viewer_key{};
  std::string name;
  proto::Permissions permissions;
  bool unattended = false;
  bool ticket = false;   // admitted on an organisation access ticket
  std::optional<std::uint64_t> ticket_expiry{};  // the ticket's expiry in UNIX seconds, with a ticket
  bool capture = true;   // the host's allow-capture setting as read after the handshake
  bool privacy = false;  // the host's allow-privacy setting as read after the handshake
  bool errand = false;   // the viewer came on an errand
  // The version of `Shared::kick` read just before Accepted was queued: a kick after it (a stop
  // while the session is being set up too) ends the session.
  std::uint64_t kick_seen = 0;
  DecidingHold deciding;  // empty for an errand (released at acceptance)
  // The session's first picture is out (or the session is over): SessionStarted carries it.
  base::Watch<bool> first_picture{false};
};

// HandOff, the function that runs an accepted viewer's session or errand, is declared with the
// wiring in shared.hpp.

}  // namespace core::host
