// Management jobs: the permission test, reason codes, session slots and the host-wide gate of
// two, cancellation on the session's end, wake-on-LAN checks, and the power actions on fakes.
#include "core/services/manage/jobs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "base/runtime.hpp"
#include "core/services/manage/manage.hpp"
#include "core/services/manage/power.hpp"
#include "core/services/manage/tests/manage_fakes.hpp"
#include "testing/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using core::manage::Job;
using core::manage::SessionJobs;
using proto::HostMsg;
using proto::ManageAction;
using Words = std::vector<std::string>;
namespace fs = std::filesystem;

TEST(ManageRules, Permitted) {
  const Words all = {"restart", "processes", "wake", "kill"};
  const Words control = {"processes", "wake"};
  struct Row {
    ManageAction action;
    const Words& granted;
    bool want;
  };
  const Words none;
  const Row rows[] = {
      {ManageAction{ManageAction::Processes{}}, control, true},
      {ManageAction{ManageAction::Kill{7}}, control, false},
      {ManageAction{ManageAction::Kill{7}}, all, true},
      {ManageAction{ManageAction::Restart{}}, control, false},
      {ManageAction{ManageAction::Restart{}}, all, true},
      {ManageAction{ManageAction::Wake{}}, control, true},
      {ManageAction{ManageAction::Privacy{true}}, all, false},
      {ManageAction{ManageAction::Installers{}}, all, false},
      {ManageAction{ManageAction::Processes{}}, none, false},
  };
  for (const auto& r : rows) EXPECT_EQ(core::manage::permitted(r.action, r.granted), r.want) << r.action.index();
  EXPECT_EQ(core::manage::offered({ManageAction{ManageAction::Kill{1}}, ManageAction{ManageAction::Upgrade{}},
                                   ManageAction{ManageAction::RunInstaller{}}}),
            (Words{"processes", "upgrades", "install"}));
}

// The host's gate of `permits`, `free` of them free at the start (the others held here); the
// session's Gate keeps it alive.
struct TestGate {
  explicit TestGate(std::size_t permits, std::size_t free) : shared(std::make_shared<core::manage::JobGate>(permits)) {
    for (std::size_t i = free; i < permits; ++i) held.push_back(*shared->try_acquire());
  }
  explicit TestGate(std::size_t permits) : TestGate(permits, permits) {}
  static base::Task<core::manage::JobGate::Permit> take(std::shared_ptr<core::manage::JobGate> gate) {
    auto waiting = gate->acquire();
    co_return co_await std::move(waiting);
  }
  core::manage::Gate gate() {
    return [g = shared] { return take(g); };
  }
  std::shared_ptr<core::manage::JobGate> shared;
  std::vector<core::manage::JobGate::Permit> held;
};

// Receives what the jobs answer, on a thread of its own.
// Starts a job as a session would: on the runtime, its action on the runtime's blocking pool.
void start_job(std::uint32_t id, ManageAction action, core::manage::HostSender sender, Job job) {
  auto& rt = base::Runtime::shared();
  base::spawn_logged(rt.executor(),
                     core::manage::carry(id, std::move(action), std::move(sender), std::move(job),
                                         rt.blocking_pool().get_executor()),
                     "manage job");
}

struct Answers {
  Answers() {
    auto [out, in] = core::outbox::outbox<HostMsg>();
    sender.emplace(out.lane(core::outbox::Lane::Control));
    inbox.emplace(std::move(in));
  }
  std::optional<HostMsg> next(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (auto m = inbox->try_next()) return m;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  std::optional<core::manage::HostSender> sender;
  std::optional<core::outbox::Inbox<HostMsg>> inbox;
};

class Jobs : public tl_test::FakePath {
protected:
  std::filesystem::path sleeper(const std::string& name) {
    const auto path = dir_ / name;
    fs::copy_file("/bin/sleep", path);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
};

TEST_F(Jobs, FourSlotsPerSessionTwoRunningOnTheHost) {
  LogCapture logs;
  fake("kill", "echo start >> '" + log_.string() + "'; sleep 1; echo end >> '" + log_.string() + "'");
  std::vector<std::unique_ptr<tl_test::Child>> victims;
  for (int i = 0; i < 4; ++i) victims.push_back(std::make_unique<tl_test::Child>(sleeper("victim" + std::to_string(i)).string(), std::vector<std::string>{"victim", "30"}));
  TestGate gate(2);
  Answers answers;
  SessionJobs jobs(gate.gate());
  std::vector<Job> admitted;
  for (int i = 0; i < 4; ++i) {
    auto job = jobs.admit();
    ASSERT_TRUE(job) << i;
    admitted.push_back(std::move(*job));
  }
  EXPECT_FALSE(jobs.admit()) << "a fifth job is busy";
  for (std::uint32_t i = 0; i < 4; ++i)
    start_job(i, ManageAction{ManageAction::Kill{victims[i]->pid()}}, *answers.sender, std::move(admitted[i]));
  admitted.clear();
  std::set<std::uint32_t> done;
  for (int i = 0; i < 4; ++i) {
    auto m = answers.next(10s);
    ASSERT_TRUE(m) << i;
    auto* d = m->get_if<HostMsg::ManageDone>();
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->ok) << d->reason.value_or("");
    done.insert(d->id);
  }
  EXPECT_EQ(done.size(), 4u);
  // Never more than two at once.
  std::istringstream lines(recorded());
  int running = 0, most = 0, kills = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line == "start") most = std::max(most, ++running);
    if (line == "end") --running;
    if (line.starts_with("kill -9 ")) ++kills;
  }
  EXPECT_EQ(kills, 4);
  EXPECT_EQ(most, 2);
  // The slots are free again once the jobs are over.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(jobs.admit());
  EXPECT_TRUE(logs.contains("[host] processes action done for the viewer"));
}

TEST_F(Jobs, SessionEndWhileWaitingForTheGateSendsNothing) {
  TestGate gate(2, 0);
  Answers answers;
  auto jobs = std::make_unique<SessionJobs>(gate.gate());
  auto job = jobs->admit();
  ASSERT_TRUE(job);
  start_job(9, ManageAction{ManageAction::Processes{}}, *answers.sender, std::move(*job));
  std::this_thread::sleep_for(50ms);
  jobs.reset();
  gate.held.pop_back();
  // The job takes the permit, sees the cancel flag and gives the permit back.
  for (int i = 0; i < 200 && gate.shared->available() != 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(gate.shared->available(), 1u);
  EXPECT_FALSE(answers.next(700ms));
}

TEST_F(Jobs, FailuresAnswerWithReasonCodes) {
  LogCapture logs;
  TestGate gate(2);
  Answers answers;
  SessionJobs jobs(gate.gate());
  const std::pair<ManageAction, const char*> rows[] = {
      {ManageAction{ManageAction::Kill{1}}, "protected"},
      {ManageAction{ManageAction::Wake{}}, "bad_args"},
      {ManageAction{ManageAction::Wake{{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}}}, "bad_args"},
      {ManageAction{ManageAction::Programs{}}, "failed"},
      {ManageAction{ManageAction::Restart{}}, "failed"},
  };
  std::uint32_t id = 0;
  for (const auto& [action, code] : rows) {
    auto job = jobs.admit();
    ASSERT_TRUE(job);
    start_job(++id, action, *answers.sender, std::move(*job));
    auto m = answers.next(5s);
    ASSERT_TRUE(m);
    auto* d = m->get_if<HostMsg::ManageDone>();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->id, id);
    EXPECT_FALSE(d->ok);
    EXPECT_EQ(d->reason, code);
  }
  EXPECT_TRUE(logs.contains("[host] programs action failed: unsupported"));
  EXPECT_TRUE(logs.contains("[host] restart action failed: not here"));
}

TEST_F(Jobs, ProcessListIsAnsweredWithRows) {
  TestGate gate(2);
  Answers answers;
  SessionJobs jobs(gate.gate());
  auto job = jobs.admit();
  ASSERT_TRUE(job);
  start_job(3, ManageAction{ManageAction::Processes{}}, *answers.sender, std::move(*job));
  auto m = answers.next(10s);
  ASSERT_TRUE(m);
  auto* list = m->get_if<HostMsg::ManageList>();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->id, 3u);
  EXPECT_FALSE(list->rows.empty());
}

TEST_F(Jobs, CancelledSessionKillsTheRunningCommand) {
  fake("kill", "sleep 30");
  tl_test::Child victim(sleeper("victim").string(), {"victim", "30"});
  std::optional<SessionJobs> jobs(std::in_place, TestGate(1).gate());
  auto job = jobs->admit();
  ASSERT_TRUE(job);
  auto run = std::async(std::launch::async, [&] { return job->run(ManageAction{ManageAction::Kill{victim.pid()}}); });
  ASSERT_TRUE(recorded_soon("kill -9", 5s));
  jobs.reset();
  ASSERT_EQ(run.wait_for(3s), std::future_status::ready);
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cancelled");
  EXPECT_EQ(core::manage::CANCEL, nullptr);
}

// Power actions.

core::manage::PowerSeams fast(int* sleeps, unsigned euid) {
  return {[euid] { return euid; }, [sleeps](std::chrono::milliseconds d) { *sleeps += static_cast<int>(d.count()); }};
}

TEST_F(Jobs, RestartWithoutTheRightFailsAtOnce) {
  fake("busctl", "echo 's \"no\"'");
  int slept = 0;
  int asked = 0;
  auto r = core::manage::restart([&] { return ++asked, true; }, fast(&slept, 1000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not_permitted");
  EXPECT_EQ(slept, 0);
  EXPECT_EQ(asked, 0);
  EXPECT_NE(recorded().find("busctl call org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.login1.Manager CanReboot"),
            std::string::npos);
}

TEST_F(Jobs, RestartCountsDownThenReboots) {
  fake("busctl", "echo 's \"yes\"'");
  int slept = 0;
  int asked = 0;
  ASSERT_TRUE(core::manage::restart([&] { return ++asked, true; }, fast(&slept, 1000)));
  EXPECT_EQ(slept, 2000);
  EXPECT_EQ(asked, 21);
  EXPECT_TRUE(recorded_soon("systemctl reboot", 5s));
  EXPECT_EQ(recorded().find("\nreboot"), std::string::npos);

  // A failing systemctl falls through to reboot.
  fake("systemctl", "exit 1");
  ASSERT_TRUE(core::manage::restart([] { return true; }, fast(&slept, 0)));
  EXPECT_TRUE(recorded_soon("\nreboot \n", 5s)) << recorded();
}

TEST_F(Jobs, RestartStopsWhenToldDuringTheCountdown) {
  int slept = 0;
  int asked = 0;
  auto r = core::manage::restart([&] { return ++asked < 5; }, fast(&slept, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cancelled");
  EXPECT_EQ(slept, 400);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(recorded(), "");
}

// Every power action starts `sh -c` with its command as it is, returns without waiting for the
// shell, and the shell is reaped once it ends.
TEST_F(Jobs, PowerActionsStartTheShellWithTheirCommandAndReapIt) {
  fake("busctl", "echo 's \"yes\"'");
  const auto gate = dir_ / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  fs::remove(bin_ / "sh");
  fake("sh", "read line < '" + gate.string() + "'");
  int slept = 0;
  struct Row {
    std::function<base::Status()> act;
    std::string line;
  };
  const std::vector<Row> rows{
      {[&] { return core::manage::power_off(true, fast(&slept, 0)); }, "sh -c systemctl suspend\n"},
      {[&] { return core::manage::power_off(false, fast(&slept, 0)); }, "sh -c systemctl poweroff || poweroff\n"},
      {[&] { return core::manage::restart([] { return true; }, fast(&slept, 0)); },
       "sh -c sleep 1; systemctl reboot || reboot\n"},
  };
  for (const auto& row : rows) {
    // The action returns while the shell still waits at its gate.
    auto acting = std::async(std::launch::async, row.act);
    const bool returned = acting.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(recorded_soon(row.line, 5s)) << recorded();
    std::ofstream(gate) << "go\n";  // lets the shell end
    ASSERT_TRUE(returned) << "waited for the shell: " << row.line;
    EXPECT_TRUE(acting.get()) << row.line;
    EXPECT_TRUE(no_zombie_child_soon(5s)) << row.line;
  }
}

TEST_F(Jobs, PowerOffAndSuspend) {
  int slept = 0;
  ASSERT_TRUE(core::manage::power_off(true, fast(&slept, 0)));
  EXPECT_EQ(slept, 2000);
  EXPECT_TRUE(recorded_soon("systemctl suspend\n", 5s));
  fake("systemctl", "exit 1");
  ASSERT_TRUE(core::manage::power_off(false, fast(&slept, 0)));
  EXPECT_TRUE(recorded_soon("systemctl poweroff\npoweroff \n", 5s)) << recorded();
}

}  // namespace
