// A network share for the upload tests and benchmarks: an SMB server (smbd, on the loopback of a
// network namespace the rig makes) exports a temporary folder as the guest-writable share "team",
// and smbnetfs (FUSE, running in that namespace) mounts it on this computer, so that the share
// shows in the real mount table as "fuse.smbnetfs". Needs root; `stop` unmounts, ends both servers
// and removes the namespace and the folder.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/netns.hpp"

extern char** environ;

namespace tl_test {

// Starts `args` with its output appended to `log`, in a process group of its own (the servers
// signal their whole group when they stop), from a thread in namespace `ns` when one is named.
inline pid_t spawn_logged(const std::vector<std::string>& args, const std::filesystem::path& log,
                          const std::string& ns = {}, const std::vector<std::string>& env = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text(env);
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto start = [&] {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &files, &attr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    return pid;
  };
  if (ns.empty()) return start();
  return in_netns(ns, start).value_or(-1);
}

class SambaRig {
public:
  // Empty when the machine cannot run the rig (not root, programs missing): the reason.
  static std::string unavailable() {
    if (::geteuid() != 0) return "network namespaces and FUSE mounts need root";
    if (!quiet("command -v smbd") || !quiet("command -v smbnetfs"))
      return "smbd or smbnetfs is not installed (scripts/setup installs samba and smbnetfs)";
    return {};
  }

  // Starts the share; empty on success, else what failed (with the servers' output).
  std::string start() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tl-samba-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return "no temporary folder";
    top_ = tmpl;
    for (const char* d : {"share", "run", "lock", "state", "cache", "private", "ncalrpc", "mnt", "home/.smb"})
      std::filesystem::create_directories(top_ / d);
    std::filesystem::permissions(top_ / "share", std::filesystem::perms::all);
    const auto t = top_.string();
    std::ofstream(top_ / "smb.conf") << fmt::format(
        "[global]\n  interfaces = lo\n  bind interfaces only = yes\n  smb ports = 445\n  disable netbios = yes\n"
        "  server role = standalone server\n  map to guest = Bad User\n  guest account = root\n"
        "  load printers = no\n  printcap name = /dev/null\n  pid directory = {0}/run\n  lock directory = {0}/lock\n"
        "  state directory = {0}/state\n  cache directory = {0}/cache\n  private dir = {0}/private\n"
        "  ncalrpc dir = {0}/ncalrpc\n  log file = {0}/smbd.log\n"
        "[team]\n  path = {0}/share\n  guest ok = yes\n  guest only = yes\n  read only = no\n  force user = root\n",
        t);
    // The client side: SMB 2 or later, as a guest.
    std::ofstream(top_ / "home/.smb/smb.conf") << "[global]\n  client min protocol = SMB2\n";
    std::ofstream(top_ / "home/.smb/smbnetfs.conf") << "auth \"guest\" \"\"\n";
    std::filesystem::permissions(top_ / "home/.smb/smbnetfs.conf",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ns_ = fmt::format("tlsmb-{}", ::getpid());
    for (const auto& s : {"ip netns add " + ns_, "ip -n " + ns_ + " link set lo up"}) {
      if (!quiet(s)) {
        ns_.clear();
        return "set-up step failed: " + s;
      }
    }
    smbd_ = spawn_logged({"smbd", "-s", t + "/smb.conf", "--foreground", "--no-process-group"}, top_ / "smbd.out", ns_);
    if (smbd_ <= 0 || !until([this] { return in_netns(ns_, listening_445).value_or(false); }))
      return "smbd did not start: " + read(top_ / "smbd.out");
    smbnetfs_ = spawn_logged({"smbnetfs", t + "/mnt", "-f", "-o", "config=" + t + "/home/.smb/smbnetfs.conf"},
                             top_ / "smbnetfs.out", ns_, {"HOME=" + t + "/home"});
    if (smbnetfs_ <= 0 || !until([this] { return mounted(); }))
      return "smbnetfs did not mount the share: " + read(top_ / "smbnetfs.out");
    if (!until([this] {
          std::error_code ec;
          return std::filesystem::is_directory(root(), ec);
        }))
      return "the share is not reachable through the mount: " + read(top_ / "smbnetfs.out");
    return {};
  }

  void stop() {
    if (!top_.empty() && mounted() && ::umount2((top_ / "mnt").c_str(), 0) != 0)
      ::umount2((top_ / "mnt").c_str(), MNT_DETACH);
    end(smbnetfs_);
    end(smbd_);
    if (!ns_.empty()) quiet("ip netns del " + ns_);
    ns_.clear();
    if (!top_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(top_, ec);
    }
    top_.clear();
  }

  // The share's root as seen through the mount, and a file of it as the server keeps it.
  [[nodiscard]] std::filesystem::path root() const { return top_ / "mnt" / "127.0.0.1" / "team"; }
  [[nodiscard]] std::filesystem::path on_server(const std::string& relative) const { return top_ / "share" / relative; }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

private:
  static bool quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
  template <typename P>
  static bool until(P p) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!p()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  static bool listening_445() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(445);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }
  bool mounted() const {
    std::ifstream in("/proc/self/mounts");
    std::string source, where, type, rest;
    while (in >> source >> where >> type && std::getline(in, rest))
      if (where == (top_ / "mnt").string() && type == "fuse.smbnetfs") return true;
    return false;
  }
  static void end(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }

  std::filesystem::path top_;
  std::string ns_;
  pid_t smbd_ = -1, smbnetfs_ = -1;
};

}  // namespace tl_test
