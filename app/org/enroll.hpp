// Deploy enrolment: a computer installed with an organisation's deploy key files itself into
// the team's address book under its device ID, every 600 s while the host runs under that ID,
// and learns the organisation's access policy, which `sync_host_policy` hands to the host.
//
// This platform supplies no deploy key (`HostAccount::deploy_key` is empty in the program), so
// every pass ends at once without a request; tests give one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/program/settings.hpp"
#include "base/error.hpp"
#include "base/asio.hpp"

namespace app::shell {
class Application;
}

namespace app {
struct AppState;
}

namespace app::account {

// What the account server answered to one enrolment.
struct EnrollAnswer {
  enum class Kind { Filed, Refused, Removed };
  Kind kind = Kind::Filed;
  std::optional<OrgPolicy> policy;  // filed: the organisation's policy, when it was readable
};

// The policy in a successful answer: an object whose "org" is a non-negative integer and whose
// "requireTicket" is a bool; otherwise none.
[[nodiscard]] std::optional<OrgPolicy> parse_enroll(const nlohmann::json& answer);

// The standard reason phrase of an HTTP status; empty when it has none.
[[nodiscard]] std::string_view reason_phrase(long status);

}  // namespace app::account

namespace app::org {

// Records an enrolment answer in the settings (under "settings lock"; not saved): a refusal
// records the key as refused and drops the policy, a removal drops the policy, a filing records
// the key and the policy it came with (a filing without one keeps the stored policy). Logs what
// changed.
void take_enrolled(Settings& settings, std::string key, const account::EnrollAnswer& answer);

// One enrolment pass for device `id`: without a deploy key, nothing. Otherwise the request; a
// failure is logged; an answer is stored (only while `current` holds), saved, and the policy
// handed to the host.
base::Task<> enroll_once(AppState& state, std::uint64_t id, std::function<bool()> current);

// Starts the enrolment task of host generation `generation` and device `id` (one pass now, then
// every 600 s on the state's clock) and returns; the task ends at its first check after the
// generation has moved on or `last_online` holds another ID.
void enroll_loop(shell::Application& app, std::uint64_t generation, std::shared_ptr<std::atomic<std::uint64_t>> last_online,
                 std::uint64_t id);

}  // namespace app::org
