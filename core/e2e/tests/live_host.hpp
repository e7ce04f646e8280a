// A host core as the program runs it (host::start with the full session kit, on the real
// clock) registered at rendezvous-lab on 127.0.0.1, and viewers that reach it with
// viewer::connect. The host's screen is whatever $DISPLAY shows (a test's private Xvfb), its
// sound whatever ALSA gives. Free of gtest, so that benchmarks can use it as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/asio.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "core/host/handle.hpp"
#include "core/host/kit/kit.hpp"
#include "core/host/session/session.hpp"
#include "core/route/tests/loopback_lab.hpp"
#include "core/viewer/connect.hpp"
#include "tools/rendezvous-lab/lab.hpp"

namespace live_test {

using namespace std::chrono_literals;

// Polls `take` every few milliseconds until it gives a value or `limit` has passed.
template <typename F>
auto poll(F take, std::chrono::milliseconds limit) -> decltype(take()) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto v = take()) return v;
    if (std::chrono::steady_clock::now() >= end) return {};
    std::this_thread::sleep_for(2ms);
  }
}

class LiveHost {
public:
  tools::Lab lab;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<base::Thread> threads;
  core::host::EventSender events;
  proto::SigningKey key = proto::SigningKey::generate();
  std::optional<core::host::HostHandle> handle;
  std::uint64_t id = 0;

  explicit LiveHost(std::optional<std::string> password) {
    if (!lab.start()) throw std::runtime_error("rendezvous-lab did not start");
    for (int i = 0; i < 3; ++i) threads.emplace_back("live-io", [this] { io.run(); });
    core::host::Wiring w;
    w.executor = io.get_executor();
    w.blocking = &base::Runtime::shared().blocking_pool();
    w.link = route_test::loopback_timings();
    w.hand_off = core::host::session_hand_off(core::host::full_kit());
    handle.emplace(core::host::start(core::host::HostConfig{server(), std::move(password), std::nullopt, key},
                                     events, std::move(w)));
    auto online = next<core::host::HostEvent::Online>(30s);
    if (!online) throw std::runtime_error("the host did not come online");
    id = online->id;
  }
  ~LiveHost() {
    if (handle) handle->stop();
    handle.reset();
    work.reset();
    io.stop();
    threads.clear();
  }
  LiveHost(const LiveHost&) = delete;
  LiveHost& operator=(const LiveHost&) = delete;

  [[nodiscard]] std::string server() const { return fmt::format("127.0.0.1:{}", lab.port()); }

  // The host's next event of type T; the others before it are dropped.
  template <typename T>
  std::optional<T> next(std::chrono::milliseconds limit) {
    return poll(
        [&]() -> std::optional<T> {
          while (auto e = events.try_recv())
            if (auto* t = e->get_if<T>()) return *t;
          return std::nullopt;
        },
        limit);
  }

  // Options of a viewer of this host, with its own key.
  core::viewer::ConnectOptions options(const proto::SigningKey& viewer_key) const {
    core::viewer::ConnectOptions o;
    o.server = server();
    o.name = "live viewer";
    o.host_id = id;
    o.identity = &viewer_key;
    o.stream = proto::StreamSettings{720, 30, 4000};
    o.host_audio = true;
    return o;
  }

  using Outcome = base::Result<core::viewer::ViewerHandle>;
  // Starts viewer::connect on a strand of the host's threads, where the session's tasks run too
  // (its blocking work on the shared runtime's pool); the future holds its outcome.
  std::future<Outcome> connect(core::viewer::EventSender viewer_events, core::viewer::ConnectOptions o,
                               core::viewer::ConnectSeams seams = {}) {
    seams.session.executors = {io.get_executor(), base::Runtime::shared().blocking_pool().get_executor()};
    auto p = std::make_shared<std::promise<Outcome>>();
    auto f = p->get_future();
    auto body = [](base::Task<Outcome> t, std::shared_ptr<std::promise<Outcome>> out) -> base::Task<void> {
      out->set_value(co_await std::move(t));
    };
    asio::co_spawn(asio::make_strand(io), body(core::viewer::connect(std::move(viewer_events), std::move(o), std::move(seams)), p),
                   [p](std::exception_ptr e) {
                     if (e) p->set_exception(e);
                   });
    return f;
  }
};

// The viewer's next event of type T, waiting at most `limit`; earlier events go to `seen`.
template <typename T>
std::optional<T> next_event(core::viewer::EventSender& events, std::chrono::milliseconds limit,
                            std::vector<core::viewer::ViewerEvent>* seen = nullptr) {
  return poll(
      [&]() -> std::optional<T> {
        while (auto e = events.try_recv()) {
          if (auto* t = std::get_if<T>(&*e)) return std::move(*t);
          if (seen) seen->push_back(std::move(*e));
        }
        return std::nullopt;
      },
      limit);
}

}  // namespace live_test
