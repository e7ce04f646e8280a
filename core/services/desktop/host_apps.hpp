// The host's installed programs, as a provider registered by the application lists them, with
// a cache. The host core holds one Apps for all its sessions and errands. On this platform no
// provider is registered: the list is empty and opening a program answers false.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/thread.hpp"

namespace core::host_apps {

struct App {
  std::string key;  // the provider's identifier
  std::string name;
  std::vector<std::uint8_t> icon;
  friend bool operator==(const App&, const App&) = default;
};

// What an application may register to list and start the installed programs.
class Provider {
public:
  virtual ~Provider() = default;
  virtual std::optional<std::vector<App>> list() = 0;
  // True when the program was started.
  virtual bool open(std::string_view key) = 0;
};

// The cached list of one provider source. A non-empty list is served from the cache and, once
// 600 s old, refreshed in the background (one refresh at a time, keeping the old list when the
// refresh brings nothing); an empty list is asked for again after 600 s, or at once when
// nothing usable was read.
class Cache {
public:
  static constexpr std::chrono::seconds max_age{600};

  explicit Cache(std::function<std::shared_ptr<Provider>()> source, const base::Clock& clock = base::Clock::real());
  ~Cache();  // waits for a running refresh

  // A copy of the list. Blocking: the callers run it on the blocking pool.
  std::vector<App> installed();
  // A background refresh is running.
  [[nodiscard]] bool refreshing() const { return reading_->load(); }

private:
  struct Kept {
    std::vector<App> apps;
    std::optional<base::Clock::Mono> read_at;  // absent when nothing usable was read
  };
  void start_refresh();

  std::function<std::shared_ptr<Provider>()> source_;
  const base::Clock& clock_;
  std::shared_ptr<base::Guarded<Kept>> last_;
  std::shared_ptr<std::atomic<bool>> reading_;
  base::Guarded<base::Thread> refresh_{"app refresh"};
};

// A host's programs: the provider the application registers, at most once, and the cached list
// over it.
class Apps {
public:
  explicit Apps(const base::Clock& clock = base::Clock::real());
  Apps(const Apps&) = delete;
  Apps& operator=(const Apps&) = delete;

  // The registered provider; null while none is registered.
  [[nodiscard]] std::shared_ptr<Provider> user() const;
  // Registers the provider; false when one is registered already.
  bool register_user(std::shared_ptr<Provider> provider);
  // Starts the program `key` through the registered provider; false without one.
  bool open(std::string_view key);
  // The installed programs, from the cache over the registered provider. Blocking.
  std::vector<App> installed() { return cache_.installed(); }

private:
  mutable std::mutex m_;
  std::shared_ptr<Provider> provider_;
  Cache cache_;  // last: it goes first, waiting for a refresh that reads the provider
};

}  // namespace core::host_apps
