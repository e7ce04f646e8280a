// The errand server's loop and its program, power and system errands, fed message by message
// through a channel, answering into a real outbox, on a virtual clock.
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.hpp"
#include "core/host/errand/errand.hpp"
#include "core/services/desktop/host_apps.hpp"
#include "core/services/manage/manage.hpp"
#include "core/host/errand/sysupdate.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"

using namespace std::chrono_literals;
using core::host::HostEvent;
using proto::ErrandAsk;
using proto::ErrandReply;
using proto::HostMsg;
using proto::ViewerMsg;

namespace {

base::Task<base::Result<proto::codec::Bytes>> read_from(base::Channel<proto::codec::Bytes> ch) {
  auto v = co_await ch.recv();
  if (!v) co_return base::fail("the stream ended");
  co_return std::move(*v);
}

std::string text(const ErrandReply& r) {
  if (auto* d = r.get_if<ErrandReply::Done>()) return fmt::format("{} {}", d->ok ? "ok" : "no", d->reason);
  return fmt::format("reply {}", r.index());
}

proto::Permissions all_rights() {
  proto::Permissions p;
  p.control = p.download = p.upload = p.admin = true;
  return p;
}

struct Serving {
  asio::thread_pool pool{2};  // the blocking pool; it outlives the server's tasks
  asio::io_context io;
  base::VirtualClock clock;
  base::Channel<proto::codec::Bytes> in;
  core::host::EventSender events;
  std::optional<core::outbox::Inbox<HostMsg>> inbox;
  std::optional<base::Status> result;
  std::vector<ErrandReply> got;

  explicit Serving(std::shared_ptr<core::errand::Config> config, proto::Permissions p = all_rights(),
                   bool pooled = true) {
    config->clock = &clock;
    auto [out, ib] = core::outbox::outbox<HostMsg>();
    inbox.emplace(std::move(ib));
    core::host::Frames frames = [ch = in] { return read_from(ch); };
    core::host::ErrandCall call{std::move(frames), std::move(out), events, 42, "phone", p,
                                core::manage::available(p.control, p.admin), {},
                                pooled ? asio::any_io_executor(pool.get_executor()) : asio::any_io_executor()};
    asio::co_spawn(io, core::errand::serve(std::move(call), std::move(config)),
                   [this](std::exception_ptr e, base::Status s) {
                     if (e) std::rethrow_exception(e);
                     result = std::move(s);
                   });
  }
  void say(const ViewerMsg& m) { (void)in.try_send(proto::codec::encode(m)); }
  void ask(ErrandAsk a) { say(ViewerMsg{ViewerMsg::Errand{std::move(a)}}); }
  // Runs until `n` answers in all came (or 20 s of real time passed).
  std::vector<ErrandReply> answers(std::size_t n) {
    run_until([&] { return got.size() >= n; });
    return got;
  }
  template <typename P>
  void run_until(P done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(5ms);
      while (inbox)
        if (auto m = inbox->try_next()) {
          if (auto* e = m->get_if<HostMsg::Errand>()) got.push_back(e->reply);
        } else {
          break;
        }
    }
  }
  std::string next() {
    auto n = got.size() + 1;
    auto all = answers(n);
    return all.size() >= n ? text(all[n - 1]) : "nothing";
  }
  std::vector<HostEvent::Errand> reported() {
    std::vector<HostEvent::Errand> out;
    while (auto e = events.try_recv())
      if (auto* x = e->get_if<HostEvent::Errand>()) out.push_back(*x);
    return out;
  }
};

struct ThreeApps final : core::host_apps::Provider {
  std::optional<std::vector<core::host_apps::App>> list() override {
    return std::vector<core::host_apps::App>{{"a.desktop", "Alpha", {}}, {"b.desktop", "Beta", {}},
                                             {"c.desktop", "Gamma", {}}};
  }
  bool open(std::string_view key) override {
    opened.push_back(std::string(key));
    return key != "c.desktop";
  }
  std::vector<std::string> opened;
};

}  // namespace

TEST(ErrandServe, ProgramsAndOpening) {
  auto provider = std::make_shared<ThreeApps>();
  int listings = 0;
  auto config = std::make_shared<core::errand::Config>();
  ASSERT_TRUE(config->apps->register_user(provider));
  config->running = [&] {
    ++listings;
    return std::vector<proto::RunningApp>{};
  };
  Serving s(config);
  s.ask(ErrandAsk::Running{});
  auto running = s.answers(1);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_TRUE(running[0].get_if<ErrandReply::Running>()->apps.empty());
  s.ask(ErrandAsk::Quit{5});
  EXPECT_EQ(s.next(), "no unknown");
  EXPECT_EQ(listings, 2);  // the quit's look-up listed afresh
  // Open: position 5 of 3 is refused after one fresh listing; position 1 opens Beta.
  s.ask(ErrandAsk::Open{5});
  EXPECT_EQ(s.next(), "no not_opened");
  s.ask(ErrandAsk::Open{1});
  EXPECT_EQ(s.next(), "ok ");
  s.ask(ErrandAsk::Open{2});
  EXPECT_EQ(s.next(), "no not_opened");
  EXPECT_EQ(provider->opened, (std::vector<std::string>{"b.desktop", "c.desktop"}));
  s.ask(ErrandAsk::Installed{});
  auto all = s.answers(6);
  ASSERT_EQ(all.size(), 6u);
  ASSERT_EQ(all[5].get_if<ErrandReply::Installed>()->apps.size(), 3u);
  EXPECT_EQ(all[5].get_if<ErrandReply::Installed>()->apps[2].name, "Gamma");
  auto events = s.reported();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[1].action, "quit");
  EXPECT_FALSE(events[1].program);
  EXPECT_EQ(events[2].action, "open");
  EXPECT_FALSE(events[2].program);
  EXPECT_EQ(events[3].program, "Beta");
  EXPECT_EQ(events[3].viewer, "phone");
  EXPECT_EQ(events[3].viewer_id, 42u);
}

TEST(ErrandServe, LoopRefusalsAndSilence) {
  LogCapture log;
  auto config = std::make_shared<core::errand::Config>();
  config->health = []() -> proto::Health { throw std::runtime_error("no health"); };
  proto::Permissions p;
  p.control = true;
  Serving s(config, p);
  s.say(ViewerMsg{ViewerMsg::Chat{"hello"}});    // no answer
  s.ask(ErrandAsk::Data{{1, 2, 3}});              // refused without upload rights
  s.ask(ErrandAsk::Fetch{"/etc/hostname"});       // refused without download rights
  s.ask(ErrandAsk::Health{});                     // its task fails: a record of zeros
  auto a = s.answers(3);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(text(a[0]), "no not_allowed");
  EXPECT_EQ(text(a[1]), "no not_allowed");
  const auto& h = a[2].get_if<ErrandReply::Health>()->health;
  EXPECT_EQ(h.cpu, 0);
  EXPECT_EQ(h.ram_total, 0u);
  EXPECT_EQ(h.uptime, 0u);
  EXPECT_FALSE(h.cpu_temp);
  EXPECT_TRUE(log.contains("[errand] health failed: no health"));
  auto events = s.reported();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].action, "health");
  // 29 s of silence: still serving; 30 s: done. The silence is counted from the loop's wait
  // for the next message, which may start only after the last answer went out.
  s.run_until([&] { return s.clock.sleepers() > 0; });
  s.clock.advance(29s);
  s.run_until([&] { return s.result.has_value(); }, 50ms);
  EXPECT_FALSE(s.result);
  s.clock.advance(1s);
  s.run_until([&] { return s.result.has_value(); });
  ASSERT_TRUE(s.result);
  EXPECT_TRUE(*s.result);
}

TEST(ErrandServe, ClosedQueueEndsServing) {
  Serving s(std::make_shared<core::errand::Config>());
  s.inbox.reset();
  s.ask(ErrandAsk::Delete{"tmp"});
  s.run_until([&] { return s.result.has_value(); });
  ASSERT_TRUE(s.result);
  EXPECT_FALSE(*s.result);
}

TEST(ErrandServe, WithoutABlockingPoolFailsAtOnce) {
  Serving s(std::make_shared<core::errand::Config>(), all_rights(), false);
  s.ask(ErrandAsk::Health{});
  s.run_until([&] { return s.result.has_value(); });
  ASSERT_TRUE(s.result);
  ASSERT_FALSE(*s.result);
  EXPECT_EQ(s.result->error().message(), "the errand has no blocking pool");
  EXPECT_TRUE(s.got.empty());
}

TEST(ErrandServe, UpdatesAndPackages) {
  LogCapture log;
  auto config = std::make_shared<core::errand::Config>();
  auto updates = config->updates;
  Serving s(config);
  auto idle = [&] {
    for (int i = 0; i < 2000; ++i) {
      if (!updates->now().searching) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  s.ask(ErrandAsk::SystemUpdates{});
  EXPECT_EQ(s.next(), "ok searching");
  ASSERT_TRUE(idle());
  s.ask(ErrandAsk::SystemUpdates{});
  EXPECT_EQ(s.next(), "no unsupported");
  s.ask(ErrandAsk::SystemUpdates{});
  EXPECT_EQ(s.next(), "ok searching");
  ASSERT_TRUE(idle());
  EXPECT_TRUE(log.contains("[errand] update search failed: unsupported"));
  s.ask(ErrandAsk::SystemUpdate{{"k"}, true});
  EXPECT_EQ(s.next(), "no unsupported");
  EXPECT_FALSE(updates->now().last);  // applying cleared the cache
  s.ask(ErrandAsk::Packages{{"ok", "not ok"}});
  EXPECT_EQ(s.next(), "no bad_args");
  s.ask(ErrandAsk::Packages{{"Tool_2+x.y-z"}});
  auto rows = s.answers(6);
  ASSERT_EQ(rows.size(), 6u);
  ASSERT_TRUE(rows[5].get_if<ErrandReply::Rows>());
  EXPECT_EQ(rows[5].get_if<ErrandReply::Rows>()->rows.at(0).detail, "failed");
}

class ErrandPower : public tl_test::ScratchDir {};

TEST_F(ErrandPower, AnsweredFirstThenTheShell) {
  // A fake systemctl on PATH notes what it was asked.
  put(dir_ / "bin" / "systemctl", "#!/bin/sh\necho \"$@\" >> " + (dir_ / "asked").string() + "\n");
  ::chmod((dir_ / "bin" / "systemctl").c_str(), 0755);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path).c_str(), 1);
  Serving s(std::make_shared<core::errand::Config>());
  s.ask(ErrandAsk::Power{proto::PowerAction::ShutDown});
  EXPECT_EQ(s.next(), "ok ");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "asked"));  // the action waits its 2 s
  EXPECT_EQ(s.reported().at(0).action, "shutdown");
  // The serving loop goes on running: the action is started only after the answer went out.
  s.run_until([&] { return read(dir_ / "asked") == "poweroff\n"; }, 30s);
  EXPECT_EQ(read(dir_ / "asked"), "poweroff\n");
  ::setenv("PATH", old_path.c_str(), 1);
}
