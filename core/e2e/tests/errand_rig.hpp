// Errands against the real host: host::start on rendezvous-lab with an errand server in its
// session kit and the password "secret", the host's waits on the lab's virtual clock; viewers
// that reach it the real way (route::viewer::open_direct, the handshake with the errand flag,
// admission) and then run the viewer's own errand steps on the same clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/host/session/session.hpp"
#include "testing/far_side_viewer.hpp"
#include "core/viewer/errand.hpp"

namespace errand_test {

using namespace std::chrono_literals;
using Replies = base::Result<std::vector<proto::ErrandReply>>;

// "ok <reason>" or "no <reason>" for a Done, "reply <index>" for anything else.
inline std::string done_text(const proto::ErrandReply& r) {
  if (auto* d = r.get_if<proto::ErrandReply::Done>()) return fmt::format("{} {}", d->ok ? "ok" : "no", d->reason);
  return fmt::format("reply {}", r.index());
}

// The viewer's errand parameters for host `id`: display name "phone", password "secret".
inline core::viewer::ErrandParams errand_params(const proto::SigningKey* key, std::uint64_t id, base::Clock* clock) {
  core::viewer::ErrandParams p;
  p.key = key;
  p.name = "phone";
  p.password = "secret";
  p.host_id = id;
  p.clock = clock;
  return p;
}

// One errand: the direct route to `p.host_id` through `server`, viewer::errand with the host key
// the route introduced, then the connection's close.
inline base::Task<Replies> viewer_errand(std::string server, core::viewer::ErrandParams p) {
  core::route::diag::ConnectTrace trace;
  auto opened =
      co_await core::route::viewer::open_direct(server, p.host_id, *p.key, trace, std::nullopt, viewer_test::real_timings());
  if (!opened) co_return base::fail(std::move(opened).error());
  p.host_key = opened->peer_key;
  auto r = co_await core::viewer::errand(opened->connection, std::move(p));
  opened->connection.close();
  co_return r;
}

// The host with `serve` as its errand server, and one viewer key for every errand.
class ErrandRig {
public:
  explicit ErrandRig(core::host::ErrandServe serve) : lab(options(std::move(serve))) {}

  viewer_test::HostLab lab;
  proto::SigningKey viewer_key = proto::SigningKey::generate();

  // Starts an errand with these asks and transfer; the future holds its replies.
  std::future<Replies> start(std::vector<proto::ErrandAsk> asks,
                             std::optional<core::viewer::ErrandTransfer> transfer = std::nullopt) {
    auto p = errand_params(&viewer_key, lab.id, &lab.clock);
    p.asks = std::move(asks);
    p.transfer = std::move(transfer);
    return asio::co_spawn(asio::make_strand(lab.io), viewer_errand(lab.server(), std::move(p)), asio::use_future);
  }
  // Waits (real time) for a started errand, then until its admission has let go of the host.
  Replies finish(std::future<Replies>& f) {
    if (f.wait_for(120s) != std::future_status::ready) return base::fail("the viewer did not finish");
    auto r = f.get();
    EXPECT_TRUE(lab.idle());
    return r;
  }
  Replies run(std::vector<proto::ErrandAsk> asks, std::optional<core::viewer::ErrandTransfer> transfer = std::nullopt) {
    auto f = start(std::move(asks), std::move(transfer));
    return finish(f);
  }

private:
  static viewer_test::HostLab::Options options(core::host::ErrandServe serve) {
    auto k = std::make_shared<core::host::SessionKit>();
    k->macs = [] { return std::vector<core::wol::Mac>{}; };
    k->errand = std::move(serve);
    viewer_test::HostLab::Options o;
    o.password = "secret";
    o.hand_off = core::host::session_hand_off(std::move(k));
    return o;
  }
};

}  // namespace errand_test
