// Errands end to end: host::start on rendezvous-lab with the errand server in its kit, the host's
// waits on a virtual clock; viewers over loopback QUIC with the real handshake and admission,
// either the viewer's own errand steps or a raw sealed stream.
#include <gtest/gtest.h>

#include <random>

#include "core/host/errand/errand.hpp"
#include "core/e2e/tests/errand_rig.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"

using namespace std::chrono_literals;
using core::host::HostEvent;
using proto::ErrandAsk;
using proto::ErrandReply;
using proto::HostMsg;
using proto::ViewerMsg;
using errand_test::done_text;
using viewer_test::HostLab;
namespace fs = std::filesystem;

namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, 0);
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

class ErrandE2e : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    fs::create_directories(dir_ / "home");
  }

  // The real errand server; it takes the lab's clock once the lab is up.
  core::host::ErrandServe server() {
    auto c = config;
    c->refused = {dir_ / "device.key"};
    c->health = [] {
      proto::Health h;
      h.cpu = 7;
      return h;
    };
    return core::errand::server(c);
  }

  static std::vector<HostEvent::Errand> errand_events(HostLab& lab) {
    std::vector<HostEvent::Errand> out;
    for (auto& e : lab.drain())
      if (auto* x = e.get_if<HostEvent::Errand>()) out.push_back(*x);
    return out;
  }

  std::shared_ptr<core::errand::Config> config = std::make_shared<core::errand::Config>();
};

}  // namespace

TEST_F(ErrandE2e, PutFetchListDeleteAndAsksInOrder) {
  LogCapture log;
  errand_test::ErrandRig rig(server());
  auto& lab = rig.lab;
  config->clock = &lab.clock;
  ASSERT_NE(lab.id, 0u);
  const auto content = random_bytes(3 * 1048576, 5);
  put(dir_ / "local" / "big.bin", content);
  fs::create_directories(dir_ / "host");
  put(dir_ / "device.key", "not a real key");

  // Two asks and a put on one connection: answered in order, each reported.
  auto put_run = rig.run({ErrandAsk::Health{}, ErrandAsk::MakeDir{(dir_ / "host" / "sub").string()},
                                  ErrandAsk::Manage{proto::ManageAction{proto::ManageAction::Programs{}}}},
                            core::viewer::errand_transfer::Put{dir_ / "local" / "big.bin", (dir_ / "host").string()});
  ASSERT_TRUE(put_run) << put_run.error().message();
  ASSERT_EQ(put_run->size(), 4u);
  EXPECT_EQ((*put_run)[0].get_if<ErrandReply::Health>()->health.cpu, 7);
  EXPECT_EQ(done_text((*put_run)[1]), "ok ");
  EXPECT_EQ(done_text((*put_run)[2]), "no not_allowed");
  EXPECT_EQ(done_text((*put_run)[3]), "ok ");
  EXPECT_EQ(read(dir_ / "host" / "big.bin"), content);
  auto events = errand_events(lab);
  ASSERT_EQ(events.size(), 3u);  // the refused Manage is not reported
  EXPECT_EQ(events[0].action, "health");
  EXPECT_EQ(events[1].action, "mkdir");
  EXPECT_EQ(events[2].action, "put");
  EXPECT_EQ(events[2].program, "big.bin");
  EXPECT_EQ(events[2].viewer, "phone");

  // Fetched back whole; the list shows it; the delete removes it.
  auto fetched = rig.run({ErrandAsk::ListDir{(dir_ / "host").string()}},
                            core::viewer::errand_transfer::Fetch{(dir_ / "host" / "big.bin").string(),
                                                                 dir_ / "local" / "back.bin"});
  ASSERT_TRUE(fetched) << fetched.error().message();
  ASSERT_EQ(fetched->size(), 2u);
  auto* listing = (*fetched)[0].get_if<ErrandReply::Dir>();
  ASSERT_TRUE(listing);
  std::vector<std::string> names;
  for (const auto& e : listing->listing.entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "big.bin"}));
  EXPECT_EQ(done_text((*fetched)[1]), "ok " + (dir_ / "local" / "back.bin").string());
  EXPECT_EQ(read(dir_ / "local" / "back.bin"), content);

  // The fetch never overwrites a local file; the device key is never sent.
  put(dir_ / "local" / "mine.txt", "mine");
  auto again = rig.run({}, core::viewer::errand_transfer::Fetch{(dir_ / "host" / "big.bin").string(),
                                                                        dir_ / "local" / "mine.txt"});
  EXPECT_FALSE(again);
  EXPECT_EQ(read(dir_ / "local" / "mine.txt"), "mine");
  auto key = rig.run({}, core::viewer::errand_transfer::Fetch{(dir_ / "device.key").string(),
                                                                      dir_ / "local" / "key"});
  ASSERT_TRUE(key);
  EXPECT_EQ(done_text(key->back()), "no not_allowed");
  EXPECT_FALSE(fs::exists(dir_ / "local" / "key"));

  auto deleted = rig.run({ErrandAsk::Delete{(dir_ / "host" / "big.bin").string()}}, std::nullopt);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(done_text(deleted->at(0)), "ok ");
  EXPECT_FALSE(fs::exists(dir_ / "host" / "big.bin"));
  events = errand_events(lab);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().action, "delete");
  EXPECT_EQ(events.back().program, "big.bin");

  // An errand with no asks and no transfer gets an empty list once accepted.
  auto empty = rig.run({}, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

namespace {

// A viewer on a raw sealed stream: it sends what the test gives and reads what comes.
struct Raw {
  std::optional<core::route::viewer::Opened> path;
  std::shared_ptr<core::quic::Stream> stream;
  std::optional<proto::secure::Channel> channel;

  base::Task<base::Status> open(std::string server, std::uint64_t id, const proto::SigningKey& key) {
    core::route::diag::ConnectTrace trace;
    auto opened = co_await core::route::viewer::open_direct(server, id, key, trace, std::nullopt,
                                                            viewer_test::real_timings());
    if (!opened) co_return base::fail(std::move(opened).error());
    path.emplace(std::move(*opened));
    auto accepted = co_await path->connection.accept_bi();
    if (!accepted) co_return base::fail(std::move(accepted).error());
    stream = std::make_shared<core::quic::Stream>(std::move(*accepted));
    core::host::QuicFrames io(*stream);
    std::string pw = "secret";
    proto::secure::ViewerParams params{&key, path->peer_key, id, "raw",
                                       base::SecretBytes(std::span<const std::uint8_t>(
                                           reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size())),
                                       true};
    auto ch = co_await proto::secure::viewer_handshake(io, std::move(params), proto::RandomSource(proto::os_random));
    if (!ch) co_return base::fail(std::move(ch).error());
    channel.emplace(std::move(*ch));
    co_return base::Status{};
  }
  base::Task<base::Status> send_bytes(std::vector<std::uint8_t> bytes) {
    auto sealed = channel->sender.seal(bytes);
    if (!sealed) co_return base::fail(std::move(sealed).error());
    auto framed = core::host::QuicFrames::framed(*sealed);
    co_return co_await stream->write_all(framed);
  }
  base::Task<base::Result<HostMsg>> next() {
    core::host::StreamReader reader{stream};
    auto plain = co_await channel->receiver.recv(reader);
    if (!plain) co_return base::fail(std::move(plain).error());
    co_return HostMsg::decode(*plain);
  }
};

template <typename T>
T wait(std::future<T>& f) {
  EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
  return f.get();
}

}  // namespace

TEST_F(ErrandE2e, UnknownAskChatAndSilence) {
  LogCapture log;
  errand_test::ErrandRig rig(server());
  auto& lab = rig.lab;
  config->clock = &lab.clock;
  ASSERT_NE(lab.id, 0u);
  auto raw = std::make_shared<Raw>();
  auto ex = asio::make_strand(lab.io);
  auto spawn = [&](auto task) { return asio::co_spawn(ex, std::move(task), asio::use_future); };

  auto opened = spawn(raw->open(lab.server(), lab.id, rig.viewer_key));
  auto o = wait(opened);
  ASSERT_TRUE(o) << o.error().message();
  auto first = spawn(raw->next());
  auto accepted = wait(first);
  ASSERT_TRUE(accepted && accepted->is<HostMsg::Accepted>());

  // Ask index 18 does not decode: "unsupported", and the connection stays.
  auto health = proto::codec::encode(ViewerMsg{ViewerMsg::Errand{ErrandAsk::Health{}}});
  auto unknown = health;
  unknown.back() = 18;
  auto chat = proto::codec::encode(ViewerMsg{ViewerMsg::Chat{"hello"}});
  const auto mark = lab.clock.mark();
  for (auto bytes : {unknown, chat, health}) {
    auto sent = spawn(raw->send_bytes(bytes));
    ASSERT_TRUE(wait(sent));
  }
  auto r1 = spawn(raw->next());
  auto m1 = wait(r1);
  ASSERT_TRUE(m1);
  ASSERT_TRUE(m1->is<HostMsg::Errand>());
  EXPECT_EQ(done_text(m1->get_if<HostMsg::Errand>()->reply), "no unsupported");
  // The chat line gets nothing: the next answer is the health report's.
  auto r2 = spawn(raw->next());
  auto m2 = wait(r2);
  ASSERT_TRUE(m2 && m2->is<HostMsg::Errand>());
  EXPECT_TRUE(m2->get_if<HostMsg::Errand>()->reply.is<ErrandReply::Health>());

  // 30 s without a message: serving ends and the host closes the connection with "done".
  auto ended = spawn(raw->next());
  const auto t = lab.vclock.now() + 30s;
  lab.advance_when_asked(mark, t);
  auto m3 = wait(ended);
  EXPECT_FALSE(m3);
  EXPECT_TRUE(lab.idle());
  EXPECT_TRUE(tl_test::eventually([&] { return log.contains("errand ended"); }));
  raw->path->connection.close();
}
