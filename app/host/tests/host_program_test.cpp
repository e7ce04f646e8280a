// The test build of the program, started as a user would on a private session bus, HOME and XDG
// folders and a private X display, pointed at rendezvous-lab: its host comes online under the ID
// that the lab gives its device key, and says so in its log. The test runs itself again under
// dbus-run-session (see the end of the file).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/applog.hpp"
#include "app/shell/config.hpp"
#include "core/trust/identity.hpp"
#include "testing/desktop.hpp"
#include "testing/xvfb.hpp"
#include "tools/rendezvous-lab/lab.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(HostProgram, TheProgramsHostComesOnlineAtTheTestServer) {
  tools::Lab lab;
  ASSERT_TRUE(lab.start());
  tl_test::Xvfb xvfb;
  const std::string program = TL_TESSALINE;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(fmt::format("TESSALINE_TEST_SERVER=127.0.0.1:{}", lab.port()));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);

  const fs::path log = fs::path(std::getenv("HOME")) / ".local" / "state" / app::applog::app_id / "app.log";
  const auto end = std::chrono::steady_clock::now() + 120s;
  std::string text;
  while (std::chrono::steady_clock::now() < end) {
    text = read_text(log);
    if (text.find("[host] online as ") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);

  const fs::path key_file = fs::path(std::getenv("XDG_CONFIG_HOME")) / app::shell::identifier / "host.key";
  auto key = core::identity::load_or_create_key(key_file);
  ASSERT_TRUE(key);
  const auto id = lab.id_of(key->public_key());
  ASSERT_TRUE(id) << text;
  EXPECT_NE(text.find(fmt::format("[host] online as {}\n", *id)), std::string::npos) << text;
}

// Before main: the test program runs itself again under dbus-run-session with private folders,
// which it removes afterwards (listing the tests needs neither).
const bool in_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_HOST_PROGRAM_SESSION", .folder_prefix = "tl-host-program",
                                     .plain_language = true});
  return true;
}();

}  // namespace
