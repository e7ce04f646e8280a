// A pending program link: what a desktop shortcut asked to open, until the main page takes it.
#pragma once

#include <string>

#include "base/clock.hpp"

namespace app::links {

struct ProgramLink {
  std::string id;       // nine digits
  std::string program;  // 1 to 200 characters
  base::Clock::Mono at;  // when it arrived (monotonic)
};

}  // namespace app::links
