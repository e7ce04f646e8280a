#include "core/services/desktop/host_apps.hpp"

#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace core::host_apps {

Apps::Apps(const base::Clock& clock) : cache_([this] { return user(); }, clock) {}

std::shared_ptr<Provider> Apps::user() const {
  std::lock_guard l(m_);
  return provider_;
}

bool Apps::register_user(std::shared_ptr<Provider> provider) {
  std::lock_guard l(m_);
  if (provider_ || !provider) return false;
  provider_ = std::move(provider);
  return true;
}

bool Apps::open(std::string_view key) {
  auto p = user();
  return p && p->open(key);
}

Cache::Cache(std::function<std::shared_ptr<Provider>()> source, const base::Clock& clock)
    : source_(std::move(source)),
      clock_(clock),
      last_(std::make_shared<base::Guarded<Kept>>("installed apps")),
      reading_(std::make_shared<std::atomic<bool>>(false)) {}

Cache::~Cache() { *refresh_.lock_anyway() = base::Thread(); }

std::vector<App> Cache::installed() {
  bool refresh = false;
  std::vector<App> copy;
  {
    auto kept = last_->lock_anyway();
    const auto now = clock_.now();
    const bool fresh = kept->read_at && (now < *kept->read_at || now - *kept->read_at < max_age);
    if (kept->read_at && (!kept->apps.empty() || fresh)) {
      copy = kept->apps;
      refresh = !kept->apps.empty() && !fresh;
    } else {
      auto provider = source_();
      auto listed = provider ? provider->list() : std::nullopt;
      kept->apps = listed ? std::move(*listed) : std::vector<App>{};
      kept->read_at = kept->apps.empty() ? std::nullopt : std::optional(now);
      copy = kept->apps;
    }
  }
  if (refresh) start_refresh();
  return copy;
}

void Cache::start_refresh() {
  if (reading_->exchange(true)) return;
  auto thread = refresh_.lock_anyway();
  *thread = base::Thread();  // the last refresh has ended (it cleared the flag): join it
  try {
    *thread = base::Thread("app-refresh", [source = source_, &clock = clock_, last = last_, reading = reading_] {
      auto provider = source();
      auto listed = provider ? provider->list() : std::nullopt;
      if (listed && !listed->empty()) {
        auto kept = last->lock_anyway();
        kept->apps = std::move(*listed);
        kept->read_at = clock.now();
      }
      reading->store(false);
    });
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
}

}  // namespace core::host_apps
