#include "app/support/lookup.hpp"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "app/account/client.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

namespace app::support {

namespace {

// GETs `path` of the account server with a client of its own: the status and body, or the
// transport's failure.
base::Task<base::Result<account::RawAnswer>> get(std::string path) {
  auto client = account::Client::create(co_await asio::this_coro::executor);
  if (!client) co_return base::fail(std::move(client.error()));
  account::RawRequest request;
  request.url = (*client)->settings().origin + path;
  request.headers = {{"accept", "application/json"}};
  request.timeout = lookup_timeout;
  auto sent = (*client)->get(std::move(request));
  co_return co_await std::move(sent);
}

bool success(long status) { return status >= 200 && status <= 299; }

}  // namespace

std::string status_text(long status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason.empty() || reason == "<unknown-status>") return fmt::format("{}", status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

base::Task<base::Result<std::optional<Brand>>> fetch(std::string org) {
  auto request = get(fmt::format("/v1/brand/{}", org));
  auto answer = co_await std::move(request);
  if (!answer) co_return base::fail(std::move(answer.error()));
  if (answer->status == 404) co_return std::optional<Brand>();
  if (!success(answer->status)) co_return base::failf("server answered {}", status_text(answer->status));
  auto brand = read_brand(answer->body);
  if (!brand) co_return base::fail(std::move(brand.error()).context("bad branding"));
  co_return std::optional<Brand>(std::move(*brand));
}

base::Task<base::Result<std::optional<SupportView>>> look_up(std::string code) {
  auto request = get(fmt::format("/v1/invite/{}", code));
  auto answer = co_await std::move(request);
  if (!answer) co_return base::fail(std::move(answer.error()));
  if (answer->status == 404) co_return std::optional<SupportView>();
  if (!success(answer->status)) co_return base::failf("server answered {}", status_text(answer->status));
  auto invite = read_invite(answer->body);
  if (!invite) co_return base::fail(std::move(invite.error()).context("bad invitation"));
  std::optional<Brand> brand;
  if (const auto org = org_code(*invite)) {
    auto branding = fetch(*org);
    auto fetched = co_await std::move(branding);
    if (fetched) {
      brand = std::move(*fetched);
    } else {
      base::log::info("[support] brand: {}", fetched.error());
    }
  }
  co_return std::optional<SupportView>(view_of(*invite, std::move(brand)));
}

}  // namespace app::support
