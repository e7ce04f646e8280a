// The viewer's errand steps against the real host's admission on rendezvous-lab, with a scripted
// errand server behind it: the host answers what each test needs, and both sides wait on the
// lab's virtual clock.
#include <gtest/gtest.h>

#include "core/host/session.hpp"
#include "core/host/tests/viewer_harness.hpp"
#include "core/viewer/errand.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"

using namespace std::chrono_literals;
using proto::ErrandAsk;
using proto::ErrandReply;
using proto::HostMsg;
using proto::ViewerMsg;
using viewer_test::HostLab;
namespace fs = std::filesystem;

namespace {

// What the scripted host saw.
struct Seen {
  std::mutex m;
  std::vector<std::size_t> asks;  // ask indexes in order
  void add(std::size_t i) {
    std::lock_guard l(m);
    asks.push_back(i);
  }
  std::vector<std::size_t> all() {
    std::lock_guard l(m);
    return asks;
  }
};

proto::codec::Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

base::Task<bool> reply(core::host::ErrandCall& call, ErrandReply r) {
  HostMsg m{HostMsg::Errand{std::move(r)}};
  auto task = call.out.send(core::outbox::Lane::Control, std::move(m));
  co_return co_await std::move(task);
}

// Answers each ask by what it is; never answers Packages.
base::Task<base::Status> scripted(std::shared_ptr<Seen> seen, core::host::ErrandCall call) {
  for (;;) {
    auto frame = co_await call.frames();
    if (!frame) co_return base::Status{};
    auto msg = ViewerMsg::decode(*frame);
    if (!msg) continue;
    auto* e = msg->get_if<ViewerMsg::Errand>();
    if (!e) continue;
    seen->add(e->ask.index());
    std::vector<ErrandReply> out;
    if (auto* f = e->ask.get_if<ErrandAsk::Fetch>()) {
      if (f->path == "over") out = {ErrandReply::Fetching{5}, ErrandReply::Data{bytes("123456789")}};
      if (f->path == "early") out = {ErrandReply::Fetching{5}, ErrandReply::Data{bytes("12")}, ErrandReply::Data{}};
      if (f->path == "done") out = {ErrandReply::Fetching{0}, ErrandReply::Done{false, "ignored"}};
      if (f->path == "whole") out = {ErrandReply::Fetching{3}, ErrandReply::Data{bytes("abc")}, ErrandReply::Data{}};
    } else if (e->ask.is<ErrandAsk::Install>()) {
      out = {ErrandReply::Done{false, "wrong_system"}};
    } else if (e->ask.is<ErrandAsk::Health>()) {
      out = {ErrandReply::Done{false, "unsupported"}};
    } else if (e->ask.is<ErrandAsk::Screenshot>()) {
      out = {ErrandReply::Done{false, "Unsupported"}};
    } else if (e->ask.is<ErrandAsk::Running>()) {
      out = {ErrandReply::Running{}};
    }
    for (auto& r : out)
      if (!co_await reply(call, std::move(r))) co_return base::Status{};
  }
}

base::Task<base::Result<std::vector<ErrandReply>>> viewer_errand(std::string server, std::uint64_t id,
                                                                 const proto::SigningKey* key, base::Clock* clock,
                                                                 std::vector<ErrandAsk> asks,
                                                                 std::optional<core::viewer::ErrandTransfer> transfer) {
  core::route::diag::ConnectTrace trace;
  auto opened =
      co_await core::route::viewer::open_direct(server, id, *key, trace, std::nullopt, viewer_test::real_timings());
  if (!opened) co_return base::fail(std::move(opened).error());
  core::viewer::ErrandParams p;
  p.key = key;
  p.host_key = opened->peer_key;
  p.name = "phone";
  p.password = "secret";
  p.host_id = id;
  p.asks = std::move(asks);
  p.transfer = std::move(transfer);
  p.clock = clock;
  auto r = co_await core::viewer::errand(opened->connection, std::move(p));
  opened->connection.close();
  co_return r;
}

class ViewerErrand : public tl_test::ScratchDir {
protected:
  std::shared_ptr<const core::host::SessionKit> kit() {
    auto k = std::make_shared<core::host::SessionKit>();
    k->macs = [] { return std::vector<core::wol::Mac>{}; };
    k->errand = [seen = seen](core::host::ErrandCall call) { return scripted(seen, std::move(call)); };
    return k;
  }
  std::future<base::Result<std::vector<ErrandReply>>> start(HostLab& lab, std::vector<ErrandAsk> asks,
                                                            std::optional<core::viewer::ErrandTransfer> t = {}) {
    return asio::co_spawn(asio::make_strand(lab.io),
                          viewer_errand(lab.server(), lab.id, &key, &lab.clock, std::move(asks), std::move(t)),
                          asio::use_future);
  }
  base::Result<std::vector<ErrandReply>> run(HostLab& lab, std::vector<ErrandAsk> asks,
                                             std::optional<core::viewer::ErrandTransfer> t = {}) {
    auto f = start(lab, std::move(asks), std::move(t));
    if (f.wait_for(60s) != std::future_status::ready) return base::fail("the viewer did not finish");
    return f.get();
  }
  std::string fetch(HostLab& lab, std::string path, const fs::path& to) {
    auto r = run(lab, {}, core::viewer::errand_transfer::Fetch{std::move(path), to});
    if (!r) return "error: " + r.error().message();
    auto* d = r->back().get_if<ErrandReply::Done>();
    return d ? fmt::format("{} {}", d->ok ? "ok" : "no", d->reason) : "other";
  }

  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  proto::SigningKey key = proto::SigningKey::generate();
};

}  // namespace

TEST_F(ViewerErrand, RepliesUnsupportedAndFetches) {
  LogCapture log;
  HostLab lab({.password = "secret", .hand_off = core::host::session_hand_off(kit())});
  ASSERT_NE(lab.id, 0u);

  auto none = run(lab, {});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  // "Unsupported" in other letters is an ordinary reply; the exact word fails the errand.
  auto ordinary = run(lab, {ErrandAsk::Running{}, ErrandAsk::Screenshot{}});
  ASSERT_TRUE(ordinary);
  ASSERT_EQ(ordinary->size(), 2u);
  EXPECT_TRUE((*ordinary)[0].is<ErrandReply::Running>());
  EXPECT_EQ((*ordinary)[1].get_if<ErrandReply::Done>()->reason, "Unsupported");
  auto unsupported = run(lab, {ErrandAsk::Health{}});
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message(), "the host does not know this errand");
  EXPECT_TRUE(core::viewer::errand_unsupported(unsupported.error()));

  // A refused install sends no chunk.
  put(dir_ / "setup.exe", std::string(3000, 'x'));
  const auto before = seen->all().size();
  auto refused = run(lab, {}, core::viewer::errand_transfer::Install{dir_ / "setup.exe"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->back().get_if<ErrandReply::Done>()->reason, "wrong_system");
  auto asks = seen->all();
  ASSERT_EQ(asks.size(), before + 1);
  EXPECT_EQ(asks.back(), 7u);

  // Fetches: a whole one, one that ends early, one with more bytes than announced, an empty one
  // ended by Done, and one onto an existing file.
  EXPECT_EQ(fetch(lab, "whole", dir_ / "whole"), "ok " + (dir_ / "whole").string());
  EXPECT_EQ(read(dir_ / "whole"), "abc");
  EXPECT_EQ(fetch(lab, "early", dir_ / "early"), "no not_complete");
  EXPECT_FALSE(fs::exists(dir_ / "early"));
  EXPECT_EQ(fetch(lab, "over", dir_ / "over"), "no not_complete");
  EXPECT_FALSE(fs::exists(dir_ / "over"));
  EXPECT_EQ(fetch(lab, "done", dir_ / "empty"), "ok " + (dir_ / "empty").string());
  EXPECT_EQ(read(dir_ / "empty"), "");
  put(dir_ / "mine", "mine");
  EXPECT_TRUE(fetch(lab, "whole", dir_ / "mine").starts_with("error: "));
  EXPECT_EQ(read(dir_ / "mine"), "mine");
}

TEST_F(ViewerErrand, PackagesWaitByTheirCount) {
  LogCapture log;
  HostLab lab({.password = "secret", .hand_off = core::host::session_hand_off(kit())});
  ASSERT_NE(lab.id, 0u);
  struct Case {
    std::vector<std::string> ids;
    std::chrono::seconds wait;
  };
  for (const auto& c : {Case{{}, 1860s}, Case{{"a", "b", "c"}, 5580s}}) {
    const auto asked = seen->all().size();
    const auto mark = lab.clock.mark();
    const auto t = lab.vclock.now() + c.wait;
    auto f = start(lab, {ErrandAsk::Packages{c.ids}});
    ASSERT_TRUE(viewer_test::eventually([&] { return seen->all().size() > asked; }));
    lab.advance_when_asked(mark, t);
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "timeout");
  }
}

TEST(ViewerErrandRules, ReplyWaits) {
  using proto::ManageAction;
  struct Case {
    ErrandAsk ask;
    std::chrono::seconds wait;
  };
  const Case cases[] = {
      {ErrandAsk::Screenshot{}, 45s},
      {ErrandAsk::ListDir{"/"}, 45s},
      {ErrandAsk::Manage{ManageAction{ManageAction::Programs{}}}, 360s},
      {ErrandAsk::Manage{ManageAction{ManageAction::Upgrades{}}}, 360s},
      {ErrandAsk::Manage{ManageAction{ManageAction::Upgrade{{}}}}, 1860s},
      {ErrandAsk::Manage{ManageAction{ManageAction::Upgrade{{"a", "b"}}}}, 3720s},
      {ErrandAsk::Manage{ManageAction{ManageAction::Uninstall{"k"}}}, 1860s},
      {ErrandAsk::SystemUpdates{}, 360s},
      {ErrandAsk::SystemUpdate{{}, true}, 7500s},
      {ErrandAsk::Packages{{}}, 1860s},
      {ErrandAsk::Packages{{"a", "b", "c"}}, 5580s},
  };
  for (const auto& c : cases) EXPECT_EQ(core::viewer::reply_wait(c.ask), c.wait) << c.ask.index();
}

TEST(ViewerErrandRules, UnsupportedErrors) {
  EXPECT_TRUE(core::viewer::errand_unsupported(core::viewer::ErrandUnsupported()));
  EXPECT_TRUE(core::viewer::errand_unsupported(core::viewer::ErrandUnsupported().context("errand")));
  EXPECT_TRUE(core::viewer::errand_unsupported(
      proto::secure::auth_error(proto::secure::AuthError::BadIdentity).context("handshake")));
  EXPECT_TRUE(core::viewer::errand_unsupported(base::Error("stream ended").context("read confirm")));
  EXPECT_TRUE(core::viewer::errand_unsupported(base::Error(core::quic::make_error_code(
      core::quic::Errc::application_closed))));
  EXPECT_FALSE(core::viewer::errand_unsupported(base::Error("read confirmation")));
  EXPECT_FALSE(core::viewer::errand_unsupported(proto::secure::auth_error(proto::secure::AuthError::WrongPassword)));
  EXPECT_FALSE(core::viewer::errand_unsupported(base::Error("timeout")));
}
