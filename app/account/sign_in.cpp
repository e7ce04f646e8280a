#include "app/account/sign_in.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "app/account/client.hpp"
#include "app/account/policy.hpp"
#include "app/account/site.hpp"
#include "app/account/store.hpp"
#include "app/shell/app.hpp"

namespace app::account {

namespace {

Request post(std::string path, nlohmann::json body) {
  Request r;
  r.method = "POST";
  r.path = std::move(path);
  r.body = std::move(body);
  return r;
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

base::Result<std::string> Client::waiting_sign_in() {
  auto pending = mfa_pending.lock();
  if (!*pending) return base::fail("mfa_expired");
  return **pending;
}

void Client::forget_if_expired(const JsonResult& result) {
  if (!result && code_of(result.error()) == "mfa_expired") mfa_pending.lock()->reset();
}

// nlohmann::json keeps an object's members sorted by name, as the server reads them.
base::Task<JsonResult> Client::start(std::string email, std::string lang) {
  return call(post("/v1/auth/start", {{"email", std::move(email)}, {"existing_only", false}, {"lang", std::move(lang)}}));
}

base::Task<JsonResult> Client::verify(std::string code, std::string email, std::optional<std::string> request) {
  nlohmann::json body = {{"code", std::move(code)}, {"email", std::move(email)}, {"request", nullptr}};
  if (request) body["request"] = std::move(*request);
  return call(post("/v1/auth/verify", std::move(body)));
}

base::Task<JsonResult> Client::verify_mfa(std::string code, std::string pending) {
  return call(post("/v1/auth/mfa", {{"code", std::move(code)}, {"pending", std::move(pending)}}));
}

base::Task<JsonResult> Client::passkey_start(std::string lang, std::string pending) {
  return call(post("/v1/auth/passkey/start", {{"lang", std::move(lang)}, {"pending", std::move(pending)}}));
}

base::Task<JsonResult> Client::passkey_poll(std::string pending) {
  return call(post("/v1/auth/passkey/poll", {{"pending", std::move(pending)}}));
}

base::Result<SignInAnswer> parse_verify(const nlohmann::json& answer, std::string_view fallback_email) {
  if (!answer.is_object()) return base::fail("server_error");
  if (const auto* mfa = member(answer, "mfa"); mfa && mfa->is_boolean() && mfa->get<bool>()) {
    const auto* pending = member(answer, "pending");
    if (!pending || !pending->is_string()) return base::fail("server_error");
    return SignInAnswer{SignInAnswer::SecondFactor{pending->get<std::string>()}};
  }
  const auto* token = member(answer, "token");
  if (!token || !token->is_string()) return base::fail("server_error");
  const auto* email = member(answer, "email");
  return SignInAnswer{SignInAnswer::SignedIn{
      token->get<std::string>(), email && email->is_string() ? email->get<std::string>() : std::string(fallback_email)}};
}

base::Result<std::string> passkey_page(const nlohmann::json& answer, std::string_view lang) {
  const auto* link = answer.is_object() ? member(answer, "link") : nullptr;
  if (!link || !link->is_string()) return base::fail("server_error");
  const auto& text = link->get_ref<const std::string&>();
  if (text.size() != 64 || !std::ranges::all_of(text, is_hex)) return base::fail("server_error");
  return fmt::format("{}/{}/account/#passkey={}", web_origin, site_lang(lang), text);
}

nlohmann::ordered_json signed_in(shell::Application& app, const std::shared_ptr<AppState>& state,
                                 const asio::any_io_executor& runtime, std::string token, std::string email) {
  {
    auto account = state->account.lock();
    account->email = std::move(email);
    account->token = std::move(token);
  }
  save_account(app, *state);
  if (state->hooks.spawn_share_history) state->hooks.spawn_share_history(*state);
  (void)state->background.spawn(runtime, refresh_policy(app, state), "policy refresh");
  return account_view(*state);
}

}  // namespace app::account

namespace app {

namespace {

using dispatch::Answer;
using dispatch::Args;
using account::SignInAnswer;

// The state and the client, once this computer's host has no viewer in session.
struct Ready {
  std::shared_ptr<AppState> state;
  std::shared_ptr<account::Client> client;
};

base::Result<Ready> ready(const Args& a) {
  auto state = a.state();
  if (!state) return base::fail(std::move(state.error()));
  if (const auto& unlocked = (*state)->hooks.security_unlocked)
    if (auto st = unlocked(**state); !st) return base::fail(st.error().message());
  if (!(*state)->client) return base::fail("http client");
  return Ready{*state, (*state)->client};
}

// A failed request as the pages see it: its code alone.
base::Error code(const base::Error& e) { return base::Error(account::code_of(e)); }

base::Task<Answer> account_start(Args a) {
  TL_CO_TAKE(email, a.get<std::string>("email"));
  TL_CO_TAKE(lang, a.get<std::string>("lang"));
  TL_CO_TAKE(r, ready(a));
  auto sent = r.client->start(email, std::move(lang));
  auto answer = co_await std::move(sent);
  if (!answer) co_return base::fail(code(answer.error()));
  const auto it = answer->find("request");  // none in anything but an object
  auto slot = r.client->code_request.lock();
  if (it != answer->end() && it->is_string())
    *slot = account::Client::CodeRequest{std::move(email), it->get<std::string>()};
  else
    slot->reset();
  co_return nullptr;
}

base::Task<Answer> account_verify(Args a) {
  TL_CO_TAKE(email, a.get<std::string>("email"));
  TL_CO_TAKE(code_text, a.get<std::string>("code"));
  TL_CO_TAKE(r, ready(a));
  std::optional<std::string> request;
  {
    auto slot = r.client->code_request.lock();
    if (*slot && (*slot)->email == email) request = (*slot)->request;
  }
  auto sent = r.client->verify(std::move(code_text), email, std::move(request));
  auto answer = co_await std::move(sent);
  if (!answer) co_return base::fail(code(answer.error()));
  r.client->code_request.lock()->reset();
  auto parsed = account::parse_verify(*answer, email);
  if (!parsed) co_return base::fail("server_error");
  const auto passkey = answer->find("passkey");
  const bool offered = passkey != answer->end() && passkey->is_boolean() && passkey->get<bool>();
  r.client->passkey_offered.exchange(offered);
  if (auto* second = std::get_if<SignInAnswer::SecondFactor>(&parsed->value)) {
    *r.client->mfa_pending.lock() = std::move(second->pending);
    co_return base::fail(offered ? "mfa_needed_passkey" : "mfa_needed");
  }
  r.client->mfa_pending.lock()->reset();
  auto& done = std::get<SignInAnswer::SignedIn>(parsed->value);
  co_return account::signed_in(a.handle(), r.state, a.runtime(), std::move(done.token), std::move(done.email));
}

// The end of a second factor's request (typed or passkey): signed in, or "server_error" with the
// pending second factor kept.
Answer second_factor_done(Args& a, const Ready& r, const nlohmann::json& answer) {
  auto parsed = account::parse_verify(answer, "");
  if (!parsed) return base::fail("server_error");
  auto* done = std::get_if<SignInAnswer::SignedIn>(&parsed->value);
  if (!done) return base::fail("server_error");
  r.client->mfa_pending.lock()->reset();
  return account::signed_in(a.handle(), r.state, a.runtime(), std::move(done->token), std::move(done->email));
}

base::Task<Answer> account_verify_mfa(Args a) {
  TL_CO_TAKE(code_text, a.get<std::string>("code"));
  TL_CO_TAKE(r, ready(a));
  TL_CO_TAKE(pending, r.client->waiting_sign_in());
  auto sent = r.client->verify_mfa(std::move(code_text), std::move(pending));
  auto answer = co_await std::move(sent);
  r.client->forget_if_expired(answer);
  if (!answer) co_return base::fail(code(answer.error()));
  co_return second_factor_done(a, r, *answer);
}

base::Task<Answer> account_passkey_start(Args a) {
  TL_CO_TAKE(lang, a.get<std::string>("lang"));
  TL_CO_TAKE(r, ready(a));
  TL_CO_TAKE(pending, r.client->waiting_sign_in());
  auto sent = r.client->passkey_start(lang, std::move(pending));
  auto answer = co_await std::move(sent);
  r.client->forget_if_expired(answer);
  if (!answer) co_return base::fail(code(answer.error()));
  auto page = account::passkey_page(*answer, lang);
  if (!page) co_return base::fail("server_error");
  if (auto opened = a.handle().open_with_desktop(*page); !opened) co_return base::fail(opened.error().message());
  co_return nullptr;
}

base::Task<Answer> account_passkey_poll(Args a) {
  TL_CO_TAKE(r, ready(a));
  TL_CO_TAKE(pending, r.client->waiting_sign_in());
  auto sent = r.client->passkey_poll(std::move(pending));
  auto answer = co_await std::move(sent);
  if (!answer && account::code_of(answer.error()) == "passkey_waiting") co_return nullptr;
  r.client->forget_if_expired(answer);
  if (!answer) co_return base::fail(code(answer.error()));
  co_return second_factor_done(a, r, *answer);
}

base::Task<Answer> account_logout(Args a) {
  TL_CO_TAKE(r, ready(a));
  const auto token = std::exchange(r.state->account.lock()->token, std::nullopt);
  if (token) {
    account::Request out;
    out.method = "POST";
    out.path = "/v1/auth/logout";
    out.token = *token;
    auto sent = r.client->call(std::move(out));
    (void)co_await std::move(sent);  // signed out here whatever the server says
  }
  {
    auto account = r.state->account.lock();
    account->forget_token();
    account->email.reset();
  }
  account::save_account(a.handle(), *r.state);
  // Nothing kept for AI summaries outlives the account it was taken for.
  r.state->ai_frames.lock()->clear();
  co_return nullptr;
}

constexpr dispatch::Command sign_in_rows[] = {
    dispatch::async("account_start", account_start),
    dispatch::async("account_verify", account_verify),
    dispatch::async("account_verify_mfa", account_verify_mfa),
    dispatch::async("account_logout", account_logout),
    dispatch::async("account_passkey_start", account_passkey_start),
    dispatch::async("account_passkey_poll", account_passkey_poll),
};

}  // namespace

std::span<const dispatch::Command> sign_in_commands() { return sign_in_rows; }

}  // namespace app
