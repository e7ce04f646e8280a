#include "app/org/enroll.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "app/account/client.hpp"
#include "app/program/app_state.hpp"
#include "app/program/commands_settings.hpp"
#include "app/host/host.hpp"
#include "app/host/seams.hpp"
#include "app/shell/app.hpp"
#include "app/program/version.hpp"
#include "base/log.hpp"
#include "core/services/desktop/device_name.hpp"

namespace app::account {

std::optional<OrgPolicy> parse_enroll(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto org = answer.find("org");
  const auto require = answer.find("requireTicket");
  if (org == answer.end() || require == answer.end() || !require->is_boolean()) return std::nullopt;
  // A non-negative integer: parsed as unsigned, or signed and not below zero.
  if (!org->is_number_unsigned() && !(org->is_number_integer() && org->get<std::int64_t>() >= 0)) return std::nullopt;
  return OrgPolicy{org->get<std::uint64_t>(), require->get<bool>()};
}

std::string_view reason_phrase(long status) {
  static constexpr std::pair<long, std::string_view> phrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : phrases)
    if (code == status) return phrase;
  return {};
}

base::Task<base::Result<EnrollAnswer>> Client::enroll(nlohmann::json body) {
  Request r;
  r.method = "POST";
  r.path = "/v1/deploy/enroll";
  r.body = std::move(body);
  auto exchanged = exchange(std::move(r), -1, 0);
  auto answer = co_await std::move(exchanged);
  if (!answer.received) co_return base::fail(std::move(answer.transport).context("server_unreachable"));
  if (answer.status >= 200 && answer.status <= 299) {
    nlohmann::json value = nullptr;
    if (answer.body && !answer.body->empty()) {
      auto parsed = nlohmann::json::parse(*answer.body, nullptr, false);
      if (!parsed.is_discarded()) value = std::move(parsed);
    }
    co_return EnrollAnswer{EnrollAnswer::Kind::Filed, parse_enroll(value)};
  }
  if (answer.status == 404) co_return EnrollAnswer{EnrollAnswer::Kind::Refused, std::nullopt};
  if (answer.status == 410) co_return EnrollAnswer{EnrollAnswer::Kind::Removed, std::nullopt};
  const auto phrase = reason_phrase(answer.status);
  co_return base::fail(phrase.empty() ? fmt::format("server_error {:03}", answer.status)
                                      : fmt::format("server_error {:03} {}", answer.status, phrase));
}

}  // namespace app::account

namespace app::org {

namespace {

constexpr auto enroll_period = std::chrono::seconds(600);

base::Task<> enrolment(shell::Application& app, std::uint64_t generation,
                       std::shared_ptr<std::atomic<std::uint64_t>> last_online, std::uint64_t id) {
  const auto state = state_of(app);
  if (!state) co_return;
  const auto current = [st = state.get(), generation, last_online, id] {
    return st->host_generation.load() == generation && last_online->load() == id;
  };
  for (;;) {
    auto pass = enroll_once(*state, id, current);
    co_await std::move(pass);
    auto wait = state->clock->sleep(enroll_period);
    co_await std::move(wait);
    if (!current()) co_return;
  }
}

}  // namespace

void take_enrolled(Settings& settings, std::string key, const account::EnrollAnswer& answer) {
  using Kind = account::EnrollAnswer::Kind;
  switch (answer.kind) {
    case Kind::Refused:
      base::log::warn("[deploy] the deploy key was refused");
      settings.refused_enroll_key = std::move(key);
      settings.org_policy.reset();
      return;
    case Kind::Removed:
      base::log::warn("[deploy] taken out of the team's address book");
      settings.org_policy.reset();
      return;
    case Kind::Filed:
      if (settings.enrolled_key != key) base::log::info("[deploy] filed in the team's address book");
      settings.enrolled_key = std::move(key);
      if (answer.policy && settings.org_policy != answer.policy) {
        base::log::info("[deploy] team {} lets in {}", answer.policy->org,
                        answer.policy->require_ticket ? "members with a ticket only" : "as before");
        settings.org_policy = answer.policy;
      }
      return;
  }
}

base::Task<> enroll_once(AppState& state, std::uint64_t id, std::function<bool()> current) {
  const auto& source = seams_of(state).account.deploy_key;
  auto key = source ? source() : std::nullopt;
  if (!key || !state.client) co_return;
  nlohmann::json body;  // members sorted by name
  body["key"] = *key;
  body["name"] = core::device_name::host_name_from(state.machine_info, core::device_name::system_host_name());
  body["os"] = "linux";
  body["peerId"] = std::to_string(id);
  body["version"] = app::version;
  auto sent = state.client->enroll(std::move(body));
  auto answer = co_await std::move(sent);
  if (!answer) {
    base::log::warn("[deploy] enroll: {}", account::code_of(answer.error()));
    co_return;
  }
  {
    auto settings = state.settings.lock();
    if (!current()) co_return;  // a pass of a task that is no longer current stores nothing
    take_enrolled(*settings, std::move(*key), *answer);
  }
  if (auto saved = save_settings(state); !saved) base::log::warn("[deploy] not saved: {}", saved.error());
  sync_host_policy(state);
}

void enroll_loop(shell::Application& app, std::uint64_t generation, std::shared_ptr<std::atomic<std::uint64_t>> last_online,
                 std::uint64_t id) {
  const auto state = state_of(app);
  if (!state) return;
  (void)state->host_tasks.spawn(host_executor(*state), enrolment(app, generation, std::move(last_online), id),
                                "deploy enrolment");
}

}  // namespace app::org
