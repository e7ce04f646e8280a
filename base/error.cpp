#include "base/error.hpp"

namespace base {

std::string Error::message() const {
  std::string out;
  for (const auto& l : layers_) {
    if (!out.empty()) out += ": ";
    out += l.text;
  }
  return out;
}

const std::string& Error::root_message() const {
  static const std::string empty;
  return layers_.empty() ? empty : layers_.back().text;
}

std::error_code Error::find(const std::error_category& cat) const {
  for (const auto& l : layers_)
    if (l.code && l.code.category() == cat) return l.code;
  return {};
}

bool Error::has(std::error_code code) const {
  for (const auto& l : layers_)
    if (l.code == code) return true;
  return false;
}

std::error_code Error::code() const {
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it)
    if (it->code) return it->code;
  return {};
}

}  // namespace base
