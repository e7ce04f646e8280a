#include "app/updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/private_file.hpp"

namespace app::updater {

namespace {

std::error_code install_errno() { return {errno, std::system_category()}; }

// Writes all of `bytes` to `fd`.
bool install_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), 1u << 20));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string_view name_of(Mode m) { return m == Mode::Silent ? "Silent" : "Manual"; }

std::optional<std::filesystem::path> appimage() {
  const char* v = std::getenv("APPIMAGE");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

Mode mode_for(const std::optional<std::filesystem::path>& image) {
  if (!image) return Mode::Manual;
  const auto folder = image->parent_path();
  if (folder.empty()) return Mode::Manual;
  const auto probe = folder / fmt::format(".tessaline-update-{}", ::getpid());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Mode::Manual;
  ::close(fd);
  (void)::unlink(probe.c_str());
  return Mode::Silent;
}

Mode mode() { return mode_for(appimage()); }

base::Status install_file(const std::filesystem::path& target, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const auto where = fmt::format("install {}", target.string());
  auto folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const auto temp = folder / fmt::format(".{}.{}-{}.new", target.filename().string(), ::getpid(), counter++);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::Error(install_errno()).context(fmt::format("create {}", temp.string())).context(where));
  auto undo = [&](std::string step) {
    base::Error e(install_errno());
    ::close(fd);
    ::unlink(temp.c_str());
    return base::fail(std::move(e).context(std::move(step)).context(where));
  };
  if (!install_write_all(fd, bytes)) return undo("write");
  if (::fsync(fd) != 0) return undo("fsync");
  if (::fchmod(fd, 0755) != 0) return undo("chmod");
  if (::close(fd) != 0) {
    base::Error e(install_errno());
    ::unlink(temp.c_str());
    return base::fail(std::move(e).context("close").context(where));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    base::Error e(install_errno());
    ::unlink(temp.c_str());
    return base::fail(std::move(e).context("rename").context(where));
  }
  // The new image is in place with the rename. A folder that cannot be flushed afterwards only
  // costs the rename's durability across a power cut: logged, and the install stands.
  base::private_file::flush_after_change(folder);
  return {};
}

base::Status install(const Release& release, const PublicKey& key, std::string_view bytes,
                     const std::filesystem::path& target) {
  if (auto ok = check_package(release, key, bytes); !ok)
    return base::fail(std::move(ok.error()).context(fmt::format("install {}", release.version)));
  return install_file(target, bytes);
}

}  // namespace app::updater
