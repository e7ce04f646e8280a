// The far side's scripted viewers, for the host's tests: a host started with host::start against
// the lab, and viewers that reach it the real way: route::viewer::open_direct, the handshake and
// the sealed session stream over loopback QUIC. The routes run on real time; the host core's own
// waits (handshake, ticket, prompt, refusal) run on the virtual clock that the test moves, so
// that long waits take no time. The admission tests and the session tests share it: a viewer
// either ends at Accepted or Rejected, reads the raw opening of the stream, or stays in its
// session on a link.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "core/host/admission/accepted.hpp"
#include "core/host/handle.hpp"
#include "core/host/admission/incoming.hpp"
#include "core/host/admission/stream_io.hpp"
#include "core/route/host_route.hpp"
#include "core/route/trace.hpp"
#include "core/route/viewer_route.hpp"
#include "proto/access.hpp"
#include "proto/hex.hpp"
#include "proto/secure.hpp"
#include "proto/session.hpp"
#include "testing/far_side.hpp"

namespace viewer_test {

// A viewer that stays in its session: the test queues what it says and reads what it got. Both
// sides may be used from any thread.
struct Link {
  base::Channel<ViewerMsg> say;  // closed by the test: the viewer closes the connection
  std::mutex m;
  std::vector<HostMsg> got;  // every opened session message, Accepted and after included
  bool ended = false;        // the host's side of the stream ended (or failed)

  void add(HostMsg msg) {
    std::lock_guard l(m);
    got.push_back(std::move(msg));
  }
  void end() {
    std::lock_guard l(m);
    ended = true;
  }
  [[nodiscard]] std::vector<HostMsg> all() {
    std::lock_guard l(m);
    return got;
  }
  [[nodiscard]] bool over() {
    std::lock_guard l(m);
    return ended;
  }
  // Waits until `n` messages came.
  bool wait_for(std::size_t n) {
    return eventually([&] {
      std::lock_guard l(m);
      return got.size() >= n || ended;
    }) && all().size() >= n;
  }
  // The messages that came after Accepted.
  [[nodiscard]] std::vector<HostMsg> after_accepted() {
    auto a = all();
    auto it = std::find_if(a.begin(), a.end(), [](const HostMsg& msg) { return msg.is<HostMsg::Accepted>(); });
    if (it == a.end()) return {};
    return {std::next(it), a.end()};
  }
};

// What one viewer does.
struct Plan {
  enum class Mode {
    Handshake,        // the handshake, then the session stream until Accepted or Rejected
    RawGate,          // reads the raw bytes of the stream until it ends, never closing first
    SilentAfterGate,  // reads the opening frame, then says nothing
  };
  proto::SigningKey key = proto::SigningKey::generate();
  std::string name = "viewer";
  std::optional<std::string> password{};
  bool errand = false;
  std::optional<proto::AccessTicket> ticket{};  // sent when the host asks for one
  bool waiting = false;                       // sends Waiting after the handshake
  Mode mode = Mode::Handshake;
  // With a link the viewer stays after Accepted: it reads until the host ends the stream and says
  // what the test queues (also before acceptance), until the test closes the link.
  std::shared_ptr<Link> link{};
  // With a link: runs beside it on the viewer's connection with the session's datagram opener
  // and sealer.
  std::function<base::Task<void>(core::quic::Connection, proto::secure::DatagramOpener, proto::secure::DatagramSealer)>
      datagrams{};
  // SilentAfterGate: set once the opening frame has been read; RawGate: once bytes came.
  std::shared_ptr<std::atomic<bool>> gate_read = std::make_shared<std::atomic<bool>>(false);
};

// What the viewer saw.
struct Visit {
  std::optional<proto::secure::AuthError> auth;  // the handshake's refusal
  std::string error;                             // any other failure
  std::vector<HostMsg> got;                      // opened session messages, in order
  std::vector<std::uint8_t> raw;                 // RawGate: every byte before the stream ended

  [[nodiscard]] bool accepted() const { return !got.empty() && got.back().is<HostMsg::Accepted>(); }
  [[nodiscard]] std::optional<proto::RejectReason> rejected() const {
    if (got.empty()) return std::nullopt;
    if (auto* r = got.back().get_if<HostMsg::Rejected>()) return r->reason;
    return std::nullopt;
  }
  [[nodiscard]] std::string outcome() const {
    if (auth) return std::string(proto::secure::auth_code(*auth));
    if (accepted()) return "accepted";
    if (auto r = rejected()) return "rejected " + std::to_string(static_cast<int>(*r));
    if (!error.empty()) return "error: " + error;
    return "nothing";
  }
};

// What the recording hand-off kept of an accepted viewer.
struct Handed {
  std::string name;
  std::uint64_t viewer_id = 0;
  proto::Permissions permissions;
  bool unattended = false;
  bool ticket = false;
  bool errand = false;
  bool deciding = false;    // still held at the hand-off
  bool chat_guard = false;  // the local user's chat box points at it
};

// A linked viewer's two halves: it reads the session until the stream ends, and says what the
// test queues until the link closes.
inline base::Task<void> link_reads(core::quic::Stream& stream, proto::secure::SecureReceiver& receiver, Link& link) {
  for (;;) {
    auto reading = read_sealed<HostMsg>(stream, receiver);
    auto m = co_await std::move(reading);
    if (!m) break;
    link.add(std::move(*m));
  }
  link.end();
}

inline base::Task<void> link_says(core::quic::Stream& stream, proto::secure::SecureSender& sender, Link& link) {
  for (;;) {
    auto m = co_await link.say.recv();
    if (!m) co_return;
    auto sending = send_sealed(stream, sender, *m);
    (void)co_await std::move(sending);
  }
}

inline base::Task<void> linked(core::quic::Stream& stream, proto::secure::Channel& channel, Link& link) {
  using namespace asio::experimental::awaitable_operators;
  // The viewer leaves when the test closes the link, whether or not the host has ended.
  auto reads = [&]() -> base::Task<void> {
    co_await link_reads(stream, channel.receiver, link);
    base::Channel<char> never;
    (void)co_await never.recv();
  };
  (void)co_await (reads() || link_says(stream, channel.sender, link));
}

// Runs `task`, then waits until cancelled.
inline base::Task<void> then_wait(base::Task<void> task) {
  co_await std::move(task);
  base::Channel<char> never;
  (void)co_await never.recv();
}

inline base::Task<Visit> run_visit(std::string server, std::uint64_t host_id, std::shared_ptr<Plan> plan) {
  Visit v;
  core::route::diag::ConnectTrace trace;
  const auto t = real_timings();
  auto opened = co_await core::route::viewer::open_direct(server, host_id, plan->key, trace, std::nullopt, t);
  if (!opened) {
    v.error = "route: " + opened.error().message();
    co_return v;
  }
  auto path = std::move(*opened);
  auto accepted = co_await path.connection.accept_bi();
  if (!accepted) {
    v.error = "stream: " + accepted.error().message();
    co_return v;
  }
  core::quic::Stream stream = std::move(*accepted);
  core::host::QuicFrames io(stream);

  if (plan->mode == Plan::Mode::RawGate) {
    std::array<std::uint8_t, 64> buf{};
    for (;;) {
      auto n = co_await stream.read_some(buf);
      if (!n || *n == 0) break;
      v.raw.insert(v.raw.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      plan->gate_read->store(true);
    }
    path.connection.close();
    co_return v;
  }
  if (plan->mode == Plan::Mode::SilentAfterGate) {
    auto gate = co_await io.read(16);
    if (gate) v.raw = *gate;
    plan->gate_read->store(true);
    auto more = co_await io.read(16);  // ends when the host gives up
    v.error = more ? "the host wrote more" : more.error().message();
    path.connection.close();
    co_return v;
  }

  proto::secure::ViewerParams params{&plan->key, path.peer_key, host_id, plan->name, password_bytes(plan->password),
                                     plan->errand};
  auto channel = co_await proto::secure::viewer_handshake(io, std::move(params), proto::RandomSource(proto::os_random));
  if (!channel) {
    v.auth = proto::secure::find_auth_error(channel.error());
    if (!v.auth) v.error = channel.error().message();
    path.connection.close();
    co_return v;
  }
  if (plan->waiting) {
    ViewerMsg w{ViewerMsg::Waiting{}};
    auto sending = send_sealed(stream, channel->sender, w);
    (void)co_await std::move(sending);
  }
  if (plan->link && plan->datagrams) {
    using namespace asio::experimental::awaitable_operators;
    auto reader = plan->datagrams(path.connection, std::move(channel->opener), std::move(channel->sealer));
    (void)co_await (linked(stream, *channel, *plan->link) || then_wait(std::move(reader)));
    v.got = plan->link->all();
    path.connection.close();
    co_return v;
  }
  if (plan->link) {
    co_await linked(stream, *channel, *plan->link);
    v.got = plan->link->all();
    path.connection.close();
    co_return v;
  }
  for (;;) {
    auto reading = read_sealed<HostMsg>(stream, channel->receiver);
    auto m = co_await std::move(reading);
    if (!m) {
      v.error = m.error().message();
      break;
    }
    v.got.push_back(*m);
    if (m->is<HostMsg::AccessRequired>() && plan->ticket) {
      ViewerMsg ticket{ViewerMsg::AccessTicket{*plan->ticket}};
      auto sending = send_sealed(stream, channel->sender, ticket);
      (void)co_await std::move(sending);
    }
    if (m->is<HostMsg::Accepted>() || m->is<HostMsg::Rejected>()) break;
  }
  path.connection.close();
  co_return v;
}

// The hand-off the tests give the host: keeps what it was handed, lets the writer send
// Accepted, and waits for the viewer to close.
struct HandOffs {
  std::mutex m;
  std::vector<Handed> got;

  void add(Handed h) {
    std::lock_guard l(m);
    got.push_back(std::move(h));
  }
  [[nodiscard]] std::size_t size() {
    std::lock_guard l(m);
    return got.size();
  }
  [[nodiscard]] Handed last() {
    std::lock_guard l(m);
    return got.empty() ? Handed{} : got.back();
  }
};

inline base::Task<base::Status> record(std::shared_ptr<HandOffs> to, core::host::Admitted a) {
  to->add(Handed{a.name, a.viewer_id, a.permissions, a.unattended, a.ticket, a.errand, a.deciding.held(),
                 a.chat_guard.has_value()});
  { auto gone = std::move(a.out); }
  (void)co_await a.writer_done.recv();
  co_await core::host::wait_closed(a.path.connection, a.shared->wiring.clock(), core::host::kCloseWait);
  co_return base::Status{};
}

// The host on the lab, with the test's io threads and clock.
class HostLab : public FarSide {
public:
  struct Options {
    std::optional<std::string> password;
    core::host::HandOff hand_off{};  // empty: the recording hand-off
    core::host::OpenPath open_path{};  // empty: the real route
    std::optional<std::filesystem::path> pins_file{};  // none: pins and grants in memory only
  };

  core::host::EventSender events;
  std::vector<core::host::HostEvent> seen;  // every event taken so far, in order
  proto::SigningKey key = proto::SigningKey::generate();
  std::shared_ptr<HandOffs> handed = std::make_shared<HandOffs>();
  std::shared_ptr<std::atomic<bool>> zero_key = std::make_shared<std::atomic<bool>>(false);
  std::optional<core::host::HostHandle> handle;
  std::uint64_t id = 0;
  base::Clock::Mono online_at;

  HostLab() : HostLab(Options{}) {}
  explicit HostLab(Options o) : FarSide("host-e2e-io") {
    core::host::Wiring w;
    w.executor = io.get_executor();
    w.blocking = &base::Runtime::shared().blocking_pool();
    w.link.clock = &clock;
    w.open_path = [zero = zero_key](std::shared_ptr<const core::Rendezvous> rv, const proto::SigningKey& k,
                                    proto::Token token, const core::route::punch::Timings&) {
      return open_real(std::move(rv), k, token, zero);
    };
    if (o.open_path) w.open_path = o.open_path;
    w.hand_off = o.hand_off ? o.hand_off
                            : core::host::HandOff([to = handed](core::host::Admitted a) { return record(to, std::move(a)); });
    handle.emplace(core::host::start(core::host::HostConfig{server(), o.password, o.pins_file, key}, events,
                                     std::move(w)));
    auto online = next<core::host::HostEvent::Online>();
    id = online ? online->id : 0;
    online_at = vclock.now();
  }
  // A host with this password and the recording hand-off.
  explicit HostLab(std::string password) : HostLab(Options{std::move(password), {}}) {}
  ~HostLab() {
    if (handle) handle->stop();
    handle.reset();
    stop_io();
  }
  HostLab(const HostLab&) = delete;
  HostLab& operator=(const HostLab&) = delete;

  [[nodiscard]] core::host::Shared& shared() { return *handle->shared; }

  // Starts a viewer; the future holds what it saw.
  std::future<Visit> start_visit(Plan plan) {
    auto p = std::make_shared<std::promise<Visit>>();
    auto f = p->get_future();
    asio::co_spawn(asio::make_strand(io), run_visit(server(), id, std::make_shared<Plan>(std::move(plan))),
                   [p](std::exception_ptr e, Visit v) {
                     if (e) p->set_exception(e);
                     else p->set_value(std::move(v));
                   });
    return f;
  }
  // Runs a viewer to its end, then waits until its admission has let go of the host.
  Visit visit(Plan plan) {
    auto f = start_visit(std::move(plan));
    return finish(f);
  }
  Visit finish(std::future<Visit>& f) {
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the viewer did not finish";
      return Visit{};
    }
    auto v = f.get();
    EXPECT_TRUE(idle());
    return v;
  }
  // A viewer with `plan` let in with `perms`: its request answered and its session started
  // (`started` is empty, with the failure added, when either does not come).
  struct Joined {
    std::future<Visit> visit;
    std::optional<core::host::HostEvent::SessionStarted> started;
  };
  Joined join(Plan plan, proto::Permissions perms) {
    Joined j{start_visit(std::move(plan)), std::nullopt};
    auto request = next<core::host::HostEvent::Request>();
    if (!request) {
      ADD_FAILURE() << "no request came";
      return j;
    }
    handle->answer(request->request_id, perms);
    j.started = next<core::host::HostEvent::SessionStarted>();
    if (!j.started) ADD_FAILURE() << "the session did not start";
    return j;
  }
  // No admission holds the host.
  bool idle() {
    return eventually([&] { return !shared().deciding.load(); });
  }

  // The next event of type T (earlier ones of other types are kept in `seen`).
  template <typename T>
  std::optional<T> next() {
    std::optional<T> got;
    eventually([&] {
      while (auto e = events.try_recv()) {
        seen.push_back(*e);
        if (auto* t = e->get_if<T>()) {
          got = *t;
          return true;
        }
      }
      return false;
    });
    return got;
  }
  // The events that came so far, after those already taken.
  std::vector<core::host::HostEvent> drain() {
    std::vector<core::host::HostEvent> out;
    while (auto e = events.try_recv()) {
      seen.push_back(*e);
      out.push_back(std::move(*e));
    }
    return out;
  }

  // Waits until the host sleeps until `t` (asked after `mark`), then moves the clock there.
  void advance_when_asked(std::size_t mark, base::Clock::Mono t) {
    ASSERT_TRUE(eventually([&] { return clock.asked_since(mark, t); })) << "the host never waited for that instant";
    advance_to(t);
  }
  // Moves the virtual clock to `t`, stopping at each of the server link's pings until its
  // answer has come, so that the link stays up however far time moves.
  void advance_to(base::Clock::Mono t) {
    while (vclock.now() < t) {
      const auto since = vclock.now() - online_at;
      const auto tick = online_at + (since / core::host::kPingPeriod + 1) * core::host::kPingPeriod;
      const auto step = std::min(t, tick);
      const auto mark_before = clock.mark();
      vclock.advance(step - vclock.now());
      if (step == tick) {
        ASSERT_TRUE(eventually([&] { return clock.asked_since(mark_before, tick + core::host::kQuietLimit); }))
            << "the server link did not get its pong";
      }
    }
  }

  // A ticket of `org_key`'s organisation for this host and `viewer`, issued now.
  proto::AccessTicket ticket(const proto::SigningKey& org_key, std::uint64_t org, const proto::SigningKey& viewer,
                             proto::AccessPerms perms) const {
    proto::AccessTicket t;
    t.version = 1;
    t.org = org;
    t.host_peer = id;
    t.viewer_key = proto::hex(viewer.public_key());
    t.perms = perms;
    t.issued = core::host::unix_now(clock);
    t.expires = t.issued + 60;
    t.signature = proto::hex(org_key.sign(t.signed_bytes()));
    return t;
  }

private:
  static base::Task<base::Result<core::route::host::Opened>> open_real(std::shared_ptr<const core::Rendezvous> rv,
                                                                      const proto::SigningKey& key,
                                                                      proto::Token token,
                                                                      std::shared_ptr<std::atomic<bool>> zero) {
    const auto t = real_timings();
    auto opening = core::route::host::open_direct(std::nullopt, *rv, key, token, t);
    auto opened = co_await std::move(opening);
    if (opened && zero->load()) opened->peer_key.fill(0);
    co_return opened;
  }
};

}  // namespace viewer_test
