// The far side's scripted host, for the viewer's tests: a host key registered with
// rendezvous-lab, which answers the server's announcement of a viewer with the real host route
// (route::host::open_direct), opens the session stream, runs the real host handshake over
// loopback QUIC and then plays a script: it sends the HostMsgs the test gives and records every
// ViewerMsg that arrives. The viewer under test, viewer::connect, runs on the same io threads
// with the virtual clock for all its waits; the routes themselves run on real time. Sound the
// host sends on the stream goes to players without a device (`players`).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
#include "core/rendezvous/rendezvous.hpp"
#include "core/route/host_route.hpp"
#include "core/sound/player.hpp"
#include "core/viewer/connect.hpp"
#include "proto/random.hpp"
#include "proto/secure.hpp"
#include "proto/session.hpp"
#include "testing/far_side.hpp"

namespace viewer_test {

// The host's end of one session: send HostMsgs, read what the viewer says. Every message
// both ways is logged in order: "> Kind" sent, "< Kind" received.
struct HostEnd {
  core::quic::Connection connection;
  std::shared_ptr<core::quic::Stream> stream;
  std::optional<proto::secure::SecureSender> sender;
  std::optional<proto::secure::SecureReceiver> receiver;
  std::mutex m;
  std::vector<std::string> log;
  std::vector<ViewerMsg> got;
  bool ended = false;

  void note(std::string s) {
    std::lock_guard l(m);
    log.push_back(std::move(s));
  }
  base::Task<base::Status> send(HostMsg msg) {
    note(fmt::format("> {}", proto::codec::kind_name(msg)));
    auto sending = send_sealed(*stream, *sender, msg);
    co_return co_await std::move(sending);
  }
  // Raw bytes on the stream (a broken frame, say).
  base::Task<base::Status> send_raw(std::vector<std::uint8_t> bytes) { co_return co_await stream->write_all(bytes); }
  // The next message from the viewer; nothing once the stream has ended.
  base::Task<std::optional<ViewerMsg>> next() {
    auto reading = read_sealed<ViewerMsg>(*stream, *receiver);
    auto msg = co_await std::move(reading);
    if (!msg) {
      std::lock_guard l(m);
      ended = true;
      co_return std::nullopt;
    }
    note(fmt::format("< {}", proto::codec::kind_name(*msg)));
    std::lock_guard l(m);
    got.push_back(*msg);
    co_return *msg;
  }
  // Reads until the stream ends.
  base::Task<void> drain() {
    for (;;) {
      auto msg = co_await next();
      if (!msg) co_return;
    }
  }
  [[nodiscard]] std::vector<std::string> lines() {
    std::lock_guard l(m);
    return log;
  }
  [[nodiscard]] std::vector<ViewerMsg> received() {
    std::lock_guard l(m);
    return got;
  }
};

// The players of stream sound the viewer starts: without a device (nothing drains them), so
// that a test reads what was queued and at which volume. Starts run on the blocking pool.
struct StreamPlayers {
  std::mutex m;
  std::vector<core::audio::SharedPlayback> started;  // one per start, in start order
  std::optional<base::Error> refuse;                  // starts fail with this
  int starts = 0;

  base::Result<core::audio::Player> start() {
    auto pb = core::audio::make_playback(48000, 1);
    {
      std::lock_guard l(m);
      ++starts;
      if (refuse) return base::fail(*refuse);
      started.push_back(pb);
    }
    return core::audio::Player::start_with(
        [pb]() -> base::Result<core::audio::OpenedOutput> { return core::audio::OpenedOutput{core::audio::AnyStream{}, pb}; });
  }
  [[nodiscard]] int count() {
    std::lock_guard l(m);
    return starts;
  }
  [[nodiscard]] core::audio::SharedPlayback player(std::size_t i) {
    std::lock_guard l(m);
    return i < started.size() ? started[i] : nullptr;
  }
};

// What the host does on one connection once the handshake is through.
using Script = std::function<base::Task<void>(HostEnd&)>;

struct HostOptions {
  std::optional<std::string> password;  // the host's password for the handshake's password step
};

class ScriptedHost : public FarSide {
public:
  proto::SigningKey host_key = proto::SigningKey::generate();
  proto::SigningKey viewer_key = proto::SigningKey::generate();
  std::uint64_t id = 0;
  std::shared_ptr<HostEnd> end = std::make_shared<HostEnd>();
  // The reason the viewer closed the connection with, once the connection is closed.
  std::promise<std::string> close_reason;
  std::shared_future<std::string> closed = close_reason.get_future().share();
  std::promise<void> handshake_done;
  std::shared_ptr<StreamPlayers> players = std::make_shared<StreamPlayers>();

  explicit ScriptedHost(HostOptions o = {}) : FarSide("viewer-test-io"), options_(std::move(o)) {
    std::promise<std::uint64_t> registered;
    auto f = registered.get_future();
    base::spawn_logged(asio::make_strand(io), register_host(std::move(registered)), "scripted host registration");
    if (f.wait_for(30s) == std::future_status::ready) id = f.get();
    EXPECT_NE(id, 0u) << "the host did not register";
  }
  ~ScriptedHost() {
    standing_.reset();
    stop_io();
  }
  ScriptedHost(const ScriptedHost&) = delete;
  ScriptedHost& operator=(const ScriptedHost&) = delete;

  // Answers the next viewer with `script`.
  void serve(Script script) {
    base::spawn_logged(asio::make_strand(io), host_side(std::move(script)), "scripted host");
  }

  // Options for a viewer of this host.
  core::viewer::ConnectOptions options() {
    core::viewer::ConnectOptions o;
    o.server = server();
    o.name = "viewer";
    o.host_id = id;
    o.identity = &viewer_key;
    o.stream = proto::StreamSettings{1080, 30, 8000};
    return o;
  }
  core::viewer::ConnectSeams seams() {
    core::viewer::ConnectSeams s;
    s.session.executors = {io.get_executor(), base::Runtime::shared().blocking_pool().get_executor()};
    s.session.clock = &clock;
    s.session.mic_start = {};
    // No sound road and no datagram video: these tests script the stream alone.
    s.session.send_sound = [](core::quic::Connection, proto::secure::DatagramSealer,
                              base::Channel<core::viewer::SoundItem>) -> base::Task<void> { co_return; };
    s.session.play_sound = [](core::quic::Connection, proto::secure::DatagramOpener,
                              std::shared_ptr<core::viewer::Cells>, core::viewer::VideoDatagrams video,
                              core::viewer::SoundSlots) -> base::Task<void> {
      video.close();
      co_return;
    };
    s.session.receive_video = [](core::viewer::VideoDatagrams, std::shared_ptr<core::viewer::Cells>,
                                 core::viewer::Lane, core::viewer::EventSender,
                                 std::shared_ptr<std::atomic<std::uint64_t>>) -> base::Task<void> { co_return; };
    s.session.stream_player = [players = players] { return players->start(); };
    // Stream video is counted and dropped.
    s.session.stream_video = [](std::shared_ptr<std::atomic<std::uint64_t>>) -> std::unique_ptr<core::viewer::StreamVideo> {
      return nullptr;
    };
    s.open_direct = core::viewer::route_open(timings());
    return s;
  }

  using Outcome = base::Result<core::viewer::ViewerHandle>;
  // Starts viewer::connect; the future holds its outcome.
  std::future<Outcome> connect(core::viewer::EventSender events, core::viewer::ConnectOptions o,
                               std::optional<core::viewer::ConnectSeams> s = std::nullopt) {
    auto p = std::make_shared<std::promise<Outcome>>();
    auto f = p->get_future();
    auto task = core::viewer::connect(std::move(events), std::move(o), s ? std::move(*s) : seams());
    auto body = [](base::Task<Outcome> t, std::shared_ptr<std::promise<Outcome>> out) -> base::Task<void> {
      out->set_value(co_await std::move(t));
    };
    asio::co_spawn(asio::make_strand(io), body(std::move(task), p), [p](std::exception_ptr e) {
      if (e) p->set_exception(e);
    });
    return f;
  }
  // Waits (real time) for a started connect.
  static std::optional<Outcome> outcome(std::future<Outcome>& f, std::chrono::seconds limit = 30s) {
    if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

  // Once the viewer waits until `t` on the virtual clock, moves the clock there.
  void advance_when_asked(base::Clock::Mono t) {
    ASSERT_TRUE(eventually([&] { return clock.asked(t); })) << "the viewer never waited for that instant";
    vclock.advance(t - vclock.now());
  }
  // Closes the session and waits until the host has seen the close, so that the close thread
  // (which holds the connection) is done before this fixture and its io_context go.
  void close(core::viewer::ViewerHandle& handle) {
    handle.close();
    EXPECT_EQ(closed.wait_for(10s), std::future_status::ready);
    std::this_thread::sleep_for(100ms);
  }
  bool handshaken(std::chrono::seconds limit = 30s) {
    return handshake_f_.wait_for(limit) == std::future_status::ready;
  }

  static core::route::punch::Timings timings() { return real_timings(); }

private:
  base::Task<void> register_host(std::promise<std::uint64_t> done) {
    auto rv = co_await core::Rendezvous::lookup(server());
    if (!rv) {
      done.set_value(0);
      co_return;
    }
    rv_ = std::make_shared<core::Rendezvous>(std::move(*rv));
    auto link = co_await core::route::host::server_connect(*rv_, timings());
    if (!link) {
      done.set_value(0);
      co_return;
    }
    standing_ = std::make_shared<core::ServerIo>(std::move(*link));
    auto got = co_await core::route::host::register_(*standing_, host_key, timings());
    done.set_value(got ? *got : 0);
  }

  base::Task<void> host_side(Script script) {
    auto m = co_await core::route::host::expect_server(*standing_, 30s);
    if (!m) co_return;
    auto* in = m->get_if<proto::ServerToPeer::Incoming>();
    if (!in) co_return;
    auto opened = co_await core::route::host::open_direct(std::nullopt, *rv_, host_key, in->token, timings());
    if (!opened) {
      // A viewer that closes at once may end the connection while the host still sets it up.
      close_reason.set_value(opened.error().message());
      co_return;
    }
    path_ = std::make_shared<core::route::host::Opened>(std::move(*opened));
    end->connection = path_->connection;
    auto watch = [](core::quic::Connection c, std::promise<std::string>* p) -> base::Task<void> {
      auto e = co_await c.closed();
      p->set_value(e.message());
    };
    base::spawn_logged(co_await asio::this_coro::executor, watch(path_->connection, &close_reason),
                       "scripted host close watch");
    auto s = co_await path_->connection.open_bi();
    if (!s) co_return;
    end->stream = std::make_shared<core::quic::Stream>(std::move(*s));
    core::viewer::QuicFrames frames(*end->stream);
    proto::secure::HostParams p{&host_key, path_->peer_key, id, password_bytes(options_.password), false, false, false};
    auto r = co_await proto::secure::host_handshake(frames, std::move(p), proto::RandomSource(proto::os_random));
    if (!r) co_return;
    end->sender.emplace(r->channel.sender);
    end->receiver.emplace(std::move(r->channel.receiver));
    handshake_done.set_value();
    co_await script(*end);
  }

  HostOptions options_;
  std::shared_ptr<core::Rendezvous> rv_;
  std::shared_ptr<core::ServerIo> standing_;
  std::shared_ptr<core::route::host::Opened> path_;
  std::future<void> handshake_f_ = handshake_done.get_future();
};

// Every event queued so far.
inline std::vector<core::viewer::ViewerEvent> drain(core::viewer::EventSender& events) {
  std::vector<core::viewer::ViewerEvent> out;
  while (auto e = events.try_recv()) out.push_back(std::move(*e));
  return out;
}

// Waits (real time) for the next event of type T; earlier events go to `seen`.
template <typename T>
std::optional<T> next_event(core::viewer::EventSender& events, std::vector<core::viewer::ViewerEvent>* seen = nullptr,
                            std::chrono::seconds limit = 30s) {
  std::optional<T> got;
  eventually(
      [&] {
        while (auto e = events.try_recv()) {
          if (auto* t = std::get_if<T>(&*e)) {
            got = *t;
            return true;
          }
          if (seen) seen->push_back(std::move(*e));
        }
        return false;
      },
      limit);
  return got;
}

}  // namespace viewer_test
