// The host's picture in a real session: host::start on rendezvous-lab, a viewer admitted by the
// local user over loopback QUIC, the program's full session kit with its capture thread on a
// private Xvfb, and a scripted viewer that acknowledges each frame, asks a keyframe after each
// loss and reports its losses each second, as the viewer does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/asio.hpp"
#include "base/clock.hpp"
#include "core/fec/fec.hpp"
#include "core/host/kit/kit.hpp"
#include "core/host/session/session.hpp"
#include "testing/far_side_viewer.hpp"
#include "core/net/datagram_socket.hpp"
#include "core/net/transport.hpp"
#include "core/route/host_route.hpp"
#include "core/route/ladder.hpp"
#include "core/route/punch.hpp"
#include "proto/frame.hpp"
#include "proto/rendezvous.hpp"
#include "testing/command.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/xvfb.hpp"

using namespace std::chrono_literals;
using core::host::HostEvent;
using proto::HostMsg;
using proto::ViewerMsg;
using viewer_test::HostLab;
using viewer_test::Link;
using viewer_test::Plan;

namespace {

// The frames the viewer put together, in order.
struct Received {
  std::mutex m;
  std::vector<core::fec::Frame> frames;
  std::size_t losses = 0;
  std::size_t keyframes_after_loss = 0;  // losses that a keyframe followed
  bool awaiting_key = false;

  base::Clock::Mono first{};            // when the first frame came
  base::Clock::Mono last{};             // when the last frame came
  base::Clock::Duration longest_gap{};  // the longest wait between two frames

  void frame(core::fec::Frame f, base::Clock::Mono at) {
    std::lock_guard l(m);
    if (frames.empty()) first = at;
    else longest_gap = std::max(longest_gap, at - last);
    last = at;
    if (awaiting_key && f.keyframe) {
      ++keyframes_after_loss;
      awaiting_key = false;
    }
    frames.push_back(std::move(f));
  }
  void lost() {
    std::lock_guard l(m);
    ++losses;
    awaiting_key = true;
  }
  std::size_t count() {
    std::lock_guard l(m);
    return frames.size();
  }
};

// The viewer's datagram side, as the viewer does it: puts the frames together, acknowledges each
// (and each frame skipped while it waits for a keyframe), asks a keyframe on each loss and again
// each second while it still waits, and reports its losses each second from the reassembler's
// counters. Incomplete frames are given up on time, also while no datagram comes.
class ScriptedViewer {
public:
  ScriptedViewer(std::shared_ptr<Link> link, std::shared_ptr<Received> got)
      : link_(std::move(link)), got_(std::move(got)), reported_(clock_.now()) {}

  void take(std::span<const std::uint8_t> datagram) { handle(frames_.push(datagram)); }
  void tick() {
    std::vector<core::fec::Event> events;
    frames_.drain(events);
    handle(std::move(events));
  }

private:
  void handle(std::vector<core::fec::Event> events) {
    const auto now = clock_.now();
    for (auto& e : events) {
      if (auto* f = std::get_if<core::fec::Frame>(&e)) {
        link_->say.try_send(ViewerMsg::VideoAck{f->ts});
        got_->frame(std::move(*f), now);
      } else if (auto* s = std::get_if<core::fec::Skipped>(&e)) {
        link_->say.try_send(ViewerMsg::VideoAck{s->ts});
      } else {
        got_->lost();
        ask_keyframe(now);
      }
    }
    if (frames_.awaiting_keyframe() && now - last_ask_ >= 1s) ask_keyframe(now);
    if (now - reported_ >= 1s) {
      reported_ = now;
      const auto n = frames_.take_counters();
      if (n.data_shards == 0 && n.lost == 0) return;
      const std::uint32_t permille = std::min<std::uint32_t>(n.missing, n.data_shards) * 1000 / std::max<std::uint32_t>(n.data_shards, 1);
      link_->say.try_send(ViewerMsg::VideoLoss{static_cast<std::uint16_t>(permille),
                                               static_cast<std::uint16_t>(std::min<std::uint32_t>(n.lost, 0xFFFF))});
    }
  }
  void ask_keyframe(base::Clock::Mono now) {
    last_ask_ = now;
    link_->say.try_send(ViewerMsg::RequestKeyframe{});
  }

  base::Clock& clock_ = base::Clock::real();
  std::shared_ptr<Link> link_;
  std::shared_ptr<Received> got_;
  core::fec::Reassembler frames_{clock_};
  base::Clock::Mono reported_;
  base::Clock::Mono last_ask_{};
};

base::Task<void> read_datagrams(core::quic::Connection c, proto::secure::DatagramOpener opener,
                                std::shared_ptr<ScriptedViewer> viewer) {
  for (;;) {
    auto d = co_await c.read_datagram();
    if (!d) co_return;
    auto plain = opener.open(*d);
    if (!plain || plain->empty() || (*plain)[0] != core::fec::kMagic) continue;
    viewer->take(*plain);
  }
}

base::Task<void> tick(std::shared_ptr<ScriptedViewer> viewer) {
  for (;;) {
    co_await base::Clock::real().sleep(20ms);
    viewer->tick();
  }
}

// Both halves on the visit's strand, so that they never run at once.
base::Task<void> read_video(core::quic::Connection c, proto::secure::DatagramOpener opener, std::shared_ptr<Link> link,
                            std::shared_ptr<Received> got) {
  using namespace asio::experimental::awaitable_operators;
  auto viewer = std::make_shared<ScriptedViewer>(std::move(link), std::move(got));
  co_await (read_datagrams(std::move(c), std::move(opener), viewer) || tick(viewer));
}

// The host's side of the route with the QUIC endpoint over an ImpairedSocket: what the host
// sends (pictures, acknowledgements, stream data) meets the loss. The route is the host's own
// (answer, punch, accept on the punched socket) on the direct path; loopback needs no relay.
// The sockets are only watched: they belong to the host's endpoints and go with them.
struct ImpairedHost {
  core::transport::Impairment how;
  std::mutex m;
  std::vector<std::weak_ptr<core::transport::ImpairedSocket>> sockets;

  // What the sockets still open sent and dropped.
  core::transport::ImpairedSocket::Counts counts() {
    std::lock_guard l(m);
    core::transport::ImpairedSocket::Counts sum;
    for (const auto& w : sockets) {
      if (auto s = w.lock()) {
        const auto c = s->counts();
        sum.sent += c.sent;
        sum.dropped += c.dropped;
      }
    }
    return sum;
  }
};

base::Task<base::Result<core::route::host::Opened>> open_impaired(std::shared_ptr<const core::Rendezvous> rv,
                                                                  const proto::SigningKey& key, proto::Token token,
                                                                  std::shared_ptr<ImpairedHost> impaired) {
  namespace route = core::route;
  const auto t = viewer_test::real_timings();
  auto& clock = *t.clock;
  auto bound = co_await core::transport::bind();
  if (!bound) co_return base::fail(std::move(bound).error());
  std::vector<asio::ip::udp::endpoint> targets;
  route::host::Opened out;
  {
    auto link = co_await route::host::server_connect(*rv, t);
    if (!link) co_return base::fail(std::move(link).error());
    proto::PeerToServer answer{proto::PeerToServer::Answer{token, bound->candidates}};
    if (auto w = co_await proto::frame::write_msg(*link, answer); !w) co_return base::fail(std::move(w).error());
    auto m = co_await route::punch::probe_while(bound->socket, rv->addr, token, proto::Role::Host,
                                                route::host::expect_server(*link, t.server_answer, clock), t);
    if (!m) co_return base::fail(std::move(m).error());
    auto* peer = m->get_if<proto::ServerToPeer::PeerV2>();
    if (!peer) co_return base::fail("expected peer candidates");
    targets = route::punch::bounded_targets(peer->public_, peer->local).targets;
    out.peer_key = peer->key;
    out.peer_id = peer->id;
  }
  route::ladder::Side side;
  side.role = proto::Role::Host;
  side.endpoint = [impaired](asio::ip::udp::socket s) {
    auto ex = s.get_executor();
    auto socket = std::make_shared<core::transport::ImpairedSocket>(
        std::make_shared<core::transport::UdpDatagrams>(std::move(s)), impaired->how, ex);
    {
      std::lock_guard l(impaired->m);
      impaired->sockets.push_back(socket);
    }
    return core::transport::host_endpoint_on(std::move(socket), std::move(ex));
  };
  side.connection = [&clock](core::quic::Endpoint& e, asio::ip::udp::endpoint) {
    return core::transport::host_accept(e, clock);
  };
  auto path = co_await route::ladder::climb(side, std::move(bound->socket), std::move(targets), *rv, key, token, t);
  if (!path) co_return base::fail(std::move(path).error());
  static_cast<route::ladder::Path&>(out) = std::move(*path);
  co_return out;
}

base::Task<base::Result<core::route::host::Opened>> open_on_strand(std::shared_ptr<const core::Rendezvous> rv,
                                                                   const proto::SigningKey& key, proto::Token token,
                                                                   std::shared_ptr<ImpairedHost> impaired) {
  // The steps wait on several events at once: on a strand of their own, as the host's route.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, open_impaired(std::move(rv), key, token, std::move(impaired)),
                                    asio::use_awaitable);
}

core::host::OpenPath impaired_path(std::shared_ptr<ImpairedHost> impaired) {
  return [impaired](std::shared_ptr<const core::Rendezvous> rv, const proto::SigningKey& key, proto::Token token,
                    const core::route::punch::Timings&) { return open_on_strand(std::move(rv), key, token, impaired); };
}

// The program's own kit, on real time (the picture is paced by the session's clock) and without
// hardware addresses to look up.
std::shared_ptr<core::host::SessionKit> program_kit() {
  auto kit = std::make_shared<core::host::SessionKit>(*core::host::full_kit());
  kit->clock = &base::Clock::real();
  kit->macs = [] { return std::vector<core::wol::Mac>{}; };
  return kit;
}

// The pictures that came on the session stream, each acknowledged once.
std::vector<core::fec::Frame> stream_frames(Link& link, std::size_t& acked) {
  std::vector<core::fec::Frame> out;
  for (auto& m : link.after_accepted()) {
    if (auto* v = m.get_if<HostMsg::Video>()) out.push_back(core::fec::Frame{v->annexb, v->timestamp_ms, v->keyframe, false});
  }
  for (; acked < out.size(); ++acked) link.say.try_send(ViewerMsg::VideoAck{out[acked].ts});
  return out;
}

std::size_t count_of_screen_unavailable(Link& link) {
  auto all = link.after_accepted();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [](const HostMsg& m) { return m.is<HostMsg::ScreenUnavailable>(); }));
}

// Writes the frames into `file` and checks that they form a clean 1280x720 H.264 stream that
// starts with a keyframe.
void expect_clean_h264(const std::vector<core::fec::Frame>& frames, const std::filesystem::path& file) {
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames.front().keyframe);
  {
    std::ofstream out(file, std::ios::binary);
    for (const auto& f : frames)
      out.write(reinterpret_cast<const char*>(f.data.data()), static_cast<std::streamsize>(f.data.size()));
  }
  EXPECT_EQ(tl_test::output_of(fmt::format("ffprobe -v error -f h264 -select_streams v:0 -show_entries "
                                           "stream=codec_name,width,height -of csv=p=0 {} 2>&1",
                                           file.string())),
            "h264,1280,720\n");
  EXPECT_EQ(tl_test::output_of(fmt::format("ffmpeg -v error -f h264 -i {} -f null - 2>&1", file.string())), "");
}

class VideoSession : public tl_test::ScratchDir {};

TEST_F(VideoSession, PicturesArriveAsH264OnEachPath) {
  LogCapture log;
  tl_test::Xvfb xvfb{"1280x720x24"};
  ASSERT_EQ(xvfb.run("xsetroot -solid '#204080'"), 0);
  auto kit = program_kit();

  struct Row {
    const char* what;
    bool datagrams;
  };
  for (const Row row : {Row{"datagrams", true}, Row{"stream", false}}) {
    SCOPED_TRACE(row.what);
    HostLab lab({.password = std::nullopt, .hand_off = core::host::session_hand_off(kit)});
    ASSERT_NE(lab.id, 0u);
    auto link = std::make_shared<Link>();
    auto got = std::make_shared<Received>();
    Plan plan;
    plan.link = link;
    if (row.datagrams)
      plan.datagrams = [link, got](core::quic::Connection c, proto::secure::DatagramOpener o, proto::secure::DatagramSealer) {
        return read_video(std::move(c), std::move(o), link, got);
      };
    auto [visit, started] = lab.join(plan, proto::Permissions{});
    ASSERT_TRUE(started);
    if (row.datagrams) link->say.try_send(ViewerMsg::DatagramVideo{});

    // The screen changes while the viewer watches.
    std::size_t acked = 0;
    std::vector<core::fec::Frame> frames;
    int shade = 0;
    const bool enough = tl_test::eventually(
        [&] {
          (void)xvfb.run(fmt::format("xsetroot -solid '#{:02x}4080'", (shade += 37) % 256));
          frames = row.datagrams ? std::vector<core::fec::Frame>{} : stream_frames(*link, acked);
          return (row.datagrams ? got->count() : frames.size()) >= 30;
        },
        60s);
    EXPECT_TRUE(enough);
    link->say.try_send(ViewerMsg::Bye{});
    auto end = lab.next<HostEvent::SessionEnded>();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->reason, "viewer_left");
    link->say.close();
    (void)lab.finish(visit);

    if (row.datagrams) {
      std::lock_guard l(got->m);
      frames = got->frames;
    }
    expect_clean_h264(frames, dir_ / fmt::format("{}.h264", row.what));
  }
}

// The host's socket drops a share of what it sends (seeded). The viewer keeps getting pictures to
// the end of a ten-second run, every loss is repaired by a keyframe, and what it put together
// decodes cleanly.
TEST_F(VideoSession, LostDatagramsAreFollowedByKeyframesAndTheFileDecodes) {
  LogCapture log;
  tl_test::Xvfb xvfb{"1280x720x24"};
  ASSERT_EQ(xvfb.run("xsetroot -solid '#802040'"), 0);
  auto kit = program_kit();
  for (const int percent : {5, 10, 20}) {
    SCOPED_TRACE(fmt::format("{} % loss", percent));
    auto impaired = std::make_shared<ImpairedHost>();
    impaired->how.loss = percent / 100.0;
    impaired->how.seed = static_cast<std::uint64_t>(percent);
    HostLab lab({.password = std::nullopt,
                 .hand_off = core::host::session_hand_off(kit),
                 .open_path = impaired_path(impaired)});
    ASSERT_NE(lab.id, 0u);
    auto link = std::make_shared<Link>();
    auto got = std::make_shared<Received>();
    Plan plan;
    plan.link = link;
    plan.datagrams = [link, got](core::quic::Connection c, proto::secure::DatagramOpener o,
                                 proto::secure::DatagramSealer) { return read_video(std::move(c), std::move(o), link, got); };
    auto [visit, started] = lab.join(plan, proto::Permissions{});
    ASSERT_TRUE(started);
    link->say.try_send(ViewerMsg::DatagramVideo{});

    // Ten seconds of a changing screen from the first picture on; then the screen keeps changing
    // until the last loss has had its keyframe.
    auto& clock = base::Clock::real();
    int shade = 0;
    const auto change = [&] { (void)xvfb.run(fmt::format("xsetroot -solid '#80{:02x}40'", (shade += 29) % 256)); };
    ASSERT_TRUE(tl_test::eventually([&] { return change(), got->count() > 0; }, 60s)) << "no picture came";
    base::Clock::Mono until;
    {
      std::lock_guard l(got->m);
      until = got->first + 10s;
    }
    (void)tl_test::eventually([&] { return change(), clock.now() >= until; }, 20s);
    // Taken together at the moment when a frame came after the run and no loss waits for its
    // keyframe (losses may come again while the session ends).
    const std::size_t at_end = got->count();
    std::size_t losses = 0, repaired = 0;
    std::vector<core::fec::Frame> frames;
    EXPECT_TRUE(tl_test::eventually(
        [&] {
          change();
          std::lock_guard l(got->m);
          if (got->awaiting_key || got->frames.size() <= at_end) return false;
          losses = got->losses;
          repaired = got->keyframes_after_loss;
          frames = got->frames;
          return true;
        },
        60s))
        << "the last loss had no keyframe; " << [&] {
             std::lock_guard l(got->m);
             std::string say = fmt::format("{} frames, {} losses, {} repaired, awaiting {}, last frame {} ms ago; log:",
                                           got->frames.size(), got->losses, got->keyframes_after_loss,
                                           got->awaiting_key,
                                           std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - got->last).count());
             for (const auto& line : log.lines())
               if (line.find("[video]") != std::string::npos || line.find("[capture]") != std::string::npos ||
                   line.find("[rate]") != std::string::npos || line.find("[host]") != std::string::npos)
                 say += "\n  " + line;
             return say;
           }();
    const auto sent = impaired->counts();
    link->say.try_send(ViewerMsg::Bye{});
    auto end = lab.next<HostEvent::SessionEnded>();
    ASSERT_TRUE(end);
    link->say.close();
    (void)lab.finish(visit);

    EXPECT_GT(sent.dropped, 0u);
    EXPECT_NEAR(static_cast<double>(sent.dropped) / static_cast<double>(std::max<std::uint64_t>(sent.sent, 1)),
                percent / 100.0, percent / 200.0);
    EXPECT_GT(frames.size(), 30u);
    {
      // Frames kept coming to the end and beyond: never a wait anywhere near the ten seconds
      // after which the host forgets frames that were never acknowledged.
      std::lock_guard l(got->m);
      EXPECT_LT(got->longest_gap, 5s) << "frames stopped coming";
    }
    if (percent == 20) {
      EXPECT_GT(losses, 0u);
    }
    EXPECT_EQ(repaired, losses);
    expect_clean_h264(frames, dir_ / fmt::format("loss-{}.h264", percent));
  }
}

TEST_F(VideoSession, LosingTheScreenIsToldOnceAndTheSessionLivesOn) {
  LogCapture log;
  std::optional<tl_test::Xvfb> xvfb;
  xvfb.emplace("1280x720x24");
  ASSERT_EQ(xvfb->run("xsetroot -solid '#208040'"), 0);
  auto kit = program_kit();
  HostLab lab({.password = std::nullopt, .hand_off = core::host::session_hand_off(kit)});
  ASSERT_NE(lab.id, 0u);
  auto link = std::make_shared<Link>();
  Plan plan;
  plan.link = link;
  auto [visit, started] = lab.join(plan, proto::Permissions{});
  ASSERT_TRUE(started);

  std::size_t acked = 0;
  ASSERT_TRUE(tl_test::eventually([&] { return !stream_frames(*link, acked).empty(); }));
  xvfb->kill();
  ASSERT_TRUE(tl_test::eventually([&] { return count_of_screen_unavailable(*link) > 0; }, 30s));

  // The session still answers: a message after the loss is carried out and Bye ends it.
  link->say.try_send(ViewerMsg::Stream{proto::StreamSettings{720, 15, 2000}});
  link->say.try_send(ViewerMsg::Bye{});
  auto end = lab.next<HostEvent::SessionEnded>();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, "viewer_left");
  EXPECT_EQ(count_of_screen_unavailable(*link), 1u);
  link->say.close();
  (void)lab.finish(visit);
  xvfb.reset();
}

}  // namespace
