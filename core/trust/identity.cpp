#include "core/trust/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/log.hpp"
#include "base/secret.hpp"

namespace core::identity {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t key_size = 32;

base::Error os_error(int err) { return base::Error(std::error_code(err, std::system_category())); }

base::Error os_error(const std::error_code& ec) { return base::Error(ec); }

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct FileContent {
  base::SecretArray<key_size> key;  // the first 32 bytes
  std::uint64_t length = 0;         // the whole file's length
};

// Reads the whole file, keeping only what a key can be.
base::Result<FileContent> read_key_file(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return base::fail(os_error(errno));
  FileContent out;
  std::uint8_t chunk[4096];
  for (;;) {
    auto n = ::read(f.fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = errno;
      sodium_memzero(chunk, sizeof chunk);
      return base::fail(os_error(e));
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i, ++out.length)
      if (out.length < key_size) out.key[out.length] = chunk[i];
  }
  sodium_memzero(chunk, sizeof chunk);
  return out;
}

base::Result<proto::SigningKey> create_key(const fs::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return base::fail(os_error(ec));
  }
  auto key = proto::SigningKey::generate();
  if (auto ok = write_private(path, key.seed().span()); !ok) return base::fail(std::move(ok).error());
  return key;
}

}  // namespace

base::Status write_private(const fs::path& path, std::span<const std::uint8_t, 32> secret) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (f.fd < 0) return base::fail(os_error(errno));
  std::size_t done = 0;
  while (done < secret.size()) {
    auto n = ::write(f.fd, secret.data() + done, secret.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(os_error(errno));
    }
    if (n == 0) return base::fail(base::Error(std::make_error_code(std::errc::io_error), "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(f.fd) != 0) return base::fail(os_error(errno));
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return base::fail(os_error(errno));
  return {};
}

base::Result<proto::SigningKey> load_or_create_key(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    auto content = read_key_file(path);
    if (!content) return base::fail(std::move(content).error().context(fmt::format("read {}", path.string())));
    if (content->length == key_size) return proto::SigningKey::from_seed(content->key.span());

    fs::path aside = path;
    aside += ".bad";
    base::log::warn("[identity] {} is not a Tessaline key ({} bytes): kept as {}, a new key made", path.string(),
                    content->length, aside.string());
    std::error_code ignored;
    fs::remove(aside, ignored);
    if (::rename(path.c_str(), aside.c_str()) != 0)
      return base::fail(os_error(errno).context(fmt::format("move {} aside", path.string())));
  }
  return create_key(path);
}

base::Status replace_key(const fs::path& path) {
  fs::path temp = path;
  temp.replace_extension("key.new");
  std::error_code ignored;
  // A file left by an interrupted replacement would make the exclusive create fail.
  fs::remove(temp, ignored);
  auto key = proto::SigningKey::generate();
  if (auto ok = write_private(temp, key.seed().span()); !ok) return ok;
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return base::fail(os_error(errno).context(fmt::format("replace {}", path.string())));
  return {};
}

}  // namespace core::identity
