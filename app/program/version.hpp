#pragma once
#include "base/version.hpp"

namespace app {
inline constexpr const char* version = base::version;
}
