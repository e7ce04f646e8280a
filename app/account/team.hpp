// The pages' calls to the account server's team, organisation and AI paths, and the account
// commands: `account_info`, `team_call`, `open_team_link`, `account_referral`.
//
// The pages name the request (method, path, body); the program adds the token, refuses every
// path outside a fixed allow-list ("bad_path") and every method but GET, POST and DELETE
// ("bad_method"), and answers the server's JSON or its short code.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/program/dispatch.hpp"

namespace app::account {

// Whether the pages may send a request to `path` (query included).
[[nodiscard]] bool team_path_ok(std::string_view path);
// Whether a request is one of the two whose answer is a link to open: GET
// "/v1/team/recordings/<1-18 digits>/watch" and POST "/v1/team/recording/checkout".
[[nodiscard]] bool team_link_ok(std::string_view method, std::string_view path);
class Client;

// Hands `client` to the state: `AppState.client`, and the connect reports' sender
// (`AppState::post_diagnostics`).
void attach(AppState& state, std::shared_ptr<Client> client);

// The referral state for the pages, {"link", "invited", "paid", "discount"}, from the server's
// answer (anything but an object reads as nothing).
[[nodiscard]] nlohmann::ordered_json referral_view(const nlohmann::json& answer);

}  // namespace app::account

namespace app {

// `account_info`, `team_call`, `open_team_link`, `account_referral`.
[[nodiscard]] std::span<const dispatch::Command> account_commands();

}  // namespace app
