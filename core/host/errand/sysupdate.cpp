#include "core/host/errand/sysupdate.hpp"

#include "base/log.hpp"
#include "proto/reason.hpp"

namespace core::sysupdate {

Found::Look Found::look(base::Clock::Mono now) {
  if (searching) return Busy{};
  auto held = std::exchange(last, std::nullopt);
  auto fresh = [&](base::Clock::Mono at) { return at > now || now - at < kFresh; };
  if (held && fresh(held->first)) {
    if (auto* rows = std::get_if<std::vector<proto::ManageRow>>(&held->second)) {
      auto copy = *rows;
      last = std::move(held);
      return Rows{std::move(copy)};
    }
    return Code{std::get<std::string>(held->second)};
  }
  searching = true;
  return Start{};
}

Searches::~Searches() { *searcher_.lock_anyway() = base::Thread(); }

Found::Look Searches::look() {
  auto look = found_.lock()->look(clock_.now());
  if (std::holds_alternative<Found::Start>(look)) {
    auto t = searcher_.lock();
    *t = base::Thread("update-search", [this] { search(); });
  }
  return look;
}

void Searches::search() {
  const base::Error failure(proto::Reason::unsupported);
  base::log::warn("[errand] update search failed: {}", failure);
  auto found = found_.lock();
  found->last = std::pair(clock_.now(), Found::Outcome(std::string(proto::reason_code(failure))));
  found->searching = false;
}

base::Status Searches::apply(const std::vector<std::string>&) {
  found_.lock()->last.reset();
  return base::fail(proto::Reason::unsupported);
}

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

base::Result<std::vector<proto::ManageRow>> packages(const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (!valid_id(id)) return base::fail(proto::Reason::bad_args);
  std::vector<proto::ManageRow> rows;
  for (const auto& id : ids) {
    base::log::warn("[errand] package {} not installed: {}", id, proto::name_of(proto::Reason::unsupported));
    rows.push_back(proto::ManageRow{id, id, "failed"});
  }
  return rows;
}

}  // namespace core::sysupdate
