// The privacy cover of a session: its start, which counts only once the application confirms
// that the cover shows on the host's screens, and the answers to the viewer's management
// requests that wait for that outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/blocking.hpp"
#include "core/host/session/session_state.hpp"
#include "proto/reason.hpp"

namespace core::host {

// How long the application has to confirm that the cover shows.
inline constexpr std::chrono::seconds kPrivacyAnswerLimit{5};

// The application's answer (HostHandle::privacy_shown) within kPrivacyAnswerLimit on `clock`;
// false when the limit passes first or the answer's sender goes without answering.
base::Task<bool> screens_shown(base::Oneshot<bool>::Receiver answer, base::Clock& clock);

namespace detail {

// The start on the blocking pool; a throw (logged) becomes the error. Wrapped in an optional:
// what comes back from the pool must have an empty state.
template <typename Cover>
base::Task<std::optional<base::Result<Cover>>> start_cover(asio::any_io_executor pool,
                                                           std::function<base::Result<Cover>()> start) {
  try {
    auto job = [start = std::move(start)] { return std::optional<base::Result<Cover>>(start()); };
    co_return co_await base::on_blocking(std::move(pool), std::move(job), "[host] privacy cover start");
  } catch (const std::exception& e) {
    co_return std::optional<base::Result<Cover>>(base::fail(e.what()));
  }
}

}  // namespace detail

// Starts the cover with `start` on the blocking pool `pool` (its failure, or a throw, is the
// error), then waits for the application to confirm that it shows. A cover that is not confirmed
// is dropped, which takes it down again, and the error is "privacy_no_screen".
template <typename Cover>
base::Task<base::Result<Cover>> start_privacy(asio::any_io_executor pool, std::function<base::Result<Cover>()> start,
                                              base::Oneshot<bool>::Receiver answer, base::Clock& clock) {
  auto started = co_await detail::start_cover<Cover>(std::move(pool), std::move(start));
  if (!started) co_return base::fail("the cover did not start");
  if (!*started) co_return std::move(*started);
  const bool shown = co_await screens_shown(std::move(answer), clock);
  if (!shown) {
    started.reset();  // the cover goes before the viewer is told
    co_return base::fail(proto::Reason::privacy_no_screen);
  }
  co_return std::move(*started);
}

// Answers each waiting request, in order, with ManageDone: ok without a reason, failed with
// it. Waits for room on lane 0 each time; a closed outbox drops the answer. `waiting` is empty
// afterwards.
base::Task<void> answer_privacy(HostOutbox& out, std::vector<std::uint32_t>& waiting,
                                const std::optional<std::string>& reason);

// Logs a failed cover ("[host] privacy mode failed: {}") and gives the short code the viewer is
// told.
[[nodiscard]] std::string privacy_failure(const base::Error& error);

// What the session makes of a cover's start: a started cover is kept in `kept` (replacing an
// older one) and the waiting requests are answered ok; an error is logged and its short code
// answers them. A start of another generation than `current`, or one nobody waits for, is
// dropped (and with it the cover it brought).
template <typename Cover>
base::Task<void> privacy_outcome(HostOutbox& out, std::vector<std::uint32_t>& waiting, std::optional<Cover>& kept,
                                 std::uint64_t current, std::uint64_t generation, base::Result<Cover> result) {
  if (generation != current || waiting.empty()) co_return;
  if (result) {
    kept.reset();
    kept.emplace(std::move(*result));
    const std::optional<std::string> none;
    co_await answer_privacy(out, waiting, none);
    co_return;
  }
  const std::optional<std::string> reason = privacy_failure(result.error());
  co_await answer_privacy(out, waiting, reason);
}

}  // namespace core::host
