// Connecting to a host by device ID: the route (with one retry without relays when the direct
// path cannot be made), the pin check, the handshake on the stream that the host opens, the
// wait for the host's first answer (chat both ways, an access ticket when asked), and on
// acceptance the session's tasks and its handle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"
#include "core/route/punch.hpp"
#include "core/route/trace.hpp"
#include "core/route/viewer_route.hpp"
#include "core/trust/pins.hpp"
#include "core/viewer/events.hpp"
#include "core/viewer/handle.hpp"
#include "core/viewer/session.hpp"
#include "proto/keys.hpp"
#include "proto/session.hpp"

namespace core::viewer {

inline constexpr std::chrono::seconds setup_limit{75};
inline constexpr std::chrono::seconds first_answer_wait{40};
inline constexpr std::chrono::seconds still_deciding_extra{10};
inline constexpr std::chrono::seconds provider_wait{15};

struct ConnectOptions {
  std::optional<std::string> password;
  std::optional<TicketProvider> tickets;
  std::string server;
  std::string name;
  std::uint64_t host_id = 0;
  pins::Pins* pins = nullptr;
  std::shared_ptr<std::atomic<std::uint64_t>> frame_gate;
  route::diag::ConnectTrace* trace = nullptr;
  std::optional<base::Channel<std::string>> chat;
  const proto::SigningKey* identity = nullptr;
  proto::StreamSettings stream;
  bool host_audio = false;
  bool show_cursor = false;
  bool auto_fps = false;
  bool auto_size = false;
  bool hold = false;
  // The application's recording slot, fed with the session's video and sound; none: nothing is
  // recorded.
  std::shared_ptr<rec::Slot> record;
};

using Opened = route::viewer::Opened;
// One route attempt: server, host ID, key, trace, whether the relays may be tried.
using OpenDirect = std::function<base::Task<base::Result<Opened>>(std::string server, std::uint64_t host,
                                                                  const proto::SigningKey& key,
                                                                  route::diag::ConnectTrace& trace, bool relays)>;
// The real route with the given punch timings.
[[nodiscard]] OpenDirect route_open(route::punch::Timings t = {});

// True when any link of the error's chain is a P2pFailed.
[[nodiscard]] bool is_p2p_failed(const base::Error& e);

// The route with its retry: a P2pFailed first attempt (relays allowed) is logged and followed
// by one attempt on the direct path only, whose result is the result.
base::Task<base::Result<Opened>> open_direct_retrying(std::string server, std::uint64_t host_id,
                                                      const proto::SigningKey& identity,
                                                      route::diag::ConnectTrace& trace, const OpenDirect& open);

// The text of the error for a first host message that the set-up does not take: the variant
// and its fields, with any secret it carries left out.
[[nodiscard]] std::string unexpected_first_text(const proto::HostMsg& m);

struct ConnectSeams {
  Seams session;
  OpenDirect open_direct = route_open();
  // The session's clipboard; none: the system clipboard of the display named by DISPLAY.
  std::shared_ptr<clipboard::Board> clipboard;
};

// How long a refusing close (identity, refused, rejected, no ticket) is given to reach the host
// before the endpoint goes.
inline constexpr std::chrono::seconds refusal_settle{1};

// Connects and starts the session; its tasks run on the seams' executors, owned by the handle
// (fails at once without the executors). Empty hooks of the seams get the real ones (sound road,
// video reception). Dropping the computation drops what it made so far, tasks included (the
// connection ends without a reason).
base::Task<base::Result<ViewerHandle>> connect(EventSender events, ConnectOptions options, ConnectSeams seams = {});

}  // namespace core::viewer
