#include "app/uploads/queue.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/private_file.hpp"

namespace app::uploads {

namespace {

using json = nlohmann::json;
__extension__ typedef unsigned __int128 u128;

std::string hex128(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.insert(out.begin(), "0123456789abcdef"[static_cast<unsigned>(v & 15)]);
    v >>= 4;
  }
  return out;
}

// Reads member `name` of `j` into `out` with `read`; absent: `required` fails, else the default
// stays.
template <typename T, typename Read>
base::Status field(const json& j, const char* name, bool required, T& out, Read read) {
  auto it = j.find(name);
  if (it == j.end()) {
    if (required) return base::failf("missing \"{}\"", name);
    return {};
  }
  if (!read(*it, out)) return base::failf("\"{}\" has the wrong type", name);
  return {};
}

bool read_u64(const json& v, std::uint64_t& out) {
  if (!v.is_number_unsigned()) return false;
  out = v.get<std::uint64_t>();
  return true;
}
bool read_u32(const json& v, std::uint32_t& out) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) return false;
  out = v.get<std::uint32_t>();
  return true;
}
bool read_i64(const json& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  } else if (!v.is_number_integer()) {
    return false;
  }
  out = v.get<std::int64_t>();
  return true;
}
bool read_opt_i64(const json& v, std::optional<std::int64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  std::int64_t n = 0;
  if (!read_i64(v, n)) return false;
  out = n;
  return true;
}
bool read_str(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool read_opt_str(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool read_bool(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
bool read_path(const json& v, std::filesystem::path& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool read_parts(const json& v, std::vector<std::pair<std::uint32_t, std::string>>& out) {
  if (!v.is_array()) return false;
  out.clear();
  for (const auto& p : v) {
    std::uint32_t n = 0;
    if (!p.is_array() || p.size() != 2 || !read_u32(p[0], n) || !p[1].is_string()) return false;
    out.emplace_back(n, p[1].get<std::string>());
  }
  return true;
}

std::filesystem::path without_trailing_slash(const std::filesystem::path& p) {
  auto s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Job Job::make(std::filesystem::path local, std::uint64_t size, std::uint64_t peer_id, std::string peer_name,
              std::uint64_t started, std::uint64_t ended, std::string device_name) {
  Job job;
  const auto name = local.filename().string();
  const auto dot = name.rfind('.');
  const auto ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
  job.ext = ext == "mp4" || ext == "webm" ? ext : "webm";
  job.local = std::move(local);
  job.size = size;
  job.peer_id = peer_id;
  job.peer_name = std::move(peer_name);
  job.started = started;
  job.ended = std::max(started, ended);
  job.device_name = std::move(device_name);
  job.key = new_key();
  return job;
}

std::vector<std::uint32_t> Job::missing_parts() const {
  std::vector<std::uint32_t> out;
  if (part_size == 0) return out;
  const std::uint64_t n = size / part_size + (size % part_size ? 1 : 0);
  std::set<std::uint32_t> have;
  for (const auto& [number, etag] : parts) have.insert(number);
  for (std::uint64_t i = 1; i <= n && i <= std::numeric_limits<std::uint32_t>::max(); ++i)
    if (!have.contains(static_cast<std::uint32_t>(i))) out.push_back(static_cast<std::uint32_t>(i));
  return out;
}

bool Job::completion_open() const {
  if (reconcile) return true;
  if (!remote || !kind) return false;
  if (*kind == "s3") return !parts.empty() && missing_parts().empty();
  if (*kind == "azure") {
    if (blocks == 0 || part_size == 0) return false;
    return blocks == size / part_size + (size % part_size ? 1 : 0);
  }
  return false;
}

nlohmann::ordered_json Job::to_json() const {
  using oj = nlohmann::ordered_json;
  auto opt_i = [](const std::optional<std::int64_t>& v) { return v ? oj(*v) : oj(nullptr); };
  auto opt_s = [](const std::optional<std::string>& v) { return v ? oj(*v) : oj(nullptr); };
  oj parts_json = oj::array();
  for (const auto& [n, etag] : parts) parts_json.push_back(oj::array({n, etag}));
  oj j = oj::object();
  j["local"] = local.string();
  j["owner"] = owner;
  j["deviceName"] = device_name;
  j["peerId"] = peer_id;
  j["peerName"] = peer_name;
  j["opened"] = opened;
  j["team"] = opt_i(team);
  j["committing"] = committing;
  j["started"] = started;
  j["ended"] = ended;
  j["ext"] = ext;
  j["size"] = size;
  j["remote"] = opt_i(remote);
  j["kind"] = opt_s(kind);
  j["partSize"] = part_size;
  j["parts"] = std::move(parts_json);
  j["blocks"] = blocks;
  j["attempts"] = attempts;
  j["nextTry"] = next_try;
  j["lastError"] = opt_s(last_error);
  j["key"] = key;
  j["cleanup"] = opt_s(cleanup);
  j["restart"] = opt_s(restart);
  j["reconcile"] = reconcile;
  return j;
}

base::Result<Job> Job::from_json(const json& j) {
  if (!j.is_object()) return base::fail("a job is not an object");
  Job job;
  for (auto st : {
           field(j, "local", true, job.local, read_path),
           field(j, "owner", false, job.owner, read_str),
           field(j, "deviceName", true, job.device_name, read_str),
           field(j, "peerId", true, job.peer_id, read_u64),
           field(j, "peerName", true, job.peer_name, read_str),
           field(j, "opened", false, job.opened, read_u64),
           field(j, "team", false, job.team, read_opt_i64),
           field(j, "committing", false, job.committing, read_bool),
           field(j, "started", true, job.started, read_u64),
           field(j, "ended", true, job.ended, read_u64),
           field(j, "ext", true, job.ext, read_str),
           field(j, "size", true, job.size, read_u64),
           field(j, "remote", false, job.remote, read_opt_i64),
           field(j, "kind", false, job.kind, read_opt_str),
           field(j, "partSize", false, job.part_size, read_u64),
           field(j, "parts", false, job.parts, read_parts),
           field(j, "blocks", false, job.blocks, read_u32),
           field(j, "attempts", false, job.attempts, read_u32),
           field(j, "nextTry", false, job.next_try, read_u64),
           field(j, "lastError", false, job.last_error, read_opt_str),
           field(j, "key", false, job.key, read_str),
           field(j, "cleanup", false, job.cleanup, read_opt_str),
           field(j, "restart", false, job.restart, read_opt_str),
           field(j, "reconcile", false, job.reconcile, read_bool),
       }) {
    if (!st) return base::fail(st.error());
  }
  return job;
}

std::string new_key() {
  static std::atomic<std::uint32_t> counter{0};
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const auto n = counter.fetch_add(1);
  return fmt::format("{}-{:x}-{:x}", hex128(static_cast<u128>(ns)), static_cast<unsigned>(::getpid()), n);
}

bool final_code(std::string_view code) {
  for (std::string_view c : {"no_org", "invalid", "not_found", "no_storage", "invalid_ext", "org_changed", "recording_off"})
    if (code == c) return true;
  return false;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return without_trailing_slash(a) == without_trailing_slash(b);
}

std::string to_text(const std::vector<Job>& jobs) {
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const auto& job : jobs) all.push_back(job.to_json());
  return all.dump(2);
}

base::Result<std::vector<Job>> from_text(std::string_view text) {
  // Keys given twice make the file unreadable: each object's keys are checked as they come.
  std::vector<std::set<std::string>> seen;
  std::string twice;
  json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) seen.emplace_back();
    if (event == json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
    if (event == json::parse_event_t::key && !seen.empty() && !seen.back().insert(parsed.get<std::string>()).second &&
        twice.empty())
      twice = parsed.get<std::string>();
    return true;
  };
  json all;
  try {
    all = json::parse(text.begin(), text.end(), check);
  } catch (const json::exception& e) {
    return base::fail(e.what());
  }
  if (!twice.empty()) return base::failf("\"{}\" given twice", twice);
  if (!all.is_array()) return base::fail("not a JSON array");
  std::vector<Job> jobs;
  for (const auto& j : all) {
    auto job = Job::from_json(j);
    if (!job) return base::fail(job.error());
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

bool Queue::ensure_loaded(const std::filesystem::path& path) {
  if (loaded) return true;
  std::vector<Job> from_file;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    if (exists || (ec && ec != std::errc::no_such_file_or_directory)) {
      base::log::warn("[uploads] queue {} not read: {}", path.string(),
                      ec ? ec.message() : std::generic_category().message(errno));
      return false;
    }
  } else {
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
      base::log::warn("[uploads] queue {} not read: {}", path.string(), "read error");
      return false;
    }
    auto parsed = from_text(ss.str());
    if (!parsed) {
      base::log::warn("[uploads] queue {} not read: {}", path.string(), parsed.error().message());
      return false;
    }
    from_file = std::move(*parsed);
  }
  for (auto& job : jobs) {
    bool replaced = false;
    for (auto& f : from_file) {
      if (same_path(f.local, job.local)) {
        f = job;
        replaced = true;
        break;
      }
    }
    if (!replaced) from_file.push_back(std::move(job));
  }
  jobs = std::move(from_file);
  loaded = true;
  return true;
}

void Queue::add(Job job) {
  for (const auto& j : jobs)
    if (same_path(j.local, job.local)) return;
  jobs.push_back(std::move(job));
  dirty = true;
}

void Queue::update(const Job& job) {
  for (auto& j : jobs) {
    if (same_path(j.local, job.local)) {
      j = job;
      dirty = true;
      return;
    }
  }
}

std::size_t Queue::remove(const std::filesystem::path& local) {
  const auto before = jobs.size();
  std::erase_if(jobs, [&](const Job& j) { return same_path(j.local, local); });
  return before - jobs.size();
}

base::Status Queue::persist(const std::filesystem::path& path) {
  if (!ensure_loaded(path)) return base::fail("queue_unreadable");
  if (auto written = base::private_file::write(path, to_text(jobs)); !written) return written;
  dirty = false;
  return {};
}

}  // namespace app::uploads
