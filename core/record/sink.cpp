#include "core/record/sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace core::rec {

base::Result<std::unique_ptr<FileSink>> FileSink::create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::Error(std::error_code(errno, std::system_category())).context("create " + path));
  return std::unique_ptr<FileSink>(new FileSink(fd));
}

FileSink::~FileSink() { ::close(fd_); }

base::Status FileSink::write(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(std::error_code(errno, std::system_category()));
    }
    if (n == 0) return base::fail(base::Error("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

base::Status FileSink::patch(std::uint64_t position, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(std::error_code(errno, std::system_category()));
    }
    if (n == 0) return base::fail(base::Error("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

base::Status FileSink::sync() {
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return base::fail(std::error_code(errno, std::system_category()));
  }
  return {};
}

base::Result<std::uint64_t> FileSink::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return base::fail(std::error_code(errno, std::system_category()));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace core::rec
