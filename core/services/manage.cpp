#include "core/services/manage.hpp"

namespace core::manage {

std::vector<std::string> available(bool control, bool admin) {
  std::vector<std::string> out;
  if (!control) return out;
  if (admin) out.emplace_back("restart");
  out.emplace_back("processes");
  out.emplace_back("wake");
  if (admin) out.emplace_back("kill");
  return out;
}

}  // namespace core::manage
