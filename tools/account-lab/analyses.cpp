#include "tools/account-lab/analyses.hpp"

#include <charconv>

namespace tools::account_lab {

namespace {

using json = nlohmann::json;

Script reply(unsigned status, const json& body) { return Script{.status = status, .body = body.dump()}; }

std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

Analyses::Analyses(Lab& lab) {
  lab.respond([this](const Seen& seen) { return answer(seen); });
}

void Analyses::script_create(std::string body) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(body));
}

void Analyses::fail_once(std::string method, std::string target, Script s) {
  std::lock_guard lock(mutex_);
  failures_[{std::move(method), std::move(target)}].push_back(std::move(s));
}

void Analyses::on_request(std::function<void(const Seen&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<Analysis> Analyses::all() const {
  std::lock_guard lock(mutex_);
  return analyses_;
}

std::optional<Script> Analyses::answer(const Seen& seen) {
  const std::string_view target = seen.target;
  if (!target.starts_with(analyses_path)) return std::nullopt;
  std::function<void(const Seen&)> observer;
  {
    std::lock_guard lock(mutex_);
    observer = observer_;
  }
  if (observer) observer(seen);  // outside the lock: it may call back
  std::lock_guard lock(mutex_);
  if (auto it = failures_.find({seen.method, seen.target}); it != failures_.end() && !it->second.empty()) {
    Script s = std::move(it->second.front());
    it->second.pop_front();
    return s;
  }
  const auto auth = seen.headers.find("authorization");
  const std::string token =
      auth != seen.headers.end() && auth->second.starts_with("Bearer ") ? auth->second.substr(7) : std::string();
  if (target == analyses_path) {
    if (seen.method != "POST") return reply(405, {{"error", "bad_method"}});
    std::string body = json{{"id", next_id_}}.dump();
    if (!scripted_.empty()) {
      body = std::move(scripted_.front());
      scripted_.pop_front();
    } else {
      ++next_id_;
    }
    const auto answered = json::parse(body, nullptr, false);
    Analysis a;
    a.created = json::parse(seen.body, nullptr, false);
    a.token = token;
    if (answered.is_object() && answered.contains("id") && answered["id"].is_number_integer()) {
      a.id = answered["id"].get<std::int64_t>();
      analyses_.push_back(std::move(a));
    }
    return Script{.status = 200, .body = std::move(body)};
  }
  // "/{id}" or "/{id}/{rest}"
  std::string_view rest = target.substr(analyses_path.size());
  if (!rest.starts_with('/')) return reply(404, {{"error", "not_found"}});
  rest.remove_prefix(1);
  const auto slash = rest.find('/');
  const auto id = number(rest.substr(0, slash));
  Analysis* found = nullptr;
  for (auto& a : analyses_)
    if (id && a.id == *id && !a.deleted) found = &a;
  if (!found) return reply(404, {{"error", "not_found"}});
  if (slash == std::string_view::npos) {
    if (seen.method != "DELETE") return reply(405, {{"error", "bad_method"}});
    found->deleted = true;
    return reply(200, json::object());
  }
  const std::string part(rest.substr(slash + 1));
  if (part == "run" && seen.method == "POST") {
    found->running = true;
    return reply(200, {{"state", "running"}});
  }
  if (seen.method != "PUT" || part.empty() || part.find('/') != std::string::npos)
    return reply(404, {{"error", "not_found"}});
  found->parts[part] = Part{seen.body, seen.body_size, seen.body_digest};
  return reply(200, json::object());
}

}  // namespace tools::account_lab
