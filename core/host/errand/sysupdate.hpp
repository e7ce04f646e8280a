// System updates and packages for the errands. The last update search of the whole process is
// cached for 600 s; at most one search runs at a time, whatever the number of errand streams.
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

// The process's one search record ("updates lock").
base::Guarded<Found>& FOUND();

// Starts the search thread (only after a look answered start); its outcome goes to FOUND.
void start_search(const base::Clock& clock = base::Clock::real());
// The body of the search thread.
void search(const base::Clock& clock);
// Applies the chosen updates: clears the cached outcome; fails with "unsupported" here.
base::Status apply(const std::vector<std::string>& keys);

// A package id: 1 to 128 bytes of ASCII letters, digits and "+-._".
[[nodiscard]] bool valid_id(std::string_view id);
// Installs the packages: one row per id, or "bad_args" before anything when an id is invalid.
base::Result<std::vector<proto::ManageRow>> packages(const std::vector<std::string>& ids);

}  // namespace core::sysupdate
