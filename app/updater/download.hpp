// Asking the release server: the manifest check and the package download.
//
// Both requests go over HTTPS only and follow no redirect (a 3xx is a failure like any answer
// but 200). They carry the user-agent "tessaline-updater/1" and have time-outs of their own.
// A body is read only up to its cap: the manifest 64 KiB, the package its declared size (itself
// at most 512 MiB); an answer announcing or sending more is refused and nothing of it is kept.
// The transfers go through the program's one HTTP client (app::account::Client), so no thread
// waits on the network.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/updater/minisign.hpp"
#include "app/updater/release.hpp"
#include "base/asio.hpp"
#include "base/error.hpp"

namespace app::account {
class Client;
}  // namespace app::account

namespace app::updater {

inline constexpr std::string_view user_agent = "tessaline-updater/1";

struct FetchSettings {
  // The client the requests go through (its authorities are trusted); none: every request fails
  // with "no http client".
  std::shared_ptr<account::Client> client;
  std::chrono::milliseconds manifest_timeout{30'000};
  std::chrono::milliseconds package_timeout{30 * 60'000};
};

// Reads the manifest at `url` and answers its release when it is newer than `current`.
// Failures: "check {url}: {why}".
[[nodiscard]] base::Task<base::Result<std::optional<Release>>> check(std::string url, std::string current,
                                                                     FetchSettings settings);

// Downloads the package of `release` and checks its signature under `key` (the trusted comment
// must name the release's version). Failures: "download {version}: {why}".
[[nodiscard]] base::Task<base::Result<std::string>> download(Release release, PublicKey key, FetchSettings settings);

// Checks package bytes against the release's signature under `key`.
[[nodiscard]] base::Status check_package(const Release& release, const PublicKey& key, std::string_view bytes);

}  // namespace app::updater
