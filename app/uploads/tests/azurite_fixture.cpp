// Starts and stops the Azure Storage emulator for the block-blob tests, as a CTest fixture:
//   azurite-fixture start <folder> <azurite-blob program>
//   azurite-fixture stop <folder>
// "start" makes a test authority and a certificate for 127.0.0.1 in <folder> (ca.pem, cert.pem,
// key.pem), starts the emulator's blob service over HTTPS on a free port of 127.0.0.1 with its
// data in <folder>/data, waits until it listens, and leaves its port and process ID in <folder>
// (port, pid); its output goes to <folder>/azurite.log. "stop" ends that process and waits for it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_certs.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, perms);
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

int stop(const fs::path& folder) {
  const auto text = read(folder / "pid");
  if (text.empty()) return 0;
  const pid_t pid = std::stoi(text);
  if (pid <= 1 || !alive(pid)) return 0;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200 && alive(pid); ++i) {
    ::waitpid(pid, nullptr, WNOHANG);
    std::this_thread::sleep_for(50ms);
  }
  if (alive(pid)) ::kill(pid, SIGKILL);
  fs::remove(folder / "pid");
  fs::remove(folder / "port");
  return 0;
}

int start(const fs::path& folder, const std::string& program) {
  (void)stop(folder);
  if (::access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "azurite-fixture: %s is not installed (scripts/setup runs npm ci in tools/azurite)\n",
                 program.c_str());
    return 1;
  }
  fs::remove_all(folder);
  fs::create_directories(folder / "data");
  testcerts::Authority authority("Tessaline Azurite Test Root");
  const auto issued = authority.issue("IP:127.0.0.1");
  write(folder / "ca.pem", authority.pem(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                fs::perms::others_read);
  write(folder / "cert.pem", issued.cert_pem);
  write(folder / "key.pem", issued.key_pem);
  const auto log = folder / "azurite.log";
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const std::vector<std::string> args{program,
                                      "--blobHost", "127.0.0.1",
                                      "--blobPort", "0",
                                      "--cert", (folder / "cert.pem").string(),
                                      "--key", (folder / "key.pem").string(),
                                      "--location", (folder / "data").string(),
                                      "--disableTelemetry",
                                      "--silent"};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "azurite-fixture: cannot start %s\n", program.c_str());
    return 1;
  }
  write(folder / "pid", std::to_string(pid));
  // "... successfully listens on https://127.0.0.1:<port>"
  const std::string mark = "listens on https://127.0.0.1:";
  for (int i = 0; i < 1200; ++i) {
    const auto text = read(log);
    if (const auto at = text.find(mark); at != std::string::npos) {
      const auto end = text.find_first_not_of("0123456789", at + mark.size());
      if (end != std::string::npos) {
        write(folder / "port", text.substr(at + mark.size(), end - at - mark.size()));
        return 0;
      }
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(50ms);
  }
  std::fprintf(stderr, "azurite-fixture: the emulator did not start:\n%s\n", read(log).c_str());
  (void)stop(folder);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "start") return start(args[1], args[2]);
  if (args.size() == 2 && args[0] == "stop") return stop(args[1]);
  std::fprintf(stderr, "usage: azurite-fixture start <folder> <azurite-blob> | stop <folder>\n");
  return 2;
}
