#include "core/trust/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/log.hpp"
#include "base/private_file.hpp"
#include "base/secret.hpp"

namespace core::identity {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t key_size = 32;

base::Error os_error(int err) { return base::Error(std::error_code(err, std::system_category())); }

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

// Makes a private file that others could read owner-only again, with a warning.
void tighten(int fd, const fs::path& path, std::string_view topic) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return;
  if (::fchmod(fd, 0600) != 0) {
    base::log::warn("[{}] {} can be read by others and cannot be made owner-only: {}", topic, path.string(),
                    std::strerror(errno));
    return;
  }
  base::log::warn("[{}] {} could be read by others: made owner-only", topic, path.string());
}

// Reads the whole file, keeping only what a key can be.
base::Result<FileContent> read_key_file(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return base::fail(os_error(errno));
  tighten(f.fd, path, "identity");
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

bool is_exists(const base::Error& e) { return e.code() == std::error_code(EEXIST, std::system_category()); }

}  // namespace

base::Status write_private(const fs::path& path, std::span<const std::uint8_t, 32> secret) {
  return base::private_file::create(path, secret);
}

base::Result<proto::SigningKey> load_or_create_key(const fs::path& path) {
  // Another process starting at the same moment may create the key between our look and our
  // create: the exclusive create then fails and we read the key it made.
  for (int attempt = 0;; ++attempt) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return base::fail(os_error(errno).context(fmt::format("read {}", path.string())));
      auto key = proto::SigningKey::generate();
      auto made = write_private(path, key.seed().span());
      if (made) return key;
      if (is_exists(made.error()) && attempt < 3) continue;
      return base::fail(std::move(made).error());
    }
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
  // The new key is in place: a folder that cannot be flushed does not undo that.
  base::private_file::flush_after_change(path.parent_path());
  return {};
}

}  // namespace core::identity
