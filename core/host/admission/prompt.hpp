// The connection prompt: the request to the local user, the wait for the answer (30 s, and 120 s
// from each sign that the user is still deciding), the chat with the viewer meanwhile, the
// chat box's pointing at the admitted viewer, and the reading of an access ticket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "core/host/admission/pre_chat.hpp"
#include "core/host/shared.hpp"
#include "core/session/outbox.hpp"
#include "proto/access.hpp"
#include "proto/codec.hpp"
#include "proto/session.hpp"

namespace core::host {

inline constexpr std::chrono::seconds kAnswerWait{30};
inline constexpr std::chrono::seconds kStillDecidingWait{120};

using HostOutbox = outbox::Outbox<proto::HostMsg>;
// The viewer's next opened session frame (the secure receiver over its stream).
using FrameSource = std::function<base::Task<base::Result<proto::codec::Bytes>>()>;
// The local user's answer: the permissions granted, or none for a refusal.
using Answer = std::optional<proto::Permissions>;

struct PromptOutcome {
  struct Accepted {
    proto::Permissions permissions;
  };
  struct Refused {};
  struct NoAnswer {};
  std::variant<Accepted, Refused, NoAnswer> value;
};

// Who is asking, as the request shows it.
struct Asker {
  proto::Key32 key{};
  std::string name;
  std::uint64_t viewer_id = 0;
};

// Raises the request to the application, waits for the answer while chatting with the viewer,
// and closes the request. `closed` completes when the viewer's connection closes (no answer).
base::Task<PromptOutcome> ask(std::shared_ptr<Shared> shared, Asker asker, std::function<base::Task<void>()> closed,
                              FrameSource frames, HostOutbox out, base::Channel<std::string> chat, PreChat& pre);

// The wait for the local user: the answer as it came (nothing when its sender went without one),
// or nothing after 30 s, or 120 s after the latest still-deciding signal. Each signal tells a
// waiting viewer (one that sent Waiting) StillDeciding{120}.
base::Task<std::optional<Answer>> await_answer(base::Oneshot<Answer>::Receiver answer,
                                               base::Channel<std::monostate> signals,
                                               std::shared_ptr<std::atomic<bool>> waiting, HostOutbox out,
                                               base::Clock& clock);

// Runs `wait` while the viewer and the local user chat; gives its outcome, or nothing when the
// viewer's stream fails first.
base::Task<std::optional<Answer>> chat_while_waiting(base::Task<std::optional<Answer>> wait, FrameSource frames,
                                                     base::Channel<std::string> chat, PreChat& pre, HostOutbox out,
                                                     EventSender events, base::Clock& clock);

// Reads the viewer's access ticket; chat lines meanwhile go to `pre.early`, Waiting sets its
// flag, undecodable frames and other messages are skipped. A read error ends it.
base::Task<base::Result<proto::AccessTicket>> read_ticket(FrameSource frames, PreChat& pre, base::Clock& clock);

// Points the local user's chat box at one admission while it lives. A later guard takes the box
// over; dropping an earlier one then leaves the later one in place. Dropping the guard closes
// its line channel.
class ChatOpen {
public:
  [[nodiscard]] static ChatOpen open(base::Guarded<std::optional<ChatSlot>>& slot, base::Channel<std::string> lines);
  ChatOpen(ChatOpen&& o) noexcept;
  ChatOpen& operator=(ChatOpen&&) = delete;
  ChatOpen(const ChatOpen&) = delete;
  ~ChatOpen();

private:
  ChatOpen(base::Guarded<std::optional<ChatSlot>>* slot, std::uint64_t guard, base::Channel<std::string> lines)
      : slot_(slot), guard_(guard), lines_(std::move(lines)) {}
  base::Guarded<std::optional<ChatSlot>>* slot_;
  std::uint64_t guard_ = 0;  // 0: moved from
  base::Channel<std::string> lines_;
};

}  // namespace core::host
