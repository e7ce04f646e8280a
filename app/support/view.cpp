#include "app/support/view.hpp"

#include <set>
#include <vector>

namespace app::support {

namespace {

using json = nlohmann::json;

// The body as a JSON object, refusing a key given twice in any object.
base::Result<json> object_of(std::string_view body) {
  std::vector<std::set<std::string>> keys;
  bool twice = false;
  json value = json::parse(
      body,
      [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) keys.emplace_back();
        if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
        if (event == json::parse_event_t::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
          twice = true;
        return true;
      },
      false);
  if (value.is_discarded()) return base::fail("not JSON");
  if (twice) return base::fail("a key given twice");
  if (!value.is_object()) return base::fail("not an object");
  return value;
}

// A string member: `fallback` when missing; an error for another type (null only when allowed).
base::Result<std::optional<std::string>> text(const json& o, const char* key, bool nullable,
                                              std::optional<std::string> fallback) {
  const auto it = o.find(key);
  if (it == o.end()) return fallback;
  if (it->is_null() && nullable) return std::optional<std::string>();
  if (!it->is_string()) return base::failf("`{}` is not a string", key);
  return std::optional<std::string>(it->get<std::string>());
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool color_ok(std::string_view c) {
  if (c.size() != 7 || c[0] != '#') return false;
  for (char d : c.substr(1))
    if (!hex_digit(d)) return false;
  return true;
}

bool logo_ok(std::string_view logo) {
  for (std::string_view prefix : {"data:image/png;base64,", "data:image/jpeg;base64,", "data:image/webp;base64,"})
    if (logo.starts_with(prefix)) return true;
  return false;
}

bool white_byte(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

// Leading and trailing white space removed: ASCII white space, and the other White_Space
// characters in their UTF-8 forms.
std::string_view trimmed(std::string_view s) {
  static constexpr std::string_view others[] = {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
                                                "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
                                                "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
                                                "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                                                "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (bool again = true; again;) {
    again = false;
    while (!s.empty() && white_byte(static_cast<unsigned char>(s.front()))) s.remove_prefix(1), again = true;
    while (!s.empty() && white_byte(static_cast<unsigned char>(s.back()))) s.remove_suffix(1), again = true;
    for (auto w : others) {
      if (s.starts_with(w)) s.remove_prefix(w.size()), again = true;
      if (s.ends_with(w)) s.remove_suffix(w.size()), again = true;
    }
  }
  return s;
}

// The first `count` characters (UTF-8 sequences) of `s`.
std::string first_chars(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < s.size() && n < count; ++n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

std::optional<std::string> code_of(std::string_view text, std::size_t length) {
  if (text.size() != length) return std::nullopt;
  std::string out;
  for (char c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (CODE_ALPHABET.find(c) == std::string_view::npos) return std::nullopt;
    out += c;
  }
  return out;
}

base::Result<InvitePublic> read_invite(std::string_view body) {
  auto o = object_of(body);
  if (!o) return base::fail(std::move(o.error()));
  InvitePublic out;
  auto code = text(*o, "code", true, std::nullopt);
  if (!code) return base::fail(std::move(code.error()));
  auto name = text(*o, "name", true, std::nullopt);
  if (!name) return base::fail(std::move(name.error()));
  auto technician = text(*o, "technician", false, std::string());
  if (!technician) return base::fail(std::move(technician.error()));
  out.code = std::move(*code);
  out.name = std::move(*name);
  out.technician = std::move(**technician);
  return out;
}

base::Result<Brand> read_brand(std::string_view body) {
  auto o = object_of(body);
  if (!o) return base::fail(std::move(o.error()));
  Brand out;
  auto name = text(*o, "name", false, std::nullopt);
  if (!name) return base::fail(std::move(name.error()));
  if (!*name) return base::fail("missing field `name`");
  out.name = std::move(**name);
  for (auto [key, field] : {std::pair{"message", &out.message}, {"color", &out.color}, {"agreement", &out.agreement}}) {
    auto value = text(*o, key, false, std::string());
    if (!value) return base::fail(std::move(value.error()));
    *field = std::move(**value);
  }
  auto logo = text(*o, "logo", true, std::nullopt);
  if (!logo) return base::fail(std::move(logo.error()));
  out.logo = std::move(*logo);
  return out;
}

std::optional<std::string> org_code(const InvitePublic& invite) {
  if (!invite.code) return std::nullopt;
  return code_of(*invite.code, org_code_length);
}

SupportView view_of(const InvitePublic& invite, std::optional<Brand> brand) {
  SupportView view;
  view.technician = invite.technician;
  if (brand) {
    if (!color_ok(brand->color)) brand->color.clear();
    if (brand->logo && !logo_ok(*brand->logo)) brand->logo.reset();
    brand->agreement = first_chars(trimmed(brand->agreement), longest_agreement);
    view.brand = std::move(brand);
  } else if (invite.name) {
    view.brand.emplace();
    view.brand->name = *invite.name;
  }
  view.agreed = !view.brand || view.brand->agreement.empty();
  return view;
}

nlohmann::ordered_json to_json(const SupportView& view) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (view.brand) {
    const auto& b = *view.brand;
    nlohmann::ordered_json brand = nlohmann::ordered_json::object();
    brand["name"] = b.name;
    brand["message"] = b.message;
    brand["color"] = b.color;
    brand["logo"] = b.logo ? nlohmann::ordered_json(*b.logo) : nlohmann::ordered_json(nullptr);
    brand["agreement"] = b.agreement;
    out["brand"] = std::move(brand);
  } else {
    out["brand"] = nullptr;
  }
  out["technician"] = view.technician;
  out["delivered"] = view.delivered;
  out["agreed"] = view.agreed;
  return out;
}

nlohmann::ordered_json to_json(const std::optional<SupportView>& view) {
  return view ? to_json(*view) : nlohmann::ordered_json(nullptr);
}

}  // namespace app::support
