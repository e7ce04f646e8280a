// The network share's copy end to end: an SMB server (smbd, on the loopback of a network
// namespace the test makes) exports a temporary folder, smbnetfs (FUSE, running in that
// namespace) mounts it here, and the upload steps copy recordings onto it as account-lab grants,
// finding the share through the real mount table. Needs root (network namespaces, FUSE mounts).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "app/account/store.hpp"
#include "app/program/app_state.hpp"
#include "app/uploads/share.hpp"
#include "app/uploads/tests/blob_rig.hpp"
#include "testing/netns.hpp"
#include "testing/watched_clock.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

bool run_quietly(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Starts `args` with its output in `log`, from a thread in namespace `ns` when one is named.
pid_t spawn(const std::vector<std::string>& args, const fs::path& log, const std::string& ns,
            const std::vector<std::string>& env = {}) {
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
    // A process group of its own: the servers signal their whole group when they stop.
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
  return tl_test::in_netns(ns, start).value_or(-1);
}

void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

bool listening_445() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(445);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

bool mounted(const fs::path& point) {
  std::ifstream in("/proc/self/mounts");
  std::string source, where, type, rest;
  while (in >> source >> where >> type && std::getline(in, rest))
    if (where == point.string() && type == "fuse.smbnetfs") return true;
  return false;
}

class SambaShare : public tl_test::BlobSteps {
protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    if (!run_quietly("command -v smbd") || !run_quietly("command -v smbnetfs")) {
      missing_ = "smbd or smbnetfs is not installed (scripts/setup installs samba and smbnetfs)";
      return;
    }
    std::string tmpl = (fs::temp_directory_path() / "tl-samba-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      error_ = "no temporary folder";
      return;
    }
    top_ = tmpl;
    for (const char* d : {"share", "run", "lock", "state", "cache", "private", "ncalrpc", "mnt", "home/.smb"})
      fs::create_directories(top_ / d);
    fs::permissions(top_ / "share", fs::perms::all);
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
    fs::permissions(top_ / "home/.smb/smbnetfs.conf", fs::perms::owner_read | fs::perms::owner_write);
    ns_ = fmt::format("tlsmb-{}", ::getpid());
    for (const auto& s : {"ip netns add " + ns_, "ip -n " + ns_ + " link set lo up"}) {
      if (!run_quietly(s)) {
        error_ = "set-up step failed: " + s;
        ns_.clear();
        return;
      }
    }
    smbd_ = spawn({"smbd", "-s", t + "/smb.conf", "--foreground", "--no-process-group"}, top_ / "smbd.out", ns_);
    if (smbd_ <= 0 || !tl_test::eventually([] { return tl_test::in_netns(ns_, listening_445).value_or(false); })) {
      error_ = "smbd did not start";
      return;
    }
    smbnetfs_ = spawn({"smbnetfs", t + "/mnt", "-f", "-o", "config=" + t + "/home/.smb/smbnetfs.conf"},
                      top_ / "smbnetfs.out", ns_, {"HOME=" + t + "/home"});
    if (smbnetfs_ <= 0 || !tl_test::eventually([] { return mounted(top_ / "mnt"); })) {
      error_ = "smbnetfs did not mount the share";
      return;
    }
    // The share answers through the mount.
    if (!tl_test::eventually([] {
          std::error_code ec;
          return fs::is_directory(root(), ec);
        })) {
      error_ = "the share is not reachable through the mount";
    }
  }
  static void TearDownTestSuite() {
    if (!top_.empty() && mounted(top_ / "mnt") && ::umount2((top_ / "mnt").c_str(), 0) != 0)
      ::umount2((top_ / "mnt").c_str(), MNT_DETACH);
    end(smbnetfs_);
    end(smbd_);
    if (!ns_.empty()) run_quietly("ip netns del " + ns_);
    if (!top_.empty()) {
      std::error_code ec;
      fs::remove_all(top_, ec);
    }
  }
  // The share's root as seen through the mount.
  static fs::path root() { return top_ / "mnt" / "127.0.0.1" / "team"; }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces and FUSE mounts need root";
    if (!missing_.empty()) GTEST_SKIP() << missing_;
    ASSERT_EQ(error_, "") << read(top_ / "smbd.out") << read(top_ / "smbnetfs.out");
    BlobSteps::SetUp();
    // The lab numbers its recordings from 1 in every test: the share starts empty.
    fs::remove_all(top_ / "share" / "rec");
    recordings_.serve_kind("smb", [](const auto& r) {
      return json{{"id", r.id},
                  {"unixRoot", root().string()},
                  {"unixPath", (root() / "rec" / (r.object + ".webm")).string()}};
    }, true);
  }
  // The copy as samba keeps it.
  static fs::path on_server(const std::string& name) { return top_ / "share" / "rec" / name; }

  static inline fs::path top_;
  static inline std::string ns_, error_, missing_;
  static inline pid_t smbd_ = -1, smbnetfs_ = -1;
  tools::account_lab::Recordings recordings_{lab_, storage_, 0};
};

TEST_F(SambaShare, ARecordingLandsWholeInTheSharesFolder) {
  Job job = job_of(9 * app::uploads::copy_buffer_size + 12345);
  ASSERT_EQ(message(run_steps(job)), "ok");
  const auto name = "rec-" + std::to_string(*job.remote) + ".webm";
  EXPECT_EQ(read(on_server(name)), content_);
  EXPECT_FALSE(fs::exists(on_server(name + ".partial")));
  EXPECT_TRUE(job.reconcile);
  EXPECT_EQ(bodies("/complete"),
            std::vector<json>{json({{"parts", json::array()}, {"size", 9 * app::uploads::copy_buffer_size + 12345}})});
}

// The worker as a program of its own, killed as it starts its third write to the partial file,
// then started again: it goes on at the partial file's length. The partial file's bytes are
// marked on the server in between, so the result shows what was kept.
TEST_F(SambaShare, AKilledCopyGoesOnAtThePartialFilesLength) {
  if (!run_quietly("command -v strace")) GTEST_SKIP() << "strace is not installed";
  constexpr auto kBuffer = app::uploads::copy_buffer_size;
  Job job = job_of(5 * kBuffer + 7);
  job.owner = "me@example.org";
  const std::string name = "rec-1.webm";  // the lab's first recording
  const auto paths = app::AppPaths::in(dir_, std::nullopt);
  app::account::Stored stored;
  stored.email = job.owner;
  stored.token = "T0ken";
  stored.policy_for = job.owner;
  stored.recording_upload = true;
  ASSERT_TRUE(app::account::save(paths.account_path, stored));
  put(paths.uploads_path, app::uploads::to_text({job}));
  const std::string child = TL_UPLOAD_CHILD;
  const std::vector<std::string> worker{child, dir_.string(), lab_.base_url(), settings_.ca_file};
  std::vector<std::string> traced{"strace", "-f", "-qq", "-o", (dir_ / "trace.txt").string(), "-P",
                                  (root() / "rec" / (name + ".partial")).string(), "-e", "trace=write", "-e",
                                  "inject=write:signal=KILL:when=3"};
  traced.insert(traced.end(), worker.begin(), worker.end());
  pid_t first = spawn(traced, dir_ / "first.log", "");
  ASSERT_GT(first, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  // Two whole buffers reached the server; the third write never ran.
  const auto partial = on_server(name + ".partial");
  ASSERT_EQ(fs::file_size(partial), 2 * kBuffer) << read(dir_ / "first.log");
  EXPECT_FALSE(fs::exists(on_server(name)));
  EXPECT_TRUE(bodies("/complete").empty());
  const std::string marked(2 * kBuffer, 'M');
  put(partial, marked);

  pid_t second = spawn(worker, dir_ / "second.log", "");
  ASSERT_GT(second, 0);
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  ASSERT_TRUE(WIFEXITED(status)) << read(dir_ / "second.log");
  EXPECT_EQ(WEXITSTATUS(status), 0) << read(dir_ / "second.log");
  EXPECT_EQ(read(on_server(name)), marked + content_.substr(2 * kBuffer));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(bodies("/complete").size(), 1u);
}

}  // namespace
