#include "app/shell/permissions.hpp"

#include <algorithm>

namespace app::shell {

bool label_matches(std::string_view pattern, std::string_view label) {
  // Greedy glob with one backtracking point, enough for "*" anywhere.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

base::Status check_permission(std::string_view command, std::string_view label, std::string_view origin,
                              std::string_view own_origin) {
  const auto refuse = [&] { return base::failf("Command {} not allowed by ACL", command); };
  if (origin != own_origin) return refuse();
  if (!command.starts_with("plugin:")) return {};
  const ShellCommand* row = find_shell_command(command);
  if (!row || !granted(row->grant, label)) return refuse();
  return {};
}

bool granted(Grant grant, std::string_view label) {
  return std::any_of(grant.begin(), grant.end(), [&](std::string_view p) { return label_matches(p, label); });
}

}  // namespace app::shell
