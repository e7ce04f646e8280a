#include "app/ai/frames.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace app::ai {

namespace {

constexpr std::chrono::seconds keep{keep_seconds};

bool inside(const std::vector<Span>& sessions, std::int64_t wall) {
  return std::ranges::any_of(sessions, [wall](const Span& s) { return s.first <= wall && wall <= s.second; });
}

// Whether `earlier` lies `keep` or more before `now`; one from the future never does.
bool expired(Mono earlier, Mono now) { return earlier <= now && now - earlier >= keep; }

template <typename Map>
void drop_empty(Map& map) {
  std::erase_if(map, [](const auto& kv) { return kv.second.empty(); });
}

}  // namespace

void Frames::add(std::uint64_t host, std::int64_t wall, Mono arrived, std::string jpeg) {
  auto& list = frames[host];
  const bool full = list.size() >= max_frames_per_host;
  const auto at = std::ranges::upper_bound(list, wall, {}, &AiFrame::wall);
  list.insert(at, AiFrame{wall, arrived, std::move(jpeg)});
  if (!full || list.size() < 3) return;
  std::size_t victim = 1;
  std::int64_t closest = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 1; i + 1 < list.size(); ++i) {
    const std::int64_t gap = list[i + 1].wall - list[i - 1].wall;
    if (gap < closest) {
      closest = gap;
      victim = i;
    }
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(victim));
}

void Frames::secret(std::uint64_t host, bool on, std::int64_t wall, Mono now) {
  auto& periods = secret_periods[host];
  const auto open = std::ranges::find_if(periods, [](const SecretPeriod& p) { return !p.end; });
  if (open != periods.end()) {
    if (!on) {
      open->end = wall + secret_margin;
      open->closed_at = now;
    }
    return;
  }
  if (!on) {
    if (periods.empty()) secret_periods.erase(host);
    return;
  }
  const std::int64_t start = wall - secret_margin;
  periods.push_back(SecretPeriod{start, std::nullopt, std::nullopt});
  if (const auto it = frames.find(host); it != frames.end()) {
    std::erase_if(it->second, [start](const AiFrame& f) { return f.wall >= start; });
    if (it->second.empty()) frames.erase(it);
  }
}

void Frames::text_focus(std::uint64_t host, std::uint64_t session, bool on, std::int64_t wall, Mono now) {
  if (const auto it = sessions.find(host); it != sessions.end() && it->second != session) return;
  secret(host, on, wall, now);
}

void Frames::session_started(std::uint64_t host, std::uint64_t session, std::int64_t wall, Mono now) {
  if (const auto it = sessions.find(host); it != sessions.end() && it->second > session) return;
  sessions[host] = session;
  secret(host, false, wall, now);
}

void Frames::session_ended(std::uint64_t host, std::uint64_t session, std::int64_t wall, Mono now) {
  const auto it = sessions.find(host);
  if (it != sessions.end() && it->second != session) return;
  if (it != sessions.end()) sessions.erase(it);
  secret(host, false, wall, now);
}

void Frames::prune(Mono now) {
  for (auto& [host, list] : frames) std::erase_if(list, [now](const AiFrame& f) { return expired(f.arrived, now); });
  drop_empty(frames);
  for (auto& [host, periods] : secret_periods)
    std::erase_if(periods, [now](const SecretPeriod& p) { return p.closed_at && expired(*p.closed_at, now); });
  drop_empty(secret_periods);
}

void Frames::prune_wall(Mono now, std::int64_t wall) {
  for (auto& [host, list] : frames) std::erase_if(list, [wall](const AiFrame& f) { return wall - f.wall >= keep_seconds; });
  for (auto& [host, periods] : secret_periods)
    std::erase_if(periods, [wall](const SecretPeriod& p) { return p.end && wall - *p.end >= keep_seconds; });
  drop_empty(frames);
  drop_empty(secret_periods);
  prune(now);
}

std::vector<std::pair<std::int64_t, std::string>> Frames::pick(std::string_view email, std::uint64_t host,
                                                                const std::vector<Span>& spans, Mono now) {
  prune(now);
  std::vector<std::pair<std::int64_t, std::string>> out;
  if (email.empty() || email != owner) return out;
  const auto it = frames.find(host);
  if (it == frames.end()) return out;
  std::vector<const AiFrame*> matching;
  for (const auto& f : it->second)
    if (inside(spans, f.wall)) matching.push_back(&f);
  const std::size_t n = matching.size();
  if (n > max_picked) {
    out.reserve(max_picked);
    for (std::size_t i = 0; i < max_picked; ++i) {
      const AiFrame& f = *matching[i * (n - 1) / (max_picked - 1)];
      out.emplace_back(f.wall, f.jpeg);
    }
  } else {
    out.reserve(n);
    for (const AiFrame* f : matching) out.emplace_back(f->wall, f->jpeg);
  }
  return out;
}

void Frames::forget(std::uint64_t host, const std::vector<Span>& spans) {
  if (const auto it = frames.find(host); it != frames.end())
    std::erase_if(it->second, [&spans](const AiFrame& f) { return inside(spans, f.wall); });
  drop_empty(frames);
}

bool Frames::in_secret(std::uint64_t host, std::int64_t wall) const {
  const auto it = secret_periods.find(host);
  if (it == secret_periods.end()) return false;
  return std::ranges::any_of(it->second, [wall](const SecretPeriod& p) { return wall >= p.start && (!p.end || wall <= *p.end); });
}

bool jpeg_text_ok(std::string_view jpeg) {
  if (jpeg.size() < min_jpeg_size || jpeg.size() > max_jpeg_size || !jpeg.starts_with("/9j/")) return false;
  return std::ranges::all_of(jpeg, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
  });
}

std::optional<std::uint64_t> parse_device_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::int64_t wall_seconds(const base::Clock& clock) { return std::max<std::int64_t>(0, clock.unix_seconds()); }

}  // namespace app::ai
