#include "core/host/admission/incoming.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/host/admission/prompt.hpp"
#include "core/host/admission/stream_io.hpp"
#include "core/route/host_route.hpp"
#include "core/session/outbox.hpp"
#include "core/trust/access_gate.hpp"
#include "proto/random.hpp"
#include "proto/secure.hpp"
#include "proto/session.hpp"

namespace core::host {

using namespace asio::experimental::awaitable_operators;

using proto::HostMsg;
using proto::secure::AuthError;

namespace {

// The session writer: seals and writes what admission (and later the session) queues, stops
// after a final message (Rejected, Bye) or when every sender is gone, and reports how it ended.
base::Task<void> write_session(outbox::Inbox<HostMsg> inbox, SealedWriter writer,
                               std::shared_ptr<quic::Stream> stream, base::Oneshot<base::Status>::Sender done) {
  auto r = co_await outbox::run_writer(std::move(inbox), std::move(writer), std::move(stream),
                                       [](const HostMsg& m) { return proto::session::is_final(m); });
  done.send(r ? base::Status{} : base::Status(base::fail(std::move(r).error())));
}

base::Task<void> until_closed(quic::Connection connection) { (void)co_await connection.closed(); }

// A rejection: Rejected (dropped when the writer is gone), the writer left to finish, and the
// viewer given its time to close.
base::Task<void> reject(std::optional<HostOutbox>& out, base::Oneshot<base::Status>::Receiver& writer_done,
                        const quic::Connection& connection, proto::RejectReason reason, base::Clock& clock) {
  HostMsg m{HostMsg::Rejected{reason}};
  (void)co_await out->send(outbox::Lane::Control, std::move(m));
  out.reset();
  (void)co_await (writer_done.recv() || clock.sleep(kWriterWait));
  co_await wait_closed(connection, clock, kCloseWait);
}

base::Task<base::Result<route::host::Opened>> open_path(Shared& shared, std::shared_ptr<const Rendezvous> rv,
                                                        proto::Token token) {
  // (Each task is made before it is awaited: no temporary lives across the wait.)
  if (shared.wiring.open_path) {
    auto opening = shared.wiring.open_path(std::move(rv), shared.identity, token, shared.wiring.link);
    co_return co_await std::move(opening);
  }
  auto opening = route::host::open_direct(std::nullopt, *rv, shared.identity, token, shared.wiring.link);
  co_return co_await std::move(opening);
}

std::optional<base::SecretBytes> secret_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return base::SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
}

constexpr proto::Permissions kEverything{true, true, true, true, true, true};

}  // namespace

base::Task<void> wait_closed(const quic::Connection& connection, base::Clock& clock, base::Clock::Duration limit) {
  // Whether it closed, how, or the time ran out makes no difference.
  (void)co_await (until_closed(connection) || clock.sleep(limit));
}

base::Task<base::Status> refuse(const quic::Connection& connection, quic::Stream& stream, Refusal code,
                                base::Clock& clock) {
  // The only thing ever written on a refused stream, and not sealed: the viewer reads it as the
  // handshake's opening byte.
  const std::array<std::uint8_t, 5> frame{1, 0, 0, 0, static_cast<std::uint8_t>(code)};
  if (auto w = co_await stream.write_all(frame); !w) co_return base::fail(std::move(w).error());
  co_await wait_closed(connection, clock, kCloseWait);
  co_return base::Status{};
}

base::Task<base::Status> close_accepted(Admitted a) {
  base::log::info("[host] {} was accepted, but this host serves no sessions; closing", a.viewer_id);
  auto& clock = a.shared->wiring.clock();
  { auto gone = std::move(a.out); }  // the writer sends what is queued and ends
  (void)co_await (a.writer_done.recv() || clock.sleep(kWriterWait));
  a.path.connection.close(0, "bye");
  co_return base::Status{};
}

namespace {

// The admission, with the session it hands the viewer to; the session's writer runs among
// `helpers`.
base::Task<base::Status> admit(std::shared_ptr<Shared> shared, std::shared_ptr<const Rendezvous> rv, proto::Token token,
                               base::TaskGroup& helpers) {
  auto& clock = shared->wiring.clock();

  // The path and the session stream.
  auto opening = open_path(*shared, rv, token);
  auto opened = co_await std::move(opening);
  if (!opened) co_return base::fail(std::move(opened).error());
  route::host::Opened path = std::move(*opened);
  const auto viewer_id = path.peer_id;
  const proto::PublicKey key = path.peer_key;
  if (path.relayed) base::log::info("[host] session with {} runs through the relay", viewer_id);
  auto bi = co_await path.connection.open_bi();
  if (!bi) co_return base::fail(std::move(bi).error());
  auto stream = std::make_shared<quic::Stream>(std::move(*bi));

  // The early refusals.
  auto deciding = DecidingHold::take(shared->deciding);
  if (!deciding) co_return co_await refuse(path.connection, *stream, Refusal::Busy, clock);
  if (std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; }))
    co_return co_await refuse(path.connection, *stream, Refusal::LockedOut, clock);
  if (shared->pins.check(viewer_id, key) == pins::PinCheck::Different) {
    base::log::warn("[host] {} came with another key than before, refused", viewer_id);
    co_return co_await refuse(path.connection, *stream, Refusal::BadIdentity, clock);
  }

  // What the handshake is run with.
  const std::uint64_t host_id = shared->id.lock()->value_or(0);
  const auto grant = shared->grants.peek(key, unix_now(clock));
  std::optional<base::SecretBytes> password;
  if (grant) password = grant->secret;
  else password = secret_of(*shared->password.lock());
  const auto now = clock.now();
  const bool locked = shared->lockout.lock()->locked(key, now);
  bool try_later = shared->cooldown.lock()->active(key, now);
  if (!try_later) try_later = shared->prompt_gate.lock()->closed(now);
  const bool password_only = password.has_value() && shared->password_only.load();

  QuicFrames frames(*stream);
  proto::secure::HostParams params{&shared->identity, key, host_id, std::move(password), locked, try_later,
                                   password_only};
  auto handshake = proto::secure::host_handshake(frames, std::move(params), proto::RandomSource(proto::os_random));
  auto handshake_limit = clock.sleep(kHandshakeLimit);
  auto shaken = co_await (std::move(handshake) || std::move(handshake_limit));
  if (shaken.index() == 1) co_return base::fail("handshake timeout");
  auto hs = std::get<0>(std::move(shaken));
  if (!hs) {
    const auto auth = proto::secure::find_auth_error(hs.error());
    if (!auth) co_return base::fail(std::move(hs).error());
    // A wrong grant secret does not count against the lockout.
    if (*auth == AuthError::WrongPassword && !grant) {
      shared->lockout.lock()->fail(key, clock.now());
      shared->send(HostEvent::AuthFailed{});
    }
    co_await wait_closed(path.connection, clock, kCloseWait);
    co_return base::fail(std::move(hs).error());
  }
  const auto info = hs->viewer;

  // The session's plumbing: the writer, the chat, what the viewer may do.
  auto box = outbox::outbox<HostMsg>();
  std::optional<HostOutbox> out(std::move(box.first));
  auto writer_done = base::Oneshot<base::Status>::make();
  (void)helpers.spawn(write_session(std::move(box.second), SealedWriter{std::move(hs->channel.sender)}, stream,
                                    std::move(writer_done.first)),
                      "host session writer");
  base::Channel<std::string> chat;
  std::optional<ChatOpen> chat_guard(ChatOpen::open(shared->chat, chat));
  const bool capture = shared->allow_capture.load();
  const bool privacy = shared->allow_privacy.load();
  bool unattended = grant ? info.has_password && grant->unattended : info.has_password;
  PreChat pre;
  auto reader = std::make_shared<SessionReader>(
      SessionReader{std::move(hs->channel.receiver), StreamReader{stream}});
  const FrameSource viewer_frames = SessionReader::source(reader);

  // The access ticket, when the host belongs to an organisation.
  const std::optional<proto::AccessPolicy> policy = *shared->access_policy.lock();
  std::optional<access_gate::Admitted> ticket;
  if (policy) {
    HostMsg required{HostMsg::AccessRequired{policy->org}};
    if (!co_await out->send(outbox::Lane::Control, std::move(required)))
      co_return base::fail("the session writer is gone");
    auto reading = read_ticket(viewer_frames, pre, clock);
    auto ticket_limit = clock.sleep(kTicketWait);
    auto read = co_await (std::move(reading) || std::move(ticket_limit));
    auto why = access_gate::Denied::Invalid;  // also when no ticket came, or the stream failed
    if (read.index() == 0 && std::get<0>(read)) {
      auto verdict = access_gate::admit(*policy, *std::get<0>(read), host_id, key, unix_now(clock), unattended);
      if (verdict) ticket = *verdict;
      else why = verdict.error();
    }
    if (!ticket) {
      base::log::warn("[host] {} has no access ticket for this computer: {}", viewer_id,
                      proto::codec::debug_string(why));
      co_await reject(out, writer_done.second, path.connection, proto::RejectReason::AccessDenied, clock);
      co_return base::Status{};
    }
  }

  // The route. A grant that cannot be used up on disk would come back after a restart: it no
  // longer counts (it is gone from memory all the same), and the viewer is taken as one that
  // came without it. Its secret is not the password, so the local user decides.
  bool by_grant = info.has_password && grant;
  if (by_grant) {
    if (auto used = shared->grants.used(key, unix_now(clock)); !used) {
      base::log::warn("[host] {}'s reconnect grant could not be used up, so it does not count: {}", viewer_id,
                      used.error());
      by_grant = false;
      unattended = false;
    }
  }
  proto::Permissions permissions;
  if (by_grant) {
    base::log::info("[host] {} came back after the restart it asked for", viewer_id);
    permissions = grant->perms;
  } else if (grant && info.has_password && (info.errand || password_only || try_later)) {
    // Without the grant this viewer would not have got past the handshake: an errand needs the
    // password, and a host that takes only the password, or whose prompts must wait, asks no one.
    co_await reject(out, writer_done.second, path.connection, proto::RejectReason::Rejected, clock);
    co_return base::Status{};
  } else if (!info.has_password || grant) {
    const quic::Connection connection = path.connection;
    Asker asker{key, info.name, viewer_id};
    std::function<base::Task<void>()> closed = [connection] { return until_closed(connection); };
    auto asking = ask(shared, std::move(asker), std::move(closed), viewer_frames, *out, chat, pre);
    auto outcome = co_await std::move(asking);
    if (auto* accepted = std::get_if<PromptOutcome::Accepted>(&outcome.value)) {
      shared->prompt_gate.lock()->reset();
      permissions = accepted->permissions;
    } else {
      const bool refused = std::holds_alternative<PromptOutcome::Refused>(outcome.value);
      const auto at = clock.now();
      shared->prompt_gate.lock()->strike(at);
      shared->cooldown.lock()->set(key, at, refused ? kRefusedCooldown : kUnansweredCooldown);
      co_await reject(out, writer_done.second, path.connection,
                      refused ? proto::RejectReason::Rejected : proto::RejectReason::NoAnswer, clock);
      co_return base::Status{};
    }
  } else {
    shared->lockout.lock()->clear(key);  // a good unattended password starts the count again
    permissions = kEverything;
  }
  if (ticket) permissions = access_gate::narrow(permissions, ticket->perms);

  // Accepted, and the hand-over. An errand lets the next viewer in at once and has no chat.
  if (info.errand) {
    deciding->release();
    chat_guard.reset();
  }
  // A stop from here on must reach the session, also while it is still being set up.
  const auto kick_seen = shared->kick.version();
  HostMsg accepted{HostMsg::Accepted{}};
  if (!co_await out->send(outbox::Lane::Control, std::move(accepted))) co_return base::fail("the session writer is gone");

  Admitted a{
      .shared = shared,
      .path = std::move(path),
      .stream = std::move(stream),
      .receiver = std::move(reader->receiver),
      .sealer = std::move(hs->channel.sealer),
      .opener = std::move(hs->channel.opener),
      .out = std::move(*out),
      .writer_done = std::move(writer_done.second),
      .chat = chat,
      .chat_guard = std::move(chat_guard),
      .pre = std::move(pre),
      .viewer_id = viewer_id,
      .viewer_key = key,
      .name = info.name,
      .permissions = permissions,
      .unattended = unattended,
      .ticket = ticket.has_value(),
      .ticket_expiry = ticket ? std::optional<std::uint64_t>(ticket->expires) : std::nullopt,
      .capture = capture,
      .privacy = privacy,
      .errand = info.errand,
      .kick_seen = kick_seen,
      .deciding = std::move(*deciding),
  };
  out.reset();
  auto hand_off = shared->wiring.hand_off ? shared->wiring.hand_off : HandOff(close_accepted);
  auto running = hand_off(std::move(a));
  co_return co_await std::move(running);
}

}  // namespace

base::Task<base::Status> incoming(std::shared_ptr<Shared> shared, std::shared_ptr<const Rendezvous> rv,
                                  proto::Token token) {
  // The session's writer ends with the admission: by then the session has had its writer's end
  // (or given up waiting for it) and closed the connection.
  base::TaskGroup helpers(co_await asio::this_coro::executor);
  co_return co_await base::helped_by(helpers, admit(std::move(shared), std::move(rv), token, helpers));
}

}  // namespace core::host
