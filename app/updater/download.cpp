#include "app/updater/download.hpp"

#include <fmt/format.h>

#include "app/account/client.hpp"

namespace app::updater {

namespace {

// One GET through the client; the body of a 200 answer, or why there is none.
base::Task<base::Result<std::string>> update_get(const FetchSettings& settings, std::string url, std::string accept,
                                                 std::size_t cap, std::chrono::milliseconds timeout) {
  if (!settings.client) co_return base::fail("no http client");
  account::RawRequest request;
  request.url = std::move(url);
  request.headers = {{"accept", std::move(accept)}, {"user-agent", std::string(user_agent)}};
  request.max_bytes = cap;
  request.timeout = timeout;
  auto sent = settings.client->get(std::move(request));
  auto got = co_await std::move(sent);
  if (!got) co_return base::fail(std::move(got.error()));
  if (got->status != 200) co_return base::failf("HTTP {}", got->status);
  co_return std::move(got->body);
}

}  // namespace

base::Status check_package(const Release& release, const PublicKey& key, std::string_view bytes) {
  if (bytes.size() != release.size)
    return base::failf("package of {} bytes where {} were announced", bytes.size(), release.size);
  return verify(key, release.signature, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                trusted_comment_for(release.version));
}

base::Task<base::Result<std::optional<Release>>> check(std::string url, std::string current, FetchSettings settings) {
  auto fetched = update_get(settings, url, "application/json", max_manifest, settings.manifest_timeout);
  auto got = co_await std::move(fetched);
  if (!got) co_return base::fail(std::move(got.error()).context(fmt::format("check {}", url)));
  auto r = newer_release(*got, current);
  if (!r) co_return base::fail(std::move(r.error()).context(fmt::format("check {}", url)));
  co_return std::move(*r);
}

base::Task<base::Result<std::string>> download(Release release, PublicKey key, FetchSettings settings) {
  const std::size_t cap = static_cast<std::size_t>(std::min(release.size, max_package));
  auto fetched = update_get(settings, release.url, "application/octet-stream", cap, settings.package_timeout);
  auto got = co_await std::move(fetched);
  const auto where = fmt::format("download {}", release.version);
  if (!got) co_return base::fail(std::move(got.error()).context(where));
  if (auto ok = check_package(release, key, *got); !ok) co_return base::fail(std::move(ok.error()).context(where));
  co_return std::move(*got);
}

}  // namespace app::updater
