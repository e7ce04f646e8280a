#include "tools/rendezvous-lab/lab.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ssl.hpp>

#include "base/address.hpp"
#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/rendezvous/rendezvous.hpp"
#include "core/rendezvous/server_io.hpp"
#include "proto/codec.hpp"
#include "proto/frame.hpp"
#include "proto/id.hpp"

namespace tools {

using asio::ip::tcp;
using asio::ip::udp;
using proto::codec::Bytes;
using proto::Key32;
using proto::PeerToServer;
using proto::Role;
using proto::ServerError;
using proto::ServerToPeer;
using proto::Token;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t punch_packet_size = 22;
constexpr std::array<std::uint8_t, 4> punch_magic{0x00, 0x51, 0x5A, 0x31};

Bytes framed(const Bytes& body) {
  auto prefix = proto::frame::length_prefix(static_cast<std::uint32_t>(body.size()));
  Bytes out(prefix.size() + body.size());
  std::copy(prefix.begin(), prefix.end(), out.begin());
  std::copy(body.begin(), body.end(), out.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
  return out;
}

Bytes framed(const ServerToPeer& msg) { return framed(proto::codec::encode(msg)); }

ServerToPeer error_msg(ServerError e) { return ServerToPeer::Error{e}; }

// A v4-mapped IPv6 address written as the IPv4 address it carries.
udp::endpoint plain(udp::endpoint ep) {
  if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped())
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()), ep.port()};
  return ep;
}

std::string text_of(const udp::endpoint& ep) { return base::endpoint_text(ep); }

// Message text as a log line quotes it: a long text is cut (at a character boundary), so that
// a huge message makes a short line.
constexpr std::size_t quote_limit = 200;
std::string quoted(std::string text) {
  if (text.size() <= quote_limit) return text;
  auto total = text.size();
  auto cut = quote_limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return fmt::format("{}... ({} characters)", text, total);
}

template <typename T>
std::string quoted_message(const T& msg) {
  return quoted(proto::codec::debug_string(msg));
}

template <typename T>
std::string hex_prefix(const T& bytes) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// An event with a single waiter: notify() wakes the one wait() in progress (or the next one).
class Event {
public:
  explicit Event(asio::any_io_executor ex) : timer_(std::move(ex)) {}
  void notify() {
    set_ = true;
    timer_.cancel();
  }
  // True when notified, false when `limit` passed first.
  base::Task<bool> wait(std::chrono::steady_clock::duration limit) {
    if (!set_) {
      timer_.expires_after(limit);
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    bool was = set_;
    set_ = false;
    co_return was;
  }

private:
  asio::steady_timer timer_;
  bool set_ = false;
};

enum class Outcome { Continue, End, Abort, Hold, Gone };

constexpr const char* no_message = "no message in time";

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Link;

struct Intro {
  Token token{};
  base::Clock::Mono created{};
  Key32 key[2]{};             // by role: viewer, host
  std::uint64_t id[2]{};      // by role
  std::vector<std::string> candidates[2];
  bool answered = false;      // the host's Answer arrived
  bool introduced = false;    // PeerV2 went to the viewer
  bool dropped = false;       // the viewer went before its introduction
  std::optional<udp::endpoint> probe[2];
  std::weak_ptr<Link> waiting[2];  // links waiting for their PeerV2
  struct RelaySide {
    bool proven = false;
    std::weak_ptr<Link> link;
    std::optional<udp::endpoint> relay_addr;
  };
  RelaySide udp_side[2], tcp_side[2];

  [[nodiscard]] bool introducible() const { return answered && probe[0] && probe[1]; }
};

struct Link : std::enable_shared_from_this<Link> {
  Link(core::ServerIo i, const tcp::endpoint& remote, bool t)
      : io(std::move(i)),
        from(plain(udp::endpoint(remote.address(), remote.port()))),
        peer(text_of(from)),
        tls(t),
        out(64),
        wake(io.get_executor()),
        writer_stopped(io.get_executor()) {}

  core::ServerIo io;
  udp::endpoint from;  // where the link came from, as the address a peer is introduced with
  std::string peer;
  bool tls;
  std::shared_ptr<Intro> asked;  // the introduction this viewer link asked for
  base::Channel<Bytes> out;
  Event wake;
  Event writer_stopped;
  bool writer_done = false;
  bool replaced = false;
  std::string what = "link";     // what the link turned out to be, for its log line
  std::string detail;            // how it ended

  void send(const ServerToPeer& msg) { out.try_send(framed(msg)); }
};

struct Lab::Impl {
  explicit Impl(LabConfig c)
      : cfg(std::move(c)), acceptor(io), tls_acceptor(io), udp_socket(io), accept_pause{asio::steady_timer(io), asio::steady_timer(io)},
        purge_timer(io) {
    if (!cfg.clock) cfg.clock = &base::Clock::real();
  }

  // Guarded by mu: cfg switches and rules, ids (read by id_of from other threads).
  mutable std::mutex mu;
  LabConfig cfg;
  std::map<Key32, std::uint64_t> ids;
  std::map<std::uint64_t, Key32> key_of_id;
  std::map<Key32, base::Clock::Mono> last_new_id;

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  tcp::acceptor acceptor;
  tcp::acceptor tls_acceptor;
  udp::socket udp_socket;
  asio::steady_timer accept_pause[2];  // of the plain and the TLS accept loop
  asio::steady_timer purge_timer;
  std::shared_ptr<asio::ssl::context> tls_ctx;
  std::uint16_t port = 0;
  std::optional<std::uint16_t> tls_port;
  bool running = false;

  // Lab thread only.
  std::set<std::shared_ptr<Link>> links;
  std::map<Key32, std::weak_ptr<Link>> standing;
  std::map<Token, std::shared_ptr<Intro>> intros;
  std::map<udp::endpoint, udp::endpoint> relay_routes;
  bool stopping = false;
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> intro_count{0};
  std::atomic<std::size_t> accept_fails{0};

  base::Clock& clock() const { return *cfg.clock; }

  // --- configuration snapshots -----------------------------------------------------------

  std::optional<Misbehaviour> rule_for(Step step, std::optional<Role> role) {
    std::lock_guard l(mu);
    for (auto it = cfg.misbehaviours.begin(); it != cfg.misbehaviours.end(); ++it) {
      if (it->step != step) continue;
      if (it->role && role && *it->role != *role) continue;
      Misbehaviour m = *it;
      if (m.once) cfg.misbehaviours.erase(it);
      return m;
    }
    return std::nullopt;
  }

  struct RelaySwitches {
    bool udp_relay, denied, rate_limited, drop;
  };
  RelaySwitches relay_switches() {
    std::lock_guard l(mu);
    return {cfg.udp_relay, cfg.relay_denied, cfg.relay_rate_limited, cfg.drop_relay_traffic};
  }

  // --- IDs ---------------------------------------------------------------------------------

  std::uint64_t id_for(const Key32& key) {
    std::lock_guard l(mu);
    if (auto it = ids.find(key); it != ids.end()) return it->second;
    // Derived from the key, so that a restarted lab gives a key the same ID again.
    std::array<std::uint8_t, 8> h{};
    crypto_generichash(h.data(), h.size(), key.data(), key.size(), nullptr, 0);
    std::uint64_t v = 0;
    for (auto b : h) v = (v << 8) | b;
    std::uint64_t id = 100'000'000 + v % 900'000'000;
    while (key_of_id.contains(id)) id = id == 999'999'999 ? 100'000'000 : id + 1;
    ids[key] = id;
    key_of_id[id] = key;
    return id;
  }

  // A fresh ID for the key, or nothing when the key asked too recently.
  std::optional<std::uint64_t> new_id_for(const Key32& key) {
    std::lock_guard l(mu);
    auto now = clock().now();
    if (auto it = last_new_id.find(key); it != last_new_id.end() && now - it->second < cfg.new_id_interval)
      return std::nullopt;
    last_new_id[key] = now;
    std::uint64_t id;
    do {
      id = 100'000'000 + randombytes_uniform(900'000'000);
    } while (key_of_id.contains(id));
    if (auto it = ids.find(key); it != ids.end()) key_of_id.erase(it->second);
    ids[key] = id;
    key_of_id[id] = key;
    return id;
  }

  std::optional<Key32> key_with_id(std::uint64_t id) {
    std::lock_guard l(mu);
    auto it = key_of_id.find(id);
    if (it == key_of_id.end()) return std::nullopt;
    return it->second;
  }

  std::shared_ptr<Link> standing_link(const Key32& key) {
    auto it = standing.find(key);
    if (it == standing.end()) return nullptr;
    return it->second.lock();
  }

  bool online(std::uint64_t id) {
    auto key = key_with_id(id);
    return key && standing_link(*key) != nullptr;
  }

  // --- introductions -----------------------------------------------------------------------

  std::shared_ptr<Intro> intro(const Token& token) {
    auto it = intros.find(token);
    if (it == intros.end()) return nullptr;
    if (clock().now() - it->second->created > token_lifetime()) {
      intros.erase(it);
      return nullptr;
    }
    return it->second;
  }

  std::chrono::seconds token_lifetime() {
    std::lock_guard l(mu);
    return cfg.token_lifetime;
  }
  std::chrono::seconds wait_limit() {
    std::lock_guard l(mu);
    return cfg.wait_limit;
  }
  std::chrono::milliseconds probe_wait() {
    std::lock_guard l(mu);
    return cfg.probe_wait;
  }
  // A standing link that sends nothing for this long is taken for gone.
  std::chrono::milliseconds silence_limit() {
    std::lock_guard l(mu);
    return 3 * cfg.ping_interval;
  }

  void purge_intros() {
    auto now = clock().now();
    auto life = token_lifetime();
    std::erase_if(intros, [&](const auto& kv) { return now - kv.second->created > life; });
    intro_count = intros.size();
  }

  // Expired introductions go even when no new request comes.
  base::Task<> purge_loop() {
    while (!stopping) {
      purge_timer.expires_after(1s);
      co_await purge_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!stopping) purge_intros();
    }
  }

  // The viewer's link of `in` has closed. Before the introduction nobody can use the token any
  // more; after it the relays still may, so only what they need stays.
  void viewer_gone(Intro& in) {
    if (!in.introduced) {
      in.dropped = true;
      intros.erase(in.token);
      intro_count = intros.size();
      wake(in.waiting[1]);
    }
    for (auto& c : in.candidates) std::vector<std::string>().swap(c);
    in.waiting[0].reset();
    in.waiting[1].reset();
  }

  static void wake(const std::weak_ptr<Link>& w) {
    if (auto l = w.lock()) l->wake.notify();
  }

  void check_udp_relay(Intro& in) {
    auto& v = in.udp_side[0];
    auto& h = in.udp_side[1];
    if (!(v.proven && h.proven && v.relay_addr && h.relay_addr)) return;
    relay_routes[*v.relay_addr] = *h.relay_addr;
    relay_routes[*h.relay_addr] = *v.relay_addr;
    wake(v.link);
    wake(h.link);
  }

  // --- misbehaviour --------------------------------------------------------------------------

  // Sends `msg` at `step` on link `l`, or what a matching rule says instead.
  Outcome say(Link& l, Step step, std::optional<Role> role, const ServerToPeer& msg) {
    auto rule = rule_for(step, role);
    if (!rule) {
      l.send(msg);
      return Outcome::Continue;
    }
    switch (rule->fault) {
      case Fault::Silence:
        l.detail = "kept silent";
        return Outcome::Hold;
      case Fault::Close:
        l.detail = "closed abruptly";
        return Outcome::Abort;
      case Fault::Oversized: {
        Bytes body(proto::frame::server_limit + 1, 0);
        l.out.try_send(framed(body));
        l.detail = "sent an oversized frame";
        return Outcome::End;
      }
      case Fault::Error:
        l.send(error_msg(rule->error));
        l.detail = fmt::format("answered {} on purpose", proto::server_error_text(rule->error));
        return Outcome::End;
      case Fault::Wrong:
        l.send(rule->replacement.value_or(ServerToPeer(ServerToPeer::Pong{})));
        return Outcome::Continue;
      case Fault::Before:
        l.send(rule->replacement.value_or(ServerToPeer(ServerToPeer::Pong{})));
        l.send(msg);
        return Outcome::Continue;
      case Fault::Alter: {
        auto body = proto::codec::encode(msg);
        body.back() ^= 1;
        l.out.try_send(framed(body));
        return Outcome::Continue;
      }
    }
    return Outcome::Continue;
  }

  // The same for a message pushed to a link whose own conversation is elsewhere.
  void push(Link& l, Step step, std::optional<Role> role, const ServerToPeer& msg) {
    switch (say(l, step, role, msg)) {
      case Outcome::Abort:
        l.io.reset();
        l.out.close();
        break;
      case Outcome::End:
        l.out.close();
        break;
      default:
        break;
    }
  }

  // --- reading -------------------------------------------------------------------------------

  // The next client message. A read failure, an oversized frame or (after answering
  // Error(Protocol)) an undecodable one ends the link.
  base::Task<std::variant<PeerToServer, Outcome>> recv(Link& l, std::optional<std::chrono::steady_clock::duration> limit) {
    base::Result<Bytes> frame = base::fail("no frame");
    if (limit) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(*limit);
      auto r = co_await (proto::frame::read_frame(l.io, proto::frame::server_limit) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1) {
        l.detail = no_message;
        co_return Outcome::End;
      }
      frame = std::move(std::get<0>(r));
    } else {
      frame = co_await proto::frame::read_frame(l.io, proto::frame::server_limit);
    }
    if (!frame) {
      auto code = frame.error().code();
      bool ended = code == std::error_code(boost::system::error_code(asio::error::eof)) ||
                   code == std::error_code(boost::system::error_code(asio::ssl::error::stream_truncated));
      l.detail = ended ? "closed by the client" : quoted(frame.error().message());
      co_return Outcome::Gone;
    }
    auto msg = PeerToServer::decode(*frame, proto::frame::server_limit);
    if (!msg) {
      l.detail = quoted(msg.error().message());
      l.send(error_msg(ServerError::Protocol));
      co_return Outcome::End;
    }
    co_return std::move(*msg);
  }

  // Reads a Proof and checks it against `key` and `nonce`. Nothing on success.
  base::Task<std::optional<Outcome>> expect_proof(Link& l, const Key32& key, const proto::id::Nonce& nonce) {
    auto got = co_await recv(l, wait_limit());
    if (auto* o = std::get_if<Outcome>(&got)) co_return *o;
    auto* proof = std::get<PeerToServer>(got).get_if<PeerToServer::Proof>();
    if (!proof) {
      l.detail = "expected a proof";
      l.send(error_msg(ServerError::Protocol));
      co_return Outcome::End;
    }
    if (!proto::id::verify_registration(key, nonce, proof->signature)) {
      l.detail = "bad proof";
      l.send(error_msg(ServerError::BadProof));
      co_return Outcome::End;
    }
    co_return std::nullopt;
  }

  static proto::id::Nonce fresh_nonce() {
    proto::id::Nonce n;
    randombytes_buf(n.data(), n.size());
    return n;
  }

  // --- conversations -------------------------------------------------------------------------

  base::Task<Outcome> registration(std::shared_ptr<Link> l, PeerToServer::Hello hello) {
    l->what = "registration";
    if (hello.version != proto::protocol_version) {
      l->detail = fmt::format("version {}", hello.version);
      l->send(error_msg(ServerError::VersionMismatch));
      co_return Outcome::End;
    }
    auto nonce = fresh_nonce();
    if (auto o = say(*l, Step::RegisterChallenge, std::nullopt, ServerToPeer::Challenge{nonce}); o != Outcome::Continue)
      co_return o;
    if (auto o = co_await expect_proof(*l, hello.key, nonce)) co_return *o;

    auto id = id_for(hello.key);
    if (auto old = standing_link(hello.key); old && old != l) {
      old->replaced = true;
      old->detail = "replaced by a newer registration";
      old->send(error_msg(ServerError::Replaced));
      old->out.close();
    }
    standing[hello.key] = l;
    l->what = fmt::format("registration of {}", proto::id::format_id(id));
    if (auto o = say(*l, Step::Registered, Role::Host, ServerToPeer::Registered{id}); o != Outcome::Continue) co_return o;

    for (;;) {
      auto got = co_await recv(*l, silence_limit());
      if (auto* o = std::get_if<Outcome>(&got)) {
        if (l->detail == no_message) l->detail = "silent for three ping intervals";
        co_return *o;
      }
      if (l->replaced) co_return Outcome::Gone;
      auto& msg = std::get<PeerToServer>(got);
      if (msg.is<PeerToServer::Ping>()) {
        if (auto o = say(*l, Step::Pong, Role::Host, ServerToPeer::Pong{}); o != Outcome::Continue) co_return o;
      } else if (msg.is<PeerToServer::NewId>()) {
        auto fresh = new_id_for(hello.key);
        ServerToPeer answer = fresh ? ServerToPeer(ServerToPeer::Registered{*fresh}) : error_msg(ServerError::RateLimited);
        if (fresh) l->what = fmt::format("registration of {}", proto::id::format_id(*fresh));
        if (auto o = say(*l, Step::NewIdAnswer, Role::Host, answer); o != Outcome::Continue) co_return o;
      } else if (auto* p = msg.get_if<PeerToServer::Presence>()) {
        if (auto o = presence(*l, *p); o != Outcome::Continue) co_return o;
      } else {
        l->detail = fmt::format("unexpected {}", quoted_message(msg));
        l->send(error_msg(ServerError::Protocol));
        co_return Outcome::End;
      }
    }
  }

  Outcome presence(Link& l, const PeerToServer::Presence& p) {
    std::vector<bool> flags;
    flags.reserve(p.ids.size());
    for (auto id : p.ids) flags.push_back(online(id));
    return say(l, Step::Online, std::nullopt, ServerToPeer::Online{std::move(flags)});
  }

  base::Task<Outcome> presence_link(std::shared_ptr<Link> l, PeerToServer first) {
    l->what = "presence";
    PeerToServer msg = std::move(first);
    for (;;) {
      if (auto* p = msg.get_if<PeerToServer::Presence>()) {
        if (auto o = presence(*l, *p); o != Outcome::Continue) co_return o;
      } else if (msg.is<PeerToServer::Ping>()) {
        if (auto o = say(*l, Step::Pong, std::nullopt, ServerToPeer::Pong{}); o != Outcome::Continue) co_return o;
      } else {
        l->detail = fmt::format("unexpected {}", quoted_message(msg));
        l->send(error_msg(ServerError::Protocol));
        co_return Outcome::End;
      }
      auto got = co_await recv(*l, wait_limit());
      if (auto* o = std::get_if<Outcome>(&got)) co_return *o;
      msg = std::move(std::get<PeerToServer>(got));
    }
  }

  // Completes when the client sends something or closes its link (it should do neither while
  // it waits for the server).
  static base::Task<> client_moved(std::shared_ptr<Link> l) {
    std::array<std::uint8_t, 1> b{};
    (void)co_await l->io.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
  }

  // Waits until the introduction can be made, then sends this role's PeerV2.
  base::Task<Outcome> introduce(std::shared_ptr<Link> l, std::shared_ptr<Intro> in, Role role) {
    int me = int(role), other = 1 - me;
    in->waiting[me] = l;
    if (in->introducible()) wake(in->waiting[other]);
    auto now = std::chrono::steady_clock::now();
    auto deadline = now + token_lifetime();
    auto probe_deadline = now + probe_wait();
    while (!in->introducible()) {
      if (stopping) co_return Outcome::Gone;
      if (in->dropped) {
        l->detail = "the viewer went";
        co_return Outcome::End;
      }
      now = std::chrono::steady_clock::now();
      if (!in->probe[me] && now >= probe_deadline) {
        // No probe from this side: UDP does not pass between it and the server.
        in->probe[me] = l->from;
        base::log::info("[lab] no udp probe from {} (token {}): introduced with its tcp address", l->peer,
                        hex_prefix(in->token));
        if (in->introducible()) {
          wake(in->waiting[other]);
          break;
        }
      }
      if (now >= deadline) {
        l->detail = "no introduction in time";
        co_return Outcome::End;
      }
      auto until = in->probe[me] ? deadline : std::min(deadline, probe_deadline);
      auto woke = co_await (l->wake.wait(until - now) || client_moved(l));
      if (woke.index() == 1) {
        l->detail = "the client went while waiting for its introduction";
        co_return Outcome::Gone;
      }
    }
    ServerToPeer::PeerV2 peer{text_of(*in->probe[other]), in->candidates[other], in->key[other], in->id[other]};
    if (role == Role::Viewer) in->introduced = true;
    if (auto o = say(*l, Step::PeerV2, role, peer); o != Outcome::Continue) co_return o;
    l->detail = fmt::format("introduced to {}", text_of(*in->probe[other]));
    co_return Outcome::End;
  }

  base::Task<Outcome> viewer(std::shared_ptr<Link> l, PeerToServer::ConnectV2 req) {
    l->what = fmt::format("viewer for {}", proto::id::format_id(req.host));
    if (req.version != proto::protocol_version) {
      l->detail = fmt::format("version {}", req.version);
      l->send(error_msg(ServerError::VersionMismatch));
      co_return Outcome::End;
    }
    auto nonce = fresh_nonce();
    if (auto o = say(*l, Step::ConnectChallenge, Role::Viewer, ServerToPeer::Challenge{nonce}); o != Outcome::Continue)
      co_return o;
    if (auto o = co_await expect_proof(*l, req.key, nonce)) co_return *o;

    auto host_key = key_with_id(req.host);
    auto host = host_key ? standing_link(*host_key) : nullptr;
    if (!host) {
      l->detail = "host offline";
      l->send(error_msg(ServerError::HostOffline));
      co_return Outcome::End;
    }
    purge_intros();
    auto in = std::make_shared<Intro>();
    randombytes_buf(in->token.data(), in->token.size());
    in->created = clock().now();
    in->key[0] = req.key;
    in->id[0] = id_for(req.key);
    in->candidates[0] = req.candidates;
    in->key[1] = *host_key;
    in->id[1] = req.host;
    intros[in->token] = in;
    intro_count = intros.size();
    l->asked = in;
    l->what += fmt::format(", token {}", hex_prefix(in->token));

    if (auto o = say(*l, Step::Token, Role::Viewer, ServerToPeer::Token{in->token}); o != Outcome::Continue) co_return o;
    push(*host, Step::Incoming, Role::Host, ServerToPeer::Incoming{in->token});
    co_return co_await introduce(l, in, Role::Viewer);
  }

  base::Task<Outcome> answer(std::shared_ptr<Link> l, PeerToServer::Answer a) {
    l->what = fmt::format("host answer, token {}", hex_prefix(a.token));
    auto in = intro(a.token);
    if (!in) {
      l->detail = "unknown token";
      l->send(error_msg(ServerError::UnknownToken));
      co_return Outcome::End;
    }
    in->answered = true;
    in->candidates[1] = std::move(a.candidates);
    co_return co_await introduce(l, in, Role::Host);
  }

  // The common start of both relay requests: token, challenge, proof, refusals.
  base::Task<std::variant<std::shared_ptr<Intro>, Outcome>> relay_start(Link& l, const Token& token, std::uint8_t role,
                                                                        std::optional<Key32> key, bool tcp) {
    if (role > 1) {
      l.detail = fmt::format("role {}", role);
      l.send(error_msg(ServerError::Protocol));
      co_return Outcome::End;
    }
    auto in = intro(token);
    if (!in) {
      l.detail = "unknown token";
      l.send(error_msg(ServerError::UnknownToken));
      co_return Outcome::End;
    }
    auto nonce = fresh_nonce();
    auto step = tcp ? Step::TcpRelayChallenge : Step::RelayChallenge;
    if (auto o = say(l, step, Role(role), ServerToPeer::Challenge{nonce}); o != Outcome::Continue) co_return o;
    // A TCP relay names its key; it must be the key the introduction knows for that role.
    const Key32& expected = in->key[role];
    if (key && *key != expected) {
      l.detail = "key differs from the introduction's";
      l.send(error_msg(ServerError::BadProof));
      co_return Outcome::End;
    }
    if (auto o = co_await expect_proof(l, expected, nonce)) co_return *o;
    auto sw = relay_switches();
    std::optional<ServerError> refusal;
    if (sw.rate_limited) refusal = ServerError::RateLimited;
    else if (sw.denied) refusal = ServerError::RelayDenied;
    else if (!tcp && !sw.udp_relay) refusal = ServerError::UdpRelayUnavailable;
    if (refusal) {
      l.detail = fmt::format("refused: {}", proto::server_error_text(*refusal));
      l.send(error_msg(*refusal));
      co_return Outcome::End;
    }
    co_return in;
  }

  base::Task<Outcome> udp_relay(std::shared_ptr<Link> l, PeerToServer::Relay req) {
    l->what = fmt::format("udp relay ({}), token {}", req.role == 1 ? "host" : "viewer", hex_prefix(req.token));
    auto started = co_await relay_start(*l, req.token, req.role, std::nullopt, false);
    if (auto* o = std::get_if<Outcome>(&started)) co_return *o;
    auto in = std::get<std::shared_ptr<Intro>>(started);
    int me = req.role;
    auto& side = in->udp_side[me];
    side.proven = true;
    side.link = l;
    check_udp_relay(*in);
    auto ready = [&] { return in->udp_side[0].proven && in->udp_side[1].proven && in->udp_side[0].relay_addr &&
                              in->udp_side[1].relay_addr; };
    auto deadline = std::chrono::steady_clock::now() + wait_limit();
    while (!ready()) {
      if (stopping) co_return Outcome::Gone;
      auto left = deadline - std::chrono::steady_clock::now();
      if ((left <= 0s || !co_await l->wake.wait(left)) && !ready()) {
        l->detail = "the other side did not come";
        co_return Outcome::End;
      }
    }
    if (auto o = say(*l, Step::RelayReady, Role(me), ServerToPeer::RelayReady{}); o != Outcome::Continue) co_return o;
    l->detail = fmt::format("relaying {} <-> {}", text_of(*in->udp_side[me].relay_addr),
                            text_of(*in->udp_side[1 - me].relay_addr));
    co_return Outcome::End;
  }

  base::Task<Outcome> tcp_relay(std::shared_ptr<Link> l, PeerToServer::TcpRelay req) {
    l->what = fmt::format("tcp relay ({}), token {}", req.role == 1 ? "host" : "viewer", hex_prefix(req.token));
    auto started = co_await relay_start(*l, req.token, req.role, req.key, true);
    if (auto* o = std::get_if<Outcome>(&started)) co_return *o;
    auto in = std::get<std::shared_ptr<Intro>>(started);
    int me = req.role, other = 1 - me;
    in->tcp_side[me].proven = true;
    in->tcp_side[me].link = l;
    wake(in->tcp_side[other].link);
    auto deadline = std::chrono::steady_clock::now() + wait_limit();
    while (!(in->tcp_side[other].proven && in->tcp_side[other].link.lock())) {
      if (stopping) co_return Outcome::Gone;
      auto left = deadline - std::chrono::steady_clock::now();
      if ((left <= 0s || !co_await l->wake.wait(left)) && !in->tcp_side[other].proven) {
        l->detail = "the other side did not come";
        co_return Outcome::End;
      }
    }
    auto partner = in->tcp_side[other].link.lock();
    if (!partner) {
      l->detail = "the other side went away";
      co_return Outcome::End;
    }
    if (auto o = say(*l, Step::TcpRelayReady, Role(me), ServerToPeer::RelayReady{}); o != Outcome::Continue) co_return o;
    l->detail = fmt::format("piped to {}", partner->peer);
    in.reset();

    // Pipe: what this client sends goes to the partner's writer. When this side ends, the
    // partner's sending direction is ended; this link closes once the partner has ended ours.
    bool drop = relay_switches().drop;
    std::array<std::uint8_t, 16384> buf{};
    std::uint64_t moved = 0;
    for (;;) {
      auto [ec, n] = co_await l->io.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      moved += n;
      if (drop) continue;
      if (!co_await partner->out.send(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)))) break;
    }
    partner->out.close();
    l->detail += fmt::format(", {} bytes", moved);
    if (!l->writer_done) co_await l->writer_stopped.wait(std::chrono::hours(24));
    co_return Outcome::Gone;
  }

  base::Task<Outcome> conversation(std::shared_ptr<Link> l) {
    auto got = co_await recv(*l, wait_limit());
    if (auto* o = std::get_if<Outcome>(&got)) co_return *o;
    auto& msg = std::get<PeerToServer>(got);
    if (auto* m = msg.get_if<PeerToServer::Hello>()) co_return co_await registration(l, *m);
    if (auto* m = msg.get_if<PeerToServer::ConnectV2>()) co_return co_await viewer(l, std::move(*m));
    if (auto* m = msg.get_if<PeerToServer::Answer>()) co_return co_await answer(l, std::move(*m));
    if (auto* m = msg.get_if<PeerToServer::Relay>()) co_return co_await udp_relay(l, std::move(*m));
    if (auto* m = msg.get_if<PeerToServer::TcpRelay>()) co_return co_await tcp_relay(l, std::move(*m));
    if (msg.is<PeerToServer::Presence>() || msg.is<PeerToServer::Ping>()) co_return co_await presence_link(l, std::move(msg));
    l->detail = fmt::format("unexpected first message {}", quoted_message(msg));
    l->send(error_msg(ServerError::Protocol));
    co_return Outcome::End;
  }

  // --- links -----------------------------------------------------------------------------

  base::Task<> writer(std::shared_ptr<Link> l) {
    while (auto bytes = co_await l->out.recv()) {
      auto [ec, n] = co_await asio::async_write(l->io, asio::buffer(*bytes), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    l->out.close();
    (void)co_await l->io.shutdown();
    l->writer_done = true;
    l->writer_stopped.notify();
  }

  // Reads and drops what the client still sends, until it closes or `limit` passes.
  static base::Task<> read_to_end(std::shared_ptr<Link> l) {
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
      auto [ec, n] = co_await l->io.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }
  static base::Task<> drain(std::shared_ptr<Link> l, std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    co_await (read_to_end(l) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }

  base::Task<> serve(std::shared_ptr<Link> l) {
    links.insert(l);
    ++open;
    base::spawn_logged(io.get_executor(), writer(l), "[lab] link writer");
    Outcome how = co_await conversation(l);
    // A host whose conversation ended is offline from now on, not after the link's last words.
    for (auto it = standing.begin(); it != standing.end();) {
      auto s = it->second.lock();
      it = (!s || s == l) ? standing.erase(it) : std::next(it);
    }
    switch (how) {
      case Outcome::Abort:
        l->io.reset();
        l->out.close();
        break;
      case Outcome::Hold:
        co_await drain(l, std::chrono::hours(24));
        l->out.close();
        break;
      default:
        l->out.close();
        if (!l->writer_done) co_await l->writer_stopped.wait(10s);
        if (how != Outcome::Gone) co_await drain(l, 5s);
        break;
    }
    l->io.close();
    if (l->asked) viewer_gone(*l->asked);
    l->asked.reset();
    base::log::info("[lab] {} {} {}: {}", l->tls ? "tls" : "tcp", l->peer, l->what,
                    l->detail.empty() ? "closed" : l->detail);
    links.erase(l);
    --open;
  }

  base::Task<> accept_loop(tcp::acceptor& acc, bool tls) {
    auto& timer = accept_pause[tls ? 1 : 0];
    std::chrono::milliseconds pause{0};
    for (;;) {
      auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
        // Out of file descriptors (or memory): the connection stays queued and the next accept
        // would fail at once, so wait before trying again.
        ++accept_fails;
        pause = std::clamp(2 * pause, std::chrono::milliseconds(100), std::chrono::milliseconds(1000));
        base::log::info("[lab] accept failed: {}; trying again in {} ms", ec.message(), pause.count());
        timer.expires_after(pause);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (stopping) co_return;
        continue;
      }
      pause = std::chrono::milliseconds(0);
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      auto remote = sock.remote_endpoint(ignored);
      if (!tls) {
        base::spawn_logged(io.get_executor(),
                           serve(std::make_shared<Link>(core::ServerIo(std::move(sock)), remote, false)), "[lab] link");
      } else {
        base::spawn_logged(io.get_executor(), tls_handshake(std::move(sock), remote), "[lab] tls handshake");
      }
    }
  }

  base::Task<> tls_handshake(tcp::socket sock, tcp::endpoint remote) {
    auto peer = base::endpoint_text(remote.address(), remote.port());
    core::ServerIo::Tls stream(std::move(sock), *tls_ctx);
    asio::steady_timer timer(io);
    timer.expires_after(wait_limit());
    auto r = co_await (stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() != 0 || std::get<0>(std::get<0>(r))) {
      base::log::info("[lab] tls {}: handshake failed", peer);
      co_return;
    }
    base::spawn_logged(io.get_executor(),
                       serve(std::make_shared<Link>(core::ServerIo(std::move(stream), tls_ctx), remote, true)), "[lab] link");
  }

  // --- UDP -----------------------------------------------------------------------------------

  void on_datagram(const udp::endpoint& from_raw, std::span<const std::uint8_t> d) {
    auto from = plain(from_raw);
    if (d.size() == punch_packet_size && std::equal(punch_magic.begin(), punch_magic.end(), d.begin()) &&
        (d[4] == 1 || d[4] == 4) && d[5] <= 1) {
      Token token;
      std::copy(d.begin() + 6, d.end(), token.begin());
      int role = d[5];
      auto in = intro(token);
      if (!in) return;
      if (d[4] == 1) {  // Probe: the address the other side is told
        if (in->probe[role] != from) in->probe[role] = from;
        if (in->introducible()) {
          wake(in->waiting[0]);
          wake(in->waiting[1]);
        }
      } else {  // RelayProbe: the relay socket of that side
        in->udp_side[role].relay_addr = from_raw;
        check_udp_relay(*in);
      }
      return;
    }
    auto route = relay_routes.find(from_raw);
    if (route == relay_routes.end()) return;
    if (relay_switches().drop) return;
    boost::system::error_code ignored;
    udp_socket.send_to(asio::buffer(d.data(), d.size()), route->second, 0, ignored);
  }

  base::Task<> udp_loop() {
    std::array<std::uint8_t, 65536> buf{};
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await udp_socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (!udp_socket.is_open() || ec == asio::error::operation_aborted) co_return;
        continue;
      }
      on_datagram(from, std::span<const std::uint8_t>(buf.data(), n));
    }
  }
};

// ---------------------------------------------------------------------------------------------

Lab::Lab(LabConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}
Lab::~Lab() { stop(); }

base::Status Lab::start() {
  auto& m = *impl_;
  if (m.running) return base::fail("already running");
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(m.cfg.host, ec);
  if (ec) return base::failf("listen address {}: {}", m.cfg.host, ec.message());

  // TCP and UDP on the same port number: with port 0, retry until a free TCP port is also free
  // for UDP (and the TLS port above it, when TLS is served).
  const bool wants_tls = !m.cfg.tls_cert_chain_pem.empty() || !m.cfg.tls_key_pem.empty();
  for (int attempt = 0;; ++attempt) {
    m.acceptor = tcp::acceptor(m.io);
    m.udp_socket = udp::socket(m.io);
    tcp::endpoint tep(addr, m.cfg.port);
    m.acceptor.open(tep.protocol(), ec);
    if (!ec) m.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) m.acceptor.bind(tep, ec);
    if (!ec) m.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::failf("tcp listen on {}: {}", base::endpoint_text(addr, m.cfg.port), ec.message());
    m.port = m.acceptor.local_endpoint().port();
    udp::endpoint uep(addr, m.port);
    m.udp_socket.open(uep.protocol(), ec);
    if (!ec) m.udp_socket.bind(uep, ec);
    if (ec) {
      if (m.cfg.port != 0 || attempt > 50)
        return base::failf("udp listen on {}: {}", base::endpoint_text(addr, m.port), ec.message());
      continue;
    }
    if (!wants_tls) break;
    // TLS on the port above unless told otherwise; with port 0 that one must be free too.
    std::uint16_t tp = m.cfg.tls_port ? m.cfg.tls_port : static_cast<std::uint16_t>(m.port + 1);
    tcp::endpoint tls_ep(addr, tp);
    m.tls_acceptor = tcp::acceptor(m.io);
    m.tls_acceptor.open(tls_ep.protocol(), ec);
    if (!ec) m.tls_acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) m.tls_acceptor.bind(tls_ep, ec);
    if (!ec) m.tls_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    if (m.cfg.port != 0 || m.cfg.tls_port != 0 || attempt > 50)
      return base::failf("tls listen on {}: {}", base::endpoint_text(addr, tp), ec.message());
  }

  if (wants_tls) {
    m.tls_ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    m.tls_ctx->use_certificate_chain(asio::buffer(m.cfg.tls_cert_chain_pem), ec);
    if (ec) return base::failf("tls certificate: {}", ec.message());
    m.tls_ctx->use_private_key(asio::buffer(m.cfg.tls_key_pem), asio::ssl::context::pem, ec);
    if (ec) return base::failf("tls key: {}", ec.message());
    m.tls_port = m.tls_acceptor.local_endpoint().port();
  }

  m.work.emplace(m.io.get_executor());
  auto ex = m.io.get_executor();
  base::spawn_logged(ex, m.accept_loop(m.acceptor, false), "[lab] accept loop");
  if (m.tls_ctx) base::spawn_logged(ex, m.accept_loop(m.tls_acceptor, true), "[lab] tls accept loop");
  base::spawn_logged(ex, m.udp_loop(), "[lab] udp loop");
  base::spawn_logged(ex, m.purge_loop(), "[lab] purge loop");
  m.running = true;
  m.thread = std::thread([&m] { m.io.run(); });
  base::log::info("[lab] serving tcp and udp on {}{}", base::endpoint_text(addr, m.port),
                  m.tls_port ? fmt::format(", tls on port {}", *m.tls_port) : std::string());
  return {};
}

void Lab::stop() {
  auto& m = *impl_;
  if (!m.running) return;
  m.running = false;
  asio::post(m.io, [&m] {
    m.stopping = true;
    boost::system::error_code ignored;
    m.acceptor.close(ignored);
    m.tls_acceptor.close(ignored);
    m.udp_socket.close(ignored);
    for (auto& t : m.accept_pause) t.cancel();
    m.purge_timer.cancel();
    for (auto& l : m.links) {
      l->io.close();
      l->out.close();
      l->wake.notify();
      l->writer_stopped.notify();
    }
  });
  m.work.reset();
  m.thread.join();
}

std::uint16_t Lab::port() const { return impl_->port; }
std::optional<std::uint16_t> Lab::tls_port() const { return impl_->tls_port; }

void Lab::misbehave(Misbehaviour rule) {
  std::lock_guard l(impl_->mu);
  impl_->cfg.misbehaviours.push_back(std::move(rule));
}

void Lab::clear_misbehaviour() {
  std::lock_guard l(impl_->mu);
  impl_->cfg.misbehaviours.clear();
}

void Lab::set_relays(bool udp_relay, bool relay_denied, bool relay_rate_limited, bool drop_relay_traffic) {
  std::lock_guard l(impl_->mu);
  impl_->cfg.udp_relay = udp_relay;
  impl_->cfg.relay_denied = relay_denied;
  impl_->cfg.relay_rate_limited = relay_rate_limited;
  impl_->cfg.drop_relay_traffic = drop_relay_traffic;
}

std::optional<std::uint64_t> Lab::id_of(const Key32& key) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->ids.find(key);
  if (it == impl_->ids.end()) return std::nullopt;
  return it->second;
}

std::size_t Lab::open_links() const { return impl_->open.load(); }
std::size_t Lab::introductions() const { return impl_->intro_count.load(); }
std::size_t Lab::accept_failures() const { return impl_->accept_fails.load(); }

void Lab::take_datagram(std::span<const std::uint8_t> datagram, std::uint16_t from_port) {
  auto& m = *impl_;
  udp::endpoint from(asio::ip::make_address_v4("127.0.0.1"), from_port);
  if (!m.running) {
    m.on_datagram(from, datagram);
    return;
  }
  std::promise<void> done;
  asio::post(m.io, [&] {
    m.on_datagram(from, datagram);
    done.set_value();
  });
  done.get_future().wait();
}

// ---------------------------------------------------------------------------------------------

base::Result<Misbehaviour> parse_misbehaviour(std::string_view text) {
  Misbehaviour m;
  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    auto role = text.substr(at + 1);
    if (role == "viewer") m.role = Role::Viewer;
    else if (role == "host") m.role = Role::Host;
    else return base::failf("{}: role must be viewer or host", text);
    text = text.substr(0, at);
  }
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto c = text.find(':', start);
    parts.push_back(text.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  if (parts.size() < 2) return base::failf("{}: expected STEP:FAULT", text);
  static const std::pair<std::string_view, Step> steps[] = {
      {"register-challenge", Step::RegisterChallenge}, {"registered", Step::Registered},
      {"new-id", Step::NewIdAnswer},                   {"pong", Step::Pong},
      {"incoming", Step::Incoming},                    {"connect-challenge", Step::ConnectChallenge},
      {"token", Step::Token},                          {"peer-v2", Step::PeerV2},
      {"relay-challenge", Step::RelayChallenge},       {"relay-ready", Step::RelayReady},
      {"tcp-relay-challenge", Step::TcpRelayChallenge}, {"tcp-relay-ready", Step::TcpRelayReady},
      {"online", Step::Online},
  };
  auto step = std::find_if(std::begin(steps), std::end(steps), [&](auto& s) { return s.first == parts[0]; });
  if (step == std::end(steps)) return base::failf("{}: unknown step {}", text, parts[0]);
  m.step = step->second;
  auto fault = parts[1];
  auto arg = parts.size() > 2 ? parts[2] : std::string_view{};
  if (fault == "silence") m.fault = Fault::Silence;
  else if (fault == "close") m.fault = Fault::Close;
  else if (fault == "oversized") m.fault = Fault::Oversized;
  else if (fault == "alter") m.fault = Fault::Alter;
  else if (fault == "error") {
    m.fault = Fault::Error;
    bool found = false;
    for (int i = 0; i <= int(ServerError::UdpRelayUnavailable); ++i) {
      if (arg == proto::server_error_text(ServerError(i))) {
        m.error = ServerError(i);
        found = true;
      }
    }
    if (!found) return base::failf("{}: unknown server error {}", text, arg);
  } else if (fault == "wrong" || fault == "before") {
    m.fault = fault == "wrong" ? Fault::Wrong : Fault::Before;
    if (arg == "pong") m.replacement = ServerToPeer::Pong{};
    else if (arg == "relay-ready") m.replacement = ServerToPeer::RelayReady{};
    else if (arg == "registered") m.replacement = ServerToPeer::Registered{123456789};
    else if (arg == "peer") m.replacement = ServerToPeer::Peer{"127.0.0.1:9", {}};
    else if (arg == "challenge") m.replacement = ServerToPeer::Challenge{};
    else return base::failf("{}: {} needs pong, relay-ready, registered, peer or challenge", text, fault);
  } else {
    return base::failf("{}: unknown fault {}", text, fault);
  }
  return m;
}

}  // namespace tools
