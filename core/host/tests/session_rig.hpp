// A real host session and a scripted viewer on loopback QUIC: two endpoints, the real
// handshake on the session stream, the sealed writer with Accepted queued, then the hand-off
// of the admission record to the session with the rig's kit. The host's state runs on a
// virtual clock; the io_context runs on two threads and every coroutine tree on a strand.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "core/host/session/session.hpp"
#include "core/host/admission/stream_io.hpp"
#include "core/host/tests/host_fixture.hpp"
#include "core/net/datagram_socket.hpp"
#include "core/net/transport.hpp"
#include "testing/run_task.hpp"

namespace host_test {

using core::host::QuicFrames;

inline base::Task<void> run_writer(core::outbox::Inbox<proto::HostMsg> inbox, core::host::SealedWriter side,
                                   std::shared_ptr<core::quic::Stream> stream,
                                   base::Oneshot<base::Status>::Sender done) {
  auto r = co_await core::outbox::run_writer(std::move(inbox), std::move(side), std::move(stream),
                                             [](const proto::HostMsg& m) { return m.is<proto::HostMsg::Bye>(); });
  if (r) done.send(base::Status{});
  else done.send(base::fail(std::move(r).error()));
}

// Waits in real time, on the caller's executor, until `p` holds (a bound against a hang, not a
// measurement: the run's guard ends a scenario that never gets there).
template <typename P>
base::Task<void> until(P p) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!p()) {
    t.expires_after(std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
  }
}

struct SessionRig {
  SessionRig(std::uint64_t host, std::uint64_t viewer_peer) : host_id(host), viewer_id(viewer_peer) {
    kit.clock = &clock;
  }
  SessionRig(const SessionRig&) = delete;
  SessionRig& operator=(const SessionRig&) = delete;

  std::uint64_t host_id;
  std::uint64_t viewer_id;
  asio::io_context io;
  base::VirtualClock clock;
  core::host::EventSender events;
  std::shared_ptr<core::host::Shared> shared = make_shared_state(clock, events);
  proto::SigningKey viewer_key = proto::SigningKey::generate();
  core::host::SessionKit kit;

  // Host side until the hand-off, and the viewer's side.
  core::quic::Endpoint host_ep, viewer_ep;
  core::quic::Connection host_conn, viewer_conn;
  std::shared_ptr<core::quic::Stream> host_stream;
  core::quic::Stream viewer_stream;
  std::optional<proto::secure::Channel> viewer;  // the viewer's keys

  std::atomic<bool> handed_over{false};
  std::optional<base::Status> outcome;
  // The session's task runs on this strand; `drop_session` aborts it where it waits (terminal
  // cancellation), and `dropped` tells that it ended so.
  std::optional<asio::strand<asio::io_context::executor_type>> session_strand;
  asio::cancellation_signal session_cancel;
  std::atomic<bool> dropped{false};

  void drop_session() {
    asio::post(*session_strand, [this] { session_cancel.emit(asio::cancellation_type::terminal); });
  }

  // Runs the scenario on two threads, on a strand; at most 60 s of real time.
  void run_scenario(std::function<base::Task<void>()> scenario) {
    tl_test::run_threaded(io, scenario(), std::chrono::seconds(60));
  }

  // Connects, runs the handshake, starts the writer, queues Accepted and hands the viewer to
  // the session (on a strand of its own) with `fill` applied to the record.
  using Fill = std::function<void(core::host::Admitted&)>;
  base::Task<void> hand_over(proto::Permissions perms, const Fill* fill = nullptr) {
    auto ex = co_await asio::this_coro::executor;
    auto udp = [&] {
      core::transport::udp::socket s(io, core::transport::udp::endpoint(asio::ip::address_v4::loopback(), 0));
      return std::make_shared<core::transport::UdpDatagrams>(std::move(s));
    };
    auto hs = udp();
    auto host = core::transport::host_endpoint_on(hs, ex);
    auto view = core::transport::viewer_endpoint_on(udp(), ex);
    if (!host || !view) throw std::runtime_error("no loopback endpoints");
    host_ep = std::move(*host);
    viewer_ep = std::move(*view);
    auto [h, v] = co_await (core::transport::host_accept(host_ep) &&
                            core::transport::viewer_connect(viewer_ep, hs->local_endpoint()));
    if (!h || !v) throw std::runtime_error("no loopback connection");
    host_conn = *h;
    viewer_conn = *v;

    auto opened = co_await host_conn.open_bi();
    if (!opened) throw std::runtime_error("no session stream");
    host_stream = std::make_shared<core::quic::Stream>(std::move(*opened));
    auto host_side = [&]() -> base::Task<base::Result<proto::secure::HostResult>> {
      QuicFrames frames(*host_stream);
      proto::secure::HostParams p{&shared->identity, viewer_key.public_key(), host_id, std::nullopt, false, false, false};
      co_return co_await proto::secure::host_handshake(frames, std::move(p), proto::RandomSource(proto::os_random));
    };
    auto viewer_side = [&]() -> base::Task<base::Result<proto::secure::Channel>> {
      auto s = co_await viewer_conn.accept_bi();
      if (!s) co_return base::fail(std::move(s).error());
      viewer_stream = std::move(*s);
      QuicFrames frames(viewer_stream);
      proto::secure::ViewerParams p{&viewer_key, shared->identity.public_key(), host_id, "viewer", std::nullopt, false};
      co_return co_await proto::secure::viewer_handshake(frames, std::move(p), proto::RandomSource(proto::os_random));
    };
    auto [hr, vr] = co_await (host_side() && viewer_side());
    if (!hr || !vr) throw std::runtime_error("handshake failed");
    viewer.emplace(std::move(*vr));

    auto [out, inbox] = core::outbox::outbox<proto::HostMsg>();
    auto done = base::Oneshot<base::Status>::make();
    base::spawn_logged(ex,
                       run_writer(std::move(inbox), core::host::SealedWriter{std::move(hr->channel.sender)},
                                  host_stream, std::move(done.first)),
                       "writer");
    const auto kick_seen = shared->kick.version();
    if (!out.try_send(core::outbox::Lane::Control, proto::HostMsg::Accepted{}))
      throw std::runtime_error("Accepted not queued");

    auto deciding = core::host::DecidingHold::take(shared->deciding);
    if (!deciding) throw std::runtime_error("the deciding flag is held");
    base::Channel<std::string> chat;
    core::host::Admitted a{.shared = shared,
                           .path = {{std::move(host_ep), host_conn, false}, viewer_key.public_key(), viewer_id},
                           .stream = host_stream,
                           .receiver = std::move(hr->channel.receiver),
                           .sealer = std::move(hr->channel.sealer),
                           .opener = std::move(hr->channel.opener),
                           .out = std::move(out),
                           .writer_done = std::move(done.second),
                           .chat = chat,
                           .chat_guard = core::host::ChatOpen::open(shared->chat, chat),
                           .pre = {},
                           .viewer_id = viewer_id,
                           .viewer_key = viewer_key.public_key(),
                           .name = "viewer",
                           .permissions = perms,
                           .kick_seen = kick_seen,
                           .deciding = std::move(*deciding)};
    if (fill) (*fill)(a);
    auto kit_copy = std::make_shared<const core::host::SessionKit>(kit);
    session_strand.emplace(asio::make_strand(io));
    asio::co_spawn(*session_strand, core::host::accepted(std::move(a), kit_copy),
                   asio::bind_cancellation_slot(session_cancel.slot(), [this](std::exception_ptr e, base::Status s) {
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const boost::system::system_error& aborted) {
                         if (aborted.code() != asio::error::operation_aborted) throw;
                       }
                       dropped = true;
                     }
                     outcome = std::move(s);
                     handed_over = true;
                   }));
  }

  // Skips the opening messages: up to HostVersion, and ClipboardFiles with control.
  base::Task<void> skip_opening(const proto::Permissions& perms) {
    for (;;) {
      auto m = co_await next();
      if (m.is<proto::HostMsg::HostVersion>()) break;
    }
    if (perms.control) (void)co_await next();  // ClipboardFiles
  }

  // The viewer's next message.
  base::Task<proto::HostMsg> next() {
    QuicFrames frames(viewer_stream);
    auto body = co_await frames.read(proto::secure::stream_limit);
    if (!body) throw std::runtime_error("viewer read: " + body.error().message());
    auto plain = viewer->receiver.open(*body);
    if (!plain) throw std::runtime_error("viewer open: " + plain.error().message());
    auto m = proto::HostMsg::decode(*plain);
    if (!m) throw std::runtime_error("viewer decode: " + m.error().message());
    co_return std::move(*m);
  }

  // Sends one viewer message. Takes the bare message kind by reference: GCC 12 destroys a
  // temporary that owns memory twice when it lives across the caller's co_await, so such kinds
  // are named first.
  template <typename Kind>
  base::Task<void> send(const Kind& kind) {
    const proto::ViewerMsg m{kind};
    auto sealed = viewer->sender.seal(proto::codec::encode(m));
    if (!sealed) throw std::runtime_error("viewer seal: " + sealed.error().message());
    auto w = co_await viewer_stream.write_all(QuicFrames::framed(*sealed));
    if (!w) throw std::runtime_error("viewer write: " + w.error().message());
  }

  // Events until SessionEnded (that one included).
  base::Task<std::vector<core::host::HostEvent>> events_to_end() {
    std::vector<core::host::HostEvent> out;
    for (;;) {
      auto e = co_await events.recv();
      if (!e) co_return out;
      out.push_back(std::move(*e));
      if (out.back().is<core::host::HostEvent::SessionEnded>()) co_return out;
    }
  }

  // Waits until the hand-off has returned.
  base::Task<void> finished() {
    co_await until([this] { return handed_over.load(); });
  }
};

}  // namespace host_test
