#include "app/account/team.hpp"

#include <array>

#include "app/account/client.hpp"
#include "app/account/store.hpp"
#include "app/shell/app.hpp"

namespace app::account {

namespace {

bool team_digit(char c) { return c >= '0' && c <= '9'; }
bool team_alnum(char c) { return team_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool digits_between(std::string_view s, std::size_t least, std::size_t most) {
  return s.size() >= least && s.size() <= most && std::ranges::all_of(s, team_digit);
}

// "to=1&limit=50": keys out of five, each once, values of 1 to 12 digits.
bool log_query_ok(std::string_view query) {
  static constexpr std::array<std::string_view, 5> keys = {"to", "from", "peer", "limit", "member"};
  std::array<bool, keys.size()> seen{};
  for (;;) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return false;
    const auto key = pair.substr(0, eq);
    const auto it = std::ranges::find(keys, key);
    if (it == keys.end()) return false;
    auto& once = seen[static_cast<std::size_t>(it - keys.begin())];
    if (once) return false;
    once = true;
    if (!digits_between(pair.substr(eq + 1), 1, 12)) return false;
    if (amp == std::string_view::npos) return true;
    query.remove_prefix(amp + 1);
  }
}

bool after(std::string_view path, std::string_view prefix, std::string_view& rest) {
  if (!path.starts_with(prefix)) return false;
  rest = path.substr(prefix.size());
  return true;
}

bool team_hex(char c) { return team_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An invited e-mail address, URL-encoded: letters, digits, "+-._" and "%" with two hex digits,
// at most 254 characters once decoded. Neither ".." nor an encoded "/" or "." may reach the
// server's path.
bool invite_segment_ok(std::string_view s) {
  if (s.empty() || s.find("..") != std::string_view::npos) return false;
  std::size_t decoded = 0;
  for (std::size_t i = 0; i < s.size(); ++decoded) {
    const char c = s[i];
    if (c == '%') {
      if (i + 3 > s.size()) return false;
      if (!team_hex(s[i + 1]) || !team_hex(s[i + 2])) return false;
      const char hi = s[i + 1], lo = static_cast<char>(s[i + 2] | 0x20);
      if (hi == '2' && (lo == 'f' || lo == 'e')) return false;
      i += 3;
      continue;
    }
    if (!team_alnum(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
    ++i;
  }
  return decoded <= 254;
}

nlohmann::ordered_json count_of(const nlohmann::json& v) {
  return v.is_number_unsigned() ? nlohmann::ordered_json(v.get<std::uint64_t>()) : nlohmann::ordered_json(0);
}

}  // namespace

bool team_path_ok(std::string_view path) {
  if (std::ranges::any_of(path, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return false;
  if (path == "/v1/org" || path == "/v1/org/invites") return true;
  std::string_view rest;
  if (after(path, "/v1/org/invites/", rest)) return invite_segment_ok(rest);
  if (after(path, "/v1/team/reports/candidates?peer=", rest)) return digits_between(rest, 6, 12);
  if (after(path, "/v1/team/log?", rest)) return log_query_ok(rest);
  if (after(path, "/v1/ai/analyses?peer=", rest)) return digits_between(rest, 1, 12);
  if (path.starts_with("/v1/team/") || path.starts_with("/v1/ai/"))
    return std::ranges::all_of(path, [](char c) { return team_alnum(c) || c == '-' || c == '_' || c == '/'; });
  return false;
}

bool team_link_ok(std::string_view method, std::string_view path) {
  std::string_view rest;
  if (method == "GET" && after(path, "/v1/team/recordings/", rest) && rest.ends_with("/watch"))
    return digits_between(rest.substr(0, rest.size() - 6), 1, 18);
  return method == "POST" && path == "/v1/team/recording/checkout";
}

void attach(AppState& state, std::shared_ptr<Client> client) {
  state.client = client;
  state.post_diagnostics = [client = std::move(client)](nlohmann::json body) {
    return client->post_diagnostics(std::move(body));
  };
}

nlohmann::ordered_json referral_view(const nlohmann::json& answer) {
  nlohmann::ordered_json view = {{"link", ""}, {"invited", 0}, {"paid", 0}, {"discount", nullptr}};
  if (!answer.is_object()) return view;
  if (auto it = answer.find("link"); it != answer.end() && it->is_string()) view["link"] = it->get<std::string>();
  if (auto it = answer.find("invited"); it != answer.end()) view["invited"] = count_of(*it);
  if (auto it = answer.find("paid"); it != answer.end()) view["paid"] = count_of(*it);
  if (auto it = answer.find("discount"); it != answer.end() && it->is_object())
    if (auto p = it->find("percent"); p != it->end() && p->is_number_unsigned()) view["discount"] = p->get<std::uint64_t>();
  return view;
}

}  // namespace app::account

namespace app {

namespace {

using dispatch::Answer;
using dispatch::Args;

// The request the page names: method, path and body (null: none).
struct PageRequest {
  std::string method;
  std::string path;
  std::optional<nlohmann::json> body;
};

base::Result<PageRequest> page_request(const Args& a) {
  auto method = a.get<std::string>("method");
  if (!method) return base::fail(std::move(method.error()));
  auto path = a.get<std::string>("path");
  if (!path) return base::fail(std::move(path.error()));
  auto body = a.optional<nlohmann::json>("body");
  if (!body) return base::fail(std::move(body.error()));
  return PageRequest{std::move(*method), std::move(*path), std::move(*body)};
}

base::Result<std::shared_ptr<account::Client>> client_of(const AppState& state) {
  if (!state.client) return base::fail("http client");
  return state.client;
}

// The page's request sent with the signed-in account's token: the answer, or the short code of
// its failure ("signed_out", "http client", the client's codes).
base::Task<account::JsonResult> send_team_request(std::shared_ptr<AppState> state, PageRequest request) {
  auto token = account::account_token(*state);
  if (!token) co_return base::fail(std::move(token.error()));
  auto client = client_of(*state);
  if (!client) co_return base::fail(std::move(client.error()));
  auto sent = (*client)->team(std::move(*token), std::move(request.method), std::move(request.path),
                              std::move(request.body));
  auto answer = co_await std::move(sent);
  if (!answer) co_return base::fail(account::code_of(answer.error()));
  co_return std::move(*answer);
}

Answer account_info(Args& a) {
  auto state = a.state();
  if (!state) return base::fail(std::move(state.error()));
  return account::account_view(**state);
}

base::Task<Answer> team_call(Args a) {
  auto state = a.state();
  if (!state) co_return base::fail(std::move(state.error()));
  auto request = page_request(a);
  if (!request) co_return base::fail(std::move(request.error()));
  auto sent = send_team_request(*state, std::move(*request));
  auto answer = co_await std::move(sent);
  if (!answer) co_return base::fail(std::move(answer.error()));
  co_return std::move(*answer);
}

base::Task<Answer> open_team_link(Args a) {
  auto state = a.state();
  if (!state) co_return base::fail(std::move(state.error()));
  auto request = page_request(a);
  if (!request) co_return base::fail(std::move(request.error()));
  if (!account::team_link_ok(request->method, request->path)) co_return base::fail("bad_path");
  auto sent = send_team_request(*state, std::move(*request));
  auto answer = co_await std::move(sent);
  if (!answer) co_return base::fail(std::move(answer.error()));
  const auto url = answer->is_object() ? answer->find("url") : answer->end();
  if (!answer->is_object() || url == answer->end() || !url->is_string() ||
      !url->get_ref<const std::string&>().starts_with("https://"))
    co_return base::fail("bad_link");
  if (auto opened = a.handle().open_with_desktop(url->get<std::string>()); !opened)
    co_return base::fail(opened.error().message());
  co_return nullptr;
}

base::Task<Answer> account_referral(Args a) {
  auto state = a.state();
  if (!state) co_return base::fail(std::move(state.error()));
  auto token = account::account_token(**state);
  if (!token) co_return base::fail(std::move(token.error()));
  auto client = client_of(**state);
  if (!client) co_return base::fail(std::move(client.error()));
  account::Request r;
  r.path = "/v1/referral";
  r.token = std::move(*token);
  auto sent = (*client)->call(std::move(r));
  auto answer = co_await std::move(sent);
  if (!answer) co_return base::fail(account::code_of(answer.error()));
  co_return account::referral_view(*answer);
}

constexpr dispatch::Command account_rows[] = {
    dispatch::sync("account_info", account_info),
    dispatch::async("team_call", team_call),
    dispatch::async("open_team_link", open_team_link),
    dispatch::async("account_referral", account_referral),
};

}  // namespace

std::span<const dispatch::Command> account_commands() { return account_rows; }

}  // namespace app
