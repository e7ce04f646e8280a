// The organisation verification key: the public key against which a host checks the access
// tickets of its organisation. Built into the program; it matches the key with which the
// account server signs tickets. Test builds take another from TESSALINE_TEST_ORG_KEY (64
// hexadecimal digits) when the environment names one.
#pragma once

#include <optional>
#include <string_view>

#include "proto/keys.hpp"

namespace app::org {

inline constexpr std::string_view verification_key_hex =
    "9b5a881781d68819500cc1e84dc59d3f950459fcbe47922cc6f38ca06e78c592";

// The key decoded; none when its text does not read as 32 bytes.
[[nodiscard]] std::optional<proto::PublicKey> verification_key();

}  // namespace app::org
