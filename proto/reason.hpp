// Why an errand or a management action failed: the reasons a host tells a viewer, carried in
// error chains as typed causes. Each reason has one short word on the wire ("bad_args"); an
// error without a reason is told as "failed".
#pragma once

#include <string_view>
#include <system_error>
#include <type_traits>

#include "base/error.hpp"

namespace proto {

enum class Reason {
  busy = 1,
  timeout,
  cancelled,
  bad_args,
  not_allowed,
  not_permitted,
  unsupported,
  needs_ui,
  needs_admin,
  protected_process,
  no_brew,
  some_failed,
  update_service,
  privacy_no_screen,
  privacy_not_permitted,
};

// The word a failure without a reason is told as.
inline constexpr std::string_view kFailed = "failed";

const std::error_category& reason_category();
std::error_code make_error_code(Reason r);
// The reason's word on the wire ("bad_args", "protected", …).
[[nodiscard]] std::string_view name_of(Reason r);
// The word of the outermost reason in the error's chain, whatever context lies over it;
// "failed" for an error without one.
[[nodiscard]] std::string_view reason_code(const base::Error& e);

}  // namespace proto

template <>
struct std::is_error_code_enum<proto::Reason> : std::true_type {};
