#include "core/host/session/session.hpp"

#include <algorithm>
#include <random>
#include <stdexcept>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "base/version.hpp"
#include "base/log.hpp"
#include "base/blocking.hpp"
#include "base/short_code.hpp"
#include "base/task_group.hpp"
#include "core/services/desktop/device_name.hpp"
#include "core/services/manage/manage.hpp"

namespace core::host {

using Lane = outbox::Lane;
using base::operator||;
using proto::HostMsg;

// ---------------------------------------------------------------------------------------------
// Capture thread

base::Result<CaptureThread> CaptureThread::start(std::function<void()> body) {
  return start(std::function<void(std::stop_token)>([body = std::move(body)](std::stop_token) { body(); }));
}

base::Result<CaptureThread> CaptureThread::start(std::function<void(std::stop_token)> body) {
  CaptureThread t;
  try {
    t.thread_ = base::Thread("tessaline-capture", std::move(body));
  } catch (const std::system_error& e) {
    return base::fail(base::Error(e.code(), e.what()));
  }
  return t;
}

// ---------------------------------------------------------------------------------------------
// Parts

void SessionPart::handlers(Handlers&) {}

base::Task<void> SessionPart::start(SessionContext&) { co_return; }

base::Task<void> SessionPart::stop(SessionContext&) { co_return; }

base::Task<void> SessionContext::start_capture(CaptureStarter start) {
  auto thread = start(CaptureStart{control(), state.capture, {state.out.lane(Lane::Video), video}, shared().events});
  if (!thread) {
    base::log::warn("[host] capture thread: {}", thread.error());
    HostMsg unavailable{HostMsg::ScreenUnavailable{}};
    (void)co_await control().send(std::move(unavailable));
    co_return;
  }
  capture_thread.emplace(std::move(*thread));
}

// ---------------------------------------------------------------------------------------------
// Helpers

namespace {

// Waits for `task` at most `limit`; false when the limit passed first.
template <typename T>
base::Task<bool> within(base::Task<T> task, base::Clock& clock, base::Clock::Duration limit) {
  auto r = co_await (std::move(task) || clock.sleep(limit));
  co_return r.index() == 0;
}

base::Task<void> never() {
  base::Channel<char> nothing;
  (void)co_await nothing.recv();
}

base::Task<void> writer_end(base::Oneshot<base::Status>::Receiver& done) { (void)co_await done.recv(); }

base::Task<void> until_closed(const quic::Connection& c) { (void)co_await c.closed(); }

base::Task<void> capture_joined(base::Oneshot<bool>::Receiver& joined) { (void)co_await joined.recv(); }

void voice_off(Shared& shared) {
  shared.voice.modify([](VoiceSetting& v) { v.on = false; });
}

std::vector<std::string> manage_offer(const Admitted& a) {
  return manage::available(a.permissions.control, a.permissions.admin);
}

enum class Branch { Loop, Kick, Ticket, Connection };
struct Ending {
  Branch branch = Branch::Loop;
  std::string reason;
};

base::Task<Ending> loop_branch(SessionState& s, const Handlers& h, Frames frames, base::TaskGroup& reads) {
  auto r = co_await message_loop(s, h, std::move(frames), reads);
  if (r) co_return Ending{Branch::Loop, std::move(*r)};
  base::log::debug("[host] session loop ended: {}", r.error());
  co_return Ending{Branch::Loop, std::string(base::short_code(r.error()))};
}

base::Task<Ending> kick_branch(Shared& shared, std::uint64_t seen) {
  (void)co_await shared.kick.changed(seen);
  co_return Ending{Branch::Kick, "host_disconnected"};
}

base::Task<Ending> ticket_branch(std::shared_ptr<std::atomic<std::uint64_t>> cell, base::Clock& clock) {
  co_await ticket_deadline(std::move(cell), clock);
  co_return Ending{Branch::Ticket, "access_revoked"};
}

// A viewer that says goodbye closes the connection right after its Bye, and both can arrive in
// one flight: the loop gets a moment to read what came before the close. Once it has read all
// that, its own read fails and it ends with "connection_lost" too.
base::Task<Ending> connection_branch(const quic::Connection& c, base::Clock& clock) {
  (void)co_await c.closed();
  co_await clock.sleep(kCloseDrain);
  co_return Ending{Branch::Connection, "connection_lost"};
}

// The first of the four ways a session ends; the others are cancelled where they wait. The
// branches are started from a random one, so that none is favoured when several are ready.
base::Task<Ending> end_select(SessionState& s, const Handlers& h, Frames frames, base::TaskGroup& reads,
                              std::uint64_t kick_seen, const quic::Connection& connection) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<base::Task<Ending>>(), asio::deferred));
  std::vector<Op> branches;
  branches.push_back(asio::co_spawn(ex, loop_branch(s, h, std::move(frames), reads), asio::deferred));
  branches.push_back(asio::co_spawn(ex, kick_branch(*s.shared, kick_seen), asio::deferred));
  branches.push_back(asio::co_spawn(ex, ticket_branch(s.ticket_deadline, *s.clock), asio::deferred));
  branches.push_back(asio::co_spawn(ex, connection_branch(connection, *s.clock), asio::deferred));
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::rotate(branches.begin(), branches.begin() + static_cast<std::ptrdiff_t>(rng() % branches.size()),
              branches.end());
  auto [order, errors, endings] = co_await asio::experimental::make_parallel_group(std::move(branches))
                                      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const auto first = order.front();
  if (errors[first]) std::rethrow_exception(errors[first]);
  co_return std::move(endings[first]);
}

// Tells the viewer goodbye on lane 0, allowing a second for room.
base::Task<void> goodbye(HostOutbox& out, base::Clock& clock) {
  HostMsg bye{HostMsg::Bye{}};
  (void)co_await within(out.send(Lane::Control, std::move(bye)), clock, kByeLimit);
}

}  // namespace

base::Task<void> ticket_deadline(std::shared_ptr<std::atomic<std::uint64_t>> cell, base::Clock& clock) {
  if (!cell) {
    co_await never();
    co_return;
  }
  for (;;) {
    const auto now = unix_now(clock);
    const auto expiry = cell->load();
    if (expiry <= now) co_return;
    co_await clock.sleep(std::chrono::seconds(std::min(expiry - now, kLongestSleep)));
  }
}

// ---------------------------------------------------------------------------------------------
// The session

base::Task<SessionEnd> run_session(Admitted& a, const SessionKit& kit) {
  auto ex = co_await asio::this_coro::executor;
  auto& shared = a.shared;
  auto& clock = kit.clock ? *kit.clock : shared->wiring.clock();
  auto& connection = a.path.connection;
  // A kick since admission told the viewer Accepted ends the session; one made before does not.
  const auto kick_seen = a.kick_seen;

  SessionState s{.shared = shared,
                 .clock = &clock,
                 .permissions = a.permissions,
                 .attended = !a.unattended,
                 .viewer_key = a.viewer_key,
                 .out = std::move(a.out),
                 .capture = std::make_shared<CaptureShared>(clock)};
  s.capture->first_picture = a.first_picture;
  SessionContext ctx{.executor = ex,
                     .blocking = *shared->wiring.blocking,
                     .connection = connection,
                     .state = s,
                     .sealer = shared_sealer(std::move(a.sealer)),
                     .sound = base::Channel<SoundItem>(kSoundQueue),
                     .video = base::Channel<HostMsg>(kVideoQueue),
                     .opener = std::move(a.opener),
                     .chat = a.chat};
  auto control = ctx.control();

  // The session's parts, each with its handlers in the session's table.
  std::vector<std::unique_ptr<SessionPart>> parts;
  parts.reserve(kit.parts.size());
  for (const auto& make : kit.parts) parts.push_back(make());
  auto handlers = default_handlers();
  for (auto& part : parts) part->handlers(handlers);

  // The host microphone starts off in every session; the viewer's is heard at full volume.
  voice_off(*shared);
  shared->viewer_volume->store(1.0f);

  // Failed sends are passed over: the writer may be gone already.
  HostMsg hello{HostMsg::Hello{device_name::host_name(), "linux"}};
  (void)co_await control.send(std::move(hello));
  HostMsg version{HostMsg::HostVersion{base::version}};
  (void)co_await control.send(std::move(version));

  input::InjectorParts injector;
  injector.guard = shared->own_window;
  s.injector = std::make_shared<input::InputInjector>(
      input::InputInjector::spawn(s.capture->pointer_display, s.attended, std::move(injector)));
  if (a.ticket_expiry) s.ticket_deadline = std::make_shared<std::atomic<std::uint64_t>>(*a.ticket_expiry);
  for (auto& part : parts) co_await part->start(ctx);
  if (s.permissions.control) {
    HostMsg files{HostMsg::ClipboardFiles{proto::ClipFilesOffer{}}};
    (void)co_await control.send(std::move(files));
  }

  // Running. The loop's frame reads that run ahead of it are the session's own tasks: they have
  // ended once the select is over.
  auto frames = stream_frames(*a.stream, a.receiver);
  base::TaskGroup reads(ex);
  auto ending = co_await base::helped_by(reads, end_select(s, handlers, std::move(frames), reads, kick_seen, connection));
  if (ending.branch == Branch::Kick || ending.branch == Branch::Ticket) {
    shared->grants.revoke(s.viewer_key);
    co_await goodbye(s.out, clock);
  }

  // Teardown, in its fixed order: the parts in reverse (the management jobs go first), then the
  // session's own.
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) co_await (*part)->stop(ctx);
  if (s.text_focus_stop) s.text_focus_stop->store(true);
  voice_off(*shared);
  s.capture->stop.store(true);
  {
    // The session's own senders go, so that the writer ends once it has written what is queued.
    auto gone = std::move(s.out);
    auto lane = std::move(control);
  }
  ctx.video.close();
  ctx.sound.close();
  if (ctx.capture_thread) {
    // A pool thread joins the capture thread; the session waits for that at most 3 s and
    // otherwise leaves the thread to end by itself (the pool thread still joins it then).
    auto joined = base::Oneshot<bool>::make();
    asio::post(ctx.blocking,
               [thread = ctx.capture_thread->take(), done = std::move(joined.first)]() mutable {
                 thread = base::Thread();
                 done.send(true);
               });
    if (!co_await within(capture_joined(joined.second), clock, kCaptureStopLimit))
      base::log::warn("[host] capture thread did not stop in time");
  }
  s.summary.microphone = s.cells->microphone_heard.load();
  s.summary.sound = s.cells->sound_sent.load();
  {
    auto sent = s.sent_files->lock();
    for (auto& f : *sent) s.summary.sent.push_back(std::move(f));
    sent->clear();
  }
  // The injector is let go, not waited for: its thread may be stuck on an X server that does
  // not answer, and the host takes the next viewer only once this teardown is over.
  if (s.injector) s.injector->let_go();
  s.injector.reset();
  // The parts, with what they kept for the session, go last.
  parts.clear();
  co_return SessionEnd{std::move(ending.reason), std::move(s.summary)};
}

// ---------------------------------------------------------------------------------------------
// After acceptance

namespace {

base::Task<base::Status> errand(Admitted a, const SessionKit& kit) {
  auto& clock = kit.clock ? *kit.clock : a.shared->wiring.clock();
  base::log::info("[host] {} on an errand", a.viewer_id);
  auto manage = manage_offer(a);
  base::Status served;
  if (kit.errand) {
    ErrandCall call{stream_frames(*a.stream, a.receiver), a.out.clone(), a.shared->events, a.viewer_id, a.name,
                    a.permissions, std::move(manage), {}, a.shared->wiring.blocking->get_executor()};
    if (auto grants = a.shared->grants.path()) call.refused.push_back(*grants);
    auto r = co_await (kit.errand(std::move(call)) || until_closed(a.path.connection));
    if (r.index() == 0) served = std::move(std::get<0>(r));
  }
  base::log::info("[host] {}'s errand ended", a.viewer_id);
  {
    auto gone = std::move(a.out);
  }
  (void)co_await within(writer_end(a.writer_done), clock, kWriterLimit);
  a.path.connection.close(0, "done");
  co_return served;
}

base::Status writer_gone() { return base::fail("the session writer is gone"); }

}  // namespace

base::Task<base::Status> accepted(Admitted a, std::shared_ptr<const SessionKit> kit) {
  if (!a.shared->wiring.blocking) throw std::invalid_argument("a session without a blocking pool");
  if (a.errand) co_return co_await errand(std::move(a), *kit);
  auto shared = a.shared;
  asio::any_io_executor pool = shared->wiring.blocking->get_executor();
  auto& clock = kit->clock ? *kit->clock : shared->wiring.clock();

  // The chat from before acceptance: the viewer's lines to the application, the local user's
  // to the viewer.
  for (auto& line : std::exchange(a.pre.early, {})) shared->send(HostEvent::Chat{std::move(line)});
  auto held = a.pre.take_held();
  for (auto& line : held) {
    HostMsg chat{HostMsg::Chat{std::move(line)}};
    (void)co_await a.out.send(Lane::Control, std::move(chat));
  }

  HostMsg permissions{HostMsg::Permissions{a.permissions}};
  if (!co_await a.out.send(Lane::Control, std::move(permissions))) co_return writer_gone();
  HostMsg capture{HostMsg::Capture{a.capture}};
  if (!co_await a.out.send(Lane::Control, std::move(capture))) co_return writer_gone();
  auto manage = manage_offer(a);
  if (a.permissions.download) {
    bool print = false;
    try {
      print = co_await base::on_blocking(pool, kit->print_available, "[host] print check");
    } catch (const std::exception&) {
      // Logged by on_blocking: the host is taken not to print.
    }
    if (print) manage.emplace_back("print");
  }
  HostMsg manageable{HostMsg::Manageable{std::move(manage)}};
  if (!co_await a.out.send(Lane::Control, std::move(manageable))) co_return writer_gone();
  if (a.permissions.control) {
    std::vector<wol::Mac> macs;
    try {
      macs = co_await base::on_blocking(pool, kit->macs, "[host] hardware addresses");
    } catch (const std::exception&) {
      // Logged by on_blocking: none are offered.
    }
    if (!macs.empty()) {
      HostMsg::WakeAddresses addresses;
      addresses.macs.assign(macs.begin(), macs.end());
      HostMsg wake{std::move(addresses)};
      if (!co_await a.out.send(Lane::Control, std::move(wake))) co_return writer_gone();
    }
  }

  shared->pins.remember(a.viewer_id, a.viewer_key);
  shared->send(HostEvent::SessionStarted{a.name, a.viewer_id, a.permissions, a.unattended, a.first_picture});
  auto end = co_await run_session(a, *kit);
  a.first_picture.set(true);  // none came: what waited for it goes on

  (void)co_await within(writer_end(a.writer_done), clock, kWriterLimit);
  a.path.connection.close(0, "bye");
  (void)co_await within(until_closed(a.path.connection), clock, kIdleLimit);
  shared->send(HostEvent::SessionEnded{std::move(end.reason), std::move(end.summary)});

  a.chat_guard.reset();
  a.pre = PreChat{};
  a.path.connection = quic::Connection();
  a.deciding.release();
  co_return base::Status{};
}

HandOff session_hand_off(std::shared_ptr<const SessionKit> kit) {
  if (!kit) throw std::invalid_argument("a session hand-off without its kit");
  return [kit](Admitted a) { return accepted(std::move(a), kit); };
}

}  // namespace core::host
