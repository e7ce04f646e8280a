// manage::processes with 2,000 extra processes running, against a bare read of the same /proc
// files (the two CPU samples of stat, statm, the exe link, cmdline and comm) with the same
// 500 ms pause between the samples. Prints both, the ratio, and the time beyond the pause.
#include <signal.h>
#include <spawn.h>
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

#include "bench/rounds.hpp"
#include "core/services/manage/processes.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int kExtra = 2000;
constexpr double kPause = 0.5;

std::size_t slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return s.size();
}

std::vector<std::string> proc_dirs() {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().native();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) out.push_back(it->path().native());
  }
  return out;
}

// The same files, read and thrown away.
std::size_t bare() {
  std::size_t bytes = 0;
  for (const auto& d : proc_dirs()) bytes += slurp(d + "/stat");
  std::this_thread::sleep_for(std::chrono::duration<double>(kPause));
  for (const auto& d : proc_dirs()) {
    std::error_code ec;
    bytes += fs::read_symlink(d + "/exe", ec).native().size();
    bytes += slurp(d + "/cmdline") + slurp(d + "/comm") + slurp(d + "/statm") + slurp(d + "/stat");
  }
  return bytes;
}

}  // namespace

int main() {
  std::vector<pid_t> children;
  char prog[] = "/bin/sleep";
  char arg[] = "600";
  char* argv[] = {prog, arg, nullptr};
  for (int i = 0; i < kExtra; ++i) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) break;
    children.push_back(pid);
  }
  std::printf("extra processes: %zu\n", children.size());

  std::size_t rows = 0, bytes = 0;
  bool failed = false;
  auto [ours, theirs] = bench::alternate(
      4,
      [&] {
        auto r = core::manage::processes();
        if (!r) failed = true;
        else rows = r->size();
      },
      [&] { bytes = bare(); });

  for (auto pid : children) ::kill(pid, SIGKILL);
  for (auto pid : children) ::waitpid(pid, nullptr, 0);

  std::printf("manage::processes: %.1f ms (%zu rows)\n", ours * 1e3, rows);
  std::printf("bare /proc reads:  %.1f ms (%zu bytes)\n", theirs * 1e3, bytes);
  std::printf("ratio: %.2f; beyond the 500 ms pause: %.1f ms vs %.1f ms\n", ours / theirs, (ours - kPause) * 1e3,
              (theirs - kPause) * 1e3);
  if (failed || rows < children.size()) {
    std::printf("FAILED: the list missed processes\n");
    return 1;
  }
  return 0;
}
