// The network share's copy: `uploads::copy_resuming` copying a 256 MiB recording onto an SMB
// share (smbd in a network namespace, mounted here with smbnetfs through FUSE, as the upload tests
// make it) against cp copying the same file onto the same share, in the same rounds, taking
// turns. The best round of each counts; the ratio puts the resumable copy against cp. Every
// copy goes to a new name and is removed after its round. Needs root.
//   share_copy_bench [rounds]   (default 1: a round moves half a gigabyte through FUSE and SMB)
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/uploads/share.hpp"
#include "app/uploads/tests/samba_rig.hpp"
#include "bench/rounds.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSize = 256ull << 20;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  if (const auto why = tl_test::SambaRig::unavailable(); !why.empty()) {
    std::fprintf(stderr, "share_copy_bench: %s\n", why.c_str());
    return 1;
  }
  tl_test::SambaRig rig;
  if (const auto failed = rig.start(); !failed.empty()) {
    std::fprintf(stderr, "share_copy_bench: %s\n", failed.c_str());
    rig.stop();
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("tl-share-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto file = dir / "recording.webm";
  {
    std::ofstream out(file, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (std::uint64_t i = 0; i < kSize / chunk.size(); ++i) out << chunk;
  }
  bool ok = true;
  int round = 0;
  auto fresh = [&](const char* side) {
    const auto target = rig.root() / "bench" / (std::string(side) + "-" + std::to_string(round) + ".webm");
    return target;
  };
  const auto [copy_time, cp_time] = bench::alternate(
      rounds,
      [&] {
        const auto target = fresh("resuming");
        ok = app::uploads::copy_resuming(file, target, kSize).has_value() && ok;
        ok = fs::file_size(rig.on_server("bench/" + target.filename().string())) == kSize && ok;
        fs::remove(target);
      },
      [&] {
        const auto target = fresh("cp");
        fs::create_directories(target.parent_path());
        const pid_t pid = tl_test::spawn_logged({"cp", file.string(), target.string()}, dir / "cp.log");
        int status = 0;
        ok = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
        ok = fs::file_size(rig.on_server("bench/" + target.filename().string())) == kSize && ok;
        fs::remove(target);
        ++round;
      });
  const double mb = static_cast<double>(kSize) / 1e6;
  std::printf("share copy, 256 MiB onto samba through smbnetfs, best of %d round%s%s\n", rounds, rounds == 1 ? "" : "s",
              ok ? "" : " (FAILURES)");
  std::printf("  uploads::copy_resuming %8.1f MB/s   cp %8.1f MB/s   ratio %.2f\n", mb / copy_time, mb / cp_time,
              cp_time / copy_time);
  rig.stop();
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
