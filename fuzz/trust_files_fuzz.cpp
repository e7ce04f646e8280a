// The pins file ("<id> <64 hex digits>" lines) and the reconnect grants file ("<key> <secret>
// <expires> <permission byte> <unattended>" lines) from untrusted contents. Byte 0 picks the
// file. What was read must survive a save (made by adding one entry) and a second reading.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/trust/grants.hpp"
#include "core/trust/pins.hpp"

namespace fs = std::filesystem;

namespace {

// A private folder for the run's files, removed when the process ends.
struct Scratch {
  fs::path dir;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "tl-fuzz-trust-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

const fs::path& scratch() {
  static const Scratch s;
  return s.dir;
}

// Each input starts from an empty folder: a file that does not read back is set aside as a
// ".bad-" copy, and with those left behind every load would look through more names.
void clear_scratch() {
  for (const auto& entry : fs::directory_iterator(scratch())) fs::remove_all(entry.path());
}

fs::path write_file(std::span<const std::uint8_t> bytes) {
  clear_scratch();
  auto path = scratch() / "store.txt";
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  f.close();
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  return path;
}

// The first two fields of each line, as far as the input has them.
std::vector<std::pair<std::string, std::string>> first_fields(std::span<const std::uint8_t> bytes) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  while (!text.empty() && out.size() < 16) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    std::vector<std::string> f;
    for (std::size_t i = 0; i < line.size() && f.size() < 2;) {
      auto start = line.find_first_not_of(" \t\r", i);
      if (start == std::string_view::npos) break;
      auto end = line.find_first_of(" \t\r", start);
      f.emplace_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      i = end == std::string_view::npos ? line.size() : end;
    }
    if (f.size() == 2) out.emplace_back(f[0], f[1]);
  }
  return out;
}

void pins(std::span<const std::uint8_t> bytes) {
  auto path = write_file(bytes);
  std::vector<std::uint64_t> ids;
  for (const auto& [id, key] : first_fields(bytes)) {
    char* end = nullptr;
    auto v = std::strtoull(id.c_str(), &end, 10);
    if (end && *end == 0) ids.push_back(v);
  }
  std::vector<std::optional<core::pins::PublicKey>> before;
  {
    auto p = core::pins::Pins::load(path);
    for (auto id : ids) before.push_back(p.key(id));
    core::pins::PublicKey extra{};
    extra.fill(0xA5);
    p.remember(1, extra);  // saves the whole set
  }
  auto again = core::pins::Pins::load(path);
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i] != 1 && again.key(ids[i]) != before[i]) __builtin_trap();
}

void grants(std::span<const std::uint8_t> bytes) {
  auto path = write_file(bytes);
  std::vector<core::pins::PublicKey> keys;
  for (const auto& [key, secret] : first_fields(bytes))
    if (auto k = core::pins::from_hex(key)) keys.push_back(*k);
  struct Seen {
    std::uint64_t expires;
    std::uint8_t perms;
    bool unattended;
    std::string secret;
  };
  std::vector<std::optional<Seen>> before;
  core::pins::PublicKey extra{};
  extra.fill(0x5A);
  auto seen = [](const core::reconnect::Grants& g, const core::pins::PublicKey& k) -> std::optional<Seen> {
    auto got = g.peek(k, 0);
    if (!got) return std::nullopt;
    return Seen{got->expires, core::reconnect::perm_byte(got->perms), got->unattended,
                std::string(core::reconnect::text_of(got->secret))};
  };
  {
    auto g = core::reconnect::Grants::load(path);
    for (const auto& k : keys) before.push_back(seen(g, k));
    (void)g.issue(extra, {}, false, 0);  // saves the whole set
  }
  auto again = core::reconnect::Grants::load(path);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == extra) continue;
    auto now = seen(again, keys[i]);
    if (now.has_value() != before[i].has_value()) __builtin_trap();
    if (now && (now->expires != before[i]->expires || now->perms != before[i]->perms ||
                now->unattended != before[i]->unattended || now->secret != before[i]->secret))
      __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  spdlog::set_level(spdlog::level::off);
  std::span<const std::uint8_t> in(data + 1, size - 1);
  if (data[0] & 1) grants(in);
  else pins(in);
  return 0;
}
