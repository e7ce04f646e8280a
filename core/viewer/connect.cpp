#include "core/viewer/connect.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/net/transport.hpp"
#include "core/route/punch.hpp"
#include "core/viewer/loop.hpp"
#include "core/viewer/sound.hpp"
#include "core/viewer/tasks.hpp"
#include "core/viewer/video_in.hpp"
#include "proto/random.hpp"
#include "proto/secure.hpp"

namespace core::viewer {

using namespace asio::experimental::awaitable_operators;
using proto::HostMsg;
using proto::ViewerMsg;
namespace secure = proto::secure;

// ---- route ----

OpenDirect route_open(route::punch::Timings t) {
  return [t](std::string server, std::uint64_t host, const proto::SigningKey& key, route::diag::ConnectTrace& trace,
             bool relays) -> base::Task<base::Result<Opened>> {
    std::optional<route::viewer::Fallback> fallback;
    if (relays) fallback = route::viewer::Fallback{};
    return route::viewer::open_direct(std::move(server), host, key, trace, std::move(fallback), t);
  };
}

bool is_p2p_failed(const base::Error& e) { return transport::is_p2p_failed(e); }

base::Task<base::Result<Opened>> open_direct_retrying(std::string server, std::uint64_t host_id,
                                                      const proto::SigningKey& identity,
                                                      route::diag::ConnectTrace& trace, const OpenDirect& open) {
  auto first = co_await open(server, host_id, identity, trace, true);
  if (first || !is_p2p_failed(first.error())) co_return first;
  base::log::info("[viewer] direct connection failed, trying once more");
  trace.set_retried(true);
  auto second = co_await open(server, host_id, identity, trace, false);
  co_return second;
}

std::string unexpected_first_text(const HostMsg& m) {
  if (auto* g = m.get_if<HostMsg::ReconnectGrant>())
    return fmt::format("ReconnectGrant {{ secret: <hidden>, valid_secs: {} }}", g->valid_secs);
  return proto::codec::debug_string(m);
}

// ---- set-up ----

namespace {

struct Setup {
  Opened path;
  std::shared_ptr<quic::Stream> stream;
  std::optional<secure::Channel> channel;
};

// Closes with a refusal and waits (briefly) until the close has gone out: dropping the endpoint
// at once would often take the close with it, and the host would see only silence.
base::Task<void> refuse(quic::Connection& connection, std::string_view reason, base::Clock& clock) {
  connection.close(0, reason);
  auto closed = connection.closed();
  auto limit = clock.sleep(refusal_settle);
  (void)co_await (std::move(closed) || std::move(limit));
}

base::Task<base::Status> write_msg(secure::SecureSender& sender, quic::Stream& stream, const ViewerMsg& m) {
  auto bytes = proto::codec::encode(m);
  auto sealed = sender.seal(bytes);
  if (!sealed) co_return base::fail(std::move(sealed).error());
  auto all = QuicFrames::framed(*sealed);
  co_return co_await stream.write_all(all);
}

base::Task<base::Result<Setup>> setup_block(const ConnectOptions& o, route::diag::ConnectTrace& trace,
                                            const OpenDirect& open, base::Clock& clock) {
  auto opened = co_await open_direct_retrying(o.server, o.host_id, *o.identity, trace, open);
  if (!opened) co_return base::fail(std::move(opened).error());
  Setup s{std::move(*opened), nullptr, std::nullopt};
  trace.enter(route::diag::handshake);
  if (o.pins && o.pins->check(o.host_id, s.path.peer_key) == pins::PinCheck::Different) {
    base::log::warn("[viewer] {} came with another key than before, refused", o.host_id);
    co_await refuse(s.path.connection, "identity", clock);
    co_return base::fail(secure::auth_error(secure::AuthError::BadIdentity));
  }
  auto accepted = co_await s.path.connection.accept_bi();
  if (!accepted) co_return base::fail(std::move(accepted).error());
  s.stream = std::make_shared<quic::Stream>(std::move(*accepted));
  std::optional<base::SecretBytes> password;
  if (o.password)
    password = base::SecretBytes(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(o.password->data()), o.password->size()));
  QuicFrames io(*s.stream);
  secure::ViewerParams params{o.identity, s.path.peer_key, o.host_id, o.name, std::move(password), false};
  auto channel = co_await secure::viewer_handshake(io, std::move(params), proto::RandomSource(proto::os_random));
  if (!channel) {
    co_await refuse(s.path.connection, "refused", clock);
    co_return base::fail(std::move(channel).error());
  }
  s.channel.emplace(std::move(*channel));
  trace.enter(route::diag::approval);
  co_return s;
}

base::Error refused_answer(proto::RejectReason r) {
  switch (r) {
    case proto::RejectReason::NoAnswer:
      return secure::auth_error(secure::AuthError::NoAnswer);
    case proto::RejectReason::AccessDenied:
      return secure::auth_error(secure::AuthError::AccessDenied);
    default:
      return secure::auth_error(secure::AuthError::Rejected);
  }
}

// One of: a frame (or its failure), a chat line (or the channel's end), the deadline.
using Next = std::variant<base::Result<proto::codec::Bytes>, std::optional<std::string>, std::monostate>;

base::Task<Next> next_event(secure::SecureReceiver& receiver, StreamReader& reader,
                            base::Channel<std::string>* chat, base::Clock& clock, base::Clock::Mono deadline) {
  auto frame = receiver.recv(reader);
  auto limit = clock.sleep_until(deadline);
  if (chat) {
    auto line = chat->recv();
    auto got = co_await (std::move(frame) || std::move(line) || std::move(limit));
    switch (got.index()) {
      case 0:
        co_return Next(std::in_place_index<0>, std::move(std::get<0>(got)));
      case 1:
        co_return Next(std::in_place_index<1>, std::move(std::get<1>(got)));
      default:
        co_return Next(std::in_place_index<2>);
    }
  }
  auto got = co_await (std::move(frame) || std::move(limit));
  if (got.index() == 0) co_return Next(std::in_place_index<0>, std::move(std::get<0>(got)));
  co_return Next(std::in_place_index<2>);
}

base::Task<std::optional<proto::AccessTicket>> ask_provider(const TicketProvider& p, std::uint64_t org,
                                                            base::Clock& clock) {
  auto call = (*p)(org);
  auto limit = clock.sleep(provider_wait);
  auto got = co_await (std::move(call) || std::move(limit));
  if (got.index() == 0) co_return std::move(std::get<0>(got));
  co_return std::nullopt;
}

}  // namespace

base::Task<base::Result<ViewerHandle>> connect(EventSender events, ConnectOptions o, ConnectSeams seams) {
  const Executors ex = seams.session.executors;
  if (!ex.complete()) co_return base::fail("the session's executors are missing");
  auto& clock = *seams.session.clock;
  install_sound(seams.session);
  install_video(seams.session, o.record);
  std::optional<route::diag::ConnectTrace> own_trace;
  route::diag::ConnectTrace* trace = o.trace;
  if (!trace) trace = &own_trace.emplace(clock);
  trace->set_unattended(o.password.has_value());

  Setup s;
  {
    auto block = setup_block(o, *trace, seams.open_direct, clock);
    auto limit = clock.sleep(setup_limit);
    auto got = co_await (std::move(block) || std::move(limit));
    if (got.index() == 1) co_return base::fail(route::punch::server_error(proto::ServerError::Timeout));
    auto& r = std::get<0>(got);
    if (!r) co_return base::fail(std::move(r).error());
    s = std::move(*r);
  }
  auto& channel = *s.channel;
  auto& connection = s.path.connection;

  if (!o.password) {
    emit(events, event::AwaitingApproval{});
    const ViewerMsg waiting{ViewerMsg::Waiting{}};
    auto w = co_await write_msg(channel.sender, *s.stream, waiting);
    if (!w) co_return base::fail(std::move(w).error());
  }

  // The host's first answer.
  StreamReader reader{s.stream};
  std::optional<std::uint64_t> ticket_sent;
  auto deadline = clock.now() + first_answer_wait;
  bool chat_open = o.chat.has_value();
  for (;;) {
    auto next = co_await next_event(channel.receiver, reader, chat_open ? &*o.chat : nullptr, clock, deadline);
    if (next.index() == 2) co_return base::fail(secure::auth_error(secure::AuthError::NoAnswer));
    if (next.index() == 1) {
      auto& line = std::get<1>(next);
      if (!line) {
        chat_open = false;
        continue;
      }
      auto text = proto::session::chat_text(*line);
      if (text.empty()) continue;
      const ViewerMsg chat{ViewerMsg::Chat{std::move(text)}};
      auto w = co_await write_msg(channel.sender, *s.stream, chat);
      if (!w) co_return base::fail(std::move(w).error());
      continue;
    }
    auto& frame = std::get<0>(next);
    if (!frame) co_return base::fail(std::move(frame).error());
    auto m = HostMsg::decode(*frame);
    if (!m) co_return base::fail(std::move(m).error());
    if (m->is<HostMsg::Accepted>()) break;
    if (auto* r = m->get_if<HostMsg::Rejected>()) {
      co_await refuse(connection, "rejected", clock);
      co_return base::fail(refused_answer(r->reason));
    }
    if (auto* c = m->get_if<HostMsg::Chat>()) {
      auto text = proto::session::chat_text(c->text);
      if (!text.empty()) emit(events, event::Chat{std::move(text)});
      continue;
    }
    if (auto* d = m->get_if<HostMsg::StillDeciding>()) {
      deadline = clock.now() + std::chrono::seconds(d->secs) + still_deciding_extra;
      continue;
    }
    if (auto* a = m->get_if<HostMsg::AccessRequired>(); a && !ticket_sent) {
      std::optional<proto::AccessTicket> ticket;
      if (o.tickets) ticket = co_await ask_provider(*o.tickets, a->org, clock);
      if (!ticket) {
        base::log::warn("[viewer] {} asks for an access ticket we cannot get", o.host_id);
        co_await refuse(connection, "no ticket", clock);
        co_return base::fail(secure::auth_error(secure::AuthError::AccessDenied));
      }
      const ViewerMsg presented{ViewerMsg::AccessTicket{std::move(*ticket)}};
      auto w = co_await write_msg(channel.sender, *s.stream, presented);
      if (!w) co_return base::fail(std::move(w).error());
      ticket_sent = a->org;
      continue;
    }
    co_return base::fail(base::Error::format("unexpected first host message {}", unexpected_first_text(*m)));
  }

  // Accepted.
  trace->enter(route::diag::first_frame);
  if (o.pins) o.pins->remember(o.host_id, s.path.peer_key);
  auto cells = std::make_shared<Cells>();
  cells->held.store(o.hold);
  // The session's tasks share one strand: they share the stream, the channel's halves and the
  // loop's parts, as the tasks of one session always did.
  const auto strand = base::serialised(ex.tasks);
  // Owned by the handle from here on; dropped with this computation, it aborts what it started.
  auto group = std::make_shared<base::TaskGroup>(strand);
  const SessionTasks tasks(group);

  base::Channel<SoundItem> sound(sound_capacity);
  tasks.spawn(seams.session.send_sound(connection, std::move(channel.sealer), sound), "sound sender");
  VideoDatagrams video(video_datagram_capacity);
  auto tap = std::make_shared<base::Guarded<std::optional<audio::WavTap>>>("tap");
  auto avsync = std::make_shared<audio::AvSync>();
  tasks.spawn(seams.session.play_sound(connection, std::move(channel.opener), cells, video,
                                       SoundSlots{tap, avsync, o.record}),
              "datagram reader");

  auto [out, inbox] = outbox::outbox<ViewerMsg>();
  auto lane0 = out.lane(outbox::Lane::Control);
  tasks.spawn(seams.session.receive_video(video, cells, lane0, events, o.frame_gate), "video receiver");

  proto::session::ViewerOpening opening{o.stream, o.host_audio, o.show_cursor, o.auto_fps, o.auto_size};
  for (auto& m : proto::session::viewer_opening(opening)) (void)co_await lane0.send(std::move(m));

  base::Channel<bool> writer_done(1);
  auto writer = [](Inbox in, SealedWriter w, std::shared_ptr<quic::Stream> stream,
                   base::Channel<bool> done) -> base::Task<void> {
    auto r = co_await outbox::run_writer(std::move(in), std::move(w), std::move(stream),
                                         [](const ViewerMsg& m) { return m.is<ViewerMsg::Bye>(); });
    if (!r) base::log::debug("[viewer] session writer: {}", r.error());
    (void)done.try_send(true);
  };
  tasks.spawn(writer(std::move(inbox), SealedWriter{channel.sender}, s.stream, writer_done), "session writer");

  if (o.chat) tasks.spawn(chat_task(std::move(*o.chat), lane0), "chat");
  if (o.tickets && ticket_sent)
    tasks.spawn(ticket_task(lane0, *o.tickets, *ticket_sent, o.host_id, clock), "ticket renewal");

  Transfers transfers(out, events, tasks, ex.blocking);
  auto board = seams.clipboard ? seams.clipboard : std::make_shared<clipboard::System>();
  ClipShared clip(clipboard::ClipboardSync(std::move(board), base::Clock::real(), ex.blocking),
                  std::shared_ptr<std::atomic<bool>>(cells, &cells->held));
  LoopParts loop{.stream = s.stream,
                 .receiver = std::move(channel.receiver),
                 .host_key = s.path.peer_key,
                 .events = events,
                 .cells = cells,
                 .lane0 = lane0,
                 .outbox = out,
                 .connection = connection,
                 .endpoint = std::move(s.path.endpoint),
                 .writer_done = writer_done,
                 .tap = tap,
                 .record = o.record,
                 .start_player = seams.session.stream_player,
                 .video = seams.session.stream_video ? seams.session.stream_video(o.frame_gate) : nullptr,
                 .sound = sound,
                 .clock = &clock,
                 .transfers = transfers,
                 .downloads_dir = files::downloads_dir(),
                 .clip = std::make_shared<ClipLoop>(clip, out, events, tasks),
                 .tasks = tasks,
                 .blocking = ex.blocking};

  auto [spill, forwarder] = Spill::make(lane0);
  tasks.spawn(std::move(forwarder), "spill forwarder");
  base::Watch<bool> recording(false), ai_analysis(false);
  tasks.spawn(forward_state(recording, lane0, &ViewerMsg::recording, clock), "recording forwarder");
  tasks.spawn(forward_state(ai_analysis, lane0, &ViewerMsg::ai_analysis, clock), "analysis forwarder");

  // The loop has a group of its own: at its end it stops the session's other tasks and waits
  // for them before it reports Closed.
  base::TaskGroup loop_group(strand);
  loop_group.spawn(session_loop(std::move(loop)), "session loop");

  ViewerHandle::Parts h{out,    std::move(spill), connection,  cells, sound, events, recording, ai_analysis, tap,
                        seams.session.mic_start, s.path.relayed, avsync, transfers, clip, &clock, ex};
  co_return ViewerHandle(std::move(h), ViewerHandle::Owned{std::move(group), std::move(loop_group)});
}

}  // namespace core::viewer
