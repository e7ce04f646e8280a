#include "core/services/manage/processes.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/services/files/files.hpp"
#include "core/services/manage/manage_run.hpp"
#include "proto/reason.hpp"

namespace core::manage {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 17> kSystemNames = {
    "init",     "smss", "csrss",  "lsass",       "system",      "lsaiso",       "wininit", "svchost", "registry",
    "winlogon", "services", "dwm", "launchd", "kernel_task", "loginwindow", "windowserver", "systemd"};

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

template <typename T>
std::optional<T> parse_number(std::string_view s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const auto from = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > from) out.push_back(s.substr(from, i - from));
  }
  return out;
}

std::optional<std::uint64_t> ticks_of(std::uint32_t pid) {
  auto stat = read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  return stat_ticks(*stat);
}

// The process IDs among the entries of /proc.
base::Result<std::vector<std::uint32_t>> pids() {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return base::fail(base::Error(ec).context("list /proc"));
  std::vector<std::uint32_t> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::fail(base::Error(ec).context("list /proc"));
    if (auto pid = parse_number<std::uint32_t>(it->path().filename().native())) out.push_back(*pid);
  }
  return out;
}

// A path's file name after dropping any trailing " (deleted)".
std::string base_name(std::string path) {
  static constexpr std::string_view kDeleted = " (deleted)";
  while (path.size() >= kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool multi_call(std::string_view name) { return name == "toybox" || name == "busybox"; }

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::uint64_t page_kib() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return (size > 4096 ? static_cast<std::uint64_t>(size) : 4096u) / 1024;
}

std::uint64_t resident_kib(std::uint32_t pid, std::uint64_t page) {
  auto statm = read_file(fmt::format("/proc/{}/statm", pid));
  if (!statm) return 0;
  auto f = fields(*statm);
  if (f.size() < 2) return 0;
  auto pages = parse_number<std::uint64_t>(f[1]);
  return pages ? *pages * page : 0;
}

}  // namespace

std::optional<std::uint64_t> stat_ticks(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto f = fields(stat.substr(close + 1));
  if (f.size() < 13) return std::nullopt;
  auto user = parse_number<std::uint64_t>(f[11]);
  auto system = parse_number<std::uint64_t>(f[12]);
  if (!user || !system) return std::nullopt;
  return *user + *system;
}

void sort_rows(std::vector<ProcessRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ProcessRow& a, const ProcessRow& b) {
    if (a.kib != b.kib) return a.kib > b.kib;
    return a.row.name < b.row.name;
  });
}

std::string memory_text(std::uint64_t kib) { return fmt::format("{} MB", (kib + 1023) / 1024); }

std::string cpu_text(float percent) {
  if (percent >= 10.0f || percent < 0.05f) return fmt::format("{}", static_cast<long long>(std::round(percent)));
  return fmt::format("{:.1f}", percent);
}

std::string program_name(const std::optional<std::string>& exe, std::string_view cmdline, const std::string& comm) {
  if (exe && !exe->empty()) {
    auto name = base_name(*exe);
    if (!multi_call(name)) return name;
  }
  const auto nul = cmdline.find('\0');
  const auto first = files::lossy_utf8(cmdline.substr(0, nul));
  if (!first.empty() && first.front() == '/') return first.substr(first.rfind('/') + 1);
  return comm;
}

std::optional<std::string> linux_name(std::uint32_t pid) {
  std::error_code ec;
  const auto link = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  std::optional<std::string> exe;
  if (!ec) exe = files::lossy_utf8(link.native());
  if (exe && !exe->empty() && !multi_call(base_name(*exe))) return base_name(*exe);
  const auto cmdline = read_file(fmt::format("/proc/{}/cmdline", pid)).value_or("");
  const auto comm = read_file(fmt::format("/proc/{}/comm", pid));
  if (!comm) return std::nullopt;
  return program_name(exe, cmdline, trim(*comm));
}

base::Result<std::vector<proto::ManageRow>> processes() {
  const auto page = page_kib();
  auto first_pids = pids();
  if (!first_pids) return base::fail(std::move(first_pids.error()));
  std::map<std::uint32_t, std::uint64_t> before;
  for (auto pid : *first_pids)
    if (auto t = ticks_of(pid)) before.emplace(pid, *t);

  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto t1 = std::chrono::steady_clock::now();
  const long hz = ::sysconf(_SC_CLK_TCK);
  const float rate = hz < 2 ? 1.0f : static_cast<float>(hz);
  const float elapsed = std::max(std::chrono::duration<float>(t1 - t0).count(), 0.001f);

  auto second_pids = pids();
  if (!second_pids) return base::fail(std::move(second_pids.error()));
  std::vector<ProcessRow> rows;
  for (auto pid : *second_pids) {
    auto name = linux_name(pid);
    if (!name) continue;
    const auto kib = resident_kib(pid, page);
    std::optional<float> cpu;
    if (auto was = before.find(pid); was != before.end()) {
      if (auto now = ticks_of(pid)) {
        const auto delta = *now >= was->second ? *now - was->second : 0;
        cpu = static_cast<float>(delta) / rate / elapsed * 100.0f;
      }
    }
    auto memory = memory_text(kib);
    auto detail = cpu && std::isfinite(*cpu) ? fmt::format("{} · {}% CPU", memory, cpu_text(*cpu)) : memory;
    rows.push_back({kib, {std::to_string(pid), std::move(*name), std::move(detail)}});
  }
  sort_rows(rows);
  std::vector<proto::ManageRow> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.row));
  return out;
}

base::Status kill(std::uint32_t pid) {
  if (pid < 5 || pid == static_cast<std::uint32_t>(::getpid())) return base::fail(proto::Reason::protected_process);
  auto name = linux_name(pid);
  if (!name || name->empty()) return base::fail("gone");
  std::string lower = *name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (lower.ends_with(".exe")) lower.resize(lower.size() - 4);
  if (lower.find("tessaline") != std::string::npos ||
      std::find(kSystemNames.begin(), kSystemNames.end(), lower) != kSystemNames.end())
    return base::fail(proto::Reason::protected_process);
  auto r = output(Command{"kill", {"-9", std::to_string(pid)}});
  if (!r) return base::fail(std::move(r.error()));
  return {};
}

}  // namespace core::manage
