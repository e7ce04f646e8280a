// The errand command against a real host core on rendezvous-lab (private Xvfb, the host's full
// kit), the host's unattended password kept in the recent list: asks and a fetch in one errand,
// the downloads folder's free names, a transfer winning over an installer, a pinned key that
// differs; and a host whose errand server does not know one of the asks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/tray/exit.hpp"
#include "app/testing/live_app.hpp"
#include "app/viewer/errand_commands.hpp"
#include "app/viewer/errand_records.hpp"
#include "app/viewer/picked_path.hpp"
#include "core/e2e/tests/errand_rig.hpp"
#include "testing/log_capture.hpp"
#include "testing/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tl_test::CommandAnswer;
using tl_test::CommandClient;
namespace fs = std::filesystem;

class ErrandLive : public tl_test::LiveApp {
protected:
  ErrandLive() : LiveApp({app::errand_commands()}) { limit_ = 120s; }
  void before_state() override {
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  }
  [[nodiscard]] fs::path config_dir() const override { return dir_ / "conf"; }

  // The lab at `server` as the program's, and the host `id` in the recent list with its password.
  void use_lab(std::string server, std::uint64_t id) {
    use_server(std::move(server));
    app::RecentDevice d;
    d.id = id;
    d.password = "secret";
    state_->recent.lock()->push_back(std::move(d));
  }
  CommandAnswer errand(const json& args) { return call("errand", args); }
  static std::vector<std::string> kinds(const json& replies) {
    std::vector<std::string> out;
    for (const auto& r : replies) out.push_back(r["kind"]);
    return out;
  }
};

TEST_F(ErrandLive, AsksAndAFetch) {
  LogCapture log;  // first in, last out: the host's threads log until they are joined
  tl_test::Xvfb xvfb{"1280x720x24"};
  live_test::LiveHost host("secret");
  use_lab(host.server(), host.id);
  put(dir_ / "machine-info", "PRETTY_HOSTNAME='Front desk'\n");
  state_->machine_info = dir_ / "machine-info";
  const auto share = dir_ / "share";
  put(share / "a.txt", std::string(300'000, 'q') + "end");
  put(share / "sub" / "b.txt", "b");
  const auto id = std::to_string(host.id);

  const auto first = errand({{"id", id},
                           {"asks", {{{"kind", "health"}}, {{"kind", "listDir"}, {"path", share.string()}}}},
                           {"transfer", {{"kind", "fetch"}, {"path", (share / "a.txt").string()}}}});
  ASSERT_TRUE(first.ok) << first.body;
  EXPECT_EQ(kinds(first.body), (std::vector<std::string>{"health", "dir", "done"}));
  std::vector<std::string> names;
  for (const auto& e : first.body[1]["listing"]["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "a.txt"}));
  const auto downloads = dir_ / "Tessaline";
  EXPECT_EQ(first.body[2], (json{{"kind", "done"}, {"ok", true}, {"reason", (downloads / "a.txt").string()}}));
  EXPECT_EQ(read(downloads / "a.txt"), read(share / "a.txt"));
  const auto seen = host.next<core::host::HostEvent::Errand>(30s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->viewer, "Front desk") << "the host knows this machine by its pretty name";

  // Again, with an installer given too: only the fetch is done, into the next free name.
  const auto second = errand({{"id", id},
                            {"asks", json::array()},
                            {"install", (share / "sub" / "b.txt").string()},
                            {"transfer", {{"kind", "fetch"}, {"path", (share / "a.txt").string()}}}});
  ASSERT_TRUE(second.ok) << second.body;
  ASSERT_EQ(second.body.size(), 1u) << second.body;
  EXPECT_EQ(second.body[0]["reason"], (downloads / "a (2).txt").string());
  EXPECT_EQ(read(downloads / "a (2).txt"), read(share / "a.txt"));

  // The key the errands met is pinned now.
  EXPECT_EQ(state_->pins.key(host.id), host.key.public_key());
}

TEST_F(ErrandLive, AnotherPinnedKeyIsRefused) {
  LogCapture log;
  tl_test::Xvfb xvfb{"1280x720x24"};
  live_test::LiveHost host("secret");
  use_lab(host.server(), host.id);
  state_->pins.remember(host.id, proto::SigningKey::generate().public_key());
  const auto id = std::to_string(host.id);
  const auto other = errand({{"id", id}, {"asks", {{{"kind", "health"}}}}});
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.body, "bad_identity");
  EXPECT_TRUE(log.contains("[errand] " + id + ": "));
  EXPECT_FALSE(log.contains("secret"));
}

// Answers every ask but health; health as a host that does not know it.
base::Task<base::Status> older_host(core::host::ErrandCall call) {
  for (;;) {
    auto frame = co_await call.frames();
    if (!frame) co_return base::Status{};
    auto msg = proto::ViewerMsg::decode(*frame);
    if (!msg) continue;
    auto* e = msg->get_if<proto::ViewerMsg::Errand>();
    if (!e) continue;
    proto::ErrandReply r{proto::ErrandReply::Running{}};
    if (e->ask.is<proto::ErrandAsk::Health>()) r = proto::ErrandReply{proto::ErrandReply::Done{false, "unsupported"}};
    proto::HostMsg m{proto::HostMsg::Errand{std::move(r)}};
    auto sending = call.out.send(core::outbox::Lane::Control, std::move(m));
    if (!co_await std::move(sending)) co_return base::Status{};
  }
}

TEST_F(ErrandLive, AnAskTheHostDoesNotKnow) {
  LogCapture log;
  errand_test::ErrandRig rig([](core::host::ErrandCall call) { return older_host(std::move(call)); });
  ASSERT_NE(rig.lab.id, 0u);
  use_lab(rig.lab.server(), rig.lab.id);
  const auto id = std::to_string(rig.lab.id);

  const auto known = errand({{"id", id}, {"asks", {{{"kind", "running"}}}}});
  ASSERT_TRUE(known.ok) << known.body;
  EXPECT_EQ(known.body, json::parse(R"([{"kind":"running","apps":[]}])"));
  const auto older = errand({{"id", id}, {"asks", {{{"kind", "running"}}, {{"kind", "health"}}}}});
  EXPECT_FALSE(older.ok);
  EXPECT_EQ(older.body, "host_too_old");
  EXPECT_TRUE(log.contains("[errand] " + id + ": "));
}

// Starts a fetch of 100 bytes, sends 10 and then nothing more.
base::Task<base::Status> stalling_host(core::host::ErrandCall call) {
  for (;;) {
    auto frame = co_await call.frames();
    if (!frame) co_return base::Status{};
    auto msg = proto::ViewerMsg::decode(*frame);
    if (!msg) continue;
    auto* e = msg->get_if<proto::ViewerMsg::Errand>();
    if (!e || !e->ask.is<proto::ErrandAsk::Fetch>()) continue;
    for (auto r : {proto::ErrandReply{proto::ErrandReply::Fetching{100}},
                   proto::ErrandReply{proto::ErrandReply::Data{proto::codec::Bytes(10, 7)}}}) {
      proto::HostMsg m{proto::HostMsg::Errand{std::move(r)}};
      auto sending = call.out.send(core::outbox::Lane::Control, std::move(m));
      if (!co_await std::move(sending)) co_return base::Status{};
    }
  }
}

TEST_F(ErrandLive, AFetchDroppedMidwayLeavesNoFile) {
  LogCapture log;
  errand_test::ErrandRig rig([](core::host::ErrandCall call) { return stalling_host(std::move(call)); });
  ASSERT_NE(rig.lab.id, 0u);
  use_lab(rig.lab.server(), rig.lab.id);

  // The errand runs on a runtime of its own, which then goes as the program's does at its end.
  auto io = std::make_unique<asio::io_context>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io->get_executor()};
  std::vector<base::Thread> threads;
  threads.emplace_back("errand-dropped", [&] { io->run(); });
  auto sent = CommandClient::make(
      "errand", json{{"id", std::to_string(rig.lab.id)}, {"asks", json::array()},
                     {"transfer", {{"kind", "fetch"}, {"path", "/srv/stall.bin"}}}});
  ASSERT_TRUE(app::dispatch::invoke(table_, io->get_executor(), app_, sent.call));
  const auto target = dir_ / "Tessaline" / "stall.bin";
  ASSERT_TRUE(live_test::poll(
      [&] {
        std::error_code ec;
        return fs::file_size(target, ec) == 10 && !ec;
      },
      30s));
  work.reset();
  io->stop();
  threads.clear();
  io.reset();
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(CommandClient::answer_of(sent));
}

TEST_F(ErrandLive, ShutDownEndsAFetchAndItsFile) {
  LogCapture log;
  errand_test::ErrandRig rig([](core::host::ErrandCall call) { return stalling_host(std::move(call)); });
  ASSERT_NE(rig.lab.id, 0u);
  use_lab(rig.lab.server(), rig.lab.id);
  auto sent = start("errand", json{{"id", std::to_string(rig.lab.id)}, {"asks", json::array()},
                                   {"transfer", {{"kind", "fetch"}, {"path", "/srv/stall.bin"}}}});
  const auto target = dir_ / "Tessaline" / "stall.bin";
  ASSERT_TRUE(live_test::poll(
      [&] {
        std::error_code ec;
        return fs::file_size(target, ec) == 10 && !ec;
      },
      30s));
  app::shut_down(app_);
  EXPECT_EQ(wait(sent).body, "cancelled");
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
