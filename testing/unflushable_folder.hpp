// Runs a change in a folder whose writer may enter and change it but not read it, so that the
// folder cannot be opened to flush its entries after a rename. The body runs in a child process
// (as nobody when the tests run as root, since root may open any folder) and its exit code is
// returned; -1 when the child did not exit normally. The folder is made readable again before
// this returns, so the caller can look at what the change left.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace tl_test {

// Exit codes the helper itself uses; bodies should use others.
inline constexpr int kCannotBecomeNobody = 120;
inline constexpr int kCannotLockFolder = 121;

inline int in_unflushable_folder(const std::filesystem::path& folder,
                                 const std::function<int(const std::filesystem::path&)>& body) {
  const bool root = ::geteuid() == 0;
  const uid_t uid = root ? 65534 : ::geteuid();
  const gid_t gid = root ? 65534 : ::getegid();
  // The folder's parents must be passable for nobody too.
  for (auto p = folder.parent_path(); root && !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) ::chmod(p.c_str(), st.st_mode | 0001);
  }
  if (::chown(folder.c_str(), uid, gid) != 0 || ::chmod(folder.c_str(), 0300) != 0) return kCannotLockFolder;
  const pid_t child = ::fork();
  if (child == 0) {
    if (root && (::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(kCannotBecomeNobody);
    ::_exit(body(folder));
  }
  int status = 0;
  const bool waited = child > 0 && ::waitpid(child, &status, 0) == child;
  ::chmod(folder.c_str(), 0700);
  return waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tl_test
