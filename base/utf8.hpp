// UTF-8 checks shared by the wire codec, state files, clipboard and capture names.
#pragma once

#include <string_view>

namespace base {

// Whether `s` is well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF,
// no sequence cut short.
[[nodiscard]] bool valid_utf8(std::string_view s) noexcept;

}  // namespace base
