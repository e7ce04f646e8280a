#include "core/host/errand/sysupdate.hpp"

#include "base/log.hpp"
#include "base/thread.hpp"
#include "core/host/errand/errand.hpp"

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

base::Guarded<Found>& FOUND() {
  static base::Guarded<Found> found{"updates lock"};
  return found;
}

namespace {

// The search thread's owner: a new search takes the place of the last, which has ended by then
// (a search is started only once the last one stored its outcome).
base::Guarded<base::Thread>& searcher() {
  static base::Guarded<base::Thread> t{"update search"};
  return t;
}

}  // namespace

void search(const base::Clock& clock) {
  std::string code(errand::code_of(base::Error("unsupported")));
  base::log::warn("[errand] update search failed: {}", code);
  auto found = FOUND().lock();
  found->last = std::pair(clock.now(), Found::Outcome(std::move(code)));
  found->searching = false;
}

void start_search(const base::Clock& clock) {
  auto t = searcher().lock();
  *t = base::Thread("update-search", [&clock] { search(clock); });
}

base::Status apply(const std::vector<std::string>&) {
  FOUND().lock()->last.reset();
  return base::fail("unsupported");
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
    if (!valid_id(id)) return base::fail("bad_args");
  std::vector<proto::ManageRow> rows;
  for (const auto& id : ids) {
    base::log::warn("[errand] package {} not installed: {}", id, "unsupported");
    rows.push_back(proto::ManageRow{id, id, "failed"});
  }
  return rows;
}

}  // namespace core::sysupdate
