// The program's web site and the share links: the addresses that the pages' buttons lead to,
// opened with the desktop's default handler.
//
//   `open_site_page` {lang, page}: "{web origin}/{lang}/{path}" for the pages "home" (no path),
//     "help" ("wiki/"), "terms" ("terms/"), "privacy" ("privacy/"); any other name fails
//     "unknown_page" before anything is opened;
//   `open_account_page` {lang, section}: "{web origin}/{lang}/account/", with "#ai" for the
//     section "ai";
//   `share_by_email` {subject, body}: "mailto:?subject={}&body={}"; refused with
//     "locked_in_session" while a viewer is in session on this computer's host;
//   `share_by_whatsapp` {text}: WhatsApp's share address with "?text={}".
// A language is used as it stands only when it is one of the site's two-letter codes; anything
// else is "en". Texts are percent-encoded byte by byte, all but ASCII letters, digits and
// "-._~". A failure of the opener is answered with its text.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/program/dispatch.hpp"
#include "base/error.hpp"

namespace app::account {

// The web site's origin; the pages' `WEB_ORIGIN` (frontend/src/lib/home/hostStatus.ts) is the same.
inline constexpr std::string_view web_origin = "https://tessaline.app";
// WhatsApp's public share address.
inline constexpr std::string_view whatsapp_share = "https://wa.me/";

// The language to put into a site address.
[[nodiscard]] std::string_view site_lang(std::string_view lang);
// `text` percent-encoded, all but the unreserved characters.
[[nodiscard]] std::string mailto_encode(std::string_view text);

// The addresses the commands open.
[[nodiscard]] base::Result<std::string> site_page_url(std::string_view lang, std::string_view page);
[[nodiscard]] std::string account_page_url(std::string_view lang, const std::optional<std::string>& section);
[[nodiscard]] std::string mailto_url(std::string_view subject, std::string_view body);
[[nodiscard]] std::string whatsapp_url(std::string_view text);

}  // namespace app::account

namespace app {

// `open_site_page`, `open_account_page`, `share_by_email`, `share_by_whatsapp`.
[[nodiscard]] std::span<const dispatch::Command> site_commands();

}  // namespace app
