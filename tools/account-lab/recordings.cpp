#include "tools/account-lab/recordings.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tools::account_lab {

namespace {

using json = nlohmann::json;

Script ok(const json& body) { return {.status = 200, .body = body.dump()}; }
Script refused(unsigned status, const char* code) { return {.status = status, .body = json{{"error", code}}.dump()}; }

}  // namespace

Recordings::Recordings(Lab& lab, storage_lab::Lab& storage, std::uint64_t part_size)
    : lab_(lab), storage_(storage), part_size_(part_size) {
  lab_.respond([this](const Seen& seen) { return answer(seen); });
}

std::vector<Recordings::Recording> Recordings::all() const {
  std::lock_guard lock(mutex_);
  std::vector<Recording> out;
  for (const auto& [id, r] : recordings_) out.push_back(r);
  return out;
}

std::optional<std::string> Recordings::object(std::int64_t id) const {
  std::string name;
  {
    std::lock_guard lock(mutex_);
    auto it = recordings_.find(id);
    if (it == recordings_.end() || !it->second.completed) return std::nullopt;
    name = it->second.object;
  }
  return storage_.object(bucket, name);
}

void Recordings::script_once(const std::string& what, Script s) {
  std::lock_guard lock(mutex_);
  once_[what].push_back(std::move(s));
}

void Recordings::serve_kind(std::string kind, GrantFn grant, bool on_registration) {
  std::lock_guard lock(mutex_);
  kind_ = std::move(kind);
  grant_ = std::move(grant);
  grant_on_registration_ = on_registration;
}

std::optional<Script> Recordings::answer(const Seen& seen) {
  const std::string base = "/v1/team/recordings";
  if (seen.method != "POST" || !seen.target.starts_with(base)) return std::nullopt;
  {
    const auto what = seen.target == base ? std::string("register") : seen.target.substr(seen.target.rfind('/') + 1);
    std::lock_guard lock(mutex_);
    if (auto it = once_.find(what); it != once_.end() && !it->second.empty()) {
      Script s = std::move(it->second.front());
      it->second.erase(it->second.begin());
      return s;
    }
  }
  const auto body = json::parse(seen.body, nullptr, false);
  if (seen.target == base) {
    if (!body.is_object() || !body.contains("key") || !body["key"].is_string()) return refused(400, "invalid");
    const auto key = body["key"].get<std::string>();
    std::lock_guard lock(mutex_);
    for (const auto& [id, r] : recordings_)
      if (r.key == key) return ok({{"id", id}, {"kind", kind_}, {"partSize", part_size_}});
    Recording r;
    r.id = next_++;
    r.key = key;
    r.object = "rec-" + std::to_string(r.id);
    if (kind_ == "s3") r.upload = storage_.create_upload(bucket, r.object);
    recordings_[r.id] = r;
    json answer = {{"id", r.id}, {"kind", kind_}, {"partSize", part_size_}};
    if (grant_on_registration_ && grant_) answer.update(grant_(r));
    return ok(answer);
  }
  // "/v1/team/recordings/{id}/{what}"
  const auto rest = seen.target.substr(base.size());
  const auto slash = rest.find('/', 1);
  if (rest.empty() || rest[0] != '/' || slash == std::string::npos) return std::nullopt;
  std::int64_t id = 0;
  try {
    id = std::stoll(rest.substr(1, slash - 1));
  } catch (...) {
    return refused(404, "not_found");
  }
  const auto what = rest.substr(slash + 1);
  std::unique_lock lock(mutex_);
  auto it = recordings_.find(id);
  if (it == recordings_.end()) return refused(404, "not_found");
  Recording& r = it->second;
  if (kind_ != "s3" && what == "grant") return ok(grant_ ? grant_(r) : json::object());
  if (kind_ != "s3" && what == "complete") {
    r.completions.push_back(seen.body);
    r.completed = true;
    return ok(json::object());
  }
  if (what == "grant") {
    json parts = json::array();
    if (body.is_object() && body.contains("parts") && body["parts"].is_array())
      for (const auto& n : body["parts"])
        if (n.is_number_unsigned())
          parts.push_back({{"part", n},
                           {"url", storage_.presign_part(bucket, r.object, r.upload, n.get<std::uint32_t>(),
                                                         std::chrono::seconds(2700))}});
    return ok({{"parts", parts}});
  }
  if (what == "complete") {
    std::vector<std::pair<std::uint32_t, std::string>> parts;
    if (body.is_object() && body.contains("parts") && body["parts"].is_array())
      for (const auto& p : body["parts"])
        if (p.is_object() && p.contains("part") && p.contains("etag") && p["part"].is_number_unsigned() &&
            p["etag"].is_string())
          parts.emplace_back(p["part"].get<std::uint32_t>(), p["etag"].get<std::string>());
    // The storage takes the parts by rising number, whatever order they were stored in.
    std::sort(parts.begin(), parts.end());
    const auto upload = r.upload, object = r.object;
    lock.unlock();
    if (!storage_.complete(bucket, object, upload, parts)) return refused(400, "invalid");
    std::lock_guard again(mutex_);
    recordings_[id].completed = true;
    return ok(json::object());
  }
  if (what == "fail") {
    r.failures.push_back(body.is_object() && body.contains("error") && body["error"].is_string()
                             ? body["error"].get<std::string>()
                             : std::string());
    return ok(json::object());
  }
  return std::nullopt;
}

}  // namespace tools::account_lab
