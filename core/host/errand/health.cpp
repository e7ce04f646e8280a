#include "core/host/errand/health.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/services/files/files.hpp"

namespace fs = std::filesystem;

namespace core::health {

namespace {

void wait(const Sources& s) {
  if (s.wait) s.wait(kInterval);
  else std::this_thread::sleep_for(kInterval);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

std::uint8_t percent(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 100.0));
}

// Busy and total jiffies of the whole machine.
std::pair<std::uint64_t, std::uint64_t> cpu_times(const fs::path& proc) {
  std::ifstream in(proc / "stat");
  std::string cpu;
  in >> cpu;
  std::uint64_t v[8]{};
  for (auto& x : v) in >> x;
  std::uint64_t total = 0;
  for (auto x : v) total += x;
  const auto idle = v[3] + v[4];
  return {total - idle, total};
}

std::uint64_t meminfo(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
  return 0;
}

// A mount point as the mounts table escapes it ("\040" for a space).
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() + 0 && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 3)), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

const std::set<std::string, std::less<>> kPseudo = {
    "proc",    "sysfs",    "tmpfs",     "devtmpfs",  "cgroup",   "cgroup2", "devpts",   "mqueue",
    "securityfs", "debugfs", "tracefs", "fusectl",   "configfs", "pstore",  "bpf",      "autofs",
    "hugetlbfs", "binfmt_misc", "nsfs", "ramfs",     "rpc_pipefs", "efivarfs", "selinuxfs"};

std::optional<Proc> read_proc(const fs::path& dir, std::uint32_t pid, double ticks, std::uint64_t boot,
                              std::uint64_t page) {
  auto stat = read_file(dir / "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat.substr(close + 2));
  std::vector<std::string> f;
  std::string w;
  while (in >> w) f.push_back(w);
  // Fields from the state on: state(0) ppid(1) ... utime(11) stime(12) ... starttime(19) vsize(20) rss(21).
  if (f.size() < 22) return std::nullopt;
  Proc p;
  p.pid = pid;
  p.parent = static_cast<std::uint32_t>(std::stoul(f[1]));
  p.cpu = static_cast<double>(std::stoull(f[11]) + std::stoull(f[12]));  // jiffies, turned into percent later
  p.start = boot + static_cast<std::uint64_t>(static_cast<double>(std::stoull(f[19])) / ticks);
  p.memory = std::stoull(f[21]) * page;
  return p;
}

std::map<std::uint32_t, Proc> snapshot(const fs::path& proc, double ticks, std::uint64_t boot, std::uint64_t page) {
  std::map<std::uint32_t, Proc> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc, ec)) {
    const auto name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    try {
      auto pid = static_cast<std::uint32_t>(std::stoul(name));
      if (auto p = read_proc(e.path(), pid, ticks, boot, page)) out.emplace(pid, *p);
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::uint64_t boot_time(const fs::path& proc) {
  std::ifstream in(proc / "stat");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("btime ")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

std::uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() > 0 ? static_cast<std::uint64_t>(s.count()) : 0;
}

}  // namespace

std::optional<std::size_t> system_disk(const std::vector<Disk>& disks) {
  for (std::size_t i = 0; i < disks.size(); ++i)
    if (disks[i].mount == "/System/Volumes/Data") return i;
  for (std::size_t i = 0; i < disks.size(); ++i) {
    const auto& m = disks[i].mount;
    if (m == "/" || (m.size() == 3 && (m[0] == 'c' || m[0] == 'C') && m[1] == ':' && m[2] == '\\')) return i;
  }
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < disks.size(); ++i)
    if (!best || disks[i].total >= disks[*best].total) best = i;
  return best;
}

Temperatures temperatures(const std::vector<Sensor>& sensors) {
  Temperatures t;
  auto counted = [](double c) -> std::optional<std::int16_t> {
    if (!std::isfinite(c) || c <= 0 || c >= 130) return std::nullopt;
    return static_cast<std::int16_t>(std::round(c));
  };
  for (const auto& s : sensors) {
    std::string l = s.label;
    for (auto& c : l)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto r = counted(s.celsius);
    if (!r) continue;
    auto has = [&](std::string_view w) { return l.find(w) != std::string::npos; };
    if (has("gpu")) {
      if (!t.gpu || *r > *t.gpu) t.gpu = r;
    } else if (has("cpu") || has("core") || has("package") || has("tdie") || has("tctl") || has("pmu tdie")) {
      if (!t.cpu || *r > *t.cpu) t.cpu = r;
    }
  }
  return t;
}

std::vector<Usage> usage_from(const std::vector<Proc>& procs, const std::vector<std::uint32_t>& wanted,
                              std::uint64_t now_secs) {
  std::map<std::uint32_t, const Proc*> by_pid;
  for (const auto& p : procs) by_pid[p.pid] = &p;
  const std::set<std::uint32_t> asked(wanted.begin(), wanted.end());
  std::map<std::uint32_t, std::pair<std::uint64_t, double>> sums;
  for (const auto& p : procs) {
    std::uint32_t id = p.pid;
    for (int step = 0; step < 64; ++step) {
      if (asked.contains(id)) {
        sums[id].first += p.memory;
        sums[id].second += p.cpu;
        break;
      }
      auto it = by_pid.find(id);
      if (it == by_pid.end()) break;
      id = it->second->parent;
      if (id == 0 || !by_pid.contains(id)) break;
    }
  }
  std::vector<Usage> out;
  for (auto r : wanted) {
    Usage u;
    if (auto it = sums.find(r); it != sums.end()) {
      u.memory = it->second.first;
      u.cpu = percent(it->second.second);
    }
    if (auto it = by_pid.find(r); it != by_pid.end()) u.runtime = now_secs > it->second->start ? now_secs - it->second->start : 0;
    out.push_back(u);
  }
  return out;
}

std::vector<Disk> disks(const fs::path& mounts) {
  std::vector<Disk> out;
  std::ifstream in(mounts);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string dev, point, type;
    if (!(l >> dev >> point >> type)) continue;
    if (kPseudo.contains(type)) continue;
    auto mount = unescape(point);
    struct statvfs st {};
    if (::statvfs(mount.c_str(), &st) != 0 || st.f_blocks == 0) continue;
    out.push_back(Disk{files::lossy_utf8(mount), static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize,
                       static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize});
  }
  return out;
}

std::vector<Sensor> sensors(const fs::path& hwmon) {
  std::vector<Sensor> out;
  std::error_code ec;
  std::vector<fs::path> chips;
  for (const auto& e : fs::directory_iterator(hwmon, ec)) chips.push_back(e.path());
  std::sort(chips.begin(), chips.end());
  for (const auto& chip : chips) {
    const auto name = trimmed(read_file(chip / "name"));
    std::vector<fs::path> inputs;
    for (const auto& f : fs::directory_iterator(chip, ec)) {
      const auto n = f.path().filename().string();
      if (n.starts_with("temp") && n.ends_with("_input")) inputs.push_back(f.path());
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto& input : inputs) {
      const auto text = trimmed(read_file(input));
      if (text.empty()) continue;
      char* end = nullptr;
      const double milli = std::strtod(text.c_str(), &end);
      if (end == text.c_str()) continue;
      auto base = input.filename().string();
      base = base.substr(0, base.size() - std::string_view("_input").size());
      auto label = trimmed(read_file(chip / (base + "_label")));
      out.push_back(Sensor{label.empty() ? name : name + " " + label, milli / 1000.0});
    }
  }
  return out;
}

proto::Health now(const Sources& s) {
  proto::Health h;
  auto [busy0, total0] = cpu_times(s.proc);
  wait(s);
  auto [busy1, total1] = cpu_times(s.proc);
  if (total1 > total0)
    h.cpu = percent(100.0 * static_cast<double>(busy1 - busy0) / static_cast<double>(total1 - total0));
  auto ds = disks(s.mounts);
  if (auto i = system_disk(ds)) {
    h.disk_total = ds[*i].total;
    h.disk_used = ds[*i].total > ds[*i].available ? ds[*i].total - ds[*i].available : 0;
  }
  auto t = temperatures(sensors(s.hwmon));
  h.cpu_temp = t.cpu;
  h.gpu_temp = t.gpu;
  const auto mem = read_file(s.proc / "meminfo");
  h.ram_total = meminfo(mem, "MemTotal");
  const auto avail = meminfo(mem, "MemAvailable");
  h.ram_used = h.ram_total > avail ? h.ram_total - avail : 0;
  h.uptime = static_cast<std::uint64_t>(std::strtod(read_file(s.proc / "uptime").c_str(), nullptr));
  return h;
}

std::vector<Usage> usage_of(const std::vector<std::uint32_t>& pids, const Sources& s) {
  const double ticks = static_cast<double>(std::max<long>(::sysconf(_SC_CLK_TCK), 1));
  const auto page = static_cast<std::uint64_t>(std::max<long>(::sysconf(_SC_PAGESIZE), 1));
  const auto boot = boot_time(s.proc);
  const double cpus = static_cast<double>(std::max(1u, std::thread::hardware_concurrency()));
  auto first = snapshot(s.proc, ticks, boot, page);
  wait(s);
  auto second = snapshot(s.proc, ticks, boot, page);
  const double interval = std::chrono::duration<double>(kInterval).count();
  std::vector<Proc> procs;
  for (auto& [pid, p] : second) {
    Proc q = p;
    const double before = first.contains(pid) ? first[pid].cpu : p.cpu;
    q.cpu = std::max(0.0, p.cpu - before) / ticks / interval * 100.0 / cpus;
    procs.push_back(q);
  }
  return usage_from(procs, pids, unix_now());
}

}  // namespace core::health
