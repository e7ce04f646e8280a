#include "proto/reason.hpp"

#include <string>

namespace proto {

namespace {

class ReasonCategory final : public std::error_category {
public:
  const char* name() const noexcept override { return "reason"; }
  std::string message(int v) const override { return std::string(name_of(static_cast<Reason>(v))); }
};

}  // namespace

const std::error_category& reason_category() {
  static const ReasonCategory cat;
  return cat;
}

std::error_code make_error_code(Reason r) { return {static_cast<int>(r), reason_category()}; }

std::string_view name_of(Reason r) {
  switch (r) {
    case Reason::busy: return "busy";
    case Reason::timeout: return "timeout";
    case Reason::cancelled: return "cancelled";
    case Reason::bad_args: return "bad_args";
    case Reason::not_allowed: return "not_allowed";
    case Reason::not_permitted: return "not_permitted";
    case Reason::unsupported: return "unsupported";
    case Reason::needs_ui: return "needs_ui";
    case Reason::needs_admin: return "needs_admin";
    case Reason::protected_process: return "protected";
    case Reason::no_brew: return "no_brew";
    case Reason::some_failed: return "some_failed";
    case Reason::update_service: return "update_service";
    case Reason::privacy_no_screen: return "privacy_no_screen";
    case Reason::privacy_not_permitted: return "privacy_not_permitted";
  }
  return kFailed;
}

std::string_view reason_code(const base::Error& e) {
  const auto code = e.find(reason_category());
  if (!code) return kFailed;
  return name_of(static_cast<Reason>(code.value()));
}

}  // namespace proto
