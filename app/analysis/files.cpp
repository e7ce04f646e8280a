#include "app/analysis/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>

namespace app::analysis {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> capture_counter{0};

base::Error errno_error() { return base::Error(std::error_code(errno, std::generic_category())); }

void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Reads exactly `n` bytes at `offset`, retrying interrupted reads.
base::Status read_exact(int fd, std::uint8_t* out, std::size_t n, off_t offset) {
  std::size_t got = 0;
  while (got < n) {
    const auto r = ::pread(fd, out + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::fail(errno_error());
    if (r == 0) return base::fail("failed to fill whole buffer");
    got += static_cast<std::size_t>(r);
  }
  return {};
}

base::Status write_at(int fd, const std::uint8_t* data, std::size_t n, off_t offset) {
  std::size_t done = 0;
  while (done < n) {
    const auto r = ::pwrite(fd, data + done, n - done, offset + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::fail(errno_error());
    if (r == 0) return base::fail("failed to write whole buffer");
    done += static_cast<std::size_t>(r);
  }
  return {};
}

// The file's modification time in whole seconds since 1970; none before 1970 or without one.
std::optional<std::int64_t> modified(const fs::path& path) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto secs = std::chrono::floor<std::chrono::seconds>(sys.time_since_epoch()).count();
  if (secs < 0) return std::nullopt;
  return secs;
}

}  // namespace

bool valid_kind(std::string_view kind) { return kind == "analiz" || kind == "ultra"; }

std::pair<fs::path, fs::path> paths(const fs::path& folder, std::int64_t started) {
  const auto n = capture_counter.fetch_add(1);
  return {folder / fmt::format("analysis-{}-{}.video", started, n), folder / fmt::format("analysis-{}-{}.wav", started, n)};
}

fs::path meta_path(const fs::path& video_path) {
  auto p = video_path;
  p.replace_extension("json");
  return p;
}

void remove(const fs::path& video_path, const fs::path& wav_path) {
  std::error_code ec;
  fs::remove(video_path, ec);
  fs::remove(wav_path, ec);
  fs::remove(meta_path(video_path), ec);
}

base::Result<base::Fd> create_private(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(errno_error());
  return base::Fd(fd);
}

base::Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto r = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::fail(errno_error());
    if (r == 0) return base::fail("failed to write whole buffer");
    done += static_cast<std::size_t>(r);
  }
  return {};
}

std::string meta_text(const Meta& meta) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kind"] = meta.kind;
  j["peerId"] = meta.peer_id;
  j["peerName"] = meta.peer_name;
  j["started"] = meta.started;
  j["lang"] = meta.lang;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Status write_meta(const fs::path& path, const Meta& meta) {
  auto fd = create_private(path);
  if (!fd) return base::fail(std::move(fd.error()));
  const auto text = meta_text(meta);
  return write_all(fd->get(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

base::Result<Meta> parse_meta(const nlohmann::json& value) {
  const nlohmann::json *kind = nullptr, *peer = nullptr, *name = nullptr, *started = nullptr, *lang = nullptr;
  if (value.is_object()) {
    auto at = [&](const char* key) -> const nlohmann::json* {
      const auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    kind = at("kind"), peer = at("peerId"), name = at("peerName"), started = at("started"), lang = at("lang");
  } else if (value.is_array() && value.size() == 5) {
    kind = &value[0], peer = &value[1], name = &value[2], started = &value[3], lang = &value[4];
  } else {
    return base::fail("not a description");
  }
  if (!kind || !kind->is_string() || !peer || !peer->is_number_unsigned() || !name || !name->is_string() ||
      !started || !started->is_number_integer() || !lang || !lang->is_string())
    return base::fail("not a description");
  if (started->is_number_unsigned() && started->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return base::fail("not a description");
  return Meta{kind->get<std::string>(), peer->get<std::uint64_t>(), name->get<std::string>(),
              started->get<std::int64_t>(), lang->get<std::string>()};
}

base::Result<std::uint64_t> fix_wav(const fs::path& path) {
  const int raw = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (raw < 0) return base::fail(errno_error());
  base::Fd fd(raw);
  std::array<std::uint8_t, 44> head{};
  if (auto st = read_exact(fd.get(), head.data(), head.size(), 0); !st) return base::fail(std::move(st.error()));
  if (std::memcmp(head.data(), "RIFF", 4) != 0 || std::memcmp(head.data() + 36, "data", 4) != 0)
    return base::fail("not a tap");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(errno_error());
  constexpr std::uint64_t max_data = 4294967259ull;  // so that data + 36 fits in 32 bits
  const std::uint64_t data = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size) - 44, max_data);
  std::array<std::uint8_t, 4> riff{}, size{};
  put_u32(riff.data(), static_cast<std::uint32_t>(data + 36));
  put_u32(size.data(), static_cast<std::uint32_t>(data));
  if (auto w = write_at(fd.get(), riff.data(), 4, 4); !w) return base::fail(std::move(w.error()));
  if (auto w = write_at(fd.get(), size.data(), 4, 40); !w) return base::fail(std::move(w.error()));
  while (::fsync(fd.get()) != 0)
    if (errno != EINTR) return base::fail(errno_error());
  return data / 32000;
}

std::vector<Leftover> leftovers(const fs::path& folder, std::uint32_t minimum_minutes) {
  std::vector<Leftover> found;
  std::vector<fs::path> ours;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    const auto name = path.filename().string();
    if (name.size() <= 8 || !name.starts_with("analysis-")) continue;
    ours.push_back(path);
  }
  for (const auto& path : ours) {
    if (path.extension() != ".video") continue;
    std::ifstream in(meta_path(path), std::ios::binary);
    if (!in) continue;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto meta = parse_meta(nlohmann::json::parse(text, nullptr, false));
    if (!meta) continue;
    const auto ended = modified(path);
    if (!ended || !valid_kind(meta->kind)) continue;
    const auto length = *ended - meta->started;
    if (length <= 9 || length < std::int64_t(minimum_minutes) * 60) continue;
    auto wav = path;
    wav.replace_extension("wav");
    found.push_back(Leftover{std::move(*meta), path, std::move(wav), *ended});
  }
  std::set<fs::path> kept;
  for (const auto& l : found) kept.insert(l.video_path.stem());
  for (const auto& path : ours)
    if (!kept.contains(path.stem())) fs::remove(path, ec);
  return found;
}

}  // namespace app::analysis
