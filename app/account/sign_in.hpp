// Signing this computer in to the account server: the mailed code, the second factor typed or
// approved with a passkey in the browser, and signing out.
//
// The pages call six commands, each refused with "locked_in_session" while a viewer is in
// session on this computer's host (nothing is sent and nothing changes then):
//   `account_start` {email, lang}: the server mails a code; its request identifier is kept with
//     the address (`Client::code_request`);
//   `account_verify` {email, code}: checks the code, sending the kept request only for the same
//     address (compared byte for byte); signs in, or fails "mfa_needed" / "mfa_needed_passkey"
//     and keeps the pending second factor (`Client::mfa_pending`);
//   `account_verify_mfa` {code}: checks the second factor ("mfa_expired" without a request when
//     none is pending; the server's "mfa_expired" forgets it);
//   `account_passkey_start` {lang}: asks the server for a one-time passkey page and opens it in
//     the browser; `account_passkey_poll`: null while the server waits for the passkey, the
//     account view once it is approved;
//   `account_logout`: ends the token at the server (its answer does not matter) and forgets the
//     token, the team's policy and the address.
// A completed sign-in (`signed_in`) stores the token and the address, saves "account.json", starts
// history sharing and fetches the team's policy (policy.hpp).
//
// Nothing here writes a code, a pending second factor, a passkey link or a token to the log.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/program/dispatch.hpp"
#include "base/asio.hpp"
#include "base/error.hpp"

namespace app::account {

// What a sign-in answer of the server says.
struct SignInAnswer {
  struct SignedIn {
    std::string token;
    std::string email;
  };
  struct SecondFactor {
    std::string pending;  // names the waiting sign-in in the later requests
  };
  std::variant<SignedIn, SecondFactor> value;
};

// Reads a sign-in answer: {"mfa": true, "pending": text} waits for a second factor; otherwise a
// text "token" signs in, with the answer's text "email" or else `fallback_email`. Anything else
// fails with "server_error".
[[nodiscard]] base::Result<SignInAnswer> parse_verify(const nlohmann::json& answer, std::string_view fallback_email);

// The passkey page for the server's answer {"link": 64 hexadecimal digits}:
// "{web origin}/{site language}/account/#passkey={link}"; "server_error" for any other answer.
[[nodiscard]] base::Result<std::string> passkey_page(const nlohmann::json& answer, std::string_view lang);

// The end of every sign-in: stores the token and the address, saves (which tells the pages
// "account-changed"), nudges history sharing, starts a policy refresh on `runtime`; the account
// view.
nlohmann::ordered_json signed_in(shell::Application& app, const std::shared_ptr<AppState>& state,
                                 const asio::any_io_executor& runtime, std::string token, std::string email);

}  // namespace app::account

namespace app {

// `account_start`, `account_verify`, `account_verify_mfa`, `account_logout`,
// `account_passkey_start`, `account_passkey_poll`.
[[nodiscard]] std::span<const dispatch::Command> sign_in_commands();

}  // namespace app
