// The session outbox: three bounded lanes of outgoing session messages, drained by one writer
// task into the sealed stream by strict priority (lane 0 before lane 1 before lane 2 at every
// pick), and the spill sender that the viewer's commands use in front of lane 0.
//
//   lane 0 (64 messages): answers, control, chat, lists, clipboard, requests;
//   lane 1 (3): video frames on the stream;
//   lane 2 (4): chunks of file transfers.
//
// A lane closes when every sender of it is gone; the writer then drains what is queued and
// returns the send stream once all three lanes are closed and empty. It also returns right
// after writing a message for which the `last` test holds; what is still queued is dropped
// with the inbox, and every later send on the lanes fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/log.hpp"
#include "proto/codec.hpp"
#include "proto/frame.hpp"

namespace core::outbox {

enum class Lane : std::uint8_t { Control = 0, Video = 1, Files = 2 };
inline constexpr std::size_t lane_count = 3;
inline constexpr std::array<std::size_t, lane_count> lane_capacity{64, 3, 4};

namespace detail {

// The three queues and a bell whose version moves after every send and every closing, so
// that the writer can wait for "anything happened on any lane".
template <typename Msg>
struct Lanes {
  std::array<base::Channel<Msg>, lane_count> queues{base::Channel<Msg>(lane_capacity[0]),
                                                     base::Channel<Msg>(lane_capacity[1]),
                                                     base::Channel<Msg>(lane_capacity[2])};
  base::Watch<std::uint64_t> bell{0};

  void ring() {
    bell.modify([](std::uint64_t& n) { ++n; });
  }
  void close_all() {
    for (auto& q : queues) q.close();
    ring();
  }
};

// Held by every sender of one lane; the last one to go closes the lane.
template <typename Msg>
struct LaneHold {
  LaneHold(std::shared_ptr<Lanes<Msg>> l, std::size_t i) : lanes(std::move(l)), index(i) {}
  LaneHold(const LaneHold&) = delete;
  LaneHold& operator=(const LaneHold&) = delete;
  ~LaneHold() {
    lanes->queues[index].close();
    lanes->ring();
  }
  std::shared_ptr<Lanes<Msg>> lanes;
  std::size_t index;
};

}  // namespace detail

// A sender of one lane. Copies share the lane; the lane closes when the last copy is gone.
template <typename Msg>
class LaneSender {
public:
  LaneSender(std::shared_ptr<detail::Lanes<Msg>> lanes, std::size_t index)
      : hold_(std::make_shared<detail::LaneHold<Msg>>(std::move(lanes), index)) {}

  // Tries once: false (the message dropped) when the lane is full or closed.
  bool try_send(Msg m) {
    if (!queue().try_send(std::move(m))) return false;
    hold_->lanes->ring();
    return true;
  }
  // Waits for room; false when the lane is closed (or closes while waiting). The task holds
  // the lane itself, so it may outlive this sender.
  base::Task<bool> send(Msg m) { return send_on(hold_, std::move(m)); }
  // Waits for room from a plain thread; false when the lane is closed.
  bool blocking_send(Msg m) {
    if (!queue().blocking_send(std::move(m))) return false;
    hold_->lanes->ring();
    return true;
  }
  [[nodiscard]] bool closed() const { return queue().closed(); }
  [[nodiscard]] std::size_t queued() const { return queue().size(); }

private:
  static base::Task<bool> send_on(std::shared_ptr<detail::LaneHold<Msg>> hold, Msg m) {
    bool ok = co_await hold->lanes->queues[hold->index].send(std::move(m));
    if (ok) hold->lanes->ring();
    co_return ok;
  }

  base::Channel<Msg>& queue() const { return hold_->lanes->queues[hold_->index]; }
  std::shared_ptr<detail::LaneHold<Msg>> hold_;
};

// The three lane senders. Any holder may send on any lane.
template <typename Msg>
class Outbox {
public:
  explicit Outbox(std::array<LaneSender<Msg>, lane_count> lanes) : lanes_(std::move(lanes)) {}

  [[nodiscard]] Outbox clone() const { return *this; }
  [[nodiscard]] LaneSender<Msg> lane(Lane l) const { return lanes_[static_cast<std::size_t>(l)]; }

  bool try_send(Lane l, Msg m) { return lanes_[static_cast<std::size_t>(l)].try_send(std::move(m)); }
  base::Task<bool> send(Lane l, Msg m) { return lanes_[static_cast<std::size_t>(l)].send(std::move(m)); }
  bool blocking_send(Lane l, Msg m) { return lanes_[static_cast<std::size_t>(l)].blocking_send(std::move(m)); }

private:
  std::array<LaneSender<Msg>, lane_count> lanes_;
};

// The receiving side of the three lanes, owned by the session writer. Dropping it closes the
// lanes: later sends fail and waiting senders wake.
template <typename Msg>
class Inbox {
public:
  explicit Inbox(std::shared_ptr<detail::Lanes<Msg>> lanes) : lanes_(std::move(lanes)) {}
  Inbox(Inbox&&) noexcept = default;
  Inbox& operator=(Inbox&& o) noexcept {
    if (this != &o) {
      if (lanes_) lanes_->close_all();
      lanes_ = std::move(o.lanes_);
    }
    return *this;
  }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;
  ~Inbox() {
    if (lanes_) lanes_->close_all();
  }

  // The next message by strict lane priority, waiting while every lane is empty; nothing
  // once all three lanes are closed and empty.
  base::Task<std::optional<Msg>> next() {
    for (;;) {
      auto seen = lanes_->bell.version();
      bool finished = true;
      if (auto m = pick(finished)) co_return m;
      if (finished) co_return std::nullopt;
      co_await lanes_->bell.changed(seen);
    }
  }

  // The next message without waiting, by the same priority.
  std::optional<Msg> try_next() {
    bool finished = true;
    return pick(finished);
  }

private:
  std::optional<Msg> pick(bool& finished) {
    for (auto& q : lanes_->queues) {
      bool was_closed = q.closed();  // read first: a closed lane gets nothing new
      if (auto m = q.try_recv()) return m;
      if (!was_closed) finished = false;
    }
    return std::nullopt;
  }

  std::shared_ptr<detail::Lanes<Msg>> lanes_;
};

// Makes the three lanes with capacities 64, 3 and 4.
template <typename Msg>
std::pair<Outbox<Msg>, Inbox<Msg>> outbox() {
  auto lanes = std::make_shared<detail::Lanes<Msg>>();
  Outbox<Msg> out({LaneSender<Msg>(lanes, 0), LaneSender<Msg>(lanes, 1), LaneSender<Msg>(lanes, 2)});
  return {std::move(out), Inbox<Msg>(std::move(lanes))};
}

// The session writer: takes messages by strict priority, encodes each, and hands the bytes to
// `sender.send(stream, bytes)`, which seals them with the next counter and writes one frame.
// Returns the stream when every lane is closed and drained, or right after a message for
// which `last` holds; an encoding, sealing or write error ends it with that error. A message
// that the sender refuses as too large for a frame is logged and skipped.
template <typename Msg, typename Sender, typename Stream, typename Last>
base::Task<base::Result<Stream>> run_writer(Inbox<Msg> inbox, Sender sender, Stream stream, Last last) {
  for (;;) {
    auto m = co_await inbox.next();
    if (!m) co_return std::move(stream);
    auto bytes = proto::codec::encode(*m);
    auto sent = co_await sender.send(stream, std::span<const std::uint8_t>(bytes));
    if (!sent && proto::frame::refused_too_large(sent.error())) {
      // Too large for one frame: refused before anything was written, so the stream goes on.
      base::log::warn("[session] {} not sent: {}", proto::codec::kind_name(*m), sent.error());
      continue;
    }
    if (!sent) co_return base::fail(std::move(sent).error());
    if (last(*m)) co_return std::move(stream);
  }
}

// A never-waiting sender in front of lane 0. Kept messages (button and key input) are never
// lost to a full lane and never overtake one another: when the lane is full they wait in an
// unbounded overflow that a forwarder task moves into the lane in order. Other messages are
// dropped while the lane is full or while anything waits in the overflow.
template <typename Msg>
class Spill {
public:
  // The spill sender and its forwarder task, which the caller spawns. The forwarder ends when
  // every Spill copy is gone and the overflow is empty, or when lane 0 closes.
  static std::pair<Spill, base::Task<void>> make(LaneSender<Msg> lane) {
    auto shared = std::make_shared<Shared>();
    Spill spill(lane, shared);
    return {std::move(spill), forward(shared, std::move(lane))};
  }

  // Never waits. With `keep` the message is queued behind earlier kept ones if the lane is
  // full; without it the message is dropped in that case.
  void send(Msg m, bool keep) {
    auto pending = shared_->pending.lock();
    if (*pending > 0) {
      if (keep && shared_->overflow.try_send(std::move(m))) ++*pending;
      return;
    }
    if (!keep) {
      lane_.try_send(std::move(m));
      return;
    }
    if (lane_.try_send(Msg(m))) return;
    if (lane_.closed()) return;
    if (shared_->overflow.try_send(std::move(m))) ++*pending;
  }

  // Messages waiting in the overflow.
  [[nodiscard]] std::size_t pending() { return *shared_->pending.lock(); }

private:
  struct Shared {
    base::Channel<Msg> overflow;  // unbounded
    base::Guarded<std::size_t> pending{"spill", std::size_t{0}};
  };
  // Held by every Spill copy; the last one closes the overflow.
  struct Hold {
    explicit Hold(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { shared->overflow.close(); }
    std::shared_ptr<Shared> shared;
  };

  Spill(LaneSender<Msg> lane, std::shared_ptr<Shared> shared)
      : lane_(std::move(lane)), shared_(shared), hold_(std::make_shared<Hold>(std::move(shared))) {}

  static base::Task<void> forward(std::shared_ptr<Shared> shared, LaneSender<Msg> lane) {
    for (;;) {
      auto m = co_await shared->overflow.recv();
      if (!m) co_return;
      if (!co_await lane.send(std::move(*m))) {
        shared->overflow.close();  // later kept messages are dropped
        co_return;
      }
      auto pending = shared->pending.lock();
      --*pending;
    }
  }

  LaneSender<Msg> lane_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Hold> hold_;
};

}  // namespace core::outbox
