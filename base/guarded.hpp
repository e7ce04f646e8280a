// Guarded<T>: a value behind a named mutex. A holder that unwinds with an exception breaks the
// lock for good: every later lock throws LockBroken whose text is "<name> lock".
#pragma once

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace base {

class LockBroken : public std::runtime_error {
public:
  explicit LockBroken(const std::string& name) : std::runtime_error(name + " lock") {}
};

template <typename T>
class Guarded {
public:
  class Access {
  public:
    Access(Guarded& g) : g_(&g), lock_(g.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Access(Access&&) = default;
    ~Access() {
      if (g_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) g_->broken_ = true;
    }
    T& operator*() { return g_->value_; }
    T* operator->() { return &g_->value_; }

  private:
    Guarded* g_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <typename... Args>
  explicit Guarded(std::string name, Args&&... args)
      : name_(std::move(name)), value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Takes the lock; throws LockBroken when an earlier holder unwound.
  [[nodiscard]] Access lock() {
    Access a(*this);
    if (broken_) throw LockBroken(name_);
    return a;
  }

  // Takes the lock even when it is broken, for state that stays usable after a failure.
  [[nodiscard]] Access lock_anyway() { return Access(*this); }

  // Runs f with the value under the lock and returns what f returns.
  template <typename F>
  decltype(auto) with(F&& f) {
    auto a = lock();
    return std::forward<F>(f)(*a);
  }

  [[nodiscard]] bool broken() const {
    std::lock_guard l(mutex_);
    return broken_;
  }
  [[nodiscard]] const std::string& name() const { return name_; }

private:
  std::string name_;
  mutable std::mutex mutex_;
  bool broken_ = false;
  T value_;
};

}  // namespace base
