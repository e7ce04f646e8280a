#include "core/host/control.hpp"

#include <algorithm>
#include <variant>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/short_code.hpp"
#include "base/task_group.hpp"
#include "core/rendezvous/server_io.hpp"
#include "core/route/host_route.hpp"
#include "proto/frame.hpp"
#include "proto/frame_reader.hpp"

namespace core::host {

using namespace asio::experimental::awaitable_operators;

using proto::PeerToServer;
using proto::ServerToPeer;

base::Task<void> StopReceiver::changed() { co_await watch_.changed(seen_); }

base::Task<Waited> stoppable_wait(base::Clock& clock, base::Clock::Duration d, StopReceiver& stop) {
  auto r = co_await (clock.sleep(d) || stop.changed());
  co_return r.index() == 0 ? Waited::Slept : Waited::Stopped;
}

namespace {

base::Task<void> admission(Admit admit, std::shared_ptr<Shared> shared, std::shared_ptr<const Rendezvous> rv,
                           proto::Token token) {
  if (!admit) {
    base::log::warn("[host] a viewer was introduced, but this host admits nobody");
    co_return;
  }
  auto r = co_await admit(std::move(shared), std::move(rv), token);
  if (!r) base::log::info("[host] session ended: {}", r.error());
}

struct Tick {};
struct AskNewId {};
using Event = std::variant<Tick, AskNewId, base::Result<ServerToPeer>>;

struct Serving {
  std::shared_ptr<Shared> shared;
  std::shared_ptr<const Rendezvous> rv;
  base::Channel<Event> events;  // unbounded: the helpers never wait
  bool new_id_asked = false;    // a NewId is queued in `events` and not yet written
  std::uint64_t new_id_seen = 0;
};

// Reads server messages into the loop's queue. A message that does not come within the quiet
// limit ends the connection: the server answers every ping, so the link is dead.
base::Task<void> read_messages(Serving& s, ServerIo::ReadHalf half) {
  auto& clock = s.shared->wiring.clock();
  proto::frame::FrameReader<ServerIo::ReadHalf> reader(std::move(half));
  for (;;) {
    auto r = co_await (reader.next() || clock.sleep(kQuietLimit));
    if (r.index() == 1) {
      s.events.try_send(Event(base::Result<ServerToPeer>(base::fail(
          base::Error(route::punch::server_error(proto::ServerError::Timeout))
              .context(fmt::format("nothing from the server for {} s", kQuietLimit.count()))))));
      break;
    }
    auto m = std::get<0>(std::move(r));
    const bool failed = !m;
    s.events.try_send(Event(std::move(m)));
    if (failed) break;
  }
}

base::Task<void> tick(Serving& s) {
  auto& clock = s.shared->wiring.clock();
  // The first tick was at registration; the first ping goes out one period later.
  auto next = clock.now() + kPingPeriod;
  for (;;) {
    co_await clock.sleep_until(next);
    next += kPingPeriod;
    s.events.try_send(Event(Tick{}));
  }
}

// Several requests for a new ID before the loop writes one count as one.
base::Task<void> watch_new_id(Serving& s) {
  for (;;) {
    auto v = co_await s.shared->new_id.changed(s.new_id_seen);
    if (!v) break;
    // Every change made up to now is answered by this one request.
    s.new_id_seen = s.shared->new_id.version();
    if (s.new_id_asked) continue;
    s.new_id_asked = true;
    s.events.try_send(Event(AskNewId{}));
  }
}

void store_id(Shared& shared, std::uint64_t id) { *shared.id.lock() = id; }

base::Task<base::Error> serve(Serving& s, ServerIo::WriteHalf& out, base::TaskGroup& admissions) {
  for (;;) {
    auto ev = co_await s.events.recv();  // never closed while the loop runs
    if (!ev) co_return base::Error("server connection queue closed");
    if (std::holds_alternative<Tick>(*ev)) {
      const PeerToServer ping{PeerToServer::Ping{}};
      auto w = co_await proto::frame::write_msg(out, ping);
      if (!w) co_return std::move(w).error();
      continue;
    }
    if (std::holds_alternative<AskNewId>(*ev)) {
      s.new_id_asked = false;
      const PeerToServer ask{PeerToServer::NewId{}};
      auto w = co_await proto::frame::write_msg(out, ask);
      if (!w) co_return std::move(w).error();
      continue;
    }
    auto& m = std::get<base::Result<ServerToPeer>>(*ev);
    if (!m) co_return std::move(m).error();
    if (auto* reg = m->get_if<ServerToPeer::Registered>()) {
      store_id(*s.shared, reg->id);
      base::log::info("[host] new id {}", reg->id);
      s.shared->send(HostEvent::Online{reg->id});
      continue;
    }
    if (auto* in = m->get_if<ServerToPeer::Incoming>()) {
      (void)admissions.spawn(admission(s.shared->wiring.admit, s.shared, s.rv, in->token), "host admission");
      continue;
    }
    if (m->is<ServerToPeer::Pong>()) continue;
    if (auto* e = m->get_if<ServerToPeer::Error>()) {
      if (e->value == proto::ServerError::RateLimited) {
        s.shared->send(HostEvent::IdRefused{});
        continue;
      }
      co_return route::punch::server_error(e->value);
    }
    co_return base::Error::format("unexpected server message {}", proto::codec::debug_string(*m));
  }
}

}  // namespace

base::Task<base::Error> control_session(std::shared_ptr<Shared> shared) {
  const auto& t = shared->wiring.link;
  auto rv = co_await Rendezvous::lookup(shared->server);
  if (!rv) co_return std::move(rv).error();
  auto link = co_await route::host::server_connect(*rv, t);
  if (!link) co_return std::move(link).error();
  auto id = co_await route::host::register_(*link, shared->identity, t);
  if (!id) co_return std::move(id).error();
  store_id(*shared, *id);
  base::log::info("[host] online as {}", *id);
  shared->send(HostEvent::Online{*id});

  // The admissions go into the host's group; a link served on its own (without host::start)
  // makes it.
  if (!shared->tasks) {
    asio::any_io_executor admissions = co_await asio::this_coro::executor;
    if (shared->wiring.executor) admissions = shared->wiring.executor;
    shared->tasks.emplace(admissions);
  }
  Serving s{shared, std::make_shared<const Rendezvous>(*rv), base::Channel<Event>(), false, shared->new_id.version()};
  auto halves = std::move(*link).split();
  // The helpers feed the serving loop's queue; they end with it.
  base::TaskGroup helpers(co_await asio::this_coro::executor);
  helpers.spawn(read_messages(s, std::move(halves.first)), "server link reader");
  helpers.spawn(tick(s), "server link ping");
  helpers.spawn(watch_new_id(s), "new id watch");
  co_return co_await base::helped_by(helpers, serve(s, halves.second, *shared->tasks));
}

base::Task<void> control_loop(std::shared_ptr<Shared> shared, StopReceiver stop, LoopSettings settings) {
  auto& clock = shared->wiring.clock();
  Session session = settings.session ? std::move(settings.session) : Session(control_session);
  base::Clock::Duration delay = kFirstDelay;
  for (;;) {
    if (stop.stop()) co_return;
    shared->send(HostEvent::Connecting{});
    const auto start = clock.now();
    auto r = co_await (session(shared) || stop.changed());
    if (r.index() == 1) co_return;
    const auto& error = std::get<0>(r);
    base::log::warn("[host] server connection lost: {}", error);
    const auto code = base::short_code(error);
    shared->send(HostEvent::Offline{std::string(code)});
    if (code == "replaced") co_return;  // the registration went to another connection
    const auto lasted = std::max(clock.now() - start, base::Clock::Duration::zero());
    if (lasted > kLongConnection) delay = kFirstDelay;
    if (co_await stoppable_wait(clock, delay, stop) == Waited::Stopped) co_return;
    delay = std::min<base::Clock::Duration>(delay * 2, kMaxDelay);
  }
}

}  // namespace core::host
