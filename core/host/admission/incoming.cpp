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

// The data path and the session stream of an introduced viewer.
struct Arrival {
  route::host::Opened path;
  std::shared_ptr<quic::Stream> stream;
};

base::Task<base::Result<Arrival>> arrive(Shared& shared, std::shared_ptr<const Rendezvous> rv, proto::Token token) {
  auto opening = open_path(shared, std::move(rv), token);
  auto opened = co_await std::move(opening);
  if (!opened) co_return base::fail(std::move(opened).error());
  route::host::Opened path = std::move(*opened);
  if (path.relayed) base::log::info("[host] session with {} runs through the relay", path.peer_id);
  auto bi = co_await path.connection.open_bi();
  if (!bi) co_return base::fail(std::move(bi).error());
  auto stream = std::make_shared<quic::Stream>(std::move(*bi));
  co_return Arrival{std::move(path), std::move(stream)};
}

// Why a viewer is turned away before the handshake, beyond another admission deciding: the
// all-zero key (a viewer locked out of its own key store), or a key other than the one pinned
// for its ID.
std::optional<Refusal> early_refusal(Shared& shared, std::uint64_t viewer_id, const proto::PublicKey& key) {
  if (std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; })) return Refusal::LockedOut;
  if (shared.pins.check(viewer_id, key) == pins::PinCheck::Different) {
    base::log::warn("[host] {} came with another key than before, refused", viewer_id);
    return Refusal::BadIdentity;
  }
  return std::nullopt;
}

// What the handshake is run with: the reconnect grant (whose secret stands in for the password),
// the password, and whether the viewer is locked out or must come back later.
struct Terms {
  std::uint64_t host_id = 0;
  std::optional<reconnect::Grant> grant;
  std::optional<base::SecretBytes> password;
  bool locked = false;
  bool try_later = false;
  bool password_only = false;
};

Terms terms_for(Shared& shared, const proto::PublicKey& key, base::Clock& clock) {
  Terms t;
  t.host_id = shared.id.lock()->value_or(0);
  t.grant = shared.grants.peek(key, unix_now(clock));
  if (t.grant) t.password = t.grant->secret;
  else t.password = secret_of(*shared.password.lock());
  const auto now = clock.now();
  t.locked = shared.lockout.lock()->locked(key, now);
  t.try_later = shared.cooldown.lock()->active(key, now);
  if (!t.try_later) t.try_later = shared.prompt_gate.lock()->closed(now);
  t.password_only = t.password.has_value() && shared.password_only.load();
  return t;
}

// The handshake within its time limit. A wrong password counts against the lockout (a wrong
// grant secret does not); a failed handshake gives the viewer its time to close.
base::Task<base::Result<proto::secure::HostResult>> shake_hands(Shared& shared, const Arrival& a, Terms& terms,
                                                                base::Clock& clock) {
  QuicFrames frames(*a.stream);
  proto::secure::HostParams params{&shared.identity, a.path.peer_key, terms.host_id, std::move(terms.password),
                                   terms.locked, terms.try_later, terms.password_only};
  auto handshake = proto::secure::host_handshake(frames, std::move(params), proto::RandomSource(proto::os_random));
  auto handshake_limit = clock.sleep(kHandshakeLimit);
  auto shaken = co_await (std::move(handshake) || std::move(handshake_limit));
  if (shaken.index() == 1) co_return base::fail("handshake timeout");
  auto hs = std::get<0>(std::move(shaken));
  if (hs) co_return hs;
  const auto auth = proto::secure::find_auth_error(hs.error());
  if (!auth) co_return base::fail(std::move(hs).error());
  if (*auth == AuthError::WrongPassword && !terms.grant) {
    shared.lockout.lock()->fail(a.path.peer_key, clock.now());
    shared.send(HostEvent::AuthFailed{});
  }
  co_await wait_closed(a.path.connection, clock, kCloseWait);
  co_return base::fail(std::move(hs).error());
}

// One viewer's admission after the handshake: the session's writer and reader, the chat, and
// what the steps below decide.
struct Admission {
  std::shared_ptr<Shared> shared;
  base::Clock& clock;
  Arrival arrival;
  Terms terms;
  proto::secure::ViewerInfo info;
  proto::secure::DatagramSealer sealer;
  proto::secure::DatagramOpener opener;
  std::optional<HostOutbox> out;
  base::Oneshot<base::Status>::Receiver writer_done;
  base::Channel<std::string> chat;
  std::optional<ChatOpen> chat_guard;
  PreChat pre;
  std::shared_ptr<SessionReader> reader;
  FrameSource viewer_frames;
  bool capture = false;
  bool privacy = false;
  bool unattended = false;

  [[nodiscard]] std::uint64_t viewer_id() const { return arrival.path.peer_id; }
  [[nodiscard]] const proto::PublicKey& key() const { return arrival.path.peer_key; }
  // Sends Rejected and lets the writer and the viewer finish.
  base::Task<void> turn_away(proto::RejectReason reason) {
    co_await reject(out, writer_done, arrival.path.connection, reason, clock);
  }
};

// Starts the session's writer on the sealed stream and sets up the rest of the admission's
// plumbing: the chat, the reader of the viewer's frames and the capture and privacy rights.
Admission plumb(std::shared_ptr<Shared> shared, base::Clock& clock, Arrival arrival, Terms terms,
                proto::secure::HostResult hs, base::TaskGroup& helpers) {
  auto box = outbox::outbox<HostMsg>();
  auto writer_done = base::Oneshot<base::Status>::make();
  (void)helpers.spawn(write_session(std::move(box.second), SealedWriter{std::move(hs.channel.sender)}, arrival.stream,
                                    std::move(writer_done.first)),
                      "host session writer");
  auto reader = std::make_shared<SessionReader>(
      SessionReader{std::move(hs.channel.receiver), StreamReader{arrival.stream}});
  const bool unattended = terms.grant ? hs.viewer.has_password && terms.grant->unattended : hs.viewer.has_password;
  Admission a{
      .shared = shared,
      .clock = clock,
      .arrival = std::move(arrival),
      .terms = std::move(terms),
      .info = std::move(hs.viewer),
      .sealer = std::move(hs.channel.sealer),
      .opener = std::move(hs.channel.opener),
      .out = std::move(box.first),
      .writer_done = std::move(writer_done.second),
      .chat = base::Channel<std::string>(),
      .chat_guard = std::nullopt,
      .pre = {},
      .reader = reader,
      .viewer_frames = SessionReader::source(reader),
      .capture = shared->allow_capture.load(),
      .privacy = shared->allow_privacy.load(),
      .unattended = unattended,
  };
  a.chat_guard.emplace(ChatOpen::open(shared->chat, a.chat));
  return a;
}

// The verdict of a step that can turn the viewer away (the rejection already sent).
template <typename T>
struct Verdict {
  bool turned_away = false;
  T value{};
};

// The access ticket, when the host belongs to an organisation: none needed, the ticket's terms,
// or the viewer turned away for having none that admits it here.
base::Task<base::Result<Verdict<std::optional<access_gate::Admitted>>>> check_ticket(Admission& a) {
  const std::optional<proto::AccessPolicy> policy = *a.shared->access_policy.lock();
  if (!policy) co_return Verdict<std::optional<access_gate::Admitted>>{};
  HostMsg required{HostMsg::AccessRequired{policy->org}};
  if (!co_await a.out->send(outbox::Lane::Control, std::move(required))) co_return base::fail("the session writer is gone");
  auto reading = read_ticket(a.viewer_frames, a.pre, a.clock);
  auto ticket_limit = a.clock.sleep(kTicketWait);
  auto read = co_await (std::move(reading) || std::move(ticket_limit));
  auto why = access_gate::Denied::Invalid;  // also when no ticket came, or the stream failed
  if (read.index() == 0 && std::get<0>(read)) {
    auto verdict = access_gate::admit(*policy, *std::get<0>(read), a.terms.host_id, a.key(), unix_now(a.clock),
                                      a.unattended);
    if (verdict) co_return Verdict<std::optional<access_gate::Admitted>>{false, *verdict};
    why = verdict.error();
  }
  base::log::warn("[host] {} has no access ticket for this computer: {}", a.viewer_id(),
                  proto::codec::debug_string(why));
  co_await a.turn_away(proto::RejectReason::AccessDenied);
  co_return Verdict<std::optional<access_gate::Admitted>>{true, std::nullopt};
}

// Uses up the reconnect grant the viewer came back with. A grant that cannot be used up on disk
// would come back after a restart: it no longer counts (it is gone from memory all the same),
// and the viewer is taken as one that came without it. Its secret is not the password, so the
// local user decides.
bool use_grant(Admission& a) {
  if (!a.info.has_password || !a.terms.grant) return false;
  if (auto used = a.shared->grants.used(a.key(), unix_now(a.clock)); !used) {
    base::log::warn("[host] {}'s reconnect grant could not be used up, so it does not count: {}", a.viewer_id(),
                    used.error());
    a.unattended = false;
    return false;
  }
  return true;
}

// Asks the local user; their answer, or the cool-down of a refused or unanswered viewer.
base::Task<Verdict<proto::Permissions>> ask_local_user(Admission& a) {
  const quic::Connection connection = a.arrival.path.connection;
  Asker asker{a.key(), a.info.name, a.viewer_id()};
  std::function<base::Task<void>()> closed = [connection] { return until_closed(connection); };
  auto asking = ask(a.shared, std::move(asker), std::move(closed), a.viewer_frames, *a.out, a.chat, a.pre);
  auto outcome = co_await std::move(asking);
  if (auto* accepted = std::get_if<PromptOutcome::Accepted>(&outcome.value)) {
    a.shared->prompt_gate.lock()->reset();
    co_return Verdict<proto::Permissions>{false, accepted->permissions};
  }
  const bool refused = std::holds_alternative<PromptOutcome::Refused>(outcome.value);
  const auto at = a.clock.now();
  a.shared->prompt_gate.lock()->strike(at);
  a.shared->cooldown.lock()->set(a.key(), at, refused ? kRefusedCooldown : kUnansweredCooldown);
  co_await a.turn_away(refused ? proto::RejectReason::Rejected : proto::RejectReason::NoAnswer);
  co_return Verdict<proto::Permissions>{true, {}};
}

// The route in: the reconnect grant, the local user's answer, or the unattended password.
base::Task<Verdict<proto::Permissions>> choose_route(Admission& a) {
  if (use_grant(a)) {
    base::log::info("[host] {} came back after the restart it asked for", a.viewer_id());
    co_return Verdict<proto::Permissions>{false, a.terms.grant->perms};
  }
  const bool grant = a.terms.grant.has_value();
  if (grant && a.info.has_password && (a.info.errand || a.terms.password_only || a.terms.try_later)) {
    // Without the grant this viewer would not have got past the handshake: an errand needs the
    // password, and a host that takes only the password, or whose prompts must wait, asks no one.
    co_await a.turn_away(proto::RejectReason::Rejected);
    co_return Verdict<proto::Permissions>{true, {}};
  }
  if (!a.info.has_password || grant) co_return co_await ask_local_user(a);
  a.shared->lockout.lock()->clear(a.key());  // a good unattended password starts the count again
  co_return Verdict<proto::Permissions>{false, kEverything};
}

// Tells the viewer Accepted and hands the session (or errand) over. An errand lets the next
// viewer in at once and has no chat.
base::Task<base::Status> hand_over(Admission a, DecidingHold deciding, proto::Permissions permissions,
                                   std::optional<access_gate::Admitted> ticket) {
  if (a.info.errand) {
    deciding.release();
    a.chat_guard.reset();
  }
  // A stop from here on must reach the session, also while it is still being set up.
  const auto kick_seen = a.shared->kick.version();
  HostMsg accepted{HostMsg::Accepted{}};
  if (!co_await a.out->send(outbox::Lane::Control, std::move(accepted))) co_return base::fail("the session writer is gone");

  Admitted admitted{
      .shared = a.shared,
      .path = std::move(a.arrival.path),
      .stream = std::move(a.arrival.stream),
      .receiver = std::move(a.reader->receiver),
      .sealer = std::move(a.sealer),
      .opener = std::move(a.opener),
      .out = std::move(*a.out),
      .writer_done = std::move(a.writer_done),
      .chat = a.chat,
      .chat_guard = std::move(a.chat_guard),
      .pre = std::move(a.pre),
      .viewer_id = a.viewer_id(),
      .viewer_key = a.key(),
      .name = a.info.name,
      .permissions = permissions,
      .unattended = a.unattended,
      .ticket = ticket.has_value(),
      .ticket_expiry = ticket ? std::optional<std::uint64_t>(ticket->expires) : std::nullopt,
      .capture = a.capture,
      .privacy = a.privacy,
      .errand = a.info.errand,
      .kick_seen = kick_seen,
      .deciding = std::move(deciding),
  };
  a.out.reset();
  auto hand_off = a.shared->wiring.hand_off ? a.shared->wiring.hand_off : HandOff(close_accepted);
  auto running = hand_off(std::move(admitted));
  co_return co_await std::move(running);
}

// The admission, with the session it hands the viewer to; the session's writer runs among
// `helpers`.
base::Task<base::Status> admit(std::shared_ptr<Shared> shared, std::shared_ptr<const Rendezvous> rv, proto::Token token,
                               base::TaskGroup& helpers) {
  auto& clock = shared->wiring.clock();

  auto arriving = arrive(*shared, std::move(rv), token);
  auto arrived = co_await std::move(arriving);
  if (!arrived) co_return base::fail(std::move(arrived).error());
  Arrival arrival = std::move(*arrived);

  auto deciding = DecidingHold::take(shared->deciding);
  const auto refusal = deciding ? early_refusal(*shared, arrival.path.peer_id, arrival.path.peer_key) : Refusal::Busy;
  if (refusal) co_return co_await refuse(arrival.path.connection, *arrival.stream, *refusal, clock);

  Terms terms = terms_for(*shared, arrival.path.peer_key, clock);
  auto shaking = shake_hands(*shared, arrival, terms, clock);
  auto hs = co_await std::move(shaking);
  if (!hs) co_return base::fail(std::move(hs).error());

  Admission a = plumb(shared, clock, std::move(arrival), std::move(terms), std::move(*hs), helpers);

  auto checking = check_ticket(a);
  auto ticket = co_await std::move(checking);
  if (!ticket) co_return base::fail(std::move(ticket).error());
  if (ticket->turned_away) co_return base::Status{};

  auto choosing = choose_route(a);
  auto route = co_await std::move(choosing);
  if (route.turned_away) co_return base::Status{};
  proto::Permissions permissions = route.value;
  if (ticket->value) permissions = access_gate::narrow(permissions, ticket->value->perms);

  auto handing = hand_over(std::move(a), std::move(*deciding), permissions, ticket->value);
  co_return co_await std::move(handing);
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
