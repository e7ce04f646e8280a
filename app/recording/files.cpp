#include "app/recording/files.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <fmt/std.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/services/files/files.hpp"

namespace app::recording {

namespace fs = std::filesystem;

namespace {

constexpr unsigned last_incomplete = 999;

std::error_code last_error() { return {errno, std::system_category()}; }

std::string shown(const fs::path& p) { return core::files::lossy_utf8(p.native()); }

// Copies all of `from` into `to` (in the kernel where it can), then flushes `to`.
base::Status copy_all(int from, int to) {
  bool kernel = true;
  for (;;) {
    ssize_t n = 0;
    if (kernel) {
      n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 20, 0);
      if (n < 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel = false;
        continue;
      }
    } else {
      char buf[1 << 16];
      n = ::read(from, buf, sizeof buf);
      if (n > 0) {
        ssize_t done = 0;
        while (done < n) {
          ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return base::fail(last_error());
          if (w == 0) return base::fail("failed to write whole buffer");
          done += w;
        }
      }
    }
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(last_error());
    }
  }
  while (::fsync(to) != 0) {
    if (errno != EINTR) return base::fail(last_error());
  }
  return {};
}

// Copies `path` into the new file `candidate` (already created as `to`); deletes the candidate
// when that fails.
base::Status copy_into(const fs::path& path, int to) {
  const int from = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return base::fail(last_error());
  auto copied = copy_all(from, to);
  ::close(from);
  return copied;
}

}  // namespace

bool file_has_bytes(const core::rec::FileSink& file) {
  auto size = file.size();
  return size && *size > 0;
}

std::optional<fs::path> keep_incomplete(const fs::path& path, const FileOps& ops) {
  const auto stem_text = path.stem().string();
  const auto ext_text = path.extension().string();
  const std::string stem = stem_text.empty() || !base::valid_utf8(stem_text) ? "recording" : stem_text;
  const std::string ext =
      ext_text.size() <= 1 || !base::valid_utf8(ext_text) ? "webm" : ext_text.substr(1);
  const fs::path folder = path.parent_path();
  bool link_mode = true;
  for (unsigned n = 1; n <= last_incomplete; ++n) {
    const fs::path candidate =
        folder / (n == 1 ? fmt::format("{}-incomplete.{}", stem, ext) : fmt::format("{}-incomplete-{}.{}", stem, n, ext));
    if (link_mode) {
      if (ops.link(path.c_str(), candidate.c_str()) == 0) return finish_incomplete(path, candidate, ops);
      if (errno == EEXIST) continue;
      link_mode = false;
    }
    const int to = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (to < 0) {
      if (errno == EEXIST) continue;
      base::log::warn("[viewer] incomplete recording {} not renamed: {}", shown(path), last_error().message());
      return std::nullopt;
    }
    auto copied = copy_into(path, to);
    ::close(to);
    if (!copied) {
      (void)ops.unlink(candidate.c_str());
      base::log::warn("[viewer] incomplete recording {} not copied: {}", shown(path), copied.error().message());
      return std::nullopt;
    }
    return finish_incomplete(path, candidate, ops);
  }
  return std::nullopt;
}

fs::path finish_incomplete(const fs::path& path, const fs::path& copy, const FileOps& ops) {
  if (ops.unlink(path.c_str()) != 0)
    base::log::warn("[viewer] {} kept beside its incomplete copy: {}", shown(path), last_error().message());
  base::log::warn("[viewer] recording kept incomplete: {}", shown(copy));
  return copy;
}

base::Status remove_unconfirmed_recording(std::unique_ptr<core::rec::FileSink> file, const fs::path& path,
                                          const FileOps& ops) {
  file.reset();
  if (ops.unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  const auto e = last_error();
  base::log::warn("[viewer] empty recording {} not removed: {}", shown(path), e.message());
  return base::fail(e);
}

std::optional<fs::path> close_as_incomplete(std::unique_ptr<core::rec::FileSink> file, const fs::path& path,
                                            const FileOps& ops) {
  if (auto synced = file->sync(); !synced) base::log::debug("[viewer] recording {} not flushed: {}", shown(path), synced.error().message());
  file.reset();
  return keep_incomplete(path, ops);
}

}  // namespace app::recording
