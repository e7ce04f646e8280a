// The account server's answers about a support invitation: the invitation under its code and
// its organisation's branding. Each request has an HTTP client of its own (10 s for the whole
// request) and carries no authorisation.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/support/view.hpp"
#include "base/asio.hpp"
#include "base/error.hpp"

namespace app::support {

inline constexpr std::chrono::seconds lookup_timeout{10};

// The view of the invitation `code` (10 characters of CODE_ALPHABET); none when the server
// answers 404 (used up or run out). A failed branding is logged "[support] brand: …" and the
// view shows without it.
[[nodiscard]] base::Task<base::Result<std::optional<SupportView>>> look_up(std::string code);

// The branding of the organisation `org` (6 characters of CODE_ALPHABET); none for a 404.
[[nodiscard]] base::Task<base::Result<std::optional<Brand>>> fetch(std::string org);

// "404 Not Found": a status with its standard reason phrase.
[[nodiscard]] std::string status_text(long status);

}  // namespace app::support
