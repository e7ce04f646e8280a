// System updates and packages for the errands. The host's update searches are one object that
// the errand server holds: the last search's outcome is cached for 600 s and at most one search
// runs at a time, whatever the number of errand streams.
// On this platform a search always ends in "unsupported", applying updates fails with
// "unsupported" and every package is reported as failed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/thread.hpp"
#include "proto/session_records.hpp"

namespace core::sysupdate {

inline constexpr std::chrono::seconds kFresh{600};

struct Found {
  using Outcome = std::variant<std::vector<proto::ManageRow>, std::string>;  // rows, or a reason code
  std::optional<std::pair<base::Clock::Mono, Outcome>> last;
  bool searching = false;

  struct Rows {
    std::vector<proto::ManageRow> rows;
  };
  struct Code {
    std::string code;
  };
  struct Busy {};
  struct Start {};
  using Look = std::variant<Rows, Code, Busy, Start>;

  // Called with the lock held: the cached rows or code, busy, or start (then `searching` is set).
  Look look(base::Clock::Mono now);
};

// One host's update searches: the search record ("updates lock") and the thread of the running
// search, which the record's owner stops and joins when it goes.
class Searches {
public:
  explicit Searches(const base::Clock& clock = base::Clock::real()) : clock_(clock) {}
  ~Searches();  // waits for a running search
  Searches(const Searches&) = delete;
  Searches& operator=(const Searches&) = delete;

  // The cached rows or code, or busy while a search runs; otherwise starts a search on its own
  // thread and answers start.
  Found::Look look();
  // Applies the chosen updates: clears the cached outcome; fails with "unsupported" here.
  base::Status apply(const std::vector<std::string>& keys);
  // A copy of the record, for a look from outside.
  [[nodiscard]] Found now() { return *found_.lock(); }

private:
  void search();

  const base::Clock& clock_;
  base::Guarded<Found> found_{"updates lock"};
  // A new search takes the place of the last, which has ended by then (a search is started only
  // once the last one stored its outcome). Declared last: it goes first, before what it writes.
  base::Guarded<base::Thread> searcher_{"update search"};
};

// A package id: 1 to 128 bytes of ASCII letters, digits and "+-._".
[[nodiscard]] bool valid_id(std::string_view id);
// Installs the packages: one row per id, or "bad_args" before anything when an id is invalid.
base::Result<std::vector<proto::ManageRow>> packages(const std::vector<std::string>& ids);

}  // namespace core::sysupdate
