// The viewer's errand steps against the real host's admission on rendezvous-lab, with a scripted
// errand server behind it: the host answers what each test needs, and both sides wait on the
// lab's virtual clock.
#include <gtest/gtest.h>

#include "core/e2e/tests/errand_rig.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"

using namespace std::chrono_literals;
using proto::ErrandAsk;
using proto::ErrandReply;
using proto::HostMsg;
using proto::ViewerMsg;
using errand_test::ErrandRig;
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
      if (f->path == "short") out = {ErrandReply::Fetching{5}, ErrandReply::Data{bytes("12")}, ErrandReply::Done{true, ""}};
      if (f->path == "whole") out = {ErrandReply::Fetching{3}, ErrandReply::Data{bytes("abc")}, ErrandReply::Data{}};
    } else if (e->ask.is<ErrandAsk::Install>()) {
      out = {ErrandReply::Done{false, "wrong_system"}};
    } else if (e->ask.is<ErrandAsk::Health>()) {
      out = {ErrandReply::Done{false, "unsupported"}};
    } else if (e->ask.is<ErrandAsk::Screenshot>()) {
      out = {ErrandReply::Done{false, "Unsupported"}};
    } else if (e->ask.is<ErrandAsk::Installed>()) {
      out = {ErrandReply::Done{false, "unsupported "}};
    } else if (e->ask.is<ErrandAsk::Running>()) {
      out = {ErrandReply::Running{}};
    }
    for (auto& r : out)
      if (!co_await reply(call, std::move(r))) co_return base::Status{};
  }
}

class ViewerErrand : public tl_test::ScratchDir {
protected:
  core::host::ErrandServe server() {
    return [seen = seen](core::host::ErrandCall call) { return scripted(seen, std::move(call)); };
  }
  std::string fetch(ErrandRig& rig, std::string path, const fs::path& to) {
    auto r = rig.run({}, core::viewer::errand_transfer::Fetch{std::move(path), to});
    if (!r) return "error: " + r.error().message();
    return errand_test::done_text(r->back());
  }

  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

}  // namespace

TEST_F(ViewerErrand, RepliesUnsupportedAndFetches) {
  LogCapture log;
  ErrandRig rig(server());
  ASSERT_NE(rig.lab.id, 0u);

  auto none = rig.run({});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  // "Unsupported" in other letters or with a space after it is an ordinary reply, kept in the
  // order of the asks; the exact word fails the errand.
  auto ordinary = rig.run({ErrandAsk::Running{}, ErrandAsk::Screenshot{}, ErrandAsk::Installed{}});
  ASSERT_TRUE(ordinary);
  ASSERT_EQ(ordinary->size(), 3u);
  EXPECT_TRUE((*ordinary)[0].is<ErrandReply::Running>());
  EXPECT_EQ(errand_test::done_text((*ordinary)[1]), "no Unsupported");
  EXPECT_EQ(errand_test::done_text((*ordinary)[2]), "no unsupported ");
  auto unsupported = rig.run({ErrandAsk::Health{}});
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message(), "the host does not know this errand");
  EXPECT_TRUE(core::viewer::errand_unsupported(unsupported.error()));

  // A refused install sends no chunk.
  put(dir_ / "setup.exe", std::string(3000, 'x'));
  const auto before = seen->all().size();
  auto refused = rig.run({}, core::viewer::errand_transfer::Install{dir_ / "setup.exe"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->back().get_if<ErrandReply::Done>()->reason, "wrong_system");
  auto asks = seen->all();
  ASSERT_EQ(asks.size(), before + 1);
  EXPECT_EQ(asks.back(), 7u);

  // Fetches: a whole one, one that ends early, one cut short by the host's Done, one with more
  // bytes than announced, an empty one ended by Done, one into a path that is not UTF-8, and one
  // onto an existing file.
  EXPECT_EQ(fetch(rig, "whole", dir_ / "whole"), "ok " + (dir_ / "whole").string());
  EXPECT_EQ(read(dir_ / "whole"), "abc");
  EXPECT_EQ(fetch(rig, "early", dir_ / "early"), "no not_complete");
  EXPECT_FALSE(fs::exists(dir_ / "early"));
  EXPECT_EQ(fetch(rig, "short", dir_ / "short"), "no not_complete");
  EXPECT_FALSE(fs::exists(dir_ / "short"));
  EXPECT_EQ(fetch(rig, "over", dir_ / "over"), "no not_complete");
  EXPECT_FALSE(fs::exists(dir_ / "over"));
  EXPECT_EQ(fetch(rig, "done", dir_ / "empty"), "ok " + (dir_ / "empty").string());
  EXPECT_EQ(read(dir_ / "empty"), "");
  EXPECT_EQ(fetch(rig, "whole", dir_ / "caf\xe9"), "ok " + (dir_ / "caf\uFFFD").string());
  EXPECT_EQ(read(dir_ / "caf\xe9"), "abc");
  put(dir_ / "mine", "mine");
  EXPECT_TRUE(fetch(rig, "whole", dir_ / "mine").starts_with("error: "));
  EXPECT_EQ(read(dir_ / "mine"), "mine");
}

TEST_F(ViewerErrand, PackagesWaitByTheirCount) {
  LogCapture log;
  ErrandRig rig(server());
  ASSERT_NE(rig.lab.id, 0u);
  struct Case {
    std::vector<std::string> ids;
    std::chrono::seconds wait;
  };
  for (const auto& c : {Case{{}, 1860s}, Case{{"a", "b", "c"}, 5580s}}) {
    const auto asked = seen->all().size();
    const auto mark = rig.lab.clock.mark();
    const auto t = rig.lab.vclock.now() + c.wait;
    auto f = rig.start({ErrandAsk::Packages{c.ids}});
    ASSERT_TRUE(viewer_test::eventually([&] { return seen->all().size() > asked; }));
    rig.lab.advance_when_asked(mark, t);
    auto r = rig.finish(f);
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
