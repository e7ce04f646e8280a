// Support invitations as the account server describes them and as the pages show them: the
// invitation (`InvitePublic`), the organisation's branding (`Brand`) and the view the support
// screen is built from (`SupportView`), with the checks that make a view of the first two.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace app::support {

// The 32 characters of invitation codes (10 of them) and organisation codes (6): the digits 2
// to 9 and the upper-case letters without I and O.
inline constexpr std::string_view CODE_ALPHABET = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::size_t invite_code_length = 10;
inline constexpr std::size_t org_code_length = 6;
// The longest agreement shown, in characters.
inline constexpr std::size_t longest_agreement = 20000;

// `text` with its ASCII letters upper-cased, when it is then `length` characters of
// CODE_ALPHABET; none otherwise.
[[nodiscard]] std::optional<std::string> code_of(std::string_view text, std::size_t length);

struct InvitePublic {
  std::optional<std::string> code;  // the organisation's code
  std::optional<std::string> name;  // the organisation's name
  std::string technician;
};

struct Brand {
  std::string name;
  std::string message;
  std::string color;
  std::optional<std::string> logo;  // a data URL
  std::string agreement;
  bool operator==(const Brand&) const = default;
};

struct SupportView {
  std::optional<Brand> brand;
  std::string technician;
  bool delivered = false;
  bool agreed = false;
  bool operator==(const SupportView&) const = default;
};

// The answers' bodies: a JSON object whose known keys have their types (unknown keys ignored);
// a key given twice, a missing "name" of a brand or a value of another type is an error.
[[nodiscard]] base::Result<InvitePublic> read_invite(std::string_view body);
[[nodiscard]] base::Result<Brand> read_brand(std::string_view body);

// The invitation's organisation code, upper-cased, when it is 6 characters of CODE_ALPHABET.
[[nodiscard]] std::optional<std::string> org_code(const InvitePublic& invite);

// What the support screen shows: the brand checked (colour "#" and six hexadecimal digits or
// "", logo a PNG, JPEG or WebP data URL or none, agreement trimmed and cut to 20,000
// characters), or a plain brand of the invitation's name, or none; agreed when there are no
// terms to accept.
[[nodiscard]] SupportView view_of(const InvitePublic& invite, std::optional<Brand> brand);

// The pages' form: {"brand": {"name", "message", "color", "logo", "agreement"} or null,
// "technician", "delivered", "agreed"}, in that order.
[[nodiscard]] nlohmann::ordered_json to_json(const SupportView& view);
[[nodiscard]] nlohmann::ordered_json to_json(const std::optional<SupportView>& view);

}  // namespace app::support
