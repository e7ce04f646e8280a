// The X11 side of the clipboard on xcb: a connection with a hidden window, reading a
// selection (incremental transfers included), answering selection requests, and an owner
// thread that serves what the program put on the clipboard.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

#include "base/error.hpp"

namespace core::clipboard::x11 {

struct FreeEvent {
  void operator()(xcb_generic_event_t* e) const;
};
using Event = std::unique_ptr<xcb_generic_event_t, FreeEvent>;
using Deadline = std::chrono::steady_clock::time_point;

// One connection to an X display, with an unmapped 1x1 input-only window that hears property
// changes on itself.
class Connection {
public:
  // Connects to `display` (":1", …); an empty name means the display named by DISPLAY.
  [[nodiscard]] static base::Result<Connection> open(const std::string& display = {});
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();

  [[nodiscard]] xcb_connection_t* get() const { return c_; }
  [[nodiscard]] xcb_window_t window() const { return window_; }
  // The atom of a name, created when missing; remembered per connection.
  [[nodiscard]] base::Result<xcb_atom_t> atom(std::string_view name);
  // A server timestamp: the time of a zero-length property append on our window.
  [[nodiscard]] base::Result<xcb_timestamp_t> server_time(Deadline deadline);
  // The next event; null when `deadline` passed or `wake_fd` became readable first.
  [[nodiscard]] base::Result<Event> next_event(std::optional<Deadline> deadline, int wake_fd = -1);
  // Puts an event back in front of what next_event gives.
  void keep(Event e) { kept_.push_back(std::move(e)); }
  [[nodiscard]] base::Status flush();
  [[nodiscard]] base::Status check() const;
  // The largest property one request can carry.
  [[nodiscard]] std::size_t max_property_bytes() const;

private:
  Connection(xcb_connection_t* c, xcb_window_t w) : c_(c), window_(w) {}
  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
  std::unordered_map<std::string, xcb_atom_t> atoms_;
  std::deque<Event> kept_;
};

// One target an owner serves.
struct Served {
  xcb_atom_t target = 0;
  xcb_atom_t type = 0;
  std::uint8_t format = 8;
  std::string data;
};

// Answers a selection request from `served` (TARGETS is one of them when offered); another
// selection, a target not served or data too large for one request is refused (property None).
[[nodiscard]] base::Status answer(Connection& c, const xcb_selection_request_event_t& req, xcb_atom_t selection,
                                  std::span<const Served> served);

// Reading one target of a selection.
enum class Outcome { Value, Absent, Busy };
struct Fetched {
  Outcome outcome = Outcome::Absent;
  xcb_atom_t type = 0;
  std::string data;
};
// Converts `selection` to `target` into a property of our window and reads it, following an
// incremental transfer. No answer within `timeout` (or a transfer that stalls that long) is
// busy; a refusal or a broken connection is absent.
[[nodiscard]] Fetched fetch(Connection& c, xcb_atom_t selection, xcb_atom_t target, std::chrono::milliseconds timeout);

// A single bool handed from an owner thread to a caller that waits a bounded time. The first
// answer counts; a copy shares the answer.
class Reply {
public:
  Reply();
  void send(bool value);
  [[nodiscard]] std::optional<bool> wait_for(std::chrono::milliseconds d) const;

private:
  struct State;
  std::shared_ptr<State> s_;
};

// What an owner serves: target names and their bytes (typed as the target itself, except
// text targets of the old kind, typed UTF8_STRING or STRING by name).
struct Offer {
  std::vector<std::pair<std::string, std::string>> targets;
};

// An owner of CLIPBOARD on a thread of its own with its own connection. It serves the offer it
// was last given until another program takes the selection; a new offer claims it again.
class Owner {
public:
  // The owner of `display`'s clipboard; an empty name means the display named by DISPLAY.
  [[nodiscard]] static base::Result<std::shared_ptr<Owner>> start(const std::string& display = {});
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // Replaces the offer and claims the selection with a server timestamp. True once this owner
  // holds the selection; false when it did not within `wait` or its connection broke.
  bool offer(Offer offer, std::chrono::milliseconds wait);
  // The connection broke; the owner serves nothing more.
  [[nodiscard]] bool broken() const;

  struct State;

private:
  Owner() = default;
  std::shared_ptr<State> state_;
};

}  // namespace core::clipboard::x11
