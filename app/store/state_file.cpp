#include "app/store/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/log.hpp"
#include "base/private_file.hpp"

namespace app::store {

namespace {

std::uint64_t state_file_seconds(const base::Clock& clock) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.wall().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

std::optional<std::string> read_state_file(const std::filesystem::path& path, std::string_view topic,
                                           const base::Clock& clock) {
  int err = 0;
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
  } else {
    // Read straight into a text of the file's size (plus room to see the end).
    struct stat st {};
    std::size_t used = 0;
    out.resize(::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 16384);
    for (;;) {
      if (used == out.size()) out.resize(out.size() * 2);
      const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
      used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    ::close(fd);
  }
  if (err == 0) return out;
  if (err == ENOENT) return std::nullopt;
  auto moved = base::private_file::move_aside(path, state_file_seconds(clock));
  if (moved)
    base::log::warn("[{}] {} cannot be read ({}): moved aside as {}; it starts empty", topic, path.string(),
                    std::strerror(err), moved->string());
  else
    base::log::warn("[{}] {} cannot be read ({}) nor moved aside ({}); it starts empty", topic, path.string(),
                    std::strerror(err), moved.error());
  return std::nullopt;
}

void keep_broken(const std::filesystem::path& path, std::string_view topic, std::string_view text, std::string_view why,
                 std::string_view instead, const base::Clock& clock) {
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto kept = base::private_file::keep_aside(path, bytes, state_file_seconds(clock));
  if (kept)
    base::log::warn("[{}] {} is broken ({}): kept as {}; {}", topic, path.string(), why, kept->string(), instead);
  else
    base::log::warn("[{}] {} is broken ({}) and cannot be kept aside ({}); {}, and the next save writes over it", topic,
                    path.string(), why, kept.error(), instead);
}

}  // namespace app::store
