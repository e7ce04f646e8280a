// The command runner on real child processes: output, caps, exit codes, cancellation, the time
// limit on a virtual clock, and a pipe held open by a background process.
#include "core/services/manage/manage_run.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "core/services/manage/tests/manage_fakes.hpp"

namespace {

using core::manage::Command;
using core::manage::output;
using namespace std::chrono_literals;

Command sh(std::string script) { return Command{"sh", {"-c", std::move(script)}}; }

// Whether the process is gone (or only a zombie left for its new parent to reap).
bool gone(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

bool gone_soon(int pid) {
  for (int i = 0; i < 100 && !gone(pid); ++i) std::this_thread::sleep_for(20ms);
  return gone(pid);
}

int read_pid(const std::filesystem::path& p) {
  for (int i = 0; i < 250; ++i) {
    std::ifstream in(p);
    int pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

class Runner : public tl_test::FakePath {};

TEST_F(Runner, AnswersByExitAndOutput) {
  struct Row {
    const char* script;
    const char* text;   // success with this text, when error is null
    const char* error;
  };
  const Row rows[] = {
      {"exit 0", "", nullptr},
      {"printf 'a\\nb'", "a\nb", nullptr},
      {"echo partial; exit 3", nullptr, "exit 3"},
      {"kill -TERM $$", nullptr, "exit -1"},
      {"printf 'x\\377y\\300'", "x\xEF\xBF\xBDy\xEF\xBF\xBD", nullptr},
      {"echo on stderr >&2; read x; echo \"[$x]\"", "[]\n", nullptr},
  };
  for (const auto& r : rows) {
    auto got = output(sh(r.script));
    if (r.error) {
      ASSERT_FALSE(got) << r.script;
      EXPECT_EQ(got.error().message(), r.error) << r.script;
    } else {
      ASSERT_TRUE(got) << r.script << ": " << got.error().message();
      EXPECT_EQ(*got, r.text) << r.script;
    }
  }
  auto missing = output(Command{"no-such-program-here", {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), std::error_code(ENOENT, std::system_category()));
}

TEST_F(Runner, OutputCapIsSixteenMebibytes) {
  auto exact = output(Command{"/usr/bin/head", {"-c", "16777216", "/dev/zero"}});
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), 16'777'216u);
  // One byte more fails even though the child ends by itself.
  auto over = output(Command{"/usr/bin/head", {"-c", "16777217", "/dev/zero"}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "too much output");
  // A child that keeps writing is killed.
  auto endless = output(Command{"/usr/bin/cat", {"/dev/zero"}});
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message(), "too much output");
}

TEST_F(Runner, CancelKillsChildAndGrandchild) {
  const auto child = dir_ / "child", grandchild = dir_ / "grandchild";
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto run = std::async(std::launch::async, [&] {
    core::manage::CANCEL = flag;
    auto r = output(sh("sleep 1000 & echo $! > '" + grandchild.string() + "'; echo $$ > '" + child.string() +
                       "'; wait"));
    core::manage::CANCEL.reset();
    return r;
  });
  const int c = read_pid(child), g = read_pid(grandchild);
  ASSERT_GT(c, 0);
  ASSERT_GT(g, 0);
  flag->store(true);
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cancelled");
  EXPECT_TRUE(gone_soon(c));
  EXPECT_TRUE(gone_soon(g));
}

TEST_F(Runner, TimeLimitOnTheInjectedClockKillsTheGroup) {
  base::VirtualClock clock;
  const auto grandchild = dir_ / "grandchild";
  auto run = std::async(std::launch::async, [&] {
    return output(sh("sleep 1000 & echo $! > '" + grandchild.string() + "'; wait"), clock);
  });
  const int g = read_pid(grandchild);
  ASSERT_GT(g, 0);
  clock.advance(299s + 999ms);
  EXPECT_EQ(run.wait_for(1200ms), std::future_status::timeout) << "stopped before 300 s";
  clock.advance(1ms);
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timeout");
  EXPECT_TRUE(gone_soon(g));
}

TEST_F(Runner, BackgroundChildHoldingThePipeIsWaitedForTwoSeconds) {
  const auto bg = dir_ / "bg";
  const auto started = std::chrono::steady_clock::now();
  auto r = output(sh("echo first; sleep 30 & echo $! > '" + bg.string() + "'"));
  const auto took = std::chrono::steady_clock::now() - started;
  const int pid = read_pid(bg);
  if (pid > 0) ::kill(pid, SIGKILL);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "first\n");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 10s);
}

}  // namespace
