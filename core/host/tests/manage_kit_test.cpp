// The session's management requests end to end: a scripted viewer on loopback QUIC asks for
// management actions of a real session whose kit has the Manage handler. Outside commands are
// fakes on PATH (see manage_fakes.hpp), so a restart can only reach a fake.
#include "core/host/manage_kit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/runtime.hpp"
#include "core/host/handle.hpp"
#include "core/host/session.hpp"
#include "core/host/stream_io.hpp"
#include "core/host/tests/host_fixture.hpp"
#include "core/net/datagram_socket.hpp"
#include "core/net/transport.hpp"
#include "core/services/tests/manage_fakes.hpp"
#include "testing/log_capture.hpp"

using namespace std::chrono_literals;
using proto::HostMsg;
using proto::ManageAction;
using proto::ViewerMsg;

namespace {

constexpr std::uint64_t kHostId = 700'000'011;
constexpr std::uint64_t kViewerId = 900'000'012;

using core::host::QuicFrames;

base::Task<void> run_writer(core::outbox::Inbox<HostMsg> inbox, core::host::SealedWriter side,
                            std::shared_ptr<core::quic::Stream> stream, base::Oneshot<base::Status>::Sender done) {
  auto r = co_await core::outbox::run_writer(std::move(inbox), std::move(side), std::move(stream),
                                             [](const HostMsg& m) { return m.is<HostMsg::Bye>(); });
  if (r) done.send(base::Status{});
  else done.send(base::fail(std::move(r).error()));
}

template <typename P>
base::Task<void> until(P p) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!p()) {
    t.expires_after(2ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

// One host session and its viewer on loopback, the host's state on a virtual clock.
struct Bench {
  asio::io_context io;
  base::VirtualClock clock;
  core::host::EventSender events;
  std::shared_ptr<core::host::Shared> shared = host_test::make_shared_state(clock, events);
  proto::SigningKey viewer_key = proto::SigningKey::generate();
  core::host::SessionKit kit;

  core::quic::Endpoint host_ep, viewer_ep;
  core::quic::Connection host_conn, viewer_conn;
  std::shared_ptr<core::quic::Stream> host_stream;
  core::quic::Stream viewer_stream;
  std::optional<proto::secure::Channel> viewer;
  std::atomic<bool> handed_over{false};

  explicit Bench(core::host::ManageParts parts = {}) {
    kit.clock = &clock;
    kit.macs = [] { return std::vector<core::wol::Mac>{}; };
    core::host::use_manage(kit, std::move(parts));
  }

  void run(std::function<base::Task<void>(Bench&)> scenario) {
    std::exception_ptr err;
    bool finished = false;
    asio::co_spawn(asio::make_strand(io), scenario(*this), [&](std::exception_ptr e) {
      err = e;
      finished = true;
      io.stop();
    });
    asio::steady_timer guard(io, 60s);
    guard.async_wait([&](boost::system::error_code ec) {
      if (!ec) io.stop();
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    if (err) std::rethrow_exception(err);
    ASSERT_TRUE(finished) << "the scenario did not finish";
  }

  // Connects, runs the handshake and hands the viewer to the session; skips the opening
  // messages (Accepted up to HostVersion, and ClipboardFiles with control).
  base::Task<void> accept(proto::Permissions perms) {
    auto ex = co_await asio::this_coro::executor;
    auto udp = [&] {
      core::transport::udp::socket s(io, core::transport::udp::endpoint(asio::ip::address_v4::loopback(), 0));
      return std::make_shared<core::transport::UdpDatagrams>(std::move(s));
    };
    auto hs = udp();
    auto host = core::transport::host_endpoint_on(hs, ex);
    auto view = core::transport::viewer_endpoint_on(udp(), ex);
    EXPECT_TRUE(host && view);
    host_ep = std::move(*host);
    viewer_ep = std::move(*view);
    auto [h, v] = co_await (core::transport::host_accept(host_ep) &&
                            core::transport::viewer_connect(viewer_ep, hs->local_endpoint()));
    EXPECT_TRUE(h && v);
    host_conn = *h;
    viewer_conn = *v;

    auto opened = co_await host_conn.open_bi();
    EXPECT_TRUE(opened);
    host_stream = std::make_shared<core::quic::Stream>(std::move(*opened));
    auto host_side = [&]() -> base::Task<base::Result<proto::secure::HostResult>> {
      QuicFrames frames(*host_stream);
      proto::secure::HostParams p{&shared->identity, viewer_key.public_key(), kHostId, std::nullopt, false, false, false};
      co_return co_await proto::secure::host_handshake(frames, std::move(p), proto::RandomSource(proto::os_random));
    };
    auto viewer_side = [&]() -> base::Task<base::Result<proto::secure::Channel>> {
      auto s = co_await viewer_conn.accept_bi();
      if (!s) co_return base::fail(std::move(s).error());
      viewer_stream = std::move(*s);
      QuicFrames frames(viewer_stream);
      proto::secure::ViewerParams p{&viewer_key, shared->identity.public_key(), kHostId, "viewer", std::nullopt, false};
      co_return co_await proto::secure::viewer_handshake(frames, std::move(p), proto::RandomSource(proto::os_random));
    };
    auto [hr, vr] = co_await (host_side() && viewer_side());
    EXPECT_TRUE(hr && vr);
    viewer.emplace(std::move(*vr));

    auto [out, inbox] = core::outbox::outbox<HostMsg>();
    auto done = base::Oneshot<base::Status>::make();
    base::spawn_logged(ex, run_writer(std::move(inbox), core::host::SealedWriter{std::move(hr->channel.sender)}, host_stream,
                                      std::move(done.first)),
                       "writer");
    EXPECT_TRUE(out.try_send(core::outbox::Lane::Control, HostMsg::Accepted{}));

    auto deciding = core::host::DecidingHold::take(shared->deciding);
    EXPECT_TRUE(deciding);
    base::Channel<std::string> chat;
    core::host::Admitted a{.shared = shared,
                           .path = {{std::move(host_ep), host_conn, false}, viewer_key.public_key(), kViewerId},
                           .stream = host_stream,
                           .receiver = std::move(hr->channel.receiver),
                           .sealer = std::move(hr->channel.sealer),
                           .opener = std::move(hr->channel.opener),
                           .out = std::move(out),
                           .writer_done = std::move(done.second),
                           .chat = chat,
                           .chat_guard = core::host::ChatOpen::open(shared->chat, chat),
                           .pre = {},
                           .viewer_id = kViewerId,
                           .viewer_key = viewer_key.public_key(),
                           .name = "viewer",
                           .permissions = perms,
                           .deciding = std::move(*deciding)};
    auto kit_copy = std::make_shared<const core::host::SessionKit>(kit);
    asio::co_spawn(asio::make_strand(io), core::host::accepted(std::move(a), kit_copy),
                   [this](std::exception_ptr e, base::Status) {
                     if (e) std::rethrow_exception(e);
                     handed_over = true;
                   });
    for (;;) {
      auto m = co_await next();
      if (m.is<HostMsg::HostVersion>()) break;
    }
    if (perms.control) (void)co_await next();  // ClipboardFiles
  }

  base::Task<HostMsg> next() {
    QuicFrames frames(viewer_stream);
    auto body = co_await frames.read(proto::secure::stream_limit);
    if (!body) throw std::runtime_error("viewer read: " + body.error().message());
    auto plain = viewer->receiver.open(*body);
    if (!plain) throw std::runtime_error("viewer open: " + plain.error().message());
    auto m = HostMsg::decode(*plain);
    if (!m) throw std::runtime_error("viewer decode: " + m.error().message());
    co_return std::move(*m);
  }
  base::Task<void> ask(std::uint32_t id, ManageAction action) {
    const ViewerMsg m{ViewerMsg::Manage{id, std::move(action)}};
    auto sealed = viewer->sender.seal(proto::codec::encode(m));
    EXPECT_TRUE(sealed);
    auto w = co_await viewer_stream.write_all(QuicFrames::framed(*sealed));
    EXPECT_TRUE(w);
  }
  base::Task<void> bye() {
    const ViewerMsg m{ViewerMsg::Bye{}};
    auto sealed = viewer->sender.seal(proto::codec::encode(m));
    auto w = co_await viewer_stream.write_all(QuicFrames::framed(*sealed));
    EXPECT_TRUE(w);
    co_await until([this] { return handed_over.load(); });
  }
};

// "id ok reason" of a ManageDone, "id list" of a ManageList, else the kind.
std::string text_of(const HostMsg& m) {
  if (auto* d = m.get_if<HostMsg::ManageDone>())
    return fmt::format("{} {} {}", d->id, d->ok ? "ok" : "failed", d->reason.value_or("-"));
  if (auto* l = m.get_if<HostMsg::ManageList>()) return fmt::format("{} list", l->id);
  return std::string(proto::codec::kind_name(m));
}

class ManageSession : public tl_test::FakePath {};

TEST_F(ManageSession, RequestsFollowTheOfferedRights) {
  LogCapture logs;
  Bench b;
  std::vector<std::string> got;
  b.run([&](Bench&) -> base::Task<void> {
    co_await b.accept(proto::Permissions{.control = true});
    co_await b.ask(1, ManageAction{ManageAction::Restart{}});
    co_await b.ask(2, ManageAction{ManageAction::Kill{12345}});
    co_await b.ask(3, ManageAction{ManageAction::Privacy{true}});
    co_await b.ask(4, ManageAction{ManageAction::Installers{}});
    for (int i = 0; i < 4; ++i) got.push_back(text_of(co_await b.next()));
    co_await b.ask(5, ManageAction{ManageAction::Wake{{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}}});
    got.push_back(text_of(co_await b.next()));
    co_await b.ask(6, ManageAction{ManageAction::Processes{}});
    got.push_back(text_of(co_await b.next()));
    co_await b.bye();
  });
  EXPECT_EQ(got, (std::vector<std::string>{"1 failed not_allowed", "2 failed not_allowed", "3 failed not_allowed",
                                           "4 failed not_allowed", "5 failed bad_args", "6 list"}));
  EXPECT_EQ(recorded(), "");
}

TEST_F(ManageSession, AdminGetsNoPrivacyOrProgramsEither) {
  Bench b;
  std::vector<std::string> got;
  b.run([&](Bench&) -> base::Task<void> {
    co_await b.accept(proto::Permissions{.control = true, .admin = true});
    co_await b.ask(1, ManageAction{ManageAction::Privacy{true}});
    co_await b.ask(2, ManageAction{ManageAction::Privacy{false}});
    co_await b.ask(3, ManageAction{ManageAction::Programs{}});
    for (int i = 0; i < 3; ++i) got.push_back(text_of(co_await b.next()));
    co_await b.bye();
  });
  EXPECT_EQ(got, (std::vector<std::string>{"1 failed not_allowed", "2 failed not_allowed", "3 failed not_allowed"}));
}

TEST_F(ManageSession, AFifthJobIsBusy) {
  Bench b;
  std::vector<std::string> got;
  b.run([&](Bench&) -> base::Task<void> {
    co_await b.accept(proto::Permissions{.control = true});
    for (std::uint32_t id = 1; id <= 5; ++id) co_await b.ask(id, ManageAction{ManageAction::Processes{}});
    for (int i = 0; i < 5; ++i) got.push_back(text_of(co_await b.next()));
    co_await b.bye();
  });
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "5 failed busy");
  std::sort(got.begin() + 1, got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"5 failed busy", "1 list", "2 list", "3 list", "4 list"}));
}

TEST_F(ManageSession, RestartSendsAGrantFirst) {
  fake("busctl", "echo 's \"yes\"'");
  core::host::ManageParts parts;
  parts.power.euid = [] { return 1000u; };
  Bench b(parts);
  std::vector<HostMsg> got;
  b.run([&](Bench&) -> base::Task<void> {
    co_await b.accept(proto::Permissions{.control = true, .admin = true});
    co_await b.ask(7, ManageAction{ManageAction::Restart{}});
    got.push_back(co_await b.next());
    got.push_back(co_await b.next());
    co_await b.bye();
  });
  ASSERT_EQ(got.size(), 2u);
  auto* grant = got[0].get_if<HostMsg::ReconnectGrant>();
  ASSERT_TRUE(grant) << text_of(got[0]);
  EXPECT_EQ(grant->valid_secs, 600u);
  EXPECT_EQ(grant->secret.size(), 32u);
  EXPECT_EQ(text_of(got[1]), "7 ok -");
  EXPECT_TRUE(b.shared->grants.peek(b.viewer_key.public_key(), core::host::unix_now(b.clock)));
  EXPECT_TRUE(recorded_soon("systemctl reboot", 5s));
}

TEST_F(ManageSession, AFailedRestartRevokesTheGrant) {
  LogCapture logs;
  fake("busctl", "echo 's \"no\"'");
  core::host::ManageParts parts;
  parts.power.euid = [] { return 1000u; };
  Bench b(parts);
  std::vector<HostMsg> got;
  b.run([&](Bench&) -> base::Task<void> {
    co_await b.accept(proto::Permissions{.control = true, .admin = true});
    co_await b.ask(8, ManageAction{ManageAction::Restart{}});
    got.push_back(co_await b.next());
    got.push_back(co_await b.next());
    co_await b.bye();
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].is<HostMsg::ReconnectGrant>());
  EXPECT_EQ(text_of(got[1]), "8 failed failed");
  EXPECT_FALSE(b.shared->grants.peek(b.viewer_key.public_key(), core::host::unix_now(b.clock)));
  EXPECT_TRUE(logs.contains("[host] restart failed: not_permitted"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorded().find("systemctl"), std::string::npos);
}

// The restart step on the host's kick.

class RestartStep : public tl_test::FakePath {};

TEST_F(RestartStep, StoppingTheHostDuringTheCountdownCancels) {
  base::VirtualClock clock;
  core::host::EventSender events;
  core::host::HostHandle handle(host_test::make_shared_state(clock, events), base::Watch<bool>{false});
  auto& kick = handle.shared->kick;
  const auto seen = kick.version();
  core::manage::PowerSeams root{[] { return 0u; }, {}};
  auto step = std::async(std::launch::async, [&] { return core::host::restart_step(kick, seen, root); });
  std::this_thread::sleep_for(300ms);
  handle.stop();
  ASSERT_EQ(step.wait_for(2s), std::future_status::ready);
  auto r = step.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cancelled");
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(recorded(), "");
}

TEST_F(RestartStep, AKickBeforeTheRequestDoesNotCancel) {
  base::Watch<std::uint64_t> kick{0};
  kick.modify([](std::uint64_t& n) { ++n; });
  int slept = 0;
  core::manage::PowerSeams fast{[] { return 0u; }, [&](std::chrono::milliseconds d) { slept += static_cast<int>(d.count()); }};
  ASSERT_TRUE(core::host::restart_step(kick, kick.version(), fast));
  EXPECT_EQ(slept, 2000);
  EXPECT_TRUE(recorded_soon("systemctl reboot", 5s));
}

}  // namespace
