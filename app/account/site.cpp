#include "app/account/site.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "app/shell/app.hpp"
#include "base/percent.hpp"

namespace app::account {

namespace {

// The site's languages beside "en".
constexpr std::array<std::string_view, 14> site_langs = {"tr", "de", "es", "pt", "fr", "it", "nl",
                                                         "pl", "ru", "uk", "ja", "ko", "id", "vi"};

struct SitePage {
  std::string_view name;
  std::string_view path;
};
constexpr std::array<SitePage, 4> site_pages = {{{"home", ""}, {"help", "wiki/"}, {"terms", "terms/"}, {"privacy", "privacy/"}}};

}  // namespace

std::string_view site_lang(std::string_view lang) {
  return std::ranges::find(site_langs, lang) != site_langs.end() ? lang : std::string_view("en");
}

std::string mailto_encode(std::string_view text) { return base::percent_encode(text); }

base::Result<std::string> site_page_url(std::string_view lang, std::string_view page) {
  const auto it = std::ranges::find(site_pages, page, &SitePage::name);
  if (it == site_pages.end()) return base::fail("unknown_page");
  return fmt::format("{}/{}/{}", web_origin, site_lang(lang), it->path);
}

std::string account_page_url(std::string_view lang, const std::optional<std::string>& section) {
  return fmt::format("{}/{}/account/{}", web_origin, site_lang(lang), section == "ai" ? "#ai" : "");
}

std::string mailto_url(std::string_view subject, std::string_view body) {
  return fmt::format("mailto:?subject={}&body={}", mailto_encode(subject), mailto_encode(body));
}

std::string whatsapp_url(std::string_view text) { return fmt::format("{}?text={}", whatsapp_share, mailto_encode(text)); }

}  // namespace app::account

namespace app {

namespace {

using dispatch::Answer;
using dispatch::Args;

Answer opened(Args& a, const std::string& url) {
  if (auto st = a.handle().open_with_desktop(url); !st) return base::fail(st.error().message());
  return nullptr;
}

Answer open_site_page(Args& a) {
  TL_TAKE(lang, a.get<std::string>("lang"));
  TL_TAKE(page, a.get<std::string>("page"));
  TL_TAKE(url, account::site_page_url(lang, page));
  return opened(a, url);
}

Answer open_account_page(Args& a) {
  TL_TAKE(lang, a.get<std::string>("lang"));
  TL_TAKE(section, a.optional<std::string>("section"));
  return opened(a, account::account_page_url(lang, section));
}

Answer share_by_email(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(subject, a.get<std::string>("subject"));
  TL_TAKE(body, a.get<std::string>("body"));
  if (st->hooks.security_unlocked)
    if (auto unlocked = st->hooks.security_unlocked(*st); !unlocked) return base::fail(unlocked.error().message());
  return opened(a, account::mailto_url(subject, body));
}

Answer share_by_whatsapp(Args& a) {
  TL_TAKE(text, a.get<std::string>("text"));
  return opened(a, account::whatsapp_url(text));
}

constexpr dispatch::Command site_rows[] = {
    dispatch::sync("open_site_page", open_site_page),
    dispatch::sync("open_account_page", open_account_page),
    dispatch::sync("share_by_email", share_by_email),
    dispatch::sync("share_by_whatsapp", share_by_whatsapp),
};

}  // namespace

std::span<const dispatch::Command> site_commands() { return site_rows; }

}  // namespace app
