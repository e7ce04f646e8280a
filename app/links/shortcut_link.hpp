// Program links, as desktop shortcuts write them: "tessaline://app/<device ID>/<program>", the
// program percent-encoded. Read back into (device ID, program).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/links/url.hpp"

namespace app::shortcut {

// The device ID (nine digits, its "-" dropped) and the program (1 to 200 characters once
// trimmed of white space, no control characters) of a program link; none for anything else.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> parse(const links::Url& link);

// `text` with each "%" and two hexadecimal digits turned into that byte ("+" stays); none for a
// "%" without two hexadecimal digits after it, or bytes that are not UTF-8.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text);

}  // namespace app::shortcut
